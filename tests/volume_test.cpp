// The control's volume and ReplayGain, measured where they are heard: at the sound device
// (SDL's disk driver writes what it plays into a file), and its gapless request, through a
// conversion and the length query.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "raved3/raved3.hpp"
#include "support/event_loop_runs.hpp"
#include "support/fixtures.hpp"
#include "support/tags.hpp"

namespace raved3::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRate = 44100;
constexpr double kToneHz = 1000;

// A steady stereo tone at half of full scale, encoded at a high bitrate.
std::string tone_mp3(const TempDir& dir, double seconds) {
  const std::string mp3 = dir.file("tone-" + std::to_string(int(seconds * 10)) + ".mp3");
  encode_lame(tone(kRate, 2, seconds, kToneHz, kToneHz, 0.5), mp3, "-b 256");
  return mp3;
}

// The 16-bit samples of bytes[from, to) without the stretches of silence the device played
// when the decoder fell behind it (on a loaded machine, or under a sanitizer): runs of 64 or
// more zero samples, far longer than the tone ever stays at zero.
std::vector<double> audible(const Bytes& bytes, std::size_t from, std::size_t to) {
  constexpr std::size_t kGap = 64;
  to = std::min(to, bytes.size()) & ~std::size_t(1);
  auto sample = [&](std::size_t i) { return double(std::int16_t(bytes[i] | bytes[i + 1] << 8)); };
  std::vector<double> samples;
  for (std::size_t i = from; i < to;) {
    std::size_t zeros = 0;
    while (i + 2 * zeros < to && sample(i + 2 * zeros) == 0) ++zeros;
    if (zeros < kGap) samples.insert(samples.end(), zeros, 0.0);  // zero crossings count
    i += 2 * zeros;
    if (i < to) {
      samples.push_back(sample(i));
      i += 2;
    }
  }
  return samples;
}

