#include "platform/pulse_stream.hpp"

#include <pulse/pulseaudio.h>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "platform/sdl_library.hpp"

namespace raved3::platform {

namespace {

// The libpulse functions this stream calls.
#define RAVED3_PULSE_FUNCTIONS(X)                                                             \
  X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_start)      \
  X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_unlock)    \
  X(pa_threaded_mainloop_wait) X(pa_threaded_mainloop_signal)                                 \
  X(pa_threaded_mainloop_get_api) X(pa_context_new) X(pa_context_unref) X(pa_context_connect) \
  X(pa_context_disconnect) X(pa_context_get_state) X(pa_context_set_state_callback)           \
  X(pa_context_errno) X(pa_context_set_sink_input_volume) X(pa_strerror) X(pa_stream_new)      \
  X(pa_stream_unref) X(pa_stream_connect_playback) X(pa_stream_disconnect)                    \
  X(pa_stream_get_state) X(pa_stream_set_state_callback) X(pa_stream_set_write_callback)      \
  X(pa_stream_writable_size) X(pa_stream_begin_write) X(pa_stream_cancel_write)               \
  X(pa_stream_write) X(pa_stream_cork) X(pa_stream_flush) X(pa_stream_drain)                  \
  X(pa_stream_get_index) X(pa_operation_unref) X(pa_operation_get_state) X(pa_cvolume_set)    \
  X(pa_sw_volume_from_linear) X(pa_channel_map_init_auto) X(pa_usec_to_bytes)               \
  X(pa_bytes_to_usec) X(pa_stream_update_timing_info) X(pa_stream_get_timing_info)            \
  X(pa_stream_get_time)

struct PulseFunctions {
  RAVED3_PULSE_FUNCTIONS(RAVED3_FUNCTION_POINTER)
};

const LoadedLibrary<PulseFunctions>& pulse_library() {
  static const auto pulse = load_functions<PulseFunctions>(
      "libpulse.so.0", [](void* library, PulseFunctions& functions, std::string& error) {
        RAVED3_PULSE_FUNCTIONS(RAVED3_BIND_FUNCTION)
        return true;
      });
  return pulse;
}

// What the server holds, and how much of it is topped up at a time. The wake-ups follow
// the second; the first is what a late server thread may miss before the sound breaks.
constexpr pa_usec_t kTargetLengthUsec = 500'000;
constexpr pa_usec_t kRequestUsec = 100'000;
// How long a close waits for the server to play what it holds.
constexpr auto kDrainLimit = std::chrono::seconds(2);
// What the stream keeps of the bytes it wrote, to fade out from at a drop: more than the
// server holds.
constexpr pa_usec_t kKeptUsec = 1'000'000;
// A drop keeps the next few milliseconds where the server reads as they are: it reads on
// while the drop's writes travel to it.
constexpr pa_usec_t kDropMarginUsec = 5'000;

// Fades frames out to silence in place (S16LE, S32LE or U8 samples).
void fade_out(PulseSampleFormat sample, std::uint8_t* bytes, std::size_t size, std::size_t frame_bytes) {
  const std::size_t frames = size / frame_bytes;
  for (std::size_t f = 0; f < frames; ++f) {
    const double gain = double(frames - f) / double(frames + 1);
    for (std::uint8_t* p = bytes + f * frame_bytes; p < bytes + (f + 1) * frame_bytes;) {
      switch (sample) {
        case PulseSampleFormat::kU8: *p = std::uint8_t(std::lround((*p - 128) * gain) + 128); ++p; break;
        case PulseSampleFormat::kS16LE: {
          const auto v = std::uint16_t(std::int16_t(std::lround(std::int16_t(p[0] | p[1] << 8) * gain)));
          p[0] = std::uint8_t(v);
          p[1] = std::uint8_t(v >> 8);
          p += 2;
          break;
        }
        default: {
          const auto in = std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                       std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
          const auto v = std::uint32_t(std::int32_t(std::llround(in * gain)));
          for (int b = 0; b < 4; ++b) p[b] = std::uint8_t(v >> (8 * b));
          p += 4;
          break;
        }
      }
    }
  }
}

