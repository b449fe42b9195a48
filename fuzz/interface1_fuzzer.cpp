// Arbitrary command texts and arguments through the engine's command entry, with the
// engine loaded as applications load it. The input is a file (played or converted by the
// sessions the script starts) and a script of calls:
//   [2 bytes: file length n][n bytes: file][calls...]
// Each call is one byte choosing the command (a known name, or an arbitrary text that
// follows), then its arguments: texts where the command takes texts, 32-bit integers where
// it takes integers, a 32-byte output area where it writes one. After the script every
// session is closed; one that does not end within the deadline is a hang.
#include <dlfcn.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "interface1_commands.hpp"
#include "scratch.hpp"

namespace {

// As the engine's header declares it; the header itself also declares the engine's pause(),
// which this file's C library headers declare differently.
using Interface1 = std::int32_t (*)(const char* command, intptr_t arg2, intptr_t arg3,
                                    intptr_t arg4);
Interface1 entry = nullptr;

using raved3::fuzz::Arg;
using raved3::fuzz::Command;
using raved3::fuzz::kCommandCount;
using raved3::fuzz::kCommands;
using raved3::fuzz::kKnownChoices;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::int32_t integer() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t(byte()) << (8 * i);
    return std::int32_t(value);
  }
  // A NUL-terminated text of the input (at most 300 bytes, so the engine's 255-byte
  // copies are exercised), or, when the first byte says so, one of the texts a session
  // needs to do something: the file, an output option, an option.
  std::string text() {
    const std::uint8_t kind = byte();
    switch (kind) {
      case 0: return raved3::fuzz::scratch_file("in.mp3");
      case 1: return "-owav:" + raved3::fuzz::scratch_file("out.wav");
      case 2: return "-onull:";
      case 3: return "raved3e";
      default: break;
    }
    std::string result;
    while (!done() && result.size() < 300) {
      const char c = char(byte());
      if (c == '\0') break;
      result += c;
    }
    return confine(result);
  }
  std::size_t take(std::size_t n) {
    const std::size_t start = pos_;
    pos_ = std::min(size_, pos_ + n);
    return start;
  }

 private:
  // Session texts are paths and options: keep whatever they name inside the scratch
  // directory, so no input can write or remove a file elsewhere.
  static std::string confine(std::string text) {
    for (char& c : text)
      if (c == '/') c = '_';
    return text;
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void close_every_session() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (entry("bstatus", 0, 0, 0) != 0) {
    entry("setcontrolplayer", 0, 0, 0);
    entry("bclose", 0, 0, 0);
    if (Clock::now() > deadline) __builtin_trap();  // a session that cannot be ended
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // What the script set for the sessions after it goes back, so that each input plays alone.
  entry("clearqueue", 0, 0, 0);
  entry("setgapless", 0, 0, 0);
  entry("setreplaygain", 0, 0, 0);
  entry("setvolume", 100, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const char* library = std::getenv("RAVED3_ENGINE_LIBRARY");
  if (library == nullptr) library = RAVED3_ENGINE_LIBRARY;
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "interface1_fuzzer: %s\n", dlerror());
    std::abort();
  }
  entry = reinterpret_cast<Interface1>(dlsym(handle, "interface1"));
  if (entry == nullptr) std::abort();
  // Relative names the sessions are given resolve inside the scratch directory.
  std::filesystem::current_path(raved3::fuzz::scratch_dir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::size_t length = in.byte() | std::size_t(in.byte()) << 8;
  const std::size_t start = in.take(length);
  raved3::fuzz::write_bytes(raved3::fuzz::scratch_file("in.mp3"), data + start,
                            std::min(length, size - start));

  std::int32_t last_queued = 0;
  for (int calls = 0; !in.done() && calls < 64; ++calls) {
    const std::uint8_t choice = in.byte();
    std::string name;
    std::array<Arg, 3> kinds{};
    if (choice < kKnownChoices) {
      const Command& command = kCommands[choice % kCommandCount];
      name = command.name;
      kinds = command.args;
    } else {
      name = in.text();
    }
    std::array<std::string, 3> texts;
    std::array<std::array<char, 40>, 3> buffers;
    for (auto& buffer : buffers) buffer.fill('\x55');
    std::array<intptr_t, 3> args{};
    for (std::size_t i = 0; i < 3; ++i) {
      switch (kinds[i]) {
        case Arg::kNone: break;
        case Arg::kText:
          texts[i] = in.text();
          args[i] = reinterpret_cast<intptr_t>(texts[i].c_str());
          break;
        case Arg::kInt: args[i] = in.integer(); break;
        case Arg::kBuffer:
          args[i] = reinterpret_cast<intptr_t>(buffers[i].data());
          break;
        case Arg::kSize: args[i] = 32; break;
        case Arg::kTarget: {
          // Milliseconds or samples within the first seconds, or anything.
          const std::uint8_t scale = in.byte();
          args[i] = scale < 200 ? intptr_t(in.byte()) * 97 : in.integer();
          break;
        }
        case Arg::kSession: {
          const std::uint8_t back = in.byte();
          args[i] = back < 200 ? entry("sessionnumber", 0, 0, 0) - back % 4 : in.integer();
          break;
        }
        case Arg::kQueued: {
          const std::uint8_t back = in.byte();
          args[i] = back < 200 ? last_queued - back % 4 : in.integer();
          break;
        }
      }
    }
    const std::int32_t answer = entry(name.c_str(), args[0], args[1], args[2]);
    if (name == "queuefile" && answer > 0) last_queued = answer;
    for (const auto& buffer : buffers)  // at most 32 bytes are ever written
      for (std::size_t j = 32; j < buffer.size(); ++j)
        if (buffer[j] != '\x55') __builtin_trap();
  }
  close_every_session();
  return 0;
}
