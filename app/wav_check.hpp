// The check of a WAV file that a conversion wrote: the control reports no failure of its
// own, so the program reads the header back and compares its sizes with the file's.
#pragma once

#include <cstdint>
#include <string>

namespace raved3::app {

struct WavCheck {
  bool ok = false;
  std::string problem;  // why the file is not a complete WAV file, when !ok
  std::uint64_t file_bytes = 0;
  std::uint64_t data_bytes = 0;
  int channels = 0;
  int sample_rate = 0;
  int bits = 0;
  double seconds() const;  // the length of the audio
};

WavCheck check_wav(const std::string& path);

}  // namespace raved3::app
