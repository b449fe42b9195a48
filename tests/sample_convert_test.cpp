// Rounding, dither, clipping statistics, the PCM packers and mu-law, each checked against
// worked values and against small reference models written from the documented rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "audio/sample_convert.hpp"

namespace raved3::engine {

// Equality and printers sit in the engine namespace so that gtest finds them by argument-dependent
// lookup. EXPECT_EQ can then compare the engine's stats and dither records, and a failing check
// prints their fields. All three statistics fields must match.
bool operator==(const OutputStats& a, const OutputStats& b) {
  return a.clipped == b.clipped && a.overshoot == b.overshoot && a.peak == b.peak;
}
void PrintTo(const OutputStats& s, std::ostream* os) {
  *os << "{clipped " << s.clipped << ", overshoot " << s.overshoot << ", peak " << s.peak << "}";
}
// Compares all four fields, the seed included. A check therefore fails if the packer advanced the
// random generator a different number of times than the reference, even when the output codes
// agree.
bool operator==(const DitherState& a, const DitherState& b) {
  return a.err0 == b.err0 && a.err1 == b.err1 && a.err2 == b.err2 && a.seed == b.seed;
}
void PrintTo(const DitherState& s, std::ostream* os) {
  *os << "{err0 " << s.err0 << ", err1 " << s.err1 << ", err2 " << s.err2 << ", seed " << s.seed
      << "}";
}

namespace {

// Short names for the tables below.
constexpr fixed_t kOne = kFixedOne, kMax = kFixedMax, kMin = kFixedMin;
// The extremes of fixed_t itself, far beyond full scale, used as the most distant overloads.
constexpr fixed_t kInt32Max = std::numeric_limits<fixed_t>::max();
constexpr fixed_t kInt32Min = std::numeric_limits<fixed_t>::min();

// ---------------------------------------------------------------------------------------
// Reference models, written from the rules rather than from the engine's code.

struct RefStats {
  // Number of samples that had to be clamped; each out-of-range input counts once.
  std::uint32_t clipped = 0;
  // Largest distance by which any input passed a rail. It is kept in 64 bits because inputs such
  // as kInt32Max + 0x1000 do not fit fixed_t.
  std::int64_t overshoot = 0;
  // Largest magnitude seen after clamping; a clamp to kMin records the magnitude of kMin, which
  // the tables give as kOne.
  std::int64_t peak = 0;
  // Narrows the 64-bit fields to fixed_t so the model can be compared directly with the engine's
  // OutputStats.
  OutputStats out() const { return {clipped, fixed_t(overshoot), fixed_t(peak)}; }
};

// Models the clip rule: a value is examined only when it reaches the current peak (x >= peak) or
// passes its negative (x < -peak), and anything strictly between leaves value and statistics
// alone. The peak never grows beyond the magnitude of kMin, so every value above kMax or below
// kMin still reaches a clamping branch. Example: with peak 0x1000, x = -0x1000 is not below -peak
// and changes nothing, while x = -0x3000 sets the peak to 0x3000.
std::int64_t ref_clip(std::int64_t x, RefStats& st) {
  if (x >= st.peak) {
    if (x > kMax) {
      ++st.clipped;
      st.overshoot = std::max(st.overshoot, x - kMax);
      x = kMax;
    }
    // The peak becomes the clamped value, so it can fall. With peak kOne from an earlier kMin, an
    // input of kOne clamps to kMax and leaves the peak at kMax, one lower.
    st.peak = x;
  } else if (x < -st.peak) {
    if (x < kMin) {
      ++st.clipped;
      st.overshoot = std::max(st.overshoot, kMin - x);
      x = kMin;
    }
    // Negating x after clamping gives kOne for kMin, one more than any positive peak can be.
    st.peak = -x;
  }
  return x;
}

// Round half up to the nearest step of 2^(29 - bits), then saturate to the signed width.
std::int32_t ref_round(fixed_t sample, int bits) {
  // One output step in fixed-point units: 2^13 for 16 bits, 2^5 for 24 and 2^21 for 8.
  const long double step = std::ldexp(1.0L, 29 - bits);
  // Adding one half and flooring rounds ties upward on both signs. At 16 bits, 0x1000 gives
  // floor(0.5 + 0.5) = 1, while -0x1000 gives floor(-0.5 + 0.5) = 0. An int32 divided by a power
  // of two is exact in long double.
  const long double q = std::floor(static_cast<long double>(sample) / step + 0.5L);
  // Signed range of the output width, e.g. -32768..32767 for 16 bits. Values past it saturate, so
  // +1.0 at 16 bits, 32768 steps, gives 32767.
  const long double hi = std::ldexp(1.0L, bits - 1) - 1, lo = -std::ldexp(1.0L, bits - 1);
  return std::int32_t(std::clamp(q, lo, hi));
}

// Models the dithered quantizer: second-order error feedback, dither formed from two consecutive
// outputs of a 32-bit linear congruential generator, half-step rounding, and clipping with
// statistics. A clip rule keeps the error feedback from winding up during overload.
struct RefDither {
  // Kept in 64 bits so that a far out-of-range sample plus the carried errors cannot overflow
  // before clipping.
  std::int64_t err0 = 0, err1 = 0, err2 = 0;
  std::uint32_t seed = 0;

