// The sound-device driver. Audio is packed into two large buffers used in turn: while the
// device plays one, the other fills, so decoding runs about a second ahead of the sound
// and the session thread sleeps only when it comes back to a buffer still playing.
#include "waveout_driver.hpp"

#include <algorithm>
#include <cstdint>

#include "control/player_state.hpp"
#include "output_driver.hpp"
#include "platform/auto_reset_event.hpp"
#include "player/player.hpp"
#include "sample_convert.hpp"

namespace raved3::engine {

std::atomic<platform::WaveHandle> published_device_handle{0};

namespace {

using platform::kWaveOk;
using platform::WaveHandle;
using platform::WaveResult;

// One second of 48000 Hz stereo at 4 bytes per sample.
constexpr std::uint32_t kBufferBytes = 384000;

// The largest block play is given: a resampled frame (8000 Hz to 48000 Hz) of two
// channels. A buffer is submitted once another such block might not fit.
constexpr std::uint32_t kLargestBlockSamples = 2 * std::uint32_t(kResampleAreaSamples);

struct WaveBuffer {
  platform::WaveHeader header;
  // Static like the data area: the device may still signal it after a failed close.
  platform::AutoResetEvent done_event;
  bool event_open = false;
  bool queued = false;     // submitted and not yet reclaimed
  std::uint32_t fill = 0;  // bytes packed into data
  std::uint8_t data[kBufferBytes];
};

struct PackerChoice {
  int bits;
  Packer packer;
};

constexpr PackerChoice kPackers[] = {
    {8, pack_u8}, {16, pack_s16le}, {24, pack_s24le}, {32, pack_s32le}};

// One sound device per engine; no allocation after load.
struct WaveoutState {
  WaveBuffer buffers[2];
  int current_buffer = 0;  // the buffer being filled
  WaveHandle device_handle = 0;
  bool device_open = false;
  bool paused = false;  // paused by this driver (stop without discard)
  Packer packer = nullptr;
  std::uint32_t bytes_per_sample = 0;
  std::uint32_t open_rate = 0;
  char error_text[256] = {};
};

WaveoutState state;

WaveBuffer& current() { return state.buffers[state.current_buffer]; }

int fail(const char* text) {
  driver_error_text = text;
  return -1;
}

// The layer's text for a failed call.
int fail_with(WaveResult result) {
  if (platform::wave_error_text(result, state.error_text, sizeof state.error_text) != kWaveOk)
    return fail("error getting error text");
  return fail(state.error_text);
}

// The device's notification; only signals, since it may run on the audio thread.
void on_device(WaveHandle, platform::WaveMessage message, std::uintptr_t,
               platform::WaveHeader* header) {
  if (message != platform::kWaveDone) return;
  reinterpret_cast<WaveBuffer*>(header->user)->done_event.set();
}

int leave_pause() {
  if (!state.paused) return 0;
  if (const WaveResult result = platform::wave_restart(state.device_handle))
    return fail_with(result);
  state.paused = false;
  return 0;
}

int submit(WaveBuffer& buffer) {
  platform::WaveHeader& header = buffer.header;
  header.data = buffer.data;
  header.length = buffer.fill;
  header.user = reinterpret_cast<std::uintptr_t>(&buffer);
  header.flags = 0;
  if (const WaveResult result = platform::wave_prepare(state.device_handle, &header))
    return fail_with(result);
  if (const WaveResult result = platform::wave_write(state.device_handle, &header))
    return fail_with(result);
  buffer.queued = true;
  return 0;
}

// Reclaims a queued buffer once the device is done with it.
int wait_for(WaveBuffer& buffer) {
  if (!buffer.queued) return 0;
  if (!buffer.event_open) return fail("wait failed");
  switch (buffer.done_event.wait()) {
    case platform::AutoResetEvent::Wait::kSignalled: break;
    case platform::AutoResetEvent::Wait::kTimeout: return fail("wait timeout");
    default: return fail("wait failed");
  }
  buffer.queued = false;
  if (const WaveResult result = platform::wave_unprepare(state.device_handle, &buffer.header))
    return fail_with(result);
  return 0;
}

// Submits the current buffer and moves on to the other one, which is reclaimed when the
// next block is packed.
int submit_and_advance() {
  const int result = submit(current());
  state.current_buffer = (state.current_buffer + 1) % 2;
  current().fill = 0;
  return result;
}

// Whether the buffer may not take another largest block.
bool ready_to_submit(const WaveBuffer& buffer) {
  const std::uint64_t second = std::uint64_t(state.open_rate) * state.bytes_per_sample * 2;
  const std::uint64_t limit = std::min<std::uint64_t>(second, kBufferBytes);
  return buffer.fill + std::uint64_t(state.bytes_per_sample) * kLargestBlockSamples > limit;
}

// Plays what is packed and waits until both buffers are back. Every step runs even after
// a failure.
int drain() {
  bool ok = leave_pause() == 0;
  if (current().fill != 0 && submit(current()) != 0) ok = false;
  if (wait_for(state.buffers[0]) != 0) ok = false;
  if (wait_for(state.buffers[1]) != 0) ok = false;
  current().fill = 0;
  return ok ? 0 : -1;
}

int close_device() {
  state.device_open = false;
  if (const WaveResult result = platform::wave_close(state.device_handle)) return fail_with(result);
  published_device_handle.store(0, std::memory_order_release);
  return 0;
}

int init() {
  state.device_open = false;
  for (WaveBuffer& buffer : state.buffers) {
    buffer.done_event.clear();
    buffer.event_open = true;
    buffer.queued = false;
    buffer.fill = 0;
  }
  state.current_buffer = 0;
  return 0;
}

int config(DriverRequest& request) {
  int bits = request.bit_depth / 8 * 8;
  if (bits <= 0) bits = 16;
  if (bits > 32) bits = 32;

  if (state.device_open) {
    if (drain() != 0) return -1;
    close_device();  // a failed close is reported, but the new format is opened anyway
  }

  platform::WaveFormat format;
  format.format_tag = platform::kWaveFormatPcm;
  format.channels = std::uint16_t(request.channels);
  format.samples_per_sec = std::uint32_t(request.sample_rate);
  format.block_align = std::uint16_t(request.channels * bits / 8);
  format.avg_bytes_per_sec = format.block_align * format.samples_per_sec;
  format.bits_per_sample = std::uint16_t(bits);
  WaveHandle handle = 0;
  // The device number is read at every open, so a new choice applies from the next config.
  if (const WaveResult result =
          platform::wave_open(&handle, load(player_state.waveout), format, on_device, 0))
    return fail_with(result);

  state.device_handle = handle;
  state.device_open = true;
  published_device_handle.store(handle, std::memory_order_release);
  request.bit_depth = bits;
  for (const PackerChoice& choice : kPackers)
    if (choice.bits == bits) state.packer = choice.packer;
  state.bytes_per_sample = std::uint32_t(bits / 8);
  state.open_rate = std::uint32_t(request.sample_rate);
  return 0;
}

// Packs the block into the buffers, never past the end of one: a block larger than the
// room left continues in the other buffer.
int play(const DriverRequest& request) {
  if (!state.device_open) return fail_with(platform::kWaveInvalidHandle);
  if (leave_pause() != 0) return -1;

  const fixed_t* left = request.samples[0];
  const fixed_t* right = request.samples[1];
  const std::uint32_t frame_bytes = state.bytes_per_sample * (right != nullptr ? 2 : 1);
  std::int32_t remaining = left != nullptr ? std::max(request.sample_count, 0) : 0;
  do {
    WaveBuffer& buffer = current();
    if (buffer.fill == 0 && wait_for(buffer) != 0) return -1;
    const auto room = std::int32_t((kBufferBytes - buffer.fill) / frame_bytes);
    const std::int32_t count = std::min(remaining, room);
    buffer.fill += std::uint32_t(state.packer(buffer.data + buffer.fill, count, left, right,
                                              request.quantize_mode, request.stats));
    remaining -= count;
    left += count;
    if (right != nullptr) right += count;
    if (ready_to_submit(buffer) && submit_and_advance() != 0) return -1;
  } while (remaining > 0);
  return 0;
}

int stop(const DriverRequest& request) {
  if (request.discard) {
    // The device returns every queued buffer; what is packed but not submitted is dropped.
    const WaveResult result = platform::wave_reset(state.device_handle);
    current().fill = 0;
    return result == kWaveOk ? 0 : fail_with(result);
  }
  if (state.paused) return 0;
  if (const WaveResult result = platform::wave_pause(state.device_handle)) return fail_with(result);
  state.paused = true;
  return 0;
}

int finish() {
  bool ok = true;
  if (state.device_open) {
    if (drain() != 0) ok = false;
    if (close_device() != 0) ok = false;
  }
  bool events_closed = true;
  for (WaveBuffer& buffer : state.buffers) {
    if (!buffer.event_open) events_closed = false;
    buffer.event_open = false;
  }
  if (!events_closed && ok) {
    driver_error_text = "failed to close synchronization object";
    ok = false;
  }
  return ok ? 0 : -1;
}

WaveResult on_published(WaveResult (*call)(WaveHandle)) {
  const WaveHandle handle = published_device_handle.load(std::memory_order_acquire);
  return handle != 0 ? call(handle) : platform::kWaveInvalidHandle;
}

}  // namespace

int audio_waveout(DriverRequest& request) {
  driver_error_text = nullptr;
  switch (request.command) {
    case kDriverInit: return init();
    case kDriverConfig: return config(request);
    case kDriverPlay: return play(request);
    case kDriverStop: return stop(request);
    case kDriverFinish: return finish();
    default: return 0;
  }
}

WaveResult waveout_pause() { return on_published(platform::wave_pause); }
WaveResult waveout_restart() { return on_published(platform::wave_restart); }
WaveResult waveout_reset() { return on_published(platform::wave_reset); }

}  // namespace raved3::engine
