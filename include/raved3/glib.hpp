/**
 * @file glib.hpp
 * @brief raved3::GlibHost: the control's host services over a GLib main context, for GLib and
 * GTK applications in C++ (libraved3-glib.so.1; pkg-config raved3-glib, CMake target
 * raved3::glib). An inline layer over raved3/glib.h.
 *
 *     raved3::GlibHost host;            // the thread's default context: GTK's, in a GTK program
 *     raved3::RAVED3 player(host);
 *     host.set_dialog_parent(window);   // its message boxes and About box are modal to window
 *     player.Finished = [&] { ... };    // runs on this thread, from the context's dispatch
 *     player.PlayMP3("song.mp3");
 *     g_main_loop_run(loop);            // or g_application_run, gtk's own loop
 */
#pragma once

#include <new>

#include "raved3/glib.h"
#include "raved3/raved3.hpp"

namespace raved3 {

/** HostServices over a GLib main context (see raved3/glib.h). */
class GlibHost : public detail::NativeHost {
 public:
  /** Over the calling thread's default context (g_main_context_ref_thread_default): the
   *  global default context unless the thread has pushed one of its own. */
  GlibHost() : GlibHost(nullptr) {}
  /** Over context, which the host keeps a reference to (null: as GlibHost()). */
  explicit GlibHost(GMainContext* context) : glib_(raved3_glib_host_new(context)) {
    if (glib_ == nullptr) throw std::bad_alloc();
    native_ = raved3_glib_host_services(glib_);
  }
  /** Removes the timers it still has from the context. */
  ~GlibHost() override { raved3_glib_host_free(glib_); }

  /** The context the host runs on. */
  GMainContext* context() const { return raved3_glib_host_context(glib_); }

  /** The GtkWindow that message boxes and the About box are modal to from now on (null: the
   *  application's active window); see raved3_glib_host_set_dialog_parent(). */
  void set_dialog_parent(struct _GtkWindow* window) {
    raved3_glib_host_set_dialog_parent(glib_, window);
  }

 private:
  raved3_glib_host* glib_;
};

}  // namespace raved3
