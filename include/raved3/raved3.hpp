/**
 * @file raved3.hpp
 * @brief raved3 for C++: class raved3::RAVED3, its host services and an event loop.
 *
 * A host creates one RAVED3 per place it plays from, on its user-interface thread, with the
 * HostServices of that thread (raved3::EventLoop, raved3::GlibHost, raved3::QtHost, or an
 * implementation over the host's own toolkit). Playback runs on the engine's own thread; the
 * control polls it every 100 ms, is woken at once when it ends (HostServices::wake), and tells
 * the host through the Finished callback. The engine never writes to the host's standard
 * output or error: its lines reach the Log callback.
 *
 * Every class here is an inline layer over the C interface of raved3/raved3.h, which is the
 * library's whole binary interface: a program built against this header keeps working with
 * every later libraved3.so.1.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "raved3/raved3.h"

/** The raved3 control and its host services. */
namespace raved3 {

/** A failed method call: number 5001 when the engine cannot be extracted. */
class ControlError : public std::runtime_error {
 public:
  /** An error with its number, its description and what failed, where. */
  ControlError(std::int32_t number, std::string description, std::string cause = {})
      : std::runtime_error(cause.empty() ? description : description + " (" + cause + ")"),
        number_(number),
        description_(std::move(description)),
        cause_(std::move(cause)) {}
  /** The error's number (5001: the engine cannot be extracted). */
  std::int32_t number() const { return number_; }
  /** What went wrong, in the control's words. */
  const std::string& description() const { return description_; }
  /** What failed, and where (a path and the system's reason); may be empty. */
  const std::string& cause() const { return cause_; }

 private:
  std::int32_t number_;
  std::string description_;
  std::string cause_;
};

/**
 * What the control needs from the host's user-interface thread. Derive from it to host the
 * control on a toolkit's own loop; the control calls these on that thread, except wake.
 */
class HostServices {
 public:
  /** A timer's id: positive; 0 means no timer. */
  using TimerId = int;

  /** Made on the host's thread, before the controls that use it. */
  HostServices() : host_(raved3_host_new(&interface_table(), this)) {
    if (host_ == nullptr) throw std::bad_alloc();
  }
  /** Destroyed after the controls that use it. */
  virtual ~HostServices() { raved3_host_free(host_); }
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  /** A periodic callback on this thread until stop_timer; a tick does not run again inside
   *  itself. Answers a positive id. */
  virtual TimerId start_timer(int interval_ms, std::function<void()> tick) = 0;
  /** Stops a timer; an unknown id does nothing. May be called from the timer's own tick. */
  virtual void stop_timer(TimerId id) = 0;
  /** Runs whatever is due (timers, posted work) once, without blocking. */
  virtual void process_events() = 0;
  /** A modal message with an OK button. */
  virtual void message_box(const std::string& title, const std::string& text) = 0;
  /** Opens a web or mailto address with the user's programs; true when it did. */
  virtual bool open_url(const std::string& url) = 0;
  /** Shows the About box modally. */
  virtual void show_about() = 0;
  /** Thread-safe: runs the timer's tick soon on this host's thread, as if it had fallen due;
   *  nothing for a timer stopped meanwhile, and a tick that is running is not entered again.
   *  The control calls it from a session's thread when the session ends, so that its tick
   *  reports the end at once. By default nothing: the tick comes at its time. */
  virtual void wake(TimerId) {}

  /** This host as the C interface sees it (for raved3_new_with_host()). */
  raved3_host* c_host() const { return host_; }

 private:
  static HostServices& self(void* data) { return *static_cast<HostServices*>(data); }
  static const raved3_host_interface& interface_table() {
    static const raved3_host_interface table = {
        sizeof(raved3_host_interface),
        [](void* s, int interval_ms, raved3_callback_fn tick, void* data) -> int {
          return self(s).start_timer(interval_ms, [tick, data] { tick(data); });
        },
        [](void* s, int timer) { self(s).stop_timer(timer); },
        [](void* s) { self(s).process_events(); },
        [](void* s, const char* title, const char* text) { self(s).message_box(title, text); },
        [](void* s, const char* url) -> int { return self(s).open_url(url) ? 1 : 0; },
        [](void* s) { self(s).show_about(); },
        [](void* s, int timer) { self(s).wake(timer); },
    };
    return table;
  }

