// Class RAVED3: each method makes sure the engine is loaded and sends it a few commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "control.hpp"
#include "platform/waveout.hpp"

namespace raved3::control {

namespace {

constexpr int kTimerInterval = 100;  // ms
constexpr int kFaceTwips = 560;

// One engine serves every control of the process. A start's last look at the status and
// its staging commands ("setcontrolplayer" to "test3") go together under this lock, so
// that starts on two threads neither mix their arguments nor slip a session in between.
// Recursive: a message box of the bridge may run the host's events, which may start again.
std::recursive_mutex start_mutex;
std::atomic<std::uint64_t> sessions_started{0};
// The control that started the latest session; it ends that session when it is destroyed.
std::atomic<const RAVED3*> session_owner{nullptr};
// The controls of this thread share its engine: the last one to go unloads it.
thread_local int controls_on_this_thread = 0;
// Controls of this thread whose timer runs: their sessions' lines and results are still in
// the engine, which must stay loaded until they have taken them.
thread_local int watching_on_this_thread = 0;

// A handler may destroy its control, and with it the member that holds the handler, and go
// on using what it captured. The handlers of a control destroyed while an event runs are
// kept by the outermost event running on this thread until it has returned.
class EventScope {
 public:
  EventScope() : outer_(innermost) { innermost = this; }
  ~EventScope() { innermost = outer_; }  // then the kept handlers go
  EventScope(const EventScope&) = delete;
  EventScope& operator=(const EventScope&) = delete;

  template <class... Handlers>
  static void keep(Handlers&... handlers) {
    EventScope* scope = innermost;
    if (scope == nullptr) return;
    while (scope->outer_ != nullptr) scope = scope->outer_;
    try {
      // Each kept in a function of its own, which owns it until the scope ends.
      (scope->kept_.push_back([handler = std::move(handlers)] { (void)handler; }), ...);
    } catch (const std::bad_alloc&) {
      // Out of memory: the handlers go with the control, as any member would.
    }
  }

 private:
  static thread_local EventScope* innermost;
  EventScope* outer_;
  std::vector<std::function<void()>> kept_;
};
thread_local EventScope* EventScope::innermost = nullptr;

// Why a start refused its file names, as ErrorCode reports it.
enum StartError : std::int32_t {
  kInputEmpty = 3,
  kInputInvalid = 5,
  kOutputEmpty = 8,
};

struct ErrorText {
  StartError code;
  const char* description;
};
constexpr ErrorText kErrorTexts[] = {
    {kInputEmpty, "The input file is empty "},
    {kInputInvalid, "The input file or path is invalid"},
    {kOutputEmpty, "The output wave file is empty"},
};

// Texts that fill the argument slots the engine ignores, or that the argument count keeps
// out of the player's sight.
constexpr const char* kFiller = "test";
constexpr const char* kFiller1 = "argumento--1";
constexpr const char* kFiller2 = "argumento--2";
constexpr const char* kFiller3 = "argumento--3";
constexpr const char* kFillerNo1 = "no1";
constexpr const char* kFillerNo2 = "no2";
constexpr const char* kConvertOption = "-owav:";
// "setreplaygain"'s third word: a converted file keeps the file's own loudness.
constexpr std::int32_t kConversionsNotLevelled = 0;

// What the engine is asked to do with a session it starts.
enum StartMode : std::int32_t { kStartPlaying = 0, kStartHeld = 1 };
// Argument counts: the program name and the file, and the output option for a conversion.
constexpr std::int32_t kPlayArguments = 2;
constexpr std::int32_t kConvertArguments = 3;

// The engine's log is read in pieces of this size; a longer line is cut.
constexpr std::size_t kLogBuffer = 4096;
constexpr std::size_t kResultText = 1024;

constexpr const char* kOutcomeNames[] = {"none",          "finished",     "closed",
                                         "aborted",       "input failed", "no audio",
                                         "output failed", "engine failed"};

// The engine takes texts of at most 255 bytes.
bool fits_engine_text(const std::string& text) { return text.size() <= 255; }

// The engine's player reads a name that begins with '-' as options, and "-" alone as
// standard output: such a (relative) name reaches it as "./name".
std::string engine_name(const std::string& path) {
  return path.starts_with('-') ? "./" + path : path;
}

const char* name_of(std::int32_t value, std::initializer_list<const char*> names) {
  if (value < 0 || std::size_t(value) >= names.size()) return "";
  return names.begin()[value];
}

}  // namespace

ControlError::ControlError(std::int32_t number, std::string description, std::string cause)
    : std::runtime_error(cause.empty() ? description : description + " (" + cause + ")"),
      number_(number),
      description_(std::move(description)),
      cause_(std::move(cause)) {}

RAVED3::RAVED3(HostServices& host) : host_(host), alive_(std::make_shared<bool>(true)) {
  ++controls_on_this_thread;
}

// This control's own session ends with it, a conversion too; a session another control
// started plays on.
RAVED3::~RAVED3() {
  *alive_ = false;
  SetTimer(false);
  EventScope::keep(Finished, ErrorCode, Log, FileStarted, FileFailed);
  {
    const std::lock_guard lock(start_mutex);
    const RAVED3* self = this;
    if (session_owner.compare_exchange_strong(self, nullptr)) EndEngineSession();
  }
  FreeEngineDll(--controls_on_this_thread > 0 ? UnloadReason::OthersRemain
                                              : UnloadReason::LastControl);
}

void RAVED3::SetTimer(bool enabled) {
  if (enabled && timer_ == 0) {
    timer_ = host_.start_timer(kTimerInterval, [this] { Timer1_Timer(); });
    WatchSessionEnds(host_, timer_);
    ++watching_on_this_thread;
  } else if (!enabled && timer_ != 0) {
    UnwatchSessionEnds(host_, timer_);
    host_.stop_timer(timer_);
    timer_ = 0;
    --watching_on_this_thread;
  }
}

void RAVED3::RaiseFinished() {
  if (!Finished) return;
  const EventScope scope;
  Finished();
}

void RAVED3::RaiseErrorCode(std::int32_t code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code != code) continue;
    std::int32_t number = entry.code;
    std::string description = entry.description;
    if (!ErrorCode) continue;
    const EventScope scope;
    ErrorCode(number, description);
  }
}