pa_sample_format_t pulse_format(PulseSampleFormat sample) {
  switch (sample) {
    case PulseSampleFormat::kU8: return PA_SAMPLE_U8;
    case PulseSampleFormat::kS16LE: return PA_SAMPLE_S16LE;
    default: return PA_SAMPLE_S32LE;
  }
}

std::size_t sample_bytes(PulseSampleFormat sample) {
  switch (sample) {
    case PulseSampleFormat::kU8: return 1;
    case PulseSampleFormat::kS16LE: return 2;
    default: return 4;
  }
}

}  // namespace

struct PulseStream::Connection {
  const PulseFunctions& pa;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  bool running = false;  // the loop's thread is started
  bool corked = false;
  std::size_t frame_bytes = 0;
  std::uint8_t channels = 0;
  Pull pull = nullptr;
  Lost lost = nullptr;
  void* pull_context = nullptr;
  bool ready = false;  // connected, and not failed since
  PulseSampleFormat sample = PulseSampleFormat::kS16LE;
  pa_sample_spec spec{};

  // Where the stream's bytes lie at the server: its write index, what pull gave, and which
  // of those bytes went where (the server's index runs on from the stream's start).
  struct Run {
    std::uint64_t server = 0;
    std::uint64_t pulled = 0;
    std::uint64_t bytes = 0;
  };
  std::uint64_t write_index = 0;
  std::uint64_t pulled = 0;
  std::deque<Run> runs;
  std::vector<std::uint8_t> kept;  // the latest bytes written, by their server index
  std::optional<std::uint64_t> write_at;  // the next write's index, after a drop
  std::uint64_t fade_end = 0;             // where the latest drop's fade ends
  // The silence a drop left where the dropped sound was: written over at once, not when the
  // server asks for more.
  std::uint64_t silence_left = 0;
  std::uint64_t server_end = 0;  // the furthest index the server was given
  bool timing_updated = false;