  raved3_host* host_;
};

/** @cond internal */
namespace detail {

// A std::function handed to the C interface, released by it when no longer needed.
inline void call_function(void* data) { (*static_cast<std::function<void()>*>(data))(); }
inline void free_function(void* data) { delete static_cast<std::function<void()>*>(data); }

// The host services of a host that the library implements (a loop, a toolkit's): its
// operations are those of the C host.
class NativeHost : public HostServices {
 public:
  TimerId start_timer(int interval_ms, std::function<void()> tick) override {
    const TimerId id =
        raved3_host_start_timer(native_, interval_ms, call_function,
                                new std::function<void()>(std::move(tick)), free_function);
    if (id == 0) throw std::bad_alloc();
    return id;
  }
  void stop_timer(TimerId id) override { raved3_host_stop_timer(native_, id); }
  void process_events() override { raved3_host_process_events(native_); }
  void message_box(const std::string& title, const std::string& text) override {
    raved3_host_message_box(native_, title.c_str(), text.c_str());
  }
  bool open_url(const std::string& url) override {
    return raved3_host_open_url(native_, url.c_str()) != 0;
  }
  void show_about() override { raved3_host_show_about(native_); }
  void wake(TimerId id) override { raved3_host_wake(native_, id); }

 protected:
  raved3_host* native_ = nullptr;  // set by the derived class's constructor
};

}  // namespace detail
/** @endcond */

/**
 * A single-threaded event loop: timers and posted work, run by run() or process_events().
 * Its message_box shows an SDL message box when a display is present (else standard error),
 * open_url starts the desktop's handler, show_about shows the control's About window.
 */
class EventLoop : public detail::NativeHost {
 public:
  /** A loop for the calling thread. */
  EventLoop() : loop_(raved3_loop_new()) {
    if (loop_ == nullptr) throw std::bad_alloc();
    native_ = raved3_loop_host(loop_);
  }
  ~EventLoop() override { raved3_loop_free(loop_); }

  /** The control's About window, with this loop's services (overrides included). */
  void show_about() override { raved3_show_about_window(c_host()); }

  /** Thread-safe: queues work for this loop's thread. */
  void post(std::function<void()> work) {
    if (raved3_loop_post(loop_, detail::call_function,
                         new std::function<void()>(std::move(work)), detail::free_function) != 0)
      throw std::bad_alloc();
  }
  /** Runs until quit(); answers quit's code. */
  int run() { return raved3_loop_run(loop_); }
  /** Thread-safe: makes run() return code. */
  void quit(int code = 0) { raved3_loop_quit(loop_, code); }

  /** The loop as the C interface sees it. */
  raved3_loop* c_loop() const { return loop_; }

