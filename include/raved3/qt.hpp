// raved3::QtHost: the services the raved3 control needs from its host, over Qt 6.
//
// Create one on the thread that runs the Qt event loop (the GUI thread of a QApplication, or
// any thread with a QCoreApplication and a running QEventLoop), after the application
// object, and give it to the controls of that thread:
//
//   QApplication app(argc, argv);
//   raved3::QtHost host;
//   raved3::RAVED3 player(host);
//   player.Finished = [&] { ... };  // runs on this thread, from Qt's event loop
//   player.PlayMP3("song.mp3");
//   return app.exec();
//
// Link with libraved3-qt (pkg-config raved3-qt, or CMake's raved3::qt).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "raved3/raved3.hpp"

class QWidget;

namespace raved3 {

class RAVED3_API QtHost : public HostServices {
 public:
  // dialog_parent: the window that message boxes are modal to (none: the application).
  explicit QtHost(QWidget* dialog_parent = nullptr);
  // Stops every timer still running; the controls that use this host must be gone first.
  ~QtHost() override;
  QtHost(const QtHost&) = delete;
  QtHost& operator=(const QtHost&) = delete;

  // A QTimer on this thread's event loop. A tick that is still running when its timer falls
  // due again (it ran the loop itself, through process_events or a modal dialog) is skipped,
  // not nested.
  TimerId start_timer(int interval_ms, std::function<void()> tick) override;
  void stop_timer(TimerId id) override;
  // QCoreApplication::processEvents(): what is due, once, without waiting.
  void process_events() override;
  // A modal QMessageBox when a QApplication runs; otherwise "title: text" on standard error.
  void message_box(const std::string& title, const std::string& text) override;
  // QDesktopServices::openUrl; false without a QGuiApplication.
  bool open_url(const std::string& url) override;
  // The control's own About window (raved3::ShowAboutWindow), modal until closed: the Qt
  // windows take no clicks or keys meanwhile, but paint, and their timers keep running.
  void show_about() override;
  void wake(TimerId id) override;

  void set_dialog_parent(QWidget* parent);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace raved3