  std::int32_t step(fixed_t sample, int bits, RefStats& st) {
    const int s = 29 - bits;
    // Mask of the bits below one output step; m + 1 is the step.
    const std::int64_t m = (std::int64_t(1) << s) - 1;
    // err0 is the previous sample's error, err1 half of the one before, and err2 half of the one
    // before that. The input therefore gets e[n-1] - e[n-2]/2 + e[n-3]/2 added, each half
    // truncated toward zero.
    std::int64_t shaped = sample + err0 - err1 + err2;
    // The history shifts before the new error is known; err0 is replaced at the end of the step.
    err2 = err1;
    err1 = err0 / 2;  // toward zero, as in C
    const std::uint32_t r_old = seed;
    // Advances the generator modulo 2^32: the 64-bit product and sum are truncated back to 32
    // bits, as unsigned wrap-around would do.
    seed = std::uint32_t(std::uint64_t(seed) * 1664525u + 1013904223u);
    const std::uint32_t r_new = seed;
    // Adds half a step for rounding plus the dither (r_new & m) - (r_old & m), which lies in
    // -m..m. From the zero state at 16 bits with seed 0, the new seed 0x3C6EF35F masks to 0x135F,
    // so before = 0x1000 + 0x135F = 0x235F.
    const std::int64_t before =
        shaped + (std::int64_t(1) << (28 - bits)) + (r_new & m) - (r_old & m);
    // Statistics are taken on this value, with dither and half step included, not on the bare
    // sample.
    const std::int64_t x = ref_clip(before, st);
    // When the sum was clamped and the shaped input was itself beyond the same rail, shaped is
    // pulled to that rail. err0 below then holds only the small remainder instead of the whole
    // overload. A clamp caused only by dither or rounding keeps shaped as it was.
    if (x != before && x == kMax && shaped > kMax) shaped = kMax;
    if (x != before && x == kMin && shaped < kMin) shaped = kMin;
    // Masking in two's complement floors toward minus infinity: x = 0x235F loses 0x035F and leaves
    // 0x2000. Together with the half step added earlier, this rounds to the nearest step.
    const std::int64_t q = x - (x & m);  // low s bits cleared, two's complement
    // The new error is measured from the shaped input, without dither or half step: 0 - 0x2000 =
    // -8192 in the zero-state example.
    err0 = shaped - q;
    // In that example 0x2000 / 0x2000 gives code 1.
    return std::int32_t(q / (m + 1));  // exact: q is a multiple of 2^s
  }
  // Narrows the 64-bit history to the engine's DitherState layout for a direct comparison.
  DitherState state() const { return {fixed_t(err0), fixed_t(err1), fixed_t(err2), seed}; }
};

// Samples for long comparisons: mostly in range, with stretches near and beyond full scale
// so that clipping, overshoot and the clip feedback rule are all exercised.
std::vector<fixed_t> test_signal(std::size_t n, std::uint32_t seed) {
  // A fixed seed makes each signal reproducible with a given standard library, so a failure index
  // points at the same sample on every run.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<fixed_t> any(kInt32Min, kInt32Max);
  std::uniform_int_distribution<fixed_t> in_range(kMin, kMax);
  // Offsets of up to ±0x40000 around the rails, so samples land just inside and just outside full
  // scale.
  std::uniform_int_distribution<fixed_t> near(-0x40000, 0x40000);
  std::vector<fixed_t> v;
  v.reserve(n);
  while (v.size() < n) {
    // Picks one of the six kinds below for a run of 1 to 64 samples.
    const int kind = int(rng() % 6);
    const std::size_t run = 1 + rng() % 64;
    // The size check cuts the last run short, so exactly n samples come back.
    for (std::size_t i = 0; i < run && v.size() < n; ++i) {
      switch (kind) {
        case 0: v.push_back(in_range(rng)); break;
        case 1: v.push_back(in_range(rng) / 4096); break;  // quiet
        case 2: v.push_back(kMax + near(rng)); break;      // around +1.0
        case 3: v.push_back(kMin + near(rng)); break;      // around -1.0
        case 4: v.push_back(any(rng)); break;              // far out of range
        // Holds 1.5 × full scale, a sustained overload that drives the clip feedback rule.
        default: v.push_back(kOne + kOne / 2); break;      // held overload
      }
    }
  }
  return v;
}

// ---------------------------------------------------------------------------------------
// Clipping

struct ClipCase {
  const char* what;
  OutputStats before;
  // A 64-bit input so cases can lie beyond fixed_t; before and after are the stats around one
  // call.
  std::int64_t x;
  fixed_t result;
  OutputStats after;
  friend void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.what; }
};

class ClipSample : public testing::TestWithParam<ClipCase> {};

// Starts from the case's own stats, so the peak shortcut and the keep-the-larger-overshoot rule
// are tested from states other than fresh.
TEST_P(ClipSample, ClipsAndKeepsStatistics) {
  const ClipCase& c = GetParam();
  OutputStats st = c.before;
  EXPECT_EQ(clip_sample(c.x, st), c.result) << c.what;
  EXPECT_EQ(st, c.after) << c.what;
}

// Worked values: MIN - 5 clips with overshoot kMin - x = 5 and records peak kOne. An existing
// overshoot of 1000 survives a new 10 but yields to a new 1000 over an old 10. kInt32Min
// overshoots by 0x70000000, its distance below kMin. clipped rises by one per clamped call.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipSample,
    testing::Values(
        ClipCase{"zero from fresh stats", {}, 0, 0, {}},
        ClipCase{"below the peak", {0, 0, 0x1000}, 0x0FFF, 0x0FFF, {0, 0, 0x1000}},
        ClipCase{"negative within the peak", {0, 0, 0x1000}, -0x0FFF, -0x0FFF, {0, 0, 0x1000}},
        ClipCase{"minus the peak exactly", {0, 0, 0x1000}, -0x1000, -0x1000, {0, 0, 0x1000}},
        ClipCase{"equal to the peak", {0, 0, 0x1000}, 0x1000, 0x1000, {0, 0, 0x1000}},
        ClipCase{"new positive peak", {2, 7, 0x1000}, 0x2000, 0x2000, {2, 7, 0x2000}},
        ClipCase{"new negative peak", {2, 7, 0x1000}, -0x3000, -0x3000, {2, 7, 0x3000}},
        ClipCase{"MAX passes", {}, kMax, kMax, {0, 0, kMax}},
        ClipCase{"MIN passes", {}, kMin, kMin, {0, 0, kOne}},
        ClipCase{"MAX + 1 clips", {}, std::int64_t(kMax) + 1, kMax, {1, 1, kMax}},
        ClipCase{"MIN - 5 clips", {}, std::int64_t(kMin) - 5, kMin, {1, 5, kOne}},
        ClipCase{"overshoot keeps the larger", {3, 1000, kMax}, kMax + 10, kMax, {4, 1000, kMax}},
        ClipCase{"overshoot grows", {3, 10, kMax}, kMax + 1000, kMax, {4, 1000, kMax}},
        ClipCase{"clip below MIN after a full peak", {1, 1, kOne}, kMin - 2, kMin, {2, 2, kOne}},
        ClipCase{"+1.0 after a MIN peak", {0, 0, kOne}, kOne, kMax, {1, 1, kMax}},
        ClipCase{"far positive",
                 {},
                 std::int64_t(kInt32Max) + 0x1000,
                 kMax,
                 {1, fixed_t(std::int64_t(kInt32Max) + 0x1000 - kMax), kMax}},
        ClipCase{"far negative", {}, kInt32Min, kMin, {1, 0x70000000, kOne}}));

