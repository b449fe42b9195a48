#include "tag_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string_view>

#include "gapless.hpp"

namespace raved3::engine {

namespace {

constexpr int kFrontCover = 3;
constexpr std::size_t kHeaderBytes = 10;  // "ID3", version, revision, flags, size

// The end of the longest prefix of bytes that is whole UTF-8 characters, when the bytes
// are UTF-8 but for a last character cut short; nullopt when they are not UTF-8 at all.
// beyond_ascii tells whether a character of more than one byte was met.
std::optional<std::size_t> utf8_prefix(std::string_view bytes, bool& beyond_ascii) {
  beyond_ascii = false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length of the character and the range of its second byte, which rules out
    // overlong forms, surrogates and values past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return std::nullopt;
    }
    for (std::size_t j = 1; j < length; ++j) {
      if (i + j == bytes.size()) return i;  // cut short at the end
      const auto next = static_cast<unsigned char>(bytes[i + j]);
      if (next < (j == 1 ? low : 0x80) || next > (j == 1 ? high : 0xBF)) return std::nullopt;
    }
    beyond_ascii = true;
    i += length;
  }
  return i;
}

void append_utf8(std::string& out, id3_ucs4_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | c >> 6);
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | c >> 12);
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | c >> 18);
    out += char(0x80 | (c >> 12 & 0x3F));
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// A text frame's strings, joined by newlines; a genre's references named.
std::string frame_text(const id3_tag* tag, const char* id) {
  const id3_frame* frame = id3_tag_findframe(tag, id, 0);
  if (frame == nullptr || frame->nfields < 2) return {};
  const bool latin1 = stored_as_latin1(frame);
  const id3_field* list = &frame->fields[1];
  std::string text;
  const unsigned count = id3_field_getnstrings(list);
  for (unsigned j = 0; j < count; ++j) {
    const id3_ucs4_t* string = id3_field_getstrings(list, j);
    if (string == nullptr) continue;
    if (std::strcmp(id, ID3_FRAME_GENRE) == 0) string = genre_name(string);
    if (!text.empty()) text += '\n';
    text += tag_text(string, latin1);
  }
  return text;
}

bool is_link(std::string_view mime) { return mime == "-->"; }

// The pictures of ID3v2.3 and 2.4 tags: encoding, MIME type, picture type, description,
// data.
std::optional<TagPicture> apic_picture(const id3_tag* tag) {
  std::optional<TagPicture> first;
  const id3_frame* frame = nullptr;
  for (unsigned i = 0; (frame = id3_tag_findframe(tag, "APIC", i)) != nullptr; ++i) {
    if (frame->nfields < 5) continue;
    const id3_latin1_t* mime = id3_field_getlatin1(&frame->fields[1]);
    id3_length_t size = 0;
    const id3_byte_t* data = id3_field_getbinarydata(&frame->fields[4], &size);
    if (mime == nullptr || data == nullptr || is_link(reinterpret_cast<const char*>(mime)))
      continue;
    const int type = int(id3_field_getint(&frame->fields[2]));
    if (first && type != kFrontCover) continue;
    first = TagPicture{reinterpret_cast<const char*>(mime), type, {data, data + size}};
    if (type == kFrontCover) break;
  }
  return first;
}

// An ID3v2.2 picture's three-letter image format as a MIME type.
std::string mime_of_format(std::string_view format) {
  if (format == "JPG") return "image/jpeg";
  std::string mime = "image/";
  for (char c : format) mime += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return mime;
}

// Where the description of a picture ends (after its terminator): one zero byte in
// Latin-1, two at an even distance in UTF-16. size when it never ends.
std::size_t after_description(const unsigned char* text, std::size_t size, unsigned encoding) {
  if (encoding == 1) {
    for (std::size_t i = 0; i + 1 < size; i += 2)
      if (text[i] == 0 && text[i + 1] == 0) return i + 2;
    return size;
  }
  const void* zero = std::memchr(text, 0, size);
  return zero == nullptr ? size : std::size_t(static_cast<const unsigned char*>(zero) - text) + 1;
}

