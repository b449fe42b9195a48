// Decoded audio as the output side receives it: libmad's signed 4.28 fixed point, and the
// clipping and peak statistics the packers keep.
#pragma once

#include <cstdint>

namespace raved3::engine {

// Signed 4.28 fixed point, libmad's sample format: 1.0 is 0x10000000.
using fixed_t = std::int32_t;

inline constexpr fixed_t kFixedOne = 0x10000000;
inline constexpr fixed_t kFixedMax = kFixedOne - 1;  // largest value that passes unclipped
inline constexpr fixed_t kFixedMin = -kFixedOne;     // smallest value that passes unclipped

// Clipping and peak statistics, owned by the player and updated by the packers.
struct OutputStats {
  std::uint32_t clipped = 0;  // samples that were clipped
  fixed_t overshoot = 0;      // largest excess beyond MAX or below MIN
  fixed_t peak = 0;           // largest magnitude about to be quantized, after clipping
};

}  // namespace raved3::engine
