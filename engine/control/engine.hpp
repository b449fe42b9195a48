// The engine: the record a loaded engine library keeps (the PlayerState it shares with its
// sessions, the dither records and query rebasing that outlive them, the staging of the next
// session's arguments, the sessions themselves), and the operations its commands reach.
// One Engine lives in the engine library; a program or a test may build its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/sample_convert.hpp"
#include "engine_log.hpp"
#include "platform/waveout.hpp"
#include "player/transport.hpp"
#include "queries.hpp"
#include "state/playback_position.hpp"
#include "state/player_state.hpp"

namespace raved3::engine {

// The engine keeps every text it is given in 256 bytes: 255 and the terminator.
inline constexpr std::size_t kTextSize = 256;
using TextSlot = std::array<char, kTextSize>;

// A session's own argument vector, so that a later staging cannot change a running session.
struct SessionArguments {
  std::array<TextSlot, 5> argvbuf{};
  std::array<char*, 6> argv{};
  int argc = 0;
};

class Engine {
 public:
  Engine() = default;
  // Ended sessions are joined; one still running (the process exits under it) is let go.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Session start: the three staged texts (the busy status is raised at once), the fourth,
  // then the start with the argument count. start_session takes the four texts directly.
  void stage_arguments(const char* a1, const char* a2, const char* a3);
  void stage_fourth_argument(const char* a4);
  void start_staged_session(std::int32_t count);
  void start_session(const char* a1, const char* a2, const char* a3, const char* a4,
                     std::int32_t count);

  // Transport requests. Pause, resume and close also act at once on the sound device a
  // session has open. Abort ends every session started so far at its next frame, a
  // conversion too, which a close does not end.
  void pause();
  void resume();
  void close();
  void abort();
  std::int32_t set_transport_request(std::int32_t request);
  // Seek requests (see queries.hpp); one placed while a session runs ends with it.
  void seek_to_offset(std::int32_t offset);
  std::int32_t seek_to_percent(std::int32_t percent);

  // An exact seek, to a position in milliseconds or in samples of the file (the encoded
  // audio's, gapless): what the device holds is dropped at once after a fade-out, and the
  // session moves there at its next frame (also while held). One placed while no session
  // runs applies to the next. Answers 1, or 0 for a negative target.
  std::int32_t seek_to_position(std::int64_t target, bool in_samples);
  // The position of what is heard now in the file heard, in milliseconds (0: no session):
  // the target of an exact seek until it is heard. entry: that file's number (0: the
  // session's own) and name.
  std::int32_t position_ms();
  std::int32_t heard_entry(char* name, std::size_t size);

  // The queue: files that follow the session's own in the same output, without a gap. A file
  // queued while no session runs follows the next session's. queue_file answers its number
  // (from 1 on, never used twice), 0 when refused (no name, or the queue full); clear_queue
  // the files taken off. Given a session's number, the file is queued for that session only,
  // and only while it still takes files (it runs, and has not ended its queue): else -1. A
  // queued file's result: its outcome's number (0 while it waits or plays) and its text.
  std::int32_t queue_file(const char* path, std::uint64_t session = 0);
  std::int32_t clear_queue();
  std::int32_t queued_result(std::uint32_t serial, char* text, std::size_t size);

  // Devices, the file check, the home page and the diagnostic listing. The volume (0 to 100
  // percent, clamped) applies at once to the device a session has open, and to every device
  // opened after; it answers the volume now in force.
  void select_device(std::int32_t device);
  std::int32_t set_volume(std::int32_t percent);
  void choose_device_to_name(std::int32_t device);
  void name_chosen_device(char* buffer);  // at least 32 bytes
  // 1: no path; 3: cannot be read as a file; 2: empty; 0: readable with content.
  std::int32_t check_file(const char* path);
  void open_home_page();
  void list_state();

