// The resampler over all 81 rate pairs: ratios, output counts, block-size independence,
// fidelity to the continuous signal, and the bounded output area.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "audio/resampler.hpp"

namespace raved3::engine {
namespace {

constexpr fixed_t kOne = 0x10000000;
constexpr int kRates[9] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

struct Pair {
  int in, out;
  friend void PrintTo(const Pair& p, std::ostream* os) { *os << p.in << " -> " << p.out; }
};

std::vector<Pair> all_pairs() {
  std::vector<Pair> v;
  for (int in : kRates)
    for (int out : kRates) v.push_back({in, out});
  return v;
}

std::string pair_name(const testing::TestParamInfo<Pair>& i) {
  return std::to_string(i.param.in) + "_to_" + std::to_string(i.param.out);
}

// in / out in 4.28, to nearest.
fixed_t exact_ratio(int in, int out) {
  return fixed_t(std::llround(std::ldexp(static_cast<long double>(in), 28) / out));
}

// Outputs of a stream of n input samples so far: those at input positions k * in / out
// before the last input sample (later ones need the next block's first sample).
std::int64_t outputs_before_last(std::int64_t n, int in, int out) {
  if (n <= 0) return 0;
  return ((n - 1) * out + in - 1) / in;  // ceil((n - 1) * out / in)
}

// Resamples input in blocks whose sizes cycle through sizes; every run has room to spare.
std::vector<fixed_t> run_blocks(int in_rate, int out_rate, const std::vector<fixed_t>& input,
                                const std::vector<std::int32_t>& sizes) {
  ResampleState st;
  EXPECT_EQ(resample_setup(st, in_rate, out_rate), 0);
  std::vector<fixed_t> result, area;
  std::size_t at = 0;
  for (std::size_t b = 0; at < input.size(); ++b) {
    const std::int32_t n =
        std::min<std::int32_t>(sizes[b % sizes.size()], std::int32_t(input.size() - at));
    area.assign(std::size_t(8 * n + 64), 0);
    const std::int32_t got =
        resample_run(st, n, input.data() + at, area.data(), std::int32_t(area.size()));
    result.insert(result.end(), area.begin(), area.begin() + got);
    at += std::size_t(n);
  }
  return result;
}

// A sine of a few cycles per 40 input samples at the lower of the two rates.
std::vector<fixed_t> sine(int in_rate, int out_rate, std::size_t n, double amplitude,
                          double* omega) {
  *omega = 2 * std::numbers::pi * (std::min(in_rate, out_rate) / 40.0) / in_rate;
  std::vector<fixed_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = fixed_t(std::lround(amplitude * kOne * std::sin(*omega * double(i) + 0.3)));
  return v;
}

// ---------------------------------------------------------------------------------------
// Rates and ratios

TEST(ResampleRatesTest, KnowsTheNineRatesAndNothingElse) {
  for (int i = 0; i < 9; ++i) EXPECT_EQ(resample_rate_index(kRates[i]), i) << kRates[i];
  for (int rate : {96000, 7000, 0, -48000, 44101, 22000, 11024, 88200})
    EXPECT_EQ(resample_rate_index(rate), -1) << rate;
}

TEST(ResampleRatesTest, SetupRefusesUnsupportedRates) {
  for (int bad : {96000, 7000, 0}) {
    for (int good : {48000, 8000}) {
      ResampleState st;
      EXPECT_EQ(resample_setup(st, bad, good), -1) << bad << " -> " << good;
      EXPECT_EQ(resample_setup(st, good, bad), -1) << good << " -> " << bad;
    }
  }
}

TEST(ResampleRatesTest, WorkedRatios) {
  EXPECT_EQ(resample_ratio(0, 1), 0x116A3B36);  // 48000 -> 44100
  EXPECT_EQ(resample_ratio(1, 0), 0x0EB33333);  // 44100 -> 48000
  for (int i = 0; i < 9; ++i) EXPECT_EQ(resample_ratio(i, i), kOne) << kRates[i];
}

class ResamplePair : public testing::TestWithParam<Pair> {};

TEST_P(ResamplePair, RatioIsInputOverOutputToNearest) {
  const Pair p = GetParam();
  const fixed_t expected = exact_ratio(p.in, p.out);
  EXPECT_EQ(resample_ratio(resample_rate_index(p.in), resample_rate_index(p.out)), expected);
  ResampleState st{1, 2, 3};
  ASSERT_EQ(resample_setup(st, p.in, p.out), 0);
  EXPECT_EQ(st.ratio, expected);
  EXPECT_EQ(st.phase, 0);
  EXPECT_EQ(st.held, 0);
}

// Over a long stream the number of outputs follows the rates: exactly the positions
// k * in / out that lie before the last input sample, give or take one for the rounding of
// the ratio. Each block stays under resample_max_output.
TEST_P(ResamplePair, OutputCountTracksTheRates) {
  const Pair p = GetParam();
  const std::vector<std::vector<std::int32_t>> size_sets = {
      {1152}, {576}, {1, 2, 3, 5, 7, 11, 577, 1153, 4097}, {1}};
  for (const auto& sizes : size_sets) {
    SCOPED_TRACE(testing::Message() << "first block size " << sizes[0]);
    ResampleState st;
    ASSERT_EQ(resample_setup(st, p.in, p.out), 0);
    std::vector<fixed_t> block(5000, 0x01000000), area(50000);
    std::int64_t total_in = 0, total_out = 0;
    const int blocks = sizes[0] == 1 ? 3000 : 60;
    for (int b = 0; b < blocks; ++b) {
      const std::int32_t n = sizes[std::size_t(b) % sizes.size()];
      const std::int32_t most = resample_max_output(st, n);
      const std::int32_t got = resample_run(st, n, block.data(), area.data(), 50000);
      ASSERT_LE(got, most) << "block " << b << " of " << n << " overran resample_max_output";
      // A block yields its share of the rates, off by the outputs carried across its ends.
      EXPECT_NEAR(got, double(n) * p.out / p.in, std::ceil(double(p.out) / p.in) + 1)
          << "block " << b << " of " << n;
      total_in += n;
      total_out += got;
      if (p.in == p.out) {
        ASSERT_EQ(total_out, total_in) << "equal rates copy";
      } else {
        ASSERT_NEAR(double(total_out), double(outputs_before_last(total_in, p.in, p.out)), 1)
            << "after block " << b << ", " << total_in << " input samples";
      }
      ASSERT_NEAR(double(total_out), double(total_in) * p.out / p.in, double(p.out) / p.in + 1)
          << "after block " << b;
    }
  }
}

// Cutting the stream into other block sizes, down to single samples, must not change a
// single output value.
TEST_P(ResamplePair, BlockSizesDoNotChangeTheOutput) {
  const Pair p = GetParam();
  double omega;
  const std::vector<fixed_t> input = sine(p.in, p.out, 1152 * 6, 0.8, &omega);
  const std::vector<fixed_t> ref = run_blocks(p.in, p.out, input, {1152});
  for (const std::vector<std::int32_t>& sizes :
       std::vector<std::vector<std::int32_t>>{{1}, {2}, {3, 1, 1000, 7}, {577, 1153}, {6912}}) {
    const std::vector<fixed_t> got = run_blocks(p.in, p.out, input, sizes);
    // The whole stream ends on the same last sample, so the same outputs are pending.
    ASSERT_EQ(got.size(), ref.size()) << "first block size " << sizes[0];
    for (std::size_t k = 0; k < ref.size(); ++k)
      ASSERT_EQ(got[k], ref[k]) << "output " << k << ", first block size " << sizes[0];
  }
}

// Output k lies at input position k * in / out. Compared with linear interpolation of the
// input there, the only differences are rounding and the ratio's last bit (0.5 / 2^28 of a
// sample per output at most); compared with the continuous sine, linear interpolation adds
// at most A w^2 / 8 (w in radians per input sample).
TEST_P(ResamplePair, FollowsTheContinuousSignal) {
  const Pair p = GetParam();
  constexpr double kAmplitude = 0.5;
  double omega;
  const std::vector<fixed_t> input = sine(p.in, p.out, 1152 * 12, kAmplitude, &omega);
  const std::vector<fixed_t> out = run_blocks(p.in, p.out, input, {1152});
  ASSERT_FALSE(out.empty());
  const long double step = static_cast<long double>(p.in) / p.out;
  const double slope = kAmplitude * kOne * omega;  // largest change per input sample
  const double curvature = kAmplitude * kOne * omega * omega / 8;
  double worst_interp = 0, worst_ideal = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const long double pos = step * static_cast<long double>(k);
    const std::size_t i = std::size_t(pos);
    const long double frac = pos - static_cast<long double>(i);
    ASSERT_LT(frac > 0 ? i + 1 : i, input.size())
        << "output " << k << " needs input that has not come yet";
    const double interp = frac > 0 ? double(input[i] + (input[i + 1] - input[i]) * frac) : input[i];
    const double ideal = kAmplitude * kOne * std::sin(omega * double(pos) + 0.3);
    const double position_slack = slope * (0.5 * double(k) + 256) / kOne;
    const double d_interp = std::abs(out[k] - interp);
    const double d_ideal = std::abs(out[k] - ideal);
    ASSERT_LE(d_interp, 2 + position_slack)
        << "output " << k << " at input position " << double(pos);
    ASSERT_LE(d_ideal, curvature + 2 + position_slack) << "output " << k;
    worst_interp = std::max(worst_interp, d_interp);
    worst_ideal = std::max(worst_ideal, d_ideal);
  }
  RecordProperty("worst_vs_interpolation", std::to_string(worst_interp));
  RecordProperty("worst_vs_continuous", std::to_string(worst_ideal));
}

INSTANTIATE_TEST_SUITE_P(AllPairs, ResamplePair, testing::ValuesIn(all_pairs()), pair_name);

// ---------------------------------------------------------------------------------------
// Worked blocks

TEST(ResampleRunTest, EqualRatesCopyUpToCapacity) {
  for (int rate : kRates) {
    ResampleState st;
    ASSERT_EQ(resample_setup(st, rate, rate), 0);
    std::vector<fixed_t> in(1152);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = fixed_t(i * 7919 - 300000);
    std::vector<fixed_t> out(1160, 0x5A5A5A5A);
    ASSERT_EQ(resample_run(st, 1152, in.data(), out.data(), 1152), 1152) << rate;
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << rate;
    EXPECT_EQ(out[1152], 0x5A5A5A5A) << rate;
    std::fill(out.begin(), out.end(), 0x5A5A5A5A);
    ASSERT_EQ(resample_run(st, 1152, in.data(), out.data(), 100), 100) << rate;
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 100, out.begin())) << rate;
    EXPECT_EQ(out[100], 0x5A5A5A5A) << rate;
  }
}

