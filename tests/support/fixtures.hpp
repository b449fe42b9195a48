// Test fixtures: synthesized audio encoded into MPEG files, and helpers that run the
// player and read back what it wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "player/standalone_player.hpp"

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
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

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

// What a player writes, kept per stream exactly as a terminal would get it; safe to read
// while the player runs on another thread.
class CaptureSink : public engine::MessageSink {
 public:
  void write(engine::Stream stream, std::string_view bytes, bool status) override;
  std::string out() const;
  std::string err() const;

 private:
  mutable std::mutex mutex_;
  std::string out_, err_;
};

// A player in this process, as `raved3 decode` runs one, with its streams kept. Its state
// (requests and published statistics) and dither records carry over from run to run, and a
// test may place requests in state() while a run goes on on another thread.
class TestPlayer {
 public:
  RunResult run(const std::vector<std::string>& args);  // args[0] is the program name
  engine::PlayerState& state() { return player_.state; }
  engine::StandalonePlayer& player() { return player_; }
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

// A result's status and both streams, for failure messages.
std::string describe(const RunResult& r);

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

// The built raved3 program as a child process.
RunResult run_program(const std::vector<std::string>& args);  // arguments after "raved3"
// Environment changes for a child: a value replaces the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
// Runs program with argv (argv[0] included) as a child without a shell: standard input is
// /dev/null, both output streams are captured. Throws when it cannot be started.
RunResult spawn(const std::string& program, const std::vector<std::string>& argv,
                const EnvChanges& env = {});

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

// True while a file of that path is mapped into this process (a loaded library).
bool mapped(const std::string& path);

// A file's identity and modification time: equal only if it was not rewritten.
struct FileId {
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};
FileId file_id(const std::string& path);

}  // namespace raved3::test
