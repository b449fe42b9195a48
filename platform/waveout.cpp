// Wave-out devices over SDL2 audio. SDL pulls audio from a callback on its own thread;
// the callback copies from the queue of submitted buffers, oldest first, and raises
// "done" for each buffer it finishes. The queue and the pause flag are guarded by SDL's
// device lock, which SDL also holds around the callback. Where SDL would play the default
// device on a PulseAudio server, the device is a stream of its own on that server
// (pulse_stream.hpp), which pulls from the same queue under the stream's lock.
#include "platform/waveout.hpp"

#include "platform/pulse_stream.hpp"
#include "platform/sdl_library.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <deque>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace raved3::platform {

namespace {

// SDL's subsystem set-up and its device open and close are not thread-safe. Recursive,
// since a device that fails half-way is dropped while the lock is held.
std::recursive_mutex sdl_mutex;

// SDL's functions, once a subsystem reference (which loads the library) has been taken.
const SdlFunctions& sdl_api() { return *sdl_if_loaded(); }

// The sound system's explanation of the latest failure on this thread, for
// wave_error_text, after the system's name. Plain characters: a thread_local with a
// destructor would keep the engine loaded past dlclose.
thread_local char detail[256];

void set_detail(const char* system, const char* text) {
  if (text == nullptr || *text == '\0')
    detail[0] = '\0';
  else
    std::snprintf(detail, sizeof detail, "%s: %s", system, text);
}

void set_sdl_detail(const char* text) { set_detail("SDL", text); }

// SDL keeps per-thread data (its error text) for threads it did not create, such as the
// session thread, and frees it only when asked from that thread. Ask after each call that
// may have made some: a thread_local clean-up would keep the engine loaded past dlclose.
class SdlCallScope {
 public:
  SdlCallScope() = default;
  ~SdlCallScope() {
    if (const SdlFunctions* api = sdl_if_loaded()) api->SDL_TLSCleanup();
  }
  SdlCallScope(const SdlCallScope&) = delete;
  SdlCallScope& operator=(const SdlCallScope&) = delete;
};

// One reference to SDL's audio subsystem (SDL counts them), taken under sdl_mutex. The
// subsystem is shut down when no device is open, so the next open reads SDL_AUDIODRIVER
// afresh.
class AudioReference {
 public:
  AudioReference() : held_(take()) {}
  ~AudioReference() {
    if (held_) sdl_api().SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  AudioReference(const AudioReference&) = delete;
  AudioReference& operator=(const AudioReference&) = delete;
  explicit operator bool() const { return held_; }
  // The reference now belongs to an open device, which drops it when it closes.
  void hand_over() { held_ = false; }

 private:
  // Loads SDL on the first reference.
  static bool take() {
    const SdlFunctions* api = sdl_library();
    if (api == nullptr) {
      set_sdl_detail(sdl_load_error().c_str());
      return false;
    }
    if (api->SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
    set_sdl_detail(api->SDL_GetError());
    return false;
  }
  bool held_;
};

// How a sample is stored in a submitted buffer and how SDL is given it: SDL has no
// packed 24-bit format, so those samples are widened to 32 bits.
struct SampleLayout {
  std::uint16_t bits;
  SDL_AudioFormat sdl_format;
  PulseSampleFormat pulse_format;
  std::uint32_t source_bytes;
  std::uint32_t device_bytes;
};

constexpr SampleLayout kLayouts[] = {
    {8, AUDIO_U8, PulseSampleFormat::kU8, 1, 1},
    {16, AUDIO_S16LSB, PulseSampleFormat::kS16LE, 2, 2},
    {24, AUDIO_S32LSB, PulseSampleFormat::kS32LE, 3, 4},
    {32, AUDIO_S32LSB, PulseSampleFormat::kS32LE, 4, 4},
};

const SampleLayout* layout_for(const WaveFormat& format) {
  if (format.format_tag != kWaveFormatPcm || format.channels < 1 || format.channels > 8 ||
      format.samples_per_sec == 0 || format.samples_per_sec > INT_MAX)
    return nullptr;
  for (const SampleLayout& layout : kLayouts)
    if (layout.bits == format.bits_per_sample)
      return format.block_align == format.channels * layout.source_bytes ? &layout : nullptr;
  return nullptr;
}

// At most about 25 ms per callback (1024 frames at 44100 Hz): a pause or reset takes effect
// at the next callback, so it is heard within that time, and a close waits for about two
// callbacks while SDL drains; the audio thread still wakes only some forty times a second.
Uint16 callback_frames(std::uint32_t rate) {
  Uint16 frames = 256;
  while (frames < 8192 && frames * 2u <= rate / 40) frames = Uint16(frames * 2);
  return frames;
}

// Frames the device took from its queue, from taken on, and the caller's count of the first
// of them (-1: none): what wave_position looks up.
struct Run {
  std::uint64_t taken = 0;
  std::int64_t position = -1;
  std::uint64_t frames = 0;
};
constexpr std::size_t kRunsKept = 64;

struct Device {
  WaveHandle handle = 0;
  SDL_AudioDeviceID sdl = 0;
  bool holds_audio = false;  // a reference to SDL's audio subsystem
  std::unique_ptr<PulseStream> pulse;  // instead of an SDL device
  const SampleLayout* layout = nullptr;
  std::uint32_t frame_bytes = 0;  // as the device takes them
  std::uint32_t source_frame_bytes = 0;  // as buffers hold them
  std::uint32_t rate = 0;
  std::uint8_t silence = 0;
  WaveCallback callback = nullptr;
  std::uintptr_t instance = 0;

  // Guarded by SDL's device lock.
  WaveHeader* head = nullptr;  // playing now
  WaveHeader* tail = nullptr;
  std::uint32_t offset = 0;  // bytes of head already played
  bool paused = false;
  bool closed = false;
  std::uint32_t volume = kWaveFullVolume;  // percent of each sample's amplitude played
  // What a drop kept of the sound about to be heard, faded out; played before the queue.
  std::vector<std::uint8_t> fade;
  std::size_t fade_offset = 0;
  std::int64_t fade_position = -1;
  // Frames taken from the queue (the fade's included), and by whom.
  std::uint64_t taken = 0;
  std::deque<Run> runs;
  // SDL's latest callback: what it took, and when; its frames are heard over the period
  // that follows.
  std::uint64_t callback_taken = 0;
  std::uint64_t callback_frames = 0;
  std::chrono::steady_clock::time_point callback_time{};

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    pulse.reset();  // lets what the server holds play out
    const SdlCallScope scope;
    const std::lock_guard lock(sdl_mutex);
    if (sdl != 0) sdl_api().SDL_CloseAudioDevice(sdl);  // waits for the audio thread to end
    if (holds_audio) sdl_api().SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
};

// Held around every look at a device's queue.
class DeviceLock {
 public:
  // SDL sets no error for an open device, so this leaves no per-thread data behind.
  explicit DeviceLock(const Device& device) : device_(device) {
    if (device_.pulse != nullptr)
      device_.pulse->lock();
    else
      sdl_api().SDL_LockAudioDevice(device_.sdl);
  }
  ~DeviceLock() {
    if (device_.pulse != nullptr)
      device_.pulse->unlock();
    else
      sdl_api().SDL_UnlockAudioDevice(device_.sdl);
  }
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  const Device& device_;
};

std::uint32_t playable_length(const Device& device, const WaveHeader& header) {
  return header.length - header.length % device.layout->source_bytes;
}

// Takes the head buffer off the queue and says it is done.
void finish_head(Device& device) {
  WaveHeader* header = device.head;
  device.head = header->next;
  if (device.head == nullptr) device.tail = nullptr;
  device.offset = 0;
  header->next = nullptr;
  header->flags = (header->flags & ~kHeaderInQueue) | kHeaderDone;
  if (device.callback != nullptr)
    device.callback(device.handle, kWaveDone, device.instance, header);
}

// Copies whole samples of source (available bytes) into out as the device takes them;
// answers the source bytes used, and the bytes written in written.
std::size_t copy_samples(const Device& device, const std::uint8_t* in, std::size_t available,
                         std::uint8_t* out, std::size_t room, std::size_t& written) {
  const SampleLayout& layout = *device.layout;
  const std::size_t samples =
      std::min<std::size_t>(available / layout.source_bytes, room / layout.device_bytes);
  if (layout.source_bytes == layout.device_bytes) {
    std::memcpy(out, in, samples * layout.source_bytes);
  } else {  // 24 bits into the top of 32
    for (std::size_t i = 0; i < samples; ++i, in += 3, out += 4) {
      out[0] = 0;
      out[1] = in[0];
      out[2] = in[1];
      out[3] = in[2];
    }
  }
  written = samples * layout.device_bytes;
  return samples * layout.source_bytes;
}

// Counts frames taken from the queue, with the caller's count of the first.
void note_taken(Device& device, std::int64_t position, std::uint64_t frames) {
  if (frames == 0) return;
  if (!device.runs.empty()) {
    Run& last = device.runs.back();
    const bool follows = last.position < 0
                             ? position < 0
                             : position == last.position + std::int64_t(last.frames);
    if (follows && last.taken + last.frames == device.taken) {
      last.frames += frames;
      device.taken += frames;
      return;
    }
  }
  device.runs.push_back({device.taken, position, frames});
  if (device.runs.size() > kRunsKept) device.runs.pop_front();
  device.taken += frames;
}

// The caller's count of the frame taken at index taken; -1 when not known.
std::int64_t position_at(const Device& device, std::uint64_t taken) {
  for (auto run = device.runs.rbegin(); run != device.runs.rend(); ++run) {
    if (taken < run->taken) continue;
    if (run->position < 0) return -1;
    // Past the last run: everything taken was heard, and silence follows.
    return run->position + std::int64_t(std::min(taken - run->taken, run->frames));
  }
  return -1;
}

// Where the frame at index i of a buffer's frames of source bytes starts.
std::int64_t position_in(const Device& device, const WaveHeader& header, std::uint32_t offset) {
  return header.position < 0 ? -1
                             : header.position + std::int64_t(offset / device.source_frame_bytes);
}

// Scales the samples SDL is about to play to the device's volume, in place: a linear factor
// on the amplitude, truncated toward zero. Full volume leaves the bytes as they are.
void apply_volume(const Device& device, std::uint8_t* bytes, std::size_t size) {
  if (device.volume == kWaveFullVolume) return;
  const std::int64_t volume = device.volume;
  switch (device.layout->sdl_format) {
    case AUDIO_U8:
      for (std::size_t i = 0; i < size; ++i)
        bytes[i] = std::uint8_t((bytes[i] - 128) * volume / 100 + 128);
      break;
    case AUDIO_S16LSB:
      for (std::size_t i = 0; i + 2 <= size; i += 2) {
        const auto sample = std::int16_t(bytes[i] | bytes[i + 1] << 8);
        const auto scaled = std::uint16_t(std::int16_t(sample * volume / 100));
        bytes[i] = std::uint8_t(scaled);
        bytes[i + 1] = std::uint8_t(scaled >> 8);
      }
      break;
    default:  // AUDIO_S32LSB
      for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const auto sample = std::int32_t(std::uint32_t(bytes[i]) | std::uint32_t(bytes[i + 1]) << 8 |
                                         std::uint32_t(bytes[i + 2]) << 16 |
                                         std::uint32_t(bytes[i + 3]) << 24);
        const auto scaled = std::uint32_t(std::int32_t(sample * volume / 100));
        for (int b = 0; b < 4; ++b) bytes[i + std::size_t(b)] = std::uint8_t(scaled >> (8 * b));
      }
      break;
  }
}

// Copies what the queue holds into out, up to room bytes (the fade of a drop first),
// finishing each buffer it empties; returns the bytes written. Nothing while paused.
std::size_t take_queued(Device& device, std::uint8_t* out, std::size_t room) {
  std::size_t written = 0;
  if (device.paused) return 0;
  if (device.fade_offset < device.fade.size()) {
    std::size_t wrote = 0;
    const std::size_t used = copy_samples(device, device.fade.data() + device.fade_offset,
                                          device.fade.size() - device.fade_offset, out, room, wrote);
    note_taken(device,
               device.fade_position < 0
                   ? -1
                   : device.fade_position + std::int64_t(device.fade_offset / device.source_frame_bytes),
               used / device.source_frame_bytes);
    device.fade_offset += used;
    written += wrote;
    if (device.fade_offset < device.fade.size()) return written;
    device.fade.clear();
    device.fade_offset = 0;
  }
  while (device.head != nullptr) {
    WaveHeader& head = *device.head;
    std::size_t wrote = 0;
    const std::int64_t position = position_in(device, head, device.offset);
    const std::size_t used =
        copy_samples(device, head.data + device.offset, playable_length(device, head) - device.offset,
                     out + written, room - written, wrote);
    note_taken(device, position, used / device.source_frame_bytes);
    device.offset += std::uint32_t(used);
    written += wrote;
    if (device.offset < playable_length(device, head)) break;  // out is full
    finish_head(device);
  }
  return written;
}

// Fades source frames out to silence in place, in the buffers' own sample layout.
void fade_out(const Device& device, std::uint8_t* bytes, std::size_t frames) {
  const std::uint32_t channels = device.source_frame_bytes / device.layout->source_bytes;
  for (std::size_t f = 0; f < frames; ++f) {
    const double gain = double(frames - f) / double(frames + 1);
    for (std::uint32_t c = 0; c < channels; ++c) {
      std::uint8_t* p = bytes + f * device.source_frame_bytes + c * device.layout->source_bytes;
      switch (device.layout->bits) {
        case 8: p[0] = std::uint8_t(std::lround((p[0] - 128) * gain) + 128); break;
        case 16: {
          const auto v = std::int16_t(std::lround(std::int16_t(p[0] | p[1] << 8) * gain));
          p[0] = std::uint8_t(v);
          p[1] = std::uint8_t(std::uint16_t(v) >> 8);
          break;
        }
        case 24: {
          const std::int32_t in = std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 |
                                               std::uint32_t(p[2]) << 24) >> 8;
          const auto v = std::uint32_t(std::int32_t(std::lround(in * gain)));
          for (int b = 0; b < 3; ++b) p[b] = std::uint8_t(v >> (8 * b));
          break;
        }
        default: {
          const auto in = std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                       std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
          const auto v = std::uint32_t(std::int32_t(std::llround(in * gain)));
          for (int b = 0; b < 4; ++b) p[b] = std::uint8_t(v >> (8 * b));
          break;
        }
      }
    }
  }
}

// Keeps the next frames of the queue, up to frames of them, faded out, to play first.
void keep_fade(Device& device, std::uint32_t frames) {
  device.fade.clear();
  device.fade_offset = 0;
  device.fade_position = device.head != nullptr ? position_in(device, *device.head, device.offset) : -1;
  std::uint32_t offset = device.offset;
  const std::size_t want = std::size_t(frames) * device.source_frame_bytes;
  for (const WaveHeader* header = device.head; header != nullptr && device.fade.size() < want;
       header = header->next, offset = 0) {
    const std::uint32_t length = playable_length(device, *header);
    const std::size_t take = std::min<std::size_t>(length - offset, want - device.fade.size());
    device.fade.insert(device.fade.end(), header->data + offset, header->data + offset + take);
  }
  device.fade.resize(device.fade.size() - device.fade.size() % device.source_frame_bytes);
  fade_out(device, device.fade.data(), device.fade.size() / device.source_frame_bytes);
}

// SDL's audio callback, called with the device lock held. A change of the volume is heard
// from the next callback on: within one period of the device.
void fill_stream(void* userdata, Uint8* stream, int length) {
  Device& device = *static_cast<Device*>(userdata);
  device.callback_taken = device.taken;
  const std::size_t written = take_queued(device, stream, std::size_t(length));
  device.callback_frames = device.taken - device.callback_taken;
  device.callback_time = std::chrono::steady_clock::now();
  apply_volume(device, stream, written);
  std::memset(stream + written, device.silence, std::size_t(length) - written);
}

// The PulseAudio stream's pull, with its lock held: whole frames only, as the server takes
// them. The server applies the volume.
std::size_t pull_frames(void* context, std::uint8_t* out, std::size_t room) {
  Device& device = *static_cast<Device*>(context);
  if (device.paused) return 0;
  const SampleLayout& layout = *device.layout;
  std::uint64_t queued = 0;  // in the device's bytes
  std::uint32_t offset = device.offset;
  for (const WaveHeader* header = device.head; header != nullptr && queued < room;
       header = header->next, offset = 0)
    queued += (playable_length(device, *header) - offset) / layout.source_bytes * layout.device_bytes;
  room = std::size_t(std::min<std::uint64_t>(room, queued));
  return take_queued(device, out, room - room % device.frame_bytes);
}

// The PulseAudio stream failed: the queue will never play, so every buffer in it is done, as
// SDL finishes them for a device that went away.
void lose_stream(void* context) {
  Device& device = *static_cast<Device*>(context);
  while (device.head != nullptr) finish_head(device);
}

struct Registry {
  std::mutex lock;
  std::map<WaveHandle, std::shared_ptr<Device>> open;
  WaveHandle last = 0;  // handles are never used twice
};

Registry& registry() {
  static Registry r;
  return r;
}

WaveHandle new_handle() {
  Registry& r = registry();
  const std::lock_guard lock(r.lock);
  do ++r.last;
  while (r.last == 0 || r.open.count(r.last) != 0);
  return r.last;
}

std::shared_ptr<Device> find(WaveHandle handle) {
  Registry& r = registry();
  const std::lock_guard lock(r.lock);
  const auto it = r.open.find(handle);
  return it != r.open.end() ? it->second : nullptr;
}

std::atomic<WaveResult> pending_failures[int(WaveCall::kCount)];
std::atomic<WriteWatcher> write_watcher{nullptr};

WaveResult take_failure(WaveCall call) {
  if (call == WaveCall::kCount) return kWaveOk;  // a call without a fault of its own
  return pending_failures[int(call)].exchange(kWaveOk, std::memory_order_relaxed);
}

// Runs body on the open device under its lock. The shared_ptr outlives the lock, so the
// device is never closed by SDL while its lock is held here.
template <class Body>
WaveResult with_device(WaveCall call, WaveHandle handle, Body&& body) {
  if (const WaveResult failure = take_failure(call)) return failure;
  const std::shared_ptr<Device> device = find(handle);
  if (device == nullptr) return kWaveInvalidHandle;
  const DeviceLock lock(*device);
  if (device->closed) return kWaveInvalidHandle;
  return body(*device);
}

// SDL's default device on a PulseAudio server becomes a stream of the device's own there.
// False, leaving SDL to open the device, when SDL plays elsewhere or the stream fails.
bool open_pulse_stream(Device& device, int device_id, const WaveFormat& format) {
  const char* driver = sdl_api().SDL_GetCurrentAudioDriver();
  if (device_id != kWaveDefaultDevice || driver == nullptr ||
      std::string_view(driver) != "pulseaudio")
    return false;
  const PulseStreamFormat stream_format{device.layout->pulse_format, format.samples_per_sec,
                                        std::uint8_t(format.channels)};
  std::string error;
  device.pulse = PulseStream::open(stream_format, pull_frames, lose_stream, &device, device.volume, error);
  return device.pulse != nullptr;
}

// Opens the device behind device_id for device: an SDL device, which then holds a
// subsystem reference, or a PulseAudio stream. Called under sdl_mutex.
WaveResult open_sdl_device(Device& device, int device_id, const WaveFormat& format) {
  if (device_id < kWaveDefaultDevice) return kWaveBadDeviceId;
  AudioReference audio;
  if (!audio) return kWaveNoDriver;
  if (open_pulse_stream(device, device_id, format)) return kWaveOk;
  const int count = std::max(sdl_api().SDL_GetNumAudioDevices(0), 0);
  if (device_id >= count) {
    if (count > 0) return kWaveBadDeviceId;
    set_sdl_detail("it lists no output device");
    return kWaveNoDriver;
  }
  const char* name = device_id >= 0 ? sdl_api().SDL_GetAudioDeviceName(device_id, 0) : nullptr;

  SDL_AudioSpec want{};
  want.freq = int(format.samples_per_sec);
  want.format = device.layout->sdl_format;
  want.channels = Uint8(format.channels);
  want.samples = callback_frames(format.samples_per_sec);
  want.callback = fill_stream;
  want.userdata = &device;
  SDL_AudioSpec have{};
  device.sdl = sdl_api().SDL_OpenAudioDevice(name, 0, &want, &have, 0);
  if (device.sdl == 0) {
    set_sdl_detail(sdl_api().SDL_GetError());
    return count > 0 ? kWaveError : kWaveNoDriver;
  }
  device.silence = have.silence;
  device.holds_audio = true;
  audio.hand_over();
  return kWaveOk;
}

struct ErrorText {
  WaveResult error;
  const char* text;
  bool with_detail;  // followed by SDL's explanation when there is one
};

constexpr ErrorText kErrorTexts[] = {
    {kWaveOk, "no error", false},
    {kWaveError, "sound device failure", true},
    {kWaveBadDeviceId, "no sound device with that number", false},
    {kWaveInvalidHandle, "the sound device is not open", false},
    {kWaveNoDriver, "no sound device available", true},
    {kWaveNoMemory, "not enough memory for the sound device", false},
    {kWaveInvalidParameter, "invalid parameter for the sound device", false},
    {kWaveBadFormat, "sample format not supported by the sound device", false},
    {kWaveStillPlaying, "buffers are still playing on the sound device", false},
    {kWaveUnprepared, "buffer not prepared for the sound device", false},
};

}  // namespace

