// Rounding and dithering to 8, 16 or 24 bits, clipping with statistics, and the packers.
#include "sample_convert.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace raved3::engine {

namespace {

fixed_t saturate(std::int64_t v) {
  return fixed_t(std::clamp<std::int64_t>(v, std::numeric_limits<fixed_t>::min(),
                                          std::numeric_limits<fixed_t>::max()));
}

void raise_overshoot(OutputStats& stats, std::int64_t amount) {
  if (amount > stats.overshoot) stats.overshoot = saturate(amount);
}

// The comparisons against peak come first so that the common case, a sample below the
// peak seen so far, costs two compares. Inlined into every packing loop.
[[gnu::always_inline]] inline fixed_t clip(std::int64_t x, OutputStats& stats) {
  if (x >= stats.peak) {
    if (x > kFixedMax) {
      ++stats.clipped;
      raise_overshoot(stats, x - kFixedMax);
      x = kFixedMax;
    }
    stats.peak = fixed_t(x);
  } else if (x < -std::int64_t(stats.peak)) {
    if (x < kFixedMin) {
      ++stats.clipped;
      raise_overshoot(stats, kFixedMin - x);
      x = kFixedMin;
    }
    stats.peak = saturate(-x);
  }
  return fixed_t(x);
}

template <int Bits>
[[gnu::always_inline]] inline std::int32_t round_to(fixed_t sample, OutputStats& stats) {
  const std::int64_t x = std::int64_t(sample) + (std::int64_t(1) << (28 - Bits));
  return clip(x, stats) >> (29 - Bits);
}

template <int Bits>
[[gnu::always_inline]] inline std::int32_t dither_to(fixed_t sample, DitherState& state,
                                                     OutputStats& stats) {
  constexpr int shift = 29 - Bits;
  constexpr std::uint32_t mask = (std::uint32_t(1) << shift) - 1;

  // Second-order noise shaping of the previous quantization errors.
  std::int64_t shaped = std::int64_t(sample) + state.err0 - state.err1 + state.err2;
  state.err2 = state.err1;
  state.err1 = state.err0 / 2;

  // Triangular noise: the difference of two consecutive uniform draws.
  const std::uint32_t r_old = state.seed;
  state.seed = state.seed * 1664525u + 1013904223u;
  const std::uint32_t r_new = state.seed;

  const std::int64_t x = shaped + (std::int64_t(1) << (28 - Bits)) + std::int64_t(r_new & mask) -
                         std::int64_t(r_old & mask);
  const fixed_t clipped = clip(x, stats);
  if (clipped != x) {
    // A clipped value must not feed its whole overshoot back as error.
    if (clipped == kFixedMax && shaped > kFixedMax) shaped = kFixedMax;
    if (clipped == kFixedMin && shaped < kFixedMin) shaped = kFixedMin;
  }

  const std::int32_t q = std::int32_t(std::uint32_t(clipped) & ~mask);
  state.err0 = saturate(shaped - q);
  return q >> shift;
}

}  // namespace

fixed_t clip_sample(std::int64_t x, OutputStats& stats) { return clip(x, stats); }

std::int32_t quantize_round(fixed_t sample, int bits, OutputStats& stats) {
  switch (bits) {
    case 8: return round_to<8>(sample, stats);
    case 24: return round_to<24>(sample, stats);
    default: return round_to<16>(sample, stats);
  }
}

std::int32_t quantize_dither(fixed_t sample, int bits, DitherState& state, OutputStats& stats) {
  switch (bits) {
    case 8: return dither_to<8>(sample, state, stats);
    case 24: return dither_to<24>(sample, state, stats);
    default: return dither_to<16>(sample, state, stats);
  }
}

