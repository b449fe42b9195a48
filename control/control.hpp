// The control's own classes, behind the C interface of raved3/raved3.h: class RAVED3, the
// host services it runs on, and the single-threaded event loop. Nothing here is exported;
// applications reach it through the C functions, and C++ applications through the inline
// classes of raved3/raved3.hpp that wrap them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

struct raved3_host;

namespace raved3::control {

// A failed method call: number 5001 when the engine cannot be extracted.
class ControlError : public std::runtime_error {
 public:
  ControlError(std::int32_t number, std::string description, std::string cause = {});
  std::int32_t number() const { return number_; }
  const std::string& description() const { return description_; }
  const std::string& cause() const { return cause_; }  // what failed, where

 private:
  std::int32_t number_;
  std::string description_;
  std::string cause_;
};

// What the control needs from the host's user-interface thread (see raved3_host_interface).
class HostServices {
 public:
  using TimerId = int;
  virtual ~HostServices() = default;
  virtual TimerId start_timer(int interval_ms, std::function<void()> tick) = 0;
  virtual void stop_timer(TimerId id) = 0;
  virtual void process_events() = 0;
  virtual void message_box(const std::string& title, const std::string& text) = 0;
  virtual bool open_url(const std::string& url) = 0;
  virtual void show_about() = 0;
  virtual void wake(TimerId) {}
};

// A single-threaded event loop: timers and posted work, run by run() or process_events().
class EventLoop : public HostServices {
 public:
  EventLoop();
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  TimerId start_timer(int interval_ms, std::function<void()> tick) override;
  void stop_timer(TimerId id) override;
  void process_events() override;
  void message_box(const std::string& title, const std::string& text) override;
  bool open_url(const std::string& url) override;
  void show_about() override;
  void wake(TimerId id) override;

  // Thread-safe: queue work for this loop's thread.
  void post(std::function<void()> work);
  // Runs until quit(); answers quit's code.
  int run();
  // Thread-safe.
  void quit(int code = 0);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How a playback or conversion ended (RAVED3_OUTCOME_...).
enum class Outcome : std::int32_t {
  kNone = 0,
  kFinished = 1,
  kClosed = 2,
  kAborted = 3,
  kInputFailed = 4,
  kNoAudio = 5,
  kOutputFailed = 6,
  kEngineFailed = 7,
};

const char* OutcomeName(Outcome outcome);

struct SessionResult {
  Outcome outcome = Outcome::kNone;
  std::string text;
};

// ReplayGain modes (RAVED3_REPLAYGAIN_...), as the engine's "setreplaygain" takes them.
enum class ReplayGainMode : std::int32_t { kOff = 0, kTrack = 1, kAlbum = 2 };

// A file's tag as data, from the engine's "readtag" answer (see raved3_tag).
struct GainValue {
  bool known = false;
  double gain_db = 0;
  double peak = 0;     // a share of full scale; 0 when not known
  std::string source;  // "TXXX", "RVA2", "LAME"
};
struct Tag {
  // In the order of RAVED3_TAG_TITLE ... RAVED3_TAG_COMMENT.
  static constexpr std::size_t kTexts = 7;
  std::string texts[kTexts];
  std::string picture_mime;
  std::int32_t picture_type = 0;
  std::string picture;  // its bytes; empty when the tag holds none
  GainValue track_gain, album_gain;
};

class RAVED3 {
 public:
  explicit RAVED3(HostServices& host);
  // Ends the session this control started, a conversion too, before it returns; a session
  // another control started plays on.
  ~RAVED3();
  RAVED3(const RAVED3&) = delete;
  RAVED3& operator=(const RAVED3&) = delete;

  // Events. Handlers run on the host's thread, inside the control's call, and may call the
  // control's methods again or destroy it (and then still use what they captured).
  std::function<void(std::int32_t& ErrorNumber, std::string& ErrorDescription)> ErrorCode;
  std::function<void()> Finished;
  std::function<void(const std::string& line)> Log;
  // A file of this control's session starts to be heard (0: the file the start named; else
  // the number QueueMP3 gave it), seen at a tick.
  std::function<void(std::int32_t Number, const std::string& Filename)> FileStarted;
  // A queued file could not be played; the queue went on.
  std::function<void(std::int32_t Number, const std::string& Filename, const SessionResult& Result)>
      FileFailed;

