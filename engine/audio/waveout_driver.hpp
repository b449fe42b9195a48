// The sound device as the engine's control layer sees it: the handle the wave-out driver
// publishes while its device is open, and the transport calls that act on it directly
// from the host's thread.
#pragma once

#include <atomic>

#include "platform/waveout.hpp"

namespace raved3::engine {

// The wave-out driver's open device; 0 while none is open. Any thread may read it: a
// call on a handle that was closed meanwhile is a harmless kWaveInvalidHandle.
extern std::atomic<platform::WaveHandle> published_device_handle;

// Pause, restart or reset the published device, if there is one. The answer is the
// layer's result; kWaveInvalidHandle when no device is open.
platform::WaveResult waveout_pause();
platform::WaveResult waveout_restart();
platform::WaveResult waveout_reset();

}  // namespace raved3::engine