// The root mean square of samples[from, to).
double level(const std::vector<double>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += samples[i] * samples[i];
  return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

double rms(const Bytes& bytes, std::size_t from, std::size_t to) {
  const std::vector<double> samples = audible(bytes, from, to);
  return level(samples, 0, samples.size());
}

// The level of the steady middle of what the device played: its audible samples without
// their first and last tenth, where the tone starts and ends. The gaps go first: under load
// most of the tone can come late, after seconds of silence.
double played_level(const std::string& capture) {
  const Bytes bytes = read_capture(capture);
  const std::vector<double> samples = audible(bytes, 0, bytes.size());
  const std::size_t margin = samples.size() / 10;
  return level(samples, margin, samples.size() - margin);
}

// Plays file to its end through a control at a volume, as fast as the disk driver allows.
double level_at(EventLoop& loop, RAVED3& control, const std::string& file, int volume,
                const std::string& capture) {
  const ScopedEnv device = disk_audio(capture, 0);
  control.SetVolume(volume);
  bool finished = false;
  control.Finished = [&] { finished = true; };
  control.PlayMP3(file);
  EXPECT_TRUE(run_until(loop, 30s, [&] { return finished; })) << "the playback did not end";
  return played_level(capture);
}

class Volume : public testing::Test {
 protected:
  PrivateTmp tmp_;
  TempDir dir_;
  EventLoop loop_;
  RAVED3 control_{loop_};
};

TEST_F(Volume, AQuarterIsTwelveDecibelsDownAndIsKeptForTheNextPlayback) {
  const std::string file = tone_mp3(dir_, 1.0);
  const double full = level_at(loop_, control_, file, 100, dir_.file("full.raw"));
  ASSERT_GT(full, 5000) << "the tone did not reach the device";
  const double quarter = level_at(loop_, control_, file, 25, dir_.file("quarter.raw"));
  RecordProperty("decibels", std::to_string(20 * std::log10(quarter / full)));
  EXPECT_NEAR(20 * std::log10(quarter / full), -12.04, 0.1);

  // The volume stays with the control: the next playback is at a quarter too.
  const ScopedEnv device = disk_audio(dir_.file("again.raw"), 0);
  bool finished = false;
  control_.Finished = [&] { finished = true; };
  control_.PlayMP3(file);
  ASSERT_TRUE(run_until(loop_, 30s, [&] { return finished; }));
  EXPECT_NEAR(20 * std::log10(played_level(dir_.file("again.raw")) / full), -12.04, 0.1);
  EXPECT_EQ(control_.GetVolume(), 25);
}

TEST_F(Volume, IsClampedToZeroToAHundred) {
  const struct {
    std::int32_t asked, kept;
  } cases[] = {{-5, 0}, {0, 0}, {37, 37}, {100, 100}, {150, 100}};
  for (const auto& c : cases) {
    control_.SetVolume(c.asked);
    EXPECT_EQ(control_.GetVolume(), c.kept) << c.asked;
  }
}

TEST_F(Volume, LeavesConversionsAlone) {
  const std::string file = tone_mp3(dir_, 1.0);
  auto convert = [&](int volume, const std::string& wav) {
    control_.SetVolume(volume);
    bool finished = false;
    control_.Finished = [&] { finished = true; };
    control_.ConvertMP3ToWav(file, wav);
    EXPECT_TRUE(run_until(loop_, 30s, [&] { return finished; }));
    return read_file(wav);
  };
  EXPECT_EQ(convert(25, dir_.file("quarter.wav")), convert(100, dir_.file("full.wav")));
}

// The device takes each change at its next period. Measured as the time from the call until
// the file the disk driver writes in real time holds the new level, over changes made at
// different moments of the period (the median, since a loaded machine delays a few).
TEST_F(Volume, AChangeDuringPlaybackIsHeardWithin50Milliseconds) {
  const std::string file = tone_mp3(dir_, 12.0);
  const std::string capture = dir_.file("live.raw");
  const ScopedEnv device = disk_audio(capture);
  control_.PlayMP3(file);
  ASSERT_TRUE(run_until(loop_, 10s, [&] { return read_tail(capture, 0).size() > 4 * 44100; }))
      << "no audio reached the device";

  constexpr std::size_t kBlock = 256 * 4;  // 256 stereo frames, about 6 ms
  std::vector<double> delays_ms;
  // Each change comes at another moment of the device's period: right after the device took
  // a block (where the last change was seen) a change waits a whole period.
  const struct {
    int volume;
    std::chrono::milliseconds phase;
  } changes[] = {{25, 3ms}, {100, 13ms}, {25, 23ms}, {100, 33ms}, {25, 43ms}};
  for (const auto& [volume, phase] : changes) {
    const double expected = volume == 100 ? 11585.0 : 2896.0;  // RMS of 0.5 x full scale
    std::this_thread::sleep_for(phase);
    const std::size_t from = read_tail(capture, 0).size() / kBlock * kBlock;
    const auto asked = Clock::now();
    control_.SetVolume(volume);
    std::optional<Clock::time_point> heard;
    for (std::size_t at = from; !heard && Clock::now() - asked < 2s;) {
      const Bytes added = read_tail(capture, at);
      for (std::size_t block = 0; block + kBlock <= added.size(); block += kBlock, at += kBlock)
        if (std::abs(rms(added, block, block + kBlock) - expected) < expected * 0.15) {
          heard = Clock::now();
          break;
        }
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(heard.has_value()) << "the volume " << volume << " was never heard";
    delays_ms.push_back(std::chrono::duration<double, std::milli>(*heard - asked).count());
  }
  control_.CloseMP3();
  std::sort(delays_ms.begin(), delays_ms.end());
  RecordProperty("median_delay_ms", std::to_string(delays_ms[delays_ms.size() / 2]));
  EXPECT_LT(delays_ms[delays_ms.size() / 2], 50.0)
      << "delays (ms): " << delays_ms.front() << " .. " << delays_ms.back();
}

// Gapless through the control: the conversion holds exactly the encoded samples, and the
// length query answers the exact length; without the request the same file keeps the
// encoder's delay and padding.
TEST(Gapless, ConversionHoldsTheEncodedSamplesAndTheLengthIsExact) {
  PrivateTmp tmp;
  TempDir dir;
  const Pcm pcm = noise(kRate, 2, 1.23, 0.3, 5);
  const std::string mp3 = dir.file("noise.mp3");
  encode_lame(pcm, mp3, "-b 128");
  EventLoop loop;
  RAVED3 control(loop);
  bool finished = false;
  control.Finished = [&] { finished = true; };
  EXPECT_FALSE(control.GetGapless());

  auto convert = [&](bool gapless, const std::string& wav) {
    control.SetGapless(gapless);
    finished = false;
    control.ConvertMP3ToWav(mp3, wav);
    EXPECT_TRUE(run_until(loop, 30s, [&] { return finished; }));
    return read_wav(wav);
  };
  const Wav exact = convert(true, dir.file("exact.wav"));
  EXPECT_EQ(exact.data.size() / 4, pcm.frames());
  const Wav plain = convert(false, dir.file("plain.wav"));
  EXPECT_GT(plain.data.size() / 4, pcm.frames() + 1000) << "the delay and padding stay";

  const ScopedEnv device = dummy_audio();
  control.SetGapless(true);
  control.OpenMP3(mp3);  // held: its length is known from the first frame
  EXPECT_TRUE(run_until(loop, 10s, [&] { return control.GetMP3LengthTime() != 0; }));
  EXPECT_EQ(control.GetMP3LengthTime(), std::int32_t(pcm.frames() * 1000 / kRate));
  control.CloseMP3();
}

// ---------------------------------------------------------------------------------------
// ReplayGain: the control's setting, heard at the sound device.

// 1.5 s of tones under noise without ReplayGain of lame's own, and the same stream after an
// ID3v2.4 tag that says to play it 6 dB (track) or 3 dB (album) lower.
struct GainFiles {
  explicit GainFiles(const TempDir& dir)
      : plain(dir.file("plain.mp3")), tagged(dir.file("tagged.mp3")) {
    encode_lame(mix(tone(kRate, 2, 1.5, 440, 1250, 0.25), noise(kRate, 2, 1.5, 0.1, 3)), plain,
                "-b 192 --noreplaygain");
    write_tagged(tagged,
                 Id3v24()
                     .txxx("REPLAYGAIN_TRACK_GAIN", "-6.00 dB")
                     .txxx("REPLAYGAIN_TRACK_PEAK", "0.500000")
                     .txxx("REPLAYGAIN_ALBUM_GAIN", "-3.00 dB")
                     .txxx("REPLAYGAIN_ALBUM_PEAK", "0.600000")
                     .render(),
                 plain);
  }
  std::string plain, tagged;
};

// The frames the device played, without the silent ones it played when nothing was queued
// (before the first buffer, or when the decoder fell behind it).
Bytes sounding_frames(const Bytes& capture) {
  Bytes frames;
  for (std::size_t at = 0; at + 4 <= capture.size(); at += 4)
    if ((capture[at] | capture[at + 1] | capture[at + 2] | capture[at + 3]) != 0)
      frames.insert(frames.end(), capture.begin() + at, capture.begin() + at + 4);
  return frames;
}

// Plays file to its end on a control of its own, so that the engine is loaded afresh and its
// dither starts where a first session's does; answers the frames the device played.
Bytes played_alone(const std::string& file, ReplayGainMode mode, const std::string& capture) {
  const ScopedEnv device = disk_audio(capture, 0);
  EventLoop loop;
  RAVED3 control(loop);
  control.SetReplayGain(mode);
  bool finished = false;
  control.Finished = [&] { finished = true; };
  control.PlayMP3(file);
  EXPECT_TRUE(run_until(loop, 30s, [&] { return finished; })) << "the playback did not end";
  EXPECT_EQ(control.GetLastResult().outcome, Outcome::kFinished);
  return sounding_frames(read_capture(capture));
}

struct LevelCase {
  const char* name;
  ReplayGainMode mode;
  double preamp_db;
  bool tagged;
  double expected_db;  // against the file played without ReplayGain
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class ReplayGainLevels : public testing::TestWithParam<LevelCase> {
 protected:
  PrivateTmp tmp_;
  TempDir dir_;
};

// Each case from the control's setting alone: the tag's gain in its mode, the
// pre-amplification for files without values only, nothing while off.
TEST_P(ReplayGainLevels, TheDevicePlaysAtTheTaggedLevel) {
  const LevelCase& c = GetParam();
  const GainFiles files(dir_);
  EventLoop loop;
  RAVED3 control(loop);
  const double plain = level_at(loop, control, files.plain, 100, dir_.file("plain.raw"));
  ASSERT_GT(plain, 1000) << "the stream did not reach the device";
  control.SetReplayGain(c.mode, c.preamp_db);
  const double levelled = level_at(loop, control, c.tagged ? files.tagged : files.plain, 100,
                                   dir_.file("levelled.raw"));
  RecordProperty("decibels", std::to_string(20 * std::log10(levelled / plain)));
  EXPECT_NEAR(20 * std::log10(levelled / plain), c.expected_db, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplayGainLevels,
                         testing::Values(LevelCase{"track", ReplayGainMode::kTrack, 0, true, -6.00},
                                         LevelCase{"album", ReplayGainMode::kAlbum, 0, true, -3.00},
                                         LevelCase{"off", ReplayGainMode::kOff, 0, true, 0.00},
                                         LevelCase{"preamp_for_a_file_without_values",
                                                   ReplayGainMode::kTrack, -4, false, -4.00},
                                         LevelCase{"no_preamp_for_a_file_with_values",
                                                   ReplayGainMode::kTrack, 3, true, -6.00}),
                         CaseName());

// A file without values plays bit for bit as without ReplayGain.
TEST(ReplayGain, AFileWithoutValuesPlaysUnchanged) {
  PrivateTmp tmp;
  TempDir dir;
  const GainFiles files(dir);
  const Bytes off = played_alone(files.plain, ReplayGainMode::kOff, dir.file("off.raw"));
  ASSERT_GT(off.size(), std::size_t(kRate) * 4) << "the stream did not reach the device";
  for (ReplayGainMode mode : {ReplayGainMode::kTrack, ReplayGainMode::kAlbum}) {
    SCOPED_TRACE(int(mode));
    EXPECT_TRUE(played_alone(files.plain, mode, dir.file("levelled.raw")) == off);
  }
}

// The setting levels playback only: a conversion writes the file's own loudness, and the
// next playback, after the engine was unloaded with the conversion's end, is levelled still.
TEST(ReplayGain, ConversionsAreNotLevelledAndTheSettingIsKept) {
  PrivateTmp tmp;
  TempDir dir;
  const GainFiles files(dir);
  EventLoop loop;
  RAVED3 control(loop);
  auto convert = [&](ReplayGainMode mode, const std::string& wav) {
    control.SetReplayGain(mode);
    bool finished = false;
    control.Finished = [&] { finished = true; };
    control.ConvertMP3ToWav(files.tagged, wav);
    EXPECT_TRUE(run_until(loop, 30s, [&] { return finished; }));
    return read_file(wav);
  };
  const Bytes unlevelled = convert(ReplayGainMode::kOff, dir.file("off.wav"));
  EXPECT_EQ(convert(ReplayGainMode::kTrack, dir.file("track.wav")), unlevelled);

  EventLoop reference_loop;
  RAVED3 reference(reference_loop);
  const double plain =
      level_at(reference_loop, reference, files.tagged, 100, dir.file("plain.raw"));
  const double levelled = level_at(loop, control, files.tagged, 100, dir.file("levelled.raw"));
  EXPECT_NEAR(20 * std::log10(levelled / plain), -6.00, 0.05);
}

TEST(ReplayGain, TheSettingIsCheckedClampedAndKept) {
  PrivateTmp tmp;
  EventLoop loop;
  RAVED3 control(loop);
  EXPECT_EQ(control.GetReplayGain().mode, ReplayGainMode::kOff);
  EXPECT_EQ(control.GetReplayGain().preamp_db, 0);
  const struct {
    ReplayGainMode mode;
    double asked, kept;
  } cases[] = {{ReplayGainMode::kAlbum, -3.456, -3.46},
               {ReplayGainMode::kTrack, 40, 18},
               {ReplayGainMode::kTrack, -300, -175},
               {ReplayGainMode::kOff, 2.5, 2.5}};
  for (const auto& c : cases) {
    control.SetReplayGain(c.mode, c.asked);
    EXPECT_EQ(control.GetReplayGain().mode, c.mode) << c.asked;
    EXPECT_DOUBLE_EQ(control.GetReplayGain().preamp_db, c.kept) << c.asked;
  }
  // A mode that is none of the three, or a gain that is no number, changes nothing.
  EXPECT_THROW(control.SetReplayGain(ReplayGainMode(3)), std::runtime_error);
  EXPECT_THROW(control.SetReplayGain(ReplayGainMode::kTrack, std::nan("")), std::runtime_error);
  EXPECT_EQ(control.GetReplayGain().mode, ReplayGainMode::kOff);
  EXPECT_DOUBLE_EQ(control.GetReplayGain().preamp_db, 2.5);
}

}  // namespace
}  // namespace raved3::test