// Raises Log for the lines the engine holds for this control's session.
void RAVED3::DeliverLog() {
  if (session_ == 0 || !EngineLoaded()) return;
  const auto alive = alive_;
  for (;;) {
    std::string text;
    if (EngineCallForText(host_, "readlog", session_, text, kLogBuffer) <= 0) return;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (!Log) continue;
      const EventScope scope;
      Log(text.substr(start, end - start));
      if (!*alive) return;
    }
  }
}

// Raises FileStarted when the session's sound moves on to another file, and FileFailed for
// each queued file that ended without being played. The files are named as the host named
// them; the engine's name only tells that something of the session is heard.
void RAVED3::DeliverQueueEvents() {
  if (session_ == 0 || !EngineLoaded()) return;
  const auto alive = alive_;
  const std::int32_t session = session_;
  if (session_owner.load() == this) {
    std::string name;
    const std::int32_t entry = EngineCallIntoText(host_, "queuenow", name, kResultText);
    if (!name.empty() && entry != heard_entry_) {
      const auto queued = queued_.find(entry);
      const std::string file = entry == 0                ? session_file_
                               : queued != queued_.end() ? queued->second
                                                         : name;
      // The start's own file was already the file of the session before its first sound.
      if (!(heard_entry_ == -1 && entry == 0)) ++heard_serial_;
      heard_entry_ = entry;
      heard_file_ = file;
      if (FileStarted) {
        const EventScope scope;
        FileStarted(entry, file);
        if (!*alive || session_ != session) return;
      }
    }
  }
  for (auto file = queued_.begin(); file != queued_.end();) {
    std::string text;
    const auto outcome =
        Outcome(EngineCallForText(host_, "queueresult", file->first, text, kResultText));
    if (outcome == Outcome::kNone) {
      ++file;
      continue;
    }
    const std::int32_t number = file->first;
    const std::string name = file->second;
    file = queued_.erase(file);
    // Played to its end, cleared, or left when the session was closed: nothing to tell.
    if (outcome == Outcome::kFinished || outcome == Outcome::kClosed || !FileFailed) continue;
    const EventScope scope;
    FileFailed(number, name, SessionResult{outcome, text});
    if (!*alive || session_ != session) return;
    file = queued_.upper_bound(number);
  }
}

// Takes the engine's result of this control's session, once it has one.
void RAVED3::TakeResult() {
  if (session_ == 0 || !EngineLoaded()) return;
  std::string text;
  const auto outcome =
      Outcome(EngineCallForText(host_, "sessionresult", session_, text, kResultText));
  if (outcome != Outcome::kNone) last_result_ = {outcome, text};
}

