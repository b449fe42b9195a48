// Test fixtures: synthesized audio encoded into MPEG files, and helpers that run the
// player and read back what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/output_driver.hpp"
#include "player/standalone_player.hpp"

namespace raved3::engine {

// A driver's answer in an expectation: equal when code, errno and text are, and printed as
// what it says.
bool operator==(const DriverStatus& a, const DriverStatus& b);
void PrintTo(const DriverStatus& status, std::ostream* os);

}  // namespace raved3::engine

namespace raved3::test {

// A fresh temporary directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Interleaved 16-bit PCM.
struct Pcm {
  int rate = 44100;
  int channels = 2;
  std::vector<std::int16_t> samples;
  std::size_t frames() const { return channels ? samples.size() / std::size_t(channels) : 0; }
};

// A sine per channel (the right channel's frequency is ignored for mono).
Pcm tone(int rate, int channels, double seconds, double left_hz, double right_hz,
         double amplitude = 0.5);
// Deterministic white noise.
Pcm noise(int rate, int channels, double seconds, double amplitude = 0.3, std::uint32_t seed = 1);

// The sample-by-sample sum of two signals of one format, as a tone with noise over it.
Pcm mix(Pcm a, const Pcm& b);

void write_wav(const std::string& path, const Pcm& pcm);

// Encoders. options are the encoder's own command-line options, split at blanks.
void encode_lame(const Pcm& pcm, const std::string& mp3_path, const std::string& options);
void encode_twolame(const Pcm& pcm, const std::string& mp2_path, const std::string& options);
// Layer I frames written by our own small encoder (any of the nine rates; mono, stereo
// or dual channel; optional CRC).
void encode_layer1(const Pcm& pcm, const std::string& path, int bitrate_kbps,
                   bool dual_channel = false, bool crc = false);

// Named fixtures, made once per process in a shared temporary directory on first use.
// Every name of fixture_names() is valid; path_of() fails the test for an unknown one.
// About 1.2 s of two tones and a little noise each unless said otherwise:
//   layer1_mono          Layer I (our encoder), 32000 Hz mono, 128 kbit/s, with CRC
//   layer1_stereo        Layer I, 44100 Hz stereo, 384 kbit/s (padded frames)
//   layer1_lsf           Layer I MPEG-2, 22050 Hz stereo, 192 kbit/s
//   layer2_stereo        Layer II (twolame), 44100 Hz stereo, 192 kbit/s
//   layer2_mono          Layer II, 48000 Hz mono, 96 kbit/s
//   layer2_dual          Layer II, 44100 Hz dual channel: 523 Hz left, a quieter 1500 Hz right
//   layer3_stereo        Layer III (lame), 44100 Hz stereo (-m s), 128 kbit/s CBR
//   layer3_joint         Layer III, 44100 Hz joint stereo (-m j), 128 kbit/s CBR; the
//                        channels alike, so that frames use middle/side coding
//   layer3_mono          Layer III, 44100 Hz mono, 64 kbit/s
//   layer3_mpeg2_22050   Layer III MPEG-2, 22050 Hz joint stereo, 64 kbit/s
//   layer3_mpeg2_24000   Layer III MPEG-2, 24000 Hz stereo, 80 kbit/s
//   layer3_mpeg2_16000   Layer III MPEG-2, 16000 Hz mono, 32 kbit/s
//   layer3_mpeg25_11025  Layer III MPEG-2.5, 11025 Hz joint stereo, 32 kbit/s
//   layer3_mpeg25_8000   Layer III MPEG-2.5, 8000 Hz mono, 16 kbit/s
//   xing_vbr             Layer III VBR (lame -V 4), first frame a "Xing" header frame
//   id3v2_start          ID3v2.3 tag (TIT2, TPE1, COMM) before a 44100 Hz joint stereo
//                        Layer III stream that does not use the bit reservoir
//   id3v2_inside         the same stream with the tag between its middle two frames
//   id3v1_end            the same stream followed by a 128-byte ID3v1 "TAG" block
//   bad_crc_pair         Layer III with CRCs (lame -p); the CRC words of the two middle
//                        frames damaged, so libmad rejects exactly those two
//   garbage_between      Layer III (bit reservoir in use) with 333 bytes of junk, none of
//                        them 0xFF, between frames 10 and 11
//   cut_mid_frame        the same kind of stream cut in the middle of a frame at 2/3
//   empty                a file of 0 bytes
// Encoders' "Info" frames (lame's CBR files) are kept: they decode as a silent frame.
const std::vector<std::string>& fixture_names();
std::string fixture(std::string_view name);

// The whole content of a file.
std::vector<std::uint8_t> read_file(const std::string& path);
std::string read_text(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// size random bytes without 0xFF, so that no MPEG frame header can turn up by chance, written
// to path; answers path.
std::string write_noise(const std::string& path, std::size_t size, std::uint32_t seed = 7);
// The file at path times over, written to as (a longer stream of the same frames); answers as.
std::string repeated_file(const std::string& path, int times, const std::string& as);

// An MPEG audio frame header and where its frame lies in the file.
enum class MpegVersion { kMpeg1, kMpeg2, kMpeg25 };
struct FrameHeader {
  std::size_t offset = 0, length = 0;
  int layer = 0;
  MpegVersion version = MpegVersion::kMpeg1;
  int rate = 0;
  int bitrate = 0;  // kbit/s
  bool crc = false;
  int mode = 0;            // the two header bits: 0 stereo, 1 joint, 2 dual, 3 single channel
  int mode_extension = 0;  // Layer III joint stereo: 0x2 middle/side, 0x1 intensity
};
// The whole frames that follow each other from the start of a stream (after a leading ID3v2
// tag), up to the first thing that is not one.
std::vector<FrameHeader> mpeg_frames(const std::vector<std::uint8_t>& bytes);

// A header field of size bytes at offset at, in either byte order; a read past the end fails
// the test and answers 0.
std::uint32_t file_field(const std::vector<std::uint8_t>& b, std::size_t at, int size,
                         bool big_endian);
inline std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return file_field(b, at, 2, false);
}
inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return file_field(b, at, 4, false);
}
inline std::uint32_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return file_field(b, at, 2, true);
}
inline std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return file_field(b, at, 4, true);
}

