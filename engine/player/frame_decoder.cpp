// A decoder of its own for frames given by their place in the file.
#include "frame_decoder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "player.hpp"

namespace raved3::engine {

bool read_window(int fd, std::uint64_t first, std::uint64_t end, std::vector<unsigned char>& bytes) {
  const std::size_t size = std::size_t(end - first);
  bytes.resize(size + MAD_BUFFER_GUARD);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = pread(fd, bytes.data() + have, size - have, off_t(first + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    have += std::size_t(got);
  }
  std::memset(bytes.data() + have, 0, bytes.size() - have);
  return true;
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
  const bool bad_crc = note.error == MAD_ERROR_BADCRC;
  note.muted = bad_crc && bad_crc_before;
  bad_crc_before = bad_crc;
  if (note.muted) mute();
  note.synthesized = note.error == MAD_ERROR_NONE || bad_crc;
  if (note.synthesized) synthesize();
  return true;
}

bool FrameDecoder::replay(const std::vector<FrameNote>& notes,
                          const std::vector<unsigned char>& window, std::uint64_t first) {
  reset();
  const unsigned char* end = window.data() + window.size();
  for (const FrameNote& note : notes) {
    if (note.offset < first || note.offset - first >= window.size()) return false;
    if (!decode(window.data() + (note.offset - first), end)) return false;
    if (note.muted) mute();
    if (note.synthesized) synthesize();
  }
  return true;
}

PcmView FrameDecoder::pcm() const {
  return view_of(synth_->pcm);
}

void FrameDecoder::hand_over(mad_stream& stream, mad_frame& frame, mad_synth& synth) {
  std::swap(stream.main_data, stream_.main_data);
  stream.md_len = stream_.md_len;
  std::swap(frame.overlap, frame_.overlap);
  synth = *synth_;
}

}  // namespace raved3::engine
