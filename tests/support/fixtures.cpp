// Test fixtures: synthesized signals, the encoders that turn them into MPEG audio files,
// the named fixture files, and the helpers that run the player and read what it wrote.
#include "support/fixtures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mad.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "player/player.hpp"

// The calling process's environment array; environment_with walks it to build the environment a
// child receives.
extern char** environ;

namespace raved3::test {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds the exception that the helpers below throw when setup or input fails, so callers catch a
// single type.
std::runtime_error failure(const std::string& what) { return std::runtime_error(what); }

// Reads errno at call time, so it has to be called before anything else can change errno; for
// example "mkdtemp" becomes "mkdtemp: Permission denied".
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// ---------------------------------------------------------------------------------------
// Processes and captured output

// An unnamed temporary file that a child or this process writes one stream into.
class CaptureFile {
 public:
  // std::tmpfile gives an unnamed file that disappears once it is closed. Failing to get one
  // throws at once, so fd() is never asked of a null stream.
  CaptureFile() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw failure(system_error("tmpfile"));
  }
  // Closing the stream also deletes the temporary file, so captured output only lives as long as
  // the object.
  ~CaptureFile() { std::fclose(file_); }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  // spawn dup2s this descriptor into the child. The child's writes move the shared file offset,
  // which is why contents() reads with pread from offset zero rather than from the current
  // position.
  int fd() const { return fileno(file_); }
  std::string contents() const {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      // An interrupted read is retried. Zero means end of file. Any other error stops the loop and
      // returns what was read up to that point.
      const ssize_t got = pread(fd(), chunk, sizeof chunk, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(chunk, std::size_t(got));
      at += got;
    }
    return text;
  }

 private:
  std::FILE* file_;
};

}  // namespace

// Keeps each inherited entry whose name is not a key of env, then appends NAME=value for each key
// that has a value. A key mapped to nullopt therefore removes the variable. Example: {TMPDIR:
// "/x", HOME: nullopt} gives the current environment without TMPDIR and HOME, plus TMPDIR=/x. An
// entry with no '=' is compared as a whole, because find returns npos.
std::vector<std::string> environment_with(const EnvChanges& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) entries.push_back(name + "=" + *value);
  return entries;
}

// Starts program by its exact path (posix_spawn does no PATH search) with stdin on /dev/null and
// stdout and stderr in capture files. It waits for the program to end and returns its status and
// both texts. Throws if the program cannot be started or waited for.
RunResult spawn(const std::string& program, const std::vector<std::string>& argv,
                const EnvChanges& env) {
  CaptureFile out, err;
  // posix_spawn takes mutable char pointers. They point into copies and env_strings, which must
  // stay alive until posix_spawn returns.
  std::vector<std::string> copies = argv;
  std::vector<char*> pointers;
  for (std::string& arg : copies) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Giving the child an empty stdin makes any read return end of file instead of blocking on the
  // test runner's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), envp.data());
  // posix_spawn reports failure through its return value, not errno, so that value is what goes to
  // strerror.
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw failure("cannot start " + program + ": " + std::strerror(spawned));

  int status = 0;
  // waitpid is retried after a signal interrupts it. Any other failure throws, leaving the child
  // unreaped.
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) throw failure(system_error("waitpid " + program));
  }
  RunResult result;
  // A child killed by a signal is mapped shell-style to 128 plus the signal number, e.g. SIGKILL
  // (9) becomes 137, so it never looks like a normal exit code below 128.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The captures are read only after waitpid, so they hold everything the child wrote.
  result.out = out.contents();
  result.err = err.contents();
  return result;
}