WaveResult wave_open(WaveHandle* handle, int device_id, const WaveFormat& format,
                     WaveCallback callback, std::uintptr_t instance) {
  if (handle == nullptr) return kWaveInvalidParameter;
  *handle = 0;
  const SdlCallScope scope;
  set_sdl_detail("");
  if (const WaveResult failure = take_failure(WaveCall::kOpen)) return failure;
  const SampleLayout* layout = layout_for(format);
  if (layout == nullptr) return kWaveBadFormat;

  std::shared_ptr<Device> device;
  try {
    device = std::make_shared<Device>();
  } catch (const std::bad_alloc&) {
    return kWaveNoMemory;
  }
  device->handle = new_handle();
  device->layout = layout;
  device->frame_bytes = layout->device_bytes * format.channels;
  device->source_frame_bytes = layout->source_bytes * format.channels;
  device->rate = format.samples_per_sec;
  device->callback = callback;
  device->instance = instance;
  {
    const std::lock_guard lock(sdl_mutex);
    if (const WaveResult result = open_sdl_device(*device, device_id, format)) return result;
  }
  try {
    Registry& r = registry();
    const std::lock_guard lock(r.lock);
    r.open.emplace(device->handle, device);
  } catch (const std::bad_alloc&) {
    return kWaveNoMemory;
  }
  if (device->pulse == nullptr) sdl_api().SDL_PauseAudioDevice(device->sdl, 0);  // a device opens playing
  *handle = device->handle;
  if (callback != nullptr) callback(device->handle, kWaveOpened, instance, nullptr);
  return kWaveOk;
}