namespace {

// Byte layouts of one quantized sample.
struct U8 {
  static constexpr int kBits = 8, kBytes = 1;
  static void store(std::uint8_t* p, std::int32_t q) { p[0] = std::uint8_t(q ^ 0x80); }
};
struct S8 {
  static constexpr int kBits = 8, kBytes = 1;
  static void store(std::uint8_t* p, std::int32_t q) { p[0] = std::uint8_t(q); }
};
struct S16LE {
  static constexpr int kBits = 16, kBytes = 2;
  static void store(std::uint8_t* p, std::int32_t q) {
    if constexpr (std::endian::native == std::endian::little) {
      const auto v = std::uint16_t(q);
      std::memcpy(p, &v, 2);
    } else {
      p[0] = std::uint8_t(q);
      p[1] = std::uint8_t(q >> 8);
    }
  }
};
struct S16BE {
  static constexpr int kBits = 16, kBytes = 2;
  static void store(std::uint8_t* p, std::int32_t q) {
    p[0] = std::uint8_t(q >> 8);
    p[1] = std::uint8_t(q);
  }
};
struct S24LE {
  static constexpr int kBits = 24, kBytes = 3;
  static void store(std::uint8_t* p, std::int32_t q) {
    p[0] = std::uint8_t(q);
    p[1] = std::uint8_t(q >> 8);
    p[2] = std::uint8_t(q >> 16);
  }
};
struct S24BE {
  static constexpr int kBits = 24, kBytes = 3;
  static void store(std::uint8_t* p, std::int32_t q) {
    p[0] = std::uint8_t(q >> 16);
    p[1] = std::uint8_t(q >> 8);
    p[2] = std::uint8_t(q);
  }
};
// 24 significant bits in a 32-bit container whose low byte is zero.
struct S32LE {
  static constexpr int kBits = 24, kBytes = 4;
  static void store(std::uint8_t* p, std::int32_t q) {
    p[0] = 0;
    S24LE::store(p + 1, q);
  }
};
struct S32BE {
  static constexpr int kBits = 24, kBytes = 4;
  static void store(std::uint8_t* p, std::int32_t q) {
    S24BE::store(p, q);
    p[3] = 0;
  }
};

// The extremes of the unclipped values of a block. While they stay within the range that
// passes unclipped, clipping changed nothing, and the statistics follow from them alone.
// The values are computed in 32 bits, wrapping: one that wraps (a sample within a few steps
// of the 32-bit limits) lands far outside that range, so it still sends the block to the
// loops that clip, which compute in 64 bits.
struct Extremes {
  std::int32_t low = std::numeric_limits<std::int32_t>::max();
  std::int32_t high = std::numeric_limits<std::int32_t>::min();
  void take(std::int32_t x) {
    low = x < low ? x : low;
    high = x > high ? x : high;
  }
  bool unclipped() const { return low >= kFixedMin && high <= kFixedMax; }
};

constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return std::int32_t(std::uint32_t(a) + std::uint32_t(b));
}

// The round and dither quantizers for a block in which no value needs clipping (real audio,
// nearly always): the same arithmetic as round_to and dither_to without the clip, so each
// sample costs a few instructions and no branch. What they write is only kept if the block
// turns out to have needed no clipping.
template <int Bits>
[[gnu::always_inline]] inline std::int32_t round_unclipped(fixed_t sample, Extremes& seen) {
  const std::int32_t x = wrapping_add(sample, std::int32_t(1) << (28 - Bits));
  seen.take(x);
  return x >> (29 - Bits);
}

template <int Bits>
[[gnu::always_inline]] inline std::int32_t dither_unclipped(fixed_t sample, DitherState& state,
                                                            Extremes& seen) {
  constexpr int shift = 29 - Bits;
  constexpr std::uint32_t mask = (std::uint32_t(1) << shift) - 1;
  // Wrapping arithmetic throughout: in a block that turns out to need clipping, the values
  // after a wrap are garbage, and are thrown away with the block.
  const std::uint32_t shaped = std::uint32_t(sample) + std::uint32_t(state.err0) -
                               std::uint32_t(state.err1) + std::uint32_t(state.err2);
  state.err2 = state.err1;
  state.err1 = state.err0 / 2;
  const std::uint32_t r_old = state.seed;
  state.seed = state.seed * 1664525u + 1013904223u;
  const auto x = std::int32_t(shaped + (std::uint32_t(1) << (28 - Bits)) + (state.seed & mask) -
                              (r_old & mask));
  seen.take(x);
  const std::uint32_t q = std::uint32_t(x) & ~mask;
  state.err0 = std::int32_t(shaped - q);
  return std::int32_t(q) >> shift;
}