namespace {

// Splits on whitespace with no quoting, so "-m s -b 192" becomes four arguments and no single
// option value can contain a blank.
std::vector<std::string> split_blanks(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// An encoder run that must succeed; its error output goes into the exception.
void run_tool(const std::string& program, std::vector<std::string> argv) {
  // The thrown message repeats the whole argv, then the exit status and the tool's stderr, so a
  // broken encoder run is visible in the test log.
  const RunResult r = spawn(program, argv);
  if (r.status != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    throw failure(line + "failed with status " + std::to_string(r.status) + ":\n" + r.err);
  }
}

// ---------------------------------------------------------------------------------------
// Byte helpers

void put_le(Bytes& b, std::uint32_t v, int size) {
  // Appends the low size bytes of v, least significant first; put_le(b, 0x12345678, 2) appends
  // 0x78 0x56. Higher bytes are dropped.
  for (int i = 0; i < size; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void put_be(Bytes& b, std::uint32_t v, int size) {
  // Same as put_le with the bytes in reverse order; put_be(b, 0x12345678, 2) appends 0x56 0x78.
  for (int i = size - 1; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void put_text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
// MSB-first bit writer.
class BitWriter {
 public:
  // Writes the low bits of value from the most significant down. A zero byte is started whenever
  // the bit count reaches a byte boundary, so a partial last byte is zero-padded. Example:
  // put(0x7FF, 11) then put(3, 2) leaves bytes 0xFF 0xF8.
  void put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (bit_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_.back() |= std::uint8_t(0x80u >> (bit_ % 8));
      ++bit_;
    }
  }
  // Total bits written so far. encode_layer1 uses it to remember where the bit allocation starts,
  // for the CRC.
  std::size_t bit() const { return bit_; }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t bit_ = 0;
};

// The MPEG audio CRC-16 (polynomial 0x8005, MSB first) over a run of bits.
std::uint16_t crc16(const Bytes& b, std::size_t first_bit, std::size_t bits, std::uint16_t crc) {
  // Bit-serial CRC. Each input bit is compared with the outgoing top bit of crc, and the
  // polynomial is XORed in when they differ. Bits are numbered MSB first across bytes, the same
  // order BitWriter writes. Passing one call's result as the next call's crc chains two bit
  // ranges. The range must lie inside b.
  for (std::size_t i = first_bit; i < first_bit + bits; ++i) {
    const unsigned bit = (b[i / 8] >> (7 - i % 8)) & 1u;
    const unsigned top = (crc >> 15) & 1u;
    crc = std::uint16_t(crc << 1);
    if (top ^ bit) crc ^= 0x8005;
  }
  return crc;
}

// ---------------------------------------------------------------------------------------
// MPEG audio frame headers

using Version = MpegVersion;

// The MPEG version of a sample rate and its 2-bit index in the frame header.
struct RateInfo {
  Version version;
  int index;
};

std::optional<RateInfo> rate_info(int rate) {
  switch (rate) {
    case 44100: return RateInfo{Version::kMpeg1, 0};
    case 48000: return RateInfo{Version::kMpeg1, 1};
    case 32000: return RateInfo{Version::kMpeg1, 2};
    case 22050: return RateInfo{Version::kMpeg2, 0};
    case 24000: return RateInfo{Version::kMpeg2, 1};
    case 16000: return RateInfo{Version::kMpeg2, 2};
    case 11025: return RateInfo{Version::kMpeg25, 0};
    case 12000: return RateInfo{Version::kMpeg25, 1};
    case 8000: return RateInfo{Version::kMpeg25, 2};
    default: return std::nullopt;
  }
}

// kbit/s by [table][index]: MPEG-1 layers I, II, III, then the low sampling frequencies'
// Layer I and Layers II/III.
constexpr int kBitrates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

int bitrate_table(Version version, int layer) {
  if (version == Version::kMpeg1) return layer - 1;
  return layer == 1 ? 3 : 4;
}

// The frame header at offset, if one with a fixed bit rate starts there.
std::optional<FrameHeader> parse_header(const Bytes& b, std::size_t offset) {
  // The four header bytes are read big-endian. Reserved version or layer codes, free format (bit
  // rate index 0), bit rate index 15 and sample rate index 3 all give nullopt, so only frames with
  // a computable length are accepted.
  if (offset + 4 > b.size()) return std::nullopt;
  const std::uint32_t h = std::uint32_t(b[offset]) << 24 | std::uint32_t(b[offset + 1]) << 16 |
                          std::uint32_t(b[offset + 2]) << 8 | b[offset + 3];
  // The first 11 bits must all be set, the frame sync word.
  if ((h >> 21) != 0x7FF) return std::nullopt;
  FrameHeader f;
  f.offset = offset;
  switch ((h >> 19) & 3) {
    case 3: f.version = Version::kMpeg1; break;
    case 2: f.version = Version::kMpeg2; break;
    case 0: f.version = Version::kMpeg25; break;
    default: return std::nullopt;
  }
  // Layer bits 3, 2 and 1 mean Layers I, II and III. The reserved code 0 gives 4, which is
  // rejected on the next line.
  f.layer = 4 - int((h >> 17) & 3);
  if (f.layer == 4) return std::nullopt;
  // A protection bit of zero means a 16-bit CRC word follows the 4-byte header.
  f.crc = ((h >> 16) & 1) == 0;
  const int bitrate_index = int((h >> 12) & 15);
  const int rate_index = int((h >> 10) & 3);
  if (bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return std::nullopt;
  constexpr int kRates[3] = {44100, 48000, 32000};
  // The header index picks an MPEG-1 rate, divided by 2 or 4 for the lower versions; index 0 in an
  // MPEG-2 header gives 22050.
  f.rate = kRates[rate_index] / (f.version == Version::kMpeg1   ? 1
                                 : f.version == Version::kMpeg2 ? 2
                                                                : 4);
  f.bitrate = kBitrates[bitrate_table(f.version, f.layer)][bitrate_index];
  const int padding = int((h >> 9) & 1);
  f.mode = int((h >> 6) & 3);
  f.mode_extension = int((h >> 4) & 3);
  const long bps = long(f.bitrate) * 1000;
  if (f.layer == 1)
    f.length = std::size_t((12 * bps / f.rate + padding) * 4);
  else if (f.layer == 3 && f.version != Version::kMpeg1)
    f.length = std::size_t(72 * bps / f.rate + padding);
  else
    f.length = std::size_t(144 * bps / f.rate + padding);
  return f;
}

// Gives 0 unless b starts with "ID3". Otherwise it returns the 10-byte header plus the syncsafe
// body size (7 bits from each of bytes 6 to 9), plus 10 more when flag 0x10 marks a footer. Size
// bytes 00 00 02 01 give 257, so 267 in all.
std::size_t id3v2_size(const Bytes& b) {
  if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
  const std::size_t body = std::size_t(b[6] & 0x7F) << 21 | std::size_t(b[7] & 0x7F) << 14 |
                           std::size_t(b[8] & 0x7F) << 7 | std::size_t(b[9] & 0x7F);
  return 10 + body + ((b[5] & 0x10) ? 10 : 0);
}

}  // namespace

// Skips a leading ID3v2 tag, then steps from header to header by each frame's length. It never
// resynchronises, so the list ends at the first spot without a valid header, such as inserted
// garbage or a mid-stream tag. A truncated final frame is left out.
std::vector<FrameHeader> mpeg_frames(const std::vector<std::uint8_t>& b) {
  std::vector<FrameHeader> frames;
  for (std::size_t at = id3v2_size(b);;) {
    const auto f = parse_header(b, at);
    if (!f || at + f->length > b.size()) break;
    frames.push_back(*f);
    at += f->length;
  }
  return frames;
}

namespace {

// ---------------------------------------------------------------------------------------
// Layer I encoder: a cosine-modulated 32-band analysis filter bank, a scale factor per
// band and frame, and a greedy bit allocation that feeds the loudest remaining band.

constexpr int kBands = 32;
// Length of the analysis filter's prototype; analyse folds it into 64 partial sums of 8 taps each.
constexpr int kTaps = 512;
constexpr int kSlots = 12;  // subband samples per band and frame

// Lowpass prototype of the analysis bank: a Blackman-windowed sinc whose cut-off is tuned
// so that its gain at half a band's width is 1/sqrt(2), which lets neighbouring bands add up
// to a flat response after libmad's synthesis. Its sum of 2 keeps a tone at its level.
std::vector<double> windowed_sinc(double cutoff) {
  // The centre lies at 255.5, between two taps, so m is never zero and the sinc needs no special
  // case at its peak.
  std::vector<double> p(kTaps);
  double sum = 0;
  for (int n = 0; n < kTaps; ++n) {
    const double m = n - (kTaps - 1) / 2.0;
    const double x = 2 * std::numbers::pi * (n + 0.5) / kTaps;
    const double blackman = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
    p[std::size_t(n)] = std::sin(cutoff * m) / (std::numbers::pi * m) * blackman;
    sum += p[std::size_t(n)];
  }
  // Scaling by 2/sum sets the DC sum to exactly 2, so gain_at(p, 0) reads as 1.
  for (double& v : p) v *= 2 / sum;
  return p;
}

// Magnitude of the filter's frequency response at w radians per sample, halved so that it matches
// the sum-of-2 normalisation: at w = 0 it returns 1.
double gain_at(const std::vector<double>& p, double w) {
  double re = 0, im = 0;
  for (std::size_t n = 0; n < p.size(); ++n) {
    re += p[n] * std::cos(w * double(n));
    im += p[n] * std::sin(w * double(n));
  }
  return std::hypot(re, im) / 2;
}

// Band width is pi/32, so the band edge used here is pi/64. Forty bisection steps between pi/64
// and pi/32 search for the cutoff whose gain at that edge is 1/sqrt(2): a gain below target raises
// low, otherwise high drops. The static local computes this once, on first use, and that
// initialisation is thread-safe.
const std::vector<double>& prototype() {
  static const std::vector<double> h = [] {
    const double edge = std::numbers::pi / 64;
    double low = edge, high = 2 * edge;
    for (int i = 0; i < 40; ++i) {
      const double mid = (low + high) / 2;
      (gain_at(windowed_sinc(mid), edge) < std::sqrt(0.5) ? low : high) = mid;
    }
    return windowed_sinc(low);
  }();
  return h;
}

// Stored flat, one row of 64 per band: entry k*64+i is cos((2k+1)(i-16)pi/64), the cosine matrix
// that turns the 64 partial sums into 32 band values. Built once.
const std::vector<double>& modulation() {  // [band][64]
  static const std::vector<double> m = [] {
    std::vector<double> table(kBands * 64);
    for (int k = 0; k < kBands; ++k)
      for (int i = 0; i < 64; ++i)
        table[std::size_t(k * 64 + i)] = std::cos((2 * k + 1) * (i - 16) * std::numbers::pi / 64);
    return table;
  }();
  return m;
}

// Subband samples of one channel: [block][band], one block per 32 input samples.
std::vector<std::array<double, kBands>> analyse(const Pcm& pcm, int channel, std::size_t blocks) {
  // Each block takes 32 new input samples. The newest is block*32+31, and older ones are weighted
  // by the prototype. Positions outside the PCM read as zero, so block 0 sees only samples 0..31
  // and blocks past the end flush the filter's delay. Samples are scaled to [-1, 1) by 1/32768.
  const auto& h = prototype();
  const auto& m = modulation();
  const std::size_t frames = pcm.frames();
  auto sample = [&](long t) {
    if (t < 0 || std::size_t(t) >= frames) return 0.0;
    return pcm.samples[std::size_t(t) * std::size_t(pcm.channels) + std::size_t(channel)] / 32768.0;
  };
  std::vector<std::array<double, kBands>> out(blocks);
  for (std::size_t block = 0; block < blocks; ++block) {
    const long newest = long(block) * kBands + kBands - 1;
    double y[64];
    for (int i = 0; i < 64; ++i) {
      double acc = 0;
      for (int j = 0; j < kTaps / 64; ++j) {
        const int n = i + 64 * j;
        // The sign flips every 64 taps, then y[i] gathers the 8 taps that are i apart modulo 64,
        // before modulation.
        acc += ((j & 1) ? -1 : 1) * h[std::size_t(n)] * sample(newest - n);
      }
      y[i] = acc;
    }
    for (int k = 0; k < kBands; ++k) {
      double acc = 0;
      for (int i = 0; i < 64; ++i) acc += m[std::size_t(k * 64 + i)] * y[i];
      out[block][std::size_t(k)] = acc;
    }
  }
  return out;
}

// Index 0 gives 2, index 3 gives 1 and index 6 gives 0.5; each step lowers the value by about 2
// dB.
double scalefactor_value(int index) { return 2.0 * std::pow(2.0, -index / 3.0); }

// The smallest scale factor not below peak (index 63 is not used).
int scalefactor_index(double peak) {
  // Moves up while the next smaller value still covers peak. Peak 0.9: index 3 (1.0) covers it but
  // index 4 (about 0.794) does not, so 3. Silence ends at 62. A peak above 2 stays at 0, and
  // encode_layer1 clamps those samples.
  int index = 0;
  while (index < 62 && scalefactor_value(index + 1) >= peak) ++index;
  return index;
}

// The nb-bit code whose dequantized value is nearest to x in [-1, 1]; libmad reads
// code c as (2c - 2^nb + 2) / (2^nb - 1).
std::uint32_t quantize_layer1(double x, int nb) {
  // Inverts libmad's reading: with L = 2^nb - 1, c = (x*L + L - 1)/2, rounded. The clamp keeps the
  // all-ones code out. nb = 2: x = 0 gives code 1 (read as 0); x = 1 gives round(2.5) = 3, clamped
  // to 2 (read as 2/3).
  const double levels = double((1u << nb) - 1);
  const double c = std::round((x * levels + levels - 1) / 2);
  return std::uint32_t(std::clamp(c, 0.0, levels - 1));
}

}  // namespace

// Checks rate, channel count and bit rate, then filters every channel once for the whole signal.
// Each frame is then built in turn: padding decision, scale factors, greedy bit allocation,
// header, allocation, scale factors, samples, zero fill and, if asked, the CRC. All frames are
// written to path in one call at the end.
void encode_layer1(const Pcm& pcm, const std::string& path, int bitrate_kbps, bool dual_channel,
                   bool crc) {
  const auto info = rate_info(pcm.rate);
  if (!info) throw failure("Layer I: no MPEG sample rate " + std::to_string(pcm.rate));
  if (pcm.channels != 1 && pcm.channels != 2)
    throw failure("Layer I: 1 or 2 channels, not " + std::to_string(pcm.channels));
  if (dual_channel && pcm.channels != 2) throw failure("Layer I: dual channel needs 2 channels");
  const int* rates = kBitrates[bitrate_table(info->version, 1)];
  // The search starts at index 1 so that free format (0) cannot match. A rate missing from the row
  // leaves the end position, 15.
  const int bitrate_index = int(std::find(rates + 1, rates + 15, bitrate_kbps) - rates);
  if (bitrate_index == 15)
    throw failure("Layer I: no bit rate " + std::to_string(bitrate_kbps) + " kbit/s");

  const int nch = pcm.channels;
  // Enough frames to cover the filter bank's delay as well.
  const std::size_t frame_count = (pcm.frames() + kTaps + 383) / 384;
  std::vector<std::vector<std::array<double, kBands>>> subbands;
  for (int ch = 0; ch < nch; ++ch) subbands.push_back(analyse(pcm, ch, frame_count * kSlots));

  // A frame holds bitrate*12/rate slots of 32 bits. The fractional part builds up in remainder,
  // and each time it reaches the rate one frame gets a padding slot. 384 kbit/s at 44100 Hz: 104
  // slots remainder 21600, so frames 0 and 1 are unpadded and frame 2 (64800) is padded, leaving
  // 20700. At 128 kbit/s and 32000 Hz the division is exact and no frame is padded.
  const long slot_numerator = 12L * bitrate_kbps * 1000;
  long remainder = 0;
  Bytes file;
  for (std::size_t frame = 0; frame < frame_count; ++frame) {
    remainder += slot_numerator % pcm.rate;
    const bool padding = remainder >= pcm.rate;
    if (padding) remainder -= pcm.rate;
    const long frame_bits = (slot_numerator / pcm.rate + (padding ? 1 : 0)) * 32;

    // Scale factors and allocation.
    int sf[2][kBands] = {};
    int nb[2][kBands] = {};  // bits per sample, 0 when the band is not coded
    double level[2][kBands] = {};
    for (int ch = 0; ch < nch; ++ch)
      for (int sb = 0; sb < kBands; ++sb) {
        // Each band's peak over its 12 slots picks the scale factor. A level of -200 dB for near
        // silence keeps such bands below the greedy threshold.
        double peak = 0;
        for (int s = 0; s < kSlots; ++s)
          peak = std::max(
              peak,
              std::abs(
                  subbands[std::size_t(ch)][frame * kSlots + std::size_t(s)][std::size_t(sb)]));
        sf[ch][sb] = scalefactor_index(peak);
        level[ch][sb] = peak > 1e-6 ? 20 * std::log10(peak) : -200;
      }
    // Bits left after the 32-bit header, the optional CRC word and 4 allocation bits per band and
    // channel. 44100 Hz stereo without CRC, unpadded at 384 kbit/s: 3328 - 32 - 256 = 3040.
    long budget = frame_bits - 32 - (crc ? 16 : 0) - 4L * kBands * nch;
    for (;;) {
      int best_ch = -1, best_sb = 0;
      double best_noise = -100;  // below 16-bit resolution nothing is worth coding
      for (int ch = 0; ch < nch; ++ch)
        for (int sb = 0; sb < kBands; ++sb) {
          const int bits = nb[ch][sb];
          const long cost = bits == 0 ? 6 + 2 * kSlots : kSlots;
          if (bits == 15 || cost > budget) continue;
          const double noise = level[ch][sb] - 6.02 * bits;
          if (noise > best_noise) best_noise = noise, best_ch = ch, best_sb = sb;
        }
      // Stops once no band both fits the budget and lies above the -100 dB floor.
      if (best_ch < 0) break;
      int& bits = nb[best_ch][best_sb];
      budget -= bits == 0 ? 6 + 2 * kSlots : kSlots;
      bits = bits == 0 ? 2 : bits + 1;
    }

    BitWriter w;
    w.put(0x7FF, 11);
    // The version bits are 3 for MPEG-1, 2 for MPEG-2 and 0 for MPEG-2.5, the codes parse_header
    // reads back.
    w.put(info->version == Version::kMpeg1 ? 3 : info->version == Version::kMpeg2 ? 2 : 0, 2);
    w.put(3, 2);  // Layer I
    // The protection bit is inverted: 0 announces a CRC.
    w.put(crc ? 0 : 1, 1);
    w.put(std::uint32_t(bitrate_index), 4);
    w.put(std::uint32_t(info->index), 2);
    w.put(padding ? 1 : 0, 1);
    w.put(0, 1);                                    // private
    // Mode 3 is single channel, 2 dual channel and 0 plain stereo.
    w.put(nch == 1 ? 3 : dual_channel ? 2 : 0, 2);  // mode
    w.put(0, 2);                                    // mode extension
    w.put(0, 1);                                    // copyright
    w.put(1, 1);                                    // original
    w.put(0, 2);                                    // emphasis
    // Because the header is exactly 32 bits, this zero word lands at bytes 4 and 5, which are
    // overwritten once the CRC is known.
    if (crc) w.put(0, 16);                          // filled in below
    const std::size_t allocation_bit = w.bit();
    for (int sb = 0; sb < kBands; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        w.put(nb[ch][sb] == 0 ? 0 : std::uint32_t(nb[ch][sb] - 1), 4);
    const std::size_t allocation_bits = w.bit() - allocation_bit;
    for (int sb = 0; sb < kBands; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        if (nb[ch][sb] != 0) w.put(std::uint32_t(sf[ch][sb]), 6);
    // Samples are interleaved slot by slot, then band, then channel. Dividing by the scale factor
    // maps them into [-1, 1]; the clamp catches peaks above 2, which index 0 cannot cover.
    for (int s = 0; s < kSlots; ++s)
      for (int sb = 0; sb < kBands; ++sb)
        for (int ch = 0; ch < nch; ++ch) {
          if (nb[ch][sb] == 0) continue;
          const double x =
              subbands[std::size_t(ch)][frame * kSlots + std::size_t(s)][std::size_t(sb)] /
              scalefactor_value(sf[ch][sb]);
          w.put(quantize_layer1(std::clamp(x, -1.0, 1.0), nb[ch][sb]), nb[ch][sb]);
        }
    while (long(w.bit()) < frame_bits) w.put(0, std::min<int>(8, int(frame_bits - long(w.bit()))));

    // The budget kept the payload within frame_bits and the loop above zero-fills the rest, so
    // this frame is exactly frame_bits/8 bytes, the same length parse_header derives from its
    // header.
    Bytes& bytes = w.bytes();
    if (crc) {
      // Header bits 16..31, then the bit allocation.
      std::uint16_t sum = crc16(bytes, 16, 16, 0xFFFF);
      sum = crc16(bytes, allocation_bit, allocation_bits, sum);
      bytes[4] = std::uint8_t(sum >> 8);
      bytes[5] = std::uint8_t(sum);
    }
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  write_file(path, file);
}

// ---------------------------------------------------------------------------------------
// Temporary directories, signals, WAV files, encoders

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the name is a mutable string; the
  // directory is created with mode 0700.
  std::string name = (fs::temp_directory_path() / "raved3-test-XXXXXX").string();
  if (mkdtemp(name.data()) == nullptr) throw failure(system_error("mkdtemp"));
  path_ = name;
}

// Errors are discarded so that the destructor never throws, even when the tree is already gone.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Frame count is round(seconds*rate), e.g. 1.2 s at 44100 Hz gives 52920. Channel 0 gets left_hz
// and every other channel right_hz. Each value is clamped to [-1, 1] before scaling by 32767, and
// samples are interleaved by frame.
Pcm tone(int rate, int channels, double seconds, double left_hz, double right_hz,
         double amplitude) {
  Pcm pcm;
  pcm.rate = rate;
  pcm.channels = channels;
  const std::size_t frames = std::size_t(std::llround(seconds * rate));
  pcm.samples.reserve(frames * std::size_t(channels));
  for (std::size_t i = 0; i < frames; ++i)
    for (int ch = 0; ch < channels; ++ch) {
      const double hz = ch == 0 ? left_hz : right_hz;
      const double v = amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate);
      pcm.samples.push_back(std::int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767)));
    }
  return pcm;
}

// Linear congruential generator. The top 24 bits of the state map to [-1, 1), and the same seed
// always gives the same samples. The count is per sample, so each channel gets its own values. The
// amplitude is clamped to [0, 1].
Pcm noise(int rate, int channels, double seconds, double amplitude, std::uint32_t seed) {
  Pcm pcm;
  pcm.rate = rate;
  pcm.channels = channels;
  const std::size_t count = std::size_t(std::llround(seconds * rate)) * std::size_t(channels);
  pcm.samples.reserve(count);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    const double uniform = double(state >> 8) / double(1u << 24) * 2 - 1;  // [-1, 1)
    pcm.samples.push_back(
        std::int16_t(std::lround(std::clamp(amplitude, 0.0, 1.0) * uniform * 32767)));
  }
  return pcm;
}

// Adds sample by sample over the shorter length; samples of a beyond b's end stay as they were.
// Callers keep the summed amplitudes below full scale: music adds 0.35, 0.2 and 0.05, a peak of
// 0.6.
Pcm mix(Pcm a, const Pcm& b) {
  for (std::size_t i = 0; i < a.samples.size() && i < b.samples.size(); ++i)
    a.samples[i] = std::int16_t(a.samples[i] + b.samples[i]);
  return a;
}

// Writes the 44-byte canonical 16-bit PCM header, whose RIFF size is 36 plus the data. Stereo at
// 44100 Hz has block align 4 and byte rate 176400.
void write_wav(const std::string& path, const Pcm& pcm) {
  const std::uint32_t data_size = std::uint32_t(pcm.samples.size() * 2);
  const std::uint32_t align = std::uint32_t(2 * pcm.channels);
  Bytes b;
  put_text(b, "RIFF");
  put_le(b, 36 + data_size, 4);
  put_text(b, "WAVEfmt ");
  put_le(b, 16, 4);
  put_le(b, 1, 2);
  put_le(b, std::uint32_t(pcm.channels), 2);
  put_le(b, std::uint32_t(pcm.rate), 4);
  put_le(b, std::uint32_t(pcm.rate) * align, 4);
  put_le(b, align, 2);
  put_le(b, 16, 2);
  put_text(b, "data");
  put_le(b, data_size, 4);
  // Each sample goes out as its two's-complement 16 bits, low byte first.
  for (std::int16_t s : pcm.samples) put_le(b, std::uint16_t(s), 2);
  write_file(path, b);
}

// The WAV goes next to the output as "<mp3>.in.wav" and is removed after lame succeeds. If lame
// fails, run_tool throws before the removal and the WAV stays. The options are split on blanks and
// placed before the input and output paths.
void encode_lame(const Pcm& pcm, const std::string& mp3_path, const std::string& options) {
  const std::string wav = mp3_path + ".in.wav";
  write_wav(wav, pcm);
  std::vector<std::string> argv{"lame", "--quiet", "--nohist"};
  for (std::string& option : split_blanks(options)) argv.push_back(std::move(option));
  argv.push_back(wav);
  argv.push_back(mp3_path);
  run_tool(LAME_PROGRAM, argv);
  fs::remove(wav);
}

// Same procedure as encode_lame, for twolame, and without --nohist.
void encode_twolame(const Pcm& pcm, const std::string& mp2_path, const std::string& options) {
  const std::string wav = mp2_path + ".in.wav";
  write_wav(wav, pcm);
  std::vector<std::string> argv{"twolame", "--quiet"};
  for (std::string& option : split_blanks(options)) argv.push_back(std::move(option));
  argv.push_back(wav);
  argv.push_back(mp2_path);
  run_tool(TWOLAME_PROGRAM, argv);
  fs::remove(wav);
}

// ---------------------------------------------------------------------------------------
// Files

std::vector<std::uint8_t> read_file(const std::string& path) {
  // Reads the whole file into memory; a file that cannot be opened throws.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw failure(system_error("cannot read " + path));
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any existing file. The state is checked after close so that a failure while flushing
// on close is caught too.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  if (!out) throw failure(system_error("cannot write " + path));
}

// Same bytes as read_file, taken as characters with no decoding.
std::string read_text(const std::string& path) {
  const Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// std::mt19937 makes the bytes depend only on seed. Taking them modulo 255 gives values 0 to 254.
std::string write_noise(const std::string& path, std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) byte = std::uint8_t(random() % 255);
  write_file(path, bytes);
  return path;
}

// A count of zero or less writes an empty file. Returns the path written, as, so calls can be
// nested.
std::string repeated_file(const std::string& path, int times, const std::string& as) {
  const Bytes once = read_file(path);
  Bytes bytes;
  bytes.reserve(once.size() * std::size_t(std::max(times, 0)));
  for (int i = 0; i < times; ++i) bytes.insert(bytes.end(), once.begin(), once.end());
  write_file(as, bytes);
  return as;
}

// Little-endian byte pairs turned into signed samples; an odd trailing byte is ignored.
std::vector<std::int16_t> Wav::samples16() const {
  std::vector<std::int16_t> samples(data.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = std::int16_t(std::uint16_t(data[2 * i] | data[2 * i + 1] << 8));
  return samples;
}

// A field running past the end is recorded as a non-fatal gtest failure and reads as 0, so the
// test goes on. Bytes 01 02 with size 2 read as 0x0102 big-endian and 0x0201 little-endian.
std::uint32_t file_field(const std::vector<std::uint8_t>& b, std::size_t at, int size,
                         bool big_endian) {
  if (at + std::size_t(size) > b.size()) {
    ADD_FAILURE() << "field at " << at << " lies past the end of " << b.size() << " bytes";
    return 0;
  }
  std::uint32_t v = 0;
  for (int i = 0; i < size; ++i) {
    const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
    v |= std::uint32_t(b[at + std::size_t(i)]) << shift;
  }
  return v;
}

// Walks the chunks after the 12-byte RIFF header and needs "fmt " (PCM, format 1) before "data".
// data_size keeps the declared size, but only bytes actually present are copied, so a truncated
// file still reads and the mismatch shows.
Wav read_wav(const std::string& path) {
  const Bytes b = read_file(path);
  auto bad = [&](const std::string& why) { return failure(path + ": not a WAV file: " + why); };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    throw bad("no RIFF WAVE header");
  Wav wav;
  wav.riff_size = le32(b, 4);
  bool have_format = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id(b.begin() + long(at), b.begin() + long(at + 4));
    const std::uint32_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > b.size()) throw bad("short fmt chunk");
      if (le16(b, body) != 1) throw bad("not PCM");
      wav.channels = int(le16(b, body + 2));
      wav.rate = int(le32(b, body + 4));
      wav.bits = int(le16(b, body + 14));
      have_format = true;
    } else if (id == "data") {
      if (!have_format) throw bad("data before fmt");
      wav.data_size = size;
      const std::size_t available = std::min<std::size_t>(size, b.size() - body);
      wav.data.assign(b.begin() + long(body), b.begin() + long(body + available));
      return wav;
    }
    // A chunk whose declared size runs past the file ends the walk. An odd size is followed by one
    // pad byte, as RIFF chunks require.
    if (std::uint64_t(body) + size > b.size()) break;
    at = body + size + (size & 1);
  }
  throw bad("no data chunk");
}

// ---------------------------------------------------------------------------------------
// Running the player

bool wait_until(const std::function<bool()>& condition,
                std::chrono::steady_clock::duration timeout) {
  // Checks the condition at least once and then every 2 ms. It returns false only when the
  // condition is still false after the deadline has passed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Elapsed steady-clock time as fractional seconds.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Lays out status, stdout and stderr for a failure message; each section is expected to end with
// its own newline.
std::string describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Splits on '\n'. A final line without a newline is kept, a trailing newline adds no empty line,
// and empty lines in between stay. "12%\r50%\n" gives "50%". A line ending in "\r" keeps it, since
// nothing follows the return.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // A status line rewrites itself after a carriage return: keep the last version.
    if (const auto cr = line.find_last_of('\r'); cr != std::string::npos && cr + 1 < line.size())
      line = line.substr(cr + 1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Returns the first line that matches the whole summary format; %n must equal the line length, so
// trailing text fails the match. %n is not counted, hence 7. "1234 frames decoded (0:00:32.2),
// -1.5 dB peak amplitude, 0 clipped samples" gives 32.2 seconds and "-1.5". Failed scans may
// already have written s.frames, so a fresh Summary is returned when nothing matches.
Summary summary_of(const std::string& text) {
  Summary s;
  for (const auto& line : lines_of(text)) {
    unsigned long hours = 0;
    unsigned minutes = 0, seconds = 0, tenths = 0;
    char decibels[16] = {};
    int end = -1;
    if (std::sscanf(line.c_str(),
                    "%lu frames decoded (%lu:%2u:%2u.%1u), %15s dB peak amplitude, %lu clipped "
                    "samples%n",
                    &s.frames, &hours, &minutes, &seconds, &tenths, decibels, &s.clipped,
                    &end) == 7 &&
        std::size_t(end) == line.size()) {
      s.found = true;
      s.seconds = double(hours * 3600 + minutes * 60 + seconds) + tenths / 10.0;
      s.decibels = decibels;
      return s;
    }
  }
  return Summary{};
}

// -1 marks output that has no summary line.
long frames_decoded(const std::string& text) {
  const Summary s = summary_of(text);
  return s.found ? long(s.frames) : -1;
}

// Every byte starts as kFill, so any write beyond the expected length shows up in untouched_from.
GuardedBuffer::GuardedBuffer() { std::memset(bytes, kFill, sizeof bytes); }

// Text up to the first NUL, but never more than 32 characters.
std::string GuardedBuffer::text() const { return std::string(bytes, strnlen(bytes, 32)); }

// True when every byte from limit onward still holds kFill; a limit at or past the end is
// trivially true.
bool GuardedBuffer::untouched_from(std::size_t limit) const {
  for (std::size_t i = limit; i < sizeof bytes; ++i)
    if (static_cast<unsigned char>(bytes[i]) != kFill) return false;
  return true;
}

// Spaces become underscores so that the text can serve as a gtest test name.
std::string case_name(std::string_view what) {
  std::string name(what);
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

// All stdio streams are flushed first so that earlier buffered output still goes to the old
// target. A duplicate of fd is kept, and fd is then pointed at the temporary file.
FdCapture::FdCapture(int fd) : fd_(fd), file_(std::tmpfile()) {
  std::fflush(nullptr);
  saved_ = dup(fd_);
  dup2(fileno(file_), fd_);
}

// Puts fd back on its original target before the temporary file is closed and deleted.
FdCapture::~FdCapture() {
  restore();
  std::fclose(file_);
}

// Flushes, then reads the whole file with pread from offset zero without restoring. It can
// therefore be called repeatedly while capture continues.
std::string FdCapture::so_far() const {
  std::fflush(nullptr);
  std::string all;
  char chunk[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fileno(file_), chunk, sizeof chunk, at);
    if (got <= 0) break;
    all.append(chunk, std::size_t(got));
    at += got;
  }
  return all;
}

// Restores first, so output after this call goes back to the original target, and then returns
// everything captured.
std::string FdCapture::text() {
  restore();
  return so_far();
}

// saved_ set to -1 marks the capture as finished, so later calls from text() and the destructor do
// nothing.
void FdCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
}

// Under the mutex the bytes are appended to the running stdout or stderr text; any stream other
// than kOut counts as stderr. Each call is also kept as its own record with its status flag, so
// tests can check both the joined text and where the writes were split.
void CaptureSink::write(engine::Stream stream, std::string_view bytes, bool status) {
  const std::lock_guard lock(mutex_);
  (stream == engine::Stream::kOut ? out_ : err_).append(bytes);
  writes_.push_back({stream, std::string(bytes), status});
}

// Returns a copy taken under the lock, so the caller's vector does not change while the player
// keeps writing.
std::vector<SinkWrite> CaptureSink::writes() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

std::string CaptureSink::out() const {
  const std::lock_guard lock(mutex_);
  return out_;
}

std::string CaptureSink::err() const {
  const std::lock_guard lock(mutex_);
  return err_;
}

// Runs the player in this process. With no arguments a program name is supplied, so argv[0] always
// exists. Only text the sink gained during this call is returned, measured from the sizes taken
// before, so one TestPlayer can run several times. The argv pointers point into copies, which
// outlives the call.
RunResult TestPlayer::run(const std::vector<std::string>& args) {
  std::vector<std::string> copies = args;
  if (copies.empty()) copies.push_back("raved3");
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::size_t out_before = sink_.out().size(), err_before = sink_.err().size();
  RunResult result;
  result.status = player_.run(int(copies.size()), argv.data());
  result.out = sink_.out().substr(out_before);
  result.err = sink_.err().substr(err_before);
  return result;
}

// Uses a fresh TestPlayer per call, so no sink text carries over from one call to the next.
RunResult run_player(const std::vector<std::string>& args) { return TestPlayer().run(args); }

// Starts the built binary as a separate process with "raved3" as argv[0] and the given environment
// changes.
RunResult run_program(const std::vector<std::string>& args, const EnvChanges& env) {
  std::vector<std::string> argv{"raved3"};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(RAVED3_PROGRAM, argv, env);
}

// Runs "decode [options] -o wav:<wav> <input>". A nonzero status is a non-fatal expectation
// failure; read_wav still runs and throws if no usable WAV was written.
Wav decode_to_wav(const std::string& input, const std::string& wav,
                  const std::vector<std::string>& options) {
  std::vector<std::string> args{"decode"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-o", "wav:" + wav, input});
  const RunResult r = run_program(args);
  EXPECT_EQ(r.status, 0) << describe(r);
  return read_wav(wav);
}

RunResult run_program_limited(std::size_t limit, const std::vector<std::string>& args,
                              const EnvChanges& env) {
  // An ignored signal stays ignored across exec, so the player gets EFBIG from writes past the
  // limit instead of being killed by SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);
  // bash receives "bash" as $0, so "$@" expands to prlimit, its --fsize limit, the player and the
  // arguments. Stdout and stderr are merged and piped through cat, and pipefail keeps the player's
  // exit status as the pipeline's.
  std::vector<std::string> argv{"bash",
                                "-c",
                                "set -o pipefail; \"$@\" 2>&1 | cat",
                                "bash",
                                "/usr/bin/prlimit",
                                "--fsize=" + std::to_string(limit),
                                RAVED3_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = spawn("/bin/bash", argv, env);
  // The merged stream arrives on the child's stdout, so it serves as both out and err.
  r.err = r.out;
  return r;
}

// Ignores SIGXFSZ, keeping the previous handler, and lowers only the soft file-size limit. Writes
// by this process past bytes then fail with EFBIG instead of killing it. A setrlimit failure is a
// non-fatal expectation failure.
FileSizeLimit::FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
  getrlimit(RLIMIT_FSIZE, &saved_);
  rlimit limit = saved_;
  limit.rlim_cur = bytes;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0) << std::strerror(errno);
}

// Restores the limit first, then the signal handler that was in place before.
FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &saved_);
  std::signal(SIGXFSZ, handler_);
}

