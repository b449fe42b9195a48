// Fixed-point samples to output bytes: rounding, dither, clipping, packing, mu-law.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "samples.hpp"

namespace raved3::engine {

// Noise-shaping and random state of one channel's ditherer. The mu-law packer uses
// err0 as its error carry.
struct DitherState {
  fixed_t err0 = 0;  // quantization error of the previous sample
  fixed_t err1 = 0;  // half of the error before that
  fixed_t err2 = 0;  // the value err1 had one sample earlier
  std::uint32_t seed = 0;
};

// Left (or only) channel, then right. The engine keeps one pair for all its sessions, zero
// at load and never reset, so the noise carries on from one session to the next.
using DitherStates = std::array<DitherState, 2>;

enum QuantizeMode : std::int32_t { kQuantizeRound = 0, kQuantizeDither = 1 };

// Clips x to [MIN, MAX], counting clipped samples, overshoot and peak in stats.
fixed_t clip_sample(std::int64_t x, OutputStats& stats);

// bits is 8, 16 or 24; the result is a signed integer of that width.
std::int32_t quantize_round(fixed_t sample, int bits, OutputStats& stats);
std::int32_t quantize_dither(fixed_t sample, int bits, DitherState& state, OutputStats& stats);

// Every packer converts sample_count frames (left, then right when right is not null)
// into out and returns the bytes written: sample_count x channels x bytes per sample.
// An unknown quantize_mode writes nothing and returns 0. stats may be null. Dithering (and
// the mu-law error carry) uses dither[0] for the left channel, dither[1] for the right.
using Packer = std::size_t (*)(std::uint8_t* out, std::int32_t sample_count, const fixed_t* left,
                               const fixed_t* right, std::int32_t quantize_mode, OutputStats* stats,
                               DitherStates& dither);

std::size_t pack_u8(std::uint8_t*, std::int32_t, const fixed_t*, const fixed_t*, std::int32_t,
                    OutputStats*, DitherStates&);
std::size_t pack_s8(std::uint8_t*, std::int32_t, const fixed_t*, const fixed_t*, std::int32_t,
                    OutputStats*, DitherStates&);
std::size_t pack_s16le(std::uint8_t*, std::int32_t, const fixed_t*, const fixed_t*, std::int32_t,
                       OutputStats*, DitherStates&);
std::size_t pack_s16be(std::uint8_t*, std::int32_t, const fixed_t*, const fixed_t*, std::int32_t,
                       OutputStats*, DitherStates&);
std::size_t pack_s24le(std::uint8_t*, std::int32_t, const fixed_t*, const fixed_t*, std::int32_t,
                       OutputStats*, DitherStates&);
std::size_t pack_s24be(std::uint8_t*, std::int32_t, const fixed_t*, const fixed_t*, std::int32_t,
                       OutputStats*, DitherStates&);
std::size_t pack_s32le(std::uint8_t*, std::int32_t, const fixed_t*, const fixed_t*, std::int32_t,
                       OutputStats*, DitherStates&);
std::size_t pack_s32be(std::uint8_t*, std::int32_t, const fixed_t*, const fixed_t*, std::int32_t,
                       OutputStats*, DitherStates&);
std::size_t pack_mulaw(std::uint8_t*, std::int32_t, const fixed_t*, const fixed_t*, std::int32_t,
                       OutputStats*, DitherStates&);

// The fixed-point value a mu-law byte stands for.
fixed_t mulaw_decode(std::uint8_t byte);

}  // namespace raved3::engine