// The statistics of a block that needed no clipping: only the peak can have grown.
void note_peak(OutputStats& stats, const Extremes& seen) {
  const std::int64_t peak =
      std::max({std::int64_t(stats.peak), std::int64_t(seen.high), -std::int64_t(seen.low)});
  stats.peak = saturate(peak);
}

template <int Bits, QuantizeMode Mode>
[[gnu::always_inline]] inline std::int32_t quantize_unclipped(fixed_t sample, DitherState& state,
                                                              Extremes& seen) {
  if constexpr (Mode == kQuantizeRound)
    return round_unclipped<Bits>(sample, seen);
  else
    return dither_unclipped<Bits>(sample, state, seen);
}

// A block through the quantizers that do not clip. The channels of a stereo frame are
// handled together, each with its own state and extremes: two independent chains of work,
// which the processor overlaps.
template <class Layout, QuantizeMode Mode, bool Stereo>
void pack_unclipped(std::uint8_t* p, std::int32_t count, const fixed_t* left, const fixed_t* right,
                    Extremes& seen, DitherStates& dither) {
  DitherState l = dither[0], r = dither[1];
  Extremes left_seen, right_seen;
  for (std::int32_t i = 0; i < count; ++i, p += (Stereo ? 2 : 1) * Layout::kBytes) {
    Layout::store(p, quantize_unclipped<Layout::kBits, Mode>(left[i], l, left_seen));
    if constexpr (Stereo)
      Layout::store(p + Layout::kBytes,
                    quantize_unclipped<Layout::kBits, Mode>(right[i], r, right_seen));
  }
  seen.take(left_seen.low), seen.take(left_seen.high);
  if constexpr (Stereo) seen.take(right_seen.low), seen.take(right_seen.high);
  if constexpr (Mode == kQuantizeDither) {
    dither[0] = l;
    if constexpr (Stereo) dither[1] = r;
  }
}

// Each block is packed first without clipping; a block that had a value to clip is packed
// again, from the same states, by the loops that clip, which handle both channels of a
// frame together.
template <class Layout, QuantizeMode Mode>
void pack_block(std::uint8_t* out, std::int32_t count, const fixed_t* left, const fixed_t* right,
                OutputStats& st, DitherStates& dither) {
  constexpr int bits = Layout::kBits;
  constexpr std::size_t width = Layout::kBytes;
  const DitherStates start = dither;
  Extremes seen;
  if (right == nullptr)
    pack_unclipped<Layout, Mode, false>(out, count, left, right, seen, dither);
  else
    pack_unclipped<Layout, Mode, true>(out, count, left, right, seen, dither);
  if (seen.unclipped()) {
    note_peak(st, seen);
    return;
  }

  DitherState l = start[0], r = start[1];
  const std::size_t stride = right != nullptr ? 2 * width : width;
  std::uint8_t* p = out;
  for (std::int32_t i = 0; i < count; ++i, p += stride) {
    if constexpr (Mode == kQuantizeRound) {
      Layout::store(p, round_to<bits>(left[i], st));
      if (right != nullptr) Layout::store(p + width, round_to<bits>(right[i], st));
    } else {
      Layout::store(p, dither_to<bits>(left[i], l, st));
      if (right != nullptr) Layout::store(p + width, dither_to<bits>(right[i], r, st));
    }
  }
  if constexpr (Mode == kQuantizeDither) {
    dither[0] = l;
    if (right != nullptr) dither[1] = r;
  }
}

