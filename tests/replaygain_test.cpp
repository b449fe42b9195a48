// ReplayGain measured on what the player really writes: a stream of tones and noise encoded
// by lame, tagged with ReplayGain values (TXXX and RVA2 frames written by libid3tag, LAME's
// own record), decoded with and without levelling; the level is the RMS of the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "player/gapless.hpp"
#include "player/tag_data.hpp"
#include "support/fixtures.hpp"
#include "support/tags.hpp"

namespace raved3::test {
namespace {

// 1.5 s of tones under noise, encoded without any ReplayGain of lame's own.
const std::string& stream() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string mp3 = dir.file("stream.mp3");
    encode_lame(mix(tone(44100, 2, 1.5, 440, 1250, 0.25), noise(44100, 2, 1.5, 0.1, 3)), mp3,
                "-b 192 --noreplaygain");
    return mp3;
  }();
  return path;
}

// The 16-bit samples the player writes for a file, rounded; its summary line in err.
struct Decoded {
  std::vector<std::int16_t> samples;
  std::string err;
  Bytes bytes;
};
Decoded decode(const std::string& file, const std::vector<std::string>& options,
               const std::string& out) {
  std::vector<std::string> args{"raved3", "-d"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-o", "wav:" + out, file});
  const RunResult run = run_player(args);
  EXPECT_EQ(run.status, 0) << describe(run);
  const Wav wav = read_wav(out);
  return {wav.samples16(), run.err, wav.data};
}

double rms(const std::vector<std::int16_t>& samples) {
  // The steady middle: the encoder's delay and the ends left out.
  const std::size_t from = samples.size() / 10, to = samples.size() - from;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(to - from));
}

double db(double ratio) { return 20 * std::log10(ratio); }

// The level of b against a, in dB.
double level(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
  return db(rms(b) / rms(a));
}

int peak(const std::vector<std::int16_t>& samples) {
  int most = 0;
  for (std::int16_t s : samples) most = std::max(most, std::abs(int(s)));
  return most;
}

class ReplayGain : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    plain_ = new Decoded(decode(stream(), {}, dir_->file("plain.wav")));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete dir_;
  }
  // The stream with the tag before it.
  std::string tagged(const Bytes& tag) {
    const std::string file = dir_->file("tagged" + std::to_string(files_++) + ".mp3");
    write_tagged(file, tag, stream());
    return file;
  }
  std::string out() { return dir_->file("out" + std::to_string(files_++) + ".wav"); }

  static TempDir* dir_;
  static Decoded* plain_;
  int files_ = 0;
};
TempDir* ReplayGain::dir_ = nullptr;
Decoded* ReplayGain::plain_ = nullptr;

struct LevelCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> txxx;  // description, value
  std::vector<std::pair<std::string, double>> rva2;       // identification, dB
  std::vector<std::string> options;
  double expected_db;
};

class Levels : public ReplayGain, public testing::WithParamInterface<LevelCase> {};

TEST_P(Levels, TheOutputIsAsLoudAsTheTagSays) {
  const LevelCase& c = GetParam();
  Id3v24 tag;
  for (const auto& [description, value] : c.txxx) tag.txxx(description, value);
  for (const auto& [identification, gain] : c.rva2)
    tag.rva2(identification, rva2_channel(1, gain, 0));
  const std::string file = c.txxx.empty() && c.rva2.empty() ? stream() : tagged(tag.render());
  const Decoded levelled = decode(file, c.options, out());
  EXPECT_NEAR(level(plain_->samples, levelled.samples), c.expected_db, 0.05);
}

const std::vector<std::pair<std::string, std::string>> kTrackAndAlbum = {
    {"REPLAYGAIN_TRACK_GAIN", "-6.00 dB"},
    {"REPLAYGAIN_TRACK_PEAK", "0.500000"},
    {"REPLAYGAIN_ALBUM_GAIN", "-3.00 dB"},
    {"REPLAYGAIN_ALBUM_PEAK", "0.600000"}};

