// The host's requests as the decode loop honours them: hold and close in the control filter,
// once per frame; a seek at the next refill of the input.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "player.hpp"

namespace raved3::engine {

namespace {

// While held, the loop looks at the request again when it changes, or after this long (a
// program's own player has no one to tell it of a change, and polls at this pace).
constexpr auto kHoldPoll = std::chrono::milliseconds(100);
// A seek waits this long before it moves, so that a burst of requests settles on the last.
constexpr auto kSeekSettle = std::chrono::milliseconds(500);

}  // namespace

TransportRequest StateTransport::request() const {
  const std::int32_t request = load(state_.controlplayer);
  return request == kRequestHold || request == kRequestClose ? TransportRequest(request)
                                                             : kRequestPlay;
}

void StateTransport::wait_while_held(std::chrono::milliseconds poll) {
  std::this_thread::sleep_for(poll);
}

void StateTransport::seek_taken(std::int32_t offset) {
  state_.seek.compare_exchange_strong(offset, 0, std::memory_order_relaxed);
}

mad_flow control_filter(Player& player, mad_frame*) {
  show_status(player, nullptr, player.input.path, true);

  Transport& transport = player.env.transport;
  OutputDriver& driver = *player.output.driver;
  auto& target = player.input.position_target;
  if (transport.request() == kRequestHold) {
    // The first frame of a file is played before a hold takes effect: the bitrate is 0 until
    // it has been. An exact seek is carried out while held, and heard on the release.
    while (transport.request() == kRequestHold && load(player.env.state.bitrate) != 0 && !target) {
      driver.stop(false);
      transport.wait_while_held(kHoldPoll);
      target = transport.take_position_request();
    }
  }
  if (transport.request() == kRequestClose) {
    player.closed = true;
    player.control = CONTROL_STOP;
    driver.stop(true);
    return MAD_FLOW_STOP;
  }
  if (!target) target = transport.take_position_request();
  // The decode loop moves to it; this frame is not played.
  return target ? MAD_FLOW_IGNORE : MAD_FLOW_CONTINUE;
}

// Moves to the newest offset requested; 0, a request withdrawn during the wait, means the
// start of the file. The request is cleared only if nobody placed a newer one meanwhile.
bool take_seek_request(Player& player) {
  Transport& transport = player.env.transport;
  if (transport.seek_request() == 0) return false;
  std::this_thread::sleep_for(kSeekSettle);
  const std::int32_t offset = transport.seek_request();
  if (offset >= 0) lseek(player.input.fd, off_t(offset), SEEK_SET);
  transport.seek_taken(offset);
  return offset >= 0;
}

}  // namespace raved3::engine