 private:
  raved3_loop* loop_;
};

/** How a playback or conversion ended. */
enum class Outcome : std::int32_t {
  kNone = RAVED3_OUTCOME_NONE,                  /**< no session of this control has ended yet */
  kFinished = RAVED3_OUTCOME_FINISHED,          /**< played or converted to the end of the file */
  kClosed = RAVED3_OUTCOME_CLOSED,              /**< closed by the host (CloseMP3, or the next start) */
  kAborted = RAVED3_OUTCOME_ABORTED,            /**< ended because its control was destroyed */
  kInputFailed = RAVED3_OUTCOME_INPUT_FAILED,   /**< the file could not be opened or read */
  kNoAudio = RAVED3_OUTCOME_NO_AUDIO,           /**< the file holds no MPEG audio frame */
  kOutputFailed = RAVED3_OUTCOME_OUTPUT_FAILED, /**< the sound device or the destination failed */
  kEngineFailed = RAVED3_OUTCOME_ENGINE_FAILED, /**< the engine could not run the session */
};

/** "none", "finished", "closed", "aborted", "input failed", "no audio", "output failed",
 *  "engine failed". */
inline const char* OutcomeName(Outcome outcome) {
  return raved3_outcome_name(std::int32_t(outcome));
}

/** How a session ended, and what the engine said about it. */
struct SessionResult {
  /** How it ended. */
  Outcome outcome = Outcome::kNone;
  /** What the engine said about it, naming the file and the cause, e.g.
   *  "out.wav: fwrite: No space left on device"; for a finished file its summary line. */
  std::string text;
};

/** ReplayGain modes (RAVED3::SetReplayGain). */
enum class ReplayGainMode : std::int32_t {
  kOff = RAVED3_REPLAYGAIN_OFF,     /**< every file plays as it is (at first) */
  kTrack = RAVED3_REPLAYGAIN_TRACK, /**< each file at its own loudness: its track gain */
  kAlbum = RAVED3_REPLAYGAIN_ALBUM, /**< an album's files at the album's loudness */
};

/** The ReplayGain setting of a control. */
struct ReplayGainSetting {
  /** Which of a file's values levels it. */
  ReplayGainMode mode = ReplayGainMode::kOff;
  /** The gain of files without values, in dB. */
  double preamp_db = 0;
};

/** A ReplayGain value a file carries. */
struct GainValue {
  /** The gain that brings the file to the reference loudness, in dB. */
  double gain_db = 0;
  /** The file's largest sample as a share of full scale; 0 when not known. */
  double peak = 0;
  /** Where it was found: "TXXX", "RVA2" (ID3v2 frames) or "LAME" (the encoder's record). */
  std::string source{};
};

/** A picture a tag carries. */
struct TagPicture {
  /** Its MIME type, e.g. "image/jpeg". */
  std::string mime{};
  /** Its ID3v2 picture type: 3 the front cover, 0 other, 4 the back cover ... */
  std::int32_t type = 0;
  /** Its bytes, whole. */
  std::vector<std::uint8_t> data{};
};

/** A file's ID3 tag (ID3v1, ID3v2.2 to 2.4) and ReplayGain values, as data. Texts are UTF-8
 *  whatever the tag stored, empty where the tag has none; a frame's several texts are on
 *  lines of their own. */
struct Tag {
  std::string title{};   /**< TIT2, or ID3v1's title */
  std::string artist{};  /**< TPE1 */
  std::string album{};   /**< TALB */
  std::string year{};    /**< TDRC (ID3v2.3's TYER), as written: "2004" or "2004-05-06" */
  std::string track{};   /**< TRCK, as written: "3" or "3/12" */
  std::string genre{};   /**< TCON, a genre number named ("(17)" is "Rock") */
  std::string comment{}; /**< the first comment without a description */
  /** The front cover, else the first picture (links to one are left out). */
  std::optional<TagPicture> picture{};
  /** The file's track gain: from its tag's TXXX REPLAYGAIN_TRACK_... or RVA2 "track" frames,
   *  else from LAME's record. */
  std::optional<GainValue> replaygain_track{};
  /** The file's album gain: TXXX REPLAYGAIN_ALBUM_... or RVA2 "album". */
  std::optional<GainValue> replaygain_album{};
};

/** What a control's playback does (RAVED3::GetPlaybackState). */
enum class PlaybackState : std::int32_t {
  kStopped = RAVED3_PLAYBACK_STOPPED,      /**< no session of this control runs */
  kPlaying = RAVED3_PLAYBACK_PLAYING,      /**< playing, or resumed */
  kPaused = RAVED3_PLAYBACK_PAUSED,        /**< paused, or a file opened held */
  kConverting = RAVED3_PLAYBACK_CONVERTING /**< converting to a file */
};

/** The file a control's session makes heard (RAVED3::GetFileHeard). */
struct FileHeard {
  /** 0 for the file the start named, else its number from QueueMP3; -1 without a session. */
  std::int32_t number = -1;
  /** Rises by one each time the file changes, so that the same file again is told apart. */
  std::uint32_t serial = 0;
  /** As the host named it; empty without a session. */
  std::string filename{};
};

/** The component title, as ControlName answers it. */
inline constexpr const char* kComponentTitle = RAVED3_COMPONENT_TITLE;

/**
 * The control: plays an MPEG audio file on a sound device, pauses, resumes, seeks and closes
 * it, reports the stream's facts, and converts a file to WAV. Create it on the host's thread;
 * it must not outlive its host.
 */
class RAVED3 {
 public:
  /** Values that cross the scripting entry: empty, Long, Boolean, String. */
  using Value = std::variant<std::monostate, std::int32_t, bool, std::string>;

