// Rounding and dithering to 8, 16 or 24 bits, clipping with statistics, and the packers.
#include "sample_convert.hpp"

#include <algorithm>
#include <limits>

namespace raved3::engine {

DitherState dither_state[2];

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
    p[0] = std::uint8_t(q);
    p[1] = std::uint8_t(q >> 8);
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

// One loop per quantizer and channel count; the stereo loops handle both channels of a
// frame together.
template <class Layout>
std::size_t pack(std::uint8_t* out, std::int32_t count, const fixed_t* left, const fixed_t* right,
                 std::int32_t mode, OutputStats* stats) {
  if (count <= 0 || left == nullptr) return 0;
  if (mode != kQuantizeRound && mode != kQuantizeDither) return 0;
  // Locals, so the byte stores cannot force the statistics back to memory every sample.
  OutputStats st = stats != nullptr ? *stats : OutputStats{};
  constexpr int bits = Layout::kBits;
  std::uint8_t* p = out;

  if (mode == kQuantizeRound) {
    if (right == nullptr) {
      for (std::int32_t i = 0; i < count; ++i, p += Layout::kBytes)
        Layout::store(p, round_to<bits>(left[i], st));
    } else {
      for (std::int32_t i = 0; i < count; ++i, p += 2 * Layout::kBytes) {
        Layout::store(p, round_to<bits>(left[i], st));
        Layout::store(p + Layout::kBytes, round_to<bits>(right[i], st));
      }
    }
  } else {
    // Work on copies so the compiler may keep the states in registers.
    DitherState l = dither_state[0], r = dither_state[1];
    if (right == nullptr) {
      for (std::int32_t i = 0; i < count; ++i, p += Layout::kBytes)
        Layout::store(p, dither_to<bits>(left[i], l, st));
    } else {
      for (std::int32_t i = 0; i < count; ++i, p += 2 * Layout::kBytes) {
        Layout::store(p, dither_to<bits>(left[i], l, st));
        Layout::store(p + Layout::kBytes, dither_to<bits>(right[i], r, st));
      }
    }
    dither_state[0] = l;
    dither_state[1] = r;
  }
  if (stats != nullptr) *stats = st;
  return std::size_t(p - out);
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
                    std::int32_t m, OutputStats* s) {
  return pack<U8>(o, n, l, r, m, s);
}
std::size_t pack_s8(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                    std::int32_t m, OutputStats* s) {
  return pack<S8>(o, n, l, r, m, s);
}
std::size_t pack_s16le(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s) {
  return pack<S16LE>(o, n, l, r, m, s);
}
std::size_t pack_s16be(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s) {
  return pack<S16BE>(o, n, l, r, m, s);
}
std::size_t pack_s24le(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s) {
  return pack<S24LE>(o, n, l, r, m, s);
}
std::size_t pack_s24be(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s) {
  return pack<S24BE>(o, n, l, r, m, s);
}
std::size_t pack_s32le(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s) {
  return pack<S32LE>(o, n, l, r, m, s);
}
std::size_t pack_s32be(std::uint8_t* o, std::int32_t n, const fixed_t* l, const fixed_t* r,
                       std::int32_t m, OutputStats* s) {
  return pack<S32BE>(o, n, l, r, m, s);
}

std::size_t pack_mulaw(std::uint8_t* out, std::int32_t count, const fixed_t* left,
                       const fixed_t* right, std::int32_t mode, OutputStats* stats) {
  if (count <= 0 || left == nullptr) return 0;
  if (mode != kQuantizeRound && mode != kQuantizeDither) return 0;
  OutputStats scratch;
  OutputStats& st = stats != nullptr ? *stats : scratch;
  std::uint8_t* p = out;
  for (std::int32_t i = 0; i < count; ++i) {
    *p++ = mulaw_sample(left[i], dither_state[0], mode, st);
    if (right != nullptr) *p++ = mulaw_sample(right[i], dither_state[1], mode, st);
  }
  return std::size_t(p - out);
}

}  // namespace raved3::engine
