// raved3 decode against a decode written here with libmad's low-level API, for every named
// fixture: with rounding (-d) the WAV the player writes must hold exactly the reference's
// samples; with dither it may only differ by the dither noise.
#include <gtest/gtest.h>
#include <id3tag.h>
#include <mad.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace raved3::test {
namespace {

// Interleaved 16-bit PCM as the player should have written it.
struct Reference {
  int channels = 0;
  int rate = 0;
  std::vector<std::int16_t> samples;
  bool failed = false;  // libmad met an error it cannot recover from
};

std::int16_t round16(mad_fixed_t sample) {
  std::int64_t x = std::int64_t(sample) + 0x1000;
  x = std::clamp<std::int64_t>(x, -0x10000000, 0x0FFFFFFF);
  return std::int16_t(x >> 13);
}

// A Xing header in the frame's ancillary data, with every field its flags announce.
bool is_xing_frame(const mad_stream& stream) {
  mad_bitptr ptr = stream.anc_ptr;
  unsigned long bits = stream.anc_bitlen;
  if (bits < 64 || mad_bit_read(&ptr, 32) != 0x58696E67) return false;  // "Xing"
  const unsigned long flags = mad_bit_read(&ptr, 32);
  bits -= 64;
  const unsigned long widths[] = {32, 32, 800, 32};  // frames, bytes, toc, scale
  for (int i = 0; i < 4; ++i) {
    if (!(flags & (1ul << i))) continue;
    if (bits < widths[i]) return false;
    bits -= widths[i];
  }
  return true;
}

bool header_error(mad_error error) {
  return error == MAD_ERROR_LOSTSYNC || error == MAD_ERROR_BADLAYER ||
         error == MAD_ERROR_BADBITRATE || error == MAD_ERROR_BADSAMPLERATE ||
         error == MAD_ERROR_BADEMPHASIS;
}

// The whole file in one buffer: what the player hears, frame by frame.
Reference reference_decode(const std::vector<std::uint8_t>& file) {
  std::vector<std::uint8_t> buffer = file;
  buffer.resize(buffer.size() + MAD_BUFFER_GUARD, 0);  // lets the last frame decode

  mad_stream stream;
  mad_frame frame;
  mad_synth synth;
  mad_stream_init(&stream);
  mad_frame_init(&frame);
  mad_synth_init(&synth);
  mad_stream_buffer(&stream, buffer.data(), buffer.size());

  Reference ref;
  bool started = false;       // a frame other than a Xing frame has been played
  bool last_bad_crc = false;  // the previous frame failed its CRC check
  for (;;) {
    if (mad_frame_decode(&frame, &stream) == -1) {
      if (stream.error == MAD_ERROR_BUFLEN) break;
      if (!MAD_RECOVERABLE(stream.error)) {
        ref.failed = true;
        break;
      }
      if (stream.error == MAD_ERROR_LOSTSYNC) {
        const long size = id3_tag_query(stream.this_frame, stream.bufend - stream.this_frame);
        if (size > 0) {
          mad_stream_skip(&stream, std::size_t(size));
          continue;
        }
      }
      if (stream.error != MAD_ERROR_BADCRC) {
        // Frames lost to other errors (a bad main data pointer included) are not played;
        // they end a run of CRC errors unless not even their header was read.
        if (!header_error(stream.error)) last_bad_crc = false;
        continue;
      }
      if (last_bad_crc) mad_frame_mute(&frame);
      last_bad_crc = true;
    } else {
      last_bad_crc = false;
    }

    if (!started) {
      if (is_xing_frame(stream)) continue;
      started = true;
    }

    mad_synth_frame(&synth, &frame);
    const mad_pcm& pcm = synth.pcm;
    // A dual-channel stream without a channel choice plays its first channel.
    const int channels = frame.header.mode == MAD_MODE_DUAL_CHANNEL ? 1 : pcm.channels;
    if (ref.channels == 0) {
      ref.channels = channels;
      ref.rate = int(pcm.samplerate);
    }
    for (unsigned i = 0; i < pcm.length; ++i)
      for (int ch = 0; ch < channels; ++ch) ref.samples.push_back(round16(pcm.samples[ch][i]));
  }

  mad_synth_finish(&synth);
  mad_frame_finish(&frame);
  mad_stream_finish(&stream);
  return ref;
}

struct Decoded {
  RunResult run;
  Wav wav;
};

Decoded decode_with_player(const std::string& name, bool round) {
  TempDir dir;
  const std::string out = dir.file(name + ".wav");
  std::vector<std::string> args{"decode"};
  if (round) args.push_back("-d");
  for (const char* a : {"-q", "-o"}) args.push_back(a);
  args.push_back("wav:" + out);
  args.push_back(fixture(name));
  Decoded d;
  d.run = run_program(args);
  if (d.run.status == 0) d.wav = read_wav(out);
  return d;
}

// "index 1235 (sample frame 617, channel 1): player 12, reference 15"
std::string where(std::size_t index, int channels, int player, int reference) {
  return "index " + std::to_string(index) + " (sample frame " +
         std::to_string(index / std::size_t(std::max(channels, 1))) + ", channel " +
         std::to_string(index % std::size_t(std::max(channels, 1))) + "): player " +
         std::to_string(player) + ", reference " + std::to_string(reference);
}

class DecodeReference : public ::testing::TestWithParam<std::string> {
 protected:
  // Decodes the fixture both ways; false (with a failure recorded) when the two cannot
  // be compared sample by sample.
  bool decode_both(bool round) {
    const std::string& name = GetParam();
    reference_ = reference_decode(read_file(fixture(name)));
    EXPECT_FALSE(reference_.failed) << name << ": libmad stopped with an unrecoverable error";
    if (name != "empty") {
      // A fixture that decodes to near silence would make the comparison a weak one.
      const auto loudest = std::max_element(
          reference_.samples.begin(), reference_.samples.end(),
          [](std::int16_t a, std::int16_t b) { return std::abs(a) < std::abs(b); });
      EXPECT_TRUE(loudest != reference_.samples.end() && std::abs(*loudest) > 1000)
          << name << ": the reference decode is (nearly) silent";
    }

    player_ = decode_with_player(name, round);
    EXPECT_EQ(player_.run.status, 0) << name << ": raved3 decode failed:\n"
                                     << describe(player_.run);
    if (player_.run.status != 0) return false;
    const Wav& wav = player_.wav;
    EXPECT_EQ(wav.bits, 16) << name;
    if (reference_.samples.empty()) {
      EXPECT_EQ(wav.data_size, 0u) << name << ": nothing to play, yet the player wrote samples";
      return false;
    }
    EXPECT_EQ(wav.channels, reference_.channels) << name << ": channel count";
    EXPECT_EQ(wav.rate, reference_.rate) << name << ": sample rate";
    EXPECT_EQ(wav.data_size, wav.data.size()) << name << ": data chunk size field";
    const auto samples = wav.samples16();
    EXPECT_EQ(samples.size(), reference_.samples.size())
        << name << ": sample count (player " << samples.size() / std::size_t(wav.channels)
        << " frames, reference " << reference_.samples.size() / std::size_t(reference_.channels)
        << ")";
    return wav.channels == reference_.channels && samples.size() == reference_.samples.size() &&
           wav.bits == 16;
  }

