// seek_latency: how soon a seek is heard at a sound server's sink, and how far the position a
// player tells is from what the sink plays. The sink's monitor is recorded with parec (at 10 ms
// latency, as the sound-server tests record it) while a player plays a file and seeks. The
// sink runs on this program's clock, so the blocks' arrival times place every recorded frame
// on it; their median is taken, so a recorder that the machine's load holds up now and then
// moves no figure. The monitor hands a frame over as the null sink renders it, a few ms before
// the server counts it played: a position that follows the server's latency report reads
// that much behind here, the same for every player.
//
//   seek_latency --player exact|percent|mpg123 --monitor SOURCE [--seeks N]
//
//   exact     class RAVED3: SeekMP3Milliseconds, and GetPositionMilliseconds
//   percent   class RAVED3: SetPlaybackPercentPosition, and GetPositionMilliseconds
//   mpg123    mpg123 -R -o pulse, its remote control on standard input: "JUMP <seconds>s",
//             and "SAMPLE" (the sample position it answers)
//
// The input, made with lame in a temporary folder: 10 s of quiet noise, then 10 s of a loud
// tone with noise. Each of the N seeks (default 10) first goes to the quiet half and waits
// until it is heard, then, at a moment spread over 100 ms, to the loud half: the time from the
// call to the first loud sample the sink plays is the latency. 400 ms after the call (or 300
// ms after the new sound, when it came later) the player is asked for its position, and the
// frames the sink played at that moment are found in the player's own decoding of the file
// (raved3 decode -d, mpg123 -s): the position error is what the player said less that.
//
// Prints one line per seek, tab-separated: latency ms, position error ms (signed: positive
// when the player is ahead of what is heard), and when the call came, in seconds after the
// player's first sound. Exits 1 when a seek is not heard within 10 s or what the sink played
// is not in the player's decoding, 2 on a usage or set-up error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "raved3/raved3.hpp"
#include "report_streams.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace {

using raved3::bench::complaints;
using raved3::bench::fail;
using raved3::bench::Failure;
using raved3::bench::report;
using raved3::bench::silence_the_process;

namespace test = raved3::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr double kHalfSeconds = 10;
constexpr int kLoud =
    8000;  // a left sample above this is the loud half; the quiet one peaks near 400
// What the recorder asks of the sink: the sound-server tests' 10 ms.
constexpr int kRecorderLatencyMs = 10;

// A program with pipes to its standard input and from its standard output (either may be
// left out); standard error goes to /dev/null. Killed and reaped when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool with_input) {
    int out[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (with_input && pipe2(in, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (with_input)
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (std::string& arg : copies) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const int spawned =
        posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (with_input) {
      close(in[0]);
      in_ = in[1];
    }
    if (spawned != 0)
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int out() const { return out_; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != ssize_t(text.size()))
      fail("the player's input is closed");
  }
  // True while it runs.
  bool running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
};

// What the sink played, from its monitor: 16-bit stereo frames, and when each block of them
// arrived.
class Recorder {
 public:
  explicit Recorder(const std::string& monitor)
      : parec_(
            {"parec", "-d", monitor, "--raw", "--format=s16le", "--rate=" + std::to_string(kRate),
             "--channels=2", "--latency-msec=" + std::to_string(kRecorderLatencyMs)},
            false) {
    thread_ = std::thread([this] { read(); });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::size_t frames() const {
    const std::lock_guard lock(mutex_);
    return left_.size();
  }
  // The frame the sink plays at moment `at`. The sink runs on this program's clock, so frame f
  // is played at start + f / rate, with start the median of what the blocks' arrivals tell
  // (the arrival less the time of the frames up to the block's end): a recorder held up now
  // and then by the machine's load delays a few blocks, not the sink.
  std::size_t sink_frame(Clock::time_point at) const {
    std::vector<double> starts;  // s on the clock
    {
      const std::lock_guard lock(mutex_);
      for (const Block& b : blocks_)
        starts.push_back(std::chrono::duration<double>(b.at.time_since_epoch()).count() -
                         double(b.end) / kRate);
    }
    if (starts.empty()) return 0;
    std::nth_element(starts.begin(), starts.begin() + long(starts.size() / 2), starts.end());
    const double played =
        std::chrono::duration<double>(at.time_since_epoch()).count() - starts[starts.size() / 2];
    return played <= 0 ? 0 : std::size_t(played * kRate);
  }
  // The first frame from `from` on whose left sample is above `level`.
  std::optional<std::size_t> first_loud(std::size_t from, int level = kLoud) const {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < left_.size(); ++i)
      if (std::abs(left_[i]) > level) return i;
    return std::nullopt;
  }
  // Just past the last loud frame from `from` on, or `from` when there is none.
  std::size_t after_last_loud(std::size_t from) const {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = left_.size(); i > from; --i)
      if (std::abs(left_[i - 1]) > kLoud) return i;
    return from;
  }
  // Frames [from, from + count) as left and right samples.
  void copy(std::size_t from, std::size_t count, std::vector<std::int16_t>& left,
            std::vector<std::int16_t>& right) const {
    const std::lock_guard lock(mutex_);
    if (from + count > left_.size()) fail("the recording is shorter than asked");
    left.assign(left_.begin() + long(from), left_.begin() + long(from + count));
    right.assign(right_.begin() + long(from), right_.begin() + long(from + count));
  }

 private:
  struct Block {
    Clock::time_point at;
    std::size_t end;  // the frames recorded with it
  };

  void read() {
    std::vector<std::uint8_t> pending;
    std::uint8_t buffer[16384];
    pollfd p{parec_.out(), POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(parec_.out(), buffer, sizeof buffer);
      if (n <= 0) return;
      const auto now = Clock::now();
      pending.insert(pending.end(), buffer, buffer + n);
      const std::size_t whole = pending.size() / 4 * 4;
      const std::lock_guard lock(mutex_);
      for (std::size_t at = 0; at < whole; at += 4) {
        left_.push_back(std::int16_t(pending[at] | pending[at + 1] << 8));
        right_.push_back(std::int16_t(pending[at + 2] | pending[at + 3] << 8));
      }
      pending.erase(pending.begin(), pending.begin() + long(whole));
      if (whole > 0) blocks_.push_back({now, left_.size()});
    }
  }

  Child parec_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::int16_t> left_, right_;
  std::vector<Block> blocks_;
  std::thread thread_;
};

