// A playback stream straight on a PulseAudio server (or PipeWire's PulseAudio service), for
// the default device when SDL would play there itself.
//
// SDL asks the server for a buffer of one callback period and is woken four times a period
// to top it up: some 170 round trips a second at 44100 Hz, which cost more than decoding.
// This stream holds half a second at the server, so that a busy machine does not starve
// it, and is topped up every 100 ms; what must be heard at once happens where the server
// plays: a pause corks the stream, a reset flushes
// it, and the volume is the stream's own at the server. libpulse is loaded when first
// needed, as SDL is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace raved3::platform {

enum class PulseSampleFormat { kU8, kS16LE, kS32LE };

struct PulseStreamFormat {
  PulseSampleFormat sample = PulseSampleFormat::kS16LE;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;  // 1 to 8, in the order of a WAVE file's channel mask
};

class PulseStream {
 public:
  // Copies at most room bytes of whole frames to play into out and returns how many; 0
  // when there is nothing to play now. Called with the stream's lock held, on the server's
  // thread or in pump().
  using Pull = std::size_t (*)(void* context, std::uint8_t* out, std::size_t room);
  // Told once, on the server's thread with the lock held, that the stream failed (the
  // server went away, say): nothing written from then on will play.
  using Lost = void (*)(void* context);

  // Connects to the server SDL would use, at volume_percent. Null, with the reason in
  // error, when there is none or it refuses the stream.
  static std::unique_ptr<PulseStream> open(const PulseStreamFormat& format, Pull pull,
                                           Lost lost, void* context,
                                           std::uint32_t volume_percent, std::string& error);

  // Lets what was written play to its end (unless corked) and disconnects. Never called
  // with the lock held.
  ~PulseStream();
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // Guards what pull reads. The server's thread holds it around every call of pull.
  void lock();
  void unlock();

  // The rest with the lock held.
  void pump();  // writes what pull gives, as far as the server has room
  void cork(bool corked);
  void flush();  // drops what the server holds and has not played
  // Drops what the server holds and has not played, after the next fade_bytes of it faded
  // out (a fade-out under way is kept); what pull gives next is heard right after. The
  // server goes on playing: no pre-buffering as after a flush.
  void drop(std::size_t fade_bytes);
  // The bytes pull has given that the server has played by now, by its own report; false
  // when it has not told yet.
  bool heard(std::uint64_t& pulled) const;
  void set_volume(std::uint32_t percent);
  bool failed() const;  // the server went away or dropped the stream

  struct Connection;

 private:
  explicit PulseStream(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace raved3::platform