  explicit Connection(const PulseFunctions& functions) : pa(functions) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (running) pa.pa_threaded_mainloop_lock(loop);
    if (stream != nullptr) {
      pa.pa_stream_set_write_callback(stream, nullptr, nullptr);
      if (pa.pa_stream_get_state(stream) == PA_STREAM_READY && !corked) drain();
      ready = false;  // a disconnect is no loss
      pa.pa_stream_disconnect(stream);
      pa.pa_stream_unref(stream);
    }
    if (context != nullptr) {
      pa.pa_context_disconnect(context);
      pa.pa_context_unref(context);
    }
    if (running) {
      pa.pa_threaded_mainloop_unlock(loop);
      pa.pa_threaded_mainloop_stop(loop);
    }
    if (loop != nullptr) pa.pa_threaded_mainloop_free(loop);
  }

  // Waits, with the lock held, until the server has played what it holds, or the limit.
  void drain() {
    pa_operation* operation = pa.pa_stream_drain(stream, nullptr, nullptr);
    if (operation == nullptr) return;
    const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
    while (pa.pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
           std::chrono::steady_clock::now() < limit) {
      pa.pa_threaded_mainloop_unlock(loop);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pa.pa_threaded_mainloop_lock(loop);
    }
    pa.pa_operation_unref(operation);
  }

  std::string reason() const { return pa.pa_strerror(pa.pa_context_errno(context)); }

  pa_cvolume volume(std::uint32_t percent) const {
    pa_cvolume volume;
    pa.pa_cvolume_set(&volume, channels, pa.pa_sw_volume_from_linear(percent / 100.0));
    return volume;
  }

  // Answers a fire-and-forget request: nothing waits for its answer.
  void let_go(pa_operation* operation) const {
    if (operation != nullptr) pa.pa_operation_unref(operation);
  }

  static void on_state(pa_context*, void* self) {
    const auto& connection = *static_cast<Connection*>(self);
    connection.pa.pa_threaded_mainloop_signal(connection.loop, 0);
  }
  static void on_stream_state(pa_stream* stream, void* self) {
    auto& connection = *static_cast<Connection*>(self);
    const pa_stream_state_t state = connection.pa.pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) connection.ready = true;
    if (!PA_STREAM_IS_GOOD(state) && connection.ready) {
      connection.ready = false;
      connection.lost(connection.pull_context);
    }
    on_state(nullptr, self);
  }
  static void on_writable(pa_stream*, std::size_t, void* self) {
    static_cast<Connection*>(self)->pump();
  }
  static void on_timing(pa_stream*, int, void* self) {
    auto& connection = *static_cast<Connection*>(self);
    connection.timing_updated = true;
    connection.pa.pa_threaded_mainloop_signal(connection.loop, 0);
  }

  // Writes bytes at the stream's write index (or where a drop said), keeping a copy and
  // where they went.
  int write(const void* data, std::size_t size, pa_free_cb_t free_cb) {
    const std::uint64_t at = write_at.value_or(write_index);
    const int result = write_at ? pa.pa_stream_write(stream, data, size, free_cb, std::int64_t(at), PA_SEEK_ABSOLUTE)
                                : pa.pa_stream_write(stream, data, size, free_cb, 0, PA_SEEK_RELATIVE);
    if (result < 0) return result;
    write_at.reset();
    silence_left -= std::min<std::uint64_t>(silence_left, size);
    keep(at, static_cast<const std::uint8_t*>(data), size);
    if (!runs.empty() && runs.back().server + runs.back().bytes == at &&
        runs.back().pulled + runs.back().bytes == pulled)
      runs.back().bytes += size;
    else
      runs.push_back({at, pulled, size});
    while (runs.size() > 64) runs.pop_front();
    pulled += size;
    write_index = at + size;
    server_end = std::max(server_end, write_index);
    return result;
  }
  void keep(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
    if (kept.empty()) return;
    for (std::size_t i = 0; i < size; ++i) kept[(at + i) % kept.size()] = data[i];
  }

  // The server's read index now, from a fresh report of its own. False when it cannot tell.
  bool read_index(std::uint64_t& index) {
    timing_updated = false;
    pa_operation* operation = pa.pa_stream_update_timing_info(stream, on_timing, this);
    if (operation == nullptr) return false;
    while (!timing_updated && pa.pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
      pa.pa_threaded_mainloop_wait(loop);
    pa.pa_operation_unref(operation);
    const pa_timing_info* info = pa.pa_stream_get_timing_info(stream);
    if (info == nullptr || info->read_index_corrupt || info->write_index_corrupt || info->read_index < 0)
      return false;
    std::uint64_t read = std::uint64_t(info->read_index);
    if (info->playing && !corked) {
      timeval now{};
      gettimeofday(&now, nullptr);
      const std::int64_t usec = (std::int64_t(now.tv_sec) - info->timestamp.tv_sec) * 1000000 +
                                (std::int64_t(now.tv_usec) - info->timestamp.tv_usec);
      if (usec > 0) read += pa.pa_usec_to_bytes(pa_usec_t(usec), &spec);
    }
    index = read - read % frame_bytes;
    return true;
  }

  void drop(std::size_t fade_bytes) {
    std::uint64_t read = 0;
    if (!read_index(read)) {
      // No report: drop it all the plain way, with what a flush costs.
      let_go(pa.pa_stream_flush(stream, nullptr, nullptr));
      runs.clear();
      return;
    }
    if (!corked) {
      const std::uint64_t margin = pa.pa_usec_to_bytes(kDropMarginUsec, &spec);
      read += margin - margin % frame_bytes;
    }
    const bool fading = fade_end > read;  // a fade under way is kept
    std::uint64_t from = std::min(std::max(read, fade_end), write_index);
    std::size_t fade = fading || corked ? 0 : std::size_t(std::min<std::uint64_t>(fade_bytes, write_index - from));
    fade -= fade % frame_bytes;
    if (fade > kept.size()) fade = 0;
    if (fade > 0) {
      std::vector<std::uint8_t> bytes(fade);
      for (std::size_t i = 0; i < fade; ++i) bytes[i] = kept[(from + i) % kept.size()];
      fade_out(sample, bytes.data(), fade, frame_bytes);
      if (pa.pa_stream_write(stream, bytes.data(), fade, nullptr, std::int64_t(from), PA_SEEK_ABSOLUTE) < 0) return;
      keep(from, bytes.data(), fade);
      fade_end = from + fade;
    }
    const std::uint64_t end = from + fade;
    silence_left = server_end > end ? server_end - end : 0;
    if (write_index > end) {
      // Silence over the rest, which the server would otherwise still play; what pull gives
      // next is written over it from its start.
      const std::vector<std::uint8_t> silence(write_index - end, sample == PulseSampleFormat::kU8 ? 0x80 : 0);
      pa.pa_stream_write(stream, silence.data(), silence.size(), nullptr, std::int64_t(end), PA_SEEK_ABSOLUTE);
    }
    while (!runs.empty() && runs.back().server >= end) runs.pop_back();
    if (!runs.empty() && runs.back().server + runs.back().bytes > end)
      runs.back().bytes = end - runs.back().server;
    write_at = end;
    write_index = end;
  }

  void pump() {
    std::size_t writable = pa.pa_stream_writable_size(stream);
    if (writable == std::size_t(-1)) return;
    writable += std::size_t(silence_left);
    while (writable >= frame_bytes) {
      void* data = nullptr;
      std::size_t size = writable;
      if (pa.pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) return;
      size = std::min(size, writable);
      size -= size % frame_bytes;
      const std::size_t got = size != 0 ? pull(pull_context, static_cast<std::uint8_t*>(data), size) : 0;
      if (got == 0) {
        pa.pa_stream_cancel_write(stream);
        return;
      }
      if (write(data, got, nullptr) < 0) return;
      writable -= got;
      if (got < size) return;
    }
  }
};