// Re-runs this test binary through /proc/self/exe with the given arguments, as a fresh process
// that tests_or_child can route to a child body.
RunResult spawn_self(const std::vector<std::string>& args, const EnvChanges& env) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> argv{self};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(self, argv, env);
}

// When argv[1] equals option and exactly operands arguments follow it, runs child on them and
// returns its exit code instead of the tests. With option "--child" and 2 operands, "bin --child a
// b" calls child({"a", "b"}). Any other command line initialises and runs gtest.
int tests_or_child(int argc, char** argv, std::string_view option, int operands,
                   const std::function<int(const std::vector<std::string>&)>& child) {
  if (argc == operands + 2 && argv[1] == option)
    return child(std::vector<std::string>(argv + 2, argv + argc));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// On x86-64, installs a seccomp filter under which memfd_create fails with EPERM. Calls made under
// another architecture pass through. no_new_privs lets an unprivileged process install the filter.
// Seccomp filters cannot be removed and are inherited by children. Returns false elsewhere or if
// either prctl fails.
bool refuse_memfd_create() {
#if defined(__x86_64__)
  // Load the architecture; if it is not x86-64, jump to allow. Otherwise load the syscall number
  // and return EPERM for memfd_create, allowing everything else.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The program length is the instruction count, 7.
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// Failed checks only pile up as text lines; run reports them when the body ends.
void ChildReport::check(bool ok, const std::string& what) {
  if (!ok) failures_ += "failed: " + what + "\n";
}

// An exception from the body is recorded like a failed check. All failures are printed to stdout
// and flushed for the parent to read, and the return value doubles as the child's exit status: 0
// only when nothing failed.
int ChildReport::run(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    failures_ += std::string("failed: ") + e.what() + "\n";
  }
  std::fputs(failures_.c_str(), stdout);
  std::fflush(stdout);
  return failures_.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// Named fixtures

namespace {

// Length of every synthesized fixture signal; with music at 44100 Hz it covers 52920 frames.
constexpr double kSeconds = 1.2;

// Two tones and a little noise per channel: enough content for every band allocator.
Pcm music(int rate, int channels, double seconds = kSeconds, std::uint32_t seed = 7) {
  // The second tone pair is capped at a third and a half of the Nyquist rate. At 8000 Hz it uses
  // 1250 and 2000 Hz; at 11025 Hz it keeps 1250 and 2100 Hz. Tones plus noise peak at 0.6 of full
  // scale, so mix never exceeds 16 bits.
  Pcm pcm = tone(rate, channels, seconds, 440, 660, 0.35);
  const double nyquist = rate / 2.0;
  const Pcm high = tone(rate, channels, seconds, std::min(1250.0, nyquist / 3),
                        std::min(2100.0, nyquist / 2), 0.2);
  return mix(mix(std::move(pcm), high), noise(rate, channels, seconds, 0.05, seed));
}

// The right channel mostly the left one: what makes an encoder choose middle/side coding.
Pcm correlated(int rate, double seconds = kSeconds) {
  // Right is 0.8 times left plus an 880 Hz tone at 0.05, a peak of about 0.53, so the channels are
  // close but not identical.
  Pcm pcm = music(rate, 1, seconds);
  const Pcm extra = tone(rate, 1, seconds, 880, 880, 0.05);
  Pcm stereo;
  stereo.rate = rate;
  stereo.channels = 2;
  for (std::size_t i = 0; i < pcm.samples.size(); ++i) {
    stereo.samples.push_back(pcm.samples[i]);
    stereo.samples.push_back(std::int16_t(pcm.samples[i] * 0.8 + extra.samples[i]));
  }
  return stereo;
}

// The right channel quieter and in another key than the left: a dual-channel stream
// whose two programmes are told apart by ear and by number.
Pcm two_programmes(int rate, double seconds = kSeconds) {
  // Every odd sample is the right channel, divided by 3 here, so right peaks at 0.15 against
  // left's 0.45.
  Pcm pcm = tone(rate, 2, seconds, 523.25, 1500, 0.45);
  for (std::size_t i = 1; i < pcm.samples.size(); i += 2)
    pcm.samples[i] = std::int16_t(pcm.samples[i] / 3);
  return pcm;
}

// An ID3v2.3 tag with title, artist and comment frames and some padding.
Bytes id3v2_tag(const std::string& title, const std::string& artist, const std::string& comment) {
  // Each ID3v2.3 frame has a 4-byte id, a plain (not syncsafe) big-endian body size and two zero
  // flag bytes. Text bodies start with encoding byte 0. The tag header holds version 3.0, no flags
  // and the syncsafe size of frames plus padding: 200 bytes would be written as 00 00 01 48.
  // id3v2_size reads that size back.
  Bytes frames;
  auto frame = [&](const char* id, const Bytes& body) {
    put_text(frames, id);
    put_be(frames, std::uint32_t(body.size()), 4);
    put_be(frames, 0, 2);
    frames.insert(frames.end(), body.begin(), body.end());
  };
  auto text = [](const std::string& s) {
    Bytes body{0};  // ISO-8859-1
    put_text(body, s);
    return body;
  };
  frame("TIT2", text(title));
  frame("TPE1", text(artist));
  Bytes comm{0};
  put_text(comm, "eng");
  comm.push_back(0);  // empty short description
  put_text(comm, comment);
  frame("COMM", comm);
  frames.resize(frames.size() + 64, 0);  // padding

  Bytes tag;
  put_text(tag, "ID3");
  tag.push_back(3);
  tag.push_back(0);
  tag.push_back(0);
  const std::size_t size = frames.size();
  for (int shift : {21, 14, 7, 0}) tag.push_back(std::uint8_t((size >> shift) & 0x7F));
  tag.insert(tag.end(), frames.begin(), frames.end());
  return tag;
}

Bytes id3v1_tag() {
  Bytes tag;
  auto field = [&](const std::string& s, std::size_t width) {
    Bytes f(width, 0);
    std::copy_n(s.begin(), std::min(width, s.size()), f.begin());
    tag.insert(tag.end(), f.begin(), f.end());
  };
  put_text(tag, "TAG");
  field("Closing Time", 30);
  field("The Fixtures", 30);
  field("Test Album", 30);
  field("2024", 4);
  field("an ID3v1 tag at the end", 28);
  tag.push_back(0);
  tag.push_back(3);   // track
  tag.push_back(12);  // genre: Other
  return tag;
}

// Lists the frames and throws, naming the fixture, when fewer than at_least are found.
std::vector<FrameHeader> frames_or_fail(const Bytes& b, std::size_t at_least, const char* what) {
  auto frames = mpeg_frames(b);
  if (frames.size() < at_least)
    throw failure(std::string(what) + ": only " + std::to_string(frames.size()) + " frames");
  return frames;
}

// The indices of the frames libmad rejects with a CRC error.
std::vector<int> crc_error_frames(const Bytes& file) {
  // MAD_BUFFER_GUARD zero bytes are appended so that libmad can decode the last frame. index
  // advances once per mad_frame_decode call, so it matches the frame index only while each call
  // handles one frame. The loop ends at the first unrecoverable error, such as running out of
  // buffer.
  Bytes buffer = file;
  buffer.resize(buffer.size() + MAD_BUFFER_GUARD, 0);
  mad_stream stream;
  mad_frame frame;
  mad_stream_init(&stream);
  mad_frame_init(&frame);
  mad_stream_buffer(&stream, buffer.data(), buffer.size());
  std::vector<int> bad;
  for (int index = 0;; ++index) {
    if (mad_frame_decode(&frame, &stream) == 0) continue;
    if (stream.error == MAD_ERROR_BADCRC) bad.push_back(index);
    if (!MAD_RECOVERABLE(stream.error)) break;
  }
  mad_frame_finish(&frame);
  mad_stream_finish(&stream);
  return bad;
}

using Maker = void (*)(const std::string& path);

// A fixture's name and the function that writes it to a given path.
struct FixtureRecipe {
  const char* name;
  Maker make;
};

// Checks the last frame mpeg_frames finds against the requested rate, version and layer, and
// throws when the encoder wrote something else.
void check_rate(const std::string& path, int rate, Version version, int layer) {
  const auto frames = frames_or_fail(read_file(path), 1, path.c_str());
  const FrameHeader& f = frames.back();
  if (f.rate != rate || f.version != version || f.layer != layer)
    throw failure(path + ": the encoder wrote Layer " + std::to_string(f.layer) + " at " +
                  std::to_string(f.rate) + " Hz instead of Layer " + std::to_string(layer) +
                  " at " + std::to_string(rate) + " Hz");
}

// Encodes with lame, then checks that the output really is Layer III at the signal's own rate and
// the expected version.
void lame_fixture(const std::string& path, const Pcm& pcm, const std::string& options,
                  Version version) {
  encode_lame(pcm, path, options);
  check_rate(path, pcm.rate, version, 3);
}

// Bases the damaged and tagged fixtures are made from; not fixtures of their own.
std::string base_path(const char* name);

// Public fixtures in the order fixture_names lists them. The tagged and damaged ones are made from
// a kBases file through base_path, and each recipe throws if the encoder did not produce the
// feature it is named for.
const FixtureRecipe kFixtures[] = {
    {"layer1_mono",
     [](const std::string& p) { encode_layer1(music(32000, 1), p, 128, false, true); }},
    {"layer1_stereo", [](const std::string& p) { encode_layer1(music(44100, 2), p, 384); }},
    {"layer1_lsf", [](const std::string& p) { encode_layer1(music(22050, 2), p, 192); }},
    {"layer2_stereo",
     [](const std::string& p) { encode_twolame(music(44100, 2), p, "-m s -b 192"); }},
    {"layer2_mono", [](const std::string& p) { encode_twolame(music(48000, 1), p, "-m m -b 96"); }},
    {"layer2_dual",
     [](const std::string& p) { encode_twolame(two_programmes(44100), p, "-m d -b 256"); }},
    {"layer3_stereo",
     [](const std::string& p) {
       // Plain stereo at 128 kbit/s from the two-tone music signal at 44100 Hz.
       lame_fixture(p, music(44100, 2), "-m s -b 128", Version::kMpeg1);
     }},
    {"layer3_joint",
     [](const std::string& p) {
       // Mode 1 is joint stereo, and in Layer III bit 2 of the mode extension selects middle/side
       // coding; the check demands at least one such frame.
       lame_fixture(p, correlated(44100), "-m j -b 128", Version::kMpeg1);
       const auto frames = frames_or_fail(read_file(p), 2, "layer3_joint");
       if (std::none_of(frames.begin(), frames.end(),
                        [](const FrameHeader& f) { return f.mode == 1 && (f.mode_extension & 2); }))
         throw failure("layer3_joint: lame coded no frame as middle/side stereo");
     }},
    {"layer3_mono",
     [](const std::string& p) { lame_fixture(p, music(44100, 1), "-m m -b 64", Version::kMpeg1); }},
    {"layer3_mpeg2_22050",
     [](const std::string& p) {
       lame_fixture(p, music(22050, 2), "-m j -b 64 --resample 22.05", Version::kMpeg2);
     }},
    {"layer3_mpeg2_24000",
     [](const std::string& p) {
       lame_fixture(p, music(24000, 2), "-m s -b 80 --resample 24", Version::kMpeg2);
     }},
    {"layer3_mpeg2_16000",
     [](const std::string& p) {
       lame_fixture(p, music(16000, 1), "-m m -b 32 --resample 16", Version::kMpeg2);
     }},
    {"layer3_mpeg25_11025",
     [](const std::string& p) {
       lame_fixture(p, music(11025, 2), "-m j -b 32 --resample 11.025", Version::kMpeg25);
     }},
    {"layer3_mpeg25_8000",
     [](const std::string& p) {
       lame_fixture(p, music(8000, 1), "-m m -b 16 --resample 8", Version::kMpeg25);
     }},
    {"xing_vbr",
     [](const std::string& p) {
       // Variable bit rate output from lame, which must carry a "Xing" marker inside the bytes of
       // its first frame.
       lame_fixture(p, music(44100, 2), "-V 4 -m j", Version::kMpeg1);
       const Bytes b = read_file(p);
       const auto frames = frames_or_fail(b, 2, "xing_vbr");
       const auto first = b.begin() + long(frames[0].offset);
       const std::string magic = "Xing";
       if (std::search(first, first + long(frames[0].length), magic.begin(), magic.end()) ==
           first + long(frames[0].length))
         throw failure("xing_vbr: lame wrote no Xing header into the first frame");
     }},
    {"id3v2_start",
     [](const std::string& p) {
       // The tag comes before the first frame; mpeg_frames skips it through id3v2_size.
       Bytes b = id3v2_tag("Opening Tag", "The Fixtures", "an ID3v2 tag before the first frame");
       const Bytes mp3 = read_file(base_path("clean_layer3"));
       b.insert(b.end(), mp3.begin(), mp3.end());
       write_file(p, b);
     }},
    {"id3v2_inside",
     [](const std::string& p) {
       Bytes b = read_file(base_path("clean_layer3"));
       const auto frames = frames_or_fail(b, 8, "id3v2_inside");
       const Bytes tag = id3v2_tag("Second Song", "The Fixtures", "an ID3v2 tag between frames");
       // The tag goes in at the middle frame's offset. clean_layer3 has no bit reservoir, so no
       // frame depends on the bytes this pushes apart.
       b.insert(b.begin() + long(frames[frames.size() / 2].offset), tag.begin(), tag.end());
       write_file(p, b);
     }},
    {"id3v1_end",
     [](const std::string& p) {
       Bytes b = read_file(base_path("clean_layer3"));
       const Bytes tag = id3v1_tag();
       b.insert(b.end(), tag.begin(), tag.end());
       write_file(p, b);
     }},
    {"bad_crc_pair",
     [](const std::string& p) {
       // -p makes lame protect each frame with a CRC. The protected file is a temporary that is
       // removed once read.
       const std::string protected_mp3 = p + ".crc.mp3";
       lame_fixture(protected_mp3, music(44100, 2), "-p -m j -b 128", Version::kMpeg1);
       Bytes b = read_file(protected_mp3);
       fs::remove(protected_mp3);
       const auto frames = frames_or_fail(b, 8, "bad_crc_pair");
       // The CRC words of the middle frame and the one after it are XORed. libmad must then reject
       // exactly those two frames, or the recipe throws before writing.
       const std::size_t first = frames.size() / 2;
       for (std::size_t i = first; i < first + 2; ++i) {
         if (!frames[i].crc) throw failure("bad_crc_pair: lame wrote a frame without CRC");
         b[frames[i].offset + 4] ^= 0x5A;  // the CRC word that follows the header
         b[frames[i].offset + 5] ^= 0xC3;
       }
       const std::vector<int> expected{int(first), int(first) + 1};
       if (crc_error_frames(b) != expected)
         throw failure("bad_crc_pair: libmad does not reject exactly the two damaged frames");
       write_file(p, b);
     }},
    {"garbage_between",
     [](const std::string& p) {
       // 333 bytes from the generator's top byte, skipping values that could begin a sync word or
       // a tag, inserted before frame 10 of a file that has at least 12 frames.
       Bytes b = read_file(base_path("layer3"));
       const auto frames = frames_or_fail(b, 12, "garbage_between");
       Bytes garbage;
       std::uint32_t state = 12345;
       while (garbage.size() < 333) {
         state = state * 1664525u + 1013904223u;
         const auto byte = std::uint8_t(state >> 24);
         // No byte that could start a frame sync word or a tag.
         if (byte != 0xFF && byte != 'I' && byte != 'T') garbage.push_back(byte);
       }
       b.insert(b.begin() + long(frames[10].offset), garbage.begin(), garbage.end());
       write_file(p, b);
     }},
    {"cut_mid_frame",
     [](const std::string& p) {
       Bytes b = read_file(base_path("layer3"));
       const auto frames = frames_or_fail(b, 8, "cut_mid_frame");
       // Keeps everything up to halfway through the frame two thirds of the way in, so the file
       // ends inside a frame.
       const FrameHeader& cut = frames[frames.size() * 2 / 3];
       b.resize(cut.offset + cut.length / 2);
       write_file(p, b);
     }},
    {"empty", [](const std::string& p) { write_file(p, {}); }},
};

// Files the other recipes build on. base_path makes each one at most once and reuses it.
const FixtureRecipe kBases[] = {
    // Joint stereo with the bit reservoir in use, the way most files are.
    {"layer3",
     [](const std::string& p) {
       // Seed 3 gives this base different noise from the default seed 7 used by layer3_stereo.
       lame_fixture(p, music(44100, 2, kSeconds, 3), "-m j -b 128", Version::kMpeg1);
     }},
    // Without the bit reservoir every frame decodes on its own, so whatever is put between
    // two frames costs no audio.
    {"clean_layer3",
     [](const std::string& p) {
       // --nores switches off lame's bit reservoir, so each frame carries its own data; seed 5
       // sets it apart from the other bases.
       lame_fixture(p, music(44100, 2, kSeconds, 5), "-m j -b 128 --nores", Version::kMpeg1);
     }},
};

// The mutex is recursive because a fixture recipe calls base_path, which enters make again on the
// same thread while the lock is held. std::less<> lets find take a string_view without building a
// string.
struct FixtureStore {
  std::recursive_mutex lock;
  std::unique_ptr<TempDir> dir;
  std::map<std::string, std::string, std::less<>> made;  // name -> path
};

// A function-local static, created on first use; its TempDir removes all built files when the
// program exits.
FixtureStore& store() {
  static FixtureStore s;
  return s;
}

// Builds each key at most once per process and then returns the same path. The directory is
// created on first need. The path is recorded only after the recipe returns, so a recipe that
// throws is tried again on the next request.
std::string make(std::string_view key, const FixtureRecipe& recipe, const char* extension) {
  FixtureStore& s = store();
  std::lock_guard guard(s.lock);
  if (auto it = s.made.find(key); it != s.made.end()) return it->second;
  if (!s.dir) s.dir = std::make_unique<TempDir>();
  const std::string path = s.dir->file(std::string(key) + extension);
  recipe.make(path);
  s.made.emplace(std::string(key), path);
  return path;
}

const char* extension_of(std::string_view name) {
  if (name.starts_with("layer1")) return ".mp1";
  if (name.starts_with("layer2")) return ".mp2";
  return ".mp3";
}

// The "base_" prefix keeps base keys apart from fixture names in the shared map: the layer3 base
// is stored as base_layer3 and written to base_layer3.mp3. An unknown name throws.
std::string base_path(const char* name) {
  for (const FixtureRecipe& recipe : kBases)
    if (std::string_view(recipe.name) == name)
      return make(std::string("base_") + name, recipe, ".mp3");
  throw failure(std::string("no fixture base ") + name);
}

}  // namespace

// Names in kFixtures order, collected once.
const std::vector<std::string>& fixture_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const FixtureRecipe& recipe : kFixtures) v.push_back(recipe.name);
    return v;
  }();
  return names;
}