// The input: quiet noise, then a loud tone with noise; the noise makes every stretch of the
// loud half unlike any other, so that a recorded stretch is found in the decoding at one place.
std::string make_input(const test::TempDir& dir) {
  test::Pcm pcm = test::noise(kRate, 2, kHalfSeconds, 0.01, 3);
  const test::Pcm loud = test::mix(test::tone(kRate, 2, kHalfSeconds, 440, 440, 0.4),
                                   test::noise(kRate, 2, kHalfSeconds, 0.1, 4));
  pcm.samples.insert(pcm.samples.end(), loud.samples.begin(), loud.samples.end());
  const std::string mp3 = dir.file("quiet-then-loud.mp3");
  test::encode_lame(pcm, mp3, "-b 192 --cbr");
  return mp3;
}

// A player's own decoding of the input, 16-bit stereo, to find what the sink played in.
struct Decoding {
  std::vector<std::int16_t> left, right;

  explicit Decoding(const std::vector<std::uint8_t>& pcm) {
    for (std::size_t at = 0; at + 4 <= pcm.size(); at += 4) {
      left.push_back(std::int16_t(pcm[at] | pcm[at + 1] << 8));
      right.push_back(std::int16_t(pcm[at + 2] | pcm[at + 3] << 8));
    }
  }

  // Where a recorded stretch begins in the decoding: every sample within `tolerance` (the
  // dither of a playback against a rounded decoding; a sound server's float mixing).
  std::optional<std::size_t> find(const std::vector<std::int16_t>& l,
                                  const std::vector<std::int16_t>& r) const {
    constexpr int tolerance = 24;
    if (l.size() > left.size()) return std::nullopt;
    for (std::size_t at = 0; at + l.size() <= left.size(); ++at) {
      std::size_t i = 0;
      while (i < l.size() && std::abs(left[at + i] - l[i]) <= tolerance &&
             std::abs(right[at + i] - r[i]) <= tolerance)
        ++i;
      if (i == l.size()) return at;
    }
    return std::nullopt;
  }
};

// One player as the measurement drives it.
class Player {
 public:
  virtual ~Player() = default;
  virtual void play(const std::string& file) = 0;
  virtual void seek(std::int32_t ms) = 0;
  // The position the player tells, in ms.
  virtual double position() = 0;
  // Lets the player work until done() holds (checked every millisecond) or the timeout passes;
  // answers whether done() held.
  virtual bool wait_until(Clock::duration timeout, const std::function<bool()>& done) = 0;
};

