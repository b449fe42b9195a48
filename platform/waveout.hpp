// Wave-out devices over SDL2 audio (the default device on a PulseAudio server as a stream
// of its own there), with the calls and behaviour of the Windows wave-out interface:
// buffers submitted to an open device play in order, and a notification says when each
// one is done.
//
// A device handle is a small number that is never used twice. Every call looks the device
// up first, so a call on a handle that was closed meanwhile (from another thread, say)
// does nothing and answers kWaveInvalidHandle.
#pragma once

#include <cstddef>
#include <cstdint>

namespace raved3::platform {

using WaveHandle = std::uint32_t;  // 0: no device
using WaveResult = std::uint32_t;  // 0: success

enum : WaveResult {
  kWaveOk = 0,
  kWaveError = 1,          // the sound system failed (its own text follows)
  kWaveBadDeviceId = 2,    // no device with that number
  kWaveInvalidHandle = 5,  // not an open device
  kWaveNoDriver = 6,       // no sound device at all
  kWaveNoMemory = 7,
  kWaveBadErrorNumber = 9,  // wave_error_text was given an unknown result
  kWaveInvalidParameter = 11,
  kWaveBadFormat = 32,
  kWaveStillPlaying = 33,  // buffers are still queued
  kWaveUnprepared = 34,    // the buffer was not prepared
};

// The device the sound system itself chooses.
inline constexpr int kWaveDefaultDevice = -1;

inline constexpr std::uint16_t kWaveFormatPcm = 1;

// PCM only: 8-bit unsigned, 16-, 24- or 32-bit signed little-endian, interleaved.
struct WaveFormat {
  std::uint16_t format_tag = kWaveFormatPcm;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;  // block_align x samples_per_sec
  std::uint16_t block_align = 0;        // channels x bits_per_sample / 8
  std::uint16_t bits_per_sample = 0;
};

enum : std::uint32_t { kHeaderDone = 0x01, kHeaderPrepared = 0x02, kHeaderInQueue = 0x10 };

// A buffer handed to a device. data, length and user are the caller's; flags and next
// belong to the layer from wave_prepare to wave_unprepare.
struct WaveHeader {
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;  // bytes; a trailing part sample is not played
  std::uintptr_t user = 0;
  // The caller's own count of its first frame (a running count of the frames it wrote, say),
  // which wave_position answers for the frame heard; -1: none.
  std::int64_t position = -1;
  std::uint32_t flags = 0;
  WaveHeader* next = nullptr;
};

enum WaveMessage : std::uint32_t { kWaveOpened = 0x3BB, kWaveClosed = 0x3BC, kWaveDone = 0x3BD };

// The completion notification. kWaveDone comes from the audio thread for a buffer that has
// played, or from the thread that called wave_reset (or wave_write or wave_restart, on a
// PulseAudio stream, which takes what the server has room for at once); header is then
// the finished buffer. It must not call back into this layer.
using WaveCallback = void (*)(WaveHandle device, WaveMessage message, std::uintptr_t instance,
                              WaveHeader* header);

// Opens device_id (kWaveDefaultDevice, or 0 .. wave_device_count() - 1) playing.
WaveResult wave_open(WaveHandle* device, int device_id, const WaveFormat& format,
                     WaveCallback callback, std::uintptr_t instance);
// Refused with kWaveStillPlaying while buffers are queued.
WaveResult wave_close(WaveHandle device);
WaveResult wave_prepare(WaveHandle device, WaveHeader* header);
WaveResult wave_unprepare(WaveHandle device, WaveHeader* header);
// Queues a prepared buffer behind those already queued.
WaveResult wave_write(WaveHandle device, WaveHeader* header);
// Holds playback where it is; restart goes on from there. Queued buffers stay queued.
WaveResult wave_pause(WaveHandle device);
WaveResult wave_restart(WaveHandle device);
// Returns every queued buffer as done, with its notification. A paused device stays paused.
WaveResult wave_reset(WaveHandle device);
// Drops what the device still holds, as wave_reset does, so that what is written next is
// heard at once; but first the next fade_frames of the sound about to be heard are kept and
// faded out to silence, so that the cut does not click. A fade-out under way is kept by a
// drop without one. A paused device drops without fading: nothing is heard there.
WaveResult wave_drop(WaveHandle device, std::uint32_t fade_ms);
// The caller's count (WaveHeader::position) of the frame heard now: what was handed to the
// device less what it still holds (the server's own report on a PulseAudio stream). -1 into
// position before anything with a position was heard.
WaveResult wave_position(WaveHandle device, std::int64_t* position);
// The share of each sample's amplitude the device plays, 0 to 100 percent (a device opens
// at full volume); heard from the device's next callback on, at once on a PulseAudio
// stream.
inline constexpr std::uint32_t kWaveFullVolume = 100;
WaveResult wave_set_volume(WaveHandle device, std::uint32_t percent);
WaveResult wave_get_volume(WaveHandle device, std::uint32_t* percent);

// The text of a result, NUL-terminated and cut to size. kWaveNoDriver and kWaveError carry
// the sound system's own explanation of the latest failed open on this thread.
WaveResult wave_error_text(WaveResult error, char* text, std::size_t size);

inline constexpr std::size_t kDeviceNameSize = 32;  // 31 bytes and the NUL
std::uint32_t wave_device_count();
WaveResult wave_device_name(int device_id, char (&name)[kDeviceNameSize]);
// Copies name into out, cut to 31 bytes at a character boundary.
void cut_device_name(const char* name, char (&out)[kDeviceNameSize]);

// Test hooks: faults no real sound system produces on demand, and a look at what a
// driver submits. wave_fail_next makes the next call of that operation answer result.
enum class WaveCall {
  kOpen, kClose, kPrepare, kUnprepare, kWrite, kPause, kRestart, kReset, kSetVolume, kDrop,
  kCount  // the number of calls
};
void wave_fail_next(WaveCall call, WaveResult result);
using WriteWatcher = void (*)(const WaveHeader& header);
void wave_watch_writes(WriteWatcher watcher);  // null: stop watching

}  // namespace raved3::platform
