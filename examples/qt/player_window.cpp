#include "player_window.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPixmap>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <functional>

// A one-line label that elides its text at the end instead of clipping it or widening the
// window; the whole text is its tooltip.
class ElidedLabel : public QLabel {
 public:
  ElidedLabel() {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
  }
  void setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    elide();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, width())); }
  QString full_;
};

namespace {

constexpr int kSeekStepMs = 5000;
constexpr int kVolumeStep = 5;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// "00:01:05" from milliseconds.
QString clockTime(std::int32_t ms) {
  const int seconds = ms > 0 ? ms / 1000 : 0;
  return QString("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QChar('0'))
      .arg(seconds / 60 % 60, 2, 10, QChar('0'))
      .arg(seconds % 60, 2, 10, QChar('0'));
}

// A click on a slider's groove moves the handle there, not a page towards it.
class JumpToClick : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* answer) const override {
    if (hint == SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
    return QProxyStyle::styleHint(hint, option, widget, answer);
  }
};

// Held while the window starts a session: the Finished of the session that the start closes,
// or of a start the control refused, is the start's to handle, not sessionEnded's.
class Starting {
 public:
  explicit Starting(int& depth) : depth_(++depth) {}
  ~Starting() { --depth_; }
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;

 private:
  int& depth_;
};

QSlider* slider() {
  auto* slider = new QSlider(Qt::Horizontal);
  auto* style = new JumpToClick;  // over the application's style
  style->setParent(slider);
  slider->setStyle(style);
  return slider;
}

}  // namespace