WaveResult wave_close(WaveHandle handle) {
  if (const WaveResult failure = take_failure(WaveCall::kClose)) return failure;
  std::shared_ptr<Device> device;
  {
    Registry& r = registry();
    const std::lock_guard lock(r.lock);
    const auto it = r.open.find(handle);
    if (it == r.open.end()) return kWaveInvalidHandle;
    {
      const DeviceLock device_lock(*it->second);
      if (it->second->head != nullptr) return kWaveStillPlaying;
      it->second->closed = true;
    }
    device = std::move(it->second);
    r.open.erase(it);
  }
  if (device->callback != nullptr) device->callback(handle, kWaveClosed, device->instance, nullptr);
  return kWaveOk;  // SDL's device goes with the last reference, here or in another thread
}

WaveResult wave_prepare(WaveHandle handle, WaveHeader* header) {
  return with_device(WaveCall::kPrepare, handle, [&](Device&) {
    if (header == nullptr) return kWaveInvalidParameter;
    header->flags |= kHeaderPrepared;
    return kWaveOk;
  });
}

WaveResult wave_unprepare(WaveHandle handle, WaveHeader* header) {
  return with_device(WaveCall::kUnprepare, handle, [&](Device&) {
    if (header == nullptr) return kWaveInvalidParameter;
    if (header->flags & kHeaderInQueue) return kWaveStillPlaying;
    header->flags &= ~kHeaderPrepared;
    return kWaveOk;
  });
}

