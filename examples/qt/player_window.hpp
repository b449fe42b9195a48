// The example player's window: a raved3 control on Qt's event loop, with buttons for what the
// control does. The window title tells the state, e.g. "raved3 — Playing 00:00:03 / 00:00:06".
#pragma once

#include <raved3/qt.hpp>
#include <raved3/raved3.hpp>

#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;

class PlayerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit PlayerWindow(QWidget* parent = nullptr);

  void setFile(const QString& path);
  // Converts the open file into wav: what Convert does once a name is chosen.
  void convertTo(const QString& wav);

 private slots:
  void open();
  void play();
  void pauseOrResume();
  void stop();
  void convert();
  void seek();
  void chooseDevice(int index);
  void refresh();

 private:
  enum class State { Ready, Playing, Paused, Converting, Ended };
  void sessionEnded();
  void setState(State state, const QString& text = {});

  raved3::QtHost host_{this};
  raved3::RAVED3 player_{host_};
  State state_ = State::Ready;
  QString file_;
  QString wav_;  // the conversion's destination

  QLabel* fileLabel_;
  QPushButton* playButton_;
  QPushButton* pauseButton_;
  QPushButton* stopButton_;
  QPushButton* convertButton_;
  QSlider* position_;
  QLabel* time_;
  QLabel* facts_;
  QComboBox* devices_;
  QProgressBar* progress_;
  QPlainTextEdit* log_;
  QTimer* refresh_;
};