TEST(ResampleRunTest, HalvingKeepsEveryOtherSample) {
  ResampleState st;
  ASSERT_EQ(resample_setup(st, 48000, 24000), 0);
  std::vector<fixed_t> in(1152), out(2000);
  for (int b = 0; b < 5; ++b) {
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = fixed_t(b * 100000 + int(i) * 13);
    ASSERT_EQ(resample_run(st, 1152, in.data(), out.data(), 2000), 576) << "block " << b;
    for (int k = 0; k < 576; ++k) ASSERT_EQ(out[k], in[2 * k]) << "block " << b << ", output " << k;
  }
}

TEST(ResampleRunTest, DoublingCarriesTwoSamplesIntoTheNextBlock) {
  ResampleState st;
  ASSERT_EQ(resample_setup(st, 24000, 48000), 0);
  std::vector<fixed_t> a(1152), b(1152), out(3000);
  for (int i = 0; i < 1152; ++i) {
    a[i] = 1000 * i;
    b[i] = 5000000 - 2000 * i;
  }
  ASSERT_EQ(resample_run(st, 1152, a.data(), out.data(), 3000), 2302);
  for (int k = 0; k < 2302; ++k)
    ASSERT_EQ(out[k], k % 2 ? (a[k / 2] + a[k / 2 + 1]) / 2 : a[k / 2]) << "block 1, output " << k;
  EXPECT_EQ(st.held, a[1151]);

  ASSERT_EQ(resample_run(st, 1152, b.data(), out.data(), 3000), 2304);
  EXPECT_EQ(out[0], a[1151]) << "first carried sample: the last input of block 1";
  EXPECT_EQ(out[1], (a[1151] + b[0]) / 2) << "second: halfway to block 2";
  for (int k = 2; k < 2304; ++k) {
    const int j = (k - 2) / 2;
    ASSERT_EQ(out[k], k % 2 ? (b[j] + b[j + 1]) / 2 : b[j]) << "block 2, output " << k;
  }
  ASSERT_EQ(resample_run(st, 1152, a.data(), out.data(), 3000), 2304) << "block 3";
}