// A RIFF WAVE file as the WAV driver writes it.
struct Wav {
  int channels = 0, rate = 0, bits = 0;
  std::uint32_t riff_size = 0, data_size = 0;
  std::vector<std::uint8_t> data;  // the sample bytes
  std::vector<std::int16_t> samples16() const;
};
Wav read_wav(const std::string& path);

// What a run wrote on its two streams. status: player_main's result, or for run_program the
// exit code (128 + the signal number when the program was killed).
struct RunResult {
  int status = 0;
  std::string out, err;
};

// One write a player made, and whether it belongs to a status line.
struct SinkWrite {
  engine::Stream stream;
  std::string bytes;
  bool status;
};

// What a player writes, kept per stream exactly as a terminal would get it, and write by write
// with the status mark; safe to read while the player runs on another thread.
class CaptureSink : public engine::MessageSink {
 public:
  void write(engine::Stream stream, std::string_view bytes, bool status) override;
  std::string out() const;
  std::string err() const;
  std::vector<SinkWrite> writes() const;

 private:
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::vector<SinkWrite> writes_;
};

// A player in this process, as `raved3 decode` runs one, with its streams kept. Its state
// (requests and published statistics) and dither records carry over from run to run, and a
// test may place requests in state() while a run goes on on another thread.
class TestPlayer {
 public:
  RunResult run(const std::vector<std::string>& args);  // args[0] is the program name
  engine::PlayerState& state() { return player_.state; }
  engine::StandalonePlayer& player() { return player_; }
  const CaptureSink& sink() const { return sink_; }
  const engine::SessionResult& result() const { return player_.result(); }

 private:
  CaptureSink sink_;
  engine::StandalonePlayer player_{sink_};
};

// One run of a fresh TestPlayer.
RunResult run_player(const std::vector<std::string>& args);
// Polls condition every 2 ms until it holds (true) or timeout passes (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));
// The seconds since start, for the tests that time a run.
double seconds_since(std::chrono::steady_clock::time_point start);
// Whether call, run on a thread of its own, answered within timeout, and its answer; when it
// did not, release() runs to let it go (a writer for the FIFO it waits on), so that a call
// that blocks fails its test instead of hanging it.
template <class Call>
auto answer_within(std::chrono::steady_clock::duration timeout, Call call,
                   const std::function<void()>& release) {
  auto answer = std::async(std::launch::async, std::move(call));
  const bool prompt = answer.wait_for(timeout) == std::future_status::ready;
  if (!prompt) release();
  return std::pair{prompt, answer.get()};
}

