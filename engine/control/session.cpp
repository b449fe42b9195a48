// Session start and the session thread, transport requests, devices, the file check, the
// home page and the diagnostic listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "audio/waveout_driver.hpp"
#include "commands.hpp"
#include "platform/open_url.hpp"
#include "platform/waveout.hpp"
#include "player/player.hpp"
#include "player_state.hpp"

namespace raved3::engine {

namespace {

constexpr std::size_t kSlotSize = 256;
constexpr const char* kProgramName = "raved3e";  // 7 characters, the player's name in messages
constexpr const char* kHomePage = "https://davevevuded.example/";
static_assert(std::char_traits<char>::length(kProgramName) == 7);

using Slot = std::array<char, kSlotSize>;

// Staging of the next session's arguments, filled by "test1" and "test2".
Slot slotbuf1{}, slotbuf2{}, slotbuf3{}, slotbuf4{};
std::int32_t namedevice = 0;

// At most 255 bytes and a terminator; a null pointer counts as the empty string.
void copy_slot(Slot& slot, const char* text) {
  slot.fill('\0');
  if (text != nullptr) std::strncpy(slot.data(), text, kSlotSize - 1);
}

// A session's own argument vector, so a later "test1" cannot change a running session.
struct SessionArguments {
  std::array<Slot, 5> argvbuf{};
  std::array<char*, 6> argv{};
  int argc = 0;
};

// Sessions run one after another: a session started while another still runs waits for
// it to end. `status` falls to 0 only when the last of them has ended.
std::mutex session_mutex;
std::mutex count_mutex;  // guards sessions_pending, sessions_started and session_threads
int sessions_pending = 0;

// Sessions are numbered as they start. "babort" ends every session started before it at
// its next frame, a conversion too (which "bclose" cannot end); later ones are untouched.
std::uint64_t sessions_started = 0;
std::atomic<std::uint64_t> aborted_through{0};
std::atomic<std::uint64_t> running_session{0};  // the one inside player_main; 0 none

// The session threads, kept so that unloading the engine waits for the last instructions
// of an ended session (after it cleared `status`) to leave the library's code.
struct SessionThreads {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Entry> entries;

