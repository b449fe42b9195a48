// Position, length and stream queries, and the two seek requests, over the PlayerState a
// session publishes. Integer arithmetic on 32-bit values with truncating divisions, as
// callers have always seen these numbers. Every query answers 0 while no session is
// active, but the channel mode, which keeps the last stream's.
#pragma once

#include <cstdint>

#include "state/player_state.hpp"

namespace raved3::engine {

// The last rebase of the elapsed time onto the file position; lives as long as the engine.
struct QueryRebase {
  std::int32_t lastsegpos = 0;  // the position seconds at the last rebase
  std::int32_t segoffset = 0;   // what is taken off the decode timer since
};

std::int32_t session_status(const PlayerState& s);
std::int32_t stream_bitrate(const PlayerState& s);     // kbit/s
std::int32_t stream_layer(const PlayerState& s);       // 0 Layer I, 1 II, 2 III
std::int32_t stream_samplerate(const PlayerState& s);  // Hz
std::int32_t stream_mode(const PlayerState& s);
std::int32_t audio_bytes(const PlayerState& s);      // the input less tags and Xing frame
std::int32_t file_position(const PlayerState& s);    // bytes read so far
std::int32_t has_xing_length(const PlayerState& s);  // 1 when a Xing header gave the length

std::int32_t length_milliseconds(const PlayerState& s);
std::int32_t length_seconds(const PlayerState& s);
std::int32_t position_seconds(const PlayerState& s);  // from the file position
std::int32_t elapsed_seconds(const PlayerState& s, QueryRebase& rebase);
std::int32_t elapsed_percent(const PlayerState& s, QueryRebase& rebase);
// "HH:MM:SS" into buffer (9 bytes with the terminator); both answer 15.
std::int32_t write_length(const PlayerState& s, char* buffer);
std::int32_t write_elapsed(const PlayerState& s, QueryRebase& rebase, char* buffer);

// A seek request: an offset in bytes from the start of the file (0 withdraws a request),
// or a percentage of the audio bytes; the latter answers the offset placed, or the size for
// 0 and 1 %.
void request_seek(PlayerState& s, std::int32_t offset);
std::int32_t request_seek_percent(PlayerState& s, std::int32_t percent);

}  // namespace raved3::engine