// class RAVED3 on a raved3::EventLoop, as in an application.
class ControlPlayer : public Player {
 public:
  explicit ControlPlayer(bool percent) : percent_(percent), control_(loop_) {
    control_.ErrorCode = [this](std::int32_t& number, std::string& description) {
      error_ = "ErrorCode " + std::to_string(number) + ": " + description;
    };
  }
  ~ControlPlayer() override {
    try {
      control_.CloseMP3();
      wait_until(5s, [&] { return !control_.GetStatusMP3(); });
    } catch (const std::exception&) {
      // The figures are out; an error on the way out changes none of them.
    }
  }
  void play(const std::string& file) override { control_.PlayMP3(file); }
  void seek(std::int32_t ms) override {
    if (length_ms_ <= 0 && (length_ms_ = control_.GetMP3LengthTime()) <= 0)
      fail("the control tells no length");
    if (percent_)
      control_.SetPlaybackPercentPosition(std::int32_t(std::lround(100.0 * ms / length_ms_)));
    else
      control_.SeekMP3Milliseconds(ms);
  }
  double position() override { return control_.GetPositionMilliseconds(); }
  bool wait_until(Clock::duration timeout, const std::function<bool()>& done) override {
    const auto deadline = Clock::now() + timeout;
    bool held = false;
    const auto check = loop_.start_timer(1, [&] {
      if (!error_.empty()) {
        loop_.quit();
      } else if (done()) {
        held = true;
        loop_.quit();
      } else if (Clock::now() > deadline) {
        loop_.quit();
      }
    });
    loop_.run();
    loop_.stop_timer(check);
    if (!error_.empty()) fail(error_);
    return held;
  }

 private:
  bool percent_;
  raved3::EventLoop loop_;
  raved3::RAVED3 control_;
  std::string error_;
  std::int32_t length_ms_ = 0;
};

// mpg123's remote control: commands on its standard input, answers ("@...") on its output.
class Mpg123Player : public Player {
 public:
  Mpg123Player() : child_({"mpg123", "-R", "-o", "pulse"}, true) {
    reader_ = std::thread([this] { read(); });
    child_.send("SILENCE");  // no @F line for every frame
  }
  ~Mpg123Player() override {
    try {
      child_.send("QUIT");
    } catch (const Failure&) {
      // It has exited already; the child's end kills and reaps it all the same.
    }
    stop_ = true;
    reader_.join();
  }
  void play(const std::string& file) override { child_.send("LOAD " + file); }
  void seek(std::int32_t ms) override {
    char command[64];
    std::snprintf(command, sizeof command, "JUMP %.3fs", ms / 1000.0);
    child_.send(command);
  }
  double position() override {
    std::unique_lock lock(mutex_);
    const std::uint64_t asked = answers_;
    child_.send("SAMPLE");
    if (!answered_.wait_for(lock, 2s, [&] { return answers_ > asked; }))
      fail("mpg123 does not answer SAMPLE");
    return sample_ * 1000.0 / kRate;
  }
  bool wait_until(Clock::duration timeout, const std::function<bool()>& done) override {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      {
        const std::lock_guard lock(mutex_);
        if (!error_.empty()) fail("mpg123: " + error_);
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  void read() {
    std::string line;
    char buffer[4096];
    pollfd p{child_.out(), POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(child_.out(), buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          line += buffer[i];
          continue;
        }
        const std::lock_guard lock(mutex_);
        if (line.starts_with("@SAMPLE ")) {
          sample_ = std::strtod(line.c_str() + 8, nullptr);
          ++answers_;
          answered_.notify_all();
        } else if (line.starts_with("@E ")) {
          error_ = line.substr(3);
        }
        line.clear();
      }
    }
  }

  Child child_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable answered_;
  std::uint64_t answers_ = 0;
  double sample_ = 0;
  std::string error_;
};

// Where in the 100 ms after the quiet half is heard seek `run` of `runs` comes, so that the
// calls fall on every phase of the sound server's and the player's periods alike.
Clock::duration phase(int run, int runs) {
  return std::chrono::microseconds(std::lround((run + 0.5) / runs * 100'000));
}

void measure(Player& player, const Recorder& recorder, const Decoding& decoding,
             const std::string& input, int seeks) {
  player.play(input);
  // Any sound at all: the quiet half's noise, above what a silent sink records.
  std::optional<std::size_t> first_sound;
  if (!player.wait_until(10s,
                         [&] { return (first_sound = recorder.first_loud(0, 64)).has_value(); }))
    fail("the player is not heard within 10 s");
  for (int run = 0; run < seeks; ++run) {
    const int offset_ms = (300 * run) % 8000;
    // To the quiet half, until 250 ms of it are heard: whatever sound comes next is the seek's.
    const auto quiet_call = Clock::now();
    player.seek(1000 + offset_ms);
    const std::size_t quiet_from = recorder.sink_frame(quiet_call);
    if (!player.wait_until(10s, [&] {
          return recorder.frames() >= recorder.after_last_loud(quiet_from) + kRate / 4 &&
                 Clock::now() > quiet_call + 300ms;
        }))
      fail("the seek to the quiet half is not heard within 10 s");
    const auto at = Clock::now() + phase(run, seeks);
    player.wait_until(1s, [&] { return Clock::now() >= at; });

    const auto call = Clock::now();
    player.seek(std::int32_t(kHalfSeconds * 1000) + 500 + offset_ms);
    const std::size_t call_frame = recorder.sink_frame(call);
    std::optional<std::size_t> heard;
    if (!player.wait_until(10s,
                           [&] { return (heard = recorder.first_loud(call_frame)).has_value(); }))
      fail("the seek to the loud half is not heard within 10 s");
    const double latency_ms = double(*heard - call_frame) * 1000 / kRate;

    // The position asked once the new sound has settled; the moment of the question is the
    // middle of the call.
    const auto settled = std::max(call + 400ms, Clock::now() + 300ms);
    player.wait_until(2s, [&] { return Clock::now() >= settled; });
    const auto asked = Clock::now();
    const double told = player.position();
    const auto answered = Clock::now();
    const auto moment = asked + (answered - asked) / 2;
    constexpr std::size_t kWindow = 1024;
    // What the sink had played at that moment ends with a stretch of the new sound.
    const std::size_t end = recorder.sink_frame(moment);
    if (end < *heard + kWindow) fail("too little of the new sound played");
    if (!player.wait_until(5s, [&] { return recorder.frames() >= end; }))
      fail("the recorder stopped");
    std::vector<std::int16_t> left, right;
    recorder.copy(end - kWindow, kWindow, left, right);
    const std::optional<std::size_t> found = decoding.find(left, right);
    if (!found) fail("what the sink played is not in the player's decoding of the file");

    const double played_ms = double(*found + kWindow) * 1000 / kRate;
    std::fprintf(report, "%.2f\t%.2f\t%.2f\n", latency_ms, told - played_ms,
                 double(call_frame - std::min(call_frame, *first_sound)) / kRate);
    std::fflush(report);
  }
}

std::string in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    const std::string candidate = std::string(rest.substr(0, colon)) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    rest.remove_prefix(std::min(colon + 1, rest.size()));
  }
  throw std::runtime_error(program + " is not installed");
}

}  // namespace

