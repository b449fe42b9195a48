// The marks of a session's output and the position of what is heard.
#include "playback_position.hpp"

#include <utility>

namespace raved3::engine {

void PlaybackPosition::clear() {
  const std::lock_guard lock(mutex_);
  marks_.clear();
  pending_seek_ = 0;
  last_device_frame_ = 0;
  written_.store(0, std::memory_order_relaxed);
}

void PlaybackPosition::add(Mark mark) {
  const std::lock_guard lock(mutex_);
  marks_.push_back(std::move(mark));
  // Keeps the 64 newest marks. A frame count older than every kept mark finds no mark, and its
  // position is unknown.
  if (marks_.size() > kMarksKept) marks_.pop_front();
}

void PlaybackPosition::seek_placed(std::uint64_t serial, std::int64_t target, bool in_samples) {
  const std::lock_guard lock(mutex_);
  seek_serial_ = serial;
  pending_seek_ = serial;
  pending_target_ = target;
  pending_in_samples_ = in_samples;
}

std::uint64_t PlaybackPosition::latest_seek() const {
  const std::lock_guard lock(mutex_);
  return seek_serial_;
}

PlaybackPosition::Heard PlaybackPosition::heard(bool device, std::int64_t device_frame) {
  const std::lock_guard lock(mutex_);
  // A device_frame of -1 leaves the last count the device reported in force.
  if (device && device_frame >= 0) last_device_frame_ = device_frame;
  const std::int64_t frame = device ? last_device_frame_ : written_.load(std::memory_order_relaxed);
  const Mark* at = nullptr;
  // Takes the newest mark that starts at or before the frame heard.
  for (auto mark = marks_.rbegin(); mark != marks_.rend(); ++mark)
    if (mark->frame <= frame) {
      at = &*mark;
      break;
    }
  if (pending_seek_ != 0) {
    // The seek is heard once a mark made after it is.
    if (at != nullptr && at->seek >= pending_seek_)
      pending_seek_ = 0;
    else if (!pending_in_samples_)
      return {true, pending_target_, at != nullptr ? at->entry : 0, at != nullptr ? at->name : ""};
    else if (at != nullptr && at->rate_in != 0)
      return {true, pending_target_ * 1000 / at->rate_in, at->entry, at->name};
    else
      return {};
  }
  if (at == nullptr || at->rate_in == 0 || at->rate_out == 0) return {};
  // For example, sample 44100 at 44100 Hz gives 1000 ms, and 24000 frames past the mark at 48000
  // Hz add 500 ms, for 1500 ms.
  const std::int64_t ms =
      at->sample * 1000 / at->rate_in + (frame - at->frame) * 1000 / at->rate_out;
  return {true, ms, at->entry, at->name};
}

}  // namespace raved3::engine
