// Class RAVED3: each method makes sure the engine is loaded and sends it a few commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "platform/waveout.hpp"
#include "raved3/raved3.hpp"

namespace raved3 {

using namespace control;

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

// A handler may destroy its control, and with it the member that holds the handler, and go
// on using what it captured. The handlers of a control destroyed while an event runs are
// kept by the outermost event running on this thread until it has returned.
class EventScope {
 public:
  EventScope() : outer_(innermost) { innermost = this; }
  ~EventScope() { innermost = outer_; }  // then the kept handlers go
  EventScope(const EventScope&) = delete;
  EventScope& operator=(const EventScope&) = delete;

  static void keep(std::function<void()>& finished,
                   std::function<void(std::int32_t&, std::string&)>& error_code) {
    EventScope* scope = innermost;
    if (scope == nullptr) return;
    while (scope->outer_ != nullptr) scope = scope->outer_;
    try {
      scope->finished_.push_back(std::move(finished));
      scope->error_code_.push_back(std::move(error_code));
    } catch (const std::bad_alloc&) {
      // Out of memory: the handlers go with the control, as any member would.
    }
  }

 private:
  static thread_local EventScope* innermost;
  EventScope* outer_;
  std::vector<std::function<void()>> finished_;
  std::vector<std::function<void(std::int32_t&, std::string&)>> error_code_;
};
thread_local EventScope* EventScope::innermost = nullptr;

struct ErrorText {
  std::int32_t code;
  const char* description;
};
constexpr ErrorText kErrorTexts[] = {
    {3, "The input file is empty "},
    {5, "The input file or path is invalid"},
    {8, "The output wave file is empty"},
};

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
  set_timer(false);
  EventScope::keep(Finished, ErrorCode);
  {
    const std::lock_guard lock(start_mutex);
    const RAVED3* self = this;
    if (session_owner.compare_exchange_strong(self, nullptr)) EndEngineSession();
  }
  FreeEngineDll(--controls_on_this_thread > 0 ? UnloadReason::OthersRemain
                                              : UnloadReason::LastControl);
}

void RAVED3::set_timer(bool enabled) {
  if (enabled && timer_ == 0) {
    timer_ = host_.start_timer(kTimerInterval, [this] { Timer1_Timer(); });
  } else if (!enabled && timer_ != 0) {
    host_.stop_timer(timer_);
    timer_ = 0;
  }
}

void RAVED3::raise_finished() {
  if (!Finished) return;
  const EventScope scope;
  Finished();
}

void RAVED3::raise_error_code(std::int32_t code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code != code) continue;
    std::int32_t number = entry.code;
    std::string description = entry.description;
    if (!ErrorCode) continue;
    const EventScope scope;
    ErrorCode(number, description);
  }
}

// The end of a session is seen here: the first tick at which the engine reports no session
// raises Finished once. The timer goes off before the event, so a start made inside the
// handler keeps its own timer and gets its own Finished.
void RAVED3::Timer1_Timer() {
  const auto alive = alive_;
  bool active = false;
  try {
    active = GetStatusMP3();
  } catch (const ControlError&) {
    active = false;  // the engine is out of reach: its session is over for us
  }
  if (active) return;
  set_timer(false);
  const bool was_converting = convert_active_ != 0;
  convert_active_ = 0;
  raise_finished();
  if (!*alive) return;
  if (was_converting) FreeEngineDll(UnloadReason::AfterConversion);
}

