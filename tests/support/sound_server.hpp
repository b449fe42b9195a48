// A sound server of a test's own, which the tests of the sound device play on and record
// from: a PulseAudio daemon, or PipeWire with its PulseAudio service and WirePlumber as
// Debian's desktops run them. Either has one null sink, the default, and speaks the
// PulseAudio protocol on a socket of its own, which clients of the test (and its children)
// find through the environment. Everything it reads or writes lies in a temporary folder of
// its own: runtime folder, configuration, state, and for PipeWire a session bus.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.hpp"

namespace raved3::test {

// The program's path on PATH, if it is there.
std::optional<std::string> find_program(const std::string& name);

// A program running beside the test, its standard output into out and its error output
// into err, with env's changes to this process's environment, until stopped. It is told to
// end when the test program ends, so a test that crashes leaves no server behind.
class Background {
 public:
  Background(const std::string& program, std::vector<std::string> argv, const std::string& out,
             const std::string& err = "/dev/null", const EnvChanges& env = {});
  ~Background() { stop(SIGTERM); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Sends signal and waits for the end, killing a program that takes more than 5 s.
  void stop(int signal);
  bool running() const;

 private:
  pid_t pid_ = 0;
};

enum class SoundServerKind { kPulseAudio, kPipeWire };

// The kind the tests run on: RAVED3_TEST_SOUND_SERVER, "pulseaudio" (or unset) or
// "pipewire"; ctest runs the sound-server tests once with each. Throws for another name.
// PipeWire's graph runs at the smallest quantum its streams ask for, 256 frames with the
// recorder's 10 ms; RAVED3_TEST_PIPEWIRE_MIN_QUANTUM=2048 holds it at the quantum a stream
// of raved3 alone gets on a desktop (the recorder then reads the sink a quantum at a time).
SoundServerKind sound_server_kind();

class SoundServer {
 public:
  static constexpr const char* kSink = "raved3_test";

  SoundServer() : SoundServer(sound_server_kind()) {}
  explicit SoundServer(SoundServerKind kind);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Empty when the server runs, else which programs are not installed. A server that is
  // installed but does not start throws from the constructor.
  const std::string& missing() const { return missing_; }
  std::string file(std::string_view name) const { return dir_.file(name); }
  // The server's runtime folder, where a desktop session's clients find its socket
  // (pulse/native) when nothing names it.
  const std::string& runtime_dir() const { return dir_.path(); }
  // Stops the server at once (SIGKILL), as a crash would: PulseAudio's daemon, or PipeWire's
  // graph, whose PulseAudio service stays and ends its streams (the connection closing, as
  // PulseAudio's does, is the other case).
  void kill_server();

  // Records what the sink plays while it lives; bytes() is what it has so far.
  class Recording {
   public:
    explicit Recording(const SoundServer& server);
    std::vector<std::uint8_t> bytes() const { return read_file(path_); }
    // How much is recorded now: what reading it all takes leaves this moment behind.
    std::size_t size() const { return std::size_t(std::filesystem::file_size(path_)); }
    std::vector<std::uint8_t> stop();

   private:
    std::string path_;
    Background recorder_;
  };

 private:
  void start_pulseaudio();
  void start_pipewire();
  // Waits until the server answers with the null sink as its default; throws, with the end
  // of the server's logs, if it does not within 20 s.
  void wait_for_sink(const std::string& pactl);
  // The changes of the environment that the server's programs run with.
  EnvChanges daemon_environment() const;

  TempDir dir_;
  SoundServerKind kind_;
  ScopedEnv env_;
  std::string recorder_;
  std::string missing_;
  std::vector<std::unique_ptr<Background>> processes_;  // in the order they started
  Background* server_process_ = nullptr;                // the one kill_server() ends
};

}  // namespace raved3::test