// The end of a session is seen here: the first tick at which the engine reports no session
// raises Finished once, after the session's last lines and with its result in hand. The
// timer goes off before the event, so a start made inside the handler keeps its own timer
// and gets its own Finished.
void RAVED3::Timer1_Timer() {
  const auto alive = alive_;
  bool active = false;
  try {
    active = GetStatusMP3();
  } catch (const ControlError&) {
    active = false;  // the engine is out of reach: its session is over for us
  }
  const std::int32_t session = session_;
  DeliverLog();
  // A start made by a Log handler ends the old session without a Finished of its own.
  if (!*alive || session_ != session) return;
  DeliverQueueEvents();
  if (!*alive || active || session_ != session) return;
  TakeResult();
  session_ = 0;  // taken: nothing of it is left to ask the engine
  SetTimer(false);
  const bool was_converting = convert_active_ != 0;
  convert_active_ = 0;
  RaiseFinished();
  if (!*alive) return;
  // Another control of this thread that has not yet taken its session's end keeps the
  // engine loaded.
  if (was_converting && watching_on_this_thread == 0) FreeEngineDll(UnloadReason::AfterConversion);
}

namespace {

// Why a readable-looking name was refused, in the words of the system.
std::string unreadable_reason(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return std::strerror(errno);
  struct stat st {};
  const bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return directory ? std::strerror(EISDIR) : "not a readable regular file";
}

// Why an input name is refused, as a start's ErrorCode and result tell it; 0: it is not.
std::int32_t input_problem(const std::string& filename, std::string& why) {
  if (IsEmptyText(filename)) {
    why = "no input file named";
    return kInputEmpty;
  }
  // The engine keeps 255 bytes of each text: a longer name would open another file.
  if (!fits_engine_text(engine_name(filename))) {
    why = filename + ": the name is longer than 255 bytes";
    return kInputInvalid;
  }
  if (!FileReadable(filename)) {
    why = filename + ": " + unreadable_reason(filename);
    return kInputInvalid;
  }
  return 0;
}

}  // namespace