WaveResult wave_write(WaveHandle handle, WaveHeader* header) {
  const WaveResult result = with_device(WaveCall::kWrite, handle, [&](Device& device) {
    if (header == nullptr) return kWaveInvalidParameter;
    if (!(header->flags & kHeaderPrepared)) return kWaveUnprepared;
    if (header->flags & kHeaderInQueue) return kWaveStillPlaying;
    // SDL stops a device that failed or was unplugged (its disk driver when a write
    // fails) and goes on calling back into nothing: the sound would be lost unsaid.
    if (device.pulse != nullptr ? device.pulse->failed()
                                : sdl_api().SDL_GetAudioDeviceStatus(device.sdl) == SDL_AUDIO_STOPPED) {
      set_detail(device.pulse != nullptr ? "PulseAudio" : "SDL", "the device stopped working");
      return kWaveError;
    }
    header->flags = (header->flags & ~kHeaderDone) | kHeaderInQueue;
    header->next = nullptr;
    if (device.tail != nullptr)
      device.tail->next = header;
    else
      device.head = header;
    device.tail = header;
    if (device.pulse != nullptr) device.pulse->pump();
    return kWaveOk;
  });
  if (result == kWaveOk)
    if (const WriteWatcher watcher = write_watcher.load(std::memory_order_acquire))
      watcher(*header);
  return result;
}

