// Cost of quantizing: dithered 16-bit stereo packing against a memcpy of the same output.
// Both report items as samples per channel, so their rates compare directly.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/sample_convert.hpp"

namespace {

using raved3::engine::fixed_t;

constexpr std::int32_t kSamples = 1'000'000;                      // per channel
constexpr std::size_t kOutBytes = std::size_t(kSamples) * 2 * 2;  // stereo, 16 bits

// Music-like input: two tones at about -6 dBFS, never clipping, so the measured path is
// the common one.
std::vector<fixed_t> tone(double hz_a, double hz_b) {
  std::vector<fixed_t> v(kSamples);
  for (std::int32_t i = 0; i < kSamples; ++i) {
    const double t = i / 44100.0;
    const double s = 0.3 * std::sin(2 * std::numbers::pi * hz_a * t) +
                     0.2 * std::sin(2 * std::numbers::pi * hz_b * t);
    v[std::size_t(i)] = fixed_t(std::lround(s * 0x10000000));
  }
  return v;
}

void BM_PackS16leDitherStereo(benchmark::State& state) {
  const std::vector<fixed_t> left = tone(440, 1250), right = tone(330, 2700);
  std::vector<std::uint8_t> out(kOutBytes);
  raved3::engine::OutputStats stats;
  raved3::engine::DitherStates dither{};
  for (auto _ : state) {
    const std::size_t n =
        raved3::engine::pack_s16le(out.data(), kSamples, left.data(), right.data(),
                                   raved3::engine::kQuantizeDither, &stats, dither);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetBytesProcessed(state.iterations() * std::int64_t(kOutBytes));
}
BENCHMARK(BM_PackS16leDitherStereo)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<std::uint8_t> in(kOutBytes, 0x5A), out(kOutBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kOutBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetBytesProcessed(state.iterations() * std::int64_t(kOutBytes));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