// A result's status and both streams, for failure messages.
std::string describe(const RunResult& r);

// The lines of a player's diagnostics; of a status line rewritten after carriage returns
// only its last version.
std::vector<std::string> lines_of(const std::string& text);

// The summary line a player prints at the end of a file: "N frames decoded (h:mm:ss.d),
// X dB peak amplitude, N clipped samples".
struct Summary {
  bool found = false;
  unsigned long frames = 0;
  double seconds = 0;
  std::string decibels;
  unsigned long clipped = 0;
};
// The first summary line among the lines of text.
Summary summary_of(const std::string& text);
// Its frame count, or -1 without a summary line.
long frames_decoded(const std::string& text);

// What a session of the player gives the drivers it makes: its dither records, the
// PlayerState whose waveout field chooses the sound device, and the place where the open
// device is published for the host's calls.
struct SessionContext {
  engine::DitherStates dither{};
  engine::PlayerState state;
  std::atomic<platform::WaveHandle> published{0};
  engine::DriverContext driver_context() { return {dither, state, published}; }
};

// What a Player is given, for the tests that call its routines without a whole session.
struct Surroundings : SessionContext {
  CaptureSink sink;
  engine::StateTransport transport{state};
  engine::PlayerEnvironment environment() { return {sink, transport, state, dither, published}; }
};

// The samples of one play request; right is empty for mono.
struct SampleBlock {
  std::vector<engine::fixed_t> left, right;
  std::int32_t frames() const { return std::int32_t(left.size()); }
  engine::PlayRequest request(std::int32_t quantize_mode,
                              engine::OutputStats* stats = nullptr) const {
    return {frames(), {left.data(), right.empty() ? nullptr : right.data()}, quantize_mode, stats};
  }
};

// A 32-byte area for an answer in text, with guard bytes behind it.
struct GuardedBuffer {
  static constexpr unsigned char kFill = 0xA5;
  char bytes[48];
  GuardedBuffer();
  char* data() { return bytes; }
  intptr_t arg() { return reinterpret_cast<intptr_t>(bytes); }
  std::string text() const;
  // Nothing written past the first limit bytes.
  bool untouched_from(std::size_t limit) const;
};

// A description as the name of a parameterized test: blanks become underscores.
std::string case_name(std::string_view what);
// Names each case of a parameterized suite by its name (or what) field.
struct CaseName {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    if constexpr (requires { info.param.name; })
      return case_name(info.param.name);
    else
      return case_name(info.param.what);
  }
};

// Sends what this process writes to file descriptor fd into a temporary file until
// destroyed or text() is called.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  // What was written so far; the capture goes on.
  std::string so_far() const;
  // Ends the capture and answers everything written.
  std::string text();

 private:
  void restore();
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};

// Environment changes for a child: a value replaces the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
// This process's environment with changes, as "NAME=value" entries for a child.
std::vector<std::string> environment_with(const EnvChanges& env);
// The built raved3 program as a child process.
RunResult run_program(const std::vector<std::string>& args,  // arguments after "raved3"
                      const EnvChanges& env = {});
// Runs program with argv (argv[0] included) as a child without a shell: standard input is
// /dev/null, both output streams are captured. Throws when it cannot be started.
RunResult spawn(const std::string& program, const std::vector<std::string>& argv,
                const EnvChanges& env = {});

// `raved3 decode OPTIONS -o wav:WAV INPUT`, which must succeed: the WAV file it wrote, the
// reference a session's or a conversion's output is compared with.
Wav decode_to_wav(const std::string& input, const std::string& wav,
                  const std::vector<std::string>& options = {});

// The program as a child whose files may not grow past limit bytes (prlimit). SIGXFSZ is
// ignored here, and so in the child, so that a write past the limit fails with EFBIG. Its
// two output streams go through a pipe, which the limit does not cut: out and err both hold
// everything it wrote.
RunResult run_program_limited(std::size_t limit, const std::vector<std::string>& args,
                              const EnvChanges& env = {});

