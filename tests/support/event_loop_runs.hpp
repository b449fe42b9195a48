// Running a control's event loop from a test: until a condition holds, or for a while.
#pragma once

#include <chrono>
#include <functional>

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

inline void run_for(EventLoop& loop, std::chrono::steady_clock::duration duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  run_until(loop, duration + std::chrono::seconds(1),
            [&] { return std::chrono::steady_clock::now() >= until; });
}

}  // namespace raved3::test
