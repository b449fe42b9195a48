/*
 * Keeps what sessions leave for their host: their diagnostic lines in one deque shared by all
 * sessions, capped by total bytes, and their results, capped by count, both guarded by one mutex.
 * A SessionSink cuts a session's error-stream bytes into lines and hands each to add_line, and the
 * host drains them per session with read_lines, which removes what it copies.
 */
#include "engine_log.hpp"

#include <algorithm>
#include <cstring>

#include "trace.hpp"

namespace raved3::engine {

void EngineLog::add_line(std::uint64_t session, std::string line) {
  const std::lock_guard lock(mutex_);
  // Each line counts one byte more for the newline that read_lines adds.
  bytes_ += line.size() + 1;
  lines_.push_back({session, std::move(line)});
  // The oldest lines of any session go first; a single line over kMaxBytes drops itself.
  while (bytes_ > kMaxBytes && !lines_.empty()) {
    bytes_ -= lines_.front().text.size() + 1;
    lines_.pop_front();
  }
}

std::size_t EngineLog::read_lines(std::uint64_t session, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const std::lock_guard lock(mutex_);
  std::size_t used = 0;
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (it->session != session) {
      ++it;
      continue;
    }
    const std::size_t room = size - 1 - used;  // the terminator always fits
    std::string_view text = it->text;
    if (text.size() + 1 > room) {
      // Example: size 8, one 20-byte line, used 0: room is 7, so 6 bytes, a newline and the
      // terminator fill the buffer.
      if (used > 0 || room == 0) break;  // the rest waits for the next read
      text = text.substr(0, room - 1);   // a line longer than the whole buffer is cut
    }
    std::memcpy(buffer + used, text.data(), text.size());
    used += text.size();
    buffer[used++] = '\n';
    bytes_ -= it->text.size() + 1;
    it = lines_.erase(it);
  }
  buffer[used] = '\0';
  return used;
}

void EngineLog::set_result(std::uint64_t session, SessionResult result) {
  const std::lock_guard lock(mutex_);
  results_.push_back({session, std::move(result)});
  // A result pushed out here reads as the default from result().
  if (results_.size() > kMaxResults) results_.pop_front();
}

SessionResult EngineLog::result(std::uint64_t session) const {
  const std::lock_guard lock(mutex_);
  for (const Result& entry : results_)
    if (entry.session == session) return entry.result;
  return {};
}

SessionSink::~SessionSink() {
  if (!partial_.empty()) log_.add_line(session_, std::move(partial_));
}

bool SessionSink::keeps_status() const { return tracing(); }

void SessionSink::write(Stream stream, std::string_view bytes, bool status) {
  trace_bytes(bytes);
  // Status lines and standard output are only traced.
  if (status || stream != Stream::kErr) return;
  for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos;) {
    partial_.append(bytes.substr(0, end));
    log_.add_line(session_, std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
  partial_.append(bytes);
}

}  // namespace raved3::engine
