/*
 * Packs a file's tag fields into one byte buffer of named entries: add appends each non-empty
 * value as its name, a NUL, a 4-byte length copied in host byte order, then the value bytes.
 * tag_answer emits the text fields first, then the cover only when it has bytes, then each
 * ReplayGain set add_gain accepts. Because add drops empty values, a field or an empty picture
 * MIME type leaves no entry at all.
 */
#include "tag_answer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace raved3::engine {

namespace {

// An empty value adds nothing, not even its name, so a host never sees zero-length entries.
void add(std::vector<char>& answer, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  answer.insert(answer.end(), name.begin(), name.end());
  answer.push_back('\0');
  const auto length = std::uint32_t(value.size());
  char bytes[sizeof length];
  std::memcpy(bytes, &length, sizeof length);
  answer.insert(answer.end(), bytes, bytes + sizeof bytes);
  answer.insert(answer.end(), value.begin(), value.end());
}

void add_gain(std::vector<char>& answer, const char* which, const GainValue& value) {
  if (!value.known()) return;
  const std::string prefix = std::string("replaygain-") + which;
  // Gain is rounded to hundredths of a dB, e.g. -6.54 dB becomes "-654".
  add(answer, prefix + "-gain", std::to_string(std::lround(value.gain_db * 100)));
  // Peak is rounded to millionths, e.g. 0.98765 becomes "987650"; a peak of 0 or below is left
  // out.
  if (value.peak > 0) add(answer, prefix + "-peak", std::to_string(std::lround(value.peak * 1e6)));
  add(answer, prefix + "-source", gain_source_name(value.source));
}

}  // namespace

std::vector<char> tag_answer(const TagData& data) {
  std::vector<char> answer;
  add(answer, "title", data.title);
  add(answer, "artist", data.artist);
  add(answer, "album", data.album);
  add(answer, "year", data.year);
  add(answer, "track", data.track);
  add(answer, "genre", data.genre);
  add(answer, "comment", data.comment);
  if (data.picture && !data.picture->bytes.empty()) {
    const TagPicture& picture = *data.picture;
    add(answer, "picture-mime", picture.mime);
    add(answer, "picture-type", std::to_string(picture.type));
    add(answer, "picture",
        std::string_view(reinterpret_cast<const char*>(picture.bytes.data()),
                         picture.bytes.size()));
  }
  add_gain(answer, "track", data.replaygain.track);
  add_gain(answer, "album", data.replaygain.album);
  return answer;
}

}  // namespace raved3::engine