// Builds the fixture on first request. An unknown name throws with the list of every known name.
std::string fixture(std::string_view name) {
  for (const FixtureRecipe& recipe : kFixtures)
    if (name == recipe.name) return make(name, recipe, extension_of(name));
  std::string known;
  for (const FixtureRecipe& recipe : kFixtures) known += std::string(" ") + recipe.name;
  throw failure("unknown fixture \"" + std::string(name) + "\"; known:" + known);
}

// Saves each variable's previous value (or its absence) in list order, then sets it or, for
// nullopt, unsets it.
ScopedEnv::ScopedEnv(
    std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // Restores in reverse order, so a name listed twice ends with its value from before the
  // constructor. {A=1, A=2} saves the original A and then "1", and undoing "1" first leaves the
  // original.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
}

// Selects SDL's disk audio driver writing to capture. A missing delay unsets SDL_DISKAUDIODELAY
// rather than keeping an inherited value.
ScopedEnv disk_audio(const std::string& capture, std::optional<int> delay_ms) {
  return ScopedEnv{
      {"SDL_AUDIODRIVER", "disk"},
      {"SDL_DISKAUDIOFILE", capture},
      {"SDL_DISKAUDIODELAY", delay_ms ? std::optional(std::to_string(*delay_ms)) : std::nullopt}};
}

