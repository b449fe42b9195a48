// Gapless decoding: a known signal encoded by lame (constant bitrate with an Info frame,
// variable bitrate with a Xing frame, MPEG-1, 2 and 2.5, mono and stereo) comes back with
// exactly its own sample count and aligned with the original; files without the encoder's
// record, or with a damaged one, decode as without the request.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "player/gapless.hpp"
#include "support/fixtures.hpp"

namespace raved3::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Noise over two tones: no period, so the cross-correlation has a single clear peak.
Pcm signal(int rate, int channels, double seconds) {
  Pcm pcm = tone(rate, channels, seconds, 440, 1250, 0.25);
  const Pcm hiss = noise(rate, channels, seconds, 0.2, 11);
  for (std::size_t i = 0; i < pcm.samples.size(); ++i)
    pcm.samples[i] = std::int16_t(pcm.samples[i] + hiss.samples[i]);
  return pcm;
}

// The first channel of interleaved 16-bit little-endian samples.
std::vector<double> first_channel(const Bytes& bytes, int channels) {
  std::vector<double> out;
  const std::size_t frame = 2 * std::size_t(channels);
  for (std::size_t at = 0; at + frame <= bytes.size(); at += frame)
    out.push_back(double(std::int16_t(bytes[at] | bytes[at + 1] << 8)));
  return out;
}

std::vector<double> first_channel(const Pcm& pcm) {
  std::vector<double> out;
  for (std::size_t i = 0; i < pcm.samples.size(); i += std::size_t(pcm.channels))
    out.push_back(pcm.samples[i]);
  return out;
}

// The lag of decoded against original (within +-max_lag) at which they agree best, over a
// window in the middle of the signal.
int best_lag(const std::vector<double>& original, const std::vector<double>& decoded,
             int max_lag) {
  const std::size_t window = 8192;
  const std::size_t start = original.size() / 2 - window / 2;
  int best = 0;
  double best_sum = -1e300;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double sum = 0;
    for (std::size_t i = start; i < start + window; ++i) {
      const long j = long(i) + lag;
      if (j >= 0 && std::size_t(j) < decoded.size()) sum += original[i] * decoded[std::size_t(j)];
    }
    if (sum > best_sum) best_sum = sum, best = lag;
  }
  return best;
}

struct Encoding {
  const char* name;
  int rate, channels;
  double seconds;
  const char* lame_options;
};

class GaplessDecode : public testing::TestWithParam<Encoding> {};

TEST_P(GaplessDecode, GivesBackExactlyTheEncodedSamplesAligned) {
  const Encoding& e = GetParam();
  TempDir dir;
  const Pcm original = signal(e.rate, e.channels, e.seconds);
  const std::string mp3 = dir.file("in.mp3"), raw = dir.file("out.raw");
  encode_lame(original, mp3, e.lame_options);

  TestPlayer player;
  const RunResult run = player.run({"raved3", "-q", "-d", "--gapless", "-o", "raw:" + raw, mp3});
  ASSERT_EQ(run.status, 0) << describe(run);
  const Bytes decoded = read_file(raw);
  const std::size_t channels = std::size_t(e.channels);
  EXPECT_EQ(decoded.size() / (2 * channels), original.frames()) << "sample count";
  EXPECT_EQ(best_lag(first_channel(original), first_channel(decoded, e.channels), 1200), 0)
      << "decoded audio lies off the original";
  // The exact length is published too, for the length queries.
  EXPECT_EQ(engine::load(player.state().exact_length),
            std::int32_t(original.frames() * 1000 / std::uint64_t(e.rate)));
}

