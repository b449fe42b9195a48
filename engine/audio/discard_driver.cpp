// Decodes without output: only the peak statistics of the raw samples are kept.
#include "file_drivers.hpp"

namespace raved3::engine {

namespace {

// Raises peak to the largest magnitude seen and overshoot to the farthest distance past kFixedMax
// or kFixedMin; unlike the packers' clip, it neither clips nor counts clipped samples.
void measure(const fixed_t* samples, std::int32_t count, OutputStats& stats) {
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int64_t x = samples[i];
    if (x >= stats.peak) {
      stats.peak = fixed_t(x);
      if (x > kFixedMax && x - kFixedMax > stats.overshoot)
        stats.overshoot = fixed_t(x - kFixedMax);
    } else if (x < -std::int64_t(stats.peak)) {
      // The most negative 32-bit sample has no positive counterpart, so its magnitude saturates at
      // INT32_MAX.
      stats.peak = fixed_t(-x <= INT32_MAX ? -x : INT32_MAX);
      if (x < kFixedMin && kFixedMin - x > stats.overshoot)
        stats.overshoot = fixed_t(kFixedMin - x <= INT32_MAX ? kFixedMin - x : INT32_MAX);
    }
  }
}

}  // namespace

// Each non-null channel is measured in turn (the right one is null for mono), and nothing is
// written.
DriverStatus DiscardDriver::play(const PlayRequest& request) {
  if (request.stats != nullptr)
    for (const fixed_t* channel : request.samples)
      if (channel != nullptr) measure(channel, request.sample_count, *request.stats);
  return DriverStatus::success();
}

}  // namespace raved3::engine
