// Linear-interpolation resampling between the nine MPEG sample rates.
#pragma once

#include <cstdint>

#include "samples.hpp"

namespace raved3::engine {

inline constexpr int kResampleRates[9] = {48000, 44100, 32000, 24000, 22050,
                                          16000, 12000, 11025, 8000};

// The largest block a resampled frame can become, and so the largest block play is given:
// 1152 samples at a ratio of up to 6 (8000 Hz to 48000 Hz), plus the samples carried over
// from the previous block.
inline constexpr std::int32_t kResampleAreaSamples = 1152 * 6 + 16;

struct ResampleState {
  fixed_t ratio = 0;  // input rate / output rate: input distance between two outputs
  fixed_t phase = 0;  // next output position relative to the next block's first sample;
                      // in [-ONE, 0): between held (at -ONE) and that first sample
  fixed_t held = 0;   // last input sample of the previous block
};

// Index of a supported rate, or -1.
int resample_rate_index(int rate);

// The ratio of two supported rates, input / output in 4.28, rounded to nearest.
fixed_t resample_ratio(int input_index, int output_index);

// 0, or -1 when either rate is not supported.
int resample_setup(ResampleState& state, int input_rate, int output_rate);

// The most samples one run over count input samples can produce with this state's ratio,
// the samples carried over from the previous block included.
std::int32_t resample_max_output(const ResampleState& state, std::int32_t count);

// Resamples count input samples into out and answers the number of samples written.
// Never writes more than capacity samples: output beyond it is dropped, while the
// state still advances as if it had been written.
std::int32_t resample_run(ResampleState& state, std::int32_t count, const fixed_t* in, fixed_t* out,
                          std::int32_t capacity);

}  // namespace raved3::engine
