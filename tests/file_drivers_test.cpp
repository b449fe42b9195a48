// The file output drivers (WAV, AIFF, Sun audio, raw PCM, CD audio) and the null driver,
// driven through their five commands the way the player drives them. Headers are checked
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
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <numbers>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/output_driver.hpp"
#include "audio/sample_convert.hpp"
#include "audio/wav_driver.hpp"

namespace raved3::engine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kFourGiB = std::uint64_t(1) << 32;
constexpr std::uint32_t kSaturated = 0xFFFFFFFF;
constexpr std::int32_t kLargestBlock = 6912;  // a resampled block: 1152 frames, 8000 -> 48000 Hz
constexpr std::size_t kSectorBytes = 2352;    // 588 stereo 16-bit frames

// ---------------------------------------------------------------------------------------
// Scratch files

// A private directory for one test, removed with its contents afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string name = (fs::temp_directory_path() / "raved3-drivers-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr)
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = name;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t count) {
  if (from > b.size()) return {};
  return Bytes(b.begin() + long(from), b.begin() + long(std::min(b.size(), from + count)));
}

// Header fields; a read past the end fails the test and answers 0.
std::uint32_t field(const Bytes& b, std::size_t at, int size, bool big_endian) {
  if (at + std::size_t(size) > b.size()) {
    ADD_FAILURE() << "field at " << at << " lies past the end of a " << b.size() << "-byte file";
    return 0;
  }
  std::uint32_t v = 0;
  for (int i = 0; i < size; ++i) {
    const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
    v |= std::uint32_t(b[at + std::size_t(i)]) << shift;
  }
  return v;
}
std::uint32_t le16(const Bytes& b, std::size_t at) { return field(b, at, 2, false); }
std::uint32_t le32(const Bytes& b, std::size_t at) { return field(b, at, 4, false); }
std::uint32_t be16(const Bytes& b, std::size_t at) { return field(b, at, 2, true); }
std::uint32_t be32(const Bytes& b, std::size_t at) { return field(b, at, 4, true); }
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

// A play request's samples; right is empty for mono.
struct Block {
  std::vector<fixed_t> left, right;
  std::int32_t frames() const { return std::int32_t(left.size()); }
};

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

bool is_failure_text(const char* text) {
  for (const char* known : {":", ":fwrite", ":fputc", ":fseek", ":fclose"})
    if (std::strcmp(text, known) == 0) return true;
  return false;
}

// Runs the player's commands on one driver. Every command must answer 0 or -1, must clear
// the text an earlier command left, and leaves a known text exactly when it fails.
class Session {
 public:
  explicit Session(OutputDriver driver) : driver_(driver) {}

  int init(const char* path) {
    DriverRequest r;
    request_init(r, kDriverInit);
    r.path = path;
    return run(r);
  }
  int init(const std::string& path) { return init(path.c_str()); }

  int config(Format& f) {
    DriverRequest r;
    request_init(r, kDriverConfig);
    r.channels = f.channels;
    r.sample_rate = f.rate;
    r.bit_depth = f.bits;
    const int rc = run(r);
    f = {r.channels, r.sample_rate, r.bit_depth};
    return rc;
  }

  int play(const Block& b, std::int32_t mode = kQuantizeRound) {
    DriverRequest r;
    request_init(r, kDriverPlay);
    r.sample_count = b.frames();
    r.samples[0] = b.left.data();
    r.samples[1] = b.right.empty() ? nullptr : b.right.data();
    r.quantize_mode = mode;
    r.stats = &stats;
    return run(r);
  }

  // Plays a block in pieces of at most `frames` frames, as the decoder hands them over.
  int play_in_pieces(const Block& b, std::int32_t frames) {
    for (std::int32_t at = 0; at < b.frames(); at += frames) {
      const std::int32_t n = std::min(frames, b.frames() - at);
      Block piece;
      piece.left.assign(b.left.begin() + at, b.left.begin() + at + n);
      if (!b.right.empty()) piece.right.assign(b.right.begin() + at, b.right.begin() + at + n);
      if (play(piece) != 0) return -1;
    }
    return 0;
  }

  int stop() { return simple(kDriverStop); }
  int finish() { return simple(kDriverFinish); }

  // The text the last command left, "" for none.
  std::string text() const { return text_ ? text_ : ""; }

  OutputStats stats;

 private:
  int simple(std::int32_t command) {
    DriverRequest r;
    request_init(r, command);
    return run(r);
  }