// ---------------------------------------------------------------------------------------
// The output area: 8000 -> 48000 is the largest expansion, six outputs per input.

constexpr fixed_t kCanary = 0x7EADBEEF;
constexpr int kGuard = 64;

std::vector<fixed_t> ramp_block(int b, int n) {
  std::vector<fixed_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[std::size_t(i)] = fixed_t((b * n + i) * 1021);
  return v;
}

TEST(ResampleAreaTest, RunFillsAnExactAreaAndNoMore) {
  ResampleState st, ref;
  ASSERT_EQ(resample_setup(st, 8000, 48000), 0);
  ref = st;
  for (int b = 0; b < 20; ++b) {
    const std::vector<fixed_t> in = ramp_block(b, 1152);
    const std::int32_t most = resample_max_output(st, 1152);
    ASSERT_GE(most, 6912);
    // The area resample_max_output asks for, with guards behind it.
    std::vector<fixed_t> area(std::size_t(most + kGuard), kCanary);
    const std::int32_t got = resample_run(st, 1152, in.data(), area.data(), most);
    ASSERT_EQ(got, b == 0 ? 6906 : 6912) << "block " << b;
    EXPECT_TRUE(
        std::all_of(area.begin() + most, area.end(), [](fixed_t v) { return v == kCanary; }))
        << "block " << b;
    // An area of exactly the block's output size.
    std::vector<fixed_t> exact(std::size_t(got + kGuard), kCanary);
    ASSERT_EQ(resample_run(ref, 1152, in.data(), exact.data(), got), got) << "block " << b;
    EXPECT_TRUE(std::equal(area.begin(), area.begin() + got, exact.begin())) << "block " << b;
    EXPECT_TRUE(
        std::all_of(exact.begin() + got, exact.end(), [](fixed_t v) { return v == kCanary; }))
        << "block " << b;
  }
}

