// The engine as its callers drive it: the built shared object loaded with
// dlopen(RTLD_NOW | RTLD_LOCAL), "interface1" looked up, and every operation sent as a
// command text with pointer-sized arguments.
//
// The engine's trace sink decides when the library loads whether it writes, so this
// process sets RAVED3_TRACE before it loads the engine and reads the sink on standard
// error; what the sessions say for their host is read back with "readlog". Playback runs
// on SDL's "disk" driver, which plays in real time into a file; the tests compare what it
// received with a plain decode of the same file. Files are
// constant-bitrate MP3 without an encoder tag frame and without the bit reservoir, so
// that copies of one file joined end to end make a longer file that decodes cleanly.
//
// Started with --load-cycle FILE, this program instead loads the engine, runs one
// conversion session, unloads it and exits: the child process of the load and unload test.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/waveout.hpp"
#include "support/fixtures.hpp"
#include "support/tags.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace test = raved3::test;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using test::disk_audio;
using test::FdCapture;
using test::GuardedBuffer;
using test::ScopedEnv;
using test::TempDir;

// The engine's entry, as the control calls it (engine.h cannot be included here: its
// pause() would clash with the C library's declaration).
using Interface1 = std::int32_t (*)(const char*, intptr_t, intptr_t, intptr_t);

// ---------------------------------------------------------------------------------------
// The engine, loaded once per process and never unloaded

class Engine {
 public:
  static Engine& get() {
    static Engine engine;
    return engine;
  }
  std::int32_t call(const char* command, intptr_t arg2 = 0, intptr_t arg3 = 0,
                    intptr_t arg4 = 0) const {
    return entry_(command, arg2, arg3, arg4);
  }
  void* symbol(const char* name) const { return dlsym(handle_, name); }

 private:
  Engine() {
    setenv("RAVED3_TRACE", "1", 1);
    handle_ = dlopen(RAVED3_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      std::fprintf(stderr, "cannot load the engine: %s\n", dlerror());
      std::abort();
    }
    entry_ = reinterpret_cast<Interface1>(dlsym(handle_, "interface1"));
    if (entry_ == nullptr) std::abort();
  }
  void* handle_ = nullptr;
  Interface1 entry_ = nullptr;
};

std::int32_t cmd(const char* command, intptr_t arg2 = 0, intptr_t arg3 = 0, intptr_t arg4 = 0) {
  return Engine::get().call(command, arg2, arg3, arg4);
}
intptr_t text(const std::string& s) { return reinterpret_cast<intptr_t>(s.c_str()); }
intptr_t text(const char* s) { return reinterpret_cast<intptr_t>(s); }

using test::wait_until;

bool wait_idle(Clock::duration timeout = 30s) {
  return wait_until([] { return cmd("bstatus") == 0; }, timeout);
}

// "test1", "test2", "test3" as the control sends them: the unused strings are fillers, the
// count is the program name plus the arguments given. before_start runs between the staging
// and the start.
std::int32_t start_session(const std::vector<std::string>& args,
                           const std::function<void()>& before_start = {}) {
  const std::string filler = "x";
  auto arg = [&](std::size_t i) { return text(i < args.size() ? args[i] : filler); };
  EXPECT_EQ(cmd("test1", arg(0), arg(1), arg(2)), 1);
  EXPECT_EQ(cmd("test2", arg(3)), 1);
  if (before_start) before_start();
  return cmd("test3", intptr_t(args.size() + 1));
}

std::int32_t latest_session() { return cmd("sessionnumber"); }

// Everything a session's log holds that nobody read yet, read in pieces of size bytes.
std::string read_log(std::int32_t session, std::size_t size = 4096) {
  std::vector<char> buffer(size);
  std::string all;
  while (const std::int32_t n =
             cmd("readlog", session, reinterpret_cast<intptr_t>(buffer.data()), intptr_t(size)))
    all.append(buffer.data(), std::size_t(n));
  return all;
}

struct Result {
  std::int32_t outcome = -1;
  std::string text;
};
Result session_result(std::int32_t session) {
  char buffer[1024];
  const std::int32_t outcome =
      cmd("sessionresult", session, reinterpret_cast<intptr_t>(buffer), sizeof buffer);
  return {outcome, buffer};
}

// ---------------------------------------------------------------------------------------
// File descriptors, environment, child processes

