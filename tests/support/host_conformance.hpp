// What the control relies on in any host, as tests of HostServices over a real loop. A host's
// test program defines a HostDriver for its host (the host with the loop that drives it) and
// instantiates HostConformance with it and with EventLoopDriver:
//
//   INSTANTIATE_TEST_SUITE_P(Hosts, HostConformance,
//                            ::testing::Values(kEventLoop, HostKind{"GlibHost", make<GlibDriver>}),
//                            HostKindName());
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "raved3/raved3.hpp"
#include "support/event_loop_runs.hpp"
#include "support/fixtures.hpp"

namespace raved3::test {

// A host with the loop that drives it.
class HostDriver {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~HostDriver() = default;
  virtual const char* name() const = 0;
  virtual HostServices& host() = 0;
  // Work that the loop runs from its dispatch, once it runs.
  virtual void post(std::function<void()> work) = 0;
  // Runs the loop until done() holds (looked at every 5 ms) or timeout passes; answers done().
  virtual bool run_until(Clock::duration timeout, const std::function<bool()>& done) = 0;

  void run_for(Clock::duration duration) {
    const auto until = Clock::now() + duration;
    run_until(duration + std::chrono::seconds(1), [&] { return Clock::now() >= until; });
  }
};

class EventLoopDriver final : public HostDriver {
 public:
  const char* name() const override { return "EventLoop"; }
  HostServices& host() override { return loop_; }
  void post(std::function<void()> work) override { loop_.post(std::move(work)); }
  bool run_until(Clock::duration timeout, const std::function<bool()>& done) override {
    return test::run_until(loop_, timeout, done);
  }