std::unique_ptr<PulseStream> PulseStream::open(const PulseStreamFormat& format, Pull pull,
                                               Lost lost, void* context,
                                               std::uint32_t volume_percent, std::string& error) {
  const auto& library = pulse_library();
  if (!library.loaded) {
    error = library.error;
    return nullptr;
  }
  const PulseFunctions& pa = library.functions;
  auto connection = std::make_unique<Connection>(pa);
  Connection& c = *connection;
  c.pull = pull;
  c.lost = lost;
  c.pull_context = context;
  c.channels = format.channels;
  c.frame_bytes = sample_bytes(format.sample) * format.channels;
  c.sample = format.sample;

  const pa_sample_spec spec{pulse_format(format.sample), format.rate, format.channels};
  c.spec = spec;
  const std::size_t kept = pa.pa_usec_to_bytes(kKeptUsec, &spec);
  c.kept.assign(kept - kept % c.frame_bytes, 0);
  pa_channel_map map;
  if (pa.pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_WAVEEX) == nullptr) {
    error = "no channel layout for that many channels";
    return nullptr;
  }
  c.loop = pa.pa_threaded_mainloop_new();
  if (c.loop == nullptr) {
    error = "cannot start its thread";
    return nullptr;
  }
  c.context = pa.pa_context_new(pa.pa_threaded_mainloop_get_api(c.loop), program_invocation_short_name);
  if (c.context == nullptr) {
    error = "cannot make a connection";
    return nullptr;
  }
  pa.pa_context_set_state_callback(c.context, Connection::on_state, &c);
  if (pa.pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = c.reason();
    return nullptr;
  }
  pa.pa_threaded_mainloop_lock(c.loop);
  if (pa.pa_threaded_mainloop_start(c.loop) < 0) {
    pa.pa_threaded_mainloop_unlock(c.loop);
    error = "cannot start its thread";
    return nullptr;
  }
  c.running = true;
  struct Unlock {
    Connection& c;
    ~Unlock() { c.pa.pa_threaded_mainloop_unlock(c.loop); }
  } unlock{c};

  for (pa_context_state_t state; (state = pa.pa_context_get_state(c.context)) != PA_CONTEXT_READY;) {
    if (!PA_CONTEXT_IS_GOOD(state)) {
      error = c.reason();
      return nullptr;
    }
    pa.pa_threaded_mainloop_wait(c.loop);
  }
  c.stream = pa.pa_stream_new(c.context, "Playback", &spec, &map);
  if (c.stream == nullptr) {
    error = c.reason();
    return nullptr;
  }
  pa.pa_stream_set_state_callback(c.stream, Connection::on_stream_state, &c);
  pa.pa_stream_set_write_callback(c.stream, Connection::on_writable, &c);
  pa_buffer_attr attributes;
  attributes.maxlength = std::uint32_t(-1);
  attributes.tlength = std::uint32_t(pa.pa_usec_to_bytes(kTargetLengthUsec, &spec));
  attributes.prebuf = std::uint32_t(-1);
  attributes.minreq = std::uint32_t(pa.pa_usec_to_bytes(kRequestUsec, &spec));
  attributes.fragsize = std::uint32_t(-1);
  const pa_cvolume volume = c.volume(volume_percent);
  // The server's timing reports, interpolated between them, tell what is heard now.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa.pa_stream_connect_playback(c.stream, nullptr, &attributes, flags, &volume, nullptr) < 0) {
    error = c.reason();
    return nullptr;
  }
  for (pa_stream_state_t state; (state = pa.pa_stream_get_state(c.stream)) != PA_STREAM_READY;) {
    if (!PA_STREAM_IS_GOOD(state)) {
      error = c.reason();
      return nullptr;
    }
    pa.pa_threaded_mainloop_wait(c.loop);
  }
  // PipeWire's PulseAudio service does not keep the volume a stream is created with, and
  // WirePlumber gives a new stream the volume it remembers of the program's last one: the
  // stream's own is set again, before anything is written.
  c.let_go(pa.pa_context_set_sink_input_volume(c.context, pa.pa_stream_get_index(c.stream), &volume,
                                               nullptr, nullptr));
  return std::unique_ptr<PulseStream>(new PulseStream(std::move(connection)));
}