template <class Layout>
std::size_t pack(std::uint8_t* out, std::int32_t count, const fixed_t* left, const fixed_t* right,
                 std::int32_t mode, OutputStats* stats, DitherStates& dither) {
  if (count <= 0 || left == nullptr) return 0;
  // Locals, so the byte stores cannot force the statistics back to memory every sample.
  OutputStats st = stats != nullptr ? *stats : OutputStats{};
  if (mode == kQuantizeRound)
    pack_block<Layout, kQuantizeRound>(out, count, left, right, st, dither);
  else if (mode == kQuantizeDither)
    pack_block<Layout, kQuantizeDither>(out, count, left, right, st, dither);
  else
    return 0;
  if (stats != nullptr) *stats = st;
  return std::size_t(count) * Layout::kBytes * (right != nullptr ? 2 : 1);
}

std::uint8_t mulaw_encode(std::int64_t x) {
  std::uint8_t sign_mask = 0xFF;
  if (x < 0) {
    sign_mask = 0x7F;
    x = -x;
  }
  x += 0x108000;
  std::uint8_t code = 0x7F;
  if (x < kFixedOne) {
    int segment = 7;
    while (segment > 0 && !(x & (std::int64_t(1) << (20 + segment)))) --segment;
    const int mantissa = int(x >> (segment + 16)) & 15;
    code = std::uint8_t(segment * 16 + mantissa);
  }
  return sign_mask ^ code;
}

std::uint8_t mulaw_sample(fixed_t sample, DitherState& state, std::int32_t mode,
                          OutputStats& stats) {
  std::int64_t x = sample;
  if (mode == kQuantizeDither) x += state.err0;
  const fixed_t clipped = clip(x, stats);
  const std::uint8_t byte = mulaw_encode(clipped);
  if (mode == kQuantizeDither) state.err0 = saturate(std::int64_t(clipped) - mulaw_decode(byte));
  return byte;
}

}  // namespace

fixed_t mulaw_decode(std::uint8_t byte) {
  const int u = std::uint8_t(~byte);
  const int t = (((u & 15) * 2 + 33) << ((u >> 4) & 7)) - 33;
  return fixed_t((u & 0x80) ? -t : t) * (1 << 15);
}

std::size_t pack_u8(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                    std::int32_t m, OutputStats* s, DitherStates& d) {
  return pack<U8>(o, n, l, r, m, s, d);
}
std::size_t pack_s8(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                    std::int32_t m, OutputStats* s, DitherStates& d) {
  return pack<S8>(o, n, l, r, m, s, d);
}
std::size_t pack_s16le(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s, DitherStates& d) {
  return pack<S16LE>(o, n, l, r, m, s, d);
}
std::size_t pack_s16be(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s, DitherStates& d) {
  return pack<S16BE>(o, n, l, r, m, s, d);
}
std::size_t pack_s24le(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s, DitherStates& d) {
  return pack<S24LE>(o, n, l, r, m, s, d);
}
std::size_t pack_s24be(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s, DitherStates& d) {
  return pack<S24BE>(o, n, l, r, m, s, d);
}
std::size_t pack_s32le(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s, DitherStates& d) {
  return pack<S32LE>(o, n, l, r, m, s, d);
}
std::size_t pack_s32be(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s, DitherStates& d) {
  return pack<S32BE>(o, n, l, r, m, s, d);
}

std::size_t pack_mulaw(std::uint8_t* out, std::int32_t count, const fixed_t* left,
                       const fixed_t* right, std::int32_t mode, OutputStats* stats,
                       DitherStates& dither) {
  if (count <= 0 || left == nullptr) return 0;
  if (mode != kQuantizeRound && mode != kQuantizeDither) return 0;
  OutputStats scratch;
  OutputStats& st = stats != nullptr ? *stats : scratch;
  std::uint8_t* p = out;
  for (std::int32_t i = 0; i < count; ++i) {
    *p++ = mulaw_sample(left[i], dither[0], mode, st);
    if (right != nullptr) *p++ = mulaw_sample(right[i], dither[1], mode, st);
  }
  return std::size_t(p - out);
}

}  // namespace raved3::engine