PlayerWindow::PlayerWindow(QWidget* parent)
    : QWidget(parent),
      infoBar_(new QFrame),
      infoText_(new QLabel),
      cover_(new QLabel),
      title_(new ElidedLabel),
      subtitle_(new ElidedLabel),
      facts_(new QLabel),
      position_(slider()),
      time_(new QLabel),
      previousButton_(new QPushButton(tr("P&revious"))),
      playButton_(new QPushButton(tr("&Play"))),
      stopButton_(new QPushButton(tr("&Stop"))),
      nextButton_(new QPushButton(tr("&Next"))),
      volume_(slider()),
      volumeText_(new QLabel),
      list_(new QListWidget),
      convertButton_(new QPushButton(tr("&Convert to WAV…"))),
      progress_(new QProgressBar),
      devices_(new QComboBox),
      refresh_(new QTimer(this)) {
  // Errors go where the user looks: a bar over the window, until closed.
  infoBar_->setObjectName("infoBar");
  infoBar_->setStyleSheet(
      "#infoBar { background: #f6d2cd; border: 1px solid #c0392b; }"
      "#infoBar QLabel, #infoBar QToolButton { color: #000000; }");
  infoText_->setWordWrap(true);
  infoText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  infoText_->setTextFormat(Qt::PlainText);  // names and tags are never markup
  auto* closeInfo = new QToolButton;
  closeInfo->setText("×");
  closeInfo->setToolTip(tr("Close"));
  closeInfo->setAutoRaise(true);
  auto* infoRow = new QHBoxLayout(infoBar_);
  infoRow->addWidget(infoText_, 1);
  infoRow->addWidget(closeInfo, 0, Qt::AlignTop);
  infoBar_->hide();

  cover_->setFixedSize(96, 96);
  cover_->setAlignment(Qt::AlignCenter);
  QFont big = title_->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  title_->setFont(big);
  position_->setRange(0, 0);  // milliseconds, once a file plays
  volume_->setRange(0, 100);
  volume_->setFixedWidth(120);
  volume_->setValue(player_.GetVolume());
  volumeText_->setText(tr("%1 %").arg(volume_->value()));
  // Alt and a label's letter moves the focus to its widget.
  auto* volumeLabel = new QLabel(tr("&Volume:"));
  volumeLabel->setBuddy(volume_);
  auto* queueLabel = new QLabel(tr("&Queue:"));
  queueLabel->setBuddy(list_);
  auto* deviceLabel = new QLabel(tr("&Device:"));
  deviceLabel->setBuddy(devices_);
  progress_->setRange(0, 100);
  progress_->hide();
  // Long names are elided in the middle, where they differ least, rather than scrolled.
  list_->setTextElideMode(Qt::ElideMiddle);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setResizeMode(QListView::Adjust);
  list_->setMinimumHeight(list_->fontMetrics().lineSpacing() * 6);
  list_->setIconSize(QSize(16, 16));  // the mark of a file that failed keeps its line's height

  // The default device, then the others by number.
  devices_->addItem(tr("Default device"), -1);
  const std::int32_t count = player_.GetNumberofWaveOutDevices();
  for (std::int32_t device = 0; device < count; ++device)
    devices_->addItem(qs(player_.GetWaveOutDevicesName(device)), device);

  auto* headingColumn = new QVBoxLayout;
  headingColumn->addStretch();
  headingColumn->addWidget(title_);
  headingColumn->addWidget(subtitle_);
  headingColumn->addWidget(facts_);
  headingColumn->addStretch();
  auto* headingRow = new QHBoxLayout;
  headingRow->addWidget(cover_);
  headingRow->addLayout(headingColumn, 1);

  auto* positionRow = new QHBoxLayout;
  positionRow->addWidget(position_, 1);
  positionRow->addWidget(time_);

  auto* transport = new QHBoxLayout;
  for (QPushButton* button : {previousButton_, playButton_, stopButton_, nextButton_})
    transport->addWidget(button);
  transport->addStretch();
  transport->addWidget(volumeLabel);
  transport->addWidget(volume_);
  transport->addWidget(volumeText_);

  auto* openButton = new QPushButton(tr("&Open…"));
  auto* aboutButton = new QPushButton(tr("&About"));
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(openButton);
  bottom->addWidget(convertButton_);
  bottom->addWidget(progress_, 1);
  bottom->addStretch();
  bottom->addWidget(deviceLabel);
  bottom->addWidget(devices_);
  bottom->addWidget(aboutButton);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(infoBar_);
  layout->addLayout(headingRow);
  layout->addLayout(positionRow);
  layout->addLayout(transport);
  layout->addWidget(queueLabel);
  layout->addWidget(list_, 1);
  layout->addLayout(bottom);
  setMinimumWidth(560);
  setAcceptDrops(true);

  // The keys work wherever the focus is: they are the window's shortcuts, which Qt tries
  // before the focused widget's own keys.
  const struct {
    QList<QKeySequence> keys;
    std::function<void()> run;
  } shortcuts[] = {
      {{Qt::Key_Space, Qt::Key_MediaTogglePlayPause}, [this] { playPause(); }},
      {{Qt::Key_Left}, [this] { seekBy(-kSeekStepMs); }},
      {{Qt::Key_Right}, [this] { seekBy(kSeekStepMs); }},
      {{Qt::Key_N, Qt::Key_MediaNext}, [this] { next(); }},
      {{Qt::Key_P, Qt::Key_MediaPrevious}, [this] { previous(); }},
      {{Qt::Key_Plus, Qt::Key_Equal, Qt::KeypadModifier | Qt::Key_Plus},
       [this] { setVolume(volume_->value() + kVolumeStep); }},
      {{Qt::Key_Minus, Qt::KeypadModifier | Qt::Key_Minus},
       [this] { setVolume(volume_->value() - kVolumeStep); }},
      {{QKeySequence::Open}, [this] { open(); }},
      {{Qt::CTRL | Qt::Key_Q}, [this] { close(); }},
  };
  for (const auto& shortcut : shortcuts) {
    auto* action = new QAction(this);
    action->setShortcuts(shortcut.keys);
    connect(action, &QAction::triggered, this, shortcut.run);
    addAction(action);
  }

  connect(closeInfo, &QToolButton::clicked, infoBar_, &QWidget::hide);
  connect(openButton, &QPushButton::clicked, this, &PlayerWindow::open);
  connect(previousButton_, &QPushButton::clicked, this, &PlayerWindow::previous);
  connect(playButton_, &QPushButton::clicked, this, &PlayerWindow::playPause);
  connect(stopButton_, &QPushButton::clicked, this, &PlayerWindow::stop);
  connect(nextButton_, &QPushButton::clicked, this, &PlayerWindow::next);
  connect(convertButton_, &QPushButton::clicked, this, &PlayerWindow::convert);
  connect(aboutButton, &QPushButton::clicked, this, [this] { player_.About(); });
  connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
    if (state_ != State::Converting) startAt(list_->row(item));
  });
  // A drag seeks once, where it is let go; a click on the groove jumps there at once.
  connect(position_, &QSlider::sliderReleased, this,
          [this] { seekTo(position_->sliderPosition()); });
  connect(position_, &QSlider::actionTriggered, this, [this](int action) {
    if (action != QAbstractSlider::SliderMove) seekTo(position_->sliderPosition());
  });
  connect(volume_, &QSlider::valueChanged, this, &PlayerWindow::setVolume);
  connect(devices_, &QComboBox::currentIndexChanged, this, [this](int index) {
    player_.SetWaveOutDevice(devices_->itemData(index).toInt());  // for the next playback
  });
  connect(refresh_, &QTimer::timeout, this, &PlayerWindow::refresh);

  // The control's events come on this thread, from Qt's event loop.
  player_.FileStarted = [this](std::int32_t number, const std::string&) { fileStarted(number); };
  player_.FileFailed = [this](std::int32_t number, const std::string&,
                              const raved3::SessionResult& result) {
    lastFailure_ = qs(result.text);
    const auto found = numbers_.find(number);
    if (found != numbers_.end()) failed(found->second, lastFailure_);
  };
  player_.Finished = [this] { sessionEnded(); };

  // Media keys, the desktop's sound menu and playerctl: Play, Pause, Stop, Seek and Volume
  // act on the control; the queue's moves and opening are the player's.
  mpris_ = std::make_unique<raved3::QtMpris>(host_, player_, "raved3_qt_player", "raved3 Qt player",
                                             "raved3-qt-player");
  mpris_->on_next([this] { next(); });
  mpris_->on_previous([this] { previous(); });
  mpris_->on_open_uri([this](const std::string& uri) { openUri(qs(uri)); });
  mpris_->on_raise([this] {
    show();
    raise();
    activateWindow();
  });
  mpris_->on_quit([] { QApplication::quit(); });
  if (!mpris_->published()) qWarning().noquote() << "no media keys:" << qs(mpris_->error());

  refresh_->start(200);
  stopped(tr("Ready"));
}