  /** A control on host's thread. */
  explicit RAVED3(HostServices& host) : control_(raved3_new_with_host(host.c_host())) {
    if (control_ == nullptr) throw std::bad_alloc();
    raved3_on_finished(control_, &RAVED3::raise_finished, this);
    raved3_on_error_code(control_, &RAVED3::raise_error_code, this);
    raved3_on_log(control_, &RAVED3::raise_log, this);
    raved3_on_file_started(control_, &RAVED3::raise_file_started, this);
    raved3_on_file_failed(control_, &RAVED3::raise_file_failed, this);
  }
  /** Ends the session this control started, a conversion too, before it returns; a session
   *  another control started plays on. */
  ~RAVED3() { raved3_free(control_); }
  RAVED3(const RAVED3&) = delete;
  RAVED3& operator=(const RAVED3&) = delete;

  /** @name Events
   *  Handlers run on the host's thread, inside the control's call, and may call the control's
   *  methods again or destroy it (and then still use what they captured). */
  /** @{ */
  /** A start refused its file names: 3 no input named, 5 an input that cannot be read (or a
   *  name too long), 8 no destination named; raised after Finished. Values a handler writes
   *  into the parameters are ignored. */
  std::function<void(std::int32_t& ErrorNumber, std::string& ErrorDescription)> ErrorCode;
  /** The session ended: played or converted to the end, closed, or failed. */
  std::function<void()> Finished;
  /** Each complete line the engine writes for this control's sessions (warnings, errors, tag
   *  display, the summary; not the status lines that redraw in place), at the next tick and
   *  always before the Finished of its session. */
  std::function<void(const std::string& line)> Log;
  /** A file of this control's session starts to be heard (written, in a conversion): Number 0
   *  for the file the start named, else the number QueueMP3 gave it; Filename as the host
   *  named it. Raised at the control's tick, so up to 100 ms after the file's first sound;
   *  Finished follows the last file. */
  std::function<void(std::int32_t Number, const std::string& Filename)> FileStarted;
  /** A queued file could not be played: it could not be opened or read, held no MPEG audio,
   *  or the output failed. Result is what GetQueueResult answers for it. The queue goes on
   *  with the next file; Finished follows the last. */
  std::function<void(std::int32_t Number, const std::string& Filename, const SessionResult& Result)>
      FileFailed;
  /** @} */

