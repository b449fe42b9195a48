// The sound-device driver, and the calls the host's thread makes on the device a session
// has open (pause, resume, reset) through the handle that driver publishes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "output_driver.hpp"
#include "platform/auto_reset_event.hpp"
#include "platform/waveout.hpp"

namespace raved3::engine {

// Audio is packed into two large buffers used in turn: while the device plays one, the other
// fills, so decoding runs about a second ahead of the sound and the session thread sleeps
// only when it comes back to a buffer still playing.
class SoundDeviceDriver : public OutputDriver {
 public:
  explicit SoundDeviceDriver(const DriverContext& context);
  // A device still open (a failed close, a session that never finished) is reset and closed
  // first, so that its notifications never reach buffers that are gone.
  ~SoundDeviceDriver() override;
  SoundDeviceDriver(const SoundDeviceDriver&) = delete;
  SoundDeviceDriver& operator=(const SoundDeviceDriver&) = delete;

  DriverStatus init(const char* path) override;
  DriverStatus config(OutputFormat& format) override;
  DriverStatus play(const PlayRequest& request) override;
  DriverStatus stop(bool discard) override;
  DriverStatus finish() override;
  DriverStatus drop() override;
  bool playing_out(std::chrono::milliseconds wait) override;

 private:
  struct Buffer;
  DriverStatus fail_with(platform::WaveResult result);
  DriverStatus leave_pause();
  DriverStatus submit(Buffer& buffer);
  DriverStatus wait_for(Buffer& buffer);
  DriverStatus submit_and_advance();
  bool ready_to_submit(const Buffer& buffer) const;
  DriverStatus drain();
  DriverStatus close_device();
  Buffer& current();

  DitherStates& dither_;
  const PlayerState& state_;
  std::atomic<platform::WaveHandle>& published_;
  std::unique_ptr<Buffer[]> buffers_;  // two
  int current_buffer_ = 0;             // the buffer being filled
  platform::WaveHandle device_handle_ = 0;
  bool device_open_ = false;
  bool paused_ = false;  // paused by this driver (stop without discard)
  bool events_open_ = false;
  Packer packer_ = nullptr;
  std::uint32_t bytes_per_sample_ = 0;
  std::uint32_t open_rate_ = 0;
  // Frames given to play so far: each buffer carries the count of its first frame, which
  // the device answers for the frame heard (device_position).
  std::int64_t frames_packed_ = 0;
  std::int64_t buffer_first_frame_ = 0;
  // After a drop the first buffers go out short, so that the new sound starts at once:
  // the share of a full buffer the next one is submitted at (1 .. kQuickStart).
  std::uint32_t quick_ = 1;
};

// Pause, restart or reset the device published in handle, if there is one, from any thread.
// The answer is the device layer's result; kWaveInvalidHandle when no device is open (also
// when it closed meanwhile).
platform::WaveResult pause_device(const std::atomic<platform::WaveHandle>& handle);
platform::WaveResult restart_device(const std::atomic<platform::WaveHandle>& handle);
platform::WaveResult reset_device(const std::atomic<platform::WaveHandle>& handle);
platform::WaveResult set_device_volume(const std::atomic<platform::WaveHandle>& handle,
                                       std::int32_t percent);
// Drops what the device holds after a fade-out of fade_ms (a seek placed by the host), and
// the count of the frame heard now (-1: none yet, or no device).
platform::WaveResult drop_device(const std::atomic<platform::WaveHandle>& handle,
                                 std::uint32_t fade_ms);
std::int64_t device_position(const std::atomic<platform::WaveHandle>& handle);

}  // namespace raved3::engine