// ---------------------------------------------------------------------------------------
// Rounding

struct RoundCase {
  const char* what;
  fixed_t sample;
  int bits;
  std::int32_t expected;
  OutputStats stats;  // from fresh stats
  friend void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.what; }
};

class QuantizeRound : public testing::TestWithParam<RoundCase> {};

TEST_P(QuantizeRound, WorkedValues) {
  const RoundCase& c = GetParam();
  OutputStats st;
  // Returns the saturated code and records statistics on the sample plus half a step.
  EXPECT_EQ(quantize_round(c.sample, c.bits, st), c.expected) << c.what;
  EXPECT_EQ(st, c.stats) << c.what;
}

// Stats are those of sample + 2^(28 - bits). At 16 bits, 0.5 gives 0x08000000 + 0x1000 =
// 0x08001000, and kOne + 0x1000 overshoots kMax by 0x1001 = 4097. For -0x1000 the sum is 0, so the
// stats stay fresh. The most negative int32 overshoots by 0x70000000 - 0x1000 = 0x6FFFF000.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantizeRound,
    testing::Values(RoundCase{"16: 0.5", 0x08000000, 16, 16384, {0, 0, 0x08001000}},
                    RoundCase{"16: +1.0 clips", kOne, 16, 32767, {1, 4097, kMax}},
                    RoundCase{"16: -1.0 fits", kMin, 16, -32768, {0, 0, 0x0FFFF000}},
                    RoundCase{"16: zero", 0, 16, 0, {0, 0, 0x1000}},
                    RoundCase{"16: half a step rounds up", 0x1000, 16, 1, {0, 0, 0x2000}},
                    RoundCase{"16: just below half a step", 0x0FFF, 16, 0, {0, 0, 0x1FFF}},
                    RoundCase{"16: minus half a step rounds up to 0", -0x1000, 16, 0, {}},
                    RoundCase{"16: just past minus half", -0x1001, 16, -1, {0, 0, 1}},
                    RoundCase{"16: MAX", kMax, 16, 32767, {1, 0x1000, kMax}},
                    RoundCase{
                        "16: most negative int32", kInt32Min, 16, -32768, {1, 0x6FFFF000, kOne}},
                    RoundCase{"8: +1.0", kOne, 8, 127, {1, 0x100001, kMax}},
                    RoundCase{"8: -1.0", kMin, 8, -128, {0, 0, 0x0FF00000}},
                    RoundCase{"8: 0.5", 0x08000000, 8, 64, {0, 0, 0x08100000}},
                    RoundCase{"24: +1.0", kOne, 24, 8388607, {1, 17, kMax}},
                    RoundCase{"24: -1.0", kMin, 24, -8388608, {0, 0, 0x0FFFFFF0}},
                    RoundCase{"24: one step", 0x20, 24, 1, {0, 0, 0x30}}));

// Compares every code with ref_round across 200000 samples per width. The accumulated statistics
// are checked against ref_clip applied to each sample plus half a step.
TEST(QuantizeRoundTest, MatchesNearestStepOverRandomSamples) {
  for (int bits : {8, 16, 24}) {
    const std::vector<fixed_t> in = test_signal(200000, 1000 + bits);
    OutputStats st;
    RefStats ref;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::int32_t q = quantize_round(in[i], bits, st);
      ASSERT_EQ(q, ref_round(in[i], bits)) << bits << " bits, sample " << in[i] << " at " << i;
      // The same offset the engine's statistics use: half a step, 2^(28 - bits).
      ref_clip(std::int64_t(in[i]) + (std::int64_t(1) << (28 - bits)), ref);
    }
    // Guards against a signal that never clipped, which would make the statistics comparison
    // trivial.
    EXPECT_GT(ref.clipped, 0u);
    EXPECT_EQ(st, ref.out()) << bits << " bits";
  }
}

// ---------------------------------------------------------------------------------------
// Dither

TEST(QuantizeDitherTest, WorkedExampleFromZeroState) {
  // Fresh DitherState: zero history and seed 0.
  DitherState d;
  OutputStats st;
  // As traced in RefDither::step: before = 0x235F floors to 0x2000, giving code 1, error -8192 and
  // seed 0x3C6EF35F.
  EXPECT_EQ(quantize_dither(0, 16, d, st), 1);
  EXPECT_EQ(d, (DitherState{-8192, 0, 0, 0x3C6EF35Fu}));
  EXPECT_EQ(st, (OutputStats{0, 0, 0x235F}));  // x before quantizing was 0x235F
}

TEST(QuantizeDitherTest, ShiftsTheErrorHistoryHalvingTowardZero) {
  // err1 takes half of the previous err0, rounded toward zero; err2 takes the old err1.
  for (fixed_t err0 : {-8193, -3, -1, 1, 5, 8191}) {
    // Odd and even errors of both signs. The old err1 of 400 must move to err2 whatever err0 is.
    DitherState d{err0, 400, 77, 12345};
    OutputStats st;
    quantize_dither(0, 16, d, st);
    EXPECT_EQ(d.err1, err0 / 2) << "err0 " << err0;
    EXPECT_EQ(d.err2, 400) << "err0 " << err0;
  }
  // -3 / 2 truncates to -1, where an arithmetic shift would give -2.
  DitherState d{-3, 0, 0, 0};
  OutputStats st;
  quantize_dither(0, 16, d, st);
  EXPECT_EQ(d.err1, -1);  // not -2
}

// Runs engine and model in lockstep on 300000 samples per width. It stops at the first sample
// whose code, history, seed or statistics differ.
TEST(QuantizeDitherTest, MatchesReferenceModelOverLongSequence) {
  for (int bits : {8, 16, 24}) {
    SCOPED_TRACE(testing::Message() << bits << " bits");
    const std::vector<fixed_t> in = test_signal(300000, 77 + bits);
    // A nonzero seed starts the generator away from its zero state.
    DitherState d{0, 0, 0, 0xDEADBEEFu};
    RefDither ref;
    // The model must start from the same seed for the dither to match.
    ref.seed = d.seed;
    OutputStats st;
    RefStats ref_st;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::int32_t expected = ref.step(in[i], bits, ref_st);
      ASSERT_EQ(quantize_dither(in[i], bits, d, st), expected) << "sample " << in[i] << " at " << i;
      ASSERT_EQ(d, ref.state()) << "at " << i;
      ASSERT_EQ(st, ref_st.out()) << "at " << i;
    }
    // Many clamps show that the clip feedback branch in step() was taken.
    EXPECT_GT(ref_st.clipped, 1000u);
  }
}

