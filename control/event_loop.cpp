// The control's event loop: timers and posted work on one thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "about_box.hpp"
#include "bridge.hpp"
#include "control.hpp"
#include "platform/open_url.hpp"
#include "platform/sdl_library.hpp"

namespace raved3::control {

namespace {
using Clock = std::chrono::steady_clock;

bool display_available() {
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}
}  // namespace

// Timers are touched only on the loop's thread; the mutex covers just the posted queue and the
// quit request, which other threads reach through post() and quit().
struct EventLoop::State {
  struct Timer {
    TimerId id;
    std::chrono::milliseconds interval;
    Clock::time_point due;
    std::function<void()> tick;
    bool running = false;  // a tick does not run again inside itself
    bool stopped = false;
  };
  std::vector<std::shared_ptr<Timer>> timers;
  TimerId next_id = 1;

  std::mutex mutex;  // guards what other threads touch: posted work and quit
  std::condition_variable wake;
  std::deque<std::function<void()>> posted;
  bool quit = false;
  int code = 0;

  // Returns the earliest due time among timers neither stopped nor mid-tick, or time_point::max()
  // when there is none, which makes run() wait only for posted work or quit.
  Clock::time_point next_due() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& timer : timers)
      if (!timer->stopped && !timer->running) next = std::min(next, timer->due);
    return next;
  }
};

EventLoop::EventLoop() : state_(std::make_unique<State>()) {}
EventLoop::~EventLoop() = default;

HostServices::TimerId EventLoop::start_timer(int interval_ms, std::function<void()> tick) {
  auto timer = std::make_shared<State::Timer>();
  timer->id = state_->next_id++;
  // A zero or negative interval becomes 1 ms, so such a timer fires at most once per
  // process_events call and never busy-spins run().
  timer->interval = std::chrono::milliseconds(interval_ms > 0 ? interval_ms : 1);
  timer->due = Clock::now() + timer->interval;
  timer->tick = std::move(tick);
  state_->timers.push_back(timer);
  return timer->id;
}

// The flag is needed besides the erase because process_events iterates a copy of the vector, whose
// shared_ptrs keep an erased timer alive until that pass ends.
void EventLoop::stop_timer(TimerId id) {
  auto& timers = state_->timers;
  for (auto& timer : timers)
    if (timer->id == id) timer->stopped = true;  // a running tick finishes on its own copy
  std::erase_if(timers, [&](const auto& timer) { return timer->id == id; });
}

// Posted work is swapped out under the lock and run unlocked, so jobs may post more; that new work
// runs on the next call, after this call's due timers.
void EventLoop::process_events() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(state_->mutex);
    work.swap(state_->posted);
  }
  for (auto& job : work) job();

  const auto now = Clock::now();
  const auto timers = state_->timers;  // ticks may start and stop timers
  for (const auto& timer : timers) {
    if (timer->stopped || timer->running || now < timer->due) continue;
    // The next due time counts from this pass, not from the tick's end; a timer that is late by
    // several intervals fires once, with no catch-up ticks.
    timer->due = now + timer->interval;
    timer->running = true;
    const auto tick = timer->tick;  // the tick may stop its own timer and free the control
    tick();
    timer->running = false;
  }
}

// Safe from any thread because only the posted job touches the timer; the post also wakes run(),
// and the timer then fires in the same process_events pass.
void EventLoop::wake(TimerId id) {
  post([this, id] {
    for (const auto& timer : state_->timers)
      if (timer->id == id) timer->due = Clock::now();  // the timers run after posted work
  });
}

void EventLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->posted.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

// Clearing the quit flag lets run() be called again. Recomputing next_due on each round picks up
// timers that ticks have started or stopped.
int EventLoop::run() {
  for (;;) {
    process_events();
    std::unique_lock lock(state_->mutex);
    if (state_->quit) {
      state_->quit = false;
      return state_->code;
    }
    const auto next = state_->next_due();
    auto ready = [&] { return state_->quit || !state_->posted.empty(); };
    if (next == Clock::time_point::max())
      state_->wake.wait(lock, ready);
    else
      state_->wake.wait_until(lock, next, ready);
  }
}

void EventLoop::quit(int code) {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
    state_->code = code;
  }
  state_->wake.notify_one();
}

// Falls back to stderr when there is no display, SDL cannot be loaded, or the box fails.
void EventLoop::message_box(const std::string& title, const std::string& text) {
  if (display_available()) {
    const platform::SdlFunctions* sdl = platform::sdl_library();
    if (sdl != nullptr && sdl->SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, title.c_str(),
                                                         text.c_str(), nullptr) == 0)
      return;
  }
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

bool EventLoop::open_url(const std::string& url) { return platform::open_url(url.c_str()); }

void EventLoop::show_about() { ShowAboutWindow(*this); }

void ShowAboutWindow(HostServices& host) { ShowAboutBox(host); }

}  // namespace raved3::control
