// The sound-device driver. This build has no device layer yet, so every command fails
// honestly rather than pretending to play.
#include "output_driver.hpp"

namespace raved3::engine {

int audio_waveout(DriverRequest& request) {
  driver_error_text = nullptr;
  if (request.command < kDriverInit || request.command > kDriverFinish) return 0;
  driver_error_text = "no sound device support in this build";
  return -1;
}

}  // namespace raved3::engine
