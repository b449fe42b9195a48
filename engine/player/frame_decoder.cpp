// A decoder of its own for frames given by their place in the file.
#include "frame_decoder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "player.hpp"

namespace raved3::engine {

bool read_window(int fd, std::uint64_t first, std::uint64_t end, std::vector<unsigned char>& bytes) {
  // The guard too comes from the file where it has bytes: libmad peeks at the next frame's
  // header (a Layer III frame keeps what the next one needs of the reservoir).
  const std::size_t size = std::size_t(end - first) + MAD_BUFFER_GUARD;
  bytes.resize(size);
  std::size_t have = 0;
  while (have < size) {
    // pread leaves the descriptor's position where it was, so the decode loop's own reads on the
    // same fd are not disturbed.
    const ssize_t got = pread(fd, bytes.data() + have, size - have, off_t(first + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    have += std::size_t(got);
  }
  // Bytes the file could not supply become zeros: with first 1000, end 1417 and a file ending at
  // 1300, have stops at 300 and the rest of the 417 + guard bytes is zeroed.
  std::memset(bytes.data() + have, 0, size - have);
  return true;
}

namespace {
// Counts of values in libmad's overlap array [2][32][18] and sbsample array [2][36][32], copied
// flat.
constexpr std::size_t kOverlapValues = 2 * 32 * 18;
constexpr std::size_t kSubbandValues = 2 * 36 * 32;
}  // namespace

DecoderState DecoderState::of(const mad_stream& stream, const mad_frame& frame,
                              const mad_synth& synth) {
  DecoderState state;
  if (stream.main_data != nullptr && stream.md_len > 0)
    state.reservoir.assign(*stream.main_data, *stream.main_data + stream.md_len);
  if (frame.overlap != nullptr) {
    const mad_fixed_t* values = &(*frame.overlap)[0][0][0];
    state.overlap.assign(values, values + kOverlapValues);
    // A decoder that has not met a Layer III frame yet has none: the same as all zeros.
    if (std::all_of(state.overlap.begin(), state.overlap.end(), [](mad_fixed_t v) { return v == 0; }))
      state.overlap.clear();
  }
  const mad_fixed_t* subbands = &frame.sbsample[0][0][0];
  state.subbands.assign(subbands, subbands + kSubbandValues);
  // Slot q of the ring lies in filter[ch][half][q & 1][i][q >> 1].
  state.memory.reserve(2 * 16 * 2 * 16);
  for (unsigned ch = 0; ch < 2; ++ch)
    for (unsigned back = 0; back < 16; ++back) {
      // The ring is walked backwards from the slot before phase, so memory comes out latest first
      // whatever the phase. With phase 3, back 0 gives q = 2 and back 3 gives q = 15.
      const unsigned q = (synth.phase + 15 - back) & 15;
      for (unsigned half = 0; half < 2; ++half)
        for (unsigned i = 0; i < 16; ++i) state.memory.push_back(synth.filter[ch][half][q & 1][i][q >> 1]);
    }
  // The whole synth is kept so that restore and hand_over give it back with its own phase;
  // operator== does not compare it.
  state.synth = synth;
  return state;
}

void DecoderState::restore(mad_stream& stream, mad_frame& frame, mad_synth& to) const {
  // A stream that never held main data has no buffer: one of MAD_BUFFER_MDLEN bytes is made so the
  // copy below has room.
  if (stream.main_data == nullptr) {
    stream.main_data = static_cast<unsigned char(*)[MAD_BUFFER_MDLEN]>(std::malloc(MAD_BUFFER_MDLEN));
    if (stream.main_data == nullptr) throw std::bad_alloc();
  }
  std::copy(reservoir.begin(), reservoir.end(), *stream.main_data);
  stream.md_len = unsigned(reservoir.size());
  // An overlap buffer is only allocated when there is an overlap to put in; an existing buffer
  // with an empty state is zeroed, which counts the same as none.
  if (frame.overlap == nullptr && !overlap.empty()) {
    frame.overlap = static_cast<mad_fixed_t(*)[2][32][18]>(std::calloc(kOverlapValues, sizeof(mad_fixed_t)));
    if (frame.overlap == nullptr) throw std::bad_alloc();
  }
  if (frame.overlap != nullptr) {
    mad_fixed_t* values = &(*frame.overlap)[0][0][0];
    if (overlap.empty())
      std::fill(values, values + kOverlapValues, 0);
    else
      std::copy(overlap.begin(), overlap.end(), values);
  }
  std::copy(subbands.begin(), subbands.end(), &frame.sbsample[0][0][0]);
  to = synth;
}

FrameDecoder::FrameDecoder(Player& player, int options)
    : player_(player), options_(options), synth_(std::make_unique<mad_synth>()) {
  mad_stream_init(&stream_);
  mad_frame_init(&frame_);
  mad_synth_init(synth_.get());
  mad_stream_options(&stream_, options_);
}

FrameDecoder::~FrameDecoder() {
  mad_frame_finish(&frame_);
  mad_stream_finish(&stream_);
}

// Finishing and initialising again drops the main data and overlap buffers. mad_stream_init clears
// the options, so they are set once more.
void FrameDecoder::reset() {
  mad_frame_finish(&frame_);
  mad_stream_finish(&stream_);
  mad_stream_init(&stream_);
  mad_frame_init(&frame_);
  mad_synth_init(synth_.get());
  mad_stream_options(&stream_, options_);
}

bool FrameDecoder::decode(const unsigned char* frame, const unsigned char* end) {
  // Where the decode loop's stream stood: in sync, at this frame's first byte.
  mad_stream_buffer(&stream_, frame, std::size_t(end - frame));
  if (mad_header_decode(&frame_.header, &stream_) == -1) return false;
  // Success does not clear an error left by earlier calls, so it is cleared here for error() to
  // describe this frame; on failure error() keeps libmad's reason.
  if (mad_frame_decode(&frame_, &stream_) == 0) stream_.error = MAD_ERROR_NONE;
  return true;
}

void FrameDecoder::synthesize() {
  for (const FilterNode& node : player_.output.filters)
    if (node.pure) node.function(player_, &frame_);
  mad_synth_frame(synth_.get(), &frame_);
}

bool FrameDecoder::decode_in_turn(FrameNote& note, const unsigned char* frame,
                                  const unsigned char* end, bool& bad_crc_before) {
  if (!decode(frame, end)) return false;
  note.error = error();
  note.in_sync = stream_.sync != 0;
  const bool bad_crc = note.error == MAD_ERROR_BADCRC;
  // A run of three bad CRCs plays the first as decoded and mutes the second and third:
  // bad_crc_before carries each frame's result to the next call.
  note.muted = bad_crc && bad_crc_before;
  bad_crc_before = bad_crc;
  if (note.muted) mute();
  // A frame that failed in any other way is neither muted nor synthesized.
  note.synthesized = note.error == MAD_ERROR_NONE || bad_crc;
  if (note.synthesized) synthesize();
  return true;
}

bool FrameDecoder::replay(const std::vector<FrameNote>& notes,
                          const std::vector<unsigned char>& window, std::uint64_t first,
                          const DecoderState* from) {
  reset();
  if (from != nullptr) from->restore(stream_, frame_, *synth_);
  const unsigned char* end = window.data() + window.size();
  for (const FrameNote& note : notes) {
    // The window is indexed by offset minus first, so a note outside it ends the replay.
    if (note.offset < first || note.offset - first >= window.size()) return false;
    if (!decode(window.data() + (note.offset - first), end)) return false;
    // The notes say what the loop did, so the error is not looked at again.
    if (note.muted) mute();
    if (note.synthesized) synthesize();
  }
  return true;
}

PcmView FrameDecoder::pcm() const {
  // The view points into synth_'s buffers: it shows the last frame synthesized and changes with
  // the next synthesis.
  return view_of(synth_->pcm);
}

void FrameDecoder::hand_over(mad_stream& stream, mad_frame& frame, mad_synth& synth) {
  // The buffers change owners by swapping pointers, so each side's finish frees only the buffers
  // it now holds; md_len and the subbands are copied.
  std::swap(stream.main_data, stream_.main_data);
  stream.md_len = stream_.md_len;
  std::swap(frame.overlap, frame_.overlap);
  std::copy_n(&frame_.sbsample[0][0][0], kSubbandValues, &frame.sbsample[0][0][0]);
  synth = *synth_;
}

}  // namespace raved3::engine