// The lines of a text, each with its line end: what tells a complete line.
std::vector<std::string> whole_lines(const std::string& all) {
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// ---------------------------------------------------------------------------------------
// The diagnostic listing

// The published fields as "wavestate" lists them on the trace sink, in its order.
std::vector<std::string> listed_fields() {
  std::istringstream names(
      "nsecs vbr_rate vbr_frames bitrate vbr mute_frame error_frame play_framecount "
      "absolute_framecount global_framecount play_timer absolute_timer global_timer "
      "total_time total_bytes mode posicao seek waveout");
  return {std::istream_iterator<std::string>(names), std::istream_iterator<std::string>()};
}

std::string listing_text() {
  FdCapture err(2);
  const std::int32_t result = cmd("wavestate");
  const std::string all = err.text();
  EXPECT_EQ(result, 1);
  return all;
}

// The listed values by field name; a field missing from the listing is absent.
std::map<std::string, long> listing() {
  std::map<std::string, long> values;
  for (const std::string& line : whole_lines(listing_text())) {
    char name[64];
    long value = 0;
    if (std::sscanf(line.c_str(), "int%63s %ld", name, &value) == 2) values[name] = value;
  }
  return values;
}

long listed(const char* field) {
  const auto values = listing();
  const auto it = values.find(field);
  return it == values.end() ? -999 : it->second;
}

// ---------------------------------------------------------------------------------------
// Files

// 320 kbit/s CBR is 40 bytes per millisecond, 40000 per second.
constexpr std::int32_t kBytesPerSecond = 40000;

struct Mp3 {
  std::string path;
  std::int32_t size = 0;
};

std::int64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Encoded once per process: a 4-second 44100 Hz stereo file of tones and noise at
// 320 kbit/s, and copies of it joined end to end. The files of a process share one folder.
const Mp3& mp3(int copies) {
  static TempDir dir;
  static std::map<int, Mp3> made;
  if (const auto it = made.find(copies); it != made.end()) return it->second;
  const std::string one = dir.file("tones-4s.mp3");
  if (!fs::exists(one))
    test::encode_lame(
        test::mix(test::tone(44100, 2, 4.0, 440, 660, 0.35), test::noise(44100, 2, 4.0, 0.08, 5)),
        one, "-m s -b 320 --cbr -t --nores");
  const std::string path = dir.file("tones-4s-x" + std::to_string(copies) + ".mp3");
  test::repeated_file(one, copies, path);
  return made.emplace(copies, Mp3{path, std::int32_t(file_size(path))}).first->second;
}

// What raved3 decode writes for a file, rounded (-d) or dithered: the reference of a
// session's output.
test::Wav reference_decode(const std::string& mp3_path, const std::string& wav_path, bool rounded) {
  return test::decode_to_wav(mp3_path, wav_path,
                             rounded ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
}

constexpr std::size_t kFrameBytes = 4;                     // 16-bit stereo
constexpr std::size_t kSecondBytes = 44100 * kFrameBytes;  // at 44100 Hz

std::vector<std::uint32_t> frames_of(const Bytes& pcm) {
  std::vector<std::uint32_t> frames(pcm.size() / kFrameBytes);
  if (!frames.empty()) std::memcpy(frames.data(), pcm.data(), frames.size() * kFrameBytes);
  return frames;
}

// The stereo 16-bit frames that are not silent, in order: what was heard, whatever
// silence the device played while paused, held or starved in between.
std::vector<std::uint32_t> audible(const Bytes& pcm) {
  std::vector<std::uint32_t> frames = frames_of(pcm);
  std::erase(frames, 0u);
  return frames;
}

using test::read_capture;

bool all_silent(const Bytes& pcm, std::size_t from) {
  return std::all_of(pcm.begin() + long(std::min(from, pcm.size())), pcm.end(),
                     [](auto b) { return b == 0; });
}

// ---------------------------------------------------------------------------------------
// Sessions

// A session that decodes the file, writes nowhere and holds after its first frame: the
// null output with the keyboard-control filter that polls the transport request.
void start_held_null_session(const Mp3& file) {
  ASSERT_EQ(cmd("setcontrolplayer", 1), 1);
  ASSERT_EQ(start_session({file.path, "-onull:", "--tty-control", "-q"}), 1);
}

// One frame handed to the output, and the second one waiting for the request to change.
bool wait_held() {
  return wait_until([] { return cmd("bitrate") != 0 && listed("play_framecount") == 1; }, 10s);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine::get();
    ASSERT_TRUE(wait_idle()) << "a session of an earlier test is still running";
    // Requests carry over from session to session; start each test from none.
    cmd("setcontrolplayer", 0);
    cmd("seekfile", 0);
    cmd("setwaveoutdevice", -1);
    cmd("setreplaygain", 0, 0, 0);
  }
  void TearDown() override {
    if (cmd("bstatus") == 0) return;
    cmd("bclose");
    EXPECT_TRUE(wait_idle()) << "the session did not end";
  }
};

using EngineExports = EngineTest;
using EngineCommands = EngineTest;
using SessionCommands = EngineTest;
using SessionStart = EngineTest;
using SessionTrace = EngineTest;
using SessionConversion = EngineTest;
using SessionPlayback = EngineTest;
using SessionEnd = EngineTest;

// ---------------------------------------------------------------------------------------
// Exports

const std::set<std::string> kExports = {
    "interface1", "test",        "pause",        "bresume",          "stop",     "bclose",
    "bstatus",    "vbr",         "seconds",      "bitrate",          "layer",    "samplerate",
    "totalbytes", "mode",        "getlenmp3",    "segposicao",       "posicao",  "getlengs",
    "getsecpor",  "gettimeplay", "getlenstring", "setcontrolplayer", "seekfile", "setpospor",
    "wavestate"};

TEST_F(EngineExports, ExactlyTheCommandEntryAndTheOperationsAreExported) {
  const std::string command =
      std::string(RAVED3_NM) + " -D --defined-only " + RAVED3_ENGINE_LIBRARY + " 2>&1";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> nm(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(nm, nullptr);
  std::set<std::string> defined;
  std::string all;
  char line[512];
  while (std::fgets(line, sizeof line, nm.get()) != nullptr) {
    all += line;
    std::istringstream fields(line);
    std::string address, type, name;
    // The version node's own name is no function.
    if (fields >> address >> type >> name && type != "A")
      defined.insert(name.substr(0, name.find('@')));
  }
  ASSERT_EQ(pclose(nm.release()), 0) << all;
  EXPECT_EQ(kExports.size(), 25u);
  EXPECT_EQ(defined, kExports) << all;
  for (const std::string& name : kExports)
    EXPECT_NE(Engine::get().symbol(name.c_str()), nullptr) << name;
}

std::atomic<int> signals_caught{0};
void on_signal(int) { signals_caught.fetch_add(1); }

// The export "pause" shares its name with the C library's. Loaded locally it never stands
// in for it: this process's pause() still waits for a signal.
TEST_F(EngineExports, TheHostsPauseIsStillTheCLibrarys) {
  void* engine_pause = Engine::get().symbol("pause");
  ASSERT_NE(engine_pause, nullptr);
  void* global_pause = dlsym(RTLD_DEFAULT, "pause");
  ASSERT_NE(global_pause, nullptr);
  EXPECT_NE(global_pause, engine_pause);
  Dl_info where{};
  ASSERT_NE(dladdr(global_pause, &where), 0);
  EXPECT_NE(fs::path(where.dli_fname).filename(), fs::path(RAVED3_ENGINE_LIBRARY).filename());

  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  signals_caught = 0;
  std::atomic<bool> returned{false};
  const pthread_t waiter = pthread_self();
  // Signals until pause() has returned, so one that arrives before it waits is not lost.
  std::thread sender([&] {
    while (!returned) {
      std::this_thread::sleep_for(50ms);
      if (!returned) pthread_kill(waiter, SIGUSR1);
    }
  });
  const int result = pause();
  const int error = errno;
  const int caught = signals_caught.load();
  returned = true;
  sender.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINTR);
  EXPECT_GE(caught, 1) << "pause() returned without a signal";
}

// ---------------------------------------------------------------------------------------
// Commands without a session

// The size line of a regular file goes to the engine's log, never to the host's output.
TEST_F(EngineCommands, CheckfileTellsEmptyUnreadableEmptyFileAndReadableApart) {
  TempDir dir;
  const std::string content = dir.file("content.mp3"), empty = dir.file("empty.mp3"),
                    folder = dir.file("folder"), fifo = dir.file("fifo"),
                    missing = dir.file("missing.mp3"), too_long = dir.file(std::string(1000, 'n'));
  test::write_file(content, Bytes(1234, 0x55));
  test::write_file(empty, {});
  fs::create_directory(folder);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* what;
    const char* path;
    std::int32_t result;
    std::string line;  // in the engine's log, under session 0; empty for none
  } cases[] = {
      {"no path at all", nullptr, 1, ""},
      {"an empty path", "", 1, ""},
      {"a file with content", content.c_str(), 0, "Tamanho do arquivo " + content + "  1234 \n"},
      {"an empty file", empty.c_str(), 2, "Tamanho do arquivo " + empty + "  0 \n"},
      {"a missing file", missing.c_str(), 3, ""},
      {"a directory", folder.c_str(), 3, ""},
      {"a FIFO without a writer", fifo.c_str(), 3, ""},
      {"a path longer than any name", too_long.c_str(), 3, ""},
  };
  read_log(0);  // what earlier tests left there
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FdCapture out(1);
    const auto [prompt, result] = test::answer_within(
        3s, [&] { return cmd("checkfile", text(c.path)); },
        [&] {
          const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) close(fd);
        });
    const std::string printed = out.text();
    ASSERT_TRUE(prompt) << "checkfile blocked";
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(printed, "") << "the engine wrote on the host's standard output";
    EXPECT_EQ(read_log(0), c.line);
  }
}

// "readtag"'s entries by name, as a host reads them: name, NUL, a 4-byte length, the bytes.
std::map<std::string, std::string> tag_entries(const std::vector<char>& answer) {
  std::map<std::string, std::string> entries;
  for (std::size_t at = 0; at < answer.size();) {
    const std::string name(answer.data() + at);
    at += name.size() + 1;
    std::uint32_t length = 0;
    if (at + sizeof length > answer.size()) break;
    std::memcpy(&length, answer.data() + at, sizeof length);
    at += sizeof length;
    if (at + length > answer.size()) break;
    entries[name] = std::string(answer.data() + at, length);
    at += length;
  }
  return entries;
}

// A host's read of a tag: the size first, then a buffer that large.
std::vector<char> read_tag(const char* path) {
  const std::int32_t size = cmd("readtag", text(path), 0, 0);
  if (size <= 0) return {};
  std::vector<char> answer(static_cast<std::size_t>(size));
  EXPECT_EQ(cmd("readtag", text(path), reinterpret_cast<intptr_t>(answer.data()), size), size);
  return answer;
}

// "readtag" answers the size of the whole answer and writes it only where it fits, so a
// host asks again with a buffer that large; a picture's bytes come whole.
TEST_F(EngineCommands, ReadtagAnswersItsSizeAndWritesOnlyAWholeAnswer) {
  TempDir dir;
  const std::string file = dir.file("tagged.mp3");
  Bytes picture;
  for (int i = 0; i < 5000; ++i) picture.push_back(std::uint8_t(i % 2 ? 0 : 0xFF - i % 256));
  test::write_tagged(file,
                     test::Id3v24()
                         .text("TIT2", {"Заголовок"})
                         .txxx("REPLAYGAIN_TRACK_GAIN", "-6.50 dB")
                         .picture("image/png", 3, picture)
                         .render(),
                     mp3(1).path);

  const std::int32_t size = cmd("readtag", text(file), 0, 0);
  ASSERT_GT(size, 5000);
  std::vector<char> buffer(std::size_t(size) + 16, '\x55');
  EXPECT_EQ(cmd("readtag", text(file), reinterpret_cast<intptr_t>(buffer.data()), size - 1), size);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == '\x55'; }))
      << "a part of the answer was written";
  EXPECT_EQ(cmd("readtag", text(file), reinterpret_cast<intptr_t>(buffer.data()), size + 16), size);
  EXPECT_TRUE(std::all_of(buffer.begin() + size, buffer.end(), [](char c) { return c == '\x55'; }))
      << "written past the answer";
  buffer.resize(std::size_t(size));
  const std::map<std::string, std::string> entries = tag_entries(buffer);
  const std::map<std::string, std::string> expected = {
      {"title", "Заголовок"},
      {"picture-mime", "image/png"},
      {"picture-type", "3"},
      {"picture", std::string(picture.begin(), picture.end())},
      {"replaygain-track-gain", "-650"},
      {"replaygain-track-source", "TXXX"}};
  EXPECT_EQ(entries, expected);

  const std::string folder = dir.file("folder"), fifo = dir.file("fifo");
  fs::create_directory(folder);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.file("missing.mp3"), folder, fifo}) {
    SCOPED_TRACE(path);
    const auto [prompt, result] = test::answer_within(
        3s, [&] { return cmd("readtag", text(path), 0, 0); },
        [&] {
          const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) close(fd);
        });
    ASSERT_TRUE(prompt) << "readtag blocked";
    EXPECT_EQ(result, -1);
  }
  EXPECT_EQ(cmd("readtag", 0, 0, 0), -1) << "no session runs";
}

