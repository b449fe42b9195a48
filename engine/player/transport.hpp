// What the host asks of a playing session, as the decode loop reads it at its poll points:
// hold and close once per frame, a seek at each refill of the input, an abort at each frame
// header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "state/player_state.hpp"

namespace raved3::engine {

// An exact seek the host asked for: a position in milliseconds, or in samples of the file
// (of the encoded audio when gapless). Serials grow with every request.
struct PositionRequest {
  std::uint64_t serial = 0;
  std::int64_t value = 0;
  bool in_samples = false;
};

// A file the host queued to follow the session's own, by its number.
struct QueuedFile {
  std::uint32_t serial = 0;
  std::string path;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // kRequestPlay, kRequestHold or kRequestClose; any other request plays on.
  virtual TransportRequest request() const = 0;
  // A byte offset from the start of the file; 0 when none is pending.
  virtual std::int32_t seek_request() const = 0;
  // The request for offset was carried out: cleared unless a newer one replaced it.
  virtual void seek_taken(std::int32_t offset) = 0;
  // True once the session must end whatever it does, a conversion too.
  virtual bool aborted() const = 0;
  // Called while a hold is requested: returns when the request may have changed. A transport
  // that is not told of changes sleeps for `poll`.
  virtual void wait_while_held(std::chrono::milliseconds poll) = 0;
  // The newest exact seek not yet taken, which is then taken.
  virtual std::optional<PositionRequest> take_position_request() { return std::nullopt; }
  // Whether a host may queue files and seek exactly while the session runs.
  virtual bool hosted() const { return false; }
  // Whether an exact seek waits to be taken.
  virtual bool position_requested() const { return false; }
  // The next file of the host's queue, taken off it; nullopt when it is empty. With last, an
  // empty queue is closed: the session takes no file queued after.
  virtual std::optional<QueuedFile> next_queued(bool /*last*/) { return std::nullopt; }
  // How a queued file ended (an Outcome's number, and the line about it).
  virtual void queued_ended(std::uint32_t /*serial*/, std::int32_t /*outcome*/,
                            const std::string& /*text*/) {}
  // The session opened the file at path to decode it: the host may ask about that file (its
  // tag) until the next one opens or the session ends.
  virtual void file_opened(const char* /*path*/) {}
};

// The requests a PlayerState holds, and no abort: the transport of a player that a program
// runs on its own.
class StateTransport : public Transport {
 public:
  explicit StateTransport(PlayerState& state) : state_(state) {}
  TransportRequest request() const override;
  std::int32_t seek_request() const override { return load(state_.seek); }
  void seek_taken(std::int32_t offset) override;
  bool aborted() const override { return false; }
  // Nobody tells it of a change: it sleeps for `poll`.
  void wait_while_held(std::chrono::milliseconds poll) override;

 protected:
  PlayerState& state_;
};

}  // namespace raved3::engine
