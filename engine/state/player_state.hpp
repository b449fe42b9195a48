// The record a running session shares with its host: single 32-bit words, read and written
// whole with relaxed order, no locks. The host's thread places requests (controlplayer,
// seek, waveout); the session's thread publishes its statistics after every frame.
#pragma once

#include <atomic>
#include <cstdint>

namespace raved3::engine {

// What controlplayer asks of the playing session; any other value plays on.
enum TransportRequest : std::int32_t {
  kRequestPlay = 0,
  kRequestHold = 1,
  kRequestClose = 2,
};

// The sound device the system chooses.
inline constexpr std::int32_t kDefaultDevice = -1;
// The sound device plays every sample's amplitude whole.
inline constexpr std::int32_t kFullVolume = 100;

struct PlayerState {
  using Field = std::atomic<std::int32_t>;

  Field status{0};                // 1 while a session is active
  Field controlplayer{0};         // a TransportRequest
  Field pospor{0};                // 1 once a percentage seek was asked in this session
  Field seek{0};                  // pending seek: byte offset from the start of the file, 0 none
  Field posicao{0};               // byte offset of the input just after the latest read
  Field waveout{kDefaultDevice};  // the device the sound-device driver opens next
  Field volume{kFullVolume};      // percent of the amplitude the sound device plays
  Field gapless{0};               // 1: sessions trim the encoder's delay and padding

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
  Field exact_length{0};  // ms of a gapless session's file, from its encoder's record; 0 none
  Field layer{0};       // 0 Layer I, 1 II, 2 III
  Field samplerate{0};  // Hz
  Field mode{0};        // 0 single channel, 1 dual channel, 2 joint stereo, 3 stereo

  // ReplayGain the host asks of the sessions started after ("setreplaygain").
  Field replaygain{0};              // 0 off, 1 track, 2 album
  Field replaygain_preamp{0};       // hundredths of a dB, for files without values
  Field replaygain_conversions{0};  // 1: conversions too, not only the sound device
};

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
