// The file output drivers (WAV, AIFF, Sun audio, raw PCM, CD audio) and the null driver,
// driven through their five operations the way the player drives them. Headers are checked
// byte by byte and, independently, through sox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "audio/file_drivers.hpp"
#include "audio/output_driver.hpp"
#include "support/fixtures.hpp"

namespace raved3::engine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::be16;
using test::be32;
using test::le16;
using test::le32;
using test::read_file;
using test::TempDir;
using Block = test::SampleBlock;
using enum DriverKind;

constexpr std::uint64_t kFourGiB = std::uint64_t(1) << 32;
constexpr std::uint32_t kSaturated = 0xFFFFFFFF;
constexpr std::int32_t kLargestBlock = 6912;  // a resampled block: 1152 frames, 8000 -> 48000 Hz
constexpr std::size_t kSectorBytes = 2352;    // 588 stereo 16-bit frames
const DriverStatus kSuccess = DriverStatus::success();

// ---------------------------------------------------------------------------------------
// Bytes

Bytes slice(const Bytes& b, std::size_t from, std::size_t count) {
  if (from > b.size()) return {};
  return Bytes(b.begin() + long(from), b.begin() + long(std::min(b.size(), from + count)));
}

std::string tag(const Bytes& b, std::size_t at) {
  const Bytes t = slice(b, at, 4);
  return std::string(t.begin(), t.end());
}

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Descriptors of this process that refer to `target`.
int descriptors_on(const fs::path& target) {
  int count = 0;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == target && !ec) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------------------
// Signals

// An integer sample of a signed `bits`-wide format as fixed point. Rounding it to `bits`
// or more bits gives the integer back exactly.
fixed_t fixed_from(std::int32_t v, int bits) {
  return fixed_t(v * (std::int32_t(1) << (29 - bits)));
}

// A block together with the integers it stands for, interleaved as a file holds them.
struct Signal {
  Block block;
  std::vector<std::int32_t> values;
  int channels = 0;
};

template <class Value>
Signal make_signal(int frames, int channels, int bits, Value value) {
  Signal s;
  s.channels = channels;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const std::int32_t v = value(i, c);
      (c == 0 ? s.block.left : s.block.right).push_back(fixed_from(v, bits));
      s.values.push_back(v);
    }
  }
  return s;
}

// Steps through the whole range of a `bits`-wide format, the two extremes first, with the
// channels apart, so that a swapped byte or channel shows.
Signal ramp(int frames, int channels, int bits) {
  const std::int64_t range = std::int64_t(1) << bits;
  return make_signal(frames, channels, bits, [&](int i, int c) {
    if (i == 0) return std::int32_t(c == 0 ? -range / 2 : range / 2 - 1);
    return std::int32_t((std::int64_t(i) * 40503 + c * 9973) % range - range / 2);
  });
}

// A 441 Hz sine near full scale (left) and a quieter 1 kHz one (right), at 44100 Hz.
Signal sine(int frames, int channels, int bits) {
  const double top = double((std::int64_t(1) << (bits - 1)) - 1);
  return make_signal(frames, channels, bits, [&](int i, int c) {
    const double hz = c == 0 ? 441.0 : 1000.0, gain = c == 0 ? 0.99 : 0.5;
    return std::int32_t(
        std::lround(top * gain * std::sin(2 * std::numbers::pi * hz * i / 44100.0)));
  });
}

// The values a file with `channels` channels holds for a signal: a mono signal in a
// stereo file is on both channels.
std::vector<std::int32_t> as_channels(const Signal& s, int channels) {
  if (channels == s.channels) return s.values;
  std::vector<std::int32_t> out;
  for (std::int32_t v : s.values) out.insert(out.end(), std::size_t(channels), v);
  return out;
}

// How one sample sits in a file.
enum class Layout { kU8, kS8, kS16LE, kS16BE, kS24LE, kS24BE, kS32LE, kS32BE };

struct LayoutInfo {
  int value_bits;  // significant bits of a sample
  int bytes;       // container size
  bool big_endian;
};

LayoutInfo info(Layout l) {
  switch (l) {
    case Layout::kU8: return {8, 1, false};
    case Layout::kS8: return {8, 1, true};
    case Layout::kS16LE: return {16, 2, false};
    case Layout::kS16BE: return {16, 2, true};
    case Layout::kS24LE: return {24, 3, false};
    case Layout::kS24BE: return {24, 3, true};
    case Layout::kS32LE: return {24, 4, false};  // a 24-bit sample over a zero low byte
    case Layout::kS32BE: return {24, 4, true};
  }
  return {};
}

Bytes encode(const std::vector<std::int32_t>& values, Layout l) {
  const LayoutInfo li = info(l);
  Bytes out;
  for (std::int32_t v : values) {
    std::uint32_t word = std::uint32_t(v);
    if (l == Layout::kU8) word ^= 0x80;
    if (li.bytes == 4) word <<= 8;
    for (int i = 0; i < li.bytes; ++i)
      out.push_back(std::uint8_t(word >> (li.big_endian ? 8 * (li.bytes - 1 - i) : 8 * i)));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Driving a driver

struct Format {
  std::int32_t channels = 2, rate = 44100, bits = 16;
  friend bool operator==(const Format&, const Format&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Format& f) {
    return os << f.channels << " ch, " << f.rate << " Hz, " << f.bits << " bits";
  }
};

// A file driver answers success or the C library operation that failed, with its errno.
bool is_file_driver_status(const DriverStatus& s) {
  if (s.ok()) return s.error == 0 && s.text.empty();
  if (s.code != DriverStatus::Code::kSystemError || s.error == 0) return false;
  for (const char* known : {"", "fwrite", "fputc", "fseek", "fclose"})
    if (s.text == known) return true;
  return false;
}

// Pretends that gigabytes were written already: sets the sample byte count after config,
// from which finish computes the size fields.
template <class Driver>
class Forged final : public Driver {
 public:
  using Driver::Driver;
  void forge(std::uint64_t data_bytes) { this->data_bytes_ = data_bytes; }
};

// Runs the player's operations on one driver, made by make_driver or given.
class Session {
 public:
  explicit Session(DriverKind kind)
      : owned_(make_driver(kind, context_.driver_context())), driver_(*owned_) {}
  explicit Session(OutputDriver& driver) : driver_(driver) {}

  DriverStatus init(const char* path) { return checked(driver_.init(path)); }
  DriverStatus init(const std::string& path) { return init(path.c_str()); }

  DriverStatus config(Format& f) {
    OutputFormat format{f.channels, f.rate, f.bits};
    const DriverStatus status = checked(driver_.config(format));
    f = {format.channels, format.sample_rate, format.bit_depth};
    return status;
  }

  DriverStatus play(const Block& b, std::int32_t mode = kQuantizeRound) {
    return play(b.request(mode, &stats));
  }
  DriverStatus play(const PlayRequest& request) { return checked(driver_.play(request)); }

  // Plays a block in pieces of at most `frames` frames, as the decoder hands them over.
  DriverStatus play_in_pieces(const Block& b, std::int32_t frames) {
    for (std::int32_t at = 0; at < b.frames(); at += frames) {
      const std::int32_t n = std::min(frames, b.frames() - at);
      Block piece;
      piece.left.assign(b.left.begin() + at, b.left.begin() + at + n);
      if (!b.right.empty()) piece.right.assign(b.right.begin() + at, b.right.begin() + at + n);
      if (DriverStatus status = play(piece); !status.ok()) return status;
    }
    return DriverStatus::success();
  }

  DriverStatus stop(bool discard = false) { return checked(driver_.stop(discard)); }
  DriverStatus finish() { return checked(driver_.finish()); }

  OutputStats stats;

 private:
  static DriverStatus checked(DriverStatus status) {
    EXPECT_TRUE(is_file_driver_status(status)) << testing::PrintToString(status);
    return status;
  }

  test::SessionContext context_;
  std::unique_ptr<OutputDriver> owned_;
  OutputDriver& driver_;
};

// A complete session that writes one block and expects every operation to succeed;
// answers the format config settled on.
Format record(DriverKind kind, const std::string& path, Format format, const Block& block) {
  Session s(kind);
  EXPECT_EQ(s.init(path), kSuccess);
  EXPECT_EQ(s.config(format), kSuccess);
  if (block.frames() > 0) {
    EXPECT_EQ(s.play(block), kSuccess);
  }
  EXPECT_EQ(s.stop(), kSuccess);
  EXPECT_EQ(s.finish(), kSuccess);
  return format;
}

// Bytes of one frame in a file of format `f`.
std::uint32_t frame_bytes(const Format& f) {
  return std::uint32_t(f.channels * ((f.bits + 7) / 8));
}

// ---------------------------------------------------------------------------------------
// Expected headers

enum class Container { kWav, kAif, kAu, kRaw, kCdda };

struct NamedDriver {
  const char* name;  // also the file extension
  DriverKind kind;
  Container container;
};
constexpr NamedDriver kWav{"wav", kWave, Container::kWav}, kAif{"aiff", kAiff, Container::kAif},
    kAu{"au", kSunAudio, Container::kAu}, kRaw{"raw", kRawPcm, Container::kRaw},
    kCdda{"cdr", kCdAudio, Container::kCdda};
constexpr NamedDriver kFileDrivers[] = {kWav, kAif, kAu, kRaw, kCdda};

// Names a case after its driver.
struct DriverName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& i) const {
    return i.param.driver.name;
  }
};

