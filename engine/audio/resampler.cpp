#include "resampler.hpp"

#include <array>
#include <cstring>

namespace raved3::engine {

namespace {

constexpr std::array<std::array<fixed_t, 9>, 9> make_ratio_table() {
  std::array<std::array<fixed_t, 9>, 9> table{};
  for (int i = 0; i < 9; ++i)
    for (int o = 0; o < 9; ++o) {
      const std::uint64_t in = std::uint64_t(kResampleRates[i]) << 28;
      const std::uint64_t out = std::uint64_t(kResampleRates[o]);
      table[i][o] = fixed_t((in + out / 2) / out);
    }
  return table;
}

constexpr auto kRatioTable = make_ratio_table();
static_assert(kRatioTable[0][1] == 0x116A3B36 && kRatioTable[1][0] == 0x0EB33333);
static_assert(kRatioTable[4][4] == kFixedOne);

constexpr fixed_t kFraction = kFixedOne - 1;

fixed_t interpolate(fixed_t a, fixed_t b, fixed_t fraction) {
  if (fraction == 0) return a;
  return fixed_t(a + ((std::int64_t(b) - a) * fraction >> 28));
}

// Advances to the next output position; a phase within 128 units of a whole sample
// becomes that sample, so rounding in the ratio does not drift a sample out of place.
fixed_t advance(fixed_t phase, fixed_t ratio) {
  const std::uint32_t t = std::uint32_t(phase) + std::uint32_t(ratio) + 0x80;
  if ((t & 0x0FFFFF00u) == 0) return fixed_t(t & ~std::uint32_t(kFraction));
  return fixed_t(std::uint32_t(phase) + std::uint32_t(ratio));
}

}  // namespace

int resample_rate_index(int rate) {
  for (int i = 0; i < 9; ++i)
    if (kResampleRates[i] == rate) return i;
  return -1;
}

fixed_t resample_ratio(int input_index, int output_index) {
  return kRatioTable[input_index][output_index];
}

int resample_setup(ResampleState& state, int input_rate, int output_rate) {
  const int in = resample_rate_index(input_rate);
  const int out = resample_rate_index(output_rate);
  if (in < 0 || out < 0) return -1;
  state.ratio = kRatioTable[in][out];
  state.phase = 0;
  state.held = 0;
  return 0;
}

std::int32_t resample_max_output(const ResampleState& state, std::int32_t count) {
  if (count <= 0) return 0;
  if (state.ratio == kFixedOne || state.ratio <= 0) return count;
  // Outputs fall at most ratio apart over count + 1 input positions (held included).
  return std::int32_t((std::int64_t(count + 1) << 28) / state.ratio + 2);
}

std::int32_t resample_run(ResampleState& state, std::int32_t count, const fixed_t* in, fixed_t* out,
                          std::int32_t capacity) {
  if (count <= 0) return 0;
  // A full (or missing) area still advances the state, so the next block lines up.
  if (capacity < 0) capacity = 0;
  if (state.ratio == kFixedOne) {
    const std::int32_t n = count < capacity ? count : capacity;
    if (n > 0) std::memmove(out, in, std::size_t(n) * sizeof(fixed_t));
    return n;
  }
  if (state.ratio <= 0) return 0;  // not set up

  std::int32_t written = 0;
  auto emit = [&](fixed_t value) {
    if (written < capacity) out[written] = value;
    ++written;
  };

  fixed_t phase = state.phase;
  const fixed_t ratio = state.ratio;

  // Outputs that fall between the previous block's last sample and this block's first.
  if (phase < 0) {
    phase += kFixedOne;
    while (phase < kFixedOne) {
      emit(interpolate(state.held, in[0], phase));
      phase = advance(phase, ratio);
    }
    phase -= kFixedOne;
  }

  const fixed_t* p = in;
  const fixed_t* const end = in + count;
  while ((phase >> 28) + 1 < end - p) {
    p += phase >> 28;
    phase &= kFraction;
    emit(interpolate(p[0], p[1], phase));
    phase = advance(phase, ratio);
  }

  const std::int64_t left = end - p;
  if (left == (phase >> 28) + 1) {
    // The next output lies between this block's last sample and the next block's first.
    // Kept as fraction - ONE, so a position exactly on held (fraction 0) stays negative.
    state.held = in[count - 1];
    phase = (phase & kFraction) - kFixedOne;
  } else {
    phase = fixed_t(std::uint32_t(phase) - std::uint32_t(left) * std::uint32_t(kFixedOne));
  }
  state.phase = phase;
  return written < capacity ? written : capacity;
}

}  // namespace raved3::engine
