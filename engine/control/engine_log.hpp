// What the sessions leave for their host: the lines they write, and how each ended. The
// engine never calls into its host; the host reads both at its own pace, by session number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "player/player.hpp"

namespace raved3::engine {

class EngineLog {
 public:
  // Lines kept for hosts that have not read them yet; past this the oldest go, so that a
  // host that never reads cannot make the engine grow without end.
  static constexpr std::size_t kMaxBytes = 256 * 1024;
  // Results kept: far more sessions than a host can have started and not yet asked about.
  static constexpr std::size_t kMaxResults = 64;

  // A complete line without its newline; session 0 for lines of no session.
  void add_line(std::uint64_t session, std::string line);
  // Copies the oldest lines of session that fit into buffer, each ending in '\n', removes
  // them, terminates the text and answers its length (0: nothing waiting). A line longer
  // than the buffer is cut to fit.
  std::size_t read_lines(std::uint64_t session, char* buffer, std::size_t size);

  void set_result(std::uint64_t session, SessionResult result);
  // The result of an ended session; kNone while it runs or when it is not known.
  SessionResult result(std::uint64_t session) const;

 private:
  struct Line {
    std::uint64_t session;
    std::string text;
  };
  struct Result {
    std::uint64_t session;
    SessionResult result;
  };
  mutable std::mutex mutex_;
  std::deque<Line> lines_;
  std::size_t bytes_ = 0;
  std::deque<Result> results_;
};

// The player's two streams, as a session writes them: the complete lines of its diagnostic
// stream into the engine's log (status lines, which redraw in place, are left out), and
// everything to standard error as well when RAVED3_TRACE asks for it. Its standard output
// carries only debug lines (the argument vector), which are traced but not logged.
class SessionSink : public MessageSink {
 public:
  SessionSink(EngineLog& log, std::uint64_t session) : log_(log), session_(session) {}
  // A line left without its newline still counts.
  ~SessionSink() override;
  void write(Stream stream, std::string_view bytes, bool status) override;
  // Status lines are only traced.
  bool keeps_status() const override;

 private:
  EngineLog& log_;
  std::uint64_t session_;
  std::string partial_;  // the start of a line not yet ended
};

}  // namespace raved3::engine
