// Arbitrary bytes as an MPEG audio file through a whole conversion session. The first two
// bytes choose the output type and a set of options; the rest is the file. A WAV file must
// come out whole whatever the input: its RIFF and data sizes agree with its length. Each
// input is converted twice, by the decode loop alone and with three workers: the files and
// the messages must be the same.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "player/standalone_player.hpp"
#include "scratch.hpp"

namespace {

using raved3::fuzz::scratch_file;

struct OutputChoice {
  const char* type;
  const char* file;
};
constexpr std::array<OutputChoice, 6> kOutputs{{
    {"wav", "out.wav"}, {"null", nullptr}, {"aiff", "out.aif"},
    {"au", "out.au"},   {"raw", "out.raw"}, {"cdda", "out.cdr"},
}};

// Option families, one bit of the second byte each.
constexpr std::array<const char*, 8> kFlags{
    "-d", "--downsample", "-m", "-1", "-i", "-S", "-2", "-v",
};
// Options with a value, chosen by the first byte's upper bits.
constexpr std::array<const char*, 16> kValued{
    nullptr,        "-b8",          "-b24",      "-b32",         "-a-6",          "-a+20",
    "--fade-in",    "--fade-in=0:00.001",        "-s0:00.05",    "-s-0:00.1",     "-t0:00.2",
    "-r2",          "-z",           "-b16",      "-t0:00.000001", "-s1:00",
};

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

void check_wav(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return;  // no output for an input that failed early
  std::uint8_t header[44];
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  struct stat st {};
  fstat(fileno(file), &st);
  std::fclose(file);
  if (got == 0) return;
  if (got < sizeof header) __builtin_trap();  // a torn header
  // An odd data chunk is followed by a pad byte.
  const std::uint64_t size = std::uint64_t(st.st_size);
  const std::uint64_t data = le32(header + 40);
  if (le32(header + 4) != size - 8 || data + (data & 1) != size - 44) __builtin_trap();
}

// What one conversion left: the file and everything the player wrote.
struct Outcome {
  std::string messages;
  std::string file;
  int status = 0;
  bool operator==(const Outcome&) const = default;
};

class KeepingSink : public raved3::engine::MessageSink {
 public:
  void write(raved3::engine::Stream stream, std::string_view bytes, bool) override {
    text += stream == raved3::engine::Stream::kOut ? "1" : "2";
    text += bytes;
  }
  std::string text;
};

std::string contents(const std::string& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
      bytes.append(block, got);
    std::fclose(file);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const OutputChoice& output = kOutputs[data[0] % kOutputs.size()];
  const char* valued = kValued[data[0] >> 4];
  const std::uint8_t flags = data[1];

  const std::string input = scratch_file("in.mp3");
  raved3::fuzz::write_bytes(input, data + 2, size - 2);
  std::string out_path = output.file ? scratch_file(output.file) : std::string();
  if (!out_path.empty()) std::remove(out_path.c_str());

  std::vector<std::string> args{"raved3e", "-o" + std::string(output.type) + ":" + out_path};
  if (!(flags & 0x80)) args.emplace_back("-Q");  // else verbose: tags, status, summary
  for (std::size_t bit = 0; bit < kFlags.size(); ++bit)
    if (flags & (1u << bit)) args.emplace_back(kFlags[bit]);
  if (valued) args.emplace_back(valued);
  args.push_back(input);

  Outcome outcomes[2];
  for (const int jobs : {1, 3}) {
    std::vector<std::string> run = args;
    run.push_back("--jobs=" + std::to_string(jobs));
    std::vector<char*> argv;
    for (std::string& arg : run) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (!out_path.empty()) std::remove(out_path.c_str());
    KeepingSink sink;
    raved3::engine::StandalonePlayer player(sink);
    Outcome& outcome = outcomes[jobs == 1 ? 0 : 1];
    outcome.status = player.run(int(run.size()), argv.data());
    outcome.messages = sink.text;
    if (!out_path.empty()) outcome.file = contents(out_path);
    if (std::strcmp(output.type, "wav") == 0) check_wav(out_path);
  }
  // The debug lines name the arguments: the job count is the last one, never shown.
  if (!(outcomes[0] == outcomes[1])) __builtin_trap();
  return 0;
}