WaveResult wave_pause(WaveHandle handle) {
  return with_device(WaveCall::kPause, handle, [](Device& device) {
    device.paused = true;
    if (device.pulse != nullptr) device.pulse->cork(true);
    return kWaveOk;
  });
}

WaveResult wave_restart(WaveHandle handle) {
  return with_device(WaveCall::kRestart, handle, [](Device& device) {
    device.paused = false;
    if (device.pulse != nullptr) {
      device.pulse->cork(false);
      device.pulse->pump();
    }
    return kWaveOk;
  });
}

WaveResult wave_reset(WaveHandle handle) {
  return with_device(WaveCall::kReset, handle, [](Device& device) {
    while (device.head != nullptr) finish_head(device);
    if (device.pulse != nullptr) device.pulse->flush();
    return kWaveOk;
  });
}

WaveResult wave_drop(WaveHandle handle, std::uint32_t fade_ms) {
  return with_device(WaveCall::kDrop, handle, [&](Device& device) {
    const std::uint32_t fade = device.paused ? 0 : std::uint32_t(std::uint64_t(fade_ms) * device.rate / 1000);
    if (device.pulse != nullptr) {
      while (device.head != nullptr) finish_head(device);
      device.pulse->drop(std::size_t(fade) * device.frame_bytes);
      return kWaveOk;
    }
    if (device.paused) {
      device.fade.clear();
      device.fade_offset = 0;
    } else if (fade > 0 && device.fade_offset >= device.fade.size()) {
      keep_fade(device, fade);
    }
    while (device.head != nullptr) finish_head(device);
    return kWaveOk;
  });
}

