// The example player's window: a play queue over one raved3 control on Qt's event loop.
// The player's state is kept here, in one place (the queue, the entry heard, the transport
// state), and the transport is a set of public functions that the buttons, the keys and the
// drops all call, and so do the desktop's media keys through MPRIS (raved3::QtMpris). The window
// title tells the state, e.g. "raved3 — Playing 00:00:03 / 00:00:06 — Title — Artist".
#pragma once

#include <raved3/qt.hpp>
#include <raved3/raved3.hpp>

#include <map>
#include <memory>

#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

class ElidedLabel;
class QComboBox;
class QFrame;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;

class PlayerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit PlayerWindow(QWidget* parent = nullptr);

  // Adds files to the end of the queue; a file that cannot be read is reported at once and
  // left out. With playNow, the first of them plays when nothing plays; while something
  // plays they follow it in turn.
  void addFiles(const QStringList& paths, bool playNow);
  // A file: address (or a path), added as Open adds it.
  void openUri(const QString& uri);

  void play();  // resumes a pause, else plays the current entry from its start
  void pause();
  void playPause();
  void stop();
  void next();
  void previous();
  void seekTo(int milliseconds);  // exact, heard at once
  void seekBy(int milliseconds);
  void setVolume(int percent);
  // Converts the current entry into wav: what Convert does once a name is chosen.
  void convertTo(const QString& wav);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  enum class State { Stopped, Playing, Paused, Converting };
  struct Entry {
    QString path;
    QString title, artist, album;  // from the tag; empty where it has none
  };

  void open();
  void convert();
  void startAt(int index);
  void began(int index);
  void fillQueue();
  void fileStarted(std::int32_t number);
  void sessionEnded();
  void failed(int index, const QString& cause);
  void report(const QString& text);
  void stopped(const QString& status);
  void setState(State state);
  void showCurrent();
  void refresh();
  QString heading(int index) const;

  raved3::QtHost host_{this};  // the About box and messages are modal to this window
  raved3::RAVED3 player_{host_};
  std::unique_ptr<raved3::QtMpris> mpris_;  // made with the window, gone before the control

  QVector<Entry> entries_;
  int current_ = -1;  // the entry heard, or the one Play plays
  State state_ = State::Stopped;
  QString status_;  // what the title tells while nothing plays
  // The session's files by the number the control's events name them by: 0 is the entry
  // the start named, the others were queued behind it.
  std::map<std::int32_t, int> numbers_;
  int lastQueued_ = -1;  // the last entry handed to the session
  bool heard_ = false;   // the session's first file has been heard
  QString lastFailure_;  // what the latest FileFailed said
  int starting_ = 0;     // inside a start: the Finished of the session it ends is not ours
  QString wav_;          // the conversion's destination

  QFrame* infoBar_;
  QLabel* infoText_;
  QLabel* cover_;
  ElidedLabel* title_;
  ElidedLabel* subtitle_;
  QLabel* facts_;
  QSlider* position_;
  QLabel* time_;
  QPushButton* previousButton_;
  QPushButton* playButton_;
  QPushButton* stopButton_;
  QPushButton* nextButton_;
  QSlider* volume_;
  QLabel* volumeText_;
  QListWidget* list_;
  QPushButton* convertButton_;
  QProgressBar* progress_;
  QComboBox* devices_;
  QTimer* refresh_;
};
