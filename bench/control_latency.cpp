// control_latency: how soon class RAVED3's controls take effect where they are heard.
// Playback goes to SDL's "disk" driver, which takes audio at a sound card's pace and writes
// each block into a capture file as it "plays" it; a watcher thread stamps every write
// (inotify), so any byte of the capture has the time the device received it.
//
//   pause     PauseMP3 until the device receives silence after the last sound
//   seek      SetPlaybackPercentPosition until audio from the new position arrives
//   close     CloseMP3 until the Finished event (and until GetStatusMP3 turns false)
//
// The input, made with lame in a temporary folder: 20 s of a tone with noise, in the left
// channel only for the first half and in the right channel only for the second, so the
// captured audio tells which half it comes from. The control runs on a raved3::EventLoop,
// as in an application.
//
//   control_latency             11 runs of each
//   control_latency --runs N    other counts
//
// Prints one line per figure: name, median, min and max in milliseconds, the number of
// runs, and what it measures (tab-separated). Exits 1 when a control's effect never shows
// within its deadline, 2 on a usage or set-up error.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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
constexpr std::uint64_t kFrameBytes = 4;  // 16-bit stereo, as the device takes the input
constexpr std::uint64_t kBytesPerSecond = kRate * kFrameBytes;
constexpr double kInputSeconds = 20;

std::string error_event;  // set by the ErrorCode handler

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The input: a 440 Hz tone with noise, left only, then the same right only.
std::string make_input(const test::TempDir& dir) {
  const test::Pcm tone = test::tone(kRate, 1, kInputSeconds / 2, 440, 440, 0.4);
  const test::Pcm hiss = test::noise(kRate, 1, kInputSeconds / 2, 0.05);
  test::Pcm pcm;
  pcm.rate = kRate;
  pcm.channels = 2;
  pcm.samples.reserve(tone.samples.size() * 4);
  for (const bool left : {true, false})
    for (std::size_t i = 0; i < tone.samples.size(); ++i) {
      const auto sound = std::int16_t(tone.samples[i] + hiss.samples[i]);
      pcm.samples.push_back(left ? sound : 0);
      pcm.samples.push_back(left ? 0 : sound);
    }
  const std::string mp3 = dir.file("left-then-right.mp3");
  // Separate stereo, so no sound leaks into the quiet channel.
  test::encode_lame(pcm, mp3, "-m s -b 128");
  return mp3;
}

// Stamps every write into the capture file: (time, size) each time its size grows.
class CaptureWatch {
 public:
  CaptureWatch(const std::string& folder, std::string name)
      : path_(folder + "/" + name), name_(std::move(name)) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_MODIFY | IN_CREATE) < 0)
      fail("inotify: cannot watch " + folder);
    thread_ = std::thread([this] { watch(); });
  }
  ~CaptureWatch() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  CaptureWatch(const CaptureWatch&) = delete;
  CaptureWatch& operator=(const CaptureWatch&) = delete;

  const std::string& path() const { return path_; }

  std::uint64_t size() const {
    const std::lock_guard lock(mutex_);
    return writes_.empty() ? 0 : writes_.back().size;
  }

  // When the file first held more than `offset` bytes, if it has yet.
  std::optional<Clock::time_point> time_past(std::uint64_t offset) const {
    const std::lock_guard lock(mutex_);
    const auto it = std::find_if(writes_.begin(), writes_.end(),
                                 [&](const Write& w) { return w.size > offset; });
    if (it == writes_.end()) return std::nullopt;
    return it->at;
  }

  // The samples from byte `from` (a frame boundary) up to the last stamped write.
  std::vector<std::int16_t> samples_from(std::uint64_t from) const {
    const std::uint64_t to = size();
    if (to <= from) return {};
    std::ifstream in(path_, std::ios::binary);
    in.seekg(std::streamoff(from));
    std::vector<char> bytes(to - from);
    in.read(bytes.data(), std::streamsize(bytes.size()));
    bytes.resize(std::size_t(in.gcount()));
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = std::int16_t(std::uint8_t(bytes[2 * i]) | std::uint8_t(bytes[2 * i + 1]) << 8);
    return samples;
  }

 private:
  struct Write {
    Clock::time_point at;
    std::uint64_t size;
  };

  void watch() {
    alignas(inotify_event) char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 20) <= 0) continue;
      bool ours = false;
      for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* at = buffer; at < buffer + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if (event->len > 0 && name_ == event->name) ours = true;
          at += sizeof(inotify_event) + event->len;
        }
      }
      if (!ours) continue;
      const auto now = Clock::now();
      struct stat st {};
      if (stat(path_.c_str(), &st) != 0) continue;
      const std::lock_guard lock(mutex_);
      if (writes_.empty() || std::uint64_t(st.st_size) > writes_.back().size)
        writes_.push_back({now, std::uint64_t(st.st_size)});
    }
  }

  std::string path_, name_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
  std::thread thread_;
};

