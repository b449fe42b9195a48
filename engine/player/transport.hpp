// What the host asks of a playing session, as the decode loop reads it at its poll points:
// hold and close once per frame, a seek at each refill of the input, an abort at each frame
// header.
#pragma once

#include <chrono>
#include <cstdint>

#include "state/player_state.hpp"

namespace raved3::engine {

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
