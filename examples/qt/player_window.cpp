#include "player_window.hpp"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// "00:01:05" from milliseconds.
QString clockTime(std::int32_t ms) {
  const int seconds = ms > 0 ? ms / 1000 : 0;
  return QString("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QChar('0'))
      .arg(seconds / 60 % 60, 2, 10, QChar('0'))
      .arg(seconds % 60, 2, 10, QChar('0'));
}

}  // namespace

PlayerWindow::PlayerWindow(QWidget* parent)
    : QWidget(parent),
      fileLabel_(new QLabel(tr("No file"))),
      playButton_(new QPushButton(tr("&Play"))),
      pauseButton_(new QPushButton(tr("Pa&use"))),
      stopButton_(new QPushButton(tr("&Stop"))),
      convertButton_(new QPushButton(tr("&Convert to WAV…"))),
      position_(new QSlider(Qt::Horizontal)),
      time_(new QLabel("00:00:00 / 00:00:00")),
      facts_(new QLabel(tr("No stream"))),
      devices_(new QComboBox),
      progress_(new QProgressBar),
      log_(new QPlainTextEdit),
      refresh_(new QTimer(this)) {
  auto* openButton = new QPushButton(tr("&Open…"));
  auto* aboutButton = new QPushButton(tr("&About"));
  auto* deviceLabel = new QLabel(tr("&Device:"));
  deviceLabel->setBuddy(devices_);
  auto* positionLabel = new QLabel(tr("Posi&tion:"));  // Alt+T, then the arrows, PgUp, End
  positionLabel->setBuddy(position_);
  fileLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  position_->setRange(0, 0);  // milliseconds, once the length is known
  progress_->setRange(0, 100);
  progress_->setValue(0);
  log_->setReadOnly(true);
  log_->setMaximumBlockCount(200);
  log_->setFixedHeight(log_->fontMetrics().lineSpacing() * 5);

  // The default device, then the others by number.
  devices_->addItem(tr("Default device"), -1);
  const std::int32_t count = player_.GetNumberofWaveOutDevices();
  for (std::int32_t device = 0; device < count; ++device)
    devices_->addItem(qs(player_.GetWaveOutDevicesName(device)), device);

  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(openButton);
  fileRow->addWidget(fileLabel_, 1);

  auto* positionRow = new QHBoxLayout;
  positionRow->addWidget(positionLabel);
  positionRow->addWidget(position_, 1);
  positionRow->addWidget(time_);

  auto* buttons = new QHBoxLayout;
  for (QPushButton* button : {playButton_, pauseButton_, stopButton_}) buttons->addWidget(button);
  buttons->addStretch();
  buttons->addWidget(deviceLabel);
  buttons->addWidget(devices_);

  auto* convertRow = new QHBoxLayout;
  convertRow->addWidget(convertButton_);
  convertRow->addWidget(progress_, 1);
  convertRow->addWidget(aboutButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fileRow);
  layout->addLayout(positionRow);
  layout->addWidget(facts_);
  layout->addLayout(buttons);
  layout->addLayout(convertRow);
  layout->addWidget(log_);
  setMinimumWidth(520);

  connect(openButton, &QPushButton::clicked, this, &PlayerWindow::open);
  connect(playButton_, &QPushButton::clicked, this, &PlayerWindow::play);
  connect(pauseButton_, &QPushButton::clicked, this, &PlayerWindow::pauseOrResume);
  connect(stopButton_, &QPushButton::clicked, this, &PlayerWindow::stop);
  connect(convertButton_, &QPushButton::clicked, this, &PlayerWindow::convert);
  connect(aboutButton, &QPushButton::clicked, this, [this] { player_.About(); });
  // A drag seeks once, where it is let go; clicks on the groove and keys seek at once.
  connect(position_, &QSlider::sliderReleased, this, &PlayerWindow::seek);
  connect(position_, &QSlider::actionTriggered, this, [this](int action) {
    if (action != QAbstractSlider::SliderMove) seek();
  });
  connect(devices_, &QComboBox::currentIndexChanged, this, &PlayerWindow::chooseDevice);
  connect(refresh_, &QTimer::timeout, this, &PlayerWindow::refresh);

  // The control's events come on this thread, from Qt's event loop.
  player_.Finished = [this] { sessionEnded(); };
  player_.ErrorCode = [this](std::int32_t& number, std::string& description) {
    log_->appendPlainText(tr("error %1: %2").arg(number).arg(qs(description)));
  };
  player_.Log = [this](const std::string& line) { log_->appendPlainText(qs(line)); };

  refresh_->start(200);
  setState(State::Ready);
}

void PlayerWindow::setFile(const QString& path) {
  file_ = path;
  fileLabel_->setText(QFileInfo(path).fileName());
  fileLabel_->setToolTip(path);
  setState(state_);
}