// The bytes of a file's leading ID3v2.2 tag, empty when it has none (or another version).
std::vector<unsigned char> leading_v22_tag(int fd, std::uint64_t file_size) {
  unsigned char header[kHeaderBytes];
  if (pread(fd, header, sizeof header, 0) != ssize_t(sizeof header)) return {};
  if (std::memcmp(header, "ID3", 3) != 0 || header[3] != 2) return {};
  std::size_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (header[i] & 0x80) return {};
    size = size << 7 | header[i];
  }
  // Never more than the file holds.
  if (kHeaderBytes + size > file_size) return {};
  std::vector<unsigned char> tag(kHeaderBytes + size);
  std::size_t have = 0;
  while (have < tag.size()) {
    const ssize_t got = pread(fd, tag.data() + have, tag.size() - have, off_t(have));
    if (got <= 0) return {};
    have += std::size_t(got);
  }
  return tag;
}

// A regular file opened for reading without blocking on anything else; -1 otherwise.
int open_regular(const char* path, std::uint64_t& size) {
  if (path == nullptr || path[0] == '\0') return -1;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size = std::uint64_t(st.st_size);
  return fd;
}

// Runs read(tag, leading v2.2 bytes) over the file's tag (null when it has none); false
// when the file is not a regular file that can be read.
template <class Read>
bool with_file_tag(const char* path, bool want_leading, Read read) {
  std::uint64_t size = 0;
  const int fd = open_regular(path, size);
  if (fd == -1) return false;
  const std::vector<unsigned char> leading =
      want_leading ? leading_v22_tag(fd, size) : std::vector<unsigned char>();
  id3_file* file = id3_file_fdopen(fd, ID3_FILE_MODE_READONLY);  // owns fd from here on
  if (file == nullptr) {
    close(fd);
    read(nullptr, leading);
    return true;
  }
  read(id3_file_tag(file), leading);
  id3_file_close(file);
  return true;
}

}  // namespace

std::string tag_text(const id3_ucs4_t* text, bool stored_as_latin1) {
  std::string out;
  if (text == nullptr) return out;
  if (stored_as_latin1) {
    std::string bytes;
    bool bytes_only = true;
    for (const id3_ucs4_t* c = text; *c != 0 && bytes_only; ++c) {
      bytes_only = *c <= 0xFF;
      bytes += char(*c);
    }
    bool beyond_ascii = false;
    const std::optional<std::size_t> prefix =
        bytes_only ? utf8_prefix(bytes, beyond_ascii) : std::nullopt;
    if (prefix && beyond_ascii) {
      bytes.resize(*prefix);
      return bytes;
    }
  }
  for (; *text != 0; ++text) append_utf8(out, *text);
  return out;
}

bool stored_as_latin1(const id3_frame* frame) {
  return frame != nullptr && frame->nfields > 0 &&
         frame->fields[0].type == ID3_FIELD_TYPE_TEXTENCODING &&
         id3_field_gettextencoding(&frame->fields[0]) == ID3_FIELD_TEXTENCODING_ISO_8859_1;
}

// libid3tag names a bare number ("17") but not the parenthesised form "(17)" that taggers
// also write into ID3v2.4 frames.
const id3_ucs4_t* genre_name(const id3_ucs4_t* text) {
  id3_ucs4_t number[12] = {};
  std::size_t n = 0;
  if (text[0] == '(') {
    while (n + 1 < std::size(number) && text[n + 1] >= '0' && text[n + 1] <= '9') {
      number[n] = text[n + 1];
      ++n;
    }
  }
  if (n == 0 || text[n + 1] != ')' || text[n + 2] != 0) return id3_genre_name(text);
  const id3_ucs4_t* name = id3_genre_name(number);
  return name == number ? text : name;  // not a known genre: as written
}