INSTANTIATE_TEST_SUITE_P(
    Lame, GaplessDecode,
    // lame writes no Info frame where a frame is too short to hold it (MPEG-2 at low
    // bitrates), and picks another rate for some bitrates unless told not to.
    testing::Values(Encoding{"cbr_44100_stereo", 44100, 2, 1.23, "-b 128 -m s"},
                    Encoding{"cbr_48000_joint", 48000, 2, 0.97, "-b 192 -m j"},
                    Encoding{"cbr_32000_mono", 32000, 1, 1.5, "-b 64 -m m"},
                    Encoding{"cbr_22050_mpeg2", 22050, 2, 1.1, "-b 64"},
                    Encoding{"cbr_16000_mpeg2_mono", 16000, 1, 0.8, "-b 64 -m m"},
                    Encoding{"cbr_11025_mpeg25", 11025, 1, 1.3, "-b 64 -m m --resample 11.025"},
                    Encoding{"cbr_8000_mpeg25", 8000, 1, 2.01, "-b 32 -m m --resample 8"},
                    Encoding{"vbr_44100", 44100, 2, 1.7, "-V 2"},
                    Encoding{"vbr_24000_mpeg2", 24000, 2, 1.2, "-V 6 --resample 24"},
                    Encoding{"abr_44100", 44100, 2, 1.05, "--abr 96 --resample 44.1"}),
    [](const testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

// A file whose record is missing or damaged decodes as without the request, byte for byte.
struct Untrusted {
  const char* name;
  const char* lame_options;
  bool damage;  // flip a byte of the record, so its CRC no longer matches
};

class UntrustedRecord : public testing::TestWithParam<Untrusted> {};

TEST_P(UntrustedRecord, DecodesAsWithoutTheRequest) {
  const Untrusted& c = GetParam();
  TempDir dir;
  const std::string mp3 = dir.file("in.mp3");
  encode_lame(signal(44100, 2, 1.0), mp3, c.lame_options);
  if (c.damage) {
    Bytes bytes = read_file(mp3);
    // lame writes no ID3 tag here: the Info frame starts the file, and the record begins
    // 120 bytes after "Info" (36 bytes in); its lowpass byte stands at offset 10.
    const std::size_t record = 36 + 120;
    ASSERT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "Info");
    bytes[record + 10] ^= 0x01;
    write_file(mp3, bytes);
  }
  ASSERT_FALSE(engine::read_encoder_gap(mp3.c_str()).has_value());

  const std::string plain = dir.file("plain.raw"), gapless = dir.file("gapless.raw");
  ASSERT_EQ(run_player({"raved3", "-q", "-d", "-o", "raw:" + plain, mp3}).status, 0);
  ASSERT_EQ(run_player({"raved3", "-q", "-d", "--gapless", "-o", "raw:" + gapless, mp3}).status,
            0);
  EXPECT_EQ(read_file(gapless), read_file(plain));
}

INSTANTIATE_TEST_SUITE_P(Lame, UntrustedRecord,
                         testing::Values(Untrusted{"no_info_frame", "-b 128 -t", false},
                                         Untrusted{"damaged_record", "-b 128", true}),
                         [](const testing::TestParamInfo<Untrusted>& info) {
                           return std::string(info.param.name);
                         });

// The record, as a program shows it: delay, padding and the frame count they come from.
TEST(EncoderGap, ReadsTheRecordOfAConstantAndAVariableBitrate) {
  TempDir dir;
  for (const char* options : {"-b 128", "-V 4"}) {
    SCOPED_TRACE(options);
    const Pcm pcm = signal(44100, 2, 1.0);
    const std::string mp3 = dir.file("in.mp3");
    encode_lame(pcm, mp3, options);
    const auto gap = engine::read_encoder_gap(mp3.c_str());
    ASSERT_TRUE(gap.has_value());
    EXPECT_EQ(gap->samples_per_frame, 1152u);
    EXPECT_EQ(gap->exact_samples(), pcm.frames());
    EXPECT_GE(gap->padding, engine::kDecoderDelay) << "the decoder's delay is taken off the padding";
  }
  EXPECT_FALSE(engine::read_encoder_gap(dir.file("missing.mp3").c_str()).has_value());
}

}  // namespace
}  // namespace raved3::test
