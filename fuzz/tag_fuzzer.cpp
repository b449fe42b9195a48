// Arbitrary bytes as an ID3 tag, parsed by libid3tag, shown as the player shows it and read
// as data as "readtag" answers it (texts, picture, ReplayGain); and, when they are no tag, as
// a file's first frame with an encoder's record (gapless and ReplayGain fields).
#include <id3tag.h>
#include <mad.h>

#include <cstdint>
#include <span>
#include <vector>

#include "control/tag_answer.hpp"
#include "player/gapless.hpp"
#include "player/player.hpp"
#include "player/tag_data.hpp"

namespace {

using namespace raved3::engine;

void read_as_first_frame(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  bytes.resize(size + MAD_BUFFER_GUARD, 0);
  mad_stream stream;
  mad_header header;
  mad_stream_init(&stream);
  mad_header_init(&header);
  mad_stream_buffer(&stream, bytes.data(), bytes.size());
  if (mad_header_decode(&header, &stream) == 0) {
    const auto length = std::size_t(stream.next_frame - stream.this_frame);
    if (const auto record = read_encoder_gap(stream.this_frame, length, header)) {
      ReplayGainInfo info;
      add_encoder_gains(info, *record);
      replaygain_factor(info, ReplayGainMode::kAlbum, 1.0);
    }
  }
  mad_header_finish(&header);
  mad_stream_finish(&stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const signed long length = id3_tag_query(data, size);
  if (length <= 0 || std::size_t(length) > size) {
    read_as_first_frame(data, size);
    return 0;
  }
  const std::span<const unsigned char> bytes(data, std::size_t(length));
  if (id3_tag* tag = id3_tag_parse(data, std::size_t(length))) {
    DiscardSink sink;
    Diagnostics diagnostics(sink);
    show_tag(diagnostics, tag);
    const TagData tag_data = tag_data_of(tag, bytes);
    tag_answer(tag_data);
    replaygain_factor(tag_data.replaygain, ReplayGainMode::kTrack, 1.0);
    id3_tag_delete(tag);
  }
  // ID3v2.2 pictures are read from the bytes themselves, whatever libid3tag made of them.
  v22_picture(bytes);
  return 0;
}
