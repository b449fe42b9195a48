// The output driver interface: one entry function per driver, five commands.
#pragma once

#include <cstdint>

namespace raved3::engine {

// Signed 4.28 fixed point, libmad's sample format: 1.0 is 0x10000000.
using fixed_t = std::int32_t;

inline constexpr fixed_t kFixedOne = 0x10000000;
inline constexpr fixed_t kFixedMax = kFixedOne - 1;  // largest value that passes unclipped
inline constexpr fixed_t kFixedMin = -kFixedOne;     // smallest value that passes unclipped

enum DriverCommand : std::int32_t {
  kDriverInit = 0,
  kDriverConfig = 1,
  kDriverPlay = 2,
  kDriverStop = 3,
  kDriverFinish = 4,
};

// Clipping and peak statistics, owned by the player and updated by the packers.
struct OutputStats {
  std::uint32_t clipped = 0;  // samples that were clipped
  fixed_t overshoot = 0;      // largest excess beyond MAX or below MIN
  fixed_t peak = 0;           // largest magnitude about to be quantized, after clipping
};

struct DriverRequest {
  std::int32_t command = kDriverInit;
  // init
  const char* path = nullptr;
  // config: in and out, the driver may change all three
  std::int32_t channels = 0;
  std::int32_t sample_rate = 0;
  std::int32_t bit_depth = 0;  // 0: the driver's choice
  // play
  std::int32_t sample_count = 0;                   // samples per channel
  const fixed_t* samples[2] = {nullptr, nullptr};  // left, right (null for mono)
  std::int32_t quantize_mode = 1;                  // 0 round, 1 dither
  OutputStats* stats = nullptr;
  // stop
  bool discard = false;
};

using OutputDriver = int (*)(DriverRequest& request);

// Stores the command code and clears that command's fields.
void request_init(DriverRequest& request, std::int32_t command);

// The text a failing driver command leaves, or null. A leading ':' names a failed C
// library file operation; ':' alone means the output path could not be opened.
extern const char* driver_error_text;

// Chooses the driver for an output path. A null reference selects the sound device.
// On a "type:" match the referenced path is advanced past the prefix.
OutputDriver find_output_driver(const char** path);

int audio_waveout(DriverRequest& request);
int audio_wave(DriverRequest& request);
int audio_aif(DriverRequest& request);
int audio_au(DriverRequest& request);
int audio_rawpcm(DriverRequest& request);
int audio_cdda(DriverRequest& request);
int audio_discard(DriverRequest& request);

}  // namespace raved3::engine
