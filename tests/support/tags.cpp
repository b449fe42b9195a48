/*
 * Builds the byte images of ID3 tags that the tests put into files: ID3v2.4 through libid3tag,
 * ID3v2.2 and ID3v1 assembled by hand, plus RVA2 channel records, UTF-16 text and picture-like
 * bytes. Each failing libid3tag call in this file is turned into a std::runtime_error by check,
 * new_frame or ucs4. Id3v24 owns one id3_tag from construction to destruction; its frame methods
 * each attach one frame and return the object for chaining, and render comes last. Files come from
 * write_tagged, which puts a tag before or after an existing stream, or from lame_tagged, which
 * has lame tag a generated tone.
 */
#include "support/tags.hpp"

#include <id3tag.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "support/fixtures.hpp"

namespace raved3::test {

namespace {

// Text from id3_utf8_ucs4duplicate is released with std::free, so a Ucs4 owns one converted string
// for as long as the call using it.
struct FreeUcs4 {
  void operator()(id3_ucs4_t* p) const { std::free(p); }
};
using Ucs4 = std::unique_ptr<id3_ucs4_t, FreeUcs4>;

Ucs4 ucs4(const std::string& utf8) {
  // A null result means the conversion failed, and it is reported rather than passed on to a field
  // setter.
  Ucs4 text(id3_utf8_ucs4duplicate(reinterpret_cast<const id3_utf8_t*>(utf8.c_str())));
  if (!text) throw std::runtime_error("libid3tag: cannot convert \"" + utf8 + "\"");
  return text;
}

void check(int status, const char* what) {
  if (status != 0) throw std::runtime_error(std::string("libid3tag: ") + what + " failed");
}

id3_frame* new_frame(const char* id) {
  id3_frame* frame = id3_frame_new(id);
  if (frame == nullptr) throw std::runtime_error(std::string("libid3tag: no frame ") + id);
  return frame;
}

// Field 0 of the frames given here is the text encoding; without UTF-8 the strings would be
// written in another encoding.
void set_utf8(id3_frame* frame) {
  check(id3_field_settextencoding(id3_frame_field(frame, 0), ID3_FIELD_TEXTENCODING_UTF_8),
        "settextencoding");
}

}  // namespace

Id3v24::Id3v24() : tag_(id3_tag_new()) {}
Id3v24::~Id3v24() { id3_tag_delete(tag_); }

Id3v24& Id3v24::text(const char* id, const std::vector<std::string>& strings) {
  id3_frame* frame = new_frame(id);
  set_utf8(frame);
  for (const std::string& text : strings)
    check(id3_field_addstring(id3_frame_field(frame, 1), ucs4(text).get()), "addstring");
  check(id3_tag_attachframe(tag_, frame), "attachframe");
  return *this;
}

Id3v24& Id3v24::comment(const std::string& description, const std::string& text) {
  id3_frame* frame = new_frame(ID3_FRAME_COMMENT);
  set_utf8(frame);
  // COMM fields are encoding, language, short description and full text, in that order.
  check(id3_field_setlanguage(id3_frame_field(frame, 1), "eng"), "setlanguage");
  check(id3_field_setstring(id3_frame_field(frame, 2), ucs4(description).get()), "setstring");
  check(id3_field_setfullstring(id3_frame_field(frame, 3), ucs4(text).get()), "setfullstring");
  check(id3_tag_attachframe(tag_, frame), "attachframe");
  return *this;
}

Id3v24& Id3v24::txxx(const std::string& description, const std::string& value) {
  id3_frame* frame = new_frame("TXXX");
  set_utf8(frame);
  check(id3_field_setstring(id3_frame_field(frame, 1), ucs4(description).get()), "setstring");
  check(id3_field_setstring(id3_frame_field(frame, 2), ucs4(value).get()), "setstring");
  check(id3_tag_attachframe(tag_, frame), "attachframe");
  return *this;
}

Id3v24& Id3v24::rva2(const std::string& identification, const Bytes& channels) {
  id3_frame* frame = new_frame("RVA2");
  // RVA2 has no encoding field: the identification is Latin-1 in field 0 and the channel records,
  // as rva2_channel makes them, are raw bytes in field 1.
  check(id3_field_setlatin1(id3_frame_field(frame, 0),
                            reinterpret_cast<const id3_latin1_t*>(identification.c_str())),
        "setlatin1");
  check(id3_field_setbinarydata(id3_frame_field(frame, 1), channels.data(), channels.size()),
        "setbinarydata");
  check(id3_tag_attachframe(tag_, frame), "attachframe");
  return *this;
}

Id3v24& Id3v24::picture(const std::string& mime, int type, const Bytes& data) {
  id3_frame* frame = new_frame("APIC");
  set_utf8(frame);
  check(id3_field_setlatin1(id3_frame_field(frame, 1),
                            reinterpret_cast<const id3_latin1_t*>(mime.c_str())),
        "setlatin1");
  check(id3_field_setint(id3_frame_field(frame, 2), type), "setint");
  // The picture's description is left empty.
  check(id3_field_setstring(id3_frame_field(frame, 3), ucs4("").get()), "setstring");
  check(id3_field_setbinarydata(id3_frame_field(frame, 4), data.data(), data.size()),
        "setbinarydata");
  check(id3_tag_attachframe(tag_, frame), "attachframe");
  return *this;
}

Bytes Id3v24::render() const {
  // A mask of all bits with values 0 clears every option.
  id3_tag_options(tag_, ~0, 0);  // no unsynchronisation, compression, CRC or ID3v1
  id3_tag_setlength(tag_, 0);    // no padding
  // Rendering into a null buffer only measures; the second render must write exactly that many
  // bytes.
  Bytes bytes(id3_tag_render(tag_, nullptr));
  if (bytes.empty() || id3_tag_render(tag_, bytes.data()) != bytes.size())
    throw std::runtime_error("libid3tag: the tag does not render");
  return bytes;
}

Bytes rva2_channel(int type, double db, double peak) {
  // For example, -6 dB gives -3072, stored as 0xF400 in two's complement, big-endian F4 00; a peak
  // of 0.5 gives 0x4000 after the bit count 16.
  const auto adjustment = std::uint16_t(std::int16_t(std::lround(db * 512)));
  const auto peak16 = std::uint16_t(std::lround(peak * 32768));
  return {std::uint8_t(type),        std::uint8_t(adjustment >> 8), std::uint8_t(adjustment), 16,
          std::uint8_t(peak16 >> 8), std::uint8_t(peak16)};
}

Bytes utf16(const std::string& utf8) {
  const Ucs4 text = ucs4(utf8);
  // 0xFF 0xFE marks little-endian, so each unit is pushed low byte first.
  Bytes bytes{0xFF, 0xFE};
  auto unit = [&](unsigned u) {
    bytes.push_back(std::uint8_t(u));
    bytes.push_back(std::uint8_t(u >> 8));
  };
  for (const id3_ucs4_t* c = text.get(); *c != 0; ++c) {
    // Characters past the BMP become a surrogate pair: U+1F600 gives 0xD83D then 0xDE00.
    if (*c >= 0x10000) {
      unit(0xD800 + ((*c - 0x10000) >> 10));
      unit(0xDC00 + ((*c - 0x10000) & 0x3FF));
    } else {
      unit(unsigned(*c));
    }
  }
  return bytes;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes id3v22(const std::vector<std::pair<std::string, Bytes>>& frames) {
  Bytes body;
  for (const auto& [id, data] : frames) {
    body.insert(body.end(), id.begin(), id.end());
    // Each ID3v2.2 frame is its three-letter id, a three-byte big-endian size and the body.
    for (int shift : {16, 8, 0}) body.push_back(std::uint8_t(data.size() >> shift));
    body.insert(body.end(), data.begin(), data.end());
  }
  // Header: "ID3", version 2.0, no flags, then the body size in four 7-bit bytes; a 300-byte body
  // gives 0, 0, 2, 44.
  Bytes tag{'I', 'D', '3', 2, 0, 0};
  for (int shift : {21, 14, 7, 0}) tag.push_back(std::uint8_t((body.size() >> shift) & 0x7F));
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

Bytes id3v1(const Id3v1& tag) {
  Bytes bytes(128, 0);
  auto field = [&](std::size_t at, std::size_t size, const std::string& text) {
    // Shorter texts leave the zero fill; longer ones are cut by bytes, even inside a UTF-8
    // character.
    for (std::size_t i = 0; i < size && i < text.size(); ++i) bytes[at + i] = std::uint8_t(text[i]);
  };
  field(0, 3, "TAG");
  field(3, 30, tag.title);
  field(33, 30, tag.artist);
  field(63, 30, tag.album);
  field(93, 4, tag.year);
  // With a track the comment gets 28 bytes, so byte 125 stays zero and byte 126 holds the track
  // (ID3v1.1).
  field(97, tag.track != 0 ? 28 : 30, tag.comment);
  if (tag.track != 0) bytes[126] = std::uint8_t(tag.track);
  bytes[127] = std::uint8_t(tag.genre);
  return bytes;
}

void write_tagged(const std::string& path, const Bytes& tag, const std::string& stream_path,
                  bool tag_first) {
  Bytes file = read_file(stream_path);
  // With tag_first false the tag is appended, as ID3v1 expects.
  file.insert(tag_first ? file.begin() : file.end(), tag.begin(), tag.end());
  write_file(path, file);
}

void lame_tagged(const std::string& mp3, const std::vector<std::string>& options) {
  const std::string wav = mp3 + ".wav";
  write_wav(wav, tone(44100, 1, 0.3, 440, 440));
  std::vector<std::string> argv{"lame", "--quiet", "-b", "64", "-t", "--noreplaygain"};
  argv.insert(argv.end(), options.begin(), options.end());
  // The caller's options come after the defaults, and the input and output files come last.
  argv.insert(argv.end(), {wav, mp3});
  const RunResult r = spawn(LAME_PROGRAM, argv);
  // A failed ASSERT only returns from this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(r.status, 0) << describe(r);
}

Bytes picture_bytes(const std::string& magic, int size) {
  Bytes bytes = bytes_of(magic);
  for (int i = 0; bytes.size() < std::size_t(size); ++i)
    bytes.push_back(std::uint8_t(i % 3 == 0 ? 0 : i % 3 == 1 ? 0xFF : i * 7));
  return bytes;
}

}  // namespace raved3::test