void PlayerWindow::addFiles(const QStringList& paths, bool playNow) {
  const int first = entries_.size();
  for (const QString& path : paths) {
    // Reading the tag tells at once whether the file can be read at all.
    try {
      const raved3::Tag tag = player_.ReadMP3Tag(path.toStdString());
      entries_.append({path, qs(tag.title), qs(tag.artist), qs(tag.album)});
    } catch (const raved3::ControlError& error) {
      report(tr("Cannot play %1").arg(qs(error.cause().empty() ? error.what() : error.cause())));
      continue;
    } catch (const std::exception& error) {  // the engine could not be loaded
      report(qs(error.what()));
      continue;
    }
    auto* item = new QListWidgetItem(heading(entries_.size() - 1), list_);
    item->setToolTip(path);
  }
  if (entries_.size() == first) return;
  if (current_ < 0) current_ = first;
  if (playNow && state_ == State::Stopped)
    startAt(first);
  else if (state_ == State::Playing || state_ == State::Paused)
    fillQueue();
  showCurrent();
  setState(state_);
}

void PlayerWindow::openUri(const QString& uri) {
  const QUrl url(uri);
  addFiles({url.isLocalFile() ? url.toLocalFile() : uri}, true);
}

void PlayerWindow::open() {
  const QString folder = current_ >= 0 ? QFileInfo(entries_[current_].path).path() : QString();
  const QStringList paths = QFileDialog::getOpenFileNames(
      this, tr("Open"), folder, tr("MPEG audio (*.mp3 *.mp2 *.mp1 *.mpga);;All files (*)"));
  addFiles(paths, true);
}

void PlayerWindow::dragEnterEvent(QDragEnterEvent* event) {
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) return event->acceptProposedAction();
}

