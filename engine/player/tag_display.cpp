// The ID3 tag shown on the diagnostic stream: main text frames, then the first plain
// comment, labels right-aligned so every colon falls in column 11. Texts are UTF-8.
#include <id3tag.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "player.hpp"
#include "tag_data.hpp"

namespace raved3::engine {

namespace {

// A row of the display: the first text of the frame gets the label, and each further text gets the
// prefix, or only the indent when there is none. Rows with no label print every text that way.
struct TagRow {
  const char* frame;
  const char* label;   // null: a continuation line
  const char* prefix;  // before each text of an unlabelled row, or null
};

// Rows print in this order. TIT3, TCOP and TPRO have no label, so they sit under the row before
// them as continuation lines.
constexpr TagRow kRows[] = {
    {"TIT2", "Title", nullptr},         {"TIT3", nullptr, nullptr},
    {"TCOP", nullptr, "Copyright (C)"}, {"TPRO", nullptr, "Produced (P)"},
    {"TCOM", "Composer", nullptr},      {"TPE1", "Artist", nullptr},
    {"TPE2", "Orchestra", nullptr},     {"TPE3", "Conductor", nullptr},
    {"TEXT", "Lyricist", nullptr},      {"TALB", "Album", nullptr},
    {"TDRC", "Year", nullptr},          {"TRCK", "Track", nullptr},
    {"TPUB", "Publisher", nullptr},     {"TCON", "Genre", nullptr},
    {"TRSN", "Station", nullptr},       {"TENC", "Encoder", nullptr},
};

constexpr const char* kIndent = "          ";  // 10 blanks
constexpr std::size_t kCommentWidth = 66;      // characters

// Blanks that right-align a label in the 10-column field.
const char* label_padding(const char* label) {
  const std::size_t length = std::strlen(label);
  // Points into the 10 blanks at an offset equal to the label's length. For example, "Title" (5
  // characters) gets 5 blanks, and "Comment" gets 3, so the colon lands in column 11. A label of
  // 10 or more characters gets no padding.
  return kIndent + (length < 10 ? length : 10);
}

// In UTF-8, every byte of the form 10xxxxxx continues a character, so counting the other bytes
// counts characters.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t characters(std::string_view utf8) {
  return std::size_t(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return !continuation_byte(c); }));
}

// The bytes of the first count characters.
std::size_t bytes_of_characters(std::string_view utf8, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < utf8.size(); ++at) {
    // Stops on the lead byte of the character numbered count (counting from 0), so the result is
    // the byte length of the first count characters. For example, "héllo" with count 2 gives 3. A
    // shorter text gives its whole size.
    if (!continuation_byte(utf8[at]) && seen++ == count) break;
  }
  return at;
}

void show_text_frames(Diagnostics& diagnostics, const id3_tag* tag) {
  for (const TagRow& row : kRows) {
    const id3_frame* frame = id3_tag_findframe(tag, row.frame, 0);
    // A text frame holds its encoding in field 0 and its list of strings in field 1.
    if (frame == nullptr || frame->nfields < 2) continue;
    const bool latin1 = stored_as_latin1(frame);
    const id3_field* list = &frame->fields[1];
    const unsigned count = id3_field_getnstrings(list);
    for (unsigned j = 0; j < count; ++j) {
      const id3_ucs4_t* text = id3_field_getstrings(list, j);
      if (text == nullptr) continue;
      if (std::strcmp(row.frame, "TCON") == 0) text = genre_name(text);
      const std::string utf8 = tag_text(text, latin1);
      if (j == 0 && row.label != nullptr)
        diagnostics.message("%s%s: %s\n", label_padding(row.label), row.label, utf8.c_str());
      else if (row.prefix != nullptr)
        diagnostics.message("%s  %s %s\n", kIndent, row.prefix, utf8.c_str());
      else
        diagnostics.message("%s  %s\n", kIndent, utf8.c_str());
    }
  }
}

void show_comment(Diagnostics& diagnostics, const id3_tag* tag) {
  const id3_frame* frame = plain_comment(tag);
  if (frame == nullptr) return;
  // Field 3 of the frame plain_comment returns holds the comment's text.
  const id3_ucs4_t* full = id3_field_getfullstring(&frame->fields[3]);
  if (full == nullptr) return;
  const std::string text = tag_text(full, stored_as_latin1(frame));

  bool first = true;
  auto print = [&](std::string_view line) {
    if (first)
      diagnostics.message("%s%s: %.*s\n", "   ", "Comment", int(line.size()), line.data());
    else
      diagnostics.message("%s  %.*s\n", kIndent, int(line.size()), line.data());
    first = false;
  };

  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // Skips the newline. A last line with no newline leaves nothing after it.
    std::string_view after = line.size() < rest.size() ? rest.substr(line.size() + 1) : "";
    if (characters(line) > kCommentWidth) {
      const std::size_t fits = bytes_of_characters(line, kCommentWidth + 1);
      // Looks for the last blank among the first 67 characters, so a blank right after character
      // 66 still allows a full 66-character line. A line with no blank there prints unbroken.
      const std::size_t blank = line.substr(0, fits).rfind(' ');
      if (blank != std::string_view::npos) {
        // Break at the blank, drop it, and carry the rest of this line over.
        after = rest.substr(blank + 1);
        line = line.substr(0, blank);
      }
    }
    print(line);
    rest = after;
  }
}

}  // namespace

void show_tag(Diagnostics& diagnostics, const id3_tag* tag) {
  if (tag == nullptr) return;
  try {
    show_text_frames(diagnostics, tag);
    show_comment(diagnostics, tag);
  } catch (const std::bad_alloc&) {
    // Rows already printed stay printed.
    diagnostics.report_error("id3", "not enough memory to display tag");
  }
}

}  // namespace raved3::engine