// Runs the loop until done() holds (checked every millisecond) or the timeout passes;
// answers whether done() held.
bool run_until(raved3::EventLoop& loop, Clock::duration timeout,
               const std::function<bool()>& done) {
  const auto deadline = Clock::now() + timeout;
  bool held = false;
  const auto check = loop.start_timer(1, [&] {
    if (!error_event.empty()) {
      loop.quit();
    } else if (done()) {
      held = true;
      loop.quit();
    } else if (Clock::now() > deadline) {
      loop.quit();
    }
  });
  loop.run();
  loop.stop_timer(check);
  if (!error_event.empty()) fail(error_event);
  return held;
}

// Where in the device's block period and the control's 100 ms timer period run `run` of
// `runs` makes its call: waiting for the device to take audio leaves the program just after
// a block was written, so without an offset every call would come at the same phase.
// The offsets spread evenly over 100 ms.
void wait_phase(raved3::EventLoop& loop, int run, int runs) {
  const auto offset = std::chrono::microseconds(std::lround((run + 0.5) / runs * 100'000));
  const auto until = Clock::now() + offset;
  run_until(loop, offset + 1s, [&] { return Clock::now() >= until; });
}

// Plays on until the device has received `seconds` more audio.
void play_on(raved3::EventLoop& loop, const CaptureWatch& watch, double seconds) {
  const std::uint64_t until = watch.size() + std::uint64_t(seconds * kBytesPerSecond);
  const auto timeout = 10s + std::chrono::milliseconds(std::lround(seconds * 1000));
  if (!run_until(loop, timeout, [&] { return watch.size() >= until; }))
    fail("the device stopped taking audio");
}

struct Figure {
  const char* name;
  const char* what;
  std::vector<double> values;  // ms
};

void print(const Figure& f) {
  if (f.values.empty()) return;
  std::vector<double> v = f.values;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  std::fprintf(report, "%s\t%.2f\t%.2f\t%.2f\t%zu\t%s\n", f.name, median, v.front(), v.back(), n,
               f.what);
}

// PauseMP3 while playing: until the device receives silence after the last sound.
void measure_pause(raved3::EventLoop& loop, raved3::RAVED3& control, const CaptureWatch& watch,
                   int runs, Figure& to_silence, Figure& call) {
  constexpr std::uint64_t kQuiet = kBytesPerSecond / 5;  // 200 ms of silence: surely paused
  for (int run = 0; run < runs; ++run) {
    play_on(loop, watch, 0.5);
    wait_phase(loop, run, runs);
    const std::uint64_t before = watch.size();
    const auto t0 = Clock::now();
    control.PauseMP3();
    call.values.push_back(ms(Clock::now() - t0));

    std::uint64_t last_sound = 0;  // byte offset just past the last non-zero sample
    std::uint64_t checked = 0;
    const bool quiet = run_until(loop, 5s, [&] {
      const std::uint64_t size = watch.size();
      if (size < before + kQuiet || size == checked) return false;
      checked = size;
      const std::vector<std::int16_t> s = watch.samples_from(before);
      const auto it = std::find_if(s.rbegin(), s.rend(), [](std::int16_t x) { return x != 0; });
      last_sound = before + 2 * std::uint64_t(s.rend() - it);
      return before + 2 * s.size() >= last_sound + kQuiet;
    });
    if (!quiet) fail("PauseMP3: the device still gets sound after 5 s");
    // The write that brought the first silent bytes after the last sound.
    const auto silence = watch.time_past(last_sound);
    if (!silence) fail("PauseMP3: no write stamped past the last sound");
    to_silence.values.push_back(ms(*silence - t0));
    control.ResumeMP3();
  }
}

// Which channel a stretch of the capture has its sound in: +1 right, -1 left, 0 neither
// clearly (silence, or a block where the seek cut in).
int side(const std::int16_t* frames, std::size_t count) {
  double left = 0, right = 0;
  for (std::size_t i = 0; i < count; ++i) {
    left += double(frames[2 * i]) * frames[2 * i];
    right += double(frames[2 * i + 1]) * frames[2 * i + 1];
  }
  const double loud = double(count) * 2000.0 * 2000.0;  // RMS of 2000 of 32768
  if (right > loud && right > 64 * left) return +1;
  if (left > loud && left > 64 * right) return -1;
  return 0;
}

// Where in the capture, from byte `from`, sound first comes from the given side: the
// offset just past the first 256-frame block that does.
std::optional<std::uint64_t> first_block_of(const CaptureWatch& watch, std::uint64_t from,
                                            int wanted) {
  constexpr std::size_t kBlock = 256;
  const std::vector<std::int16_t> s = watch.samples_from(from);
  for (std::size_t frame = 0; (frame + kBlock) * 2 <= s.size(); frame += kBlock)
    if (side(s.data() + 2 * frame, kBlock) == wanted) return from + (frame + kBlock) * kFrameBytes;
  return std::nullopt;
}

// SetPlaybackPercentPosition back and forth between the halves: until the first audio of
// the other half reaches the device.
void measure_seek(raved3::EventLoop& loop, raved3::RAVED3& control, const CaptureWatch& watch,
                  int runs, Figure& to_audio, Figure& call) {
  // Start from the left half, whatever was played before.
  control.SetPlaybackPercentPosition(10);
  if (!run_until(loop, 10s, [&] { return first_block_of(watch, 0, -1).has_value(); }))
    fail("no sound from the left half");
  play_on(loop, watch, 0.5);
  for (int run = 0; run < runs; ++run) {
    const bool to_right = run % 2 == 0;
    wait_phase(loop, run, runs);
    const std::uint64_t before = watch.size();  // all of it written before the call
    const auto t0 = Clock::now();
    control.SetPlaybackPercentPosition(to_right ? 75 : 25);
    call.values.push_back(ms(Clock::now() - t0));
    std::optional<std::uint64_t> arrived;
    std::uint64_t checked = before;
    if (!run_until(loop, 5s, [&] {
          const std::uint64_t size = watch.size();
          if (size == checked) return false;
          checked = size;
          arrived = first_block_of(watch, before, to_right ? +1 : -1);
          return arrived.has_value();
        }))
      fail("SetPlaybackPercentPosition: no audio from the new position after 5 s");
    const auto at = watch.time_past(*arrived - 1);
    if (!at) fail("SetPlaybackPercentPosition: no write stamped for the new audio");
    to_audio.values.push_back(ms(*at - t0));
    play_on(loop, watch, 0.5);
  }
}

// CloseMP3 of a playing session: until Finished, and until GetStatusMP3 answers false.
void measure_close(raved3::EventLoop& loop, raved3::RAVED3& control, const std::string& input,
                   const CaptureWatch& watch, int runs, Figure& to_finished, Figure& to_idle,
                   Figure& call) {
  std::optional<Clock::time_point> finished;
  control.Finished = [&] {
    if (!finished) finished = Clock::now();
  };
  for (int run = 0; run < runs; ++run) {
    std::remove(watch.path().c_str());  // each session's device writes a new capture file
    control.PlayMP3(input);
    const bool playing = run_until(loop, 10s, [&] {
      struct stat st {};
      return stat(watch.path().c_str(), &st) == 0 &&
             std::uint64_t(st.st_size) >= kBytesPerSecond * 3 / 10;
    });
    if (!playing) fail("PlayMP3: the device got no audio within 10 s");
    wait_phase(loop, run, runs);
    finished.reset();
    std::optional<Clock::time_point> idle;
    const auto t0 = Clock::now();
    control.CloseMP3();
    call.values.push_back(ms(Clock::now() - t0));
    const auto watcher = loop.start_timer(1, [&] {
      if (!idle && !control.GetStatusMP3()) idle = Clock::now();
    });
    const bool done = run_until(loop, 5s, [&] { return finished.has_value(); });
    loop.stop_timer(watcher);
    if (!done) fail("CloseMP3: no Finished within 5 s");
    to_finished.values.push_back(ms(*finished - t0));
    if (idle) to_idle.values.push_back(ms(*idle - t0));
  }
  control.Finished = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: control_latency [--runs N]\n");
      return 2;
    }
  }
  if (runs < 1) runs = 1;

  try {
    const test::TempDir dir;
    const std::string input = make_input(dir);
    silence_the_process();
    // The engine is extracted into this folder too, and the device writes into it.
    const test::ScopedEnv env{{"TMPDIR", dir.path()}};
    const test::ScopedEnv audio = test::disk_audio(dir.file("capture.raw"));
    const CaptureWatch watch(dir.path(), "capture.raw");

    raved3::EventLoop loop;
    raved3::RAVED3 control(loop);
    control.ErrorCode = [](std::int32_t& number, std::string& description) {
      error_event = "ErrorCode " + std::to_string(number) + ": " + description;
    };

    Figure pause{"pause_to_silence", "PauseMP3 until the device receives silence", {}};
    Figure pause_call{"pause_call", "PauseMP3 call returns", {}};
    Figure seek{"seek_to_new_audio",
                "SetPlaybackPercentPosition until audio from the new position arrives",
                {}};
    Figure seek_call{"seek_call", "SetPlaybackPercentPosition call returns", {}};
    Figure close_finished{"close_to_finished", "CloseMP3 until Finished", {}};
    Figure close_idle{"close_to_status_false", "CloseMP3 until GetStatusMP3 is false", {}};
    Figure close_call{"close_call", "CloseMP3 call returns", {}};

    control.PlayMP3(input);
    if (!run_until(loop, 10s, [&] { return watch.size() > 0; }))
      fail("PlayMP3: the device got no audio within 10 s");
    measure_pause(loop, control, watch, runs, pause, pause_call);
    measure_seek(loop, control, watch, runs, seek, seek_call);
    measure_close(loop, control, input, watch, runs, close_finished, close_idle, close_call);
    control.CloseMP3();
    run_until(loop, 5s, [&] { return !control.GetStatusMP3(); });

    std::fprintf(report, "# figure\tmedian ms\tmin ms\tmax ms\truns\twhat\n");
    for (const Figure* f :
         {&pause, &pause_call, &seek, &seek_call, &close_finished, &close_idle, &close_call})
      print(*f);
  } catch (const Failure& e) {
    std::fprintf(complaints, "control_latency: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(complaints, "control_latency: %s\n", e.what());
    return 2;
  }
  std::fflush(report);
  return 0;
}