  Reference reference_;
  Decoded player_;
};

TEST_P(DecodeReference, RoundedOutputEqualsLibmad) {
  if (!decode_both(true)) return;
  const auto samples = player_.wav.samples16();
  const auto mismatch = std::mismatch(samples.begin(), samples.end(), reference_.samples.begin());
  if (mismatch.first != samples.end()) {
    const auto index = std::size_t(mismatch.first - samples.begin());
    ADD_FAILURE() << GetParam() << ": first differing sample at "
                  << where(index, reference_.channels, *mismatch.first, *mismatch.second);
  }
}

TEST_P(DecodeReference, DitheredOutputStaysCloseToRounded) {
  if (!decode_both(false)) return;
  const auto samples = player_.wav.samples16();
  double sum_squares = 0;
  std::size_t first_far = samples.size();
  int worst = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const int difference = samples[i] - reference_.samples[i];
    sum_squares += double(difference) * difference;
    worst = std::max(worst, std::abs(difference));
    if (std::abs(difference) > 8 && first_far == samples.size()) first_far = i;
  }
  const double rms = std::sqrt(sum_squares / double(samples.size()));
  EXPECT_LT(rms, 2.0) << GetParam() << ": RMS difference from the rounded reference";
  if (first_far != samples.size())
    ADD_FAILURE() << GetParam() << ": a sample more than 8 off (largest difference " << worst
                  << "), first at "
                  << where(first_far, reference_.channels, samples[first_far],
                           reference_.samples[first_far]);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeReference, ::testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace raved3::test