// "getnamedevice2" names the device "getnamedevice1" chose, device 0 before any choice, in
// at most 32 bytes of the caller's buffer.
TEST_F(EngineCommands, DeviceNamesComeFromTheSoundSystem) {
  const ScopedEnv env = disk_audio("/dev/null");
  char first[raved3::platform::kDeviceNameSize] = {}, fallback[sizeof first] = {};
  ASSERT_EQ(raved3::platform::wave_device_name(0, first), raved3::platform::kWaveOk);
  ASSERT_EQ(raved3::platform::wave_device_name(-1, fallback), raved3::platform::kWaveOk);
  ASSERT_NE(first[0], '\0');

  GuardedBuffer unchosen;
  EXPECT_EQ(cmd("getnamedevice2", unchosen.arg()), 1);
  EXPECT_EQ(unchosen.text(), first) << "without getnamedevice1 the engine names device 0";
  EXPECT_TRUE(unchosen.untouched_from(32));

  const struct {
    std::int32_t device;
    std::string name;
  } cases[] = {{0, first}, {-1, fallback}, {99, ""}, {0, first}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    GuardedBuffer buffer;
    EXPECT_EQ(cmd("getnamedevice1", c.device), 1);
    EXPECT_EQ(cmd("getnamedevice2", buffer.arg()), 1);
    EXPECT_EQ(buffer.text(), c.name);
    EXPECT_TRUE(buffer.untouched_from(32)) << "written past the 32 bytes";
  }
}

// A stand-in for the desktop's opener on PATH records the address it is given.
class FakeOpener {
 public:
  FakeOpener() : record_(dir_.file("opened")), path_{{"PATH", dir_.path()}} {
    const std::string script = dir_.file("xdg-open");
    const std::string body = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_ + "'\n";
    test::write_file(script, Bytes(body.begin(), body.end()));
    chmod(script.c_str(), 0755);
  }
  std::vector<std::string> opened(std::size_t expected) const {
    wait_until([&] { return whole_lines(read()).size() >= expected; }, 5s);
    return whole_lines(read());
  }

 private:
  std::string read() const { return fs::exists(record_) ? test::read_text(record_) : ""; }
  TempDir dir_;
  std::string record_;
  ScopedEnv path_;
};

TEST_F(EngineCommands, GotozrqOpensTheHomePageWithTheDesktop) {
  const FakeOpener opener;
  EXPECT_EQ(cmd("gotozrq"), 1);
  const auto opened = opener.opened(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("https://") || opened[0].starts_with("http://")) << opened[0];
}

// ---------------------------------------------------------------------------------------
// Every command, without and with a session

std::string two_digit_time(std::int32_t seconds) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600 % 60, seconds / 60 % 60,
                seconds % 60);
  return text;
}

struct Arg {
  enum Kind { kNone, kInteger, kText, kBuffer } kind = kNone;
  std::int32_t integer = 0;
  std::string text;
};
Arg none() { return {}; }
Arg integer(std::int32_t n) { return {Arg::kInteger, n, {}}; }
Arg input(std::string s) { return {Arg::kText, 0, std::move(s)}; }
Arg output() { return {Arg::kBuffer, 0, {}}; }

struct CommandCase {
  const char* command;  // null: a null pointer instead of a command text
  Arg arg;
  std::int32_t without, with;  // the result without a session, and while one is held
  std::string text_without = {}, text_with = {};  // what an output buffer reads
};

void check_command(const CommandCase& c, bool in_session) {
  SCOPED_TRACE(std::string(c.command ? c.command : "(null)") + (in_session ? ", held" : ", idle"));
  GuardedBuffer buffer;
  intptr_t arg2 = 0;
  switch (c.arg.kind) {
    case Arg::kNone: break;
    case Arg::kInteger: arg2 = c.arg.integer; break;
    case Arg::kText: arg2 = text(c.arg.text); break;
    case Arg::kBuffer: arg2 = buffer.arg(); break;
  }
  EXPECT_EQ(cmd(c.command, arg2), in_session ? c.with : c.without);
  if (c.arg.kind == Arg::kBuffer) {
    EXPECT_EQ(buffer.text(), in_session ? c.text_with : c.text_without);
    EXPECT_TRUE(buffer.untouched_from(32)) << "written past the 32 bytes";
  }
}

TEST_F(SessionCommands, EveryCommandsResultWithoutAndWithASession) {
  const Mp3& file = mp3(1);
  const std::int32_t bytes = file.size;
  const ScopedEnv audio = disk_audio("/dev/null");
  const FakeOpener opener;
  char device0[raved3::platform::kDeviceNameSize] = {};
  raved3::platform::wave_device_name(0, device0);

  // One whole session first: its stream facts stay published afterwards.
  ASSERT_EQ(start_session({file.path, "-onull:"}), 1);
  ASSERT_TRUE(wait_idle());
  const std::int32_t sessions = latest_session();

  // The held session has read the first 40000 bytes and handed out one 26 ms frame.
  const std::int32_t length_ms = bytes / (320 / 8);
  const std::vector<CommandCase> cases = {
      {"bstatus", none(), 0, 1},
      {"vbr", none(), 0, 0},
      {"seconds", none(), 0, 0},
      {"bitrate", none(), 0, 320},
      {"layer", none(), 0, 2},
      {"samplerate", none(), 0, 44100},
      {"totalbytes", none(), 0, bytes},
      {"mode", none(), 3, 3},  // stereo, the last stream's mode also between sessions
      {"getlenmp3", none(), 0, length_ms},
      {"gettimeplay", output(), 15, 15, "00:00:00", "00:00:00"},
      {"getlenstring", output(), 15, 15, "00:00:00", two_digit_time(length_ms / 1000)},
      {"segposicao", none(), 0, 40000 / kBytesPerSecond},
      {"posicao", none(), 0, 40000},
      {"getlengs", none(), 0, length_ms / 1000},
      {"getsecpor", none(), 0, 0},
      {"setcontrolplayer", integer(1), 1, 1},
      {"pause", none(), 1, 1},
      {"stop", none(), 1, 1},
      {"seekfile", integer(100000), 0, 0},
      {"seekfile", integer(0), 0, 0},
      {"setpospor", integer(0), 0, bytes},  // asks for byte 1 ...
      {"seekfile", integer(0), 0, 0},       // ... and withdraws it again
      {"wavestate", none(), 1, 1},
      {"setwaveoutdevice", integer(-1), 0, 0},
      {"getnamedevice1", integer(0), 1, 1},
      {"getnamedevice2", output(), 1, 1, device0, device0},
      {"gotozrq", none(), 1, 1},
      {"checkfile", input(file.path), 0, 0},
      {"checkfile", input(""), 1, 1},
      {"sessionnumber", none(), sessions, sessions + 1},
      {"readlog", integer(sessions), 0, 0},        // no buffer to read into
      {"sessionresult", integer(0), 0, 0},         // session 0 never ran
      {"sessionresult", integer(sessions), 1, 1},  // finished; no buffer for the text
      {"readtag", input(file.path), 0, 0},         // no tag: an empty answer
      {"readtag", input(""), -1, 0},               // the running session's file, if any
      {"setreplaygain", integer(0), 0, 0},
      {"Pause", none(), 0, 0},
      {"pause ", none(), 0, 0},
      {"pau", none(), 0, 0},
      {"", none(), 0, 0},
      {nullptr, none(), 0, 0},
      {"interface1", none(), 0, 0},
  };
  for (const CommandCase& c : cases) check_command(c, false);
  // The transport requests that would end or release a held session: with the table and
  // the three that start sessions, every command but "setendnotify", which the end
  // notification's own test calls.
  for (const char* request : {"bresume", "bclose", "babort"}) EXPECT_EQ(cmd(request), 1) << request;
  EXPECT_EQ(cmd("setcontrolplayer", 7), 7);

  ASSERT_NO_FATAL_FAILURE(start_held_null_session(file));
  ASSERT_TRUE(wait_held());
  for (const CommandCase& c : cases) check_command(c, true);
  EXPECT_EQ(opener.opened(2).size(), 2u);

  // None of them released or disturbed the held session.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cmd("bstatus"), 1);
  EXPECT_EQ(listed("play_framecount"), 1);
  EXPECT_EQ(listed("seek"), 0);

  const auto closed_at = Clock::now();
  EXPECT_EQ(cmd("bclose"), 1);
  EXPECT_TRUE(wait_idle(500ms)) << "bclose did not end the held session";
  EXPECT_LT(Clock::now() - closed_at, 500ms);
}