TEST(QuantizeDitherTest, KeepsTheAverageOfAConstantInput) {
  // Noise shaping moves the error up in frequency but must not change the average level:
  // a level between two steps comes out as a mix of both.
  for (int bits : {8, 16, 24}) {
    // The shift between fixed-point units and output codes.
    const int s = 29 - bits;
    for (double level : {0.0, 0.3, -0.3, 0.5, 100.75, -100.25}) {
      // The level is given in output steps: 0.3 steps at 16 bits is llround(0.3 × 8192) = 2458.
      const fixed_t sample = fixed_t(std::llround(level * std::ldexp(1.0, s)));
      DitherState d{0, 0, 0, 99};
      OutputStats st;
      constexpr int kN = 100000;
      double sum = 0;
      // Min and max start at opposite extremes, so the first code sets both.
      std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = -lo;
      for (int i = 0; i < kN; ++i) {
        const std::int32_t q = quantize_dither(sample, bits, d, st);
        sum += q;
        lo = std::min(lo, q);
        hi = std::max(hi, q);
      }
      // The mean code must equal the input measured in steps to within 0.001 of a step, e.g. 2458
      // / 8192 ≈ 0.300 at 16 bits.
      EXPECT_NEAR(sum / kN, std::ldexp(double(sample), -s), 0.001)
          << bits << " bits, level " << level;
      // At least two distinct codes show the dither is active, even for a level of 0.0.
      EXPECT_GE(hi - lo, 1) << bits << " bits, level " << level << ": no dither noise";
      // At most eight steps of spread bounds the combined dither and shaped-error noise.
      EXPECT_LE(hi - lo, 8) << bits << " bits, level " << level;
    }
  }
}

TEST(QuantizeDitherTest, OverloadDoesNotWindUpTheErrorFeedback) {
  // A long stretch beyond full scale must leave only a small error behind, so that the
  // signal after it is not pushed off by the overload.
  for (int bits : {8, 16, 24}) {
    // One output step in fixed-point units, the unit of the bound on err0 below.
    const std::int32_t step = std::int32_t(1) << (29 - bits);
    // Overloads at and beyond both rails, including the fixed_t extremes.
    for (fixed_t overload : {kOne, kOne + kOne / 2, kMin - kOne / 2, kInt32Max, kInt32Min}) {
      DitherState d;
      OutputStats st;
      for (int i = 0; i < 5000; ++i) {
        const std::int32_t q = quantize_dither(overload, bits, d, st);
        // Every code stays at the positive or negative rail of the width for the whole stretch.
        ASSERT_EQ(q, overload > 0 ? (1 << (bits - 1)) - 1 : -(1 << (bits - 1)))
            << bits << " bits, overload " << overload << " at " << i;
      }
      // Without the clip rule err0 would carry the whole overload from sample to sample; with it,
      // the leftover stays within two steps.
      EXPECT_LE(std::abs(d.err0), 2 * step) << bits << " bits, overload " << overload;
      std::int32_t worst = 0;
      // Silence after the overload must come out within four codes of zero.
      for (int i = 0; i < 8; ++i)
        worst = std::max(worst, std::abs(quantize_dither(0, bits, d, st)));
      EXPECT_LE(worst, 4) << bits << " bits, overload " << overload;
    }
  }
}

// ---------------------------------------------------------------------------------------
// PCM packers

struct Format {
  const char* name;
  Packer pack;
  int bits;   // quantized width
  int bytes;  // bytes per sample
  bool big_endian;
  bool offset_sign;  // unsigned: the sign bit stored inverted
  friend void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }
};

// Reads back one stored sample; false when the container's padding (the low bits below a
// 24-bit sample in a 32-bit container) is not zero.
bool read_sample(const Format& f, const std::uint8_t* p, std::int32_t* q) {
  // Assembles the word from bytes in the format's order, most significant byte first for
  // big-endian.
  std::uint32_t word = 0;
  for (int i = 0; i < f.bytes; ++i)
    word |= std::uint32_t(p[i]) << (f.big_endian ? 8 * (f.bytes - 1 - i) : 8 * i);
  // Bits below the sample: 8 for the 24-bit samples in 4-byte containers, 0 for every other
  // format.
  const int pad_bits = 8 * f.bytes - f.bits;
  if ((word & ((std::uint32_t(1) << pad_bits) - 1)) != 0) return false;
  word >>= pad_bits;
  const std::uint32_t sign = std::uint32_t(1) << (f.bits - 1);
  // Unsigned formats store the sign inverted; flipping it back gives two's complement.
  if (f.offset_sign) word ^= sign;
  *q = std::int32_t((word ^ sign) - sign);
  return true;
}

// The 32-bit containers carry a 24-bit quantized sample, so bits is 24 while bytes is 4.
const Format kFormats[] = {
    {"u8", pack_u8, 8, 1, false, true},         {"s8", pack_s8, 8, 1, false, false},
    {"s16le", pack_s16le, 16, 2, false, false}, {"s16be", pack_s16be, 16, 2, true, false},
    {"s24le", pack_s24le, 24, 3, false, false}, {"s24be", pack_s24be, 24, 3, true, false},
    {"s32le", pack_s32le, 24, 4, false, false}, {"s32be", pack_s32be, 24, 4, true, false},
};

// 0x02468AC0 is 0x123456 steps of 24 bits, 0x1234.56 of 16 bits, 0x12.2 of 8 bits.
constexpr fixed_t kLayoutSamples[] = {0x02468AC0, -0x02468AC0, 0, kOne, kMin};

struct LayoutCase {
  const char* name;
  Packer pack;
  std::vector<std::vector<std::uint8_t>> bytes;  // one entry per kLayoutSamples
  friend void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
};

class PackerLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(PackerLayout, StoresRoundedSamplesInItsByteOrder) {
  const LayoutCase& c = GetParam();
  // Each case must give one expected byte string per layout sample.
  ASSERT_EQ(c.bytes.size(), std::size(kLayoutSamples));
  for (std::size_t i = 0; i < c.bytes.size(); ++i) {
    const fixed_t sample = kLayoutSamples[i];
    std::uint8_t out[8];
    // The 0xA5 fill marks untouched bytes, so the byte after the sample shows any overrun.
    std::fill(std::begin(out), std::end(out), 0xA5);
    OutputStats st;
    DitherStates dither{};
    // Mono (no right channel), one frame, rounding mode; the return value is the number of bytes
    // written.
    const std::size_t n = c.pack(out, 1, &sample, nullptr, kQuantizeRound, &st, dither);
    ASSERT_EQ(n, c.bytes[i].size()) << c.name << ", sample " << sample;
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.bytes[i])
        << c.name << ", sample " << std::hex << sample;
    EXPECT_EQ(out[n], 0xA5) << c.name << ": wrote past its sample";
  }
}

// 0x02468AC0 rounds to 0x12, 0x1234 and 0x123456 at 8, 16 and 24 bits, and its negative to 0xEE,
// 0xEDCC and 0xEDCBAA. kOne saturates to the top code and kMin gives the bottom one. u8 flips the
// sign bit, so 0x12 becomes 0x92. The 32-bit layouts put a zero byte below the 24-bit value.
INSTANTIATE_TEST_SUITE_P(
    Formats, PackerLayout,
    testing::Values(LayoutCase{"u8", pack_u8, {{0x92}, {0x6E}, {0x80}, {0xFF}, {0x00}}},
                    LayoutCase{"s8", pack_s8, {{0x12}, {0xEE}, {0x00}, {0x7F}, {0x80}}},
                    LayoutCase{"s16le",
                               pack_s16le,
                               {{0x34, 0x12}, {0xCC, 0xED}, {0, 0}, {0xFF, 0x7F}, {0x00, 0x80}}},
                    LayoutCase{"s16be",
                               pack_s16be,
                               {{0x12, 0x34}, {0xED, 0xCC}, {0, 0}, {0x7F, 0xFF}, {0x80, 0x00}}},
                    LayoutCase{"s24le",
                               pack_s24le,
                               {{0x56, 0x34, 0x12},
                                {0xAA, 0xCB, 0xED},
                                {0, 0, 0},
                                {0xFF, 0xFF, 0x7F},
                                {0x00, 0x00, 0x80}}},
                    LayoutCase{"s24be",
                               pack_s24be,
                               {{0x12, 0x34, 0x56},
                                {0xED, 0xCB, 0xAA},
                                {0, 0, 0},
                                {0x7F, 0xFF, 0xFF},
                                {0x80, 0x00, 0x00}}},
                    LayoutCase{"s32le",
                               pack_s32le,
                               {{0x00, 0x56, 0x34, 0x12},
                                {0x00, 0xAA, 0xCB, 0xED},
                                {0, 0, 0, 0},
                                {0x00, 0xFF, 0xFF, 0x7F},
                                {0x00, 0x00, 0x00, 0x80}}},
                    LayoutCase{"s32be",
                               pack_s32be,
                               {{0x12, 0x34, 0x56, 0x00},
                                {0xED, 0xCB, 0xAA, 0x00},
                                {0, 0, 0, 0},
                                {0x7F, 0xFF, 0xFF, 0x00},
                                {0x80, 0x00, 0x00, 0x00}}},
                    LayoutCase{"mulaw", pack_mulaw, {{0xAD}, {0x2D}, {0xFF}, {0x80}, {0x00}}}));

class PackerFormat : public testing::TestWithParam<Format> {};

// Reads count packed frames back and compares each sample with the reference quantizer of
// its mode, which carries its state and statistics on.
void expect_reference_samples(const Format& f, const std::uint8_t* p, std::int32_t count,
                              const fixed_t* left, const fixed_t* right, int mode, RefDither& ref_l,
                              RefDither& ref_r, RefStats& ref_st) {
  // Walks interleaved frames: each frame holds the left sample then, when right is given, the
  // right one, each f.bytes long.
  for (std::int32_t i = 0; i < count; ++i) {
    for (int ch = 0; ch < (right != nullptr ? 2 : 1); ++ch, p += f.bytes) {
      const fixed_t sample = ch == 0 ? left[i] : right[i];
      std::int32_t expected;
      if (mode == kQuantizeRound) {
        expected = ref_round(sample, f.bits);
        // Round mode has no state; only the statistics, taken on sample plus half a step, carry
        // over.
        ref_clip(std::int64_t(sample) + (std::int64_t(1) << (28 - f.bits)), ref_st);
      } else {
        // Each channel uses its own model, but both feed the single ref_st in frame order, as the
        // packer's single OutputStats does.
        expected = (ch == 0 ? ref_l : ref_r).step(sample, f.bits, ref_st);
      }
      std::int32_t q;
      // A failed ASSERT here leaves only this helper; the caller's later checks still run.
      ASSERT_TRUE(read_sample(f, p, &q)) << "padding byte not zero at frame " << i;
      ASSERT_EQ(q, expected) << "frame " << i << ", channel " << ch << ", sample " << sample;
    }
  }
}

// Reads every packed sample back and compares it with the reference quantizers, for both
// modes, mono and stereo. Left uses dither state 0, right (only) dither state 1.
TEST_P(PackerFormat, MatchesReferenceQuantizersMonoAndStereo) {
  const Format& f = GetParam();
  constexpr std::int32_t kCount = 4000;
  // Different seeds give different left and right signals, so a channel swap shows.
  const std::vector<fixed_t> left = test_signal(kCount, 5), right = test_signal(kCount, 6);
  for (int mode : {kQuantizeRound, kQuantizeDither}) {
    for (bool stereo : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << f.name << (stereo ? " stereo" : " mono") << ", mode " << mode);
      const int channels = stereo ? 2 : 1;
      // Sixteen spare sentinel bytes after the expected size catch writes past it.
      std::vector<std::uint8_t> out(std::size_t(kCount) * channels * f.bytes + 16, 0xA5);
      // Different seeds per channel make a swap of the two dither records visible.
      DitherStates dither{DitherState{0, 0, 0, 111}, DitherState{0, 0, 0, 222}};
      RefDither ref_l{.seed = 111}, ref_r{.seed = 222};
      OutputStats st;
      RefStats ref_st;
      // Passing nullptr for right selects mono.
      const std::size_t n = f.pack(out.data(), kCount, left.data(), stereo ? right.data() : nullptr,
                                   mode, &st, dither);
      ASSERT_EQ(n, std::size_t(kCount) * channels * f.bytes);
      // The first byte after the returned size must still hold the sentinel.
      EXPECT_EQ(out[n], 0xA5) << "wrote past the returned size";
      expect_reference_samples(f, out.data(), kCount, left.data(), stereo ? right.data() : nullptr,
                               mode, ref_l, ref_r, ref_st);
      EXPECT_EQ(st, ref_st.out());
      if (mode == kQuantizeDither) {
        EXPECT_EQ(dither[0], ref_l.state());
        // A mono pack must not touch dither[1], which keeps its starting value.
        EXPECT_EQ(dither[1], (stereo ? ref_r.state() : DitherState{0, 0, 0, 222}))
            << "mono must leave the right channel's state alone";
      }
    }
  }
}

