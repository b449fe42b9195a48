// Test fixtures: synthesized audio encoded into MPEG files, and helpers that run the
// player and read back what it wrote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
const std::vector<std::string>& fixture_names();
std::string fixture(std::string_view name);

// The whole content of a file.
std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A RIFF WAVE file as the WAV driver writes it.
struct Wav {
  int channels = 0, rate = 0, bits = 0;
  std::uint32_t riff_size = 0, data_size = 0;
  std::vector<std::uint8_t> data;  // the sample bytes
  std::vector<std::int16_t> samples16() const;
};
Wav read_wav(const std::string& path);

// The player in this process, with stdout and stderr captured.
struct RunResult {
  int status = 0;
  std::string out, err;
};
RunResult run_player(const std::vector<std::string>& args);  // args[0] is the program name
// The built raved3 program as a child process.
RunResult run_program(const std::vector<std::string>& args);  // arguments after "raved3"

}  // namespace raved3::test