void PlayerWindow::dropEvent(QDropEvent* event) {
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  event->acceptProposedAction();
  addFiles(paths, true);
}

void PlayerWindow::play() {
  if (state_ == State::Paused) {
    player_.ResumeMP3();
    setState(State::Playing);
  } else if (state_ == State::Stopped && current_ >= 0) {
    startAt(current_);
  }
}

void PlayerWindow::pause() {
  if (state_ != State::Playing) return;
  player_.PauseMP3();
  setState(State::Paused);
}

// Space: never a restart of what plays, never a dialog.
void PlayerWindow::playPause() { state_ == State::Playing ? pause() : play(); }

void PlayerWindow::stop() {
  if (state_ != State::Stopped) player_.CloseMP3();  // Finished follows at the next tick
}

void PlayerWindow::next() {
  if (current_ + 1 >= entries_.size() || state_ == State::Converting) return;
  if (state_ == State::Stopped) {
    ++current_;
    showCurrent();
    setState(state_);
  } else {
    startAt(current_ + 1);
  }
}

void PlayerWindow::previous() {
  if (current_ <= 0 || state_ == State::Converting) return;
  if (state_ == State::Stopped) {
    --current_;
    showCurrent();
    setState(state_);
  } else {
    startAt(current_ - 1);
  }
}

void PlayerWindow::seekTo(int milliseconds) {
  if (state_ == State::Playing || state_ == State::Paused)
    player_.SeekMP3Milliseconds(std::max(milliseconds, 0));
  refresh();
}

void PlayerWindow::seekBy(int milliseconds) {
  if (state_ != State::Playing && state_ != State::Paused) return;
  const std::int32_t length = player_.GetMP3LengthTime();
  if (length > 0) seekTo(std::min(player_.GetPositionMilliseconds() + milliseconds, length));
}

void PlayerWindow::setVolume(int percent) {
  player_.SetVolume(std::clamp(percent, 0, 100));
  const int volume = player_.GetVolume();
  const QSignalBlocker quiet(volume_);
  volume_->setValue(volume);
  volumeText_->setText(tr("%1 %").arg(volume));
}

void PlayerWindow::convert() {
  if (current_ < 0) return;
  const QFileInfo source(entries_[current_].path);
  const QString wav = QFileDialog::getSaveFileName(
      this, tr("Convert to WAV"), source.path() + "/" + source.completeBaseName() + ".wav",
      tr("WAV audio (*.wav)"));
  if (!wav.isEmpty()) convertTo(wav);
}

void PlayerWindow::convertTo(const QString& wav) {
  if (current_ < 0) return;
  wav_ = wav;
  try {
    const Starting starting(starting_);
    player_.SetGapless(false);  // the whole decoded stream, as raved3 convert writes it
    player_.ConvertMP3ToWav(entries_[current_].path.toStdString(), wav.toStdString());
  } catch (const std::exception& error) {
    report(qs(error.what()));
    return stopped(status_);
  }
  if (!player_.GetStatusMP3()) {
    report(tr("Cannot convert %1").arg(qs(player_.GetLastResult().text)));
    return stopped(status_);
  }
  progress_->setValue(0);
  progress_->show();
  setState(State::Converting);
}

// Plays entry index from its start. One that cannot be started is reported and the next one
// is tried: a bad file never stops the queue.
void PlayerWindow::startAt(int index) {
  progress_->hide();
  for (; index >= 0 && index < entries_.size(); ++index) {
    try {
      const Starting starting(starting_);
      player_.SetGapless(true);  // the queued files follow each other with no gap
      player_.PlayMP3(entries_[index].path.toStdString());
    } catch (const std::exception& error) {  // the engine could not be extracted
      report(qs(error.what()));
      return stopped(status_);
    }
    current_ = index;
    if (player_.GetStatusMP3()) return began(index);
    failed(index, qs(player_.GetLastResult().text));
  }
  stopped(status_);  // none of them could be started
}

// A session plays entry index. The rest of the queue is handed over once it is heard
// (fileStarted): a file that fails at once then ends the session, which names it.
void PlayerWindow::began(int index) {
  current_ = index;
  numbers_ = {{0, index}};
  lastQueued_ = index;
  heard_ = false;
  lastFailure_.clear();
  showCurrent();
  setState(State::Playing);
}

