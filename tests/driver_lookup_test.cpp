#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "audio/output_driver.hpp"

namespace raved3::engine {
namespace {

struct LookupCase {
  const char* path;
  OutputDriver driver;
  const char* rest;  // the path left behind
  friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }
};

class DriverLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(DriverLookup, ChoosesDriverAndAdvancesPastType) {
  const LookupCase& c = GetParam();
  const char* path = c.path;
  EXPECT_EQ(find_output_driver(&path), c.driver) << c.path;
  EXPECT_STREQ(path, c.rest) << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    TypesAndExtensions, DriverLookup,
    testing::Values(
        // type names, in full and without regard to case
        LookupCase{"cdda:x", audio_cdda, "x"}, LookupCase{"aiff:x", audio_aif, "x"},
        LookupCase{"wave:x", audio_wave, "x"}, LookupCase{"wav:x", audio_wave, "x"},
        LookupCase{"WAV:out.x", audio_wave, "out.x"}, LookupCase{"snd:x", audio_au, "x"},
        LookupCase{"au:x", audio_au, "x"}, LookupCase{"raw:x", audio_rawpcm, "x"},
        LookupCase{"pcm:x", audio_rawpcm, "x"}, LookupCase{"null:", audio_discard, ""},
        LookupCase{"NuL:x", audio_discard, "x"}, LookupCase{"wav:", audio_wave, ""},
        LookupCase{"wav:a:b.au", audio_wave, "a:b.au"},
        // not a type: left unchanged
        LookupCase{"mp3:x", nullptr, "mp3:x"}, LookupCase{"wa:x.wav", nullptr, "wa:x.wav"},
        LookupCase{"waves:x", nullptr, "waves:x"}, LookupCase{":x.wav", nullptr, ":x.wav"},
        LookupCase{"C:\\music\\a.wav", nullptr, "C:\\music\\a.wav"},
        // extensions
        LookupCase{"song.WAV", audio_wave, "song.WAV"}, LookupCase{"a.cdr", audio_cdda, "a.cdr"},
        LookupCase{"a.cda", audio_cdda, "a.cda"}, LookupCase{"a.cdda", audio_cdda, "a.cdda"},
        LookupCase{"a.aif", audio_aif, "a.aif"}, LookupCase{"a.AIFF", audio_aif, "a.AIFF"},
        LookupCase{"a.snd", audio_au, "a.snd"}, LookupCase{"a.au", audio_au, "a.au"},
        LookupCase{"a.raw", audio_rawpcm, "a.raw"}, LookupCase{"a.pcm", audio_rawpcm, "a.pcm"},
        LookupCase{"a.out", audio_rawpcm, "a.out"}, LookupCase{"a.bin", audio_rawpcm, "a.bin"},
        LookupCase{"dir.wav/song.au", audio_au, "dir.wav/song.au"},
        LookupCase{"a.null", nullptr, "a.null"}, LookupCase{"a.mp3", nullptr, "a.mp3"},
        LookupCase{"noextension", nullptr, "noextension"}, LookupCase{"a.", nullptr, "a."},
        LookupCase{"", nullptr, ""},
        // devices
        LookupCase{"/dev/null", audio_discard, "/dev/null"},
        LookupCase{"/dev/dsp", audio_waveout, "/dev/dsp"},
        LookupCase{"/dev/snd/pcm.wav", audio_waveout, "/dev/snd/pcm.wav"},
        LookupCase{"/dev/null.wav", audio_waveout, "/dev/null.wav"}));

TEST(DriverLookupTest, NullReferenceMeansTheSoundDevice) {
  EXPECT_EQ(find_output_driver(nullptr), audio_waveout);
}

// The sound device is opened at config, not before: without any device a session still
// starts and fails at its first config, saying why.
TEST(DriverLookupTest, SoundDeviceIsOpenedOnlyAtConfig) {
  const char* old = std::getenv("SDL_AUDIODRIVER");
  const std::string saved = old ? old : "";
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);

  DriverRequest r;
  request_init(r, kDriverInit);
  EXPECT_EQ(audio_waveout(r), 0);
  request_init(r, kDriverConfig);
  r.channels = 2;
  r.sample_rate = 44100;
  EXPECT_EQ(audio_waveout(r), -1);
  ASSERT_NE(driver_error_text, nullptr);
  EXPECT_EQ(std::string(driver_error_text).rfind("no sound device available (SDL: ", 0), 0u)
      << driver_error_text;
  request_init(r, kDriverFinish);
  EXPECT_EQ(audio_waveout(r), 0);

  if (old)
    setenv("SDL_AUDIODRIVER", saved.c_str(), 1);
  else
    unsetenv("SDL_AUDIODRIVER");
}

TEST(DriverLookupTest, UnknownCommandCodesAreAnsweredWithZeroAndChangeNothing) {
  for (OutputDriver driver :
       {audio_waveout, audio_wave, audio_aif, audio_au, audio_rawpcm, audio_cdda, audio_discard}) {
    for (int code : {-1, 5, 99}) {
      DriverRequest r;
      r.command = code;
      r.channels = 7;
      r.sample_rate = 1234;
      r.bit_depth = 99;
      driver_error_text = "stale";
      EXPECT_EQ(driver(r), 0);
      EXPECT_EQ(driver_error_text, nullptr);
      EXPECT_EQ(r.channels, 7);
      EXPECT_EQ(r.sample_rate, 1234);
      EXPECT_EQ(r.bit_depth, 99);
    }
  }
}

TEST(DriverLookupTest, RequestInitClearsOnlyThatCommandsFields) {
  static const fixed_t samples[1] = {0};
  OutputStats stats;
  DriverRequest r;
  r.path = "x";
  r.channels = 2;
  r.sample_rate = 44100;
  r.bit_depth = 16;
  r.sample_count = 5;
  r.samples[0] = r.samples[1] = samples;
  r.quantize_mode = 0;
  r.stats = &stats;
  r.discard = true;

  request_init(r, kDriverConfig);
  EXPECT_EQ(r.command, kDriverConfig);
  EXPECT_EQ(r.channels, 0);
  EXPECT_EQ(r.sample_rate, 0);
  EXPECT_EQ(r.bit_depth, 0);
  EXPECT_STREQ(r.path, "x");

  request_init(r, kDriverPlay);
  EXPECT_EQ(r.sample_count, 0);
  EXPECT_EQ(r.samples[0], nullptr);
  EXPECT_EQ(r.samples[1], nullptr);
  EXPECT_EQ(r.stats, nullptr);
  EXPECT_EQ(r.quantize_mode, 1);

  request_init(r, kDriverStop);
  EXPECT_FALSE(r.discard);
  request_init(r, kDriverInit);
  EXPECT_EQ(r.path, nullptr);
}

}  // namespace
}  // namespace raved3::engine