WaveResult wave_position(WaveHandle handle, std::int64_t* position) {
  if (position == nullptr) return kWaveInvalidParameter;
  *position = -1;
  return with_device(WaveCall::kCount, handle, [&](Device& device) {
    std::uint64_t heard = 0;
    if (device.pulse != nullptr) {
      std::uint64_t bytes = 0;
      if (!device.pulse->heard(bytes)) return kWaveOk;
      heard = bytes / device.frame_bytes;
    } else {
      if (device.callback_time == std::chrono::steady_clock::time_point{}) return kWaveOk;
      const auto elapsed = std::chrono::steady_clock::now() - device.callback_time;
      const auto frames = std::uint64_t(
          std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) *
          device.rate / 1000000;
      heard = device.callback_taken + std::min(frames, device.callback_frames);
    }
    *position = position_at(device, heard);
    return kWaveOk;
  });
}

WaveResult wave_set_volume(WaveHandle handle, std::uint32_t percent) {
  if (percent > kWaveFullVolume) return kWaveInvalidParameter;
  return with_device(WaveCall::kSetVolume, handle, [&](Device& device) {
    device.volume = percent;
    if (device.pulse != nullptr) device.pulse->set_volume(percent);
    return kWaveOk;
  });
}

WaveResult wave_get_volume(WaveHandle handle, std::uint32_t* percent) {
  if (percent == nullptr) return kWaveInvalidParameter;
  const std::shared_ptr<Device> device = find(handle);
  if (device == nullptr) return kWaveInvalidHandle;
  const DeviceLock lock(*device);
  if (device->closed) return kWaveInvalidHandle;
  *percent = device->volume;
  return kWaveOk;
}