// Real audio seldom clips: blocks wholly within range and blocks with a value to clip,
// packed one after another in blocks of several sizes, continue the same quantization as
// one long sequence through the reference models, statistics included.
TEST_P(PackerFormat, BlocksWithAndWithoutClippingContinueTheReference) {
  const Format& f = GetParam();
  std::mt19937 rng(9);
  // Half-scale samples, far from the rails.
  std::uniform_int_distribution<fixed_t> in_range(kMin / 2, kMax / 2);
  std::vector<fixed_t> left, right;
  // Stretches of a block or more in range, then short loud ones.
  const std::vector<fixed_t> loud_l = test_signal(600, 7), loud_r = test_signal(600, 8);
  for (int stretch = 0; stretch < 6; ++stretch) {
    // The comma operator appends one sample to each channel per iteration.
    for (int i = 0; i < 2500; ++i) left.push_back(in_range(rng)), right.push_back(in_range(rng));
    // After odd stretches only, 90 loud samples are taken from the loud signals at offsets 100,
    // 300 and 500.
    if (stretch % 2 == 1) {
      left.insert(left.end(), loud_l.begin() + 100 * stretch, loud_l.begin() + 100 * stretch + 90);
      right.insert(right.end(), loud_r.begin() + 100 * stretch,
                   loud_r.begin() + 100 * stretch + 90);
    }
  }
  // Sizes include 1 and 7 so blocks end at uneven points; the list repeats until the signal is
  // used up.
  const std::int32_t blocks[] = {1, 1152, 7, 3456, 576, 2000};
  for (int mode : {kQuantizeRound, kQuantizeDither}) {
    for (bool stereo : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << f.name << (stereo ? " stereo" : " mono") << ", mode " << mode);
      const int channels = stereo ? 2 : 1;
      DitherStates dither{DitherState{0, 0, 0, 5}, DitherState{0, 0, 0, 6}};
      RefDither ref_l{.seed = 5}, ref_r{.seed = 6};
      OutputStats st;
      RefStats ref_st;
      std::size_t at = 0;
      // The final block is cut to the samples left, out of 6 × 2500 + 3 × 90 = 15270 in all.
      for (std::size_t b = 0; at < left.size(); ++b) {
        const std::int32_t count =
            std::min<std::int32_t>(blocks[b % std::size(blocks)], std::int32_t(left.size() - at));
        // Exactly sized: the packer must fit its output in count × channels × bytes.
        std::vector<std::uint8_t> out(std::size_t(count) * channels * f.bytes);
        f.pack(out.data(), count, left.data() + at, stereo ? right.data() + at : nullptr, mode, &st,
               dither);
        SCOPED_TRACE(testing::Message() << "block at sample " << at);
        // The reference models continue across blocks, so a packer that reset its state per block
        // fails here.
        expect_reference_samples(f, out.data(), count, left.data() + at,
                                 stereo ? right.data() + at : nullptr, mode, ref_l, ref_r, ref_st);
        at += std::size_t(count);
        // Statistics are compared after every block, not only at the end.
        ASSERT_EQ(st, ref_st.out());
      }
      EXPECT_GT(st.clipped, 0u) << "the loud stretches clip";
    }
  }
}

// Packs a stereo signal with dither once whole and once in uneven pieces (down to a single
// frame), a second pair of dither records packing other audio between the pieces as another
// session would: the pieces must come out as the whole, and end in the same state.
void expect_dither_carries_over_in_its_own_pair(Packer pack, int bytes) {
  const std::vector<fixed_t> left = test_signal(1000, 8), right = test_signal(1000, 9);
  const std::vector<fixed_t> other = test_signal(500, 10);
  // whole and parts hold 1000 stereo frames (2000 samples); elsewhere holds 500 stereo frames.
  std::vector<std::uint8_t> whole(2000 * std::size_t(bytes)), parts(whole.size()),
      elsewhere(1000 * std::size_t(bytes));
  OutputStats st;
  // Both runs start from identical records, so any difference comes from how the work was split.
  const DitherStates start{DitherState{0, 0, 0, 1}, DitherState{0, 0, 0, 2}};
  DitherStates one = start;
  pack(whole.data(), 1000, left.data(), right.data(), kQuantizeDither, &st, one);
  DitherStates pieces = start, another = start;
  // Consecutive cuts give pieces of 1, 1, 331, 666 and 1 frames.
  const std::int32_t cuts[] = {0, 1, 2, 333, 999, 1000};
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    // pack returns the bytes written, which also advances the write offset into parts.
    at += pack(parts.data() + at, cuts[i + 1] - cuts[i], left.data() + cuts[i],
               right.data() + cuts[i], kQuantizeDither, &st, pieces);
    // Another session packs with its own records between the pieces; the pieces must not see its
    // state.
    pack(elsewhere.data(), 500, other.data(), other.data(), kQuantizeDither, &st, another);
  }
  EXPECT_EQ(at, whole.size());
  EXPECT_EQ(parts, whole);
  EXPECT_EQ(pieces[0], one[0]);
  EXPECT_EQ(pieces[1], one[1]);
  // another started equal to one, so a match would mean its packs never ran the dither.
  EXPECT_NE(another[0], one[0]) << "the other pair did not dither at all";
}

TEST_P(PackerFormat, DitherCarriesOverBetweenCallsInItsOwnPair) {
  expect_dither_carries_over_in_its_own_pair(GetParam().pack, GetParam().bytes);
}

