// A player that a program runs by itself (`raved3 decode`, a test, a fuzz target): it owns
// what the engine otherwise gives a session, a PlayerState for requests and statistics, the
// dither records and the place of the published sound device, and carries them from one
// run to the next as the engine does.
#pragma once

#include <atomic>

#include "player.hpp"

namespace raved3::engine {

class StandalonePlayer {
 public:
  explicit StandalonePlayer(MessageSink& sink) : sink_(sink) {}

  // One session: player_main with a fresh Player. Answers its status.
  int run(int argc, char* argv[]) {
    Player player({sink_, transport_, state, dither, published_device});
    const int status = player_main(player, argc, argv);
    result_ = player.result;
    shared_frames_ = player.shared_frames;
    return status;
  }
  // How the latest run ended.
  const SessionResult& result() const { return result_; }
  // How many of its frames workers decoded.
  std::uint64_t shared_frames() const { return shared_frames_; }

  PlayerState state;
  DitherStates dither{};
  std::atomic<platform::WaveHandle> published_device{0};

 private:
  MessageSink& sink_;
  StateTransport transport_{state};
  SessionResult result_;
  std::uint64_t shared_frames_ = 0;
};

}  // namespace raved3::engine