// ---------------------------------------------------------------------------------------
// Session start

// Either way of starting counts one session in "sessionnumber".
TEST_F(SessionStart, Test3Answers1WhileTheExportTestAnswers123) {
  const Mp3& file = mp3(1);
  TempDir dir;
  using Test = std::int32_t (*)(const char*, const char*, const char*, const char*, std::int32_t);
  const auto export_test = reinterpret_cast<Test>(Engine::get().symbol("test"));
  ASSERT_NE(export_test, nullptr);
  const struct {
    const char* how;
    std::function<std::int32_t(const std::string& output)> start;
    std::int32_t result;
  } cases[] = {
      {"test1, test2, test3 through interface1",
       [&](const std::string& output) {
         EXPECT_EQ(cmd("test1", text(file.path), text(output), text("x")), 1);
         EXPECT_EQ(cmd("bstatus"), 1) << "prepared";
         EXPECT_EQ(cmd("test2", text("x")), 1);
         EXPECT_EQ(cmd("bstatus"), 1) << "prepared";
         return cmd("test3", 3);
       },
       1},
      {"the export test",
       [&](const std::string& output) {
         return export_test(file.path.c_str(), output.c_str(), "x", "x", 3);
       },
       123},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string wav = dir.file("out" + std::to_string(++n) + ".wav");
    const std::int32_t before = latest_session();
    EXPECT_EQ(c.start("-owav:" + wav), c.result);
    EXPECT_EQ(latest_session(), before + 1);
    ASSERT_TRUE(wait_idle());
    EXPECT_GT(test::read_wav(wav).data.size(), kSecondBytes * 3) << "the session did not run";
  }
}

// "test1" marks the engine busy for the session "test3" is about to start. Without that
// session nothing would ever clear it (a caller waiting for it would wait forever); "bclose"
// does. A staging alone is no session.
TEST_F(SessionStart, BcloseClearsABusyStatusNoSessionBacks) {
  const std::int32_t before = latest_session();
  EXPECT_EQ(cmd("test1", text("nothing.mp3"), text("x"), text("x")), 1);
  EXPECT_EQ(cmd("test2", text("x")), 1);
  EXPECT_EQ(cmd("bstatus"), 1);
  EXPECT_EQ(cmd("bclose"), 1);
  EXPECT_EQ(cmd("bstatus"), 0);
  EXPECT_EQ(latest_session(), before);
}

// Sessions that end as soon as they start, started back to back: each start joins the
// threads of ended sessions while one of them may be finishing its last steps.
TEST_F(SessionStart, SessionsStartedBackToBackAllEnd) {
  TempDir dir;
  const std::string missing = dir.file("missing.mp3");
  const std::int32_t before = latest_session();
  for (int i = 0; i < 300; ++i) {
    cmd("test1", text(missing), text("-onull:"), text("x"));
    cmd("test3", 2);
  }
  EXPECT_EQ(latest_session(), before + 300) << "every start is counted";
  EXPECT_TRUE(wait_idle());
}

// Strings reach the session cut at 255 bytes, a null one as empty: the player's debug lines,
// which only the trace shows, give its program name and first argument.
TEST_F(SessionStart, StringsAreCutAt255BytesAndNullCountsAsEmpty) {
  const std::string huge(1000, 'z');
  const struct {
    const char* what;
    std::optional<std::size_t> length;  // of the first argument; nullopt: a null pointer
    std::size_t reaches;
  } cases[] = {
      {"null", std::nullopt, 0}, {"empty", 0, 0},         {"one byte", 1, 1},
      {"255 bytes", 255, 255},   {"256 bytes", 256, 255}, {"1000 bytes", 1000, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = c.length ? std::string(*c.length, 'a') : "";
    FdCapture out(1), trace(2);
    const intptr_t arg = c.length ? text(first) : 0;
    const std::int32_t staged = cmd("test1", arg, c.length ? text(huge) : 0, text(huge));
    const std::int32_t staged4 = cmd("test2", c.length ? text(huge) : 0);
    const std::int32_t started = cmd("test3", 2);
    const bool ended = wait_idle();
    EXPECT_EQ(out.text(), "") << "the session wrote on the host's standard output";
    const std::string printed = "\n" + trace.text();
    EXPECT_EQ(staged, 1);
    EXPECT_EQ(staged4, 1);
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(ended);
    EXPECT_NE(printed.find("\nargc 2 \n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\nargv1 " + std::string(c.reaches, 'a') + " \n"), std::string::npos)
        << printed;
    const auto name_at = printed.find("argv0 ");
    ASSERT_NE(name_at, std::string::npos) << printed;
    EXPECT_EQ(printed.find(" \n", name_at), name_at + 6 + 7) << "a 7-character program name";
  }
}

TEST_F(SessionStart, ALongOutputPathIsCutWithItsArgument) {
  const Mp3& file = mp3(1);
  TempDir dir;
  const std::string prefix = "-owav:" + dir.path() + "/";
  ASSERT_LT(prefix.size(), 100u);
  const std::string argument = prefix + std::string(400 - prefix.size(), 'w');
  ASSERT_EQ(start_session({file.path, argument}), 1);
  ASSERT_TRUE(wait_idle());

  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(dir.path())) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], argument.substr(6, 255 - 6));
  EXPECT_GT(test::read_wav(written[0]).data.size(), kSecondBytes * 3);
}

// Sessions run one after another: one started while another runs waits for it, says so on
// the trace sink, and the status stays 1 until the last of them has ended.
TEST_F(SessionStart, ASecondSessionWaitsForTheFirstAndTheStatusStaysTrue) {
  const Mp3& file = mp3(1);
  TempDir dir;
  const std::string wav = dir.file("second.wav");
  ASSERT_NO_FATAL_FAILURE(start_held_null_session(file));
  ASSERT_TRUE(wait_held());

  FdCapture err(2);
  EXPECT_EQ(start_session({file.path, "-owav:" + wav}), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(wav)) << "the second session did not wait";
  EXPECT_EQ(cmd("bstatus"), 1);

  // Closing the first lets the second convert its file; a conversion ignores the request.
  EXPECT_EQ(cmd("bclose"), 1);
  std::map<std::int32_t, int> seen;
  std::int32_t status = 1;
  const auto deadline = Clock::now() + 30s;
  while ((status = cmd("bstatus")) == 1 && Clock::now() < deadline) {
    ++seen[status];
    std::this_thread::sleep_for(100us);
  }
  ++seen[status];
  ASSERT_EQ(status, 0);
  // The status fell only once the second session's file was complete.
  const std::int64_t size = file_size(wav);
  const test::Wav written = test::read_wav(wav);
  EXPECT_EQ(written.riff_size, size - 8);
  EXPECT_EQ(written.data_size, written.data.size());
  EXPECT_GT(written.data.size(), kSecondBytes * 3);
  EXPECT_EQ(seen.size(), 2u) << "bstatus answered something other than 1 or 0";

  const std::string trace = err.text();
  const std::string waits = "session waits for the previous one to end\n";
  const auto at = trace.find(waits);
  EXPECT_NE(at, std::string::npos) << trace;
  EXPECT_EQ(trace.find(waits, at + 1), std::string::npos) << trace;
}

// ---------------------------------------------------------------------------------------
// The trace sink

