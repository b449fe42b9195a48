// What polling the engine costs: "bstatus" and "getsecpor" sent through interface1, as
// the control's timer sends them, while a session decodes a long file to the null output
// on its own thread. Each run makes the given number of calls of one command; the median
// of the runs is reported in nanoseconds per call.
//
//   engine_calls                          1,000,000 calls per run, 5 runs
//   engine_calls --calls N --runs R       other counts
//   engine_calls --no-target              report only; do not fail above the target
//
// The input is made with lame in a temporary folder: ten seconds of tones and noise at
// 128 kbit/s without the bit reservoir, repeated end to end into ten minutes. Exits 1
// when a command answers wrongly or, unless --no-target, a median is not under 100 ns.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Interface1 = std::int32_t (*)(const char*, intptr_t, intptr_t, intptr_t);

constexpr double kTargetNs = 100;
constexpr int kRate = 44100;
constexpr int kSeconds = 10;
constexpr int kCopies = 60;  // ten minutes: a session outlives several runs

// Where the report goes: standard output as it was before the session's own output
// (the player's lines and summary) was sent to /dev/null.
std::FILE* report = stdout;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(report, "engine_calls: %s\n", what.c_str());
  std::exit(2);
}

// A temporary folder, removed with its files at exit.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "raved3-engine-calls-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void put_le(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(char((value >> (8 * i)) & 0xFF));
}

// Tones and noise as a 16-bit stereo WAV file, encoded once and repeated into a long stream.
std::string make_input(const TempDir& dir) {
  const fs::path wav = dir.path / "tones.wav", one = dir.path / "tones.mp3",
                 joined = dir.path / "long.mp3";
  {
    constexpr std::uint32_t data_bytes = kRate * kSeconds * 4;
    std::ofstream out(wav, std::ios::binary);
    out.write("RIFF", 4);
    put_le(out, 36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 2, 2);
    put_le(out, kRate, 4);
    put_le(out, kRate * 4, 4);
    put_le(out, 4, 2);
    put_le(out, 16, 2);
    out.write("data", 4);
    put_le(out, data_bytes, 4);
    std::uint32_t noise = 1;
    for (int i = 0; i < kRate * kSeconds; ++i) {
      const double t = double(i) / kRate;
      for (const double hz : {440.0, 660.0}) {
        noise = noise * 1664525u + 1013904223u;
        const double hiss = (double(noise >> 8) / double(1 << 24) - 0.5) * 0.1;
        const double s = 0.4 * std::sin(2 * std::numbers::pi * hz * t) + hiss;
        put_le(out, std::uint16_t(std::int16_t(std::lround(s * 32767))), 2);
      }
    }
  }
  if (!run({LAME_PROGRAM, "--quiet", "-m", "s", "-b", "128", "--cbr", "-t", "--nores", wav.string(),
            one.string()}))
    fail("lame could not encode the input");
  std::ifstream in(one, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(joined, std::ios::binary);
  for (int i = 0; i < kCopies; ++i) out.write(bytes.data(), std::streamsize(bytes.size()));
  return joined.string();
}

struct Engine {
  void* handle = nullptr;
  Interface1 call = nullptr;
  std::string input;

  // A conversion to the null output, started unless one is already running.
  bool ensure_session() {
    if (call("bstatus", 0, 0, 0) == 1) return true;
    call("test1", reinterpret_cast<intptr_t>(input.c_str()), reinterpret_cast<intptr_t>("-onull:"),
         reinterpret_cast<intptr_t>("x"));
    call("test2", reinterpret_cast<intptr_t>("x"), 0, 0);
    call("test3", 3, 0, 0);
    // Running once the first frame has been published.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (call("bitrate", 0, 0, 0) == 0) {
      if (call("bstatus", 0, 0, 0) == 0 || Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

struct Measurement {
  double ns_per_call = 0;
  bool answered_right = true;
};

// One run: `calls` calls of the command, timed as a whole. Every answer must lie in
// [low, high].
Measurement measure(const Engine& engine, const char* command, long calls, std::int32_t low,
                    std::int32_t high) {
  std::int32_t lowest = INT32_MAX, highest = INT32_MIN;
  const auto start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    const std::int32_t answer = engine.call(command, 0, 0, 0);
    lowest = std::min(lowest, answer);
    highest = std::max(highest, answer);
  }
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start);
  Measurement m;
  m.ns_per_call = elapsed.count() / double(calls);
  m.answered_right = lowest >= low && highest <= high;
  return m;
}

long number_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) fail(std::string("missing number after ") + argv[i]);
  const long n = std::strtol(argv[++i], nullptr, 10);
  if (n < 1) fail(std::string("not a positive number: ") + argv[i]);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 1000000, runs = 5;
  bool enforce = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--calls")
      calls = number_after(i, argc, argv);
    else if (arg == "--runs")
      runs = number_after(i, argc, argv);
    else if (arg == "--no-target")
      enforce = false;
    else
      fail("unknown argument " + std::string(arg) + " (--calls N, --runs R, --no-target)");
  }

  const TempDir dir;
  Engine engine;
  engine.input = make_input(dir);
  engine.handle = dlopen(RAVED3_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (engine.handle == nullptr) fail(std::string("cannot load the engine: ") + dlerror());
  engine.call = reinterpret_cast<Interface1>(dlsym(engine.handle, "interface1"));
  if (engine.call == nullptr) fail("the engine has no interface1");

  // The session's own output would mix with the report.
  std::fflush(stdout);
  report = fdopen(dup(STDOUT_FILENO), "w");
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);

  struct Command {
    const char* name;
    std::int32_t low, high;  // what it may answer while the session decodes
  };
  const Command commands[] = {{"bstatus", 1, 1}, {"getsecpor", 0, 100}};
  std::fprintf(report,
               "engine_calls: %ld calls per run, median of %ld runs, while a session "
               "decodes to the null output\n",
               calls, runs);
  bool ok = true;
  for (const Command& command : commands) {
    std::vector<double> results;
    for (int attempt = 0; long(results.size()) < runs; ++attempt) {
      if (attempt > runs * 3) fail("the session keeps ending during the runs");
      if (!engine.ensure_session()) fail("cannot start a session");
      const Measurement m = measure(engine, command.name, calls, command.low, command.high);
      // A run counts only when the session decoded from its start to its end.
      if (engine.call("bstatus", 0, 0, 0) != 1) continue;
      if (!m.answered_right) {
        std::fprintf(report, "  %-10s answered outside %d..%d\n", command.name, command.low,
                     command.high);
        ok = false;
        break;
      }
      results.push_back(m.ns_per_call);
    }
    if (results.empty()) continue;
    std::sort(results.begin(), results.end());
    const double median = results[results.size() / 2];
    const bool under = median < kTargetNs;
    std::fprintf(
        report, "  %-10s %7.1f ns per call (runs %.1f .. %.1f; target under %.0f ns: %s)\n",
        command.name, median, results.front(), results.back(), kTargetNs, under ? "ok" : "over");
    if (enforce && !under) ok = false;
  }

  // A conversion runs to the end of its input whatever is requested: wait for it, so
  // that it does not outlive the engine at exit.
  while (engine.call("bstatus", 0, 0, 0) == 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::fclose(report);
  return ok ? 0 : 1;
}