INSTANTIATE_TEST_SUITE_P(
    Tags, Levels,
    testing::Values(
        LevelCase{"track", kTrackAndAlbum, {}, {"--replaygain=track"}, -6.00},
        LevelCase{"album", kTrackAndAlbum, {}, {"--replaygain=album"}, -3.00},
        LevelCase{"album_mode_takes_the_track_gain_when_alone",
                  {{"REPLAYGAIN_TRACK_GAIN", "-6.00 dB"}},
                  {},
                  {"--replaygain=album"},
                  -6.00},
        LevelCase{"track_mode_takes_the_album_gain_when_alone",
                  {{"REPLAYGAIN_ALBUM_GAIN", "-2.50 dB"}},
                  {},
                  {"--replaygain=track"},
                  -2.50},
        LevelCase{"lower_case_and_no_blank",
                  {{"replaygain_track_gain", "+1.5dB"}},
                  {},
                  {"--replaygain=track"},
                  1.50},
        LevelCase{"pre_amplification_is_for_files_without_values",
                  kTrackAndAlbum,
                  {},
                  {"--replaygain=track", "--replaygain-preamp=+3"},
                  -6.00},
        LevelCase{"pre_amplification_without_values",
                  {},
                  {},
                  {"--replaygain=track", "--replaygain-preamp=-4"},
                  -4.00},
        LevelCase{"rva2", {}, {{"track", -4.5}}, {"--replaygain=track"}, -4.50},
        LevelCase{
            "rva2_album", {}, {{"track", -4.5}, {"album", -1.0}}, {"--replaygain=album"}, -1.00},
        LevelCase{"txxx_before_rva2",
                  {{"REPLAYGAIN_TRACK_GAIN", "-6.00 dB"}},
                  {{"track", -3}},
                  {"--replaygain=track"},
                  -6.00},
        LevelCase{"a_value_that_is_no_number_is_none",
                  {{"REPLAYGAIN_TRACK_GAIN", "loud"}},
                  {},
                  {"--replaygain=track", "--replaygain-preamp=-2"},
                  -2.00},
        // -a still applies, on top of the file's gain
        LevelCase{
            "with_the_gain_option", kTrackAndAlbum, {}, {"--replaygain=track", "-a", "-2"}, -8.00}),
    CaseName());

// The peak keeps a gain that would clip from clipping: the file plays as loud as its peak
// allows, no louder.
TEST_F(ReplayGain, ThePeakKeepsTheGainFromClipping) {
  const double file_peak = peak(plain_->samples) / 32768.0 * 1.01;
  const std::string file = tagged(Id3v24()
                                      .txxx("REPLAYGAIN_TRACK_GAIN", "+12.00 dB")
                                      .txxx("REPLAYGAIN_TRACK_PEAK", std::to_string(file_peak))
                                      .render());
  const Decoded levelled = decode(file, {"--replaygain=track"}, out());
  EXPECT_NEAR(level(plain_->samples, levelled.samples), -db(file_peak), 0.05);
  EXPECT_LE(peak(levelled.samples), 32767);
  EXPECT_EQ(summary_of(levelled.err).clipped, 0u) << levelled.err;
  EXPECT_GT(-db(file_peak), 3.0) << "the gain must be worth protecting";
}

// Files without values, and any file while levelling is off, come out bit for bit as
// before.
TEST_F(ReplayGain, WithoutValuesOrRequestTheBytesAreTheSame) {
  for (const char* mode : {"--replaygain=track", "--replaygain=album"}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(decode(stream(), {mode}, out()).bytes == plain_->bytes);
    EXPECT_TRUE(decode(stream(), {mode, "--replaygain-preamp=0"}, out()).bytes == plain_->bytes);
  }
  const std::string file = tagged(Id3v24().txxx("REPLAYGAIN_TRACK_GAIN", "-6.00 dB").render());
  EXPECT_TRUE(decode(file, {}, out()).bytes == plain_->bytes);
  EXPECT_TRUE(decode(file, {"--replaygain=off"}, out()).bytes == plain_->bytes);
  // A gain of 0 dB is no gain at all.
  const std::string zero = tagged(Id3v24().txxx("REPLAYGAIN_TRACK_GAIN", "0.00 dB").render());
  EXPECT_TRUE(decode(zero, {"--replaygain=track"}, out()).bytes == plain_->bytes);
}

// LAME measures the track while it encodes and keeps gain and peak in its record: the peak
// is the decoded output's, and levelling plays the file at the gain it recorded.
TEST_F(ReplayGain, LamesOwnRecordLevelsAFileWithoutATag) {
  const std::string file = dir_->file("lame.mp3");
  encode_lame(mix(tone(44100, 2, 1.5, 440, 1250, 0.25), noise(44100, 2, 1.5, 0.1, 3)), file,
              "-b 192 --replaygain-accurate");
  const std::optional<engine::EncoderGap> record = engine::read_encoder_gap(file.c_str());
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->track_gain_db.has_value());
  EXPECT_FALSE(record->album_gain_db.has_value()) << "lame measures no album";
  ASSERT_GT(record->peak, 0);

  const Decoded plain = decode(file, {"-v"}, out());
  EXPECT_NEAR(std::stod(summary_of(plain.err).decibels), db(record->peak), 0.1) << plain.err;
  const double expected = std::min(*record->track_gain_db, -db(record->peak));
  for (const char* mode : {"--replaygain=track", "--replaygain=album"}) {
    SCOPED_TRACE(mode);
    const Decoded levelled = decode(file, {mode, "-v"}, out());
    EXPECT_NEAR(level(plain.samples, levelled.samples), expected, 0.05);
    // -v says what it found and applied
    EXPECT_NE(levelled.err.find("ReplayGain: track gain " +
                                engine::format_string("%+.2f", *record->track_gain_db) +
                                " dB (LAME), peak "),
              std::string::npos)
        << levelled.err;
  }
  // A tag's values come before the encoder's.
  const std::string retagged = dir_->file("lame-tagged.mp3");
  write_tagged(retagged, Id3v24().txxx("REPLAYGAIN_TRACK_GAIN", "-6.00 dB").render(), file);
  EXPECT_NEAR(level(plain.samples, decode(retagged, {"--replaygain=track"}, out()).samples), -6.00,
              0.05);
  const std::optional<engine::TagData> data = engine::read_file_tag(retagged.c_str());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->replaygain.track.source, engine::GainSource::kTxxx);
}