// True when the session started; a refused name raises Finished, then ErrorCode.
bool RAVED3::Start(StartKind kind, const std::string& filename, const std::string& destination) {
  const auto alive = alive_;
  if (kind == StartKind::Convert) SetTimer(false);
  RetryEngineLoad();  // an engine that would not load is tried, and reported, once per start
  LoadEngineDll(host_);
  if (kind == StartKind::Convert) convert_active_ = 1;
  CloseMP3();

  // The engine keeps 255 bytes of each text: a longer name would open or write another file.
  const std::string output_option = kConvertOption + engine_name(destination);
  std::string why;
  std::int32_t code = 0;
  if (IsEmptyText(filename)) {
    code = kInputEmpty;
    last_result_ = {Outcome::kInputFailed, "no input file named"};
  } else if (kind == StartKind::Convert && IsEmptyText(destination)) {
    code = kOutputEmpty;
    last_result_ = {Outcome::kOutputFailed, "no destination file named"};
  } else if ((code = input_problem(filename, why)) != 0) {
    last_result_ = {Outcome::kInputFailed, why};
  } else if (kind == StartKind::Convert && !fits_engine_text(output_option)) {
    code = kInputInvalid;
    last_result_ = {Outcome::kOutputFailed, destination + ": the name is too long"};
  }
  if (code != 0) {
    session_ = 0;
    queued_.clear();
    RaiseFinished();
    if (*alive) RaiseErrorCode(code);
    return false;
  }

  // Let the previous session end; the host keeps running meanwhile. This call returns last,
  // so its file is what plays: a session started meanwhile from the host's events (queued
  // work, an event handler) or from another thread is closed like the one before it.
  for (std::uint64_t seen = sessions_started.load();;) {
    LoadEngineDll(host_);  // a tick may have unloaded it after a conversion
    {
      const std::lock_guard lock(start_mutex);
      if (!GetStatusMP3()) {
        SetControlPlayer(kind == StartKind::Open ? kStartHeld : kStartPlaying);
        EngineCallNumbers(host_, "setvolume", volume_, 0, 0);
        EngineCallNumbers(host_, "setgapless", gapless_ ? 1 : 0, 0, 0);
        EngineCallNumbers(host_, "setreplaygain", std::int32_t(replaygain_mode_),
                          replaygain_preamp_, kConversionsNotLevelled);
        EngineCallStrings(host_, "test1", engine_name(filename),
                          kind == StartKind::Convert ? output_option : kFiller1, kFiller2);
        if (kind != StartKind::Open)
          EngineCallStrings(host_, "test2", kFiller3, kFillerNo1, kFillerNo2);
        EngineCallNumbers(host_, "test3",
                          kind == StartKind::Convert ? kConvertArguments : kPlayArguments, 0, 0);
        session_ = EngineCallNumbers(host_, "sessionnumber", 0, 0, 0);
        last_result_ = {};
        session_file_ = filename;
        heard_entry_ = -1;
        ++heard_serial_;
        heard_file_ = filename;
        transport_ = kind == StartKind::Open   ? PlaybackState::kPaused
                     : kind == StartKind::Play ? PlaybackState::kPlaying
                                               : PlaybackState::kConverting;
        queued_.clear();  // the files queued for the session before end with it
        ++sessions_started;
        session_owner = this;
        break;
      }
    }
    host_.process_events();
    if (!*alive) return false;
    if (sessions_started.load() != seen) {
      seen = sessions_started.load();
      CloseMP3();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  session_file_ = filename;
  if (!EngineLoaded())
    last_result_ = {Outcome::kEngineFailed, "the engine could not be loaded: " + EngineLoadFailure()};
  SetTimer(true);
  return true;
}

void RAVED3::SetControlPlayer(std::int32_t mode) {
  LoadEngineDll(host_);
  EngineCallNumbers(host_, "setcontrolplayer", mode, 0, 0);
}

void RAVED3::OpenMP3(const std::string& Filename) { Start(StartKind::Open, Filename, {}); }
void RAVED3::PlayMP3(const std::string& Filename) { Start(StartKind::Play, Filename, {}); }
void RAVED3::ConvertMP3ToWav(const std::string& Filename, const std::string& DestinationWavFile) {
  Start(StartKind::Convert, Filename, DestinationWavFile);
}

std::int32_t RAVED3::Query(const char* command) {
  LoadEngineDll(host_);
  return EngineCallStrings(host_, command, kFiller, kFiller1, kFiller2);
}

void RAVED3::PauseMP3() {
  Query("pause");
  if (transport_ == PlaybackState::kPlaying) transport_ = PlaybackState::kPaused;
}
void RAVED3::ResumeMP3() {
  Query("bresume");
  if (transport_ == PlaybackState::kPaused) transport_ = PlaybackState::kPlaying;
}
void RAVED3::CloseMP3() { Query("bclose"); }

bool RAVED3::GetStatusMP3() { return Query("bstatus") != 0; }
bool RAVED3::IsVBR() { return Query("vbr") != 0; }
std::int32_t RAVED3::GetSeconds() { return Query("seconds"); }
std::int32_t RAVED3::GetBitrate() { return Query("bitrate"); }
std::int32_t RAVED3::GetSampleRate() { return Query("samplerate"); }
std::int32_t RAVED3::GetLength() { return Query("totalbytes"); }
std::int32_t RAVED3::GetMP3LengthTime() { return Query("getlenmp3"); }
std::int32_t RAVED3::GetSecondsPositionInFile() { return Query("segposicao"); }
std::int32_t RAVED3::GetMP3LengthSeconds() { return Query("getlengs"); }
std::int32_t RAVED3::GetPercentPosition() { return Query("getsecpor"); }

std::string RAVED3::GetMP3Layer() {
  const std::int32_t layer = Query("layer");
  if (!GetStatusMP3()) return "";
  return name_of(layer, {"I", "II", "III"});
}

std::string RAVED3::GetStereoMode() {
  const std::int32_t mode = Query("mode");
  if (!GetStatusMP3()) return "";
  return name_of(mode, {"single channel", "dual channel", "joint stereo", "stereo"});
}

std::string RAVED3::TimeString(const char* command) {
  LoadEngineDll(host_);
  std::string buffer(255, ' ');
  std::string filler = kFiller1;
  EngineCallBuffers(host_, command, buffer, filler, 0);
  return buffer.substr(0, 8);
}

std::string RAVED3::GetTimePlayedString() { return TimeString("gettimeplay"); }
std::string RAVED3::GetTimeMP3String() { return TimeString("getlenstring"); }

void RAVED3::SeekMP3(std::int32_t NewValue) {
  LoadEngineDll(host_);
  ++seeks_;
  EngineCallNumbers(host_, "seekfile", NewValue, 0, 0);
}

// A target before the start is the start.
void RAVED3::SeekMP3Milliseconds(std::int32_t Milliseconds) {
  LoadEngineDll(host_);
  ++seeks_;
  EngineCall(host_, "seekms", Milliseconds < 0 ? 0 : Milliseconds, 0, 0);
}

void RAVED3::SeekMP3Samples(std::int64_t Samples) {
  LoadEngineDll(host_);
  ++seeks_;
  EngineCall(host_, "seeksamples", std::intptr_t(Samples < 0 ? 0 : Samples), 0, 0);
}

std::int32_t RAVED3::GetPositionMilliseconds() { return Query("positionms"); }

// Queued behind this control's session while it still takes files: the number the events
// will name it by. Otherwise nothing of this control plays (or its last sound is ending):
// the file is played at once, as PlayMP3 plays it, and is number 0 of the new session.
std::int32_t RAVED3::QueueMP3(const std::string& Filename) {
  LoadEngineDll(host_);
  std::int32_t number = -1;
  std::string why;
  const std::int32_t problem = input_problem(Filename, why);
  {
    const std::lock_guard lock(start_mutex);
    if (session_ != 0 && session_owner.load() == this && problem == 0) {
      number =
          EngineCall(host_, "queuefile",
                     reinterpret_cast<std::intptr_t>(engine_name(Filename).c_str()), session_, 0);
      if (number > 0) queued_[number] = Filename;
      if (number == 0) return -1;  // 256 files wait already
    }
  }
  if (number > 0) return number;
  if (session_ != 0 && session_owner.load() == this && problem != 0) {
    RaiseErrorCode(problem);
    return -1;
  }
  return Start(StartKind::Play, Filename, {}) ? 0 : -1;
}

std::int32_t RAVED3::ClearQueueMP3() {
  LoadEngineDll(host_);
  return EngineCallNumbers(host_, "clearqueue", 0, 0, 0);
}

SessionResult RAVED3::GetQueueResult(std::int32_t Number) {
  if (Number <= 0 || !EngineLoaded()) return {};
  std::string text;
  const auto outcome = Outcome(EngineCallForText(host_, "queueresult", Number, text, kResultText));
  return {outcome, outcome == Outcome::kNone ? std::string() : text};
}

std::int32_t RAVED3::SetPlaybackPercentPosition(std::int32_t NewValue) {
  LoadEngineDll(host_);
  ++seeks_;
  return EngineCallNumbers(host_, "setpospor", NewValue, 0, 0);
}

std::int32_t RAVED3::SetWaveOutDevice(std::int32_t NewValue) {
  LoadEngineDll(host_);
  return EngineCallNumbers(host_, "setwaveoutdevice", NewValue, 0, 0);
}

std::string RAVED3::GetWaveOutDevicesName(std::int32_t DevNum) {
  LoadEngineDll(host_);
  EngineCallNumbers(host_, "getnamedevice1", DevNum, 0, 0);
  std::string buffer(255, '\0');
  std::string filler = " ";
  EngineCallBuffers(host_, "getnamedevice2", buffer, filler, 0);
  return buffer.substr(0, buffer.find('\0'));
}

std::int32_t RAVED3::GetNumberofWaveOutDevices() {
  return std::int32_t(platform::wave_device_count());
}

std::string RAVED3::ControlName() { return kComponentTitle; }

void RAVED3::SetVolume(std::int32_t percent) {
  volume_ = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  // Only the session this control started hears it now; another control's plays on as it is.
  const std::lock_guard lock(start_mutex);
  if (session_owner.load() == this && EngineLoaded() && GetStatusMP3())
    EngineCallNumbers(host_, "setvolume", volume_, 0, 0);
}

SessionResult RAVED3::GetLastResult() {
  if (last_result_.outcome == Outcome::kNone) TakeResult();
  return last_result_;
}

// Stopped once this control's session has ended, even before its tick has taken the end, and
// while another control's session holds the engine. Nothing here loads the engine.
RAVED3::PlaybackState RAVED3::GetPlaybackState() {
  if (session_ == 0 || session_owner.load() != this || !EngineLoaded() || !GetStatusMP3())
    return PlaybackState::kStopped;
  return transport_;
}

RAVED3::HeardFile RAVED3::GetFileHeard() const {
  if (session_ == 0) return {-1, heard_serial_, {}};
  return {heard_entry_ < 0 ? 0 : heard_entry_, heard_serial_, heard_file_};
}

const char* OutcomeName(Outcome outcome) {
  const auto index = std::size_t(outcome);
  return index < std::size(kOutcomeNames) ? kOutcomeNames[index] : "unknown";
}
void RAVED3::About() { host_.show_about(); }
void RAVED3::Goto_DAVEvevuded() { host_.open_url(kHomePage); }

void RAVED3::Resize(int, int) {
  height_ = kFaceTwips;
  width_ = kFaceTwips;
}

// ReplayGain and the tag as data.

namespace {

// The engine's names of the tag's texts, in the order of Tag::texts.
constexpr const char* kTagTextNames[Tag::kTexts] = {"title", "artist", "album",  "year",
                                                    "track", "genre",  "comment"};

std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One entry of a ReplayGain value: its gain in hundredths of a dB, its peak in millionths of
// full scale, its source.
void take_gain(GainValue& value, std::string_view field, std::string_view text) {
  if (field == "gain") {
    if (const auto hundredths = decimal(text)) {
      value.known = true;
      value.gain_db = double(*hundredths) / 100;
    }
  } else if (field == "peak") {
    if (const auto millionths = decimal(text)) value.peak = double(*millionths) / 1e6;
  } else if (field == "source") {
    value.source = text;
  }
}

void take_entry(Tag& tag, std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < Tag::kTexts; ++i)
    if (name == kTagTextNames[i]) {
      tag.texts[i] = value;
      return;
    }
  constexpr std::string_view kTrackGain = "replaygain-track-", kAlbumGain = "replaygain-album-";
  if (name == "picture-mime")
    tag.picture_mime = value;
  else if (name == "picture-type")
    tag.picture_type = std::int32_t(decimal(value).value_or(0));
  else if (name == "picture")
    tag.picture = value;
  else if (name.starts_with(kTrackGain))
    take_gain(tag.track_gain, name.substr(kTrackGain.size()), value);
  else if (name.starts_with(kAlbumGain))
    take_gain(tag.album_gain, name.substr(kAlbumGain.size()), value);
}

// "readtag"'s answer: entries of a name, a NUL, a 4-byte length in the machine's order and
// that many bytes. Names not known here are skipped, so a later engine may add some.
Tag parse_tag(const std::vector<char>& answer) {
  Tag tag;
  std::size_t at = 0;
  while (at < answer.size()) {
    const auto nul = std::find(answer.begin() + std::ptrdiff_t(at), answer.end(), '\0');
    if (nul == answer.end()) break;
    const std::string_view name(answer.data() + at, std::size_t(nul - answer.begin()) - at);
    at += name.size() + 1;
    std::uint32_t length = 0;
    if (answer.size() - at < sizeof length) break;
    std::memcpy(&length, answer.data() + at, sizeof length);
    at += sizeof length;
    if (answer.size() - at < length) break;
    take_entry(tag, name, std::string_view(answer.data() + at, length));
    at += length;
  }
  return tag;
}

[[noreturn]] void refuse(StartError code, const std::string& cause) {
  for (const ErrorText& entry : kErrorTexts)
    if (entry.code == code) throw ControlError(code, entry.description, cause);
  throw ControlError(code, {}, cause);
}

}  // namespace

void RAVED3::SetReplayGain(ReplayGainMode mode, double preamp_db) {
  if (mode != ReplayGainMode::kOff && mode != ReplayGainMode::kTrack &&
      mode != ReplayGainMode::kAlbum)
    throw std::invalid_argument("no ReplayGain mode " + std::to_string(std::int32_t(mode)));
  if (std::isnan(preamp_db)) throw std::invalid_argument("the pre-amplification is no number");
  replaygain_mode_ = mode;
  // The engine's range: -175 to +18 dB, in hundredths.
  replaygain_preamp_ = std::int32_t(std::lround(std::clamp(preamp_db, -175.0, 18.0) * 100));
}

// The engine reads the tag on this thread, from the file as it is now.
Tag RAVED3::ReadTagOf(const std::string& filename) {
  LoadEngineDll(host_);
  if (!EngineLoaded())
    throw std::runtime_error("the engine could not be loaded: " + EngineLoadFailure());
  std::vector<char> answer;
  if (EngineCallForData(host_, "readtag", filename, answer) < 0)
    refuse(kInputInvalid, filename + ": " + unreadable_reason(filename));
  return parse_tag(answer);
}

Tag RAVED3::ReadMP3Tag(const std::string& Filename) {
  if (IsEmptyText(Filename)) refuse(kInputEmpty, "no file named");
  return ReadTagOf(Filename);
}

// The name the session's start gave, not the engine's "file opened last": that one is known
// only once the session has opened it, and the running session may be another control's.
Tag RAVED3::GetMP3Tag() {
  if (session_ == 0) return {};
  return ReadTagOf(session_file_);
}

}  // namespace raved3::control
