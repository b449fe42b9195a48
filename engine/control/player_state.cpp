/*
 * Defines the one PlayerState that sessions and queries share.
 */
#include "player_state.hpp"

namespace raved3::engine {

PlayerState player_state;

}  // namespace raved3::engine