  /** Opens a file held: its facts can be read, and ResumeMP3 plays it. */
  void OpenMP3(const std::string& Filename) { check(raved3_open_mp3(control_, Filename.c_str())); }
  /** Converts a file into a 16-bit WAV file; Finished tells the end, GetLastResult whether
   *  it is complete. */
  void ConvertMP3ToWav(const std::string& Filename, const std::string& DestinationWavFile) {
    check(raved3_convert_mp3_to_wav(control_, Filename.c_str(), DestinationWavFile.c_str()));
  }
  /** Plays a file on the chosen sound device. */
  void PlayMP3(const std::string& Filename) { check(raved3_play_mp3(control_, Filename.c_str())); }
  /** Pauses the playback. */
  void PauseMP3() { check(raved3_pause_mp3(control_)); }
  /** Resumes a paused playback, or plays a file opened held. */
  void ResumeMP3() { check(raved3_resume_mp3(control_)); }
  /** Ends the playback; Finished follows. */
  void CloseMP3() { check(raved3_close_mp3(control_)); }
  /** True while a session runs (or is held). */
  bool GetStatusMP3() { return flag(raved3_get_status_mp3); }
  /** True when the stream's bit rate varies. */
  bool IsVBR() { return flag(raved3_is_vbr); }
  /** The seconds played. */
  std::int32_t GetSeconds() { return number(raved3_get_seconds); }
  /** The bit rate in kbit/s. */
  std::int32_t GetBitrate() { return number(raved3_get_bitrate); }
  /** "I", "II" or "III" ("" without a session). */
  std::string GetMP3Layer() { return text(raved3_get_mp3_layer); }
  /** The sample rate in Hz. */
  std::int32_t GetSampleRate() { return number(raved3_get_sample_rate); }
  /** The size of the audio in bytes, without the tag. */
  std::int32_t GetLength() { return number(raved3_get_length); }
  /** "single channel", "dual channel", "joint stereo" or "stereo" ("" without a session). */
  std::string GetStereoMode() { return text(raved3_get_stereo_mode); }
  /** The length in milliseconds. */
  std::int32_t GetMP3LengthTime() { return number(raved3_get_mp3_length_time); }
  /** The time played, "hh:mm:ss". */
  std::string GetTimePlayedString() { return text(raved3_get_time_played_string); }
  /** The length, "hh:mm:ss". */
  std::string GetTimeMP3String() { return text(raved3_get_time_mp3_string); }
  /** The input's position in seconds. */
  std::int32_t GetSecondsPositionInFile() { return number(raved3_get_seconds_position_in_file); }
  /** Moves the playback to a byte offset in the file. */
  void SeekMP3(std::int32_t NewValue) { check(raved3_seek_mp3(control_, NewValue)); }
  /** Moves the playback to a position in milliseconds of the file heard, exact to the sample
   *  and heard at once: what the device still holds fades out over 10 ms, and the sound from
   *  the target fades in over 10 ms, sample for sample what a playback from the start plays
   *  there. Paused or opened held, it is heard on ResumeMP3; a target past the end ends the
   *  file as played to its end (the queue goes on); a negative one is the start. With no
   *  session running, the engine's next session starts there. */
  void SeekMP3Milliseconds(std::int32_t Milliseconds) {
    check(raved3_seek_mp3_milliseconds(control_, Milliseconds));
  }
  /** As SeekMP3Milliseconds, to a sample of the file (per channel, at the file's rate); with
   *  gapless playback (SetGapless) a sample of the encoded audio. */
  void SeekMP3Samples(std::int64_t Samples) { check(raved3_seek_mp3_samples(control_, Samples)); }
  /** The position of what is heard now, in milliseconds of the file heard: what was handed to
   *  the sound device less what it still holds (the sound server's own report on PulseAudio).
   *  It rises steadily while playing, stands still while paused, is the target at once after
   *  SeekMP3Milliseconds, and never passes the file's length; 0 without a session. In a
   *  conversion, the position of what was written. */
  std::int32_t GetPositionMilliseconds() { return number(raved3_get_position_milliseconds); }
  /** The length in whole seconds. */
  std::int32_t GetMP3LengthSeconds() { return number(raved3_get_mp3_length_seconds); }
  /** How far the playback is, in percent. */
  std::int32_t GetPercentPosition() { return number(raved3_get_percent_position); }
  /** Moves the playback to a percentage of the file's bytes; answers the engine's answer. */
  std::int32_t SetPlaybackPercentPosition(std::int32_t NewValue) {
    std::int32_t out = 0;
    check(raved3_set_playback_percent_position(control_, NewValue, &out));
    return out;
  }
  /** Chooses the sound device of the later playbacks: -1 SDL's default, n SDL's device n. */
  std::int32_t SetWaveOutDevice(std::int32_t NewValue) {
    std::int32_t out = 0;
    check(raved3_set_wave_out_device(control_, NewValue, &out));
    return out;
  }
  /** The name of output device DevNum (at most 31 bytes). */
  std::string GetWaveOutDevicesName(std::int32_t DevNum) {
    char buffer[256];
    check(raved3_get_wave_out_devices_name(control_, DevNum, buffer, sizeof buffer));
    return buffer;
  }
  /** The number of output devices. */
  std::int32_t GetNumberofWaveOutDevices() { return number(raved3_get_number_of_wave_out_devices); }
  /** The component's title, kComponentTitle. */
  std::string ControlName() { return text(raved3_control_name); }
  /** Shows the About box through the host. */
  void About() { check(raved3_about(control_)); }
  /** Opens the maker's home page through the host. */
  void Goto_DAVEvevuded() { check(raved3_goto_davevevuded(control_)); }