// Hands the control the entries after the last one it has, so that they follow with no gap.
void PlayerWindow::fillQueue() {
  if (!heard_ || (state_ != State::Playing && state_ != State::Paused)) return;
  while (lastQueued_ + 1 < entries_.size()) {
    const int index = lastQueued_ + 1;
    const std::string path = entries_[index].path.toStdString();
    std::int32_t number = 0;
    {
      const Starting starting(starting_);
      number = player_.QueueMP3(path);
    }
    if (number == 0) return began(index);  // the session had ended: the file started anew
    if (number < 0) {
      try {
        player_.ReadMP3Tag(path);
        return;  // readable: the control's queue is full, the next fileStarted goes on
      } catch (const raved3::ControlError& error) {
        failed(index, qs(error.cause()));
      }
    } else {
      numbers_[number] = index;
    }
    lastQueued_ = index;
  }
}

void PlayerWindow::fileStarted(std::int32_t number) {
  const auto found = numbers_.find(number);
  if (found == numbers_.end()) return;
  heard_ = true;
  current_ = found->second;
  showCurrent();
  fillQueue();
  setState(state_);
}

void PlayerWindow::sessionEnded() {
  if (starting_ > 0) return;  // the session a start closed, or a start refused: it tells
  const raved3::SessionResult result = player_.GetLastResult();
  const QString text = qs(result.text);
  if (state_ == State::Converting) {
    if (result.outcome == raved3::Outcome::kFinished) {
      progress_->setValue(100);
      return stopped(tr("Converted to %1").arg(QFileInfo(wav_).fileName()));
    }
    progress_->hide();
    if (result.outcome == raved3::Outcome::kClosed) return stopped(tr("Stopped"));
    report(tr("Cannot convert %1").arg(text));
    return stopped(status_);
  }
  switch (result.outcome) {
    case raved3::Outcome::kFinished:
      current_ = entries_.isEmpty() ? -1 : 0;  // Play starts the queue again
      showCurrent();
      return stopped(tr("Finished"));
    case raved3::Outcome::kClosed: return stopped(tr("Stopped"));
    default:
      if (!heard_) {  // the file the start named could not be played: on to the next
        failed(current_, text);
        if (current_ + 1 < entries_.size()) return startAt(current_ + 1);
      } else if (text != lastFailure_) {  // not a queued file FileFailed told already
        failed(current_, text);
      }
      return stopped(status_);
  }
}

// Marks the entry and reports why it cannot be played; the queue goes on without it.
void PlayerWindow::failed(int index, const QString& cause) {
  if (QListWidgetItem* item = list_->item(index)) {
    item->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
    item->setToolTip(cause);
  }
  report(tr("Cannot play %1").arg(cause));
}

// The bar keeps the latest few reports until it is closed.
void PlayerWindow::report(const QString& text) {
  QStringList lines = infoBar_->isHidden() ? QStringList() : infoText_->text().split('\n');
  lines << text;
  while (lines.size() > 3) lines.removeFirst();
  infoText_->setText(lines.join('\n'));
  infoBar_->show();
  status_ = text;
  qWarning().noquote() << text;  // and in the terminal the player was started from
  if (state_ == State::Stopped) setWindowTitle(tr("raved3 — %1").arg(status_));
}

void PlayerWindow::stopped(const QString& status) {
  status_ = status;
  position_->setRange(0, 0);
  time_->clear();
  facts_->clear();
  setState(State::Stopped);
}

void PlayerWindow::setState(State state) {
  state_ = state;
  const bool session = state == State::Playing || state == State::Paused;
  const bool converting = state == State::Converting;
  playButton_->setText(state == State::Playing ? tr("Pa&use") : tr("&Play"));
  playButton_->setEnabled(current_ >= 0 && !converting);
  stopButton_->setEnabled(state != State::Stopped);
  previousButton_->setEnabled(current_ > 0 && !converting);
  nextButton_->setEnabled(current_ + 1 < entries_.size() && !converting);
  position_->setEnabled(session);
  convertButton_->setEnabled(current_ >= 0 && !converting);
  if (state == State::Stopped) setWindowTitle(tr("raved3 — %1").arg(status_));
  refresh();
}