  int run(DriverRequest& r) {
    driver_error_text = "stale text of an earlier command";
    const int rc = driver_(r);
    text_ = driver_error_text;
    EXPECT_TRUE(rc == 0 || rc == -1) << "command " << r.command << " answered " << rc;
    if (rc == 0) {
      EXPECT_EQ(text_, nullptr) << "command " << r.command << " succeeded but left \"" << text_
                                << '"';
    } else {
      EXPECT_TRUE(text_ != nullptr && is_failure_text(text_))
          << "command " << r.command << " failed with text \"" << (text_ ? text_ : "(null)") << '"';
    }
    return rc;
  }

  OutputDriver driver_;
  const char* text_ = nullptr;
};

// A complete session that writes one block and expects every command to succeed; answers
// the format config settled on.
Format write_file(OutputDriver driver, const std::string& path, Format format, const Block& block) {
  Session s(driver);
  EXPECT_EQ(s.init(path), 0) << s.text();
  EXPECT_EQ(s.config(format), 0) << s.text();
  if (block.frames() > 0) {
    EXPECT_EQ(s.play(block), 0) << s.text();
  }
  EXPECT_EQ(s.stop(), 0) << s.text();
  EXPECT_EQ(s.finish(), 0) << s.text();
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
  OutputDriver driver;
  Container container;
};
constexpr NamedDriver kWav{"wav", audio_wave, Container::kWav},
    kAif{"aiff", audio_aif, Container::kAif}, kAu{"au", audio_au, Container::kAu},
    kRaw{"raw", audio_rawpcm, Container::kRaw}, kCdda{"cdr", audio_cdda, Container::kCdda};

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
      EXPECT_EQ(tag(file, 0), "RIFF");
      EXPECT_EQ(le32(file, 4), file.size() - 8) << "RIFF size";
      EXPECT_EQ(tag(file, 8), "WAVE");
      EXPECT_EQ(tag(file, 12), "fmt ");
      EXPECT_EQ(le32(file, 16), 16u) << "fmt size";
      EXPECT_EQ(le16(file, 20), 1u) << "PCM";
      EXPECT_EQ(le16(file, 22), channels) << "channels";
      EXPECT_EQ(le32(file, 24), rate) << "rate";
      EXPECT_EQ(le32(file, 28), rate * frame_bytes) << "bytes per second";
      EXPECT_EQ(le16(file, 32), frame_bytes) << "block align";
      EXPECT_EQ(le16(file, 34), bits) << "bits";
      EXPECT_EQ(tag(file, 36), "data");
      EXPECT_EQ(le32(file, 40), data) << "data size, pad not counted";
      break;
    case Container::kAif:
      ASSERT_EQ(file.size(), 54 + data + pad) << "one zero pad byte after odd data";
      EXPECT_EQ(tag(file, 0), "FORM");
      EXPECT_EQ(be32(file, 4), file.size() - 8) << "FORM size";
      EXPECT_EQ(tag(file, 8), "AIFF");
      EXPECT_EQ(tag(file, 12), "COMM");
      EXPECT_EQ(be32(file, 16), 18u) << "COMM size";
      EXPECT_EQ(be16(file, 20), channels) << "channels";
      EXPECT_EQ(be32(file, 22), frames) << "frames";
      EXPECT_EQ(be16(file, 26), bits) << "bits";
      EXPECT_EQ(slice(file, 28, 10), aiff_rate(rate)) << "rate";
      EXPECT_EQ(tag(file, 38), "SSND");
      EXPECT_EQ(be32(file, 42), 8 + data) << "SSND size, pad not counted";
      EXPECT_EQ(be32(file, 46), 0u) << "SSND offset";
      EXPECT_EQ(be32(file, 50), 0u) << "SSND block size";
      break;
    case Container::kAu:
      ASSERT_EQ(file.size(), 24 + data);
      EXPECT_EQ(be32(file, 0), 0x2e736e64u) << "magic";
      EXPECT_EQ(be32(file, 4), 24u) << "data offset";
      EXPECT_EQ(be32(file, 8), data) << "data size";
      EXPECT_EQ(be32(file, 12), 1u) << "encoding: mu-law";
      EXPECT_EQ(be32(file, 16), rate) << "rate";
      EXPECT_EQ(be32(file, 20), channels) << "channels";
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

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};

