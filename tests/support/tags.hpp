// ID3 tags for the tests: ID3v2.4 as libid3tag writes it (id3_tag_render), ID3v2.2 and
// ID3v1 assembled byte by byte (no tool at hand writes them), and files made of a tag and
// an MPEG stream.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct id3_tag;

namespace raved3::test {

using Bytes = std::vector<std::uint8_t>;

// An ID3v2.4 tag built frame by frame, texts in UTF-8, rendered without compression or
// unsynchronisation.
class Id3v24 {
 public:
  Id3v24();
  ~Id3v24();
  Id3v24(const Id3v24&) = delete;
  Id3v24& operator=(const Id3v24&) = delete;

  // A text frame (TIT2, TPE1, ...) with its strings.
  Id3v24& text(const char* id, const std::vector<std::string>& strings);
  Id3v24& comment(const std::string& description, const std::string& text);
  Id3v24& txxx(const std::string& description, const std::string& value);
  // An RVA2 frame: its identification and the bytes of its channel records.
  Id3v24& rva2(const std::string& identification, const Bytes& channels);
  Id3v24& picture(const std::string& mime, int type, const Bytes& data);
  Bytes render() const;

 private:
  id3_tag* tag_;
};

// One channel record of an RVA2 frame: the channel type (1: master volume), the adjustment
// in dB (stored in 1/512 dB) and the peak in 16 bits (1.0 is 32768).
Bytes rva2_channel(int type, double db, double peak);

// The text as UTF-16 with a byte-order mark (little-endian), for frames built by hand.
Bytes utf16(const std::string& utf8);
// The text's own bytes.
Bytes bytes_of(const std::string& text);

// An ID3v2.2 tag: frames of three-letter ids and their bodies.
Bytes id3v22(const std::vector<std::pair<std::string, Bytes>>& frames);

// An ID3v1.1 tag (128 bytes): each text's bytes cut to its field.
struct Id3v1 {
  std::string title{}, artist{}, album{}, year{}, comment{};
  int track = 0;    // 0: none
  int genre = 255;  // 255: none
};
Bytes id3v1(const Id3v1& tag);

// A file of the tag followed by the stream, or of the stream followed by the tag.
void write_tagged(const std::string& path, const Bytes& tag, const std::string& stream_path,
                  bool tag_first = true);

// lame writing a tag of its own (ID3v2.3) over 0.3 s of a tone, 64 kbit/s mono without
// ReplayGain of its own: the options after the usual ones ("--tt", "Title", "--ti",
// picture ...). A test fails where lame does.
void lame_tagged(const std::string& mp3, const std::vector<std::string>& options);

// Bytes a picture holds that a text would lose: zeros, 0xFF 0x00 (what unsynchronisation
// rewrites), bytes past 0x7F; magic first, size bytes in all.
Bytes picture_bytes(const std::string& magic, int size);

}  // namespace raved3::test