// The host's request (what "setreplaygain" places) levels the playback on the sound device,
// and a conversion only when the host asked for conversions too.
TEST_F(ReplayGain, TheHostsRequestLevelsPlaybackAndConversionsOnlyWhenAsked) {
  const std::string file = tagged(Id3v24().txxx("REPLAYGAIN_TRACK_GAIN", "-6.00 dB").render());
  TestPlayer player;
  engine::store(player.state().replaygain, 1);

  const std::string converted = out();
  ASSERT_EQ(player.run({"raved3", "-d", "-q", "-o", "wav:" + converted, file}).status, 0);
  EXPECT_TRUE(read_wav(converted).data == plain_->bytes) << "a conversion was levelled";
  engine::store(player.state().replaygain_conversions, 1);
  ASSERT_EQ(player.run({"raved3", "-d", "-q", "-o", "wav:" + converted, file}).status, 0);
  EXPECT_NEAR(level(plain_->samples, read_wav(converted).samples16()), -6.00, 0.05);
  // An option of the session's own wins.
  ASSERT_EQ(
      player.run({"raved3", "-d", "-q", "--replaygain=off", "-o", "wav:" + converted, file}).status,
      0);
  EXPECT_TRUE(read_wav(converted).data == plain_->bytes);

  // Played on the sound device, with the silence SDL's disk driver adds where the decoder
  // fell behind left out.
  engine::store(player.state().replaygain_conversions, 0);
  const std::string capture = dir_->file("device.raw");
  {
    const ScopedEnv device = disk_audio(capture, 0);
    const RunResult run = player.run({"raved3", "-d", "-q", file});
    ASSERT_EQ(run.status, 0) << describe(run);
  }
  const Bytes played = read_capture(capture);
  std::vector<std::int16_t> heard;
  for (std::size_t at = 0; at + 4 <= played.size(); at += 4) {
    const auto left = std::int16_t(played[at] | played[at + 1] << 8);
    const auto right = std::int16_t(played[at + 2] | played[at + 3] << 8);
    if (left != 0 || right != 0) heard.insert(heard.end(), {left, right});
  }
  ASSERT_GT(heard.size(), plain_->samples.size() / 2);
  EXPECT_NEAR(level(plain_->samples, heard), -6.00, 0.05);
}

// The values as read, and what makes them unknown.
struct ValueCase {
  const char* name;
  std::string gain, peak;
  std::optional<double> gain_db;
  double peak_value;
};

class TagValues : public testing::TestWithParam<ValueCase> {};

TEST_P(TagValues, ReadAsDecimalNumbers) {
  const ValueCase& c = GetParam();
  TempDir dir;
  const std::string file = dir.file("values.mp3");
  Id3v24 tag;
  tag.txxx("REPLAYGAIN_ALBUM_GAIN", c.gain);
  if (!c.peak.empty()) tag.txxx("REPLAYGAIN_ALBUM_PEAK", c.peak);
  write_tagged(file, tag.render(), stream());
  const engine::ReplayGainInfo info = engine::read_file_replaygain(file.c_str());
  EXPECT_FALSE(info.track.known());
  ASSERT_EQ(info.album.known(), c.gain_db.has_value());
  if (!c.gain_db) return;
  EXPECT_DOUBLE_EQ(info.album.gain_db, *c.gain_db);
  EXPECT_DOUBLE_EQ(info.album.peak, c.peak_value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TagValues,
    testing::Values(ValueCase{"plain", "-6.00 dB", "0.988553", -6.0, 0.988553},
                    ValueCase{"plus_sign_and_blanks", " +2.25  db ", "1.2", 2.25, 1.2},
                    ValueCase{"no_unit", "-7", "", -7.0, 0},
                    ValueCase{"peak_no_number", "-1.5 dB", "high", -1.5, 0},
                    ValueCase{"comma", "-6,00 dB", "", std::nullopt, 0},
                    ValueCase{"far_beyond_any_measurement", "-300 dB", "", std::nullopt, 0},
                    ValueCase{"not_finite", "inf dB", "", std::nullopt, 0},
                    ValueCase{"empty", "", "", std::nullopt, 0}),
    CaseName());

}  // namespace
}  // namespace raved3::test
