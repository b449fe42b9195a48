/**
 * @file qt.hpp
 * @brief raved3::QtHost: the services the raved3 control needs from its host, over Qt 6
 * (libraved3-qt.so.1; pkg-config raved3-qt, CMake target raved3::qt).
 *
 * Create one on the thread that runs the Qt event loop (the GUI thread of a QApplication, or
 * any thread with a QCoreApplication and a running QEventLoop), after the application object,
 * and give it to the controls of that thread:
 *
 *     QApplication app(argc, argv);
 *     raved3::QtHost host;
 *     raved3::RAVED3 player(host);
 *     player.Finished = [&] { ... };  // runs on this thread, from Qt's event loop
 *     player.PlayMP3("song.mp3");
 *     return app.exec();
 *
 * Timers are precise QTimers on the thread's event loop; a tick that is still running when
 * its timer falls due again (it ran the loop itself, through process_events or a modal
 * dialog) is skipped, not nested. process_events is QCoreApplication::processEvents(). A
 * message is a plain-text QMessageBox when a QApplication runs on the calling thread,
 * otherwise "title: text" on standard error. Addresses open through QDesktopServices (never
 * without a QGuiApplication). The About box is Qt's message box with the control's texts,
 * links and version, modal to the dialog parent while the timers keep running; without a
 * QApplication on the calling thread it is the control's own window, and the Qt windows take
 * no clicks or keys meanwhile.
 *
 * The class is an inline layer over the C functions below, which are the library's binary
 * interface.
 */
#pragma once

#include <functional>
#include <new>
#include <string>

#include "raved3/raved3.hpp"

class QWidget;

extern "C" {

/** Marks the functions libraved3-qt exports. */
#define RAVED3_QT_API __attribute__((visibility("default")))

/** The control's host services over Qt's event loop of the calling thread. */
typedef struct raved3_qt_host raved3_qt_host;

/** A host on the calling thread; dialog_parent is the window that message boxes are modal to
 *  (NULL: the application). NULL when out of memory. */
RAVED3_QT_API raved3_qt_host* raved3_qt_host_new(QWidget* dialog_parent);
/** Stops every timer still running and frees the host, after every control made on it. */
RAVED3_QT_API void raved3_qt_host_free(raved3_qt_host* host);
/** The host's services, for raved3_new_with_host() and the raved3_host_... functions; they
 *  belong to the host. */
RAVED3_QT_API raved3_host* raved3_qt_host_services(raved3_qt_host* host);
/** The window that message boxes are modal to from now on (NULL: the application). */
RAVED3_QT_API void raved3_qt_host_set_dialog_parent(raved3_qt_host* host, QWidget* parent);

/** @name MPRIS
 *  A control published on the session bus as an MPRIS player (the org.mpris.MediaPlayer2
 *  and org.mpris.MediaPlayer2.Player interfaces at /org/mpris/MediaPlayer2), over Qt D-Bus,
 *  so that media keys, the desktop's sound menu and `playerctl` reach it. The object watches
 *  the control every 100 ms on the host's thread through the queries of
 *  raved3_get_playback_state() and its kin: the control's events stay the application's.
 *  Play, Pause, PlayPause, Stop, Seek, SetPosition and Volume act on the control; Play while
 *  stopped plays the last file heard again from its start. Next, Previous, OpenUri, Raise
 *  and Quit are the application's callbacks: without one, CanGoNext, CanGoPrevious, CanRaise
 *  or CanQuit is false and the call does nothing (OpenUri answers NotSupported). Metadata
 *  comes from the file heard and its tag; its cover is written to a file of the user's
 *  runtime folder (else the cache folder), removed with the object. */
/** @{ */
/** An MPRIS player object for one control. */
typedef struct raved3_qt_mpris raved3_qt_mpris;
/** Next, Previous, Raise or Quit, asked over the bus: called on the host's thread. */
typedef void (*raved3_qt_mpris_fn)(void* user);
/** OpenUri, asked over the bus with a file:// address (the only scheme offered). */
typedef void (*raved3_qt_mpris_uri_fn)(void* user, const char* uri);

/** Publishes control on the session bus as "org.mpris.MediaPlayer2." bus_name_suffix (the
 *  suffix made a valid bus name: other characters than letters, digits, '_' and '-' become
 *  '_'; NULL or "" is "raved3"). When another player has that name, the object takes the
 *  name with ".instance" and the process id after it, as MPRIS players do. identity is the
 *  Identity property (the application's name for people), desktop_entry the DesktopEntry
 *  (its .desktop file's name without ".desktop"); NULL is "". A missing session bus is no
 *  failure: the object is made, is not published (raved3_qt_mpris_is_published()) and says
 *  why (raved3_qt_mpris_error()). NULL only for a NULL host or control, or when out of
 *  memory. Made on the host's thread, after the application object; free it before the
 *  control and the host. */
RAVED3_QT_API raved3_qt_mpris* raved3_qt_mpris_new(raved3_qt_host* host, raved3_control* control,
                                                   const char* bus_name_suffix,
                                                   const char* identity, const char* desktop_entry);
/** Takes the object and its name off the bus, removes its cover file and frees it. */
RAVED3_QT_API void raved3_qt_mpris_free(raved3_qt_mpris* mpris);
/** Nonzero when the object is on the session bus under its name. */
RAVED3_QT_API int raved3_qt_mpris_is_published(const raved3_qt_mpris* mpris);
/** Why the object is not published ("no session bus: ..."); "" when it is. */
RAVED3_QT_API const char* raved3_qt_mpris_error(const raved3_qt_mpris* mpris);
/** The bus name the object holds; "" when it is not published. */
RAVED3_QT_API const char* raved3_qt_mpris_bus_name(const raved3_qt_mpris* mpris);
/** Sets (or, with NULL, clears) the answer to Next; CanGoNext tells whether there is one. */
RAVED3_QT_API void raved3_qt_mpris_on_next(raved3_qt_mpris* mpris, raved3_qt_mpris_fn fn,
                                           void* user);
/** Sets (or clears) the answer to Previous; CanGoPrevious tells whether there is one. */
RAVED3_QT_API void raved3_qt_mpris_on_previous(raved3_qt_mpris* mpris, raved3_qt_mpris_fn fn,
                                               void* user);
/** Sets (or clears) the answer to Raise (show the application's window); CanRaise. */
RAVED3_QT_API void raved3_qt_mpris_on_raise(raved3_qt_mpris* mpris, raved3_qt_mpris_fn fn,
                                            void* user);
/** Sets (or clears) the answer to Quit (end the application); CanQuit. */
RAVED3_QT_API void raved3_qt_mpris_on_quit(raved3_qt_mpris* mpris, raved3_qt_mpris_fn fn,
                                           void* user);
/** Sets (or clears) the answer to OpenUri: fn gets the file:// address to play. */
RAVED3_QT_API void raved3_qt_mpris_on_open_uri(raved3_qt_mpris* mpris, raved3_qt_mpris_uri_fn fn,
                                               void* user);
/** @} */

}  // extern "C"