int main(int argc, char** argv) {
  std::string player_kind, monitor;
  int seeks = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--player" && i + 1 < argc) {
      player_kind = argv[++i];
    } else if (arg == "--monitor" && i + 1 < argc) {
      monitor = argv[++i];
    } else if (arg == "--seeks" && i + 1 < argc) {
      seeks = std::atoi(argv[++i]);
    } else {
      player_kind.clear();
      break;
    }
  }
  if ((player_kind != "exact" && player_kind != "percent" && player_kind != "mpg123") ||
      monitor.empty() || seeks < 1) {
    std::fprintf(
        stderr, "usage: seek_latency --player exact|percent|mpg123 --monitor SOURCE [--seeks N]\n");
    return 2;
  }

  signal(SIGPIPE, SIG_IGN);  // a player that exits fails its next command, not this program
  try {
    const test::TempDir dir;
    const std::string input = make_input(dir);
    std::vector<std::uint8_t> pcm;
    if (player_kind == "mpg123") {
      const test::RunResult decoded = test::spawn(in_path("mpg123"), {"mpg123", "-q", "-s", input});
      if (decoded.status != 0) throw std::runtime_error("mpg123 -s failed: " + decoded.err);
      pcm.assign(decoded.out.begin(), decoded.out.end());
    } else {
      const std::string raw = dir.file("decoding.raw");
      const test::RunResult decoded =
          test::run_program({"decode", "-Q", "-d", "-o", "raw:" + raw, input});
      if (decoded.status != 0) throw std::runtime_error("raved3 decode failed: " + decoded.err);
      pcm = test::read_file(raw);
    }
    const Decoding decoding(pcm);
    silence_the_process();
    // The engine is extracted into this folder.
    const test::ScopedEnv env{{"TMPDIR", dir.path()}};
    const Recorder recorder(monitor);
    std::unique_ptr<Player> player;
    if (player_kind == "mpg123")
      player = std::make_unique<Mpg123Player>();
    else
      player = std::make_unique<ControlPlayer>(player_kind == "percent");
    std::fprintf(report, "# latency ms\tposition error ms\tcall s after the first sound\n");
    measure(*player, recorder, decoding, input, seeks);
  } catch (const Failure& e) {
    std::fprintf(complaints, "seek_latency: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(complaints, "seek_latency: %s\n", e.what());
    return 2;
  }
  std::fflush(report);
  return 0;
}