// While it lives, files this process writes may not grow past bytes; a write beyond fails
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Restores the limit and the SIGXFSZ handler of before.
  ~FileSizeLimit();

 private:
  rlimit saved_{};
  void (*handler_)(int);
};

// This test program again, as a child process with args after its name: what a test whose
// work must happen in another process runs (main() hands it to tests_or_child).
RunResult spawn_self(const std::vector<std::string>& args, const EnvChanges& env = {});
// The main() of a test program that also serves as a child of its own tests: with option
// and operands more arguments it answers child(those arguments), else it runs the tests.
int tests_or_child(int argc, char** argv, std::string_view option, int operands,
                   const std::function<int(const std::vector<std::string>&)>& child);

// From now on this process's memfd_create fails with EPERM (a seccomp filter, as a hardened
// system may have): false where the filter cannot be installed.
bool refuse_memfd_create();

// What a child process of a test found wrong, told on its standard output (which the test
// shows when the child fails): no test macros there, the child has no test to fail.
class ChildReport {
 public:
  void check(bool ok, const std::string& what);
  // Runs body, an exception it throws counting as a failure; prints what failed and answers
  // the child's exit status, 0 when nothing did.
  int run(const std::function<void()>& body);

 private:
  std::string failures_;
};

// Sets (or, with nullopt, removes) environment variables until destruction. SDL reads
// them when a device opens, the engine's trace sink when the engine loads.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars);
  ScopedEnv(const char* name, std::optional<std::string> value) : ScopedEnv({{name, value}}) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// SDL's disk driver writing what it plays into capture; delay_ms shortens its real-time
// pace where timing does not matter.
ScopedEnv disk_audio(const std::string& capture, std::optional<int> delay_ms = std::nullopt);
// SDL's dummy driver: a device that plays into nothing.
ScopedEnv dummy_audio();
// What the disk driver has written into capture so far: nothing before the device opened.
std::vector<std::uint8_t> read_capture(const std::string& capture);
// The bytes of a file from offset on: what the disk driver added since it was last read.
std::vector<std::uint8_t> read_tail(const std::string& path, std::size_t offset);
// 16-bit stereo as one word per frame (the left sample in the low half), so that sound is
// compared frame by frame.
std::vector<std::int32_t> stereo_frames(const std::vector<std::uint8_t>& pcm);
inline std::int16_t left_of(std::int32_t frame) {
  return std::int16_t(std::uint32_t(frame) & 0xFFFF);
}
inline std::int16_t right_of(std::int32_t frame) {
  return std::int16_t(std::uint32_t(frame) >> 16);
}
// The 16-bit stereo frames the disk driver played into capture, less the silence it played
// before and after the sound.
std::vector<std::int32_t> heard_frames(const std::string& capture);
// The largest step from one sample to the next, in either channel, over frames [from, to).
int largest_step(const std::vector<std::int32_t>& frames, std::size_t from, std::size_t to);
// The longest run of silent frames (frame_bytes zero bytes each) strictly between the first
// and the last frame that is not silent, in frames.
std::size_t longest_inner_silence(const std::vector<std::uint8_t>& pcm, std::size_t frame_bytes);

// True while a file of that path is mapped into this process (a loaded library).
bool mapped(const std::string& path);

// A folder of the test's own as $TMPDIR (given without a trailing slash), so that the
// control extracts its engine afresh, at a path that shows in this process's mappings
// exactly while the engine is loaded.
class PrivateTmp {
 public:
  PrivateTmp();
  const std::string& path() const { return dir_.path(); }
  std::string file(std::string_view name) const { return dir_.file(name); }
  std::string engine_folder() const { return dir_.file("DAVEvevuded"); }
  std::string engine_file() const { return dir_.file("DAVEvevuded/vadir3120.zrq"); }
  bool engine_loaded() const { return mapped(engine_file()); }

 private:
  TempDir dir_;  // made under the $TMPDIR of before
  ScopedEnv env_;
};

// A file's identity and modification time: equal only if it was not rewritten.
struct FileId {
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};
FileId file_id(const std::string& path);

}  // namespace raved3::test
