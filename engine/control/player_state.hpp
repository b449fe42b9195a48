// The record the session thread shares with the command interface: single 32-bit words,
// read and written whole with relaxed order, no locks.
#pragma once

#include <atomic>
#include <cstdint>

namespace raved3::engine {

struct PlayerState {
  using Field = std::atomic<std::int32_t>;

  Field status{0};         // 1 while a session is active
  Field controlplayer{0};  // 0 play, 1 hold, 2 close; other values act as 0
  Field pospor{0};         // 1 once a percentage seek was asked in this session
  Field seek{0};           // pending seek: byte offset from the start of the file, 0 none
  Field posicao{0};        // byte offset of the input just after the latest read
  Field waveout{-1};       // device the wave-out driver opens next; -1 the default

  // Published by the decode loop's status routine after every frame.
  Field nsecs{0};
  Field vbr_rate{0};
  Field vbr_frames{0};
  Field bitrate{0};
  Field vbr{0};
  Field mute_frame{0};
  Field error_frame{0};
  Field play_framecount{0};
  Field absolute_framecount{0};
  Field global_framecount{0};
  Field play_timer{0};
  Field absolute_timer{0};
  Field global_timer{0};
  Field total_time{0};
  Field total_bytes{0};
  Field layer{0};       // 0 Layer I, 1 II, 2 III
  Field samplerate{0};  // Hz
  Field mode{0};        // 0 single channel, 1 dual channel, 2 joint stereo, 3 stereo
};

extern PlayerState player_state;

inline std::int32_t load(const PlayerState::Field& field) {
  return field.load(std::memory_order_relaxed);
}
// Values beyond the 32-bit range (the size of a file past 2 GiB) saturate rather than wrap.
inline void store(PlayerState::Field& field, std::int64_t value) {
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  field.store(std::int32_t(value), std::memory_order_relaxed);
}

}  // namespace raved3::engine
