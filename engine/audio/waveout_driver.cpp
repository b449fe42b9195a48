// The sound-device driver over the wave-out layer.
#include "waveout_driver.hpp"

#include <algorithm>
#include <cstdint>

#include "resampler.hpp"
#include "sample_convert.hpp"

namespace raved3::engine {

namespace {

using platform::kWaveOk;
using platform::WaveHandle;
using platform::WaveResult;

// One second of 48000 Hz stereo at 4 bytes per sample.
constexpr std::uint32_t kBufferBytes = 384000;

// The largest block play is given: a resampled frame of two channels. A buffer is
// submitted once another such block might not fit.
constexpr std::uint32_t kLargestBlockSamples = 2 * std::uint32_t(kResampleAreaSamples);

// After a drop the first buffer goes out at a sixteenth of a second's audio, the next at a
// quarter, then whole: each is decoded long before the one before has played.
constexpr std::uint32_t kQuickStart = 16;

struct PackerChoice {
  int bits;
  Packer packer;
};

constexpr PackerChoice kPackers[] = {
    {8, pack_u8}, {16, pack_s16le}, {24, pack_s24le}, {32, pack_s32le}};

// The device's notification; only signals, since it may run on the audio thread.
void on_device(WaveHandle, platform::WaveMessage message, std::uintptr_t,
               platform::WaveHeader* header);

}  // namespace

struct SoundDeviceDriver::Buffer {
  platform::WaveHeader header;
  platform::AutoResetEvent done_event;
  bool queued = false;     // submitted and not yet reclaimed
  std::uint32_t fill = 0;  // bytes packed into data
  std::uint8_t data[kBufferBytes];
};

namespace {

void on_device(WaveHandle, platform::WaveMessage message, std::uintptr_t,
               platform::WaveHeader* header) {
  if (message != platform::kWaveDone) return;
  reinterpret_cast<platform::AutoResetEvent*>(header->user)->set();
}

}  // namespace

SoundDeviceDriver::SoundDeviceDriver(const DriverContext& context)
    : dither_(context.dither),
      state_(context.state),
      published_(context.published_device),
      buffers_(std::make_unique_for_overwrite<Buffer[]>(2)) {
}  // the data areas are filled before use

SoundDeviceDriver::~SoundDeviceDriver() {
  // A close that failed left the device open with our buffers queued.
  if (device_handle_ == 0) return;
  platform::wave_reset(device_handle_);
  if (platform::wave_close(device_handle_) == kWaveOk) {
    WaveHandle mine = device_handle_;
    published_.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
  }
}

SoundDeviceDriver::Buffer& SoundDeviceDriver::current() { return buffers_[current_buffer_]; }

// The layer's text for a failed call.
DriverStatus SoundDeviceDriver::fail_with(WaveResult result) {
  char text[256];
  if (platform::wave_error_text(result, text, sizeof text) != kWaveOk)
    return DriverStatus::failure("error getting error text");
  return DriverStatus::failure(text);
}

DriverStatus SoundDeviceDriver::leave_pause() {
  if (!paused_) return DriverStatus::success();
  if (const WaveResult result = platform::wave_restart(device_handle_)) return fail_with(result);
  paused_ = false;
  return DriverStatus::success();
}

DriverStatus SoundDeviceDriver::submit(Buffer& buffer) {
  platform::WaveHeader& header = buffer.header;
  header.data = buffer.data;
  header.length = buffer.fill;
  header.user = reinterpret_cast<std::uintptr_t>(&buffer.done_event);
  header.flags = 0;
  header.position = buffer_first_frame_;
  buffer_first_frame_ = frames_packed_;
  if (const WaveResult result = platform::wave_prepare(device_handle_, &header))
    return fail_with(result);
  if (const WaveResult result = platform::wave_write(device_handle_, &header))
    return fail_with(result);
  buffer.queued = true;
  return DriverStatus::success();
}

// Reclaims a queued buffer once the device is done with it.
DriverStatus SoundDeviceDriver::wait_for(Buffer& buffer) {
  if (!buffer.queued) return DriverStatus::success();
  if (!events_open_) return DriverStatus::failure("wait failed");
  switch (buffer.done_event.wait()) {
    case platform::AutoResetEvent::Wait::kSignalled: break;
    case platform::AutoResetEvent::Wait::kTimeout: return DriverStatus::failure("wait timeout");
    default: return DriverStatus::failure("wait failed");
  }
  buffer.queued = false;
  if (const WaveResult result = platform::wave_unprepare(device_handle_, &buffer.header))
    return fail_with(result);
  return DriverStatus::success();
}

// Submits the current buffer and moves on to the other one, which is reclaimed when the
// next block is packed.
DriverStatus SoundDeviceDriver::submit_and_advance() {
  quick_ /= 4;
  if (quick_ == 0) quick_ = 1;
  DriverStatus status = submit(current());
  current_buffer_ = (current_buffer_ + 1) % 2;
  current().fill = 0;
  return status;
}

// Whether the buffer may not take another largest block.
bool SoundDeviceDriver::ready_to_submit(const Buffer& buffer) const {
  const std::uint64_t second = std::uint64_t(open_rate_) * bytes_per_sample_ * 2;
  const std::uint64_t limit = std::min<std::uint64_t>(second, kBufferBytes);
  if (quick_ > 1) return buffer.fill >= limit / quick_;
  return buffer.fill + std::uint64_t(bytes_per_sample_) * kLargestBlockSamples > limit;
}

// Plays what is packed and waits until both buffers are back. Every step runs even after
// a failure; the answer is the latest failure.
DriverStatus SoundDeviceDriver::drain() {
  DriverStatus latest = leave_pause();
  auto keep = [&](DriverStatus status) {
    if (!status.ok()) latest = std::move(status);
  };
  if (current().fill != 0) keep(submit(current()));
  keep(wait_for(buffers_[0]));
  keep(wait_for(buffers_[1]));
  current().fill = 0;
  return latest;
}

DriverStatus SoundDeviceDriver::close_device() {
  device_open_ = false;
  if (const WaveResult result = platform::wave_close(device_handle_)) return fail_with(result);
  published_.store(0, std::memory_order_release);
  device_handle_ = 0;
  return DriverStatus::success();
}

DriverStatus SoundDeviceDriver::init(const char*) {
  device_open_ = false;
  for (int i = 0; i < 2; ++i) {
    buffers_[i].done_event.clear();
    buffers_[i].queued = false;
    buffers_[i].fill = 0;
  }
  events_open_ = true;
  current_buffer_ = 0;
  return DriverStatus::success();
}

DriverStatus SoundDeviceDriver::config(OutputFormat& request) {
  int bits = request.bit_depth / 8 * 8;
  if (bits <= 0) bits = 16;
  if (bits > 32) bits = 32;

  if (device_open_) {
    if (DriverStatus status = drain(); !status.ok()) return status;
    // A failed close does not stop the reconfiguration, but the old device must not stay
    // open behind the new one: a reset returns whatever it still holds, and the close is
    // tried again.
    if (!close_device().ok()) {
      platform::wave_reset(device_handle_);
      if (platform::wave_close(device_handle_) == kWaveOk) published_.store(0);
    }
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
          platform::wave_open(&handle, load(state_.waveout), format, on_device, 0))
    return fail_with(result);
  // The volume the host chose carries over to every device the session opens.
  platform::wave_set_volume(handle, std::uint32_t(load(state_.volume)));

  device_handle_ = handle;
  device_open_ = true;
  published_.store(handle, std::memory_order_release);
  request.bit_depth = bits;
  for (const PackerChoice& choice : kPackers)
    if (choice.bits == bits) packer_ = choice.packer;
  bytes_per_sample_ = std::uint32_t(bits / 8);
  open_rate_ = std::uint32_t(request.sample_rate);
  return DriverStatus::success();
}

// Packs the block into the buffers, never past the end of one: a block larger than the
// room left continues in the other buffer.
DriverStatus SoundDeviceDriver::play(const PlayRequest& request) {
  if (!device_open_) return fail_with(platform::kWaveInvalidHandle);
  if (DriverStatus status = leave_pause(); !status.ok()) return status;

  const fixed_t* left = request.samples[0];
  const fixed_t* right = request.samples[1];
  const std::uint32_t frame_bytes = bytes_per_sample_ * (right != nullptr ? 2 : 1);
  std::int32_t remaining = left != nullptr ? std::max(request.sample_count, 0) : 0;
  do {
    Buffer& buffer = current();
    if (buffer.fill == 0)
      if (DriverStatus status = wait_for(buffer); !status.ok()) return status;
    const auto room = std::int32_t((kBufferBytes - buffer.fill) / frame_bytes);
    const std::int32_t count = std::min(remaining, room);
    frames_packed_ += count;
    buffer.fill += std::uint32_t(packer_(buffer.data + buffer.fill, count, left, right,
                                         request.quantize_mode, request.stats, dither_));
    remaining -= count;
    left += count;
    if (right != nullptr) right += count;
    if (ready_to_submit(buffer))
      if (DriverStatus status = submit_and_advance(); !status.ok()) return status;
  } while (remaining > 0);
  return DriverStatus::success();
}

DriverStatus SoundDeviceDriver::stop(bool discard) {
  if (discard) {
    // The device returns every queued buffer; what is packed but not submitted is dropped.
    const WaveResult result = platform::wave_reset(device_handle_);
    current().fill = 0;
    buffer_first_frame_ = frames_packed_;
    return result == kWaveOk ? DriverStatus::success() : fail_with(result);
  }
  if (paused_) return DriverStatus::success();
  if (const WaveResult result = platform::wave_pause(device_handle_)) return fail_with(result);
  paused_ = true;
  return DriverStatus::success();
}

DriverStatus SoundDeviceDriver::drop() {
  current().fill = 0;
  buffer_first_frame_ = frames_packed_;
  quick_ = kQuickStart;
  if (!device_open_) return DriverStatus::success();
  if (const WaveResult result = platform::wave_drop(device_handle_, 0)) return fail_with(result);
  return DriverStatus::success();
}

// The buffers go back in the order they went out: the one to fill next went first.
bool SoundDeviceDriver::playing_out(std::chrono::milliseconds wait) {
  if (!device_open_ || !events_open_ || !leave_pause().ok()) return false;
  if (current().fill != 0 && !submit_and_advance().ok()) return false;
  Buffer& oldest = current().queued ? current() : buffers_[(current_buffer_ + 1) % 2];
  if (!oldest.queued) return false;
  switch (oldest.done_event.wait_for(wait)) {
    case platform::AutoResetEvent::Wait::kSignalled:
      oldest.queued = false;
      if (platform::wave_unprepare(device_handle_, &oldest.header) != kWaveOk) return false;
      break;
    case platform::AutoResetEvent::Wait::kTimeout: break;
    default: return false;
  }
  return buffers_[0].queued || buffers_[1].queued;
}

// Every step runs; the answer is the latest failure.
DriverStatus SoundDeviceDriver::finish() {
  DriverStatus latest;
  if (device_open_) {
    latest = drain();
    if (DriverStatus closed = close_device(); !closed.ok()) latest = std::move(closed);
  }
  const bool events_were_open = events_open_;
  events_open_ = false;
  if (!events_were_open && latest.ok())
    latest = DriverStatus::failure("failed to close synchronization object");
  return latest;
}

namespace {

WaveResult on_published(const std::atomic<WaveHandle>& published, WaveResult (*call)(WaveHandle)) {
  const WaveHandle handle = published.load(std::memory_order_acquire);
  return handle != 0 ? call(handle) : platform::kWaveInvalidHandle;
}

}  // namespace

WaveResult pause_device(const std::atomic<WaveHandle>& handle) {
  return on_published(handle, platform::wave_pause);
}
WaveResult restart_device(const std::atomic<WaveHandle>& handle) {
  return on_published(handle, platform::wave_restart);
}
WaveResult reset_device(const std::atomic<WaveHandle>& handle) {
  return on_published(handle, platform::wave_reset);
}
WaveResult drop_device(const std::atomic<WaveHandle>& handle, std::uint32_t fade_ms) {
  const WaveHandle device = handle.load(std::memory_order_acquire);
  if (device == 0) return platform::kWaveInvalidHandle;
  return platform::wave_drop(device, fade_ms);
}

std::int64_t device_position(const std::atomic<WaveHandle>& handle) {
  const WaveHandle device = handle.load(std::memory_order_acquire);
  std::int64_t position = -1;
  if (device == 0 || platform::wave_position(device, &position) != platform::kWaveOk) return -1;
  return position;
}

WaveResult set_device_volume(const std::atomic<WaveHandle>& handle, std::int32_t percent) {
  const WaveHandle device = handle.load(std::memory_order_acquire);
  return device != 0 ? platform::wave_set_volume(device, std::uint32_t(percent))
                     : platform::kWaveInvalidHandle;
}

}  // namespace raved3::engine