  /** @name Observing the playback
   *  What the events tell, as queries, for a watcher beside the application (which keeps
   *  the events); as of the control's latest tick, and never loading the engine. */
  /** @{ */
  /** What this control's playback does: from its own requests while its session runs;
   *  kStopped as soon as the session has ended, before Finished. */
  PlaybackState GetPlaybackState() { return PlaybackState(number(raved3_get_playback_state)); }
  /** The file of this control's session heard now, as FileStarted names it (before the
   *  first sound, the file the start named). */
  FileHeard GetFileHeard() {
    FileHeard heard;
    std::string name(4096, '\0');
    check(raved3_get_file_heard(control_, &heard.number, &heard.serial, name.data(), name.size()));
    name.resize(name.find('\0'));
    heard.filename = std::move(name);
    return heard;
  }
  /** How many seeks this control was asked for, of every kind, since it was made. */
  std::uint32_t GetSeekCount() {
    std::uint32_t out = 0;
    check(raved3_get_seek_count(control_, &out));
    return out;
  }
  /** @} */

  /** How this control's latest start ended: a start its file names refused (ErrorCode), or
   *  the engine's session. kNone while the session still runs and before any start. */
  SessionResult GetLastResult() {
    std::int32_t outcome = 0;
    std::string result(4096, '\0');
    check(raved3_get_last_result(control_, &outcome, result.data(), result.size()));
    result.resize(result.find('\0'));
    return {Outcome(outcome), std::move(result)};
  }

  /** @name The queue
   *  Files that follow the playing one in the same device stream, with no gap between them:
   *  with gapless playback on, the device plays the files' encoded audio end to end. A file of
   *  another sample rate or channel count reopens the device, which leaves a short gap. */
  /** @{ */
  /** Queues a file to follow this control's playback (after the files queued before it), and
   *  answers the number FileStarted, FileFailed and GetQueueResult name it by (1 and up).
   *  While nothing of this control plays (or its last sound is ending), the file plays at once
   *  instead, as PlayMP3 plays it, and the answer is 0. Names are refused as a start refuses
   *  them (ErrorCode 3 or 5; and Finished, when it would have started), and when 256 files
   *  wait already: the answer is then -1. A file queued during a conversion is converted after
   *  it, into the same file. */
  std::int32_t QueueMP3(const std::string& Filename) {
    std::int32_t out = 0;
    check(raved3_queue_mp3(control_, Filename.c_str(), &out));
    return out;
  }
  /** Takes every waiting file off the queue (each ends as closed, without an event); answers
   *  how many. The file heard plays on. */
  std::int32_t ClearQueueMP3() { return number(raved3_clear_queue_mp3); }
  /** How a queued file ended: kNone while it waits or plays (or for a number unknown),
   *  kFinished when played to its end, kClosed when taken off the queue or when the playback
   *  was closed before it, or the failure FileFailed told. The latest 256 are kept. */
  SessionResult GetQueueResult(std::int32_t Number) {
    std::int32_t outcome = 0;
    std::string result(4096, '\0');
    check(raved3_get_queue_result(control_, Number, &outcome, result.data(), result.size()));
    result.resize(result.find('\0'));
    return {Outcome(outcome), std::move(result)};
  }
  /** @} */

  /** The volume of this control's playbacks, 0 to 100 percent of the amplitude (values
   *  outside are clamped; 100 at first). It applies at the sound device, so it is heard at
   *  once in a playback that runs, and it is kept for the control's later playbacks.
   *  Conversions are not affected. */
  void SetVolume(std::int32_t percent) { check(raved3_set_volume(control_, percent)); }
  /** The volume in force. */
  std::int32_t GetVolume() const { return number(raved3_get_volume); }

  /** Gapless playback and conversion, for the control's later starts (off at first).
   *  Encoders put a delay before the audio and padding after it, and LAME records both in its
   *  Xing or Info frame: asked for, they are dropped (with the decoder's own delay), so that
   *  exactly the samples that were encoded are heard or written, and GetMP3LengthTime answers
   *  the exact length. Files without that record play as without the request. */
  void SetGapless(bool enabled) { check(raved3_set_gapless(control_, enabled ? 1 : 0)); }
  /** Whether gapless playback is asked for. */
  bool GetGapless() const { return flag(raved3_get_gapless); }

