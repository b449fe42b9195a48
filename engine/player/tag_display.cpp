// The ID3 tag shown on the diagnostic stream: main text frames, then the first plain
// comment, labels right-aligned so every colon falls in column 11.
#include <id3tag.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "player.hpp"

namespace raved3::engine {

namespace {

struct TagRow {
  const char* frame;
  const char* label;   // null: a continuation line
  const char* prefix;  // before each text of an unlabelled row, or null
};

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
constexpr std::size_t kCommentWidth = 66;

struct FreeLatin1 {
  void operator()(id3_latin1_t* p) const { std::free(p); }
};
using Latin1 = std::unique_ptr<id3_latin1_t, FreeLatin1>;

const char* text_of(const Latin1& latin1) { return reinterpret_cast<const char*>(latin1.get()); }

// Blanks that right-align a label in the 10-column field.
const char* label_padding(const char* label) {
  const std::size_t length = std::strlen(label);
  return kIndent + (length < 10 ? length : 10);
}

// The name of a genre reference. libid3tag names a bare number ("17") but not the
// parenthesised form "(17)" that taggers also write into ID3v2.4 frames.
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

bool show_text_frames(Diagnostics& diagnostics, const id3_tag* tag) {
  for (const TagRow& row : kRows) {
    const id3_frame* frame = id3_tag_findframe(tag, row.frame, 0);
    if (frame == nullptr || frame->nfields < 2) continue;
    const id3_field* list = &frame->fields[1];
    const unsigned count = id3_field_getnstrings(list);
    for (unsigned j = 0; j < count; ++j) {
      const id3_ucs4_t* text = id3_field_getstrings(list, j);
      if (text == nullptr) continue;
      if (std::strcmp(row.frame, "TCON") == 0) text = genre_name(text);
      Latin1 latin1(id3_ucs4_latin1duplicate(text));
      if (!latin1) {
        diagnostics.report_error("id3", "not enough memory to display tag");
        return false;
      }
      if (j == 0 && row.label != nullptr)
        diagnostics.message("%s%s: %s\n", label_padding(row.label), row.label, text_of(latin1));
      else if (row.prefix != nullptr)
        diagnostics.message("%s  %s %s\n", kIndent, row.prefix, text_of(latin1));
      else
        diagnostics.message("%s  %s\n", kIndent, text_of(latin1));
    }
  }
  return true;
}

void show_comment(Diagnostics& diagnostics, const id3_tag* tag) {
  const id3_frame* frame = nullptr;
  for (unsigned i = 0; (frame = id3_tag_findframe(tag, ID3_FRAME_COMMENT, i)) != nullptr; ++i) {
    if (frame->nfields < 4) continue;
    const id3_ucs4_t* description = id3_field_getstring(&frame->fields[2]);
    if (description != nullptr && *description == 0) break;
  }
  if (frame == nullptr) return;
  const id3_ucs4_t* full = id3_field_getfullstring(&frame->fields[3]);
  if (full == nullptr) return;
  Latin1 latin1(id3_ucs4_latin1duplicate(full));
  if (!latin1) {
    diagnostics.report_error("id3", "not enough memory to display tag");
    return;
  }

  bool first = true;
  auto print = [&](std::string_view line) {
    if (first)
      diagnostics.message("%s%s: %.*s\n", "   ", "Comment", int(line.size()), line.data());
    else
      diagnostics.message("%s  %.*s\n", kIndent, int(line.size()), line.data());
    first = false;
  };

  std::string_view rest = text_of(latin1);
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    std::string_view after = line.size() < rest.size() ? rest.substr(line.size() + 1) : "";
    if (line.size() > kCommentWidth) {
      const std::size_t blank = line.substr(0, kCommentWidth + 1).rfind(' ');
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
  if (show_text_frames(diagnostics, tag)) show_comment(diagnostics, tag);
}

}  // namespace raved3::engine