void RAVED3::start(StartKind kind, const std::string& filename, const std::string& destination) {
  const auto alive = alive_;
  if (kind == StartKind::Convert) set_timer(false);
  LoadEngineDll(host_);
  if (kind == StartKind::Convert) convert_active_ = 1;
  CloseMP3();

  std::int32_t code = 0;
  if (IsEmptyText(filename))
    code = 3;
  else if (kind == StartKind::Convert && IsEmptyText(destination))
    code = 8;
  else if (!FileReadable(filename) || !fits_engine_text(engine_name(filename)) ||
           (kind == StartKind::Convert && !fits_engine_text("-owav:" + engine_name(destination))))
    code = 5;  // the engine would cut a longer path and open or write another file
  if (code != 0) {
    raise_finished();
    if (*alive) raise_error_code(code);
    return;
  }

  // Let the previous session end; the host keeps running meanwhile. This call returns last,
  // so its file is what plays: a session started meanwhile from the host's events (queued
  // work, an event handler) or from another thread is closed like the one before it.
  for (std::uint64_t seen = sessions_started.load();;) {
    LoadEngineDll(host_);  // a tick may have unloaded it after a conversion
    {
      const std::lock_guard lock(start_mutex);
      if (!GetStatusMP3()) {
        EngineCallNumbers(host_, "setcontrolplayer", kind == StartKind::Open ? 1 : 0, 0, 0);
        const std::string slot3 =
            kind == StartKind::Convert ? "-owav:" + engine_name(destination) : "argumento--1";
        EngineCallStrings(host_, "test1", engine_name(filename), slot3, "argumento--2");
        if (kind != StartKind::Open)
          EngineCallStrings(host_, "test2", "argumento--3", "no1", "no2");
        EngineCallNumbers(host_, "test3", kind == StartKind::Convert ? 3 : 2, 0, 0);
        ++sessions_started;
        session_owner = this;
        break;
      }
    }
    host_.process_events();
    if (!*alive) return;
    if (sessions_started.load() != seen) {
      seen = sessions_started.load();
      CloseMP3();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  set_timer(true);
}

void RAVED3::OpenMP3(const std::string& Filename) { start(StartKind::Open, Filename, {}); }
void RAVED3::PlayMP3(const std::string& Filename) { start(StartKind::Play, Filename, {}); }
void RAVED3::ConvertMP3ToWav(const std::string& Filename, const std::string& DestinationWavFile) {
  start(StartKind::Convert, Filename, DestinationWavFile);
}

std::int32_t RAVED3::query(const char* command) {
  LoadEngineDll(host_);
  return EngineCallStrings(host_, command, "test", "argumento--1", "argumento--2");
}

void RAVED3::PauseMP3() { query("pause"); }
void RAVED3::ResumeMP3() { query("bresume"); }
void RAVED3::CloseMP3() { query("bclose"); }

bool RAVED3::GetStatusMP3() { return query("bstatus") != 0; }
bool RAVED3::IsVBR() { return query("vbr") != 0; }
std::int32_t RAVED3::GetSeconds() { return query("seconds"); }
std::int32_t RAVED3::GetBitrate() { return query("bitrate"); }
std::int32_t RAVED3::GetSampleRate() { return query("samplerate"); }
std::int32_t RAVED3::GetLength() { return query("totalbytes"); }
std::int32_t RAVED3::GetMP3LengthTime() { return query("getlenmp3"); }
std::int32_t RAVED3::GetSecondsPositionInFile() { return query("segposicao"); }
std::int32_t RAVED3::GetMP3LengthSeconds() { return query("getlengs"); }
std::int32_t RAVED3::GetPercentPosition() { return query("getsecpor"); }

std::string RAVED3::GetMP3Layer() {
  const std::int32_t layer = query("layer");
  if (!GetStatusMP3()) return "";
  return name_of(layer, {"I", "II", "III"});
}

std::string RAVED3::GetStereoMode() {
  const std::int32_t mode = query("mode");
  if (!GetStatusMP3()) return "";
  return name_of(mode, {"single channel", "dual channel", "joint stereo", "stereo"});
}

std::string RAVED3::time_string(const char* command) {
  LoadEngineDll(host_);
  std::string buffer(255, ' ');
  std::string filler = "argumento--1";
  EngineCallBuffers(host_, command, buffer, filler, 0);
  return buffer.substr(0, 8);
}

std::string RAVED3::GetTimePlayedString() { return time_string("gettimeplay"); }
std::string RAVED3::GetTimeMP3String() { return time_string("getlenstring"); }

void RAVED3::SeekMP3(std::int32_t NewValue) {
  LoadEngineDll(host_);
  EngineCallNumbers(host_, "seekfile", NewValue, 0, 0);
}

std::int32_t RAVED3::SetPlaybackPercentPosition(std::int32_t NewValue) {
  LoadEngineDll(host_);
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
void RAVED3::About() { host_.show_about(); }
void RAVED3::Goto_DAVEvevuded() { host_.open_url(kHomePage); }

void RAVED3::Resize(int, int) {
  height_ = kFaceTwips;
  width_ = kFaceTwips;
}

RAVED3::Value RAVED3::invoke(std::int32_t dispid, const std::vector<Value>& args) {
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

}  // namespace raved3