TEST(ResampleAreaTest, SmallAreaIsFilledAndTheStateStillAdvances) {
  for (std::int32_t capacity : {3456, 1, 0}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    ResampleState st, ref;
    ASSERT_EQ(resample_setup(st, 8000, 48000), 0);
    ref = st;
    std::vector<fixed_t> full(7000);
    for (int b = 0; b < 6; ++b) {
      const std::vector<fixed_t> in = ramp_block(b, 1152);
      const std::int32_t ref_got = resample_run(ref, 1152, in.data(), full.data(), 7000);
      if (b % 2 == 0) {
        // Every other block into the small area: bounded, guarded, and the same prefix.
        std::vector<fixed_t> area(std::size_t(capacity + kGuard), kCanary);
        const std::int32_t got =
            resample_run(st, 1152, in.data(), capacity ? area.data() : nullptr, capacity);
        ASSERT_EQ(got, std::min(capacity, ref_got)) << "block " << b;
        EXPECT_TRUE(std::equal(area.begin(), area.begin() + got, full.begin())) << "block " << b;
        EXPECT_TRUE(std::all_of(area.begin() + capacity, area.end(),
                                [](fixed_t v) { return v == kCanary; }))
            << "block " << b;
      } else {
        // The next block with room comes out as if nothing had been dropped.
        std::vector<fixed_t> out(7000);
        ASSERT_EQ(resample_run(st, 1152, in.data(), out.data(), 7000), ref_got) << "block " << b;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + ref_got, full.begin())) << "block " << b;
      }
      EXPECT_EQ(st.phase, ref.phase) << "block " << b;
      EXPECT_EQ(st.held, ref.held) << "block " << b;
    }
  }
}