std::size_t header_size(Container c) {
  switch (c) {
    case Container::kWav: return 44;
    case Container::kAif: return 54;
    case Container::kAu: return 24;
    default: return 0;
  }
}

// The first four bytes of an AIFF rate (80-bit IEEE extended); the other six are zero for
// every MPEG rate.
Bytes aiff_rate(std::uint32_t rate) {
  switch (rate) {
    case 8000: return {0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0};
    case 11025: return {0x40, 0x0C, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    case 12000: return {0x40, 0x0C, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};
    case 16000: return {0x40, 0x0C, 0xFA, 0x00, 0, 0, 0, 0, 0, 0};
    case 22050: return {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    case 24000: return {0x40, 0x0D, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};
    case 32000: return {0x40, 0x0D, 0xFA, 0x00, 0, 0, 0, 0, 0, 0};
    case 44100: return {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    case 48000: return {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};
  }
  ADD_FAILURE() << "no expected AIFF rate bytes for " << rate;
  return {};
}

// A header's fixed texts and numbers, each at its offset.
struct HeaderText {
  std::size_t at;
  const char* text;
};
struct HeaderField {
  std::size_t at;
  int size;  // bytes
  std::uint64_t value;
  const char* what;
};

void expect_fields(const Bytes& file, bool big_endian, std::initializer_list<HeaderText> texts,
                   std::initializer_list<HeaderField> fields) {
  for (const HeaderText& t : texts) EXPECT_EQ(tag(file, t.at), t.text);
  for (const HeaderField& f : fields)
    EXPECT_EQ(test::file_field(file, f.at, f.size, big_endian), f.value) << f.what;
}

// What a complete file of `frames` frames of `f`, each `frame_bytes` long, must say.
void expect_header(Container c, const Bytes& file, const Format& f, std::uint32_t frames,
                   std::uint32_t frame_bytes) {
  const std::uint32_t data = frames * frame_bytes;
  const std::uint32_t pad = data % 2;
  const auto channels = std::uint32_t(f.channels), rate = std::uint32_t(f.rate),
             bits = std::uint32_t(f.bits);
  switch (c) {
    case Container::kWav:
      ASSERT_EQ(file.size(), 44 + data + pad) << "one zero pad byte after odd data";
      expect_fields(file, false, {{0, "RIFF"}, {8, "WAVE"}, {12, "fmt "}, {36, "data"}},
                    {{4, 4, file.size() - 8, "RIFF size"},
                     {16, 4, 16, "fmt size"},
                     {20, 2, 1, "PCM"},
                     {22, 2, channels, "channels"},
                     {24, 4, rate, "rate"},
                     {28, 4, rate * frame_bytes, "bytes per second"},
                     {32, 2, frame_bytes, "block align"},
                     {34, 2, bits, "bits"},
                     {40, 4, data, "data size, pad not counted"}});
      break;
    case Container::kAif:
      ASSERT_EQ(file.size(), 54 + data + pad) << "one zero pad byte after odd data";
      expect_fields(file, true, {{0, "FORM"}, {8, "AIFF"}, {12, "COMM"}, {38, "SSND"}},
                    {{4, 4, file.size() - 8, "FORM size"},
                     {16, 4, 18, "COMM size"},
                     {20, 2, channels, "channels"},
                     {22, 4, frames, "frames"},
                     {26, 2, bits, "bits"},
                     {42, 4, 8 + data, "SSND size, pad not counted"},
                     {46, 4, 0, "SSND offset"},
                     {50, 4, 0, "SSND block size"}});
      EXPECT_EQ(slice(file, 28, 10), aiff_rate(rate)) << "rate";
      break;
    case Container::kAu:
      ASSERT_EQ(file.size(), 24 + data);
      expect_fields(file, true, {},
                    {{0, 4, 0x2e736e64u, "magic"},
                     {4, 4, 24, "data offset"},
                     {8, 4, data, "data size"},
                     {12, 4, 1, "encoding: mu-law"},
                     {16, 4, rate, "rate"},
                     {20, 4, channels, "channels"}});
      break;
    case Container::kRaw: EXPECT_EQ(file.size(), data) << "raw PCM has no header"; break;
    case Container::kCdda: {
      const std::size_t sectors = (data + kSectorBytes - 1) / kSectorBytes;
      ASSERT_EQ(file.size(), sectors * kSectorBytes) << "whole sectors";
      EXPECT_EQ(slice(file, data, file.size()), Bytes(file.size() - data, 0)) << "zero frames";
      break;
    }
  }
  if (pad != 0 && (c == Container::kWav || c == Container::kAif)) {
    EXPECT_EQ(file.back(), 0) << "pad byte";
  }
}

// ---------------------------------------------------------------------------------------
// sox, the independent reader

test::RunResult sox(std::vector<std::string> args) {
  args.insert(args.begin(), "sox");
  return test::spawn(SOX_PROGRAM, args);
}

// sox looks for room for an annotation after a Sun header (28 bytes) and warns about the
// plain 24-byte one, which it then reads all the same. Only that warning is let through.
std::string without_known_warnings(std::string output) {
  const std::string warning = "WARN au: header size 24 is too small\n";
  for (std::size_t at; (at = output.find(warning)) != std::string::npos;) {
    const std::size_t line = output.rfind('\n', at);
    const std::size_t from = line == std::string::npos ? 0 : line + 1;
    output.erase(from, at + warning.size() - from);
  }
  return output;
}

// One field of `sox --i`, without the line end.
std::string sox_info(const char* option, const std::string& file) {
  const test::RunResult r = sox({"--i", option, file});
  EXPECT_EQ(r.status, 0) << "sox --i " << option << ": " << r.err;
  EXPECT_EQ(without_known_warnings(r.err), "") << "sox had something to say about " << file;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// sox's options for reading a raw file the way the raw driver writes `bits`.
std::vector<std::string> raw_input(const Format& f) {
  return {"-t", "raw",
          "-r", std::to_string(f.rate),
          "-c", std::to_string(f.channels),
          "-e", f.bits == 8 ? "unsigned" : "signed",
          "-b", std::to_string(f.bits),
          "-L"};
}

// Has sox convert a file to signed 32-bit little-endian samples and answers them.
std::vector<std::int32_t> sox_decode(std::vector<std::string> input_options,
                                     const std::string& file, const std::string& scratch) {
  input_options.insert(input_options.end(),
                       {file, "-t", "raw", "-e", "signed", "-b", "32", "-L", scratch});
  const test::RunResult r = sox(input_options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_known_warnings(r.err), "") << "sox had something to say about " << file;
  const Bytes raw = read_file(scratch);
  std::vector<std::int32_t> samples;
  for (std::size_t at = 0; at + 4 <= raw.size(); at += 4)
    samples.push_back(std::int32_t(le32(raw, at)));
  return samples;
}

// A test with a temporary directory of its own, with or without parameters.
class FileTest : public testing::Test {
 protected:
  TempDir dir_;
};
template <class Param>
class TestWithDir : public testing::TestWithParam<Param> {
 protected:
  TempDir dir_;
};

// ---------------------------------------------------------------------------------------
// Sample layout and header of every PCM format, for each bit depth a caller may ask for

struct LayoutCase {
  const char* name;
  NamedDriver driver;
  Format ask;
  Format want;  // what config answers, and the file declares
  Layout layout;
  int frames;
  friend void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name << ": asked " << c.ask << ", want " << c.want;
  }
};

using SampleLayout = TestWithDir<LayoutCase>;

TEST_P(SampleLayout, ConfigAnswersTheStoredFormatAndEverySampleIsWrittenInIt) {
  const LayoutCase& c = GetParam();
  const std::string path = dir_.file(std::string("layout.") + c.driver.name);
  const Signal signal = ramp(c.frames, c.ask.channels, info(c.layout).value_bits);
  const Format got = record(c.driver.kind, path, c.ask, signal.block);
  EXPECT_EQ(got, c.want);

  const Bytes file = read_file(path);
  const Bytes data = encode(as_channels(signal, c.want.channels), c.layout);
  const std::size_t header = header_size(c.driver.container);
  EXPECT_EQ(slice(file, header, data.size()), data);
  expect_header(c.driver.container, file, c.want, std::uint32_t(c.frames),
                std::uint32_t(info(c.layout).bytes * c.want.channels));
}

// Odd frame counts of mono 8- and 24-bit data make odd chunks, which must be padded.
INSTANTIATE_TEST_SUITE_P(
    Formats, SampleLayout,
    testing::Values(
        LayoutCase{"wav_mono_4", kWav, {1, 22050, 4}, {1, 22050, 4}, Layout::kU8, 37},
        LayoutCase{"wav_stereo_8", kWav, {2, 11025, 8}, {2, 11025, 8}, Layout::kU8, 37},
        LayoutCase{"wav_stereo_12", kWav, {2, 44100, 12}, {2, 44100, 12}, Layout::kS16LE, 37},
        LayoutCase{"wav_mono_16", kWav, {1, 32000, 16}, {1, 32000, 16}, Layout::kS16LE, 37},
        LayoutCase{"wav_stereo_16", kWav, {2, 48000, 16}, {2, 48000, 16}, Layout::kS16LE, 100},
        LayoutCase{"wav_mono_20", kWav, {1, 44100, 20}, {1, 44100, 20}, Layout::kS24LE, 37},
        LayoutCase{"wav_stereo_24", kWav, {2, 44100, 24}, {2, 44100, 24}, Layout::kS24LE, 37},
        LayoutCase{"wav_stereo_32", kWav, {2, 16000, 32}, {2, 16000, 32}, Layout::kS32LE, 37},
        LayoutCase{"wav_mono_40", kWav, {1, 8000, 40}, {1, 8000, 32}, Layout::kS32LE, 37},
        LayoutCase{"wav_default", kWav, {2, 44100, 0}, {2, 44100, 16}, Layout::kS16LE, 37},
        LayoutCase{"aiff_mono_8", kAif, {1, 8000, 8}, {1, 8000, 8}, Layout::kS8, 37},
        LayoutCase{"aiff_stereo_16", kAif, {2, 44100, 16}, {2, 44100, 16}, Layout::kS16BE, 100},
        LayoutCase{"aiff_mono_24", kAif, {1, 22050, 24}, {1, 22050, 24}, Layout::kS24BE, 37},
        LayoutCase{"aiff_stereo_32", kAif, {2, 48000, 32}, {2, 48000, 32}, Layout::kS32BE, 37},
        LayoutCase{"aiff_mono_40", kAif, {1, 24000, 40}, {1, 24000, 32}, Layout::kS32BE, 37},
        LayoutCase{"aiff_default", kAif, {2, 12000, 0}, {2, 12000, 16}, Layout::kS16BE, 37},
        LayoutCase{"raw_default", kRaw, {2, 44100, 0}, {2, 44100, 16}, Layout::kS16LE, 37},
        LayoutCase{"raw_8", kRaw, {1, 8000, 8}, {1, 8000, 8}, Layout::kU8, 37},
        LayoutCase{"raw_12", kRaw, {2, 22050, 12}, {2, 22050, 8}, Layout::kU8, 37},
        LayoutCase{"raw_16", kRaw, {2, 44100, 16}, {2, 44100, 16}, Layout::kS16LE, 37},
        LayoutCase{"raw_20", kRaw, {1, 11025, 20}, {1, 11025, 16}, Layout::kS16LE, 37},
        LayoutCase{"raw_24", kRaw, {2, 48000, 24}, {2, 48000, 24}, Layout::kS24LE, 37},
        LayoutCase{"raw_31", kRaw, {1, 44100, 31}, {1, 44100, 24}, Layout::kS24LE, 37},
        LayoutCase{"raw_32", kRaw, {2, 44100, 32}, {2, 44100, 32}, Layout::kS32LE, 37},
        LayoutCase{"raw_40", kRaw, {2, 44100, 40}, {2, 44100, 32}, Layout::kS32LE, 37},
        // CD audio is always 44100 Hz stereo 16-bit; a mono block goes to both channels
        LayoutCase{"cdr_mono", kCdda, {1, 22050, 24}, {2, 44100, 16}, Layout::kS16BE, 37},
        LayoutCase{"cdr_stereo", kCdda, {2, 48000, 8}, {2, 44100, 16}, Layout::kS16BE, 588}),
    test::CaseName());

// ---------------------------------------------------------------------------------------
// WAV

using WavTest = FileTest;

TEST_F(WavTest, OneSecondOfStereoAt44100HasTheSizesOfACdQualityFile) {
  const std::string path = dir_.file("second.wav");
  const Signal second = sine(44100, 2, 16);
  Session s(kWave);
  ASSERT_EQ(s.init(path), kSuccess);
  Format f{2, 44100, 16};
  ASSERT_EQ(s.config(f), kSuccess);
  ASSERT_EQ(s.play_in_pieces(second.block, 1152), kSuccess);  // one decoded frame at a time
  ASSERT_EQ(s.stop(), kSuccess);
  ASSERT_EQ(s.finish(), kSuccess);

  const Bytes file = read_file(path);
  EXPECT_EQ(file.size(), 176444u);
  EXPECT_EQ(le32(file, 40), 176400u) << "data size";
  EXPECT_EQ(le32(file, 4), 176436u) << "RIFF size";
  expect_header(Container::kWav, file, f, 44100, 4);
  EXPECT_EQ(slice(file, 44, file.size()), encode(second.values, Layout::kS16LE));
}

// ---------------------------------------------------------------------------------------
// WAV, AIFF and Sun audio share one base: the header goes out at init and config with its
// sizes unknown, and finish patches them from what really reached the file.

const Bytes kEmptyWav = concat({text("RIFF"),
                                {36, 0, 0, 0},
                                text("WAVEfmt "),
                                {16, 0, 0, 0},
                                {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0, 4, 0, 16, 0},
                                text("data"),
                                {0, 0, 0, 0}});
const Bytes kEmptyAif = concat({text("FORM"),
                                {0, 0, 0, 46},
                                text("AIFFCOMM"),
                                {0, 0, 0, 18, 0, 2, 0, 0, 0, 0, 0, 16},
                                {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0},
                                text("SSND"),
                                {0, 0, 0, 8},
                                {0, 0, 0, 0, 0, 0, 0, 0}});
const Bytes kEmptyAu = {0x2E, 0x73, 0x6E, 0x64, 0, 0, 0,    24,   0, 0, 0, 0,
                        0,    0,    0,    1,    0, 0, 0xAC, 0x44, 0, 0, 0, 2};

struct SoundFileCase {
  NamedDriver driver;
  Bytes empty;           // the whole file of a session that plays nothing
  bool sox_reads_empty;  // sox refuses any AIFF without samples, even one it wrote itself
  bool pads;             // odd sample data is followed by a zero byte
  Format mono_24;        // what config answers for 1 channel, 22050 Hz, 24 bits
  friend void PrintTo(const SoundFileCase& c, std::ostream* os) { *os << c.driver.name; }
};

class SoundFile : public TestWithDir<SoundFileCase> {
 protected:
  std::string path(const char* stem) const {
    return dir_.file(std::string(stem) + "." + GetParam().driver.name);
  }
};

// Even a session that plays nothing leaves a complete header, with the default format
// (2 channels, 44100 Hz, 16 bits) when it was never configured.
TEST_P(SoundFile, ASessionThatPlaysNothingLeavesAWholeHeader) {
  const SoundFileCase& c = GetParam();
  for (bool configure : {false, true}) {
    SCOPED_TRACE(configure ? "configured" : "never configured");
    const std::string file = path(configure ? "configured" : "unconfigured");
    Session s(c.driver.kind);
    ASSERT_EQ(s.init(file), kSuccess);
    if (configure) {
      Format f{2, 44100, 16};
      ASSERT_EQ(s.config(f), kSuccess);
    }
    ASSERT_EQ(s.stop(), kSuccess);
    ASSERT_EQ(s.finish(), kSuccess);
    EXPECT_EQ(read_file(file), c.empty);
    if (c.sox_reads_empty) {
      EXPECT_EQ(sox_info("-c", file), "2");
      EXPECT_EQ(sox_info("-r", file), "44100");
      EXPECT_EQ(sox_info("-s", file), "0");
    }
  }
}

// 37 mono 8-bit samples: an odd chunk, which WAV and AIFF complete with a pad byte that
// their sizes leave out, and which Sun audio leaves as it is.
TEST_P(SoundFile, OddSampleDataIsPaddedWhereTheFormatWantsIt) {
  const SoundFileCase& c = GetParam();
  const std::string file = path("odd");
  const Format f = record(c.driver.kind, file, {1, 8000, 8}, ramp(37, 1, 8).block);
  ASSERT_EQ(f, (Format{1, 8000, 8}));
  const Bytes bytes = read_file(file);
  EXPECT_EQ(bytes.size(), header_size(c.driver.container) + 37 + (c.pads ? 1 : 0));
  expect_header(c.driver.container, bytes, f, 37, 1);
}

// The format is set by the first config; a later one (after a rate change, say) is answered
// with that format and changes nothing in the file.
TEST_P(SoundFile, ALaterConfigAnswersTheFirstFormat) {
  const SoundFileCase& c = GetParam();
  const std::string file = path("twice");
  Session s(c.driver.kind);
  ASSERT_EQ(s.init(file), kSuccess);
  Format first{1, 22050, 24};
  ASSERT_EQ(s.config(first), kSuccess);
  EXPECT_EQ(first, c.mono_24);
  for (Format later : {Format{2, 44100, 16}, Format{1, 48000, 8}, Format{2, 22050, 0}}) {
    SCOPED_TRACE(testing::Message() << "later config asked " << later);
    ASSERT_EQ(s.config(later), kSuccess);
    EXPECT_EQ(later, c.mono_24);
  }
  ASSERT_EQ(s.play(ramp(10, 1, 16).block), kSuccess);
  ASSERT_EQ(s.finish(), kSuccess);
  expect_header(c.driver.container, read_file(file), c.mono_24, 10, frame_bytes(c.mono_24));
}

// A disk that fills in the middle of a block: the kernel takes part of a write, stdio drops
// what it held. The file must end up as a valid one of the whole frames that reached it (an
// even number of bytes where a pad byte would otherwise be needed), its sizes saying so.
TEST_P(SoundFile, AFailedWriteLeavesAHeaderThatMatchesTheFile) {
  const SoundFileCase& c = GetParam();
  const Signal signal = ramp(kLargestBlock, 1, 24);
  const Format f = record(c.driver.kind, path("whole"), {1, 44100, 24}, signal.block);
  const std::size_t header = header_size(c.driver.container);
  const Bytes whole = read_file(path("whole"));

  const std::string file = path("cut");
  const std::size_t limit = header + 1001;  // an odd count of sample bytes fits
  {
    Session s(c.driver.kind);
    ASSERT_EQ(s.init(file), kSuccess);
    Format asked{1, 44100, 24};
    ASSERT_EQ(s.config(asked), kSuccess);
    const test::FileSizeLimit full(limit);
    EXPECT_EQ(s.play(signal.block), DriverStatus::system("fwrite", EFBIG));
    EXPECT_EQ(s.finish(), kSuccess);
  }
  const Bytes cut = read_file(file);
  ASSERT_GT(cut.size(), header);
  EXPECT_LE(cut.size(), limit);
  const std::uint32_t frame = frame_bytes(f);
  const std::size_t data = cut.size() - header;
  EXPECT_EQ(data % frame, 0u) << data << " bytes of samples: a part frame is left";
  if (c.pads) {
    EXPECT_EQ(data % 2, 0u) << "odd data that needs a pad byte";
  }
  EXPECT_GT(data, 1001u - 2 * frame) << "more was cut than the part frame and the pad";
  expect_header(c.driver.container, cut, f, std::uint32_t(data / frame), frame);
  EXPECT_TRUE(slice(cut, header, data) == slice(whole, header, data))
      << "the samples in the file are not the first ones played";
}

INSTANTIATE_TEST_SUITE_P(HeaderFormats, SoundFile,
                         testing::Values(SoundFileCase{kWav, kEmptyWav, true, true, {1, 22050, 24}},
                                         SoundFileCase{
                                             kAif, kEmptyAif, false, true, {1, 22050, 24}},
                                         SoundFileCase{kAu, kEmptyAu, true, false, {1, 22050, 8}}),
                         DriverName());

// Size fields past 4 GiB saturate at 0xFFFFFFFF. The sample count is forged after config so
// that no test writes gigabytes; the frames played after it carry it over the limit.

struct SizeFieldCase {
  const char* what;
  Bytes (*write)(const std::string& path, std::uint64_t data_before, int frames);
  std::uint64_t data_before;  // the forged count of sample bytes
  int frames;                 // stereo frames played after it: 4 bytes of PCM, 2 of mu-law
  bool big_endian;
  std::vector<std::pair<std::size_t, std::uint32_t>> fields;  // offset, value
};

// A file whose count of sample bytes is forged to data_before after config.
template <class Driver>
Bytes forged_file(const std::string& path, std::uint64_t data_before, int frames) {
  DitherStates dither{};
  Forged<Driver> driver(dither);
  Session s(driver);
  EXPECT_EQ(s.init(path), kSuccess);
  Format f{2, 44100, 16};
  EXPECT_EQ(s.config(f), kSuccess);
  driver.forge(data_before);
  for (int i = 0; i < frames; ++i) EXPECT_EQ(s.play(ramp(1, 2, 16).block), kSuccess);
  EXPECT_EQ(s.finish(), kSuccess);
  return read_file(path);
}

TEST(SizeFieldTest, SizesPast4GiBSaturate) {
  constexpr auto wav = forged_file<WavDriver>;
  constexpr auto aif = forged_file<AiffDriver>;
  constexpr auto au = forged_file<SunAudioDriver>;
  // WAV: data size at 40, RIFF size at 4. AIFF: frames at 22, SSND size at 42, FORM size at 4.
  // Sun: data size at 8.
  const SizeFieldCase cases[] = {
      {"WAV: both below 4 GiB are exact",
       wav,
       kFourGiB - 44,
       1,
       false,
       {{40, 0xFFFFFFD8}, {4, 0xFFFFFFFC}}},
      {"WAV: RIFF size reaches 2^32",
       wav,
       kFourGiB - 40,
       1,
       false,
       {{40, 0xFFFFFFDC}, {4, kSaturated}}},
      {"WAV: data size passes 2^32",
       wav,
       kFourGiB - 2,
       1,
       false,
       {{40, kSaturated}, {4, kSaturated}}},
      {"WAV: odd data at the limit, its pad byte pushes RIFF over",
       wav,
       kFourGiB - 1,
       0,
       false,
       {{40, kSaturated}, {4, kSaturated}}},
      {"WAV: far past 4 GiB", wav, 5 * kFourGiB + 8, 1, false, {{40, kSaturated}, {4, kSaturated}}},
      {"AIFF: all below 4 GiB are exact",
       aif,
       kFourGiB - 64,
       1,
       true,
       {{22, 0x3FFFFFF1}, {42, 0xFFFFFFCC}, {4, 0xFFFFFFF2}}},
      {"AIFF: FORM size reaches 2^32",
       aif,
       kFourGiB - 50,
       1,
       true,
       {{22, 0x3FFFFFF4}, {42, 0xFFFFFFDA}, {4, kSaturated}}},
      {"AIFF: SSND size passes 2^32",
       aif,
       kFourGiB - 8,
       1,
       true,
       {{22, 0x3FFFFFFF}, {42, kSaturated}, {4, kSaturated}}},
      {"AIFF: frame count reaches the limit",
       aif,
       4 * (kFourGiB - 2),
       1,
       true,
       {{22, kSaturated}, {42, kSaturated}, {4, kSaturated}}},
      {"AIFF: frame count passes 2^32",
       aif,
       4 * (kFourGiB - 1),
       1,
       true,
       {{22, kSaturated}, {42, kSaturated}, {4, kSaturated}}},
      {"Sun: below 4 GiB is exact", au, kFourGiB - 8, 1, true, {{8, 0xFFFFFFFA}}},
      {"Sun: reaches the largest size", au, kFourGiB - 3, 1, true, {{8, 0xFFFFFFFF}}},
      {"Sun: reaches 2^32", au, kFourGiB - 2, 1, true, {{8, kSaturated}}},
      {"Sun: far past 4 GiB", au, (kFourGiB << 8) + 6, 1, true, {{8, kSaturated}}},
  };
  const TempDir dir;
  for (const SizeFieldCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = c.write(dir.file("big"), c.data_before, c.frames);
    for (const auto& [at, value] : c.fields)
      EXPECT_EQ(c.big_endian ? be32(file, at) : le32(file, at), value) << "field at " << at;
  }
}

// ---------------------------------------------------------------------------------------
// AIFF

using AifTest = FileTest;

// The extended-precision rate is the field other readers most often trip over; the
// expected bytes are written out for every MPEG rate.
TEST_F(AifTest, EveryMpegRateIsStoredAsAnExtendedNumberThatSoxReads) {
  for (std::int32_t rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz");
    const std::string path = dir_.file("rate" + std::to_string(rate) + ".aiff");
    record(kAiff, path, {2, rate, 16}, ramp(4, 2, 16).block);
    const Bytes file = read_file(path);
    EXPECT_EQ(slice(file, 28, 10), aiff_rate(std::uint32_t(rate)));
    EXPECT_EQ(sox_info("-r", path), std::to_string(rate));
  }
}

// ---------------------------------------------------------------------------------------
// Sun audio

using AuTest = FileTest;

TEST_F(AuTest, AlwaysWritesOneMuLawBytePerSampleWhateverDepthIsAsked) {
  for (std::int32_t bits : {0, 8, 16, 24, 32}) {
    SCOPED_TRACE(testing::Message() << "asked " << bits << " bits");
    const std::string path = dir_.file("depth" + std::to_string(bits) + ".au");
    const Signal signal = ramp(37, 2, 16);
    const Format got = record(kSunAudio, path, {2, 32000, bits}, signal.block);
    EXPECT_EQ(got, (Format{2, 32000, 8}));
    expect_header(Container::kAu, read_file(path), got, 37, 2);
  }
}

// Mu-law keeps about 13 bits of magnitude in 8: sox must decode each sample to within half
// a mu-law step of what was played (a step is 1/16 of the segment, so at most |v|/32 plus a
// little near zero), and silence to exact zero.
TEST_F(AuTest, SoxDecodesTheSamplesToWithinHalfAMuLawStep) {
  const std::string path = dir_.file("sine.au");
  const Signal signal = sine(2000, 2, 16);
  record(kSunAudio, path, {2, 44100, 16}, signal.block);

  const std::vector<std::int32_t> decoded = sox_decode({}, path, dir_.file("decoded.raw"));
  ASSERT_EQ(decoded.size(), signal.values.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const std::int32_t want = signal.values[i];
    const std::int32_t got = decoded[i] / 65536;
    if (want == 0) {
      ASSERT_EQ(got, 0) << "sample " << i << ": silence";
    }
    ASSERT_LE(std::abs(got - want), std::abs(want) / 32 + 8)
        << "sample " << i << ": played " << want << ", sox decoded " << got;
  }
  EXPECT_EQ(sox_info("-e", path), "u-law");
}

// ---------------------------------------------------------------------------------------
// CD audio

using CddaTest = FileTest;

TEST_F(CddaTest, ConfigAlwaysAnswersCdFormat) {
  for (Format asked :
       {Format{1, 22050, 8}, Format{2, 48000, 24}, Format{1, 8000, 0}, Format{2, 44100, 16}}) {
    SCOPED_TRACE(testing::Message() << "asked " << asked);
    Session s(kCdAudio);
    ASSERT_EQ(s.init(dir_.file("config.cdr")), kSuccess);
    ASSERT_EQ(s.config(asked), kSuccess);
    EXPECT_EQ(asked, (Format{2, 44100, 16}));
    ASSERT_EQ(s.finish(), kSuccess);
  }
}

// A CD track holds whole sectors of 588 frames; the last one is completed with silence.
TEST_F(CddaTest, FinishPadsToWholeSectors) {
  struct Case {
    std::vector<std::int32_t> plays;  // frames of each play request
    std::size_t file_frames;
  };
  const Case cases[] = {{{1000}, 1176},
                        {{588}, 588},
                        {{}, 0},
                        {{1}, 588},
                        {{589}, 1176},
                        {{500, 500}, 1176},
                        {{588, 588}, 1176},
                        {{587, 1}, 588},
                        {{1152, 1152, 1152}, 3528},
                        {{kLargestBlock}, 7056}};
  for (const Case& c : cases) {
    std::int32_t total = 0;
    for (std::int32_t n : c.plays) total += n;
    SCOPED_TRACE(testing::Message() << total << " frames in " << c.plays.size() << " plays");
    const std::string path = dir_.file("pad.cdr");
    const Signal signal = sine(total, 2, 16);
    Session s(kCdAudio);
    ASSERT_EQ(s.init(path), kSuccess);
    Format f;
    ASSERT_EQ(s.config(f), kSuccess);
    std::int32_t at = 0;
    for (std::int32_t n : c.plays) {
      Block piece;
      piece.left.assign(signal.block.left.begin() + at, signal.block.left.begin() + at + n);
      piece.right.assign(signal.block.right.begin() + at, signal.block.right.begin() + at + n);
      ASSERT_EQ(s.play(piece), kSuccess);
      at += n;
    }
    ASSERT_EQ(s.finish(), kSuccess);
    const Bytes file = read_file(path);
    EXPECT_EQ(file.size(), c.file_frames * 4);
    const Bytes data = encode(signal.values, Layout::kS16BE);
    EXPECT_EQ(slice(file, 0, data.size()), data);
    expect_header(Container::kCdda, file, f, std::uint32_t(total), 4);
  }
}

// ---------------------------------------------------------------------------------------
// Every format as sox reads it

struct SoxCase {
  const char* name;
  NamedDriver driver;
  Format ask;
  int frames;
  const char* want;  // as sox_summary() puts it
  friend void PrintTo(const SoxCase& c, std::ostream* os) { *os << c.name; }
};

// What sox says about a file, on one line: channels, rate, precision, encoding and the
// samples per channel.
std::string sox_summary(const std::string& path) {
  return sox_info("-c", path) + " ch, " + sox_info("-r", path) + " Hz, " + sox_info("-p", path) +
         "-bit " + sox_info("-e", path) + ", " + sox_info("-s", path) + " samples";
}

using SoxReads = TestWithDir<SoxCase>;

TEST_P(SoxReads, TheFormatAndLengthTheHeaderDeclares) {
  const SoxCase& c = GetParam();
  const std::string path = dir_.file(std::string("sox.") + c.driver.name);
  record(c.driver.kind, path, c.ask, sine(c.frames, c.ask.channels, 16).block);
  EXPECT_EQ(sox_summary(path), c.want);
}

// No 12-bit WAV here: sox 14.4 takes its samples for packed 12-bit ones and cannot decode
// them, though 12 bits in 16-bit containers is what the WAV format prescribes. The cases
// are kept one to a line, as a table.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Formats, SoxReads,
    testing::Values(
      SoxCase{"wav_16", kWav, {2, 44100, 16}, 1000,
              "2 ch, 44100 Hz, 16-bit Signed Integer PCM, 1000 samples"},
      SoxCase{"wav_8_odd", kWav, {1, 22050, 8}, 37,
              "1 ch, 22050 Hz, 8-bit Unsigned Integer PCM, 37 samples"},
      SoxCase{"wav_24", kWav, {2, 48000, 24}, 101,
              "2 ch, 48000 Hz, 24-bit Signed Integer PCM, 101 samples"},
      SoxCase{"wav_32", kWav, {1, 32000, 32}, 100,
              "1 ch, 32000 Hz, 32-bit Signed Integer PCM, 100 samples"},
      SoxCase{"aiff_16", kAif, {2, 44100, 16}, 1000,
              "2 ch, 44100 Hz, 16-bit Signed Integer PCM, 1000 samples"},
      SoxCase{"aiff_8_odd", kAif, {1, 8000, 8}, 37,
              "1 ch, 8000 Hz, 8-bit Signed Integer PCM, 37 samples"},
      SoxCase{"aiff_24_odd", kAif, {1, 22050, 24}, 37,
              "1 ch, 22050 Hz, 24-bit Signed Integer PCM, 37 samples"},
      SoxCase{"aiff_32", kAif, {2, 48000, 32}, 100,
              "2 ch, 48000 Hz, 32-bit Signed Integer PCM, 100 samples"},
      SoxCase{"au_stereo", kAu, {2, 44100, 16}, 1000,
              "2 ch, 44100 Hz, 14-bit u-law, 1000 samples"},
      SoxCase{"au_mono_odd", kAu, {1, 8000, 0}, 37,
              "1 ch, 8000 Hz, 14-bit u-law, 37 samples"},
      SoxCase{"cdr", kCdda, {1, 22050, 24}, 1000,  // padded to two sectors
              "2 ch, 44100 Hz, 16-bit Signed Integer PCM, 1176 samples"}),
    test::CaseName());
// clang-format on

// The first number on the line of sox stat's output that starts with `label`.
double stat_value(const std::string& output, const std::string& label) {
  const std::size_t at = output.find(label);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no \"" << label << "\" in " << output;
    return -1;
  }
  return std::strtod(output.c_str() + at + label.size(), nullptr);
}

TEST(RawPcmTest, SoxStatCountsTheSamplesAndTheDuration) {
  TempDir dir;
  for (Format f :
       {Format{2, 44100, 16}, Format{1, 8000, 8}, Format{2, 48000, 24}, Format{1, 22050, 32}}) {
    SCOPED_TRACE(testing::Message() << f);
    const std::string path = dir.file("stat.raw");
    const int frames = 4410;
    record(kRawPcm, path, f, sine(frames, f.channels, 8).block);
    std::vector<std::string> args = raw_input(f);
    args.insert(args.end(), {path, "-n", "stat"});
    const test::RunResult r = sox(args);  // stat reports on standard error
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stat_value(r.err, "Samples read:"), frames * f.channels);
    EXPECT_NEAR(stat_value(r.err, "Length (seconds):"), double(frames) / f.rate, 1e-6);
  }
}