TEST_P(PackerFormat, UnknownModeOrEmptyInputWritesNothing) {
  const Format& f = GetParam();
  const fixed_t samples[4] = {kOne, kMin, 5, -5};
  // Modes the packer must reject.
  for (std::int32_t mode : {2, -1, 7}) {
    std::uint8_t out[32];
    std::fill(std::begin(out), std::end(out), 0xA5);
    DitherStates dither{DitherState{1, 2, 3, 4}, DitherState{5, 6, 7, 8}};
    // Preset stats and dither show that a rejected call changes neither.
    OutputStats st{1, 2, 3};
    EXPECT_EQ(f.pack(out, 4, samples, samples, mode, &st, dither), 0u)
        << f.name << ", mode " << mode;
    EXPECT_TRUE(
        std::all_of(std::begin(out), std::end(out), [](std::uint8_t b) { return b == 0xA5; }))
        << f.name << ", mode " << mode;
    EXPECT_EQ(st, (OutputStats{1, 2, 3})) << f.name << ", mode " << mode;
    EXPECT_EQ(dither[0], (DitherState{1, 2, 3, 4})) << f.name << ", mode " << mode;
    EXPECT_EQ(dither[1], (DitherState{5, 6, 7, 8})) << f.name << ", mode " << mode;
  }
  std::uint8_t out[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  DitherStates dither{};
  // A zero count returns zero, writes nothing and needs no statistics pointer.
  EXPECT_EQ(f.pack(out, 0, samples, samples, kQuantizeRound, nullptr, dither), 0u) << f.name;
  EXPECT_EQ(out[0], 0xA5) << f.name;
}

TEST_P(PackerFormat, StatisticsAreOptional) {
  const Format& f = GetParam();
  const std::vector<fixed_t> left = test_signal(300, 10), right = test_signal(300, 11);
  for (int mode : {kQuantizeRound, kQuantizeDither}) {
    std::vector<std::uint8_t> with(600 * std::size_t(f.bytes)), without(with.size());
    OutputStats st;
    // Fresh dither records for each run, so both runs see the same random sequence.
    DitherStates first{}, second{};
    const std::size_t a = f.pack(with.data(), 300, left.data(), right.data(), mode, &st, first);
    const std::size_t b =
        f.pack(without.data(), 300, left.data(), right.data(), mode, nullptr, second);
    EXPECT_EQ(a, b) << f.name << ", mode " << mode;
    EXPECT_EQ(with, without) << f.name << ", mode " << mode;
    // The signal did clip, so the run with stats had statistics to record.
    EXPECT_GT(st.clipped, 0u) << f.name;
  }
}

// Names each instance after its format, e.g. AllPcm/PackerFormat.StatisticsAreOptional/s16le.
INSTANTIATE_TEST_SUITE_P(AllPcm, PackerFormat, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format>& i) { return i.param.name; });

// ---------------------------------------------------------------------------------------
// mu-law

std::uint8_t encode(fixed_t x) {
  // Rounds one mono sample to a mu-law byte, with no statistics.
  std::uint8_t b = 0;
  DitherStates unused{};
  pack_mulaw(&b, 1, &x, nullptr, kQuantizeRound, nullptr, unused);
  return b;
}

// The segment of a code: its decision interval is 2^(segment + 1) levels of 2^15 wide.
int segment_of(std::uint8_t byte) { return (~byte >> 4) & 7; }

TEST(MulawTest, DecodesToTheStandardLevels) {
  // The classic G.711 mu-law table in 16-bit PCM, which is this format's value / 2^13.
  const struct {
    std::uint8_t byte;
    std::int32_t pcm16;
  } kLevels[] = {{0xFF, 0},     {0x7F, 0},      {0xFE, 8},     {0x7E, -8},
                 {0xF0, 120},   {0xEF, 132},    {0xEE, 148},   {0xE0, 372},
                 {0xDF, 396},   {0xCF, 924},    {0x8F, 16764}, {0x0F, -16764},
                 {0x81, 31100}, {0x01, -31100}, {0x80, 32124}, {0x00, -32124}};
  // Multiplying pcm16 by 2^13 scales the table to fixed point: 0x80 decodes to 32124 × 8192.
  for (const auto& l : kLevels)
    EXPECT_EQ(mulaw_decode(l.byte), l.pcm16 * (1 << 13)) << "byte 0x" << std::hex << int(l.byte);
}

TEST(MulawTest, EveryCodeEncodesBackToItself) {
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t byte = std::uint8_t(b);
    // Negative zero (0x7F) has no value of its own: zero is positive zero.
    const std::uint8_t expected = byte == 0x7F ? 0xFF : byte;
    // Decoding a code gives its level, which must lie inside that code's own decision interval.
    EXPECT_EQ(encode(mulaw_decode(byte)), expected) << "byte 0x" << std::hex << b;
  }
}

TEST(MulawTest, WorkedValues) {
  // kOne - 0x108000 - 1 equals kTop - 1 from the sweep test, the last input in the top interval,
  // so it still gives 0x80. 0x8000, 4 in 16-bit units, is the first input that reaches 0xFE at
  // level 8, while 0x7FFF still gives 0xFF. -1 gives negative zero 0x7F, although 0 gives 0xFF.
  const struct {
    fixed_t x;
    std::uint8_t byte;
    std::uint32_t clipped;
  } kCases[] = {{0, 0xFF, 0},         {1, 0xFF, 0},          {-1, 0x7F, 0},
                {kMax, 0x80, 0},      {kMin, 0x00, 0},       {kInt32Max, 0x80, 1},
                {kInt32Min, 0x00, 1}, {0x02468AC0, 0xAD, 0}, {-0x02468AC0, 0x2D, 0},
                {0x7FFF, 0xFF, 0},    {0x8000, 0xFE, 0},     {kOne - 0x108000 - 1, 0x80, 0}};
  for (const auto& c : kCases) {
    // Preset to a byte that none of the cases expects.
    std::uint8_t b = 0x5A;
    OutputStats st;
    DitherStates dither{};
    EXPECT_EQ(pack_mulaw(&b, 1, &c.x, nullptr, kQuantizeRound, &st, dither), 1u);
    EXPECT_EQ(b, c.byte) << "x 0x" << std::hex << c.x;
    // Only the fixed_t extremes clamp; kMax and kMin encode without clipping.
    EXPECT_EQ(st.clipped, c.clipped) << "x 0x" << std::hex << c.x;
  }
}