  /** @name ReplayGain and the tag as data */
  /** @{ */
  /** ReplayGain for the control's later playbacks (off at first): each file plays at the gain
   *  its tag (ID3v2 TXXX REPLAYGAIN_... frames, else RVA2) or its encoder (LAME's record)
   *  measured, the album gain in album mode (a file with only the other value gets that one),
   *  lowered where the file's peak would clip. preamp_db, -175 to +18 dB (clamped, kept to a
   *  hundredth), is the gain of files without values: with 0 they play bit for bit as without
   *  ReplayGain. A playback that runs keeps its level; conversions are never levelled, so a
   *  converted file keeps the file's own loudness. */
  void SetReplayGain(ReplayGainMode mode, double preamp_db = 0) {
    check(raved3_set_replaygain(control_, std::int32_t(mode), preamp_db));
  }
  /** The ReplayGain setting in force. */
  ReplayGainSetting GetReplayGain() const {
    std::int32_t mode = 0;
    double preamp_db = 0;
    check(raved3_get_replaygain(control_, &mode, &preamp_db));
    return {ReplayGainMode(mode), preamp_db};
  }
  /** The tag of the file this control's session plays or holds (the file its latest start
   *  named, until its Finished); an empty Tag without one. Throws as ReadMP3Tag when the file
   *  can no longer be read. */
  Tag GetMP3Tag() {
    return take_tag([this](raved3_tag** tag) { return raved3_get_mp3_tag(control_, tag); });
  }
  /** The tag of a file named without a session (nothing plays); a file without a tag gives an
   *  empty Tag. A file that cannot be read throws ControlError 5, whose cause names the file
   *  and the system's reason ("song.mp3: No such file or directory"); an empty name 3. A
   *  damaged or hostile tag gives what can be read of it. */
  Tag ReadMP3Tag(const std::string& Filename) {
    return take_tag(
        [&](raved3_tag** tag) { return raved3_read_mp3_tag(control_, Filename.c_str(), tag); });
  }
  /** @} */

  /** The methods by dispatch id, for scripting hosts. Throws ControlError 5001 as the
   *  methods do, and std::invalid_argument for an unknown id or wrong arguments. */
  Value invoke(std::int32_t dispid, const std::vector<Value>& args = {});

  /** The size a host asks the control's face to take; it stays 560 x 560 twips. */
  void Resize(int width_twips, int height_twips) {
    check(raved3_resize(control_, width_twips, height_twips));
  }
  /** The face's width in twips. */
  int Width() const { return size().first; }
  /** The face's height in twips. */
  int Height() const { return size().second; }

  /** The control as the C interface sees it. */
  raved3_control* c_control() const { return control_; }

 private:
  void check(std::int32_t code) const {
    if (code == 0) return;
    if (code == -1) throw std::runtime_error(raved3_error_text(control_));
    throw ControlError(code, raved3_error_description(control_), raved3_error_cause(control_));
  }
  template <class T>
  std::int32_t number(std::int32_t (*get)(raved3_control*, T*)) const {
    T out{};
    check(get(control_, &out));
    return std::int32_t(out);
  }
  bool flag(std::int32_t (*get)(raved3_control*, int*)) const { return number(get) != 0; }
  std::string text(std::int32_t (*get)(raved3_control*, char*, size_t)) {
    char buffer[256];
    check(get(control_, buffer, sizeof buffer));
    return buffer;
  }
  // A tag of the C interface, copied into a Tag and freed.
  template <class Read>
  Tag take_tag(Read&& read) {
    raved3_tag* handle = nullptr;
    check(read(&handle));
    struct Free {
      raved3_tag* tag;
      ~Free() { raved3_tag_free(tag); }
    } owned{handle};
    Tag tag;
    std::string* const texts[] = {&tag.title, &tag.artist, &tag.album,  &tag.year,
                                  &tag.track, &tag.genre,  &tag.comment};
    for (std::int32_t field = RAVED3_TAG_TITLE; field <= RAVED3_TAG_COMMENT; ++field)
      *texts[field] = raved3_tag_text(handle, field);
    const char* mime = "";
    std::int32_t type = 0;
    std::size_t size = 0;
    if (const unsigned char* data = raved3_tag_picture(handle, &mime, &type, &size))
      tag.picture = TagPicture{mime, type, std::vector<std::uint8_t>(data, data + size)};
    for (auto [which, value] : {std::pair(RAVED3_REPLAYGAIN_TRACK, &tag.replaygain_track),
                                std::pair(RAVED3_REPLAYGAIN_ALBUM, &tag.replaygain_album)}) {
      GainValue gain;
      const char* source = "";
      if (raved3_tag_replaygain(handle, which, &gain.gain_db, &gain.peak, &source) != 0) {
        gain.source = source;
        *value = std::move(gain);
      }
    }
    return tag;
  }
  std::pair<int, int> size() const {
    std::int32_t width = 0, height = 0;
    check(raved3_get_size(control_, &width, &height));
    return {width, height};
  }