// Selects SDL's dummy audio driver, so playback needs no sound device and writes nothing.
ScopedEnv dummy_audio() { return ScopedEnv{{"SDL_AUDIODRIVER", "dummy"}}; }

// An absent capture file reads as no bytes, the same as a player that never wrote audio.
std::vector<std::uint8_t> read_capture(const std::string& capture) {
  std::error_code ignored;
  return fs::exists(capture, ignored) ? read_file(capture) : Bytes{};
}

// Reads from offset to the end in 64 KiB pieces. A file that cannot be opened, or an offset at or
// past the end, gives no bytes.
std::vector<std::uint8_t> read_tail(const std::string& path, std::size_t offset) {
  Bytes bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return bytes;
  std::uint8_t chunk[65536];
  for (ssize_t got; (got = pread(fd, chunk, sizeof chunk, off_t(offset + bytes.size()))) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + got);
  close(fd);
  return bytes;
}

// Groups each 4 bytes (two 16-bit samples) into one int32 in host byte order, so a frame is zero
// exactly when both samples are zero. A trailing partial frame is dropped.
std::vector<std::int32_t> stereo_frames(const std::vector<std::uint8_t>& pcm) {
  std::vector<std::int32_t> frames(pcm.size() / 4);
  if (!frames.empty()) std::memcpy(frames.data(), pcm.data(), frames.size() * 4);
  return frames;
}