void PlayerWindow::open() {
  const QString path =
      QFileDialog::getOpenFileName(this, tr("Open"), QFileInfo(file_).path(),
                                   tr("MPEG audio (*.mp3 *.mp2 *.mp1 *.mpga);;All files (*)"));
  if (!path.isEmpty()) setFile(path);
}

void PlayerWindow::play() {
  player_.PlayMP3(file_.toStdString());
  // A refused start has already ended, through Finished.
  if (player_.GetStatusMP3()) setState(State::Playing);
}

void PlayerWindow::pauseOrResume() {
  if (state_ == State::Playing) {
    player_.PauseMP3();
    setState(State::Paused);
  } else if (state_ == State::Paused) {
    player_.ResumeMP3();
    setState(State::Playing);
  }
}

void PlayerWindow::stop() { player_.CloseMP3(); }  // Finished follows at the next tick

void PlayerWindow::convert() {
  const QString suggested =
      QFileInfo(file_).path() + "/" + QFileInfo(file_).completeBaseName() + ".wav";
  const QString wav =
      QFileDialog::getSaveFileName(this, tr("Convert to WAV"), suggested, tr("WAV audio (*.wav)"));
  if (!wav.isEmpty()) convertTo(wav);
}

void PlayerWindow::convertTo(const QString& wav) {
  wav_ = wav;
  progress_->setValue(0);
  player_.ConvertMP3ToWav(file_.toStdString(), wav.toStdString());
  if (player_.GetStatusMP3()) setState(State::Converting);
}

// The exact seek, heard at once.
void PlayerWindow::seek() {
  if (state_ == State::Playing || state_ == State::Paused)
    player_.SeekMP3Milliseconds(position_->sliderPosition());
}

void PlayerWindow::chooseDevice(int index) {
  player_.SetWaveOutDevice(devices_->itemData(index).toInt());  // for the next playback
}

void PlayerWindow::refresh() {
  if (state_ == State::Converting) {
    const int percent = player_.GetPercentPosition();
    progress_->setValue(percent);
    setWindowTitle(tr("raved3 — Converting %1%").arg(percent));
    return;
  }
  if (state_ != State::Playing && state_ != State::Paused) return;
  // What is heard, to the millisecond.
  const std::int32_t heard = player_.GetPositionMilliseconds(), length = player_.GetMP3LengthTime();
  const QString times = clockTime(heard) + " / " + clockTime(length);
  time_->setText(times);
  setWindowTitle(
      tr("raved3 — %1 %2").arg(state_ == State::Playing ? tr("Playing") : tr("Paused"), times));
  if (!position_->isSliderDown()) {
    position_->setRange(0, length);
    position_->setSingleStep(5000);
    position_->setPageStep(length / 10);
    position_->setValue(heard);
  }
  const std::string layer = player_.GetMP3Layer();
  if (!layer.empty())
    facts_->setText(tr("Layer %1, %2 kbit/s%3, %4 Hz, %5")
                        .arg(qs(layer))
                        .arg(player_.GetBitrate())
                        .arg(player_.IsVBR() ? tr(" (VBR)") : QString())
                        .arg(player_.GetSampleRate())
                        .arg(qs(player_.GetStereoMode())));
}

void PlayerWindow::sessionEnded() {
  const raved3::SessionResult result = player_.GetLastResult();
  QString text;
  switch (result.outcome) {
    case raved3::Outcome::kFinished:
      text = state_ == State::Converting ? tr("Converted to %1").arg(QFileInfo(wav_).fileName())
                                         : tr("Finished");
      break;
    case raved3::Outcome::kClosed: text = tr("Stopped"); break;
    default: text = QString("%1: %2").arg(raved3::OutcomeName(result.outcome), qs(result.text));
  }
  if (result.outcome == raved3::Outcome::kFinished) {
    position_->setValue(position_->maximum());
    progress_->setValue(state_ == State::Converting ? 100 : progress_->value());
  }
  setState(State::Ended, text);
}

void PlayerWindow::setState(State state, const QString& text) {
  state_ = state;
  const bool session = state == State::Playing || state == State::Paused;
  playButton_->setEnabled(!file_.isEmpty() && state != State::Converting);
  pauseButton_->setEnabled(session);
  pauseButton_->setText(state == State::Paused ? tr("&Resume") : tr("Pa&use"));
  stopButton_->setEnabled(session || state == State::Converting);
  convertButton_->setEnabled(!file_.isEmpty() && state != State::Converting);
  if (state == State::Ready) setWindowTitle(tr("raved3 — Ready"));
  if (state == State::Ended) setWindowTitle(tr("raved3 — %1").arg(text));
  if (session || state == State::Converting) refresh();
}
