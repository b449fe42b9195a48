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

#include <functional>
#include <new>
#include <string>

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
  /** The host as the C interface of raved3/glib.h sees it. */
  raved3_glib_host* c_glib_host() const { return glib_; }

  /** The GtkWindow that message boxes and the About box are modal to from now on (null: the
   *  application's active window); see raved3_glib_host_set_dialog_parent(). */
  void set_dialog_parent(struct _GtkWindow* window) {
    raved3_glib_host_set_dialog_parent(glib_, window);
  }

 private:
  raved3_glib_host* glib_;
};

/**
 * The control published on the session bus as an MPRIS player (see raved3/glib.h):
 *
 *     raved3::GlibMpris mpris(host, player, "myplayer", "My Player", "myplayer");
 *     mpris.Next = [&] { play_next(); };  // CanGoNext is true once set
 *
 * Destroy it before the control. A missing session bus is no failure: published() is false
 * and error() says why. The callbacks run on the host's context; Quit's may destroy the
 * object.
 */
class GlibMpris {
 public:
  /** Publishes control as "org.mpris.MediaPlayer2." bus_name_suffix. */
  GlibMpris(GlibHost& host, RAVED3& control, const std::string& bus_name_suffix,
            const std::string& identity, const std::string& desktop_entry = {})
      : mpris_(raved3_glib_mpris_new(host.c_glib_host(), control.c_control(),
                                     bus_name_suffix.c_str(), identity.c_str(),
                                     desktop_entry.c_str())) {
    if (mpris_ == nullptr) throw std::bad_alloc();
  }
  /** Takes the object off the bus. */
  ~GlibMpris() { raved3_glib_mpris_free(mpris_); }
  GlibMpris(const GlibMpris&) = delete;
  GlibMpris& operator=(const GlibMpris&) = delete;

  /** Whether the object is on the session bus. */
  bool published() const { return raved3_glib_mpris_is_published(mpris_) != 0; }
  /** Why it is not ("" when it is). */
  std::string error() const { return raved3_glib_mpris_error(mpris_); }
  /** The bus name it holds ("" when not published). */
  std::string bus_name() const { return raved3_glib_mpris_bus_name(mpris_); }

  /** The answers to Next, Previous, Raise, Quit and OpenUri; each Can* property follows
   *  whether it is set. */
  void on_next(std::function<void()> fn) { set(next_, std::move(fn), raved3_glib_mpris_on_next); }
  /** See on_next. */
  void on_previous(std::function<void()> fn) {
    set(previous_, std::move(fn), raved3_glib_mpris_on_previous);
  }
  /** See on_next. */
  void on_raise(std::function<void()> fn) {
    set(raise_, std::move(fn), raved3_glib_mpris_on_raise);
  }
  /** See on_next. */
  void on_quit(std::function<void()> fn) { set(quit_, std::move(fn), raved3_glib_mpris_on_quit); }
  /** See on_next; fn gets the file:// address. */
  void on_open_uri(std::function<void(const std::string& uri)> fn) {
    open_uri_ = std::move(fn);
    raved3_glib_mpris_on_open_uri(
        mpris_,
        open_uri_ ? +[](void* self, const char* uri) {
          const auto handler = static_cast<GlibMpris*>(self)->open_uri_;  // may destroy us
          handler(uri);
        }
                  : nullptr,
        this);
  }

  /** The object as the C interface sees it. */
  raved3_glib_mpris* c_mpris() const { return mpris_; }

 private:
  using Setter = void (*)(raved3_glib_mpris*, raved3_glib_mpris_fn, void*);
  void set(std::function<void()>& slot, std::function<void()> fn, Setter setter) {
    slot = std::move(fn);
    setter(mpris_, slot ? &GlibMpris::run : nullptr, &slot);
  }
  static void run(void* slot) {
    const auto handler = *static_cast<std::function<void()>*>(slot);  // may destroy us
    handler();
  }

  raved3_glib_mpris* mpris_;
  std::function<void()> next_, previous_, raise_, quit_;
  std::function<void(const std::string&)> open_uri_;
};

}  // namespace raved3
