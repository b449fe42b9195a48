// A control's host in a test: a host whose timer the test ticks by hand, running a real event
// loop until a condition holds or for a while, and what the control's events said.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "raved3/raved3.hpp"

namespace raved3::test {

// Runs loop until done() holds (checked every 5 ms) or timeout passes; answers done().
inline bool run_until(EventLoop& loop, std::chrono::steady_clock::duration timeout,
                      const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto check = loop.start_timer(5, [&] {
    if (done() || std::chrono::steady_clock::now() > deadline) loop.quit();
  });
  loop.run();
  loop.stop_timer(check);
  return done();
}

// Runs loop for duration.
inline void run_for(EventLoop& loop, std::chrono::steady_clock::duration duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  run_until(loop, duration + std::chrono::seconds(1),
            [&] { return std::chrono::steady_clock::now() >= until; });
}

// A host whose timers run only when the test ticks them; everything else the control asks
// of it is recorded.
class ManualHost : public HostServices {
 public:
  TimerId start_timer(int interval_ms, std::function<void()> tick) override {
    timers_[next_id_] = {interval_ms, std::move(tick)};
    return next_id_++;
  }
  void stop_timer(TimerId id) override { timers_.erase(id); }
  void process_events() override { ++process_events_calls; }
  void message_box(const std::string& title, const std::string& text) override {
    messages.push_back(title + ": " + text);
  }
  bool open_url(const std::string& url) override {
    urls.push_back(url);
    return true;
  }
  void show_about() override { ++about_shown; }
  // From a session's thread: written down; the tick waits for the test, as the others do.
  void wake(TimerId id) override {
    const std::lock_guard lock(wake_mutex_);
    wakes_.push_back(id);
  }
  std::vector<TimerId> wakes() const {
    const std::lock_guard lock(wake_mutex_);
    return wakes_;
  }

  // One period of the host's timers: every running timer ticks once. A tick may stop any
  // timer or destroy the control that owns it.
  void tick() {
    const auto timers = timers_;
    for (const auto& [id, timer] : timers) {
      if (!timers_.contains(id)) continue;
      const auto run = timer.tick;
      run();
    }
  }
  bool timer_running() const { return !timers_.empty(); }
  std::vector<TimerId> timer_ids() const {
    std::vector<TimerId> out;
    for (const auto& [id, timer] : timers_) out.push_back(id);
    return out;
  }
  std::vector<int> intervals() const {
    std::vector<int> out;
    for (const auto& [id, timer] : timers_) out.push_back(timer.interval_ms);
    return out;
  }

  int process_events_calls = 0;
  std::vector<std::string> messages, urls;
  int about_shown = 0;

 private:
  struct Timer {
    int interval_ms;
    std::function<void()> tick;
  };
  std::map<TimerId, Timer> timers_;
  TimerId next_id_ = 1;
  mutable std::mutex wake_mutex_;
  std::vector<TimerId> wakes_;
};

// What a control's events said: Finished and ErrorCode in order, and the lines Log heard.
struct Events {
  std::vector<std::string> seen;
  std::vector<std::string> lines;
  std::vector<std::size_t> lines_at_finished;  // how many lines had come at each Finished
  std::size_t finished() const { return lines_at_finished.size(); }
  void record_finished() {
    seen.push_back("Finished");
    lines_at_finished.push_back(lines.size());
  }
  void record_error(std::int32_t number, const std::string& description) {
    seen.push_back("ErrorCode " + std::to_string(number) + " '" + description + "'");
  }
  void watch(RAVED3& control) {
    control.Finished = [this] { record_finished(); };
    control.ErrorCode = [this](std::int32_t& n, std::string& d) { record_error(n, d); };
    control.Log = [this](const std::string& line) { lines.push_back(line); };
  }
};

// The ErrorCode events of the starts the control refuses, as Events writes them down.
inline const std::string kEmptyInput = "ErrorCode 3 'The input file is empty '";
inline const std::string kInvalidInput = "ErrorCode 5 'The input file or path is invalid'";
inline const std::string kEmptyOutput = "ErrorCode 8 'The output wave file is empty'";

// The three ways a host starts a session.
enum class Start { Open, Play, Convert };

inline const char* name_of(Start kind) {
  return kind == Start::Open ? "OpenMP3" : kind == Start::Play ? "PlayMP3" : "ConvertMP3ToWav";
}
inline void PrintTo(Start kind, std::ostream* os) { *os << name_of(kind); }

// Starts file on control the way kind says; destination is a conversion's WAV file.
inline void start(RAVED3& control, Start kind, const std::string& file,
                  const std::string& destination) {
  switch (kind) {
    case Start::Open: control.OpenMP3(file); break;
    case Start::Play: control.PlayMP3(file); break;
    case Start::Convert: control.ConvertMP3ToWav(file, destination); break;
  }
}

}  // namespace raved3::test