// ---------------------------------------------------------------------------------------
// Round trip: what sox reads back is exactly what was played, for every PCM layout.

struct RoundTripCase {
  const char* name;
  NamedDriver driver;
  Format format;
  int value_bits;
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

using RoundTrip = TestWithDir<RoundTripCase>;

TEST_P(RoundTrip, SoxReadsBackExactlyTheRoundedSamples) {
  const RoundTripCase& c = GetParam();
  const std::string path = dir_.file(std::string("trip.") + c.driver.name);
  const Signal signal = sine(3000, c.format.channels, c.value_bits);
  record(c.driver.kind, path, c.format, signal.block);

  const std::vector<std::string> input =
      c.driver.container == Container::kRaw ? raw_input(c.format) : std::vector<std::string>{};
  const std::vector<std::int32_t> decoded = sox_decode(input, path, dir_.file("decoded.raw"));
  ASSERT_GE(decoded.size(), signal.values.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // CD audio ends with the silence that completes its last sector.
    const std::int64_t want = i < signal.values.size() ? signal.values[i] : 0;
    ASSERT_EQ(decoded[i], want * (std::int64_t(1) << (32 - c.value_bits))) << "sample " << i;
  }
  if (c.driver.container != Container::kCdda) {
    EXPECT_EQ(decoded.size(), signal.values.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip,
                         testing::Values(RoundTripCase{"wav_16", kWav, {2, 44100, 16}, 16},
                                         RoundTripCase{"wav_8", kWav, {1, 44100, 8}, 8},
                                         RoundTripCase{"wav_24", kWav, {2, 44100, 24}, 24},
                                         RoundTripCase{"wav_32", kWav, {2, 44100, 32}, 24},
                                         RoundTripCase{"aiff_16", kAif, {2, 44100, 16}, 16},
                                         RoundTripCase{"aiff_8", kAif, {1, 44100, 8}, 8},
                                         RoundTripCase{"aiff_24", kAif, {2, 44100, 24}, 24},
                                         RoundTripCase{"aiff_32", kAif, {2, 44100, 32}, 24},
                                         RoundTripCase{"cdr", kCdda, {2, 44100, 16}, 16},
                                         RoundTripCase{"raw_8", kRaw, {1, 44100, 8}, 8},
                                         RoundTripCase{"raw_16", kRaw, {2, 44100, 16}, 16},
                                         RoundTripCase{"raw_24", kRaw, {2, 44100, 24}, 24}),
                         test::CaseName());

// ---------------------------------------------------------------------------------------
// A resampled block (1152 frames from 8000 to 48000 Hz) is twice the packing pass; it must
// be written completely, and exactly as the same samples played in decoder-sized pieces.

struct LargeBlockCase {
  NamedDriver driver;
  int value_bits;                // of the samples the driver keeps
  std::optional<Layout> layout;  // how it writes them; none for mu-law
  friend void PrintTo(const LargeBlockCase& c, std::ostream* os) { *os << c.driver.name; }
};

using LargeBlock = TestWithDir<LargeBlockCase>;

TEST_P(LargeBlock, IsWrittenCompletelyInOnePlay) {
  const LargeBlockCase& c = GetParam();
  const Signal signal = ramp(kLargestBlock, 2, c.value_bits);
  const std::string whole = dir_.file(std::string("whole.") + c.driver.name);
  const std::string pieces = dir_.file(std::string("pieces.") + c.driver.name);

  const Format f = record(c.driver.kind, whole, {2, 44100, 32}, signal.block);
  {
    Session s(c.driver.kind);
    ASSERT_EQ(s.init(pieces), kSuccess);
    Format again{2, 44100, 32};
    ASSERT_EQ(s.config(again), kSuccess);
    ASSERT_EQ(s.play_in_pieces(signal.block, 1152), kSuccess);
    ASSERT_EQ(s.finish(), kSuccess);
  }
  const Bytes file = read_file(whole);
  EXPECT_TRUE(file == read_file(pieces)) << "one block and the same samples in pieces differ";

  expect_header(c.driver.container, file, f, kLargestBlock, frame_bytes(f));
  if (c.layout) {
    const Bytes data = encode(signal.values, *c.layout);
    EXPECT_TRUE(slice(file, header_size(c.driver.container), data.size()) == data)
        << "the samples differ from what was played";
  }
}

INSTANTIATE_TEST_SUITE_P(FileDrivers, LargeBlock,
                         testing::Values(LargeBlockCase{kWav, 24, Layout::kS32LE},
                                         LargeBlockCase{kAif, 24, Layout::kS32BE},
                                         LargeBlockCase{kAu, 16, std::nullopt},
                                         LargeBlockCase{kRaw, 24, Layout::kS32LE},
                                         LargeBlockCase{kCdda, 16, Layout::kS16BE}),
                         DriverName());

// ---------------------------------------------------------------------------------------
// Errors: a failed C library operation is answered with its name and errno

TEST(FirstFailureTest, TheFirstFailureWinsWithItsErrno) {
  FirstFailure outcome;
  EXPECT_TRUE(outcome.check(DriverStatus::success()));
  EXPECT_FALSE(outcome.failed());
  EXPECT_FALSE(outcome.check(DriverStatus::system("fseek", ENOSPC)));
  EXPECT_TRUE(outcome.check(DriverStatus::success()));
  EXPECT_FALSE(outcome.check(DriverStatus::system("fclose", EIO)));
  EXPECT_TRUE(outcome.failed());
  EXPECT_EQ(outcome.result(), DriverStatus::system("fseek", ENOSPC));

  FirstFailure clean;
  EXPECT_TRUE(clean.check(DriverStatus::success()));
  EXPECT_EQ(clean.result(), kSuccess);
}

using OutputErrors = TestWithDir<NamedDriver>;

// A path that cannot be opened fails init as the opening of the path ("") with the
// system's reason, and leaves nothing behind; the driver is usable for the next file.
TEST_P(OutputErrors, InitOnAPathThatCannotBeOpenedAnswersTheOpeningsErrno) {
  const NamedDriver& d = GetParam();
  const std::string directory = dir_.file("a_directory");
  ASSERT_TRUE(fs::create_directory(directory));
  const struct {
    std::string path;
    int error;
  } cases[] = {{dir_.file("missing/out.") + d.name, ENOENT}, {directory, EISDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Session s(d.kind);
    EXPECT_EQ(s.init(c.path), DriverStatus::system("", c.error));
  }
  EXPECT_FALSE(fs::exists(dir_.file("missing")));
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::is_empty(directory));

  const std::string good = dir_.file(std::string("good.") + d.name);
  const Format f = record(d.kind, good, {2, 44100, 16}, ramp(100, 2, 16).block);
  expect_header(d.container, read_file(good), f, 100, frame_bytes(f));
}

INSTANTIATE_TEST_SUITE_P(FileDrivers, OutputErrors, testing::ValuesIn(kFileDrivers),
                         test::CaseName());

// /dev/full opens but refuses every byte (ENOSPC). stdio buffers, so a small header only
// fails when it reaches the device: at the first size patch (whose seek flushes) for the
// formats with sizes to patch, at close for the others. A block larger than the buffer
// fails its play and stdio drops what it held: finish then still fails where it has sizes
// to patch, while raw and CD audio have nothing left to write. Finish always closes.
struct FullDeviceCase {
  NamedDriver driver;
  const char* small_finish;  // the failing operation of finish after a few frames
  const char* large_finish;  // the same after a failed large play, null for success
  friend void PrintTo(const FullDeviceCase& c, std::ostream* os) { *os << c.driver.name; }
};

using FullDevice = TestWithDir<FullDeviceCase>;

TEST_P(FullDevice, WriteErrorsAnswerTheOperationAndENOSPCAndTheFileIsStillClosed) {
  const FullDeviceCase& c = GetParam();
  const fs::path full = "/dev/full";
  if (!fs::exists(full)) GTEST_SKIP() << "no /dev/full";
  const int open_before = descriptors_on(full);
  {
    SCOPED_TRACE("a few frames");
    Session s(c.driver.kind);
    ASSERT_EQ(s.init(full.string()), kSuccess);
    Format f{2, 44100, 16};
    ASSERT_EQ(s.config(f), kSuccess);
    EXPECT_EQ(s.play(ramp(16, 2, 16).block), kSuccess);
    EXPECT_EQ(s.finish(), DriverStatus::system(c.small_finish, ENOSPC));
    EXPECT_EQ(descriptors_on(full), open_before) << "finish left /dev/full open";
  }
  {
    SCOPED_TRACE("a large block");
    Session s(c.driver.kind);
    ASSERT_EQ(s.init(full.string()), kSuccess);
    Format f{2, 44100, 32};
    ASSERT_EQ(s.config(f), kSuccess);
    EXPECT_EQ(s.play(ramp(kLargestBlock, 2, 16).block), DriverStatus::system("fwrite", ENOSPC));
    EXPECT_EQ(s.stop(), kSuccess);
    EXPECT_EQ(s.finish(), c.large_finish ? DriverStatus::system(c.large_finish, ENOSPC) : kSuccess);
    EXPECT_EQ(descriptors_on(full), open_before) << "finish left /dev/full open";
  }
  // Nothing of the failed sessions carries over into the next file.
  const std::string good = dir_.file(std::string("good.") + c.driver.name);
  const Format f = record(c.driver.kind, good, {1, 22050, 16}, ramp(99, 1, 16).block);
  expect_header(c.driver.container, read_file(good), f, 99, frame_bytes(f));
}

INSTANTIATE_TEST_SUITE_P(FileDrivers, FullDevice,
                         testing::Values(FullDeviceCase{kWav, "fseek", "fseek"},
                                         FullDeviceCase{kAif, "fseek", "fseek"},
                                         FullDeviceCase{kAu, "fseek", "fseek"},
                                         FullDeviceCase{kRaw, "fclose", nullptr},
                                         FullDeviceCase{kCdda, "fclose", nullptr}),
                         DriverName());

// Standard output (a null path or "-") may be a pipe: the stream is written front to back
// with its sizes left "unknown", and the formats that patch sizes report the failed seek
// (ESPIPE) at finish. Runs in a child process whose standard output is a pipe.
struct StdoutCase {
  NamedDriver driver;
  const char* path;
  const char* finish_failure;              // the operation finish fails in; null for success
  std::size_t stream_size;                 // for 10 stereo 16-bit frames
  std::vector<std::size_t> unknown_sizes;  // offsets of size fields left at 0xFFFFFFFF
  friend void PrintTo(const StdoutCase& c, std::ostream* os) {
    *os << c.driver.name << " to " << (c.path ? c.path : "(null)");
  }
};

// A status as the child sends it back.
struct ReportedStatus {
  DriverStatus::Code code = DriverStatus::Code::kFailed;
  int error = -1;
  char text[16] = "not run";
  DriverStatus get() const { return {code, error, text}; }
  void set(const DriverStatus& s) {
    code = s.code;
    error = s.error;
    std::snprintf(text, sizeof text, "%s", s.text.c_str());
  }
};

struct ChildReport {
  ReportedStatus init, config, play, stop, finish;
  bool stdout_open = false;  // after finish
};

// The driver's operations in a child whose standard output is `out`; no test macros here,
// since the child's output belongs to the stream.
[[noreturn]] void run_child(const StdoutCase& c, const Block& block, int out, int report) {
  dup2(out, STDOUT_FILENO);
  close(out);
  ChildReport r;
  test::SessionContext context;
  const std::unique_ptr<OutputDriver> driver = make_driver(c.driver.kind, context.driver_context());
  r.init.set(driver->init(c.path));
  OutputFormat format{2, 44100, 16};
  r.config.set(driver->config(format));
  r.play.set(driver->play(block.request(kQuantizeRound)));
  r.stop.set(driver->stop(false));
  r.finish.set(driver->finish());
  r.stdout_open = fcntl(STDOUT_FILENO, F_GETFD) != -1;
  const ssize_t written = write(report, &r, sizeof r);
  _exit(written == ssize_t(sizeof r) ? 0 : 1);
}

Bytes read_all(int fd) {
  Bytes out;
  std::uint8_t buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

class StandardOutput : public testing::TestWithParam<StdoutCase> {};

TEST_P(StandardOutput, StreamsToAPipe) {
  const StdoutCase& c = GetParam();
  const Signal signal = ramp(10, 2, 16);
  int stream[2], report[2];
  ASSERT_EQ(pipe(stream), 0);
  ASSERT_EQ(pipe(report), 0);
  std::fflush(stdout);  // or the child would write the test's own output again
  std::fflush(stderr);
  const pid_t child = fork();
  ASSERT_NE(child, -1) << std::strerror(errno);
  if (child == 0) {
    close(stream[0]);
    close(report[0]);
    run_child(c, signal.block, stream[1], report[1]);
  }
  close(stream[1]);
  close(report[1]);
  const Bytes bytes = read_all(stream[0]);  // the child's output fits a pipe: no deadlock
  const Bytes report_bytes = read_all(report[0]);
  close(stream[0]);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_EQ(report_bytes.size(), sizeof(ChildReport));
  ChildReport r;
  std::memcpy(&r, report_bytes.data(), sizeof r);

  EXPECT_EQ(r.init.get(), kSuccess);
  EXPECT_EQ(r.config.get(), kSuccess);
  EXPECT_EQ(r.play.get(), kSuccess);
  EXPECT_EQ(r.stop.get(), kSuccess);
  EXPECT_EQ(r.finish.get(),
            c.finish_failure ? DriverStatus::system(c.finish_failure, ESPIPE) : kSuccess);
  EXPECT_TRUE(r.stdout_open) << "finish closed standard output";

  EXPECT_EQ(bytes.size(), c.stream_size);
  if (c.driver.container != Container::kAu) {
    const bool little =
        c.driver.container == Container::kWav || c.driver.container == Container::kRaw;
    const Bytes data = encode(signal.values, little ? Layout::kS16LE : Layout::kS16BE);
    EXPECT_EQ(slice(bytes, header_size(c.driver.container), data.size()), data);
  }
  for (std::size_t at : c.unknown_sizes)
    EXPECT_EQ(c.driver.container == Container::kWav ? le32(bytes, at) : be32(bytes, at), kSaturated)
        << "size field at " << at;
}

INSTANTIATE_TEST_SUITE_P(FileDrivers, StandardOutput,
                         testing::Values(StdoutCase{kWav, "-", "fseek", 84, {4, 40}},
                                         StdoutCase{kWav, nullptr, "fseek", 84, {4, 40}},
                                         StdoutCase{kAif, "-", "fseek", 94, {4, 22, 42}},
                                         StdoutCase{kAu, nullptr, "fseek", 44, {8}},
                                         StdoutCase{kRaw, "-", nullptr, 40, {}},
                                         StdoutCase{kCdda, nullptr, nullptr, kSectorBytes, {}}),
                         [](const testing::TestParamInfo<StdoutCase>& i) {
                           return std::string(i.param.driver.name) +
                                  (i.param.path ? "_dash" : "_null");
                         });

// ---------------------------------------------------------------------------------------
// The null driver

// Whatever the path, nothing is opened or written, and nothing fails.
TEST(DiscardTest, EveryOperationSucceedsAndNothingIsWritten) {
  const TempDir dir;
  const std::string file = dir.file("x.wav");
  Session s(kDiscard);
  for (const char* path :
       {static_cast<const char*>(nullptr), "-", "/nonexistent/dir/x.wav", file.c_str()})
    EXPECT_EQ(s.init(path), kSuccess);
  Format f{1, 8000, 8};
  EXPECT_EQ(s.config(f), kSuccess);
  EXPECT_EQ(f, (Format{1, 8000, 8})) << "config changed the format";
  EXPECT_EQ(s.play(ramp(100, 2, 16).block), kSuccess);
  EXPECT_EQ(s.play(PlayRequest{}), kSuccess) << "no samples, no statistics";
  EXPECT_EQ(s.stop(true), kSuccess);
  EXPECT_EQ(s.finish(), kSuccess);
  EXPECT_EQ(s.finish(), kSuccess);
  EXPECT_FALSE(fs::exists(file));
}

// Only the raw samples' peak and overshoot are kept: nothing is clipped, so nothing is
// counted as clipped.
TEST(DiscardTest, PlayMeasuresTheRawSamplesWithoutClipping) {
  struct Case {
    const char* what;
    std::vector<fixed_t> left, right;
    OutputStats before, after;
  };
  const OutputStats none;
  const Case cases[] = {
      {"1.25", {0x14000000}, {}, none, {0, 0x04000001, 0x14000000}},
      {"-1.5", {-0x18000000}, {}, none, {0, 0x08000000, 0x18000000}},
      {"-2.0", {fixed_t(0xE0000000)}, {}, none, {0, 0x10000000, 0x20000000}},
      {"within range", {0x08000000, -0x0C000000}, {}, none, {0, 0, 0x0C000000}},
      {"exactly MAX and MIN", {kFixedMax, kFixedMin}, {}, none, {0, 0, kFixedOne}},
      {"clipped count kept", {0x14000000}, {}, {7, 0, 0}, {7, 0x04000001, 0x14000000}},
      {"right channel", {0x01000000}, {-0x14000000}, none, {0, 0x04000000, 0x14000000}},
      {"larger earlier peak",
       {0x14000000},
       {},
       {0, 0x08000000, 0x18000000},
       {0, 0x08000000, 0x18000000}},
      {"positive overshoot beats equal negative",
       {-0x14000000, 0x14000000},
       {},
       none,
       {0, 0x04000001, 0x14000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(kDiscard);
    s.stats = c.before;
    ASSERT_EQ(s.play(Block{c.left, c.right}), kSuccess);
    EXPECT_EQ(s.stats.clipped, c.after.clipped);
    EXPECT_EQ(s.stats.overshoot, c.after.overshoot);
    EXPECT_EQ(s.stats.peak, c.after.peak);
  }
}

TEST(DiscardTest, ALargeBlockIsMeasuredToItsLastFrame) {
  Block b;
  b.left.assign(kLargestBlock, 0x01000000);
  b.right.assign(kLargestBlock, -0x01000000);
  b.right.back() = -0x15000000;  // in the second half of the block
  Session s(kDiscard);
  ASSERT_EQ(s.play(b), kSuccess);
  EXPECT_EQ(s.stats.peak, 0x15000000);
  EXPECT_EQ(s.stats.overshoot, 0x05000000);
  EXPECT_EQ(s.stats.clipped, 0u);
}

}  // namespace
}  // namespace raved3::engine
