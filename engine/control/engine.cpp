// The engine's commands: staging, transport and seek requests, devices, the file check, the
// home page and the diagnostic listing.
#include "engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "audio/waveout_driver.hpp"
#include "platform/open_url.hpp"
#include "platform/waveout.hpp"
#include "player/tag_data.hpp"
#include "tag_answer.hpp"
#include "trace.hpp"

namespace raved3::engine {

namespace {

constexpr const char* kHomePage = "https://davevevuded.example/";

// At most 255 bytes and a terminator; a null pointer counts as the empty string.
void copy_text(TextSlot& slot, const char* text) {
  slot.fill('\0');
  if (text != nullptr) std::strncpy(slot.data(), text, kTextSize - 1);
}

}  // namespace

void Engine::stage_arguments(const char* a1, const char* a2, const char* a3) {
  store(state.status, 1);
  copy_text(slotbuf1_, a1);
  copy_text(slotbuf2_, a2);
  copy_text(slotbuf3_, a3);
  store(state.pospor, 0);
}

void Engine::stage_fourth_argument(const char* a4) { copy_text(slotbuf4_, a4); }

void Engine::start_staged_session(std::int32_t count) {
  start_session(slotbuf1_.data(), slotbuf2_.data(), slotbuf3_.data(), slotbuf4_.data(), count);
}

void Engine::pause() {
  store(state.controlplayer, kRequestHold);
  pause_device(published_device);
}

void Engine::resume() {
  store(state.controlplayer, kRequestPlay);
  request_changed();
  restart_device(published_device);
}

void Engine::close() {
  reset_device(published_device);
  store(state.controlplayer, kRequestClose);
  request_changed();
  // A staging never followed by a start leaves the busy status with no session behind it,
  // and a caller waiting for it to fall would wait forever: closing settles it.
  const std::lock_guard lock(count_mutex_);
  if (sessions_pending_ == 0) state.status.store(0, std::memory_order_release);
}

void Engine::abort() {
  {
    const std::lock_guard lock(count_mutex_);
    aborted_through_.store(sessions_started_);
  }
  close();
}

bool Engine::aborted(std::uint64_t session) const { return session <= aborted_through_.load(); }

std::int32_t Engine::set_transport_request(std::int32_t request) {
  store(state.controlplayer, request);
  request_changed();
  return request;
}

void Engine::request_changed() {
  // Taking the lock after the store and before the notification: a session that saw the
  // old request is waiting by then, and cannot miss it.
  { const std::lock_guard lock(request_mutex_); }
  request_changed_.notify_all();
}

void Engine::wait_while_held() {
  std::unique_lock lock(request_mutex_);
  request_changed_.wait_for(lock, std::chrono::seconds(1),
                            [&] { return load(state.controlplayer) != kRequestHold; });
}

void Engine::seek_to_offset(std::int32_t offset) {
  const std::lock_guard lock(seek_mutex_);
  request_seek(state, offset);
  seek_owner_ = running_session_.load();
}

std::int32_t Engine::seek_to_percent(std::int32_t percent) {
  const std::lock_guard lock(seek_mutex_);
  const std::int32_t answer = request_seek_percent(state, percent);
  seek_owner_ = running_session_.load();
  return answer;
}

// How long the old sound fades out when an exact seek drops it, and the new one fades in.
constexpr std::uint32_t kSeekFadeMs = 10;

std::int32_t Engine::seek_to_position(std::int64_t target, bool in_samples) {
  if (target < 0) return 0;
  {
    const std::lock_guard lock(seek_mutex_);
    position_request_ = PositionRequest{++position_serial_, target, in_samples};
    position_owner_ = running_session_.load();
    position.seek_placed(position_serial_, target, in_samples);
    position_pending_.store(true);
  }
  // Heard at once: the device lets go of what it holds, and a held session (or one waiting
  // for the device) wakes to move.
  drop_device(published_device, kSeekFadeMs);
  request_changed();
  return 1;
}

std::optional<PositionRequest> Engine::take_position_request(std::uint64_t session) {
  if (!position_pending_.load(std::memory_order_relaxed)) return std::nullopt;
  const std::lock_guard lock(seek_mutex_);
  if (!position_request_ || (position_owner_ != 0 && position_owner_ != session)) return std::nullopt;
  position_pending_.store(false);
  return std::exchange(position_request_, std::nullopt);
}

// The marks are those of the session that runs; a session started after it has heard nothing
// yet.
bool Engine::position_current() const {
  const std::uint64_t running = running_session_.load();
  return session_status(state) == 1 && running != 0 && running == latest_session();
}

std::int32_t Engine::position_ms() {
  if (!position_current()) {
    // A session that has not begun starts at its exact seek, when one was placed in
    // milliseconds (its file's rate is not known yet).
    if (session_status(state) != 1) return 0;
    const std::lock_guard lock(seek_mutex_);
    const bool next = position_request_ && position_owner_ == 0 && !position_request_->in_samples;
    return next ? std::int32_t(std::min<std::int64_t>(position_request_->value, INT32_MAX)) : 0;
  }
  const bool device = published_device.load(std::memory_order_acquire) != 0;
  const PlaybackPosition::Heard heard =
      position.heard(device, device ? device_position(published_device) : -1);
  if (!heard.known || heard.ms < 0) return 0;
  return heard.ms > INT32_MAX ? INT32_MAX : std::int32_t(heard.ms);
}

std::int32_t Engine::heard_entry(char* name, std::size_t size) {
  PlaybackPosition::Heard heard;
  if (position_current()) {
    const bool device = published_device.load(std::memory_order_acquire) != 0;
    heard = position.heard(device, device ? device_position(published_device) : -1);
  }
  if (name != nullptr && size > 0) {
    const std::size_t n = std::min(heard.name.size(), size - 1);
    heard.name.copy(name, n);
    name[n] = '\0';
  }
  return std::int32_t(heard.entry);
}

std::int32_t Engine::queue_file(const char* path, std::uint64_t session) {
  if (path == nullptr || path[0] == '\0') return 0;
  const std::uint64_t started = latest_session();
  const std::lock_guard lock(seek_mutex_);
  if (session != 0 && (session <= queue_closed_through_ || session > started)) return -1;
  if (queue_.size() >= kQueueLength) return 0;
  // Numbers stay positive in the 32-bit answer.
  if (++queue_serial_ > std::uint32_t(INT32_MAX)) queue_serial_ = 1;
  TextSlot text;
  copy_text(text, path);
  queue_.push_back(
      {{queue_serial_, text.data()}, session != 0 ? session : running_session_.load()});
  record_queued(queue_serial_, 0, "");
  return std::int32_t(queue_serial_);
}

std::int32_t Engine::clear_queue() {
  const std::lock_guard lock(seek_mutex_);
  const auto removed = std::int32_t(queue_.size());
  for (const QueueEntry& entry : queue_)
    record_queued(entry.file.serial, std::int32_t(Outcome::kClosed), entry.file.path + ": taken off the queue");
  queue_.clear();
  return removed;
}

bool Engine::position_requested(std::uint64_t session) {
  if (!position_pending_.load(std::memory_order_relaxed)) return false;
  const std::lock_guard lock(seek_mutex_);
  return position_request_ && (position_owner_ == 0 || position_owner_ == session);
}

std::optional<QueuedFile> Engine::next_queued(std::uint64_t session, bool last) {
  const std::lock_guard lock(seek_mutex_);
  for (auto entry = queue_.begin(); entry != queue_.end(); ++entry) {
    if (entry->owner != 0 && entry->owner != session) continue;
    QueuedFile file = std::move(entry->file);
    queue_.erase(entry);
    return file;
  }
  if (last) queue_closed_through_ = std::max(queue_closed_through_, session);
  return std::nullopt;
}

// Called with seek_mutex_ held.
void Engine::record_queued(std::uint32_t serial, std::int32_t outcome, const std::string& text) {
  for (QueueRecord& record : queue_records_)
    if (record.serial == serial) {
      record.outcome = outcome;
      record.text = text;
      return;
    }
  queue_records_.push_back({serial, outcome, text});
  if (queue_records_.size() > kQueueRecords) queue_records_.pop_front();
}

std::int32_t Engine::queued_result(std::uint32_t serial, char* text, std::size_t size) {
  const std::lock_guard lock(seek_mutex_);
  std::int32_t outcome = 0;
  std::string line;
  for (const QueueRecord& record : queue_records_)
    if (record.serial == serial) {
      outcome = record.outcome;
      line = record.text;
    }
  if (text != nullptr && size > 0) {
    const std::size_t n = std::min(line.size(), size - 1);
    line.copy(text, n);
    text[n] = '\0';
  }
  return outcome;
}

void Engine::select_device(std::int32_t device) { store(state.waveout, device); }

std::int32_t Engine::set_volume(std::int32_t percent) {
  const std::int32_t volume = percent < 0 ? 0 : percent > kFullVolume ? kFullVolume : percent;
  store(state.volume, volume);
  set_device_volume(published_device, volume);
  return volume;
}

std::int32_t Engine::set_replaygain(std::int32_t mode, std::int32_t preamp, bool conversions) {
  if (mode < 0 || mode > 2) mode = 0;
  store(state.replaygain_preamp, preamp < -17500 ? -17500 : preamp > 1800 ? 1800 : preamp);
  store(state.replaygain_conversions, conversions ? 1 : 0);
  store(state.replaygain, mode);
  return mode;
}

void Engine::set_session_file(const char* path) {
  const std::lock_guard lock(file_mutex_);
  if (path != nullptr)
    session_file_ = path;
  else
    session_file_.clear();
}

std::int32_t Engine::read_tag(const char* path, char* buffer, std::size_t size) {
  try {
    std::string file;
    if (path == nullptr || path[0] == '\0') {
      const std::lock_guard lock(file_mutex_);
      file = session_file_;
    } else {
      file = path;
    }
    if (file.empty()) return -1;
    const std::optional<TagData> data = read_file_tag(file.c_str());
    if (!data) return -1;
    const std::vector<char> answer = tag_answer(*data);
    if (answer.size() > std::size_t(INT32_MAX)) return -1;
    // An empty answer (a tag without a field the answer carries) has no bytes to copy.
    if (buffer != nullptr && !answer.empty() && answer.size() <= size)
      std::memcpy(buffer, answer.data(), answer.size());
    return std::int32_t(answer.size());
  } catch (const std::bad_alloc&) {
    return -1;  // a tag larger than the memory at hand: no answer rather than a failed host
  }
}

void Engine::choose_device_to_name(std::int32_t device) { namedevice_ = device; }

void Engine::name_chosen_device(char* buffer) {
  if (buffer == nullptr) return;
  char name[platform::kDeviceNameSize] = {};
  if (platform::wave_device_name(namedevice_, name) != platform::kWaveOk) name[0] = '\0';
  std::memcpy(buffer, name, sizeof name);  // at most 31 bytes and the terminator
}

std::int32_t Engine::check_file(const char* path) {
  if (path == nullptr || path[0] == '\0') return 1;
  // Non-blocking, so a FIFO cannot hold the caller; only regular files count.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return 3;
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return 3;
  // The size line goes to the engine's log, never to the host's standard output.
  const std::string line =
      "Tamanho do arquivo " + std::string(path) + "  " + std::to_string(st.st_size) + " ";
  trace_bytes(line + "\n");
  log_.add_line(0, line);
  return st.st_size == 0 ? 2 : 0;
}

void Engine::open_home_page() {
  {
    // The browser is started from a child process that exits on its own: the threads of
    // ended sessions are joined first, so that it inherits none still to be joined.
    const std::lock_guard lock(count_mutex_);
    reap_ended_sessions();
  }
  platform::open_url(kHomePage);
}

void Engine::list_state() {
  const PlayerState& ps = state;
  trace("arquivo %s\n", "");
  const struct {
    const char* line;
    const PlayerState::Field& field;
  } lines[] = {
      {"intnsecs %d\n", ps.nsecs},
      {"intvbr_rate %d\n", ps.vbr_rate},
      {"intvbr_frames %d\n", ps.vbr_frames},
      {"intbitrate %d\n", ps.bitrate},
      {"intvbr %d\n", ps.vbr},
      {"intmute_frame %d\n", ps.mute_frame},
      {"interror_frame %d\n", ps.error_frame},
      {"intplay_framecount %d\n", ps.play_framecount},
      {"intabsolute_framecount %d\n", ps.absolute_framecount},
      {"intglobal_framecount %d\n", ps.global_framecount},
      {"intplay_timer %d\n", ps.play_timer},
      {"intabsolute_timer %d\n", ps.absolute_timer},
      {"intglobal_timer %d\n", ps.global_timer},
      {"inttotal_time %d\n", ps.total_time},
      {"inttotal_bytes %d\n", ps.total_bytes},
      {"intmode %d\n", ps.mode},
      {"intposicao %d\n", ps.posicao},
      {"intseek %d\n", ps.seek},
      {"intwaveout %d\n", ps.waveout},
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  for (const auto& entry : lines) trace(entry.line, load(entry.field));
#pragma GCC diagnostic pop
  trace("**********************************\n\n");
}

}  // namespace raved3::engine