  // ReplayGain for the sessions started after: 0 off, 1 track, 2 album (any other mode is
  // off), the gain in hundredths of a dB for files without values (clamped to -175 to
  // +18 dB), and whether conversions level too (else only the sound device). Answers the
  // mode in force.
  std::int32_t set_replaygain(std::int32_t mode, std::int32_t preamp, bool conversions);
  // The tag data of the file at path, or with a null or empty path of the file the running
  // session opened last, as tag_answer() lays it out: answers its length and copies it into
  // buffer when it fits in size bytes (else writes nothing); -1 when there is no such file
  // or it cannot be read as a regular file.
  std::int32_t read_tag(const char* path, char* buffer, std::size_t size);

  // A function the engine calls on a session's own thread each time a session has ended,
  // once its result and the status are published: the control wakes its host's loop with it
  // rather than learning of the end at its next poll. One at a time; null removes it. Once
  // this returns, the function it replaced is not running and is not called again.
  using EndNotify = void (*)(void* user);
  void set_end_notify(EndNotify notify, void* user);

  // What the host reads of its sessions.
  std::uint64_t latest_session() const;
  EngineLog& log() { return log_; }

  PlayerState state;
  PlaybackPosition position;
  QueryRebase rebase;
  DitherStates dither{};
  std::atomic<platform::WaveHandle> published_device{0};

 private:
  friend class Session;
  struct SessionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void run_session(std::unique_ptr<SessionArguments> args, std::uint64_t number,
                   std::shared_ptr<std::atomic<bool>> ended);
  void session_ended(std::atomic<bool>& ended);
  void reap_ended_sessions();
  bool aborted(std::uint64_t session) const;
  bool position_current() const;
  // A held session waits here until the transport request changes (or a second has
  // passed, should anything have changed it behind the engine's back).
  void wait_while_held();
  // Wakes it after a change of state.controlplayer.
  void request_changed();

  // Staging of the next session's arguments.
  TextSlot slotbuf1_{}, slotbuf2_{}, slotbuf3_{}, slotbuf4_{};
  std::int32_t namedevice_ = 0;

  // Sessions run one after another: one started while another still runs waits for it. The
  // status falls to 0 only when the last of them has ended.
  std::mutex session_mutex_;
  mutable std::mutex count_mutex_;  // guards the counts and the threads
  int sessions_pending_ = 0;
  std::uint64_t sessions_started_ = 0;
  std::vector<SessionThread> threads_;
  std::atomic<std::uint64_t> aborted_through_{0};
  std::atomic<std::uint64_t> running_session_{0};  // the one inside the player; 0 none

  // The session a pending seek was placed during (0: none ran); placing and clearing go
  // under the lock, so that a request placed as its session ends is never lost or kept.
  std::mutex seek_mutex_;
  std::uint64_t seek_owner_ = 0;
  // The exact seek not yet taken, and the session it belongs to (0: the next one); and the
  // queue, each file with its session. Under seek_mutex_ too.
  std::optional<PositionRequest> position_request_;
  std::uint64_t position_owner_ = 0;
  std::uint64_t position_serial_ = 0;
  std::atomic<bool> position_pending_{false};
  struct QueueEntry {
    QueuedFile file;
    std::uint64_t owner = 0;
  };
  struct QueueRecord {
    std::uint32_t serial = 0;
    std::int32_t outcome = 0;
    std::string text;
  };
  static constexpr std::size_t kQueueLength = 256;
  static constexpr std::size_t kQueueRecords = 256;
  std::deque<QueueEntry> queue_;
  std::deque<QueueRecord> queue_records_;
  std::uint32_t queue_serial_ = 0;
  // Sessions up to this number take no more queued files: they have ended their queue.
  std::uint64_t queue_closed_through_ = 0;
  std::optional<PositionRequest> take_position_request(std::uint64_t session);
  bool position_requested(std::uint64_t session);
  std::optional<QueuedFile> next_queued(std::uint64_t session, bool last);
  void record_queued(std::uint32_t serial, std::int32_t outcome, const std::string& text);

  std::mutex request_mutex_;
  std::condition_variable request_changed_;

  EngineLog log_;

  // The file the running session opened last, for "readtag"; empty when none runs.
  void set_session_file(const char* path);
  std::mutex file_mutex_;
  std::string session_file_;

  std::mutex notify_mutex_;  // held while the function runs
  EndNotify end_notify_ = nullptr;
  void* end_notify_user_ = nullptr;
};

}  // namespace raved3::engine
