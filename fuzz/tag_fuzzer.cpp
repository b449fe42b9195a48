// Arbitrary bytes as an ID3 tag, parsed by libid3tag and shown as the player shows it.
#include <id3tag.h>

#include <cstdint>

#include "player/player.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const signed long length = id3_tag_query(data, size);
  if (length <= 0 || std::size_t(length) > size) return 0;
  if (id3_tag* tag = id3_tag_parse(data, std::size_t(length))) {
    raved3::engine::DiscardSink sink;
    raved3::engine::Diagnostics diagnostics(sink);
    raved3::engine::show_tag(diagnostics, tag);
    id3_tag_delete(tag);
  }
  return 0;
}
