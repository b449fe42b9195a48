// Gapless playback: encoders put a delay before the audio and padding after it, and LAME (and
// encoders that follow it) record both in an extension of the Xing or Info frame. A decoder
// that drops them, and its own delay, gives back exactly the samples that were encoded.
#pragma once

#include <mad.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace raved3::engine {

// libmad's output lags the encoder's input by this many samples (the synthesis filterbank's
// delay and the overlap of the first granule), as other decoders count it too.
inline constexpr std::uint32_t kDecoderDelay = 529;

// What the extension records.
struct EncoderGap {
  std::uint32_t frames = 0;   // audio frames, the Xing or Info frame not counted
  std::uint32_t delay = 0;    // samples the encoder put before the audio
  std::uint32_t padding = 0;  // samples it put after it
  std::uint32_t samples_per_frame = 0;
  // The ReplayGain the encoder measured while it encoded (LAME's "radio" gain is the
  // track's, its "audiophile" gain the album's), in dB against the 89 dB reference, and the
  // peak as a share of full scale (0: not measured).
  std::optional<double> track_gain_db, album_gain_db;
  double peak = 0;

  // The samples that were encoded: what a gapless decoder gives back.
  std::uint64_t exact_samples() const;
  // Samples of decoded output to drop before the first one to keep, and how many to keep.
  std::uint64_t skip() const { return std::uint64_t(delay) + kDecoderDelay; }
};

// Where a Layer III frame's Xing or Info header would start: after the frame header, its
// CRC and the side information. 0 for the other layers, which have none.
std::size_t xing_offset(const mad_header& header);

// The extension of a Xing or Info frame (frame: its bytes from the header on), when it is
// there and whole: its CRC, over every byte of the frame before it, must match. nullopt for
// a frame without one, or with a damaged one.
std::optional<EncoderGap> read_encoder_gap(const unsigned char* frame, std::size_t size,
                                           const mad_header& header);

// The extension of a file's first frame (after any ID3v2 tag), for a program that shows it.
std::optional<EncoderGap> read_encoder_gap(const char* path);

}  // namespace raved3::engine