TEST(MulawTest, MonotonicSymmetricAndWithinHalfAnInterval) {
  // Sweep the whole range: the decoded level never falls as the input rises, a negative
  // input encodes as its magnitude with the sign bit clear, and below the top of the last
  // interval the level lies within half an interval of the input.
  constexpr fixed_t kTop = 8159 << 15;  // end of the top decision interval
  // Starts below any level, so the first comparison passes.
  fixed_t last = std::numeric_limits<fixed_t>::min();
  // Steps by 1237 across full scale, about 434000 points; x is 64-bit so the addition cannot
  // overflow.
  for (std::int64_t x = kMin; x <= kMax; x += 1237) {
    const std::uint8_t b = encode(fixed_t(x));
    const fixed_t level = mulaw_decode(b);
    ASSERT_GE(level, last) << "x " << x;
    last = level;
    if (x > 0) {
      // Negating only positive x keeps -x within full scale.
      ASSERT_EQ(encode(fixed_t(-x)), b ^ 0x80) << "x " << x;
    }
    if (std::llabs(x) < kTop) {
      // Half the interval of the code's segment: 2^15 for segment 0, 2^22 for segment 7.
      const std::int64_t half = std::int64_t(1) << (segment_of(b) + 15);
      ASSERT_LE(std::llabs(x - level), half) << "x " << x << ", byte " << int(b);
    } else {
      // At or beyond kTop only the two end codes remain.
      ASSERT_EQ(b, x > 0 ? 0x80 : 0x00) << "x " << x;
    }
  }
}

TEST(MulawTest, StereoInterleavesAndReturnsOneBytePerSample) {
  const std::vector<fixed_t> left = test_signal(500, 12), right = test_signal(500, 13);
  // Four sentinel bytes follow the 1000 expected ones.
  std::vector<std::uint8_t> out(1000 + 4, 0xA5);
  DitherStates dither{};
  EXPECT_EQ(pack_mulaw(out.data(), 500, left.data(), right.data(), kQuantizeRound, nullptr, dither),
            1000u);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(out[2 * i], encode(left[i])) << "frame " << i;
    ASSERT_EQ(out[2 * i + 1], encode(right[i])) << "frame " << i;
  }
  EXPECT_EQ(out[1000], 0xA5);
}

// Mode 1 carries each channel's coding error (in its DitherState's err0) into its next sample.
TEST(MulawTest, ErrorFeedbackMatchesReferenceModel) {
  for (bool stereo : {false, true}) {
    const std::vector<fixed_t> left = test_signal(20000, 14), right = test_signal(20000, 15);
    std::vector<std::uint8_t> out(40000);
    // Nonzero err1, err2 and seed must come back unchanged, since the mu-law feedback uses err0
    // only.
    DitherStates dither{DitherState{0, 7, 8, 9}, DitherState{0, 10, 11, 12}};
    OutputStats st;
    ASSERT_EQ(pack_mulaw(out.data(), 20000, left.data(), stereo ? right.data() : nullptr,
                         kQuantizeDither, &st, dither),
              stereo ? 40000u : 20000u);
    // Carried error per channel, starting from the zero err0 in the records.
    std::int64_t err[2] = {0, 0};
    RefStats ref_st;
    const int channels = stereo ? 2 : 1;
    for (int i = 0; i < 20000; ++i) {
      for (int ch = 0; ch < channels; ++ch) {
        const fixed_t s = ch == 0 ? left[i] : right[i];
        // The carried error is added before clipping, so the statistics see s + err.
        const std::int64_t x = ref_clip(s + err[ch], ref_st);
        const std::uint8_t expected = encode(fixed_t(x));
        ASSERT_EQ(out[std::size_t(i) * channels + ch], expected)
            << (stereo ? "stereo" : "mono") << ", frame " << i << ", channel " << ch;
        // The error is taken from the clipped value, so an overload does not pile into the next
        // sample.
        err[ch] = x - mulaw_decode(expected);
      }
    }
    EXPECT_EQ(st, ref_st.out());
    EXPECT_EQ(dither[0], (DitherState{fixed_t(err[0]), 7, 8, 9}));
    // Mono leaves the right record's err0 at its starting 0.
    EXPECT_EQ(dither[1], (DitherState{stereo ? fixed_t(err[1]) : 0, 10, 11, 12}));
  }
}

TEST(MulawTest, ErrorCarriesOverBetweenCallsInItsOwnPair) {
  expect_dither_carries_over_in_its_own_pair(pack_mulaw, 1);
}

TEST(MulawTest, ErrorFeedbackKeepsTheAverageLevel) {
  // A constant between two levels: with the error carried over, the decoded output
  // averages to the input, off by at most the last carried error over the length.
  for (fixed_t level : {fixed_t(1000 << 15) + 12345, -(fixed_t(3001) << 15) - 7, fixed_t(40000),
                        fixed_t(0x0C000000)}) {
    constexpr int kN = 50000;
    std::vector<fixed_t> in(kN, level);
    std::vector<std::uint8_t> out(kN);
    DitherStates dither{};
    // No statistics pointer; every level here lies within full scale.
    pack_mulaw(out.data(), kN, in.data(), nullptr, kQuantizeDither, nullptr, dither);
    double sum = 0;
    for (std::uint8_t b : out) sum += mulaw_decode(b);
    // The sum telescopes: each decoded level is the fed value minus the new error. The total is
    // therefore kN × level minus the final err0, and the mean is off by err0 / kN.
    EXPECT_NEAR(sum / kN, level, std::abs(dither[0].err0) / double(kN) + 1e-3) << "level " << level;
    // Rounding alone would stay on one level; the carried error must move between two.
    EXPECT_NE(*std::min_element(out.begin(), out.end()), *std::max_element(out.begin(), out.end()))
        << "level " << level;
  }
}

TEST(MulawTest, UnknownModeWritesNothing) {
  const fixed_t s[2] = {1, 2};
  std::uint8_t out[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  OutputStats st;
  DitherStates dither{DitherState{1, 2, 3, 4}, DitherState{5, 6, 7, 8}};
  // Two rejected modes in turn: neither may write, touch the fresh stats or change the preset
  // records.
  EXPECT_EQ(pack_mulaw(out, 2, s, s, 2, &st, dither), 0u);
  EXPECT_EQ(pack_mulaw(out, 2, s, s, -1, &st, dither), 0u);
  EXPECT_EQ(out[0], 0xA5);
  EXPECT_EQ(st, OutputStats{});
  EXPECT_EQ(dither[0], (DitherState{1, 2, 3, 4}));
  EXPECT_EQ(dither[1], (DitherState{5, 6, 7, 8}));
}

}  // namespace
}  // namespace raved3::engine