TEST(ResampleAreaTest, MaxOutputIsEnoughForEveryPairAndBlockSize) {
  const std::int32_t sizes[] = {1152, 1,   2,   3,   4,    5,    6,    7,
                                13,   575, 576, 577, 1151, 1153, 2304, 4609};
  std::vector<fixed_t> in(4609), area(40000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = fixed_t(i * 4099);
  for (int rin : kRates) {
    for (int rout : kRates) {
      ResampleState st;
      ASSERT_EQ(resample_setup(st, rin, rout), 0);
      for (int round = 0; round < 40; ++round) {
        for (std::int32_t n : sizes) {
          const std::int32_t most = resample_max_output(st, n);
          const std::int32_t got = resample_run(st, n, in.data(), area.data(), 40000);
          ASSERT_LE(got, most) << rin << " -> " << rout << ", block of " << n;
          // And it stays a sensible size to allocate: the share of the rates plus what a
          // block can carry in.
          ASSERT_LE(most, double(n + 2) * rout / rin + 3) << rin << " -> " << rout << ", " << n;
        }
      }
    }
  }
}

// kResampleAreaSamples sizes the player's resample area and the room the sound device keeps
// for one more block: no MPEG frame (384, 576 or 1152 samples) at any pair may need more.
TEST(ResampleAreaTest, EveryFrameFitsTheAreaThePlayerAllocates) {
  std::vector<fixed_t> in(1152), area(std::size_t(kResampleAreaSamples + kGuard));
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = fixed_t(i * 4099);
  for (int rin : kRates) {
    for (int rout : kRates) {
      for (std::int32_t n : {1152, 576, 384}) {
        ResampleState st;
        ASSERT_EQ(resample_setup(st, rin, rout), 0);
        std::fill(area.begin(), area.end(), kCanary);
        for (int frame = 0; frame < 30; ++frame) {
          const std::int32_t most = resample_max_output(st, n);
          ASSERT_LE(most, kResampleAreaSamples) << rin << " -> " << rout << ", frame of " << n;
          const std::int32_t got =
              resample_run(st, n, in.data(), area.data(), kResampleAreaSamples);
          ASSERT_LE(got, most) << rin << " -> " << rout << ", frame of " << n;
        }
        EXPECT_TRUE(std::all_of(area.begin() + kResampleAreaSamples, area.end(),
                                [](fixed_t v) { return v == kCanary; }))
            << rin << " -> " << rout << ", frame of " << n;
      }
    }
  }
}

TEST(ResampleAreaTest, EmptyBlockReadsNothingAndKeepsTheState) {
  // After an odd block to 48000 an output is pending between blocks; an empty block must
  // not reach for the next block's first sample.
  for (int rin : {24000, 8000, 44100, 48000}) {
    ResampleState st;
    ASSERT_EQ(resample_setup(st, rin, 48000), 0);
    std::vector<fixed_t> in(1151, 123456), out(8000);
    resample_run(st, 1151, in.data(), out.data(), 8000);
    const ResampleState before = st;
    EXPECT_EQ(resample_run(st, 0, nullptr, out.data(), 8000), 0) << rin;
    EXPECT_EQ(resample_run(st, -5, nullptr, out.data(), 8000), 0) << rin;
    EXPECT_EQ(st.phase, before.phase) << rin;
    EXPECT_EQ(st.held, before.held) << rin;
    EXPECT_EQ(resample_max_output(st, 0), 0) << rin;
  }
}

}  // namespace
}  // namespace raved3::engine
