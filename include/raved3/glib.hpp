// raved3::GlibHost: the control's host services over a GLib main context, for GLib and GTK
// applications (libraved3-glib.so; pkg-config raved3-glib, CMake target raved3::glib).
//
//   raved3::GlibHost host;            // the thread's default context: GTK's, in a GTK program
//   raved3::RAVED3 player(host);
//   player.Finished = [&] { ... };    // runs on this thread, from the context's dispatch
//   player.PlayMP3("song.mp3");
//   g_main_loop_run(loop);            // or g_application_run, gtk's own loop
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <string>

#include "raved3/raved3.hpp"

namespace raved3 {

class RAVED3_API GlibHost : public HostServices {
 public:
  // Over the calling thread's default context (g_main_context_ref_thread_default): the
  // global default context unless the thread has pushed one of its own.
  GlibHost();
  // Over context, which the host keeps a reference to (null: as GlibHost()).
  explicit GlibHost(GMainContext* context);
  // Removes the timers it still has from the context.
  ~GlibHost() override;
  GlibHost(const GlibHost&) = delete;
  GlibHost& operator=(const GlibHost&) = delete;

  // A timeout source on the context; a tick does not run again inside itself (while it runs
  // a nested iteration of the context). Ids are never 0.
  TimerId start_timer(int interval_ms, std::function<void()> tick) override;
  void stop_timer(TimerId id) override;
  // Iterates the context without blocking until nothing more is ready (at most a few dozen
  // times, so that a source that is always ready cannot hold the caller).
  void process_events() override;
  // A modal GTK message dialog while the host's context is GTK's (the global default one)
  // and a display can be opened; otherwise "title: text" on standard error.
  void message_box(const std::string& title, const std::string& text) override;
  // The desktop's default handler of the address's scheme (g_app_info_launch_default_for_uri).
  bool open_url(const std::string& url) override;
  // The control's About window (ShowAboutWindow); the context keeps running meanwhile.
  void show_about() override;
  void wake(TimerId id) override;

  GMainContext* context() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace raved3