  // The events run on copies of the handlers: a handler may destroy its control, and the
  // member that holds it, and go on using what it captured.
  static void raise_finished(void* self) {
    const auto handler = static_cast<RAVED3*>(self)->Finished;
    if (handler) handler();
  }
  static void raise_error_code(void* self, std::int32_t number, const char* description) {
    const auto handler = static_cast<RAVED3*>(self)->ErrorCode;
    std::string text = description;
    if (handler) handler(number, text);
  }
  static void raise_log(void* self, const char* line) {
    const auto handler = static_cast<RAVED3*>(self)->Log;
    if (handler) handler(line);
  }
  static void raise_file_started(void* self, std::int32_t number, const char* filename) {
    const auto handler = static_cast<RAVED3*>(self)->FileStarted;
    if (handler) handler(number, filename);
  }
  static void raise_file_failed(void* self, std::int32_t number, const char* filename,
                                std::int32_t outcome, const char* text) {
    const auto handler = static_cast<RAVED3*>(self)->FileFailed;
    if (handler) handler(number, filename, SessionResult{Outcome(outcome), text});
  }

  raved3_control* control_;
};

inline RAVED3::Value RAVED3::invoke(std::int32_t dispid, const std::vector<Value>& args) {
  auto text = [&](std::size_t i) -> const std::string& {
    if (i >= args.size() || !std::holds_alternative<std::string>(args[i]))
      throw std::invalid_argument("argument " + std::to_string(i + 1) + " must be a String");
    return std::get<std::string>(args[i]);
  };
  auto number = [&](std::size_t i) -> std::int32_t {
    if (i >= args.size() || !std::holds_alternative<std::int32_t>(args[i]))
      throw std::invalid_argument("argument " + std::to_string(i + 1) + " must be a Long");
    return std::get<std::int32_t>(args[i]);
  };
  switch (dispid) {
    case 0x60030000: OpenMP3(text(0)); return {};
    case 0x60030001: ConvertMP3ToWav(text(0), text(1)); return {};
    case 0x60030002: PlayMP3(text(0)); return {};
    case 0x60030003: PauseMP3(); return {};
    case 0x60030004: ResumeMP3(); return {};
    case 0x60030005: CloseMP3(); return {};
    case 0x60030006: return GetStatusMP3();
    case 0x60030007: return IsVBR();
    case 0x60030008: return GetSeconds();
    case 0x60030009: return GetBitrate();
    case 0x6003000a: return GetMP3Layer();
    case 0x6003000b: return GetSampleRate();
    case 0x6003000c: return GetLength();
    case 0x6003000d: return GetStereoMode();
    case 0x6003000e: return GetMP3LengthTime();
    case 0x6003000f: return GetTimePlayedString();
    case 0x60030010: return GetTimeMP3String();
    case 0x60030012: return GetSecondsPositionInFile();
    case 0x60030013: SeekMP3(number(0)); return {};
    case 0x60030014: return GetMP3LengthSeconds();
    case 0x60030015: return GetPercentPosition();
    case 0x60030016: return SetPlaybackPercentPosition(number(0));
    case 0x60030018: return SetWaveOutDevice(number(0));
    case 0x6003001a: return GetWaveOutDevicesName(number(0));
    case 0x6003001e: return GetNumberofWaveOutDevices();
    case 0x6003001f: return ControlName();
    case 0x60030020: About(); return {};
    case 0x60030022: Goto_DAVEvevuded(); return {};
    default: throw std::invalid_argument("unknown dispatch id " + std::to_string(dispid));
  }
}

/** The control's About window (SDL), shown modally until Exit: what EventLoop::show_about
 *  does, for other HostServices to use. The host's timers keep running meanwhile through
 *  host.process_events(); its addresses open through host.open_url(). */
inline void ShowAboutWindow(HostServices& host) { raved3_show_about_window(host.c_host()); }

}  // namespace raved3