// The heading: the title and artist of the entry heard (the file name where the tag has no
// title), its cover, and its place in the list.
void PlayerWindow::showCurrent() {
  if (current_ < 0) {
    title_->setFullText(tr("No file"));
    subtitle_->setFullText(tr("Open MP3 files (Ctrl+O) or drop them here"));
    cover_->clear();
    return;
  }
  const Entry& entry = entries_[current_];
  title_->setFullText(entry.title.isEmpty() ? QFileInfo(entry.path).fileName() : entry.title);
  QStringList about;
  for (const QString& part : {entry.artist, entry.album})
    if (!part.isEmpty()) about << part;
  subtitle_->setFullText(about.join(" — "));
  QPixmap picture;
  try {
    const raved3::Tag tag = player_.ReadMP3Tag(entry.path.toStdString());
    if (tag.picture) picture.loadFromData(tag.picture->data.data(), uint(tag.picture->data.size()));
  } catch (const std::exception&) {
    // gone meanwhile: no cover
  }
  if (picture.isNull())
    cover_->setPixmap(style()->standardIcon(QStyle::SP_MediaVolume).pixmap(64));
  else
    cover_->setPixmap(
        picture.scaled(cover_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  for (int row = 0; row < list_->count(); ++row) {
    QFont font = list_->item(row)->font();
    font.setBold(row == current_);
    list_->item(row)->setFont(font);
  }
  list_->setCurrentRow(current_);
}

// "Title — Artist" from the tag, the file name where it has no title.
QString PlayerWindow::heading(int index) const {
  const Entry& entry = entries_[index];
  if (entry.title.isEmpty()) return QFileInfo(entry.path).fileName();
  return entry.artist.isEmpty() ? entry.title : entry.title + " — " + entry.artist;
}

void PlayerWindow::refresh() {
  if (state_ == State::Converting) {
    const std::int32_t length = player_.GetMP3LengthTime();
    if (length > 0) progress_->setValue(int(player_.GetPositionMilliseconds() * 100LL / length));
    setWindowTitle(tr("raved3 — Converting %1%").arg(progress_->value()));
    return;
  }
  if (state_ != State::Playing && state_ != State::Paused) return;
  // MPRIS pauses and resumes the control itself: the control's state is the truth.
  const raved3::PlaybackState now = player_.GetPlaybackState();
  if (now == raved3::PlaybackState::kPaused && state_ != State::Paused)
    return setState(State::Paused);
  if (now == raved3::PlaybackState::kPlaying && state_ != State::Playing)
    return setState(State::Playing);
  // What is heard, to the millisecond. Until the session's first file is heard, the position
  // and the length may still be the last session's: they read 0.
  const std::int32_t heard = heard_ ? player_.GetPositionMilliseconds() : 0,
                     length = heard_ ? player_.GetMP3LengthTime() : 0;
  const QString times = clockTime(heard) + " / " + clockTime(length);
  time_->setText(times);
  setWindowTitle(tr("raved3 — %1 %2 — %3")
                     .arg(state_ == State::Playing ? tr("Playing") : tr("Paused"), times,
                          current_ >= 0 ? heading(current_) : QString()));
  if (!position_->isSliderDown()) {
    position_->setRange(0, length);
    position_->setPageStep(std::max(length / 10, 1));
    position_->setValue(heard);
  }
  // Only what the stream tells: nothing before its first frame, or for one without audio.
  const std::int32_t bitrate = player_.GetBitrate(), rate = player_.GetSampleRate();
  if (bitrate > 0 && rate > 0)
    facts_->setText(tr("MPEG layer %1, %2 kbit/s%3, %4 Hz, %5")
                        .arg(qs(player_.GetMP3Layer()))
                        .arg(bitrate)
                        .arg(player_.IsVBR() ? tr(" (VBR)") : QString())
                        .arg(rate)
                        .arg(qs(player_.GetStereoMode())));
  else
    facts_->clear();
}