  void reap() {
    std::erase_if(entries, [](Entry& e) {
      if (!e.ended->load()) return false;
      e.thread.join();
      return true;
    });
  }
  // At unload ended sessions are joined; one still running (the process is exiting under
  // it) is let go.
  ~SessionThreads() {
    for (Entry& e : entries) {
      if (e.ended->load())
        e.thread.join();
      else
        e.thread.detach();
    }
  }
} session_threads;

// The fall of the status publishes all the session did: a caller that reads 0 through
// "bstatus" may read its output, start the next one or unload the engine.
// The ended mark is set under the same lock that the joining side holds, so a session
// marked ended never waits for that lock again.
void session_ended(std::atomic<bool>& ended) {
  std::lock_guard lock(count_mutex);
  ended.store(true);
  if (--sessions_pending == 0) player_state.status.store(0, std::memory_order_release);
}

void session_thread(std::unique_ptr<SessionArguments> args, std::uint64_t number,
                    std::shared_ptr<std::atomic<bool>> ended) {
  trace("DLL_THREAD_ATTACH \n");
  {
    std::lock_guard lock(session_mutex);
    running_session.store(number);
    try {
      player_main(args->argc, args->argv.data());
    } catch (...) {
      // Whatever escapes the player ends the session, never the host.
    }
    running_session.store(0);
  }
  session_ended(*ended);
  trace("DLL_THREAD_DETACH \n");
}

}  // namespace

void trace(const char* format, ...) {
  static const bool enabled = std::getenv("RAVED3_TRACE") != nullptr;
  if (!enabled) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

std::int32_t cmd_test1(const char* a1, const char* a2, const char* a3) {
  store(player_state.status, 1);
  copy_slot(slotbuf1, a1);
  copy_slot(slotbuf2, a2);
  copy_slot(slotbuf3, a3);
  store(player_state.pospor, 0);
  return 1;
}

std::int32_t cmd_test2(const char* a4) {
  copy_slot(slotbuf4, a4);
  return 1;
}

std::int32_t cmd_test3(std::int32_t count) {
  start_session(slotbuf1.data(), slotbuf2.data(), slotbuf3.data(), slotbuf4.data(), count);
  return 1;
}

std::int32_t start_session(const char* a1, const char* a2, const char* a3, const char* a4,
                           std::int32_t count) {
  auto args = std::make_unique<SessionArguments>();
  copy_slot(args->argvbuf[0], kProgramName);
  const char* texts[4] = {a1, a2, a3, a4};
  for (int i = 0; i < 4; ++i) copy_slot(args->argvbuf[std::size_t(i) + 1], texts[i]);
  for (std::size_t i = 0; i < 5; ++i) args->argv[i] = args->argvbuf[i].data();
  // Nothing at or beyond argv[argc] is read; keep the count within the vector.
  args->argc = count < 0 ? 0 : count > 5 ? 5 : count;

  std::lock_guard lock(count_mutex);
  session_threads.reap();
  if (sessions_pending > 0) trace("session waits for the previous one to end\n");
  try {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    session_threads.entries.reserve(session_threads.entries.size() + 1);  // no throw after start
    std::thread thread(session_thread, std::move(args), sessions_started + 1, ended);
    ++sessions_started;
    session_threads.entries.push_back({std::move(thread), ended});
    ++sessions_pending;
    store(player_state.status, 1);
  } catch (const std::exception& e) {
    // No thread, no session: say so, and let the status tell the truth.
    trace("cannot start the session thread: %s\n", e.what());
    if (sessions_pending == 0) store(player_state.status, 0);
  }
  return 123;
}

void transport_pause() {
  store(player_state.controlplayer, 1);
  waveout_pause();
}

void transport_resume() {
  store(player_state.controlplayer, 0);
  waveout_restart();
}

void transport_close() {
  waveout_reset();
  store(player_state.controlplayer, 2);
  // A "test1" never followed by "test3" leaves the busy status with no session behind it,
  // and a caller waiting for it to fall would wait forever: closing settles it.
  std::lock_guard lock(count_mutex);
  if (sessions_pending == 0) player_state.status.store(0, std::memory_order_release);
}

void transport_abort() {
  {
    std::lock_guard lock(count_mutex);
    aborted_through.store(sessions_started);
  }
  transport_close();
}

bool session_aborted() {
  const std::uint64_t running = running_session.load();
  return running != 0 && running <= aborted_through.load();
}

std::int32_t set_control_player(std::int32_t request) {
  store(player_state.controlplayer, request);
  return request;
}

std::int32_t set_waveout_device(std::int32_t device) {
  store(player_state.waveout, device);
  return 0;
}

std::int32_t get_name_device1(std::int32_t device) {
  namedevice = device;
  return 1;
}

std::int32_t get_name_device2(char* buffer) {
  if (buffer == nullptr) return 1;
  char name[platform::kDeviceNameSize] = {};
  if (platform::wave_device_name(namedevice, name) != platform::kWaveOk) name[0] = '\0';
  std::memcpy(buffer, name, sizeof name);  // at most 31 bytes and the terminator
  return 1;
}

// 1: no path; 3: cannot be read as a file; 2: empty; 0: readable with content.
std::int32_t check_file(const char* path) {
  if (path == nullptr || path[0] == '\0') return 1;
  // Non-blocking, so a FIFO cannot hold the caller; only regular files count.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return 3;
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) return 3;
  std::printf("Tamanho do arquivo %s  %lld \n", path, (long long)st.st_size);
  std::fflush(stdout);
  return st.st_size == 0 ? 2 : 0;
}

std::int32_t goto_home_page() {
  platform::open_url(kHomePage);
  return 1;
}

std::int32_t wave_state_listing() {
  const PlayerState& ps = player_state;
  trace("arquivo %s\n", "");
  const struct {
    const char* line;
    const PlayerState::Field& field;
  } lines[] = {
      {"intnsecs %d\n", ps.nsecs},
      {"intvbr_rate %d\n", ps.vbr_rate},
      {"intvbr_frames %d\n", ps.vbr_frames},
      {"intbitrate %d\n", ps.bitrate},
      {"intvbr %d\n", ps.vbr},
      {"intmute_frame %d\n", ps.mute_frame},
      {"interror_frame %d\n", ps.error_frame},
      {"intplay_framecount %d\n", ps.play_framecount},
      {"intabsolute_framecount %d\n", ps.absolute_framecount},
      {"intglobal_framecount %d\n", ps.global_framecount},
      {"intplay_timer %d\n", ps.play_timer},
      {"intabsolute_timer %d\n", ps.absolute_timer},
      {"intglobal_timer %d\n", ps.global_timer},
      {"inttotal_time %d\n", ps.total_time},
      {"inttotal_bytes %d\n", ps.total_bytes},
      {"intmode %d\n", ps.mode},
      {"intposicao %d\n", ps.posicao},
      {"intseek %d\n", ps.seek},
      {"intwaveout %d\n", ps.waveout},
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  for (const auto& entry : lines) trace(entry.line, load(entry.field));
#pragma GCC diagnostic pop
  trace("**********************************\n\n");
  return 1;
}

}  // namespace raved3::engine