const id3_frame* plain_comment(const id3_tag* tag) {
  const id3_frame* frame = nullptr;
  for (unsigned i = 0; (frame = id3_tag_findframe(tag, ID3_FRAME_COMMENT, i)) != nullptr; ++i) {
    if (frame->nfields < 4) continue;
    const id3_ucs4_t* description = id3_field_getstring(&frame->fields[2]);
    if (description != nullptr && *description == 0) return frame;
  }
  return nullptr;
}

std::optional<TagPicture> v22_picture(std::span<const unsigned char> tag) {
  if (tag.size() < kHeaderBytes || std::memcmp(tag.data(), "ID3", 3) != 0 || tag[3] != 2)
    return std::nullopt;
  const unsigned char flags = tag[5];
  if (flags & 0x40) return std::nullopt;  // compressed: a scheme the version never defined
  std::vector<unsigned char> body(tag.begin() + kHeaderBytes, tag.end());
  if (flags & 0x80) {
    // Unsynchronised: every 0xFF 0x00 stands for 0xFF.
    std::size_t out = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
      body[out++] = body[i];
      if (body[i] == 0xFF && i + 1 < body.size() && body[i + 1] == 0) ++i;
    }
    body.resize(out);
  }

  std::optional<TagPicture> first;
  for (std::size_t at = 0; at + 6 <= body.size();) {
    const unsigned char* frame = body.data() + at;
    if (frame[0] == 0) break;  // padding
    const std::size_t size = std::size_t(frame[3]) << 16 | std::size_t(frame[4]) << 8 | frame[5];
    at += 6;
    if (size > body.size() - at) break;
    const unsigned char* data = body.data() + at;
    at += size;
    // Encoding, a three-letter image format, the picture type, a description, the data.
    if (std::memcmp(frame, "PIC", 3) != 0 || size < 5) continue;
    const std::string_view format(reinterpret_cast<const char*>(data + 1), 3);
    const int type = data[4];
    if (is_link(format) || (first && type != kFrontCover)) continue;
    const std::size_t start = 5 + after_description(data + 5, size - 5, data[0]);
    first = TagPicture{mime_of_format(format), type, {data + start, data + size}};
    if (type == kFrontCover) break;
  }
  return first;
}

TagData tag_data_of(const id3_tag* tag, std::span<const unsigned char> leading) {
  TagData data;
  if (tag != nullptr) {
    data.title = frame_text(tag, ID3_FRAME_TITLE);
    data.artist = frame_text(tag, ID3_FRAME_ARTIST);
    data.album = frame_text(tag, ID3_FRAME_ALBUM);
    data.year = frame_text(tag, ID3_FRAME_YEAR);
    data.track = frame_text(tag, ID3_FRAME_TRACK);
    data.genre = frame_text(tag, ID3_FRAME_GENRE);
    if (const id3_frame* comment = plain_comment(tag))
      data.comment =
          tag_text(id3_field_getfullstring(&comment->fields[3]), stored_as_latin1(comment));
    data.replaygain = replaygain_of(tag);
  }
  const bool v22 = leading.size() >= kHeaderBytes && leading[3] == 2;
  if (v22)
    data.picture = v22_picture(leading);
  else if (tag != nullptr)
    data.picture = apic_picture(tag);
  return data;
}

std::optional<TagData> read_file_tag(const char* path) {
  TagData data;
  const bool readable =
      with_file_tag(path, true, [&](const id3_tag* tag, const std::vector<unsigned char>& leading) {
        data = tag_data_of(tag, leading);
      });
  if (!readable) return std::nullopt;
  if (const std::optional<EncoderGap> record = read_encoder_gap(path))
    add_encoder_gains(data.replaygain, *record);
  return data;
}

ReplayGainInfo read_file_replaygain(const char* path) {
  ReplayGainInfo info;
  const bool readable = with_file_tag(
      path, false, [&](const id3_tag* tag, const auto&) { info = replaygain_of(tag); });
  if (readable)
    if (const std::optional<EncoderGap> record = read_encoder_gap(path))
      add_encoder_gains(info, *record);
  return info;
}

}  // namespace raved3::engine
