// The ID3 tag as data: its texts in UTF-8, its cover picture and the file's ReplayGain
// values, read with libid3tag (ID3v1, ID3v2.2, 2.3 and 2.4). The tag display uses the same
// texts.
#pragma once

#include <id3tag.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "replaygain.hpp"

namespace raved3::engine {

// A tag text in UTF-8. A text stored as Latin-1 (ID3v1, or an ID3v2 frame that declares
// ISO-8859-1) whose bytes are UTF-8 with at least one character beyond ASCII is read as
// UTF-8, which is what many taggers store there; one cut short in the middle of its last
// character (an ID3v1 field is 30 bytes) loses that character. Characters that UTF-8
// cannot carry become U+FFFD.
std::string tag_text(const id3_ucs4_t* text, bool stored_as_latin1);
// Whether a frame's texts are stored as Latin-1.
bool stored_as_latin1(const id3_frame* frame);
// The name of a genre reference ("17", "(17)", "RX"), else the text as written.
const id3_ucs4_t* genre_name(const id3_ucs4_t* text);
// The first comment without a description: the one the display shows. Null when none.
const id3_frame* plain_comment(const id3_tag* tag);

struct TagPicture {
  std::string mime;  // "image/jpeg", ...
  int type = 0;      // 3: the front cover
  std::vector<unsigned char> bytes;
};

struct TagData {
  // UTF-8; the several texts of one frame on lines of their own, as the display shows them.
  std::string title, artist, album, year, track, genre, comment;
  // The front cover, else the first picture; pictures that are links are left out.
  std::optional<TagPicture> picture;
  ReplayGainInfo replaygain;
};

// The data of a parsed tag (null: none). leading: the bytes of the ID3v2 tag a file starts
// with; when it is an ID3v2.2 tag the picture comes from there, since libid3tag reads the
// picture frames of that version into the wrong fields.
TagData tag_data_of(const id3_tag* tag, std::span<const unsigned char> leading = {});
// The picture of an ID3v2.2 tag (its bytes from "ID3" on): the front cover, else the first.
std::optional<TagPicture> v22_picture(std::span<const unsigned char> tag);

// The tag data of a file and the ReplayGain values of its tag and encoder record; nullopt
// when path is not a regular file that can be read. Nothing else is opened (a FIFO would
// block the caller).
std::optional<TagData> read_file_tag(const char* path);
// Only the ReplayGain values.
ReplayGainInfo read_file_replaygain(const char* path);

}  // namespace raved3::engine
