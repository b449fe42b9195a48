// An auto-reset event: set() lets exactly one wait through, and the wait clears it again.
// A set() with nobody waiting is kept until the next wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace raved3::platform {

class AutoResetEvent {
 public:
  enum class Wait { kSignalled, kTimeout, kFailed };

  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // Safe from any thread, the sound device's callback thread included.
  bool set() {
    try {
      {
        const std::lock_guard lock(mutex_);
        signalled_ = true;
      }
      condition_.notify_one();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Forgets a signal nobody has taken yet.
  bool clear() {
    try {
      const std::lock_guard lock(mutex_);
      signalled_ = false;
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  Wait wait() {
    try {
      std::unique_lock lock(mutex_);
      condition_.wait(lock, [this] { return signalled_; });
      signalled_ = false;
      return Wait::kSignalled;
    } catch (const std::system_error&) {
      return Wait::kFailed;
    }
  }

  Wait wait_for(std::chrono::milliseconds timeout) {
    try {
      std::unique_lock lock(mutex_);
      if (!condition_.wait_for(lock, timeout, [this] { return signalled_; })) return Wait::kTimeout;
      signalled_ = false;
      return Wait::kSignalled;
    } catch (const std::system_error&) {
      return Wait::kFailed;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool signalled_ = false;
};

}  // namespace raved3::platform
