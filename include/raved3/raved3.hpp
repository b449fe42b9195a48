// raved3: an MP3 playback and conversion control for desktop applications.
//
// A host creates one RAVED3 per place it plays from, on its user-interface thread, with the
// HostServices of that thread (raved3::EventLoop, or an implementation over the host's own
// toolkit). Playback runs on the engine's own thread; the control polls it every 100 ms, is
// woken at once when it ends (HostServices::wake), and tells the host through the Finished
// callback. The engine never writes to the host's standard output or error: its lines reach
// the Log callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#define RAVED3_API __attribute__((visibility("default")))

namespace raved3 {

// A failed method call: number 5001 when the engine cannot be extracted.
class RAVED3_API ControlError : public std::runtime_error {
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

// What the control needs from the host's user-interface thread.
class RAVED3_API HostServices {
 public:
  using TimerId = int;
  virtual ~HostServices() = default;
  // A periodic callback on this thread; stop_timer of an unknown id does nothing.
  virtual TimerId start_timer(int interval_ms, std::function<void()> tick) = 0;
  virtual void stop_timer(TimerId id) = 0;
  // Runs whatever is due (timers, posted work) once, without blocking.
  virtual void process_events() = 0;
  // A modal message with an OK button.
  virtual void message_box(const std::string& title, const std::string& text) = 0;
  // Opens a web or mailto address with the user's programs.
  virtual bool open_url(const std::string& url) = 0;
  // Shows the About box modally.
  virtual void show_about() = 0;
  // Thread-safe: runs the timer's tick soon on this host's thread, as if it had fallen due;
  // nothing for a timer stopped meanwhile, and a tick that is running is not entered again.
  // The control calls it from a session's thread when the session ends, so that its tick
  // reports the end at once. By default nothing: the tick comes at its time.
  virtual void wake(TimerId) {}
};

// A single-threaded event loop: timers and posted work, run by run() or process_events().
class RAVED3_API EventLoop : public HostServices {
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

// How a playback or conversion ended.
enum class Outcome : std::int32_t {
  kNone = 0,          // no session of this control has ended yet
  kFinished = 1,      // played or converted to the end of the file
  kClosed = 2,        // closed by the host (CloseMP3, or the next start)
  kAborted = 3,       // ended because its control was destroyed
  kInputFailed = 4,   // the file could not be opened or read
  kNoAudio = 5,       // the file holds no MPEG audio frame
  kOutputFailed = 6,  // the sound device or the destination file failed
  kEngineFailed = 7,  // the engine could not run the session
};

// "none", "finished", "closed", "aborted", "input failed", "no audio", "output failed",
// "engine failed".
RAVED3_API const char* OutcomeName(Outcome outcome);

struct SessionResult {
  Outcome outcome = Outcome::kNone;
  // What the engine said about it, naming the file and the cause, e.g.
  // "out.wav: fwrite: No space left on device"; for a finished file its summary line.
  std::string text;
};

class RAVED3_API RAVED3 {
 public:
  // Values that cross the scripting entry: empty, Long, Boolean, String.
  using Value = std::variant<std::monostate, std::int32_t, bool, std::string>;

  explicit RAVED3(HostServices& host);
  // Ends the session this control started, a conversion too, before it returns; a session
  // another control started plays on.
  ~RAVED3();
  RAVED3(const RAVED3&) = delete;
  RAVED3& operator=(const RAVED3&) = delete;

  // Events. Handlers run on the host's thread, inside the control's call, and may call the
  // control's methods again or destroy it (and then still use what they captured). Values a
  // handler writes into ErrorCode's parameters are ignored.
  std::function<void(std::int32_t& ErrorNumber, std::string& ErrorDescription)> ErrorCode;
  std::function<void()> Finished;
  // Each complete line the engine writes for this control's sessions (warnings, errors, tag
  // display, the summary; not the status lines that redraw in place), at the next tick and
  // always before the Finished of its session.
  std::function<void(const std::string& line)> Log;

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
  std::int32_t GetMP3LengthSeconds();
  std::int32_t GetPercentPosition();
  std::int32_t SetPlaybackPercentPosition(std::int32_t NewValue);
  std::int32_t SetWaveOutDevice(std::int32_t NewValue);
  std::string GetWaveOutDevicesName(std::int32_t DevNum);
  std::int32_t GetNumberofWaveOutDevices();
  std::string ControlName();
  void About();
  void Goto_DAVEvevuded();

  // How this control's latest start ended: a start its file names refused (ErrorCode), or
  // the engine's session. kNone while the session still runs and before any start.
  SessionResult GetLastResult();

  // The volume of this control's playbacks, 0 to 100 percent of the amplitude (values
  // outside are clamped; 100 at first). It applies at the sound device, so it is heard at
  // once in a playback that runs, and it is kept for the control's later playbacks.
  // Conversions are not affected.
  void SetVolume(std::int32_t percent);
  std::int32_t GetVolume() const { return volume_; }

  // Gapless playback and conversion, for the control's later starts (off at first). Encoders
  // put a delay before the audio and padding after it, and LAME records both in its Xing or
  // Info frame: asked for, they are dropped (with the decoder's own delay), so that exactly
  // the samples that were encoded are heard or written, and GetMP3LengthTime answers the
  // exact length. Files without that record play as without the request.
  void SetGapless(bool enabled) { gapless_ = enabled; }
  bool GetGapless() const { return gapless_; }

  // The methods by dispatch id, for scripting hosts. Throws ControlError 5001 as the
  // methods do, and std::invalid_argument for an unknown id or wrong arguments.
  Value invoke(std::int32_t dispid, const std::vector<Value>& args = {});

  // The control's face is always 560 x 560 twips, whatever size the host asks for.
  void Resize(int width_twips, int height_twips);
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  enum class StartKind { Open, Play, Convert };
  void Start(StartKind kind, const std::string& filename, const std::string& destination);
  void SetControlPlayer(std::int32_t mode);
  void RaiseFinished();
  void RaiseErrorCode(std::int32_t code);
  void SetTimer(bool enabled);
  void Timer1_Timer();
  void DeliverLog();
  void TakeResult();
  std::int32_t Query(const char* command);
  std::string TimeString(const char* command);

  HostServices& host_;
  HostServices::TimerId timer_ = 0;  // 0: Timer1 disabled
  std::int32_t convert_active_ = 0;
  std::int32_t session_ = 0;  // the engine's number of this control's latest session; 0 none
  SessionResult last_result_;
  std::int32_t volume_ = 100;
  bool gapless_ = false;
  int width_ = 560, height_ = 560;
  std::shared_ptr<bool> alive_;  // false once destroyed, for handlers that destroy us
};

// The control's About window (SDL), shown modally until Exit: what EventLoop::show_about
// does, for other HostServices to use. The host's timers keep running meanwhile through
// host.process_events(); its addresses open through host.open_url().
RAVED3_API void ShowAboutWindow(HostServices& host);

// The component title, as ControlName answers it.
inline constexpr const char* kComponentTitle = "ZIR AD3 Udidor ERI 1.2.0";

}  // namespace raved3