TEST_F(SessionTrace, WavestateListsThePublishedFieldsInOrderAndChangesNothing) {
  const Mp3& file = mp3(1);
  EXPECT_EQ(cmd("setwaveoutdevice", 5), 0);
  ASSERT_NO_FATAL_FAILURE(start_held_null_session(file));
  ASSERT_TRUE(wait_held());

  const std::string first = listing_text();
  const std::vector<std::string> lines = whole_lines(first);
  const std::vector<std::string> fields = listed_fields();
  ASSERT_EQ(lines.size(), 2 + fields.size() + 1) << first;
  EXPECT_EQ(lines.front(), "arquivo \n");
  std::map<std::string, long> values;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& line = lines[i + 1];
    const std::string head = "int" + fields[i] + " ";
    ASSERT_TRUE(line.starts_with(head)) << "line " << i + 1 << ": " << line;
    char* end = nullptr;
    values[fields[i]] = std::strtol(line.c_str() + head.size(), &end, 10);
    EXPECT_STREQ(end, "\n") << line;
  }
  EXPECT_EQ(lines[lines.size() - 2], std::string(34, '*') + "\n");
  EXPECT_EQ(lines.back(), "\n");

  EXPECT_EQ(values["bitrate"], 320);
  EXPECT_EQ(values["play_framecount"], 1);
  EXPECT_EQ(values["total_bytes"], file.size);
  EXPECT_EQ(values["total_time"], 0);
  EXPECT_EQ(values["mode"], 3);
  EXPECT_EQ(values["posicao"], 40000);
  EXPECT_EQ(values["seek"], 0);
  EXPECT_EQ(values["waveout"], 5);

  // Listing again finds everything as it was, and the export of the name lists nothing.
  EXPECT_EQ(listing_text(), first);
  using Wavestate = std::int32_t (*)(std::int32_t);
  const auto export_wavestate = reinterpret_cast<Wavestate>(Engine::get().symbol("wavestate"));
  ASSERT_NE(export_wavestate, nullptr);
  FdCapture err(2);
  const std::int32_t exported = export_wavestate(0);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(exported, 0);
  EXPECT_EQ(cmd("bstatus"), 1);
  EXPECT_EQ(cmd("bitrate"), 320);
}

// The load and unload lines, and those of the session thread in between, in a child that
// loads the engine, converts a file and unloads it again.
TEST_F(SessionTrace, LoadSessionAndUnloadWriteTheirLines) {
  const Mp3& file = mp3(1);
  const test::RunResult child =
      test::spawn_self({"--load-cycle", file.path}, {{"RAVED3_TRACE", "1"}});
  ASSERT_EQ(child.status, 0) << child.err;
  const std::set<std::string> notifications = {"DLL_PROCESS_ATTACH \n", "DLL_THREAD_ATTACH \n",
                                               "DLL_THREAD_DETACH \n", "DLL_PROCESS_DETACH \n"};
  std::vector<std::string> seen;
  for (const std::string& line : whole_lines(child.err))
    if (notifications.contains(line)) seen.push_back(line);
  const std::vector<std::string> expected = {"DLL_PROCESS_ATTACH \n", "DLL_THREAD_ATTACH \n",
                                             "DLL_THREAD_DETACH \n", "DLL_PROCESS_DETACH \n"};
  EXPECT_EQ(seen, expected) << child.err;

  // Without RAVED3_TRACE the sink is silent.
  const test::RunResult quiet =
      test::spawn_self({"--load-cycle", file.path}, {{"RAVED3_TRACE", std::nullopt}});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  for (const std::string& line : whole_lines(quiet.err))
    EXPECT_FALSE(notifications.contains(line)) << quiet.err;
}

// ---------------------------------------------------------------------------------------
// A conversion, end to end

// Samples within the reach of a dither whose state differs; the noise shaping feeds back
// up to a few steps.
void expect_close_samples(const Bytes& got, const Bytes& want) {
  ASSERT_EQ(got.size(), want.size());
  long worst = 0;
  double sum = 0;
  for (std::size_t at = 0; at + 2 <= got.size(); at += 2) {
    const long a = std::int16_t(got[at] | got[at + 1] << 8);
    const long b = std::int16_t(want[at] | want[at + 1] << 8);
    worst = std::max(worst, std::labs(a - b));
    sum += double(std::labs(a - b));
  }
  EXPECT_LE(worst, 10);
  EXPECT_LE(sum / double(got.size() / 2), 2.0);
}

TEST_F(SessionConversion, WritesWhatTheDecodeCommandWritesAndIgnoresBclose) {
  const Mp3& file = mp3(15);  // a minute of audio: long enough to close it half-way
  TempDir dir;
  const std::string wav = dir.file("session.wav");
  const test::Wav reference = reference_decode(file.path, dir.file("reference.wav"), false);
  const bool fresh_dither = latest_session() == 0;

  EXPECT_EQ(cmd("setcontrolplayer", 0), 0);
  ASSERT_EQ(start_session({file.path, "-owav:" + wav}), 1);
  EXPECT_EQ(cmd("bclose"), 1);
  std::int32_t status = 1;
  int polls = 0;
  const auto deadline = Clock::now() + 60s;
  while ((status = cmd("bstatus")) == 1 && Clock::now() < deadline) {
    ++polls;
    std::this_thread::sleep_for(100us);
  }
  ASSERT_EQ(status, 0);
  EXPECT_GT(polls, 0) << "the conversion ended before bclose could reach it";

  const Bytes got = test::read_file(wav), want = test::read_file(dir.file("reference.wav"));
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 44, want.begin())) << "the WAV headers";
  const Bytes got_data(got.begin() + 44, got.end()), want_data(want.begin() + 44, want.end());
  EXPECT_EQ(got_data.size(), reference.data.size());
  if (fresh_dither)
    EXPECT_TRUE(got_data == want_data) << "the samples differ";
  else
    expect_close_samples(got_data, want_data);

  // Between sessions every query answers 0, except the last stream's channel mode.
  const struct {
    const char* command;
    std::int32_t result;
  } after[] = {{"bstatus", 0},    {"bitrate", 0},  {"layer", 0},      {"samplerate", 0},
               {"totalbytes", 0}, {"posicao", 0},  {"vbr", 0},        {"seconds", 0},
               {"getlenmp3", 0},  {"getlengs", 0}, {"segposicao", 0}, {"getsecpor", 0},
               {"mode", 3}};
  for (const auto& q : after) EXPECT_EQ(cmd(q.command), q.result) << q.command;
  for (const char* command : {"gettimeplay", "getlenstring"}) {
    GuardedBuffer buffer;
    EXPECT_EQ(cmd(command, buffer.arg()), 15);
    EXPECT_EQ(buffer.text(), "00:00:00") << command;
  }

  // A new session's "test1" shows the previous stream's facts until its first frame.
  const Mp3& short_file = mp3(1);
  EXPECT_EQ(cmd("test1", text(short_file.path), text("-onull:"), text("x")), 1);
  EXPECT_EQ(cmd("bitrate"), 320);
  EXPECT_EQ(cmd("samplerate"), 44100);
  EXPECT_EQ(cmd("layer"), 2);
  EXPECT_EQ(cmd("totalbytes"), file.size);
  EXPECT_EQ(cmd("test2", text("x")), 1);
  EXPECT_EQ(cmd("test3", 3), 1);
  ASSERT_TRUE(wait_idle());
}

