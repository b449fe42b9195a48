// The output driver interface: each driver is an object with the five operations the player
// sends it, in this order: init once, config before the first play and whenever the stream's
// channel count or rate changes, play once per decoded block, stop while paused or when told
// to drop what is queued, finish once at the end. Every operation answers a DriverStatus.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/waveout.hpp"
#include "sample_convert.hpp"
#include "samples.hpp"
#include "state/player_state.hpp"

namespace raved3::engine {

// What a driver operation answers. A failed C library file operation carries its name
// ("fwrite"; empty when opening the output path failed) and the errno it left, so that the
// report can name the file and the system's reason; any other failure carries its own text.
struct DriverStatus {
  enum class Code { kOk, kSystemError, kFailed };
  Code code = Code::kOk;
  int error = 0;     // errno of a failed system operation
  std::string text;  // the operation's name (kSystemError), or what failed (kFailed)

  bool ok() const { return code == Code::kOk; }
  static DriverStatus success() { return {}; }
  // errno is read here, right after the operation that failed.
  static DriverStatus system(std::string operation, int error = errno) {
    return {Code::kSystemError, error, std::move(operation)};
  }
  static DriverStatus failure(std::string text) { return {Code::kFailed, 0, std::move(text)}; }
};

// The format config negotiates: the player asks, the driver writes back what it gives.
struct OutputFormat {
  std::int32_t channels = 0;     // 1 or 2
  std::int32_t sample_rate = 0;  // Hz
  std::int32_t bit_depth = 0;    // bits per sample; 0 leaves the choice to the driver
};

// One block of decoded audio for play.
struct PlayRequest {
  std::int32_t sample_count = 0;                   // samples per channel
  const fixed_t* samples[2] = {nullptr, nullptr};  // left, right (null for mono)
  std::int32_t quantize_mode = kQuantizeDither;
  OutputStats* stats = nullptr;  // the player's statistics
};

class OutputDriver {
 public:
  virtual ~OutputDriver() = default;
  // path: the destination after any "type:" prefix; null when none was given.
  virtual DriverStatus init(const char* path) = 0;
  virtual DriverStatus config(OutputFormat& format) = 0;
  virtual DriverStatus play(const PlayRequest& request) = 0;
  // discard false pauses the output; true drops what is queued, and no play follows.
  virtual DriverStatus stop(bool discard) = 0;
  virtual DriverStatus finish() = 0;
  // A seek: drops what is queued and not heard yet (a fade-out the host began is kept), so
  // that what play is given next is heard at once. Files keep everything.
  virtual DriverStatus drop() { return DriverStatus::success(); }
  // The last sound plays out: what is packed goes out, and this waits up to `wait` for the
  // output to play some of it. True while it still holds sound; files hold none.
  virtual bool playing_out(std::chrono::milliseconds /*wait*/) { return false; }
};

// What a driver is made with besides its requests: the dither records it quantizes with,
// the host's choices for the sound device (its number and volume, read at every open), and
// the place where the open device's handle is published for the host's pause, resume, reset
// and volume.
struct DriverContext {
  DitherStates& dither;
  const PlayerState& state;
  std::atomic<platform::WaveHandle>& published_device;
};

enum class DriverKind { kSoundDevice, kWave, kAiff, kSunAudio, kRawPcm, kCdAudio, kDiscard };

// Chooses the driver for an output path: a "type:" prefix (the path then advances past
// it), "/dev/null", another "/dev/" path (the sound device), or the file's extension.
// A null reference selects the sound device; nothing found answers nullopt.
std::optional<DriverKind> find_output_driver(const char** path);

std::unique_ptr<OutputDriver> make_driver(DriverKind kind, const DriverContext& context);

}  // namespace raved3::engine