CommandResult run_command(const std::string& command) {
  CommandResult result;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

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
  const CommandResult r =
      run_command(std::string(SOX_PROGRAM) + " --i " + option + " " + quoted(file));
  EXPECT_EQ(r.status, 0) << "sox --i " << option << ": " << r.output;
  std::string out = without_known_warnings(r.output);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// sox's options for reading a raw file the way the raw driver writes `bits`.
std::string raw_input(const Format& f) {
  return "-t raw -r " + std::to_string(f.rate) + " -c " + std::to_string(f.channels) +
         (f.bits == 8 ? " -e unsigned" : " -e signed") + " -b " + std::to_string(f.bits) + " -L";
}

// Has sox convert a file to signed 32-bit little-endian samples and answers them.
std::vector<std::int32_t> sox_decode(const std::string& input_options, const std::string& file,
                                     const std::string& scratch) {
  const CommandResult r =
      run_command(std::string(SOX_PROGRAM) + " " + input_options + " " + quoted(file) +
                  " -t raw -e signed -b 32 -L " + quoted(scratch));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(without_known_warnings(r.output), "") << "sox had something to say about " << file;
  const Bytes raw = read_file(scratch);
  std::vector<std::int32_t> samples;
  for (std::size_t at = 0; at + 4 <= raw.size(); at += 4)
    samples.push_back(std::int32_t(le32(raw, at)));
  return samples;
}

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

class SampleLayout : public testing::TestWithParam<LayoutCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(SampleLayout, ConfigAnswersTheStoredFormatAndEverySampleIsWrittenInIt) {
  const LayoutCase& c = GetParam();
  const std::string path = dir_.path(std::string("layout.") + c.driver.name);
  const Signal signal = ramp(c.frames, c.ask.channels, info(c.layout).value_bits);
  const Format got = write_file(c.driver.driver, path, c.ask, signal.block);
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
    [](const testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// WAV

class WavTest : public testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(WavTest, OneSecondOfStereoAt44100HasTheSizesOfACdQualityFile) {
  const std::string path = dir_.path("second.wav");
  const Signal second = sine(44100, 2, 16);
  Session s(audio_wave);
  ASSERT_EQ(s.init(path), 0);
  Format f{2, 44100, 16};
  ASSERT_EQ(s.config(f), 0);
  ASSERT_EQ(s.play_in_pieces(second.block, 1152), 0);  // one decoded frame at a time
  ASSERT_EQ(s.stop(), 0);
  ASSERT_EQ(s.finish(), 0);

  const Bytes file = read_file(path);
  EXPECT_EQ(file.size(), 176444u);
  EXPECT_EQ(le32(file, 40), 176400u) << "data size";
  EXPECT_EQ(le32(file, 4), 176436u) << "RIFF size";
  expect_header(Container::kWav, file, f, 44100, 4);
  EXPECT_EQ(slice(file, 44, file.size()), encode(second.values, Layout::kS16LE));
}

// ---------------------------------------------------------------------------------------
// A session that plays nothing still leaves a complete file, with the default format when
// it was never configured.

struct EmptyCase {
  NamedDriver driver;
  bool configure;  // config with the defaults before finishing
  Bytes file;
  bool sox_reads;  // sox refuses any AIFF without samples, even one it wrote itself
  friend void PrintTo(const EmptyCase& c, std::ostream* os) {
    *os << c.driver.name << (c.configure ? ", configured" : ", never configured");
  }
};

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

class EmptySession : public testing::TestWithParam<EmptyCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(EmptySession, LeavesACompleteHeaderOfAnEmptyFile) {
  const EmptyCase& c = GetParam();
  const std::string path = dir_.path(std::string("empty.") + c.driver.name);
  Session s(c.driver.driver);
  ASSERT_EQ(s.init(path), 0);
  if (c.configure) {
    Format f{2, 44100, 16};
    ASSERT_EQ(s.config(f), 0);
  }
  ASSERT_EQ(s.stop(), 0);
  ASSERT_EQ(s.finish(), 0) << s.text();
  EXPECT_EQ(read_file(path), c.file);
  if (c.sox_reads) {
    EXPECT_EQ(sox_info("-c", path), "2");
    EXPECT_EQ(sox_info("-r", path), "44100");
    EXPECT_EQ(sox_info("-s", path), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(HeaderFormats, EmptySession,
                         testing::Values(EmptyCase{kWav, false, kEmptyWav, true},
                                         EmptyCase{kWav, true, kEmptyWav, true},
                                         EmptyCase{kAif, false, kEmptyAif, false},
                                         EmptyCase{kAif, true, kEmptyAif, false},
                                         EmptyCase{kAu, false, kEmptyAu, true},
                                         EmptyCase{kAu, true, kEmptyAu, true}),
                         [](const testing::TestParamInfo<EmptyCase>& i) {
                           return std::string(i.param.driver.name) +
                                  (i.param.configure ? "_configured" : "_unconfigured");
                         });

// ---------------------------------------------------------------------------------------
// A file's format is set by the first config; a later one (after a rate change, say) is
// answered with that format and changes nothing in the file.

struct FirstConfigCase {
  NamedDriver driver;
  Format first_answer;
  std::uint32_t frame_bytes;  // of the first format
  friend void PrintTo(const FirstConfigCase& c, std::ostream* os) { *os << c.driver.name; }
};

class FirstConfigWins : public testing::TestWithParam<FirstConfigCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(FirstConfigWins, LaterConfigsAnswerTheStoredFormat) {
  const FirstConfigCase& c = GetParam();
  const std::string path = dir_.path(std::string("twice.") + c.driver.name);
  Session s(c.driver.driver);
  ASSERT_EQ(s.init(path), 0);
  Format first{1, 22050, 24};
  ASSERT_EQ(s.config(first), 0);
  EXPECT_EQ(first, c.first_answer);
  for (Format later : {Format{2, 44100, 16}, Format{1, 48000, 8}, Format{2, 22050, 0}}) {
    SCOPED_TRACE(testing::Message() << "later config asked " << later);
    ASSERT_EQ(s.config(later), 0);
    EXPECT_EQ(later, c.first_answer);
  }
  const Signal signal = ramp(10, 1, 16);
  ASSERT_EQ(s.play(signal.block), 0);
  ASSERT_EQ(s.finish(), 0);
  expect_header(c.driver.container, read_file(path), c.first_answer, 10, c.frame_bytes);
}

INSTANTIATE_TEST_SUITE_P(HeaderFormats, FirstConfigWins,
                         testing::Values(FirstConfigCase{kWav, {1, 22050, 24}, 3},
                                         FirstConfigCase{kAif, {1, 22050, 24}, 3},
                                         FirstConfigCase{kAu, {1, 22050, 8}, 1}),
                         [](const testing::TestParamInfo<FirstConfigCase>& i) {
                           return std::string(i.param.driver.name);
                         });

// ---------------------------------------------------------------------------------------
// AIFF

class AifTest : public testing::Test {
 protected:
  ScratchDir dir_;
};

// The extended-precision rate is the field other readers most often trip over; the
// expected bytes are written out for every MPEG rate.
TEST_F(AifTest, EveryMpegRateIsStoredAsAnExtendedNumberThatSoxReads) {
  for (std::int32_t rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz");
    const std::string path = dir_.path("rate" + std::to_string(rate) + ".aiff");
    write_file(audio_aif, path, {2, rate, 16}, ramp(4, 2, 16).block);
    const Bytes file = read_file(path);
    EXPECT_EQ(slice(file, 28, 10), aiff_rate(std::uint32_t(rate)));
    EXPECT_EQ(sox_info("-r", path), std::to_string(rate));
  }
}

// ---------------------------------------------------------------------------------------
// Sun audio

class AuTest : public testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(AuTest, AlwaysWritesOneMuLawBytePerSampleWhateverDepthIsAsked) {
  for (std::int32_t bits : {0, 8, 16, 24, 32}) {
    SCOPED_TRACE(testing::Message() << "asked " << bits << " bits");
    const std::string path = dir_.path("depth" + std::to_string(bits) + ".au");
    const Signal signal = ramp(37, 2, 16);
    const Format got = write_file(audio_au, path, {2, 32000, bits}, signal.block);
    EXPECT_EQ(got, (Format{2, 32000, 8}));
    expect_header(Container::kAu, read_file(path), got, 37, 2);
  }
}

// Mu-law keeps about 13 bits of magnitude in 8: sox must decode each sample to within half
// a mu-law step of what was played (a step is 1/16 of the segment, so at most |v|/32 plus a
// little near zero), and silence to exact zero.
TEST_F(AuTest, SoxDecodesTheSamplesToWithinHalfAMuLawStep) {
  const std::string path = dir_.path("sine.au");
  const Signal signal = sine(2000, 2, 16);
  write_file(audio_au, path, {2, 44100, 16}, signal.block);

  const std::vector<std::int32_t> decoded = sox_decode("", path, dir_.path("decoded.raw"));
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

class CddaTest : public testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(CddaTest, ConfigAlwaysAnswersCdFormat) {
  for (Format asked :
       {Format{1, 22050, 8}, Format{2, 48000, 24}, Format{1, 8000, 0}, Format{2, 44100, 16}}) {
    SCOPED_TRACE(testing::Message() << "asked " << asked);
    Session s(audio_cdda);
    ASSERT_EQ(s.init(dir_.path("config.cdr")), 0);
    ASSERT_EQ(s.config(asked), 0);
    EXPECT_EQ(asked, (Format{2, 44100, 16}));
    ASSERT_EQ(s.finish(), 0);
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
    const std::string path = dir_.path("pad.cdr");
    const Signal signal = sine(total, 2, 16);
    Session s(audio_cdda);
    ASSERT_EQ(s.init(path), 0);
    Format f;
    ASSERT_EQ(s.config(f), 0);
    std::int32_t at = 0;
    for (std::int32_t n : c.plays) {
      Block piece;
      piece.left.assign(signal.block.left.begin() + at, signal.block.left.begin() + at + n);
      piece.right.assign(signal.block.right.begin() + at, signal.block.right.begin() + at + n);
      ASSERT_EQ(s.play(piece), 0);
      at += n;
    }
    ASSERT_EQ(s.finish(), 0);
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

class SoxReads : public testing::TestWithParam<SoxCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(SoxReads, TheFormatAndLengthTheHeaderDeclares) {
  const SoxCase& c = GetParam();
  const std::string path = dir_.path(std::string("sox.") + c.driver.name);
  write_file(c.driver.driver, path, c.ask, sine(c.frames, c.ask.channels, 16).block);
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
    [](const testing::TestParamInfo<SoxCase>& i) { return std::string(i.param.name); });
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
  ScratchDir dir;
  for (Format f :
       {Format{2, 44100, 16}, Format{1, 8000, 8}, Format{2, 48000, 24}, Format{1, 22050, 32}}) {
    SCOPED_TRACE(testing::Message() << f);
    const std::string path = dir.path("stat.raw");
    const int frames = 4410;
    write_file(audio_rawpcm, path, f, sine(frames, f.channels, 8).block);
    const CommandResult r = run_command(std::string(SOX_PROGRAM) + " " + raw_input(f) + " " +
                                        quoted(path) + " -n stat");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(stat_value(r.output, "Samples read:"), frames * f.channels);
    EXPECT_NEAR(stat_value(r.output, "Length (seconds):"), double(frames) / f.rate, 1e-6);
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

class RoundTrip : public testing::TestWithParam<RoundTripCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(RoundTrip, SoxReadsBackExactlyTheRoundedSamples) {
  const RoundTripCase& c = GetParam();
  const std::string path = dir_.path(std::string("trip.") + c.driver.name);
  const Signal signal = sine(3000, c.format.channels, c.value_bits);
  write_file(c.driver.driver, path, c.format, signal.block);

  const std::string input = c.driver.container == Container::kRaw ? raw_input(c.format) : "";
  const std::vector<std::int32_t> decoded = sox_decode(input, path, dir_.path("decoded.raw"));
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
                         [](const testing::TestParamInfo<RoundTripCase>& i) {
                           return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------------------
// Size fields past 4 GiB saturate at 0xFFFFFFFF. The counters are forged after config so
// that no test writes gigabytes; the last play then carries them over the limit.

class SizeFieldTest : public testing::Test {
 protected:
  // One stereo 16-bit frame: 4 bytes of PCM, 2 bytes of mu-law.
  const Block frame_ = ramp(1, 2, 16).block;
  ScratchDir dir_;
};

TEST_F(SizeFieldTest, WavRiffAndDataSizesSaturate) {
  struct Case {
    const char* what;
    std::uint64_t data_before;
    int frames;  // stereo 16-bit frames played after forging
    std::uint32_t data_size, riff_size;
  };
  const Case cases[] = {
      {"both below 4 GiB are exact", kFourGiB - 44, 1, 0xFFFFFFD8, 0xFFFFFFFC},
      {"RIFF size reaches 2^32", kFourGiB - 40, 1, 0xFFFFFFDC, kSaturated},
      {"data size passes 2^32", kFourGiB - 2, 1, kSaturated, kSaturated},
      {"odd data at the limit, its pad byte pushes RIFF over", kFourGiB - 1, 0, kSaturated,
       kSaturated},
      {"far past 4 GiB", 5 * kFourGiB + 8, 1, kSaturated, kSaturated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.path("big.wav");
    Session s(audio_wave);
    ASSERT_EQ(s.init(path), 0);
    Format f{2, 44100, 16};
    ASSERT_EQ(s.config(f), 0);
    wav_state.data_length = c.data_before;
    wav_state.riff_length = c.data_before + 36;
    for (int i = 0; i < c.frames; ++i) ASSERT_EQ(s.play(frame_), 0);
    ASSERT_EQ(s.finish(), 0) << s.text();
    const Bytes file = read_file(path);
    EXPECT_EQ(le32(file, 40), c.data_size) << "data size";
    EXPECT_EQ(le32(file, 4), c.riff_size) << "RIFF size";
  }
}

TEST_F(SizeFieldTest, AiffFormSoundAndFrameCountsSaturate) {
  struct Case {
    const char* what;
    std::uint64_t bytes_before, frames_before;
    std::uint32_t form_size, ssnd_size, frames;  // after one more stereo 16-bit frame
  };
  const Case cases[] = {
      {"all below 4 GiB are exact", kFourGiB - 64, 0x3FFFFFF0, 0xFFFFFFF2, 0xFFFFFFCC, 0x3FFFFFF1},
      {"FORM size reaches 2^32", kFourGiB - 50, 0x3FFFFFF3, kSaturated, 0xFFFFFFDA, 0x3FFFFFF4},
      {"SSND size passes 2^32", kFourGiB - 8, 0x3FFFFFFE, kSaturated, kSaturated, 0x3FFFFFFF},
      {"frame count reaches the limit", 4 * (kFourGiB - 2), 0xFFFFFFFE, kSaturated, kSaturated,
       kSaturated},
      {"frame count passes 2^32", 4 * (kFourGiB - 1), 0xFFFFFFFF, kSaturated, kSaturated,
       kSaturated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.path("big.aiff");
    Session s(audio_aif);
    ASSERT_EQ(s.init(path), 0);
    Format f{2, 44100, 16};
    ASSERT_EQ(s.config(f), 0);
    aif_state.form_length = 46 + c.bytes_before;
    aif_state.ssnd_length = 8 + c.bytes_before;
    aif_state.frames = c.frames_before;
    ASSERT_EQ(s.play(frame_), 0);
    ASSERT_EQ(s.finish(), 0) << s.text();
    const Bytes file = read_file(path);
    EXPECT_EQ(be32(file, 4), c.form_size) << "FORM size";
    EXPECT_EQ(be32(file, 42), c.ssnd_size) << "SSND size";
    EXPECT_EQ(be32(file, 22), c.frames) << "frames";
  }
}

TEST_F(SizeFieldTest, SunDataSizeSaturates) {
  struct Case {
    const char* what;
    std::uint64_t data_before;
    std::uint32_t data_size;  // after one more stereo frame of two bytes
  };
  const Case cases[] = {
      {"below 4 GiB is exact", kFourGiB - 8, 0xFFFFFFFA},
      {"reaches the largest size", kFourGiB - 3, 0xFFFFFFFF},
      {"reaches 2^32", kFourGiB - 2, kSaturated},
      {"far past 4 GiB", (kFourGiB << 8) + 6, kSaturated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.path("big.au");
    Session s(audio_au);
    ASSERT_EQ(s.init(path), 0);
    Format f{2, 44100, 16};
    ASSERT_EQ(s.config(f), 0);
    au_state.data_length = c.data_before;
    ASSERT_EQ(s.play(frame_), 0);
    ASSERT_EQ(s.finish(), 0) << s.text();
    EXPECT_EQ(be32(read_file(path), 8), c.data_size) << "data size";
  }
}

// ---------------------------------------------------------------------------------------
// A resampled block (1152 frames from 8000 to 48000 Hz) is twice the packing pass; it must
// be written completely, and exactly as the same samples played in decoder-sized pieces.

struct LargeBlockCase {
  NamedDriver driver;
  int value_bits;                // of the samples the driver keeps
  std::optional<Layout> layout;  // how it writes them; none for mu-law
  friend void PrintTo(const LargeBlockCase& c, std::ostream* os) { *os << c.driver.name; }
};

class LargeBlock : public testing::TestWithParam<LargeBlockCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(LargeBlock, IsWrittenCompletelyInOnePlay) {
  const LargeBlockCase& c = GetParam();
  const Signal signal = ramp(kLargestBlock, 2, c.value_bits);
  const std::string whole = dir_.path(std::string("whole.") + c.driver.name);
  const std::string pieces = dir_.path(std::string("pieces.") + c.driver.name);

  const Format f = write_file(c.driver.driver, whole, {2, 44100, 32}, signal.block);
  {
    Session s(c.driver.driver);
    ASSERT_EQ(s.init(pieces), 0);
    Format again{2, 44100, 32};
    ASSERT_EQ(s.config(again), 0);
    ASSERT_EQ(s.play_in_pieces(signal.block, 1152), 0);
    ASSERT_EQ(s.finish(), 0);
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
                         [](const testing::TestParamInfo<LargeBlockCase>& i) {
                           return std::string(i.param.driver.name);
                         });

// ---------------------------------------------------------------------------------------
// Errors

constexpr NamedDriver kFileDrivers[] = {kWav, kAif, kAu, kRaw, kCdda};

// With glibc a failed flush discards the buffer, so a real fault makes only one step of a
// finish fail; that the first of several failures is the one reported is checked here.
TEST(FirstFailureTest, TheFirstFailureAndItsTextWin) {
  FirstFailure outcome;
  driver_error_text = nullptr;
  EXPECT_TRUE(outcome.check(true));
  driver_error_text = ":fseek";
  EXPECT_FALSE(outcome.check(false));
  driver_error_text = nullptr;
  EXPECT_TRUE(outcome.check(true));
  driver_error_text = ":fclose";
  EXPECT_FALSE(outcome.check(false));
  EXPECT_TRUE(outcome.failed());
  EXPECT_EQ(outcome.result(), -1);
  EXPECT_STREQ(driver_error_text, ":fseek");

  FirstFailure clean;
  driver_error_text = "stale";
  EXPECT_TRUE(clean.check(true));
  EXPECT_EQ(clean.result(), 0);
  EXPECT_EQ(driver_error_text, nullptr);
}

class OutputErrors : public testing::TestWithParam<NamedDriver> {
 protected:
  ScratchDir dir_;
};

// A path that cannot be created fails init with ":" and leaves nothing behind; the driver
// is usable for the next file.
TEST_P(OutputErrors, InitFailsOnAPathThatCannotBeCreated) {
  const NamedDriver& d = GetParam();
  const std::string missing_dir = dir_.path("missing/out.") + d.name;
  const std::string directory = dir_.path("a_directory");
  ASSERT_TRUE(fs::create_directory(directory));
  for (const std::string& path : {missing_dir, directory}) {
    SCOPED_TRACE(path);
    Session s(d.driver);
    EXPECT_EQ(s.init(path), -1);
    EXPECT_EQ(s.text(), ":");
  }
  EXPECT_FALSE(fs::exists(dir_.path("missing")));
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::is_empty(directory));

  const std::string good = dir_.path(std::string("good.") + d.name);
  const Format f = write_file(d.driver, good, {2, 44100, 16}, ramp(100, 2, 16).block);
  expect_header(d.container, read_file(good), f, 100, frame_bytes(f));
}

INSTANTIATE_TEST_SUITE_P(FileDrivers, OutputErrors, testing::ValuesIn(kFileDrivers),
                         [](const testing::TestParamInfo<NamedDriver>& i) {
                           return std::string(i.param.name);
                         });

// /dev/full opens but refuses every byte. stdio buffers, so a small header only fails when
// it reaches the device: at the first size patch (whose seek flushes) for the formats with
// sizes to patch, at close for the others. A block larger than the buffer fails its play
// and stdio drops what it held: finish then still fails where it has sizes to patch, while
// raw and CD audio have nothing left to write. Finish always closes the file.
struct FullDeviceCase {
  NamedDriver driver;
  const char* small_finish;  // finish text after a few frames
  const char* large_finish;  // finish text after a failed large play, "" for success
  friend void PrintTo(const FullDeviceCase& c, std::ostream* os) { *os << c.driver.name; }
};

class FullDevice : public testing::TestWithParam<FullDeviceCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(FullDevice, WriteErrorsAreReportedAndTheFileIsStillClosed) {
  const FullDeviceCase& c = GetParam();
  const fs::path full = "/dev/full";
  if (!fs::exists(full)) GTEST_SKIP() << "no /dev/full";
  const int open_before = descriptors_on(full);
  {
    SCOPED_TRACE("a few frames");
    Session s(c.driver.driver);
    ASSERT_EQ(s.init(full.string()), 0);
    Format f{2, 44100, 16};
    ASSERT_EQ(s.config(f), 0);
    EXPECT_EQ(s.play(ramp(16, 2, 16).block), 0);
    EXPECT_EQ(s.finish(), -1);
    EXPECT_EQ(s.text(), c.small_finish);
    EXPECT_EQ(descriptors_on(full), open_before) << "finish left /dev/full open";
  }
  {
    SCOPED_TRACE("a large block");
    Session s(c.driver.driver);
    ASSERT_EQ(s.init(full.string()), 0);
    Format f{2, 44100, 32};
    ASSERT_EQ(s.config(f), 0);
    EXPECT_EQ(s.play(ramp(kLargestBlock, 2, 16).block), -1);
    EXPECT_EQ(s.text(), ":fwrite");
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(s.finish(), *c.large_finish ? -1 : 0);
    EXPECT_EQ(s.text(), c.large_finish);
    EXPECT_EQ(descriptors_on(full), open_before) << "finish left /dev/full open";
  }
  // Nothing of the failed sessions carries over into the next file.
  const std::string good = dir_.path(std::string("good.") + c.driver.name);
  const Format f = write_file(c.driver.driver, good, {1, 22050, 16}, ramp(99, 1, 16).block);
  expect_header(c.driver.container, read_file(good), f, 99, frame_bytes(f));
}

INSTANTIATE_TEST_SUITE_P(FileDrivers, FullDevice,
                         testing::Values(FullDeviceCase{kWav, ":fseek", ":fseek"},
                                         FullDeviceCase{kAif, ":fseek", ":fseek"},
                                         FullDeviceCase{kAu, ":fseek", ":fseek"},
                                         FullDeviceCase{kRaw, ":fclose", ""},
                                         FullDeviceCase{kCdda, ":fclose", ""}),
                         [](const testing::TestParamInfo<FullDeviceCase>& i) {
                           return std::string(i.param.driver.name);
                         });

// Standard output (a null path or "-") may be a pipe: the stream is written front to back
// with its sizes left "unknown", and the formats that patch sizes report the failed seek at
// finish. Runs in a child process whose standard output is a pipe.
struct StdoutCase {
  NamedDriver driver;
  const char* path;
  const char* finish_text;                 // "" when finish succeeds
  std::size_t stream_size;                 // for 10 stereo 16-bit frames
  std::vector<std::size_t> unknown_sizes;  // offsets of size fields left at 0xFFFFFFFF
  friend void PrintTo(const StdoutCase& c, std::ostream* os) {
    *os << c.driver.name << " to " << (c.path ? c.path : "(null)");
  }
};

struct ChildReport {
  int init = -9, config = -9, play = -9, stop = -9, finish = -9;
  char finish_text[16] = {};
  bool stdout_open = false;  // after finish
};

// The driver's commands in a child whose standard output is `out`; no test macros here,
// since the child's output belongs to the stream.
[[noreturn]] void run_child(const StdoutCase& c, const Block& block, int out, int report) {
  dup2(out, STDOUT_FILENO);
  close(out);
  ChildReport r;
  DriverRequest q;
  request_init(q, kDriverInit);
  q.path = c.path;
  r.init = c.driver.driver(q);
  request_init(q, kDriverConfig);
  q.channels = 2;
  q.sample_rate = 44100;
  q.bit_depth = 16;
  r.config = c.driver.driver(q);
  request_init(q, kDriverPlay);
  q.sample_count = block.frames();
  q.samples[0] = block.left.data();
  q.samples[1] = block.right.data();
  q.quantize_mode = kQuantizeRound;
  r.play = c.driver.driver(q);
  request_init(q, kDriverStop);
  r.stop = c.driver.driver(q);
  request_init(q, kDriverFinish);
  r.finish = c.driver.driver(q);
  if (driver_error_text != nullptr)
    std::snprintf(r.finish_text, sizeof r.finish_text, "%s", driver_error_text);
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

  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.config, 0);
  EXPECT_EQ(r.play, 0);
  EXPECT_EQ(r.stop, 0);
  EXPECT_EQ(r.finish, *c.finish_text ? -1 : 0);
  EXPECT_STREQ(r.finish_text, c.finish_text);
  EXPECT_TRUE(r.stdout_open) << "finish closed standard output";

  EXPECT_EQ(bytes.size(), c.stream_size);
  if (c.driver.container != Container::kAu) {
    const bool little =
        c.driver.container == Container::kWav || c.driver.container == Container::kRaw;
    const Bytes data = encode(signal.values, little ? Layout::kS16LE : Layout::kS16BE);
    EXPECT_EQ(slice(bytes, header_size(c.driver.container), data.size()), data);
  }
  for (std::size_t at : c.unknown_sizes)
    EXPECT_EQ(field(bytes, at, 4, c.driver.container != Container::kWav), kSaturated)
        << "size field at " << at;
}

INSTANTIATE_TEST_SUITE_P(FileDrivers, StandardOutput,
                         testing::Values(StdoutCase{kWav, "-", ":fseek", 84, {4, 40}},
                                         StdoutCase{kWav, nullptr, ":fseek", 84, {4, 40}},
                                         StdoutCase{kAif, "-", ":fseek", 94, {4, 22, 42}},
                                         StdoutCase{kAu, nullptr, ":fseek", 44, {8}},
                                         StdoutCase{kRaw, "-", "", 40, {}},
                                         StdoutCase{kCdda, nullptr, "", kSectorBytes, {}}),
                         [](const testing::TestParamInfo<StdoutCase>& i) {
                           return std::string(i.param.driver.name) +
                                  (i.param.path ? "_dash" : "_null");
                         });

// ---------------------------------------------------------------------------------------
// The null driver

TEST(DiscardTest, EveryCommandAnswersZero) {
  Session s(audio_discard);
  for (const char* path : {static_cast<const char*>(nullptr), "-", "/nonexistent/dir/x.wav"})
    EXPECT_EQ(s.init(path), 0);
  Format f{1, 8000, 8};
  EXPECT_EQ(s.config(f), 0);
  EXPECT_EQ(s.play(ramp(100, 2, 16).block), 0);
  DriverRequest r;
  request_init(r, kDriverPlay);  // no samples, no statistics
  EXPECT_EQ(audio_discard(r), 0);
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.finish(), 0);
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
    Session s(audio_discard);
    s.stats = c.before;
    ASSERT_EQ(s.play(Block{c.left, c.right}), 0);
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
  Session s(audio_discard);
  ASSERT_EQ(s.play(b), 0);
  EXPECT_EQ(s.stats.peak, 0x15000000);
  EXPECT_EQ(s.stats.overshoot, 0x05000000);
  EXPECT_EQ(s.stats.clipped, 0u);
}

}  // namespace
}  // namespace raved3::engine