  void OpenMP3(const std::string& Filename);
  void ConvertMP3ToWav(const std::string& Filename, const std::string& DestinationWavFile);
  void PlayMP3(const std::string& Filename);
  void PauseMP3();
  void ResumeMP3();
  void CloseMP3();
  bool GetStatusMP3();
  bool IsVBR();
  std::int32_t GetSeconds();
  std::int32_t GetBitrate();
  std::string GetMP3Layer();
  std::int32_t GetSampleRate();
  std::int32_t GetLength();
  std::string GetStereoMode();
  std::int32_t GetMP3LengthTime();
  std::string GetTimePlayedString();
  std::string GetTimeMP3String();
  std::int32_t GetSecondsPositionInFile();
  void SeekMP3(std::int32_t NewValue);
  void SeekMP3Milliseconds(std::int32_t Milliseconds);
  void SeekMP3Samples(std::int64_t Samples);
  std::int32_t GetPositionMilliseconds();
  std::int32_t QueueMP3(const std::string& Filename);
  std::int32_t ClearQueueMP3();
  SessionResult GetQueueResult(std::int32_t Number);
  std::int32_t GetMP3LengthSeconds();
  std::int32_t GetPercentPosition();
  std::int32_t SetPlaybackPercentPosition(std::int32_t NewValue);
  std::int32_t SetWaveOutDevice(std::int32_t NewValue);
  std::string GetWaveOutDevicesName(std::int32_t DevNum);
  std::int32_t GetNumberofWaveOutDevices();
  std::string ControlName();
  void About();
  void Goto_DAVEvevuded();

  SessionResult GetLastResult();

  // What this control's playback does now, for observers beside the application's events.
  enum class PlaybackState : std::int32_t {
    kStopped = 0,
    kPlaying = 1,
    kPaused = 2,
    kConverting = 3
  };
  PlaybackState GetPlaybackState();
  // The file of this control's session heard now (before its first sound, the one the start
  // named): number 0 or the queue's number, -1 without a session; serial rises with each
  // change of the file.
  struct HeardFile {
    std::int32_t number = -1;
    std::uint32_t serial = 0;
    std::string filename;
  };
  HeardFile GetFileHeard() const;
  // Seeks asked of this control, of every kind, since it was made.
  std::uint32_t GetSeekCount() const { return seeks_; }

  void SetVolume(std::int32_t percent);
  std::int32_t GetVolume() const { return volume_; }
  void SetGapless(bool enabled) { gapless_ = enabled; }
  bool GetGapless() const { return gapless_; }

  // ReplayGain for the control's later playbacks; conversions are never levelled.
  void SetReplayGain(ReplayGainMode mode, double preamp_db);
  ReplayGainMode GetReplayGainMode() const { return replaygain_mode_; }
  double GetReplayGainPreamp() const { return replaygain_preamp_ / 100.0; }
  // The tag of the file this control's session plays or holds (empty without one), and of
  // a named file. Both fail with 5 when the file cannot be read, naming it and the cause.
  Tag GetMP3Tag();
  Tag ReadMP3Tag(const std::string& Filename);

  // The control's face is always 560 x 560 twips, whatever size the host asks for.
  void Resize(int width_twips, int height_twips);
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  enum class StartKind { Open, Play, Convert };
  bool Start(StartKind kind, const std::string& filename, const std::string& destination);
  void SetControlPlayer(std::int32_t mode);
  void RaiseFinished();
  void RaiseErrorCode(std::int32_t code);
  void SetTimer(bool enabled);
  void Timer1_Timer();
  void DeliverLog();
  void DeliverQueueEvents();
  void TakeResult();
  std::int32_t Query(const char* command);
  std::string TimeString(const char* command);
  Tag ReadTagOf(const std::string& filename);

  HostServices& host_;
  HostServices::TimerId timer_ = 0;  // 0: Timer1 disabled
  std::int32_t convert_active_ = 0;
  std::int32_t session_ = 0;  // the engine's number of this control's latest session; 0 none
  SessionResult last_result_;
  std::string session_file_;  // the file this control's latest start named
  // What FileStarted last told of the session: the number, or -1 before anything was heard.
  std::int32_t heard_entry_ = -1;
  std::uint32_t heard_serial_ = 0;  // rises with each start and each queued file heard
  std::string heard_file_;          // as the host named it
  PlaybackState transport_ = PlaybackState::kStopped;  // this control's latest request
  std::uint32_t seeks_ = 0;
  // This control's queued files whose end it has not seen yet, by number.
  std::map<std::int32_t, std::string> queued_;
  std::int32_t volume_ = 100;
  bool gapless_ = false;
  ReplayGainMode replaygain_mode_ = ReplayGainMode::kOff;
  std::int32_t replaygain_preamp_ = 0;  // hundredths of a dB, as the engine takes it
  int width_ = 560, height_ = 560;
  std::shared_ptr<bool> alive_;  // false once destroyed, for handlers that destroy us
};

// The services behind a host of the C interface.
HostServices& ServicesOf(raved3_host* host);

// The control's About window (SDL), shown modally until Exit.
void ShowAboutWindow(HostServices& host);

// The component title, as ControlName answers it.
inline constexpr const char* kComponentTitle = "ZIR AD3 Udidor ERI 1.2.0";

}  // namespace raved3::control
