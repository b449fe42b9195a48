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

#include <new>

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

 private:
  raved3_qt_host* qt_;
};

}  // namespace raved3