// Drops the silent frames before the first and after the last non-silent one; an all-silent
// capture gives an empty vector.
std::vector<std::int32_t> heard_frames(const std::string& capture) {
  const std::vector<std::int32_t> frames = stereo_frames(read_capture(capture));
  const auto first = std::find_if(frames.begin(), frames.end(), [](auto f) { return f != 0; });
  const auto last = std::find_if(frames.rbegin(), frames.rend(), [](auto f) { return f != 0; });
  if (first == frames.end()) return {};
  return {first, last.base()};
}

// Largest change between neighbouring frames on either channel, taken through left_of and
// right_of. The loop starts at least at 1 so that i-1 exists, and to is clipped to the vector's
// size.
int largest_step(const std::vector<std::int32_t>& frames, std::size_t from, std::size_t to) {
  int step = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, frames.size()); ++i)
    step = std::max({step, std::abs(left_of(frames[i]) - left_of(frames[i - 1])),
                     std::abs(right_of(frames[i]) - right_of(frames[i - 1]))});
  return step;
}

// Counts the longest run of all-zero frames after removing leading and trailing silence;
// frame_bytes must not be zero. Frames S S A S S S A S give first = 2, last = 7 and a run of 3.
std::size_t longest_inner_silence(const std::vector<std::uint8_t>& pcm, std::size_t frame_bytes) {
  const std::size_t frames = pcm.size() / frame_bytes;
  auto silent = [&](std::size_t frame) {
    const auto first = pcm.begin() + long(frame * frame_bytes);
    return std::all_of(first, first + long(frame_bytes), [](std::uint8_t b) { return b == 0; });
  };
  std::size_t first = 0, last = frames;
  while (first < frames && silent(first)) ++first;
  while (last > first && silent(last - 1)) --last;
  std::size_t longest = 0, run = 0;
  for (std::size_t frame = first; frame < last; ++frame) {
    run = silent(frame) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// True when any line of this process's memory map contains path as a substring.
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(path) != std::string::npos) return true;
  return false;
}

// Points TMPDIR at a fresh temporary directory while the object exists.
PrivateTmp::PrivateTmp() : env_("TMPDIR", dir_.path()) {}

// The inode and the modification time in nanoseconds; comparing two results tells whether a file
// was replaced or rewritten. A failed stat gives a default FileId.
FileId file_id(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {std::uint64_t(st.st_ino),
          std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace raved3::test

namespace raved3::engine {

// Statuses are equal only when code, error number and text all match.
bool operator==(const DriverStatus& a, const DriverStatus& b) {
  return a.code == b.code && a.error == b.error && a.text == b.text;
}

// gtest calls PrintTo to show a DriverStatus in assertion messages. A system error includes the
// strerror text of its error number.
void PrintTo(const DriverStatus& s, std::ostream* os) {
  if (s.ok()) {
    *os << "success";
  } else if (s.code == DriverStatus::Code::kSystemError) {
    *os << "system error in \"" << s.text << "\": " << std::strerror(s.error);
  } else {
    *os << "failure \"" << s.text << '"';
  }
}

}  // namespace raved3::engine
