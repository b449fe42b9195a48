// Where the sound heard now lies in the files a session plays. The player marks where each
// file, each exact seek and each output format begins in its running count of the frames it
// gives its output; the host's thread maps the count the sound device answers for the frame
// heard now (or, for a file output, the frames written) onto those marks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace raved3::engine {

class PlaybackPosition {
 public:
  struct Mark {
    std::int64_t frame = 0;      // the output's running count of frames where it begins
    std::uint32_t entry = 0;     // 0: the session's own files; else the queued file's number
    std::int64_t sample = 0;     // the file's sample there (the encoded audio's, gapless)
    std::uint32_t rate_in = 0;   // the file's samples a second
    std::uint32_t rate_out = 0;  // the output's frames a second
    std::uint64_t seek = 0;      // the latest exact seek the player had taken
    std::string name;            // the file
  };
  struct Heard {
    bool known = false;
    std::int64_t ms = 0;
    std::uint32_t entry = 0;
    std::string name;
  };

  // A session starts or ends: no marks, no seek pending.
  void clear();
  void add(Mark mark);
  // An exact seek was asked for (in milliseconds, or in samples of the file): the position is
  // its target until its sound is heard.
  void seek_placed(std::uint64_t serial, std::int64_t target, bool in_samples);
  std::uint64_t latest_seek() const;
  // The frames given to an output that cannot tell what is heard (a file).
  void set_written(std::int64_t frames) { written_.store(frames, std::memory_order_relaxed); }
  // The frames given to a sound device: device_frame is the count it answers for the frame
  // heard now (-1 while it cannot tell: the last it told stands). Else the frames written.
  Heard heard(bool device, std::int64_t device_frame);

 private:
  static constexpr std::size_t kMarksKept = 64;
  mutable std::mutex mutex_;
  std::deque<Mark> marks_;
  std::uint64_t seek_serial_ = 0;   // the latest placed
  std::uint64_t pending_seek_ = 0;  // placed and not yet heard; 0 none
  std::int64_t pending_target_ = 0;
  bool pending_in_samples_ = false;
  std::int64_t last_device_frame_ = 0;
  std::atomic<std::int64_t> written_{0};
};

}  // namespace raved3::engine