double rms(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (std::int16_t s : samples) sum += double(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// "setreplaygain" levels the sessions started after it: conversions only when asked, and a
// file without values by the pre-amplification.
TEST_F(SessionConversion, SetreplaygainLevelsConversionsOnlyWhenAsked) {
  TempDir dir;
  const std::string tagged = dir.file("tagged.mp3");
  test::write_tagged(tagged, test::Id3v24().txxx("REPLAYGAIN_TRACK_GAIN", "-6.00 dB").render(),
                     mp3(1).path);
  const test::Wav plain = reference_decode(tagged, dir.file("plain.wav"), true);
  int n = 0;
  auto convert = [&](const std::string& file) {
    const std::string wav = dir.file("out" + std::to_string(n++) + ".wav");
    EXPECT_EQ(start_session({file, "-owav:" + wav, "-d"}), 1);
    EXPECT_TRUE(wait_idle());
    return test::read_wav(wav);
  };
  auto level = [&](const test::Wav& wav) {
    return 20 * std::log10(rms(wav.samples16()) / rms(plain.samples16()));
  };

  EXPECT_EQ(cmd("setreplaygain", 1, -300, 0), 1);
  EXPECT_TRUE(convert(tagged).data == plain.data) << "a conversion was levelled unasked";
  EXPECT_EQ(cmd("setreplaygain", 1, -300, 1), 1);
  EXPECT_NEAR(level(convert(tagged)), -6.00, 0.05);
  EXPECT_NEAR(level(convert(mp3(1).path)), -3.00, 0.05) << "the pre-amplification";
  EXPECT_EQ(cmd("setreplaygain", 2, -99999, 1), 2);
  EXPECT_NEAR(level(convert(tagged)), -6.00, 0.05) << "album mode takes the track's gain";
  EXPECT_EQ(cmd("setreplaygain", 7, 0, 1), 0) << "an unknown mode is off";
  EXPECT_TRUE(convert(tagged).data == plain.data);
}

// A conversion of two files draws status lines and debug lines (the trace shows them); its
// log holds the other lines, whole, in order, and each only until it is read.
TEST_F(SessionConversion, ReadlogGivesTheSessionsCompleteLinesOnce) {
  const Mp3 &first = mp3(1), &second = mp3(2);
  TempDir dir;
  FdCapture trace(2);
  ASSERT_EQ(start_session({first.path, "-owav:" + dir.file("out.wav"), second.path}), 1);
  const std::int32_t session = latest_session();
  ASSERT_TRUE(wait_idle());
  const std::string traced = trace.text();
  ASSERT_NE(traced.find(" kbps"), std::string::npos) << "no status line drawn:\n" << traced;
  ASSERT_NE(traced.find("argv1 "), std::string::npos) << "no debug line written:\n" << traced;

  char buffer[4096];
  auto read = [&](std::size_t size) {
    const std::int32_t n =
        cmd("readlog", session, reinterpret_cast<intptr_t>(buffer), intptr_t(size));
    EXPECT_EQ(std::strlen(buffer), std::size_t(n)) << "the answer is the length read";
    return std::string(buffer, std::size_t(n));
  };
  // A line longer than the whole buffer is cut to fit (the version line, here); otherwise
  // only the whole lines that fit are taken, the rest waits.
  EXPECT_EQ(read(8), "raved3\n");
  const std::string opened = ">> " + first.path + "\n";
  EXPECT_EQ(read(opened.size() + 20), opened);
  const std::string rest = read(sizeof buffer);
  EXPECT_EQ(read(sizeof buffer), "") << "lines read are gone";

  const std::vector<std::string> lines = whole_lines(rest);
  ASSERT_EQ(lines.size(), 3u) << rest;
  EXPECT_NE(lines[0].find(" frames decoded ("), std::string::npos) << rest;
  EXPECT_EQ(lines[1], ">> " + second.path + "\n");
  EXPECT_NE(lines[2].find(" frames decoded ("), std::string::npos) << rest;
  EXPECT_NE(lines[0], lines[2]) << "the two files' summaries";
  for (const char* unlogged : {"\r", " kbps", "argc", "argv"})
    EXPECT_EQ(rest.find(unlogged), std::string::npos) << unlogged << " in the log:\n" << rest;
  for (const std::string& line : lines)
    EXPECT_NE(traced.find(line), std::string::npos) << "not a line the session wrote: " << line;
}

// The number and text of each way a session ends; the text is cut to the caller's buffer.
TEST_F(SessionConversion, SessionresultTellsHowEachSessionEnded) {
  const Mp3& file = mp3(1);
  TempDir dir;
  const std::string noise = dir.file("noise.mp3"), missing = dir.file("missing.mp3"),
                    nowhere = dir.file("no/folder/out.wav");
  test::write_noise(noise, 20000);
  const struct {
    const char* what;
    std::string input, output;
    std::int32_t outcome;
    std::string text;  // empty: the summary, the log's last line
  } cases[] = {
      {"converted to the end", file.path, dir.file("whole.wav"), 1, ""},
      {"random bytes", noise, dir.file("noise.wav"), 5, noise + ": no MPEG audio frames found"},
      {"a missing input", missing, dir.file("missing.wav"), 4,
       missing + ": No such file or directory"},
      {"an output in a missing folder", file.path, nowhere, 6,
       nowhere + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(start_session({c.input, "-owav:" + c.output}), 1);
    const std::int32_t session = latest_session();
    ASSERT_TRUE(wait_idle());
    const std::vector<std::string> lines = whole_lines(read_log(session));
    ASSERT_FALSE(lines.empty());
    const std::string text =
        c.text.empty() ? lines.back().substr(0, lines.back().size() - 1) : c.text;
    const Result result = session_result(session);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.text, text);
    if (c.text.empty()) {
      EXPECT_NE(text.find(" frames decoded ("), std::string::npos) << text;
    }
    GuardedBuffer cut;
    EXPECT_EQ(cmd("sessionresult", session, cut.arg(), 32), c.outcome);
    EXPECT_EQ(cut.text(), text.substr(0, 31));
    EXPECT_TRUE(cut.untouched_from(32)) << "written past the 32 bytes";
  }

  // Nothing while a session runs; closed once bclose ended it.
  ASSERT_NO_FATAL_FAILURE(start_held_null_session(file));
  const std::int32_t held = latest_session();
  ASSERT_TRUE(wait_held());
  EXPECT_EQ(session_result(held).outcome, 0);
  EXPECT_EQ(cmd("bclose"), 1);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(session_result(held).outcome, 2);
}

// What the function given to "setendnotify" saw each time it was called.
struct EndNotice {
  std::thread::id thread;
  std::int32_t status = -1, session = 0, outcome = -1;
  std::vector<std::uint32_t> heard;  // the capture's audible frames at that moment
};

struct EndNotices {
  std::mutex mutex;
  std::vector<EndNotice> seen;
  std::string capture;  // the disk driver's file, or empty

  static void note(void* user) {
    auto& notices = *static_cast<EndNotices*>(user);
    EndNotice notice;
    notice.thread = std::this_thread::get_id();
    notice.status = cmd("bstatus");
    notice.session = latest_session();
    notice.outcome = session_result(notice.session).outcome;
    const std::lock_guard lock(notices.mutex);
    if (!notices.capture.empty()) notice.heard = audible(read_capture(notices.capture));
    notices.seen.push_back(std::move(notice));
  }
  std::vector<EndNotice> taken() {
    const std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
};

// The end notification comes once per session, on that session's own thread, when its end
// is published: the status has fallen and its result is there, and a playback's device has
// played the whole file by then, so the control can raise Finished at once. 0 removes it.
TEST_F(SessionEnd, SetendnotifyCallsItsFunctionOnceEachSessionsEndIsPublished) {
  const Mp3& file = mp3(1);
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  const std::vector<std::uint32_t> whole =
      audible(reference_decode(file.path, dir.file("reference.wav"), true).data);
  EndNotices notices;
  ASSERT_EQ(cmd("setendnotify", reinterpret_cast<intptr_t>(&EndNotices::note),
                reinterpret_cast<intptr_t>(&notices)),
            1);
  struct Removal {
    ~Removal() { cmd("setendnotify", 0, 0); }
  } removal;

  const struct {
    const char* what;
    std::vector<std::string> args;
    bool held;   // started held, then closed
    bool plays;  // on the sound device
    std::int32_t outcome;
  } cases[] = {
      {"converted", {file.path, "-owav:" + dir.file("out.wav")}, false, false, 1},
      {"a missing input", {dir.file("missing.mp3"), "-owav:" + dir.file("none.wav")}, false,
       false, 4},
      {"held, then closed", {file.path, "-onull:", "--tty-control", "-q"}, true, false, 2},
      {"played to its end", {file.path, "-d", "-q"}, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(capture);
    const ScopedEnv audio = disk_audio(capture);
    {
      const std::lock_guard lock(notices.mutex);
      notices.capture = c.plays ? capture : "";
    }
    cmd("setcontrolplayer", c.held ? 1 : 0);
    ASSERT_EQ(start_session(c.args), 1);
    const std::int32_t session = latest_session();
    if (c.held) {
      ASSERT_TRUE(wait_held());
      EXPECT_TRUE(notices.taken().empty()) << "a notice while the session runs";
      EXPECT_EQ(cmd("bclose"), 1);
    }
    ASSERT_TRUE(wait_idle(20s));
    ASSERT_TRUE(wait_until(
        [&] {
          const std::lock_guard lock(notices.mutex);
          return !notices.seen.empty();
        },
        5s));
    std::this_thread::sleep_for(50ms);  // time for a second notice, should one come
    const std::vector<EndNotice> seen = notices.taken();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[0].session, session);
    EXPECT_EQ(seen[0].status, 0) << "the status had not fallen";
    EXPECT_EQ(seen[0].outcome, c.outcome) << "the result was not published";
    if (c.plays) {
      EXPECT_TRUE(seen[0].heard == whole) << "the device had not played the whole file: "
                                          << seen[0].heard.size() << " of " << whole.size()
                                          << " audible frames";
    }
  }

  ASSERT_EQ(cmd("setendnotify", 0, 0), 1);
  cmd("setcontrolplayer", 0);
  ASSERT_EQ(start_session({file.path, "-onull:"}), 1);
  ASSERT_TRUE(wait_idle());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(notices.taken().empty()) << "called after its removal";
}

// ---------------------------------------------------------------------------------------
// Playback on SDL's disk driver

// Each callback of the device plays 2048 frames (about 46 ms at 44100 Hz); what was
// mixed when a pause came may still be written, one or two callbacks' worth.
constexpr std::size_t kPauseSlack = 3 * 2048 * kFrameBytes;

TEST_F(SessionPlayback, PauseStopsTheSoundAtOnceAndBresumeContinuesIt) {
  const Mp3& file = mp3(1);
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  const test::Wav reference = reference_decode(file.path, dir.file("reference.wav"), true);
  const ScopedEnv audio = disk_audio(capture);

  ASSERT_EQ(start_session({file.path, "-d", "-q"}), 1);
  // Half a second of sound first.
  ASSERT_TRUE(wait_until(
      [&] {
        const Bytes heard = read_capture(capture);
        const auto first = std::find_if(heard.begin(), heard.end(), [](auto b) { return b; });
        return first != heard.end() && heard.end() - first > long(kSecondBytes / 2);
      },
      10s));

  EXPECT_EQ(cmd("pause"), 1);
  const std::int64_t paused_at = file_size(capture);
  std::this_thread::sleep_for(700ms);
  const Bytes while_paused = read_capture(capture);
  EXPECT_TRUE(all_silent(while_paused, std::size_t(paused_at) + kPauseSlack))
      << "sound after the pause";
  EXPECT_EQ(cmd("bstatus"), 1);

  EXPECT_EQ(cmd("bresume"), 1);
  ASSERT_TRUE(wait_idle(20s));
  const Bytes heard = read_capture(capture);
  EXPECT_GE(test::longest_inner_silence(heard, kFrameBytes), std::size_t(44100 * 5 / 10))
      << "no pause in the sound";
  EXPECT_TRUE(audible(heard) == audible(reference.data))
      << "what was heard is not the whole file in order";
}

// A session started held hands its first frame to the output, which keeps it in its
// buffer: the device hears nothing until the session is released.
// Without a name "readtag" reads the file the running session opened, a held one's too,
// until the session ends.
TEST_F(SessionCommands, ReadtagWithoutANameReadsTheRunningSessionsFile) {
  TempDir dir;
  const std::string file = dir.file("held.mp3");
  test::write_tagged(file, test::Id3v24().text("TIT2", {"Held"}).render(), mp3(1).path);
  ASSERT_EQ(cmd("setcontrolplayer", 1), 1);
  ASSERT_EQ(start_session({file, "-onull:", "--tty-control", "-q"}), 1);
  // From the moment the session has opened its file.
  ASSERT_TRUE(wait_until([] { return cmd("readtag", 0, 0, 0) >= 0; }, 10s));
  const std::vector<char> named = read_tag(file.c_str());
  EXPECT_EQ(tag_entries(named), (std::map<std::string, std::string>{{"title", "Held"}}));
  EXPECT_EQ(read_tag(""), named);
  EXPECT_EQ(read_tag(nullptr), named);
  EXPECT_EQ(cmd("bclose"), 1);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(cmd("readtag", 0, 0, 0), -1) << "the session has ended";
}

TEST_F(SessionPlayback, APreparedHoldHandsOneFrameToTheOutput) {
  const Mp3& file = mp3(1);
  const struct {
    const char* then;
    bool plays;
  } cases[] = {{"bclose", false}, {"bresume", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.then);
    TempDir dir;
    const std::string capture = dir.file("capture.raw");
    const ScopedEnv audio = disk_audio(capture);
    EXPECT_EQ(cmd("setcontrolplayer", 1), 1);
    ASSERT_EQ(start_session({file.path, "-q"}), 1);
    ASSERT_TRUE(wait_held());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listed("play_framecount"), 1);
    EXPECT_TRUE(all_silent(read_capture(capture), 0)) << "the device played while held";
    EXPECT_EQ(cmd("bstatus"), 1);

    const auto released_at = Clock::now();
    EXPECT_EQ(cmd(c.then), 1);
    if (c.plays) {
      EXPECT_TRUE(wait_until([] { return listed("play_framecount") > 40; }, 5s));
      EXPECT_TRUE(wait_until([&] { return !all_silent(read_capture(capture), 0); }, 5s));
      EXPECT_EQ(cmd("bstatus"), 1);
      EXPECT_EQ(cmd("bclose"), 1);
      EXPECT_TRUE(wait_idle(2s));
    } else {
      EXPECT_TRUE(wait_idle(500ms)) << "still running 500 ms after bclose";
      EXPECT_LT(Clock::now() - released_at, 500ms);
      EXPECT_TRUE(all_silent(read_capture(capture), 0));
    }
  }
}

// A held session waits for its release instead of looking again every 100 ms: released by
// "bresume", it decodes on at once. Timed from the release to its next frame, over releases
// at different moments; the median, since a loaded machine delays a few.
TEST_F(SessionPlayback, AReleasedHoldDecodesOnAtOnce) {
  const Mp3& file = mp3(1);
  const ScopedEnv audio = disk_audio("/dev/null");
  std::vector<double> delays_ms;
  for (const auto held_for : {30ms, 55ms, 80ms, 105ms, 130ms}) {
    SCOPED_TRACE(std::to_string(held_for.count()) + " ms held");
    EXPECT_EQ(cmd("setcontrolplayer", 1), 1);
    ASSERT_EQ(start_session({file.path, "-q"}), 1);
    ASSERT_TRUE(wait_held());
    std::this_thread::sleep_for(held_for);
    const auto released = Clock::now();
    EXPECT_EQ(cmd("bresume"), 1);
    ASSERT_TRUE(wait_until([] { return listed("play_framecount") > 1; }, 5s));
    delays_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - released).count());
    EXPECT_EQ(cmd("bclose"), 1);
    ASSERT_TRUE(wait_idle(2s));
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  EXPECT_LT(delays_ms[2], 25.0) << "from the release to the next frame (ms): " << delays_ms.front()
                                << " .. " << delays_ms.back();
}

TEST_F(SessionPlayback, StopAndAnUnknownRequestLeaveTheSessionPlaying) {
  const Mp3& file = mp3(5);
  const ScopedEnv audio = disk_audio("/dev/null");
  ASSERT_EQ(start_session({file.path, "-q"}), 1);
  ASSERT_TRUE(wait_until([] { return listed("play_framecount") > 0; }, 5s));
  const struct {
    const char* command;
    std::int32_t arg, result;
  } cases[] = {{"stop", 0, 1}, {"setcontrolplayer", 7, 7}, {"stop", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const long before = listed("play_framecount");
    EXPECT_EQ(cmd(c.command, c.arg), c.result);
    EXPECT_TRUE(wait_until([&] { return listed("play_framecount") > before + 20; }, 5s))
        << "the session stopped playing";
    EXPECT_EQ(cmd("bstatus"), 1);
  }
  EXPECT_EQ(cmd("bclose"), 1);
  EXPECT_TRUE(wait_idle(2s));
}

// After "setpospor" in a constant-bitrate file of more than 500000 bytes, "seconds" follows
// the file position, while the decode timer runs on as if nothing had happened.
TEST_F(SessionPlayback, PercentageSeekMovesThePositionAndSecondsFollowIt) {
  const Mp3& file = mp3(5);  // 20 s, 800000 bytes
  ASSERT_GT(file.size, 500000);
  const ScopedEnv audio = disk_audio("/dev/null");
  ASSERT_EQ(start_session({file.path, "-q"}), 1);
  ASSERT_TRUE(wait_until([] { return cmd("bitrate") == 320 && cmd("posicao") > 0; }, 5s));
  EXPECT_EQ(cmd("totalbytes"), file.size);
  EXPECT_LE(std::abs(cmd("seconds") - listed("nsecs")), 1) << "before a seek: the decode timer";

  EXPECT_NEAR(cmd("setpospor", 50), file.size / 2, 1);
  const std::int32_t half = file.size / 2 / kBytesPerSecond;
  ASSERT_TRUE(wait_until([&] { return cmd("segposicao") >= half; }, 6s))
      << "the position did not move";
  EXPECT_GE(cmd("posicao"), file.size / 2);
  const std::int32_t position = cmd("segposicao");
  const std::int32_t elapsed = cmd("seconds");
  const long timer = listed("nsecs");
  EXPECT_GE(elapsed, position - 3);
  EXPECT_LE(elapsed, position + 1);
  EXPECT_GT(elapsed, timer + 2) << "seconds kept to the decode timer";
  const std::int32_t percent = cmd("getsecpor");
  EXPECT_GE(percent, 40);
  EXPECT_LE(percent, 65);

  EXPECT_EQ(cmd("bclose"), 1);
  EXPECT_TRUE(wait_idle(2s));
}

// A request is taken at the decode loop's next refill; a held session refills nothing, so
// the requests placed meanwhile are still pending when it is released.
TEST_F(SessionPlayback, SeekfileZeroWithdrawsAPendingRequest) {
  const Mp3& file = mp3(1);  // 4 s, 160000 bytes
  TempDir dir;
  const test::Wav reference = reference_decode(file.path, dir.file("reference.wav"), true);
  const std::vector<std::uint32_t> whole = audible(reference.data);
  const struct {
    const char* what;
    std::vector<std::int32_t> requests;
    bool skips;
  } cases[] = {
      {"withdrawn", {100000, 0}, false},
      {"kept", {100000}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string capture = dir.file("capture" + std::to_string(++n) + ".raw");
    const ScopedEnv audio = disk_audio(capture, 3);
    EXPECT_EQ(cmd("setcontrolplayer", 1), 1);
    ASSERT_EQ(start_session({file.path, "-d", "-q"}), 1);
    ASSERT_TRUE(wait_held());
    for (const std::int32_t offset : c.requests) EXPECT_EQ(cmd("seekfile", offset), 0);
    EXPECT_EQ(cmd("bresume"), 1);
    ASSERT_TRUE(wait_idle(20s));

    const std::vector<std::uint32_t> heard = audible(read_capture(capture));
    if (!c.skips) {
      EXPECT_TRUE(heard == whole) << "heard " << heard.size() << " frames of " << whole.size();
      continue;
    }
    // Bytes 80000 to 100000 (half a second) were never decoded; the rest was heard.
    ASSERT_LT(heard.size() + 44100 / 3, whole.size());
    const std::size_t edge = 44100 / 4;
    EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + long(edge), whole.begin()));
    EXPECT_TRUE(std::equal(heard.end() - long(edge), heard.end(), whole.end() - long(edge)));
  }
}

// A seek request that its session never took (closed first, or its input already at the
// end) ends with it: the next session converts the whole file. One placed while no session
// runs, between the staging and the start, is taken by the session that starts.
TEST_F(SessionPlayback, ASeekRequestEndsWithTheSessionItWasPlacedIn) {
  const Mp3& file = mp3(1);  // 4 s, 160000 bytes
  TempDir dir;
  const std::size_t whole =
      reference_decode(file.path, dir.file("reference.wav"), false).data.size();
  constexpr std::size_t kMp3FrameBytes = 1152 * kFrameBytes;  // decoded from one MPEG frame
  const std::int32_t half = file.size / 2;
  const struct {
    const char* what;
    std::function<void()> earlier;  // a session during which the request is placed
    std::int32_t staged_seek;       // placed between the staging and the start; 0 none
    std::size_t converted;          // the data bytes of the conversion that follows,
    std::size_t slack;              // give or take this many
  } cases[] = {
      {"closed while held",
       [&] {
         ASSERT_NO_FATAL_FAILURE(start_held_null_session(file));
         ASSERT_TRUE(wait_held());
         EXPECT_EQ(cmd("setpospor", 50), half);
         EXPECT_EQ(cmd("bclose"), 1);
       },
       0, whole, 0},
      {"its input at the end",
       [&] {
         // Twice as long as the converted file, so that the frame count the conversion
         // before left published cannot pass for this session's.
         const Mp3& played = mp3(2);
         const long frames = long(2 * whole / kMp3FrameBytes);
         const ScopedEnv audio = disk_audio("/dev/null");
         EXPECT_EQ(cmd("setcontrolplayer", 0), 0);
         ASSERT_EQ(start_session({played.path, "-q"}), 1);
         // Every frame decoded: the input has met its end and is read no more, while the
         // device still plays seconds of them.
         ASSERT_TRUE(wait_until([&] { return listed("play_framecount") == frames; }, 20s));
         EXPECT_EQ(cmd("setpospor", 10), played.size / 10);
         EXPECT_EQ(cmd("bstatus"), 1) << "the session ended before the request was placed";
         long most = frames;
         ASSERT_TRUE(wait_until(
             [&] {
               most = std::max(most, listed("play_framecount"));
               return cmd("bstatus") == 0;
             },
             30s));
         EXPECT_EQ(most, frames) << "the session took the request";
       },
       0, whole, 0},
      // Where the seek lands inside an MPEG frame, that frame is not decoded.
      {"placed with no session running", [] {}, half, whole / 2, 2 * kMp3FrameBytes},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.earlier();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(listed("seek"), 0) << "the request outlived its session";
    const std::string wav = dir.file("converted" + std::to_string(++n) + ".wav");
    const auto place_seek = [&] {
      if (c.staged_seek != 0) {
        EXPECT_EQ(cmd("seekfile", c.staged_seek), 0);
      }
    };
    ASSERT_EQ(start_session({file.path, "-owav:" + wav}, place_seek), 1);
    ASSERT_TRUE(wait_idle());
    const std::size_t got = test::read_wav(wav).data.size();
    EXPECT_LE(got, c.converted + c.slack);
    EXPECT_GE(got + c.slack, c.converted);
  }
}

// A request placed while no session runs is for the next session: when that one ends before
// it reads its input (it cannot open its output, or its input), the request ends with it
// rather than moving a later session.
TEST_F(SessionPlayback, ASeekRequestForASessionThatFailsAtOnceEndsWithIt) {
  const Mp3& file = mp3(1);
  TempDir dir;
  const std::size_t whole =
      reference_decode(file.path, dir.file("reference.wav"), false).data.size();
  const struct {
    const char* what;
    std::string input, output;
    std::int32_t outcome;
  } failing[] = {
      {"its output in a missing folder", file.path, dir.file("no/folder/out.wav"), 6},
      {"its input missing", dir.file("missing.mp3"), dir.file("missing.wav"), 4},
  };
  int n = 0;
  for (const auto& c : failing) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cmd("seekfile", file.size / 2), 0);
    ASSERT_EQ(start_session({c.input, "-owav:" + c.output}), 1);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(session_result(latest_session()).outcome, c.outcome);
    EXPECT_EQ(listed("seek"), 0) << "the request outlived the session it was for";

    const std::string wav = dir.file("converted" + std::to_string(++n) + ".wav");
    ASSERT_EQ(start_session({file.path, "-owav:" + wav}), 1);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(test::read_wav(wav).data.size(), whole) << "a later session was moved";
    cmd("seekfile", 0);
  }
}

// ---------------------------------------------------------------------------------------
// The child of the load and unload test

int load_cycle(const char* mp3_path) {
  void* engine = dlopen(RAVED3_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (engine == nullptr) return 2;
  const auto entry = reinterpret_cast<Interface1>(dlsym(engine, "interface1"));
  if (entry == nullptr) return 3;
  auto call = [&](const char* command, intptr_t arg2 = 0, intptr_t arg3 = 0, intptr_t arg4 = 0) {
    return entry(command, arg2, arg3, arg4);
  };
  call("test1", text(mp3_path), text("-onull:"), text("-q"));
  call("test2", text("x"));
  if (call("test3", 4) != 1) return 4;
  const auto deadline = Clock::now() + 30s;
  while (call("bstatus") != 0) {
    if (Clock::now() > deadline) return 5;
    std::this_thread::sleep_for(1ms);
  }
  // The session thread still returns through engine code after the status falls.
  std::this_thread::sleep_for(50ms);
  return dlclose(engine) == 0 ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
  return raved3::test::tests_or_child(argc, argv, "--load-cycle", 1,
                                      [](const auto& args) { return load_cycle(args[0].c_str()); });
}