 private:
  EventLoop loop_;
};

struct HostKind {
  const char* name;
  std::unique_ptr<HostDriver> (*make)();
};
inline void PrintTo(const HostKind& kind, std::ostream* os) { *os << kind.name; }

template <class Driver>
std::unique_ptr<HostDriver> make() {
  return std::make_unique<Driver>();
}
inline const HostKind kEventLoop{"EventLoop", make<EventLoopDriver>};

struct HostKindName {
  std::string operator()(const ::testing::TestParamInfo<HostKind>& info) const {
    return info.param.name;
  }
};

class HostConformance : public ::testing::TestWithParam<HostKind> {
 protected:
  using Clock = HostDriver::Clock;
  using TimerId = HostServices::TimerId;
  std::unique_ptr<HostDriver> driver_ = GetParam().make();
  HostServices& host_ = driver_->host();
};

TEST_P(HostConformance, TimersTickPeriodicallyUntilStoppedAndIdsAreNeverReused) {
  using namespace std::chrono_literals;
  std::set<TimerId> ids;
  std::vector<TimerId> started;
  for (int i = 0; i < 50; ++i) {
    started.push_back(host_.start_timer(1000, [] {}));
    ids.insert(started.back());
  }
  EXPECT_EQ(ids.size(), started.size()) << "an id was given twice";
  EXPECT_FALSE(ids.contains(0)) << "the control takes 0 for no timer";
  for (const TimerId id : started) host_.stop_timer(id);

  int ticks = 0;
  const TimerId timer = host_.start_timer(20, [&] { ++ticks; });
  for (const TimerId unknown : {0, -1, timer + 1000}) host_.stop_timer(unknown);
  driver_->run_for(300ms);
  EXPECT_GE(ticks, 3);
  EXPECT_LE(ticks, 16);  // 300 ms / 20 ms, and the loop's own lateness never adds ticks
  host_.stop_timer(timer);
  host_.stop_timer(timer);  // twice: nothing
  const int at_stop = ticks;
  driver_->run_for(150ms);
  EXPECT_EQ(ticks, at_stop);
}

// A tick that runs the loop itself (a start waiting for the previous session, a modal box)
// lets the other timers tick, but never itself.
TEST_P(HostConformance, ATickThatRunsTheLoopIsNotRunAgainInsideIt) {
  using namespace std::chrono_literals;
  int depth = 0, deepest = 0, long_ticks = 0, other_ticks_inside = 0;
  bool inside = false;
  const TimerId other = host_.start_timer(5, [&] { other_ticks_inside += inside; });
  const TimerId slow = host_.start_timer(10, [&] {
    deepest = std::max(deepest, ++depth);
    if (++long_ticks <= 2) {
      inside = true;
      for (const auto until = Clock::now() + 60ms; Clock::now() < until;) {
        host_.process_events();
        std::this_thread::sleep_for(1ms);
      }
      inside = false;
    }
    --depth;
  });
  driver_->run_until(5s, [&] { return long_ticks >= 4; });
  host_.stop_timer(slow);
  host_.stop_timer(other);
  EXPECT_EQ(deepest, 1);
  EXPECT_GE(long_ticks, 4);
  EXPECT_GT(other_ticks_inside, 0) << "process_events did not run the other timer";
}

// The control stops its own timer from its tick, and may destroy another control's.
TEST_P(HostConformance, ATickMayStopItsOwnTimerAndAnother) {
  using namespace std::chrono_literals;
  int own = 0, victim = 0;
  TimerId self = 0;
  const TimerId other = host_.start_timer(5, [&] { ++victim; });
  self = host_.start_timer(5, [&] {
    if (++own == 3) {
      host_.stop_timer(self);
      host_.stop_timer(other);
    }
  });
  driver_->run_for(300ms);
  EXPECT_EQ(own, 3);
  const int victim_then = victim;
  driver_->run_for(100ms);
  EXPECT_EQ(victim, victim_then) << "the other timer ran on after its stop";
}

TEST_P(HostConformance, ProcessEventsRunsWhatIsDueOnceWithoutBlocking) {
  using namespace std::chrono_literals;
  int due = 0, later = 0, posted = 0;
  const TimerId soon = host_.start_timer(200, [&] { ++due; });
  const TimerId far = host_.start_timer(60000, [&] { ++later; });
  driver_->post([&] { ++posted; });
  std::this_thread::sleep_for(250ms);
  const auto began = Clock::now();
  host_.process_events();
  EXPECT_LT(Clock::now() - began, 1s) << "process_events waited";
  EXPECT_EQ(due, 1);
  EXPECT_EQ(later, 0);
  EXPECT_EQ(posted, 1);
  host_.stop_timer(soon);
  host_.stop_timer(far);
}

// Without a display or widgets a host writes the message where a person may see it.
TEST_P(HostConformance, MessageBoxWithoutADisplayGoesToStandardError) {
  const ScopedEnv no_display{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  FdCapture err(2);
  host_.message_box("ZIR AD3 Udidor ERI 1.2.0", "The engine could not be loaded");
  EXPECT_EQ(err.text(), "ZIR AD3 Udidor ERI 1.2.0: The engine could not be loaded\n");
}

// A wake from another thread (a session's, in the control) runs the tick soon however far
// off its time is, once; a stopped or unknown timer is not woken.
TEST_P(HostConformance, WakeFromAnotherThreadRunsTheTickOnceAndSoon) {
  using namespace std::chrono_literals;
  int ticks = 0, stopped_ticks = 0;
  const TimerId timer = host_.start_timer(60'000, [&] { ++ticks; });
  const TimerId stopped = host_.start_timer(60'000, [&] { ++stopped_ticks; });
  host_.stop_timer(stopped);
  const auto woken = Clock::now();
  std::thread([&] {
    host_.wake(timer);
    host_.wake(stopped);
    host_.wake(timer + 1000);
  }).join();
  EXPECT_TRUE(driver_->run_until(5s, [&] { return ticks > 0; }));
  EXPECT_LT(Clock::now() - woken, 1s);
  driver_->run_for(100ms);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(stopped_ticks, 0);
  host_.stop_timer(timer);
}

// A wake that comes while the tick runs the loop itself does not enter the tick again.
TEST_P(HostConformance, WakeDuringItsOwnTickDoesNotNest) {
  using namespace std::chrono_literals;
  int ticks = 0, depth = 0, deepest = 0;
  TimerId timer = 0;
  timer = host_.start_timer(20, [&] {
    deepest = std::max(deepest, ++depth);
    if (++ticks == 1) {
      std::thread([&] { host_.wake(timer); }).join();
      for (const auto until = Clock::now() + 50ms; Clock::now() < until;) {
        host_.process_events();
        std::this_thread::sleep_for(1ms);
      }
    }
    --depth;
  });
  EXPECT_TRUE(driver_->run_until(10s, [&] { return ticks >= 3; }));
  host_.stop_timer(timer);
  EXPECT_EQ(deepest, 1);
}

}  // namespace raved3::test
