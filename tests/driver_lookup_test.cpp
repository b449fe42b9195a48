// The choice of an output driver from the destination path, and the drivers make_driver
// builds for each choice, checked by what they write.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "audio/output_driver.hpp"
#include "support/fixtures.hpp"

namespace raved3::engine {

void PrintTo(DriverKind kind, std::ostream* os) {
  static const char* const kNames[] = {"sound device", "WAV",      "AIFF",   "Sun audio",
                                       "raw PCM",      "CD audio", "discard"};
  *os << kNames[int(kind)];
}

namespace {

using enum DriverKind;
using Kind = std::optional<DriverKind>;

// ---------------------------------------------------------------------------------------
// A "type:" prefix, matched in full and without regard to case, chooses the driver and the
// path advances past it, whatever follows (even nothing, or more colons).

struct TypeCase {
  const char* type;
  DriverKind kind;
};

class TypePrefix : public testing::TestWithParam<TypeCase> {};

TEST_P(TypePrefix, ChoosesTheDriverAndAdvancesPastIt) {
  const TypeCase& c = GetParam();
  for (const char* rest : {"x", "", "out.x", "a:b.au", "/dev/null"}) {
    const std::string named = std::string(c.type) + ":" + rest;
    const char* path = named.c_str();
    EXPECT_EQ(find_output_driver(&path), c.kind) << named;
    EXPECT_STREQ(path, rest) << named;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, TypePrefix,
    testing::Values(TypeCase{"cdda", kCdAudio}, TypeCase{"aiff", kAiff}, TypeCase{"wave", kWave},
                    TypeCase{"wav", kWave}, TypeCase{"WAV", kWave}, TypeCase{"snd", kSunAudio},
                    TypeCase{"au", kSunAudio}, TypeCase{"raw", kRawPcm}, TypeCase{"pcm", kRawPcm},
                    TypeCase{"null", kDiscard}, TypeCase{"NuL", kDiscard}),
    [](const testing::TestParamInfo<TypeCase>& i) { return std::string(i.param.type); });

// ---------------------------------------------------------------------------------------
// Without a known type the path is left as it is: a colon that names no type finds nothing
// (the extension is not looked at then), devices go by their name, files by extension.

struct PathCase {
  const char* path;
  Kind kind;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }
};

class UntypedPath : public testing::TestWithParam<PathCase> {};

TEST_P(UntypedPath, ChoosesByDeviceOrExtensionAndLeavesThePath) {
  const PathCase& c = GetParam();
  const char* path = c.path;
  EXPECT_EQ(find_output_driver(&path), c.kind) << c.path;
  EXPECT_EQ(path, c.path) << "the path moved";
}

INSTANTIATE_TEST_SUITE_P(NoType, UntypedPath,
                         testing::Values(PathCase{"mp3:x", std::nullopt},
                                         PathCase{"wa:x.wav", std::nullopt},
                                         PathCase{"waves:x", std::nullopt},
                                         PathCase{":x.wav", std::nullopt},
                                         PathCase{"C:\\music\\a.wav", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(Extensions, UntypedPath,
                         testing::Values(PathCase{"song.WAV", kWave}, PathCase{"a.cdr", kCdAudio},
                                         PathCase{"a.cda", kCdAudio}, PathCase{"a.cdda", kCdAudio},
                                         PathCase{"a.aif", kAiff}, PathCase{"a.AIFF", kAiff},
                                         PathCase{"a.snd", kSunAudio}, PathCase{"a.au", kSunAudio},
                                         PathCase{"a.raw", kRawPcm}, PathCase{"a.pcm", kRawPcm},
                                         PathCase{"a.out", kRawPcm}, PathCase{"a.bin", kRawPcm},
                                         PathCase{"dir.wav/song.au", kSunAudio},
                                         PathCase{"a.null", std::nullopt},
                                         PathCase{"a.mp3", std::nullopt},
                                         PathCase{"noextension", std::nullopt},
                                         PathCase{"a.", std::nullopt}, PathCase{"", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(Devices, UntypedPath,
                         testing::Values(PathCase{"/dev/null", kDiscard},
                                         PathCase{"/dev/dsp", kSoundDevice},
                                         PathCase{"/dev/snd/pcm.wav", kSoundDevice},
                                         PathCase{"/dev/null.wav", kSoundDevice}));

TEST(DriverLookupTest, NoPathMeansTheSoundDevice) {
  EXPECT_EQ(find_output_driver(nullptr), kSoundDevice);
  const char* none = nullptr;
  EXPECT_EQ(find_output_driver(&none), kSoundDevice);
  EXPECT_EQ(none, nullptr);
}

// ---------------------------------------------------------------------------------------
// make_driver

testing::AssertionResult succeeded(const DriverStatus& status) {
  if (status.ok()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "failed: \"" << status.text << "\", errno " << status.error;
}

// The driver a destination names writes that destination's format: a short session through
// the lookup and make_driver, judged by the file's first bytes and size.
TEST(MakeDriverTest, ThePathsDriverWritesItsFormat) {
  struct Case {
    const char* type;                 // a "type:" prefix, or none
    const char* name;                 // the file, in the temporary directory
    std::vector<std::uint8_t> start;  // the file's first bytes
    std::size_t size;                 // for 10 stereo 16-bit frames
  };
  const Case cases[] = {
      {"", "out.wav", {'R', 'I', 'F', 'F'}, 44 + 40},
      {"aiff:", "out.x", {'F', 'O', 'R', 'M'}, 54 + 40},
      {"", "out.au", {'.', 's', 'n', 'd'}, 24 + 20},  // mu-law: one byte a sample
      {"", "out.pcm", {0x00, 0x80}, 40},              // the first sample is the most negative
      {"", "out.cdr", {0x80, 0x00}, 2352},            // big-endian, one whole sector
  };
  const test::TempDir dir;
  std::vector<fixed_t> left(10, 0), right(10, 0);
  left[0] = kFixedMin;
  for (const Case& c : cases) {
    const std::string destination = c.type + dir.file(c.name);
    SCOPED_TRACE(destination);
    const char* path = destination.c_str();
    const Kind kind = find_output_driver(&path);
    ASSERT_TRUE(kind.has_value());
    test::SessionContext context;
    const std::unique_ptr<OutputDriver> driver = make_driver(*kind, context.driver_context());
    ASSERT_NE(driver, nullptr);
    OutputFormat format{2, 44100, 16};
    ASSERT_TRUE(succeeded(driver->init(path)));
    ASSERT_TRUE(succeeded(driver->config(format)));
    PlayRequest block{10, {left.data(), right.data()}, kQuantizeRound, nullptr};
    ASSERT_TRUE(succeeded(driver->play(block)));
    ASSERT_TRUE(succeeded(driver->finish()));

    const std::vector<std::uint8_t> file = test::read_file(path);
    EXPECT_EQ(file.size(), c.size);
    ASSERT_GE(file.size(), c.start.size());
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + long(c.start.size())),
              c.start);
  }
}

// The sound device is opened at config, not before: without any device a session still
// starts and fails at its first config, saying why.
TEST(MakeDriverTest, TheSoundDeviceIsOpenedOnlyAtConfig) {
  const test::ScopedEnv no_device("SDL_AUDIODRIVER", "no-such-driver");
  test::SessionContext context;
  const std::unique_ptr<OutputDriver> driver = make_driver(kSoundDevice, context.driver_context());
  EXPECT_TRUE(succeeded(driver->init(nullptr)));
  OutputFormat format{2, 44100, 16};
  const DriverStatus status = driver->config(format);
  EXPECT_EQ(status.code, DriverStatus::Code::kFailed);
  EXPECT_EQ(status.text.rfind("no sound device available (SDL: ", 0), 0u) << status.text;
  EXPECT_EQ(context.published.load(), 0u);
  EXPECT_TRUE(succeeded(driver->finish()));
}

}  // namespace
}  // namespace raved3::engine