namespace raved3 {

/** HostServices over Qt 6 (see above). */
class QtHost : public detail::NativeHost {
 public:
  /** dialog_parent: the window that message boxes are modal to (none: the application). */
  explicit QtHost(QWidget* dialog_parent = nullptr) : qt_(raved3_qt_host_new(dialog_parent)) {
    if (qt_ == nullptr) throw std::bad_alloc();
    native_ = raved3_qt_host_services(qt_);
  }
  /** Stops every timer still running; the controls that use this host must be gone first. */
  ~QtHost() override { raved3_qt_host_free(qt_); }

  /** The window that message boxes are modal to from now on. */
  void set_dialog_parent(QWidget* parent) { raved3_qt_host_set_dialog_parent(qt_, parent); }

  /** The host as the C interface above sees it. */
  raved3_qt_host* c_qt_host() const { return qt_; }

 private:
  raved3_qt_host* qt_;
};

/**
 * The control published on the session bus as an MPRIS player (see the C functions above):
 *
 *     raved3::QtMpris mpris(host, player, "myplayer", "My Player", "myplayer");
 *     mpris.on_next([&] { play_next(); });  // CanGoNext is true once set
 *
 * Destroy it before the control. A missing session bus is no failure: published() is false
 * and error() says why. The callbacks run on the host's thread; Quit's may destroy the
 * object.
 */
class QtMpris {
 public:
  /** Publishes control as "org.mpris.MediaPlayer2." bus_name_suffix. */
  QtMpris(QtHost& host, RAVED3& control, const std::string& bus_name_suffix,
          const std::string& identity, const std::string& desktop_entry = {})
      : mpris_(raved3_qt_mpris_new(host.c_qt_host(), control.c_control(), bus_name_suffix.c_str(),
                                   identity.c_str(), desktop_entry.c_str())) {
    if (mpris_ == nullptr) throw std::bad_alloc();
  }
  /** Takes the object off the bus. */
  ~QtMpris() { raved3_qt_mpris_free(mpris_); }
  QtMpris(const QtMpris&) = delete;
  QtMpris& operator=(const QtMpris&) = delete;

  /** Whether the object is on the session bus. */
  bool published() const { return raved3_qt_mpris_is_published(mpris_) != 0; }
  /** Why it is not ("" when it is). */
  std::string error() const { return raved3_qt_mpris_error(mpris_); }
  /** The bus name it holds ("" when not published). */
  std::string bus_name() const { return raved3_qt_mpris_bus_name(mpris_); }

  /** The answers to Next, Previous, Raise, Quit and OpenUri; each Can* property follows
   *  whether it is set. */
  void on_next(std::function<void()> fn) { set(next_, std::move(fn), raved3_qt_mpris_on_next); }
  /** See on_next. */
  void on_previous(std::function<void()> fn) {
    set(previous_, std::move(fn), raved3_qt_mpris_on_previous);
  }
  /** See on_next. */
  void on_raise(std::function<void()> fn) { set(raise_, std::move(fn), raved3_qt_mpris_on_raise); }
  /** See on_next. */
  void on_quit(std::function<void()> fn) { set(quit_, std::move(fn), raved3_qt_mpris_on_quit); }
  /** See on_next; fn gets the file:// address. */
  void on_open_uri(std::function<void(const std::string& uri)> fn) {
    open_uri_ = std::move(fn);
    raved3_qt_mpris_on_open_uri(
        mpris_,
        open_uri_ ? +[](void* self, const char* uri) {
          const auto handler = static_cast<QtMpris*>(self)->open_uri_;  // may destroy us
          handler(uri);
        }
                  : nullptr,
        this);
  }

  /** The object as the C interface sees it. */
  raved3_qt_mpris* c_mpris() const { return mpris_; }

 private:
  using Setter = void (*)(raved3_qt_mpris*, raved3_qt_mpris_fn, void*);
  void set(std::function<void()>& slot, std::function<void()> fn, Setter setter) {
    slot = std::move(fn);
    setter(mpris_, slot ? &QtMpris::run : nullptr, &slot);
  }
  static void run(void* slot) {
    const auto handler = *static_cast<std::function<void()>*>(slot);  // may destroy us
    handler();
  }

  raved3_qt_mpris* mpris_;
  std::function<void()> next_, previous_, raise_, quit_;
  std::function<void(const std::string&)> open_uri_;
};

}  // namespace raved3