PulseStream::PulseStream(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

PulseStream::~PulseStream() = default;

void PulseStream::lock() { connection_->pa.pa_threaded_mainloop_lock(connection_->loop); }
void PulseStream::unlock() { connection_->pa.pa_threaded_mainloop_unlock(connection_->loop); }

void PulseStream::pump() {
  if (!connection_->corked) connection_->pump();
}

void PulseStream::cork(bool corked) {
  Connection& c = *connection_;
  if (c.corked == corked) return;
  c.corked = corked;
  c.let_go(c.pa.pa_stream_cork(c.stream, corked ? 1 : 0, nullptr, nullptr));
}

void PulseStream::flush() {
  Connection& c = *connection_;
  c.let_go(c.pa.pa_stream_flush(c.stream, nullptr, nullptr));
}

void PulseStream::set_volume(std::uint32_t percent) {
  Connection& c = *connection_;
  const pa_cvolume volume = c.volume(percent);
  c.let_go(c.pa.pa_context_set_sink_input_volume(c.context, c.pa.pa_stream_get_index(c.stream),
                                                 &volume, nullptr, nullptr));
}

bool PulseStream::failed() const { return !connection_->ready; }

void PulseStream::drop(std::size_t fade_bytes) { connection_->drop(fade_bytes); }

bool PulseStream::heard(std::uint64_t& pulled) const {
  const Connection& c = *connection_;
  pa_usec_t usec = 0;
  if (c.runs.empty() || c.pa.pa_stream_get_time(c.stream, &usec) < 0) return false;
  std::uint64_t index = c.pa.pa_usec_to_bytes(usec, &c.spec);
  index -= index % c.frame_bytes;
  for (auto run = c.runs.rbegin(); run != c.runs.rend(); ++run) {
    if (index < run->server) continue;
    pulled = run->pulled + std::min(index - run->server, run->bytes);
    return true;
  }
  return false;
}

}  // namespace raved3::platform
