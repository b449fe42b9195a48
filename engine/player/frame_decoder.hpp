// Frames decoded apart from the stream they came in: a decoder of its own (libmad's stream,
// frame and synthesis state) that is given one frame at a time by its place in the file.
// The parallel conversion's workers decode their pieces with it, and the decode loop
// rebuilds its own state with it when it takes over from them.
#pragma once

#include <mad.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/samples.hpp"

namespace raved3::engine {

struct Player;

// How many frames a decoder started from nothing must decode before the next frame comes
// out exactly as from a decoder that ran from the start of the stream. The bit reservoir
// (up to 511 bytes back), the overlap of the previous granule and the synthesis filter's
// memory of 15 subband slots all refill within this; decode_warmup_test measures what each
// kind of stream needs, and this keeps a margin over the worst.
inline constexpr std::size_t kWarmupFrames = 6;

// One frame that reached libmad's frame decoder, and what the decode loop did with it: all
// that is needed to do the same again.
struct FrameNote {
  std::uint64_t offset = 0;  // of its first byte in the file
  std::uint32_t length = 0;  // its bytes, the header's included
  int error = MAD_ERROR_NONE;  // what decoding it answered
  bool muted = false;          // muted after decoding (a second bad CRC in a row)
  bool synthesized = false;    // went through the filters and the synthesis
  // The stream kept its synchronisation: libmad's layer decoders drop it when a frame's
  // data runs past its end, and the next header is then searched for afresh.
  bool in_sync = true;
};

// Decoded PCM as the output side reads it: one frame's samples in place.
struct PcmView {
  unsigned int samplerate = 0;
  unsigned short channels = 0;
  unsigned short length = 0;
  const fixed_t* samples[2] = {nullptr, nullptr};
};

inline PcmView view_of(const mad_pcm& pcm) {
  return {pcm.samplerate, pcm.channels, pcm.length, {pcm.samples[0], pcm.samples[1]}};
}

// The file's bytes from first on up to end, and MAD_BUFFER_GUARD bytes more; zeros past the
// end of the file, as the decode loop puts them after its last read. False when the file
// cannot be read.
bool read_window(int fd, std::uint64_t first, std::uint64_t end, std::vector<unsigned char>& bytes);

// All that a decoder carries from one frame to the next: the bit reservoir, the overlap of
// the last granule, the last subband samples and the synthesis filter's memory. Two
// decoders in the same state give the same frames from here on.
struct DecoderState {
  std::vector<unsigned char> reservoir;  // the md_len bytes of Layer III main data kept
  std::vector<mad_fixed_t> overlap;      // empty: none yet
  std::vector<mad_fixed_t> memory;       // the filter's last 16 slots, the latest first
  // The subband samples of the last frame decoded: a Layer I or II frame whose CRC fails
  // is played all the same with what its decoding left there.
  std::vector<mad_fixed_t> subbands;
  mad_synth synth;                       // as it is, to be handed over

  static DecoderState of(const mad_stream& stream, const mad_frame& frame,
                         const mad_synth& synth);
  // Puts this state into a decoder's stream, frame and synthesis.
  void restore(mad_stream& stream, mad_frame& frame, mad_synth& to) const;
  // The filter's memory is compared slot by slot whatever phase each decoder is at: the
  // output does not depend on where in its ring a slot lies.
  bool operator==(const DecoderState& other) const {
    return reservoir == other.reservoir && overlap == other.overlap && memory == other.memory &&
           subbands == other.subbands;
  }
};

class FrameDecoder {
 public:
  // options: libmad's (MAD_OPTION_*). The player's filters that change only each frame's own
  // subband samples run before every synthesis, as in the decode loop.
  FrameDecoder(Player& player, int options);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Back to the state of a decoder that has seen nothing.
  void reset();

  // Decodes the frame that starts at frame (its bytes, and MAD_BUFFER_GUARD more, up to
  // end). Answers false when no frame header is there; else error() tells how the frame
  // decoded.
  bool decode(const unsigned char* frame, const unsigned char* end);
  int error() const { return stream_.error; }
  // What follows decoding, as the decode loop does it.
  void mute() { mad_frame_mute(&frame_); }
  void synthesize();

  // Decodes the frame of note (found at frame) as the decode loop treats a frame in a run of
  // frames: one that fails to decode is left out, a bad CRC is played all the same, and
  // muted when the frame before had one too (bad_crc_before, updated); the pure filters run
  // before the synthesis. Fills in how it went; false when no frame header is there.
  bool decode_in_turn(FrameNote& note, const unsigned char* frame, const unsigned char* end,
                      bool& bad_crc_before);

  // Decodes the frames of notes again, each as its note says, from the window that starts at
  // the file's offset first: afterwards the decoder is in the state the decode loop had
  // after the last of them.
  // from: the state to start in, else a decoder that has seen nothing.
  bool replay(const std::vector<FrameNote>& notes, const std::vector<unsigned char>& window,
              std::uint64_t first, const DecoderState* from);
  DecoderState state() const { return DecoderState::of(stream_, frame_, *synth_); }

  // The decoded frame's header (as the filters left it) and its PCM.
  const mad_header& header() const { return frame_.header; }
  PcmView pcm() const;

  // Hands the decoder's state to a decode loop that goes on from here with its own stream,
  // frame and synthesis: the reservoir, the overlap, the subband samples and the filter
  // memory change places.
  void hand_over(mad_stream& stream, mad_frame& frame, mad_synth& synth);

 private:
  Player& player_;  // its filters, read only
  int options_;
  mad_stream stream_;
  mad_frame frame_;
  std::unique_ptr<mad_synth> synth_;  // 25 KiB: not on a worker's stack
};

}  // namespace raved3::engine