WaveResult wave_error_text(WaveResult error, char* text, std::size_t size) {
  if (text == nullptr || size == 0) return kWaveInvalidParameter;
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.error != error) continue;
    if (entry.with_detail && detail[0] != '\0')
      std::snprintf(text, size, "%s (%s)", entry.text, detail);
    else
      std::snprintf(text, size, "%s", entry.text);
    return kWaveOk;
  }
  return kWaveBadErrorNumber;
}

std::uint32_t wave_device_count() {
  const SdlCallScope scope;
  const std::lock_guard lock(sdl_mutex);
  const AudioReference audio;
  if (!audio) return 0;
  return std::uint32_t(std::max(sdl_api().SDL_GetNumAudioDevices(0), 0));
}

WaveResult wave_device_name(int device_id, char (&name)[kDeviceNameSize]) {
  name[0] = '\0';
  const SdlCallScope scope;
  const std::lock_guard lock(sdl_mutex);
  const AudioReference audio;
  if (!audio) return kWaveNoDriver;
  if (device_id == kWaveDefaultDevice) {
    char* sdl_name = nullptr;
    SDL_AudioSpec spec;
    if (sdl_api().SDL_GetDefaultAudioInfo(&sdl_name, &spec, 0) == 0 && sdl_name != nullptr) {
      cut_device_name(sdl_name, name);
      sdl_api().SDL_free(sdl_name);
    } else {
      cut_device_name("default sound device", name);  // SDL's driver does not say
    }
    return kWaveOk;
  }
  if (device_id < 0 || device_id >= sdl_api().SDL_GetNumAudioDevices(0)) return kWaveBadDeviceId;
  const char* sdl_name = sdl_api().SDL_GetAudioDeviceName(device_id, 0);
  cut_device_name(sdl_name != nullptr ? sdl_name : "", name);
  return kWaveOk;
}

void cut_device_name(const char* name, char (&out)[kDeviceNameSize]) {
  std::size_t length = std::strlen(name);
  if (length >= kDeviceNameSize) {
    length = kDeviceNameSize - 1;
    // Never keep the first bytes of a UTF-8 sequence without the rest.
    while (length > 0 && (std::uint8_t(name[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(out, name, length);
  out[length] = '\0';
}

void wave_fail_next(WaveCall call, WaveResult result) {
  pending_failures[int(call)].store(result, std::memory_order_relaxed);
}

void wave_watch_writes(WriteWatcher watcher) {
  write_watcher.store(watcher, std::memory_order_release);
}

}  // namespace raved3::platform
