// The ID3 display on the diagnostic stream: tags are built in memory with libid3tag (or
// parsed from bytes, where the on-disk form matters) and the exact lines are compared.
#include <gtest/gtest.h>
#include <id3tag.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "player/player.hpp"
#include "support/fixtures.hpp"

namespace raved3::engine {
namespace {

struct TagDeleter {
  void operator()(id3_tag* tag) const { id3_tag_delete(tag); }
};
using Tag = std::unique_ptr<id3_tag, TagDeleter>;

struct FreeUcs4 {
  void operator()(id3_ucs4_t* p) const { std::free(p); }
};
using Ucs4 = std::unique_ptr<id3_ucs4_t, FreeUcs4>;

Ucs4 ucs4(const std::string& utf8) {
  return Ucs4(id3_utf8_ucs4duplicate(reinterpret_cast<const id3_utf8_t*>(utf8.c_str())));
}

// A text frame with its strings, in UTF-8.
struct Frame {
  const char* id;
  std::vector<std::string> strings;
};

void attach_text(id3_tag* tag, const Frame& wanted) {
  id3_frame* frame = id3_frame_new(wanted.id);
  ASSERT_NE(frame, nullptr) << wanted.id;
  ASSERT_EQ(id3_field_settextencoding(id3_frame_field(frame, 0), ID3_FIELD_TEXTENCODING_UTF_8), 0);
  for (const std::string& text : wanted.strings)
    ASSERT_EQ(id3_field_addstring(id3_frame_field(frame, 1), ucs4(text).get()), 0) << wanted.id;
  ASSERT_EQ(id3_tag_attachframe(tag, frame), 0);
}

void attach_comment(id3_tag* tag, const std::string& description, const std::string& text) {
  id3_frame* frame = id3_frame_new(ID3_FRAME_COMMENT);
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(id3_field_settextencoding(id3_frame_field(frame, 0), ID3_FIELD_TEXTENCODING_UTF_8), 0);
  ASSERT_EQ(id3_field_setlanguage(id3_frame_field(frame, 1), "eng"), 0);
  ASSERT_EQ(id3_field_setstring(id3_frame_field(frame, 2), ucs4(description).get()), 0);
  ASSERT_EQ(id3_field_setfullstring(id3_frame_field(frame, 3), ucs4(text).get()), 0);
  ASSERT_EQ(id3_tag_attachframe(tag, frame), 0);
}

Tag tag_of(const std::vector<Frame>& frames) {
  Tag tag(id3_tag_new());
  for (const Frame& frame : frames) attach_text(tag.get(), frame);
  return tag;
}

// What show_tag writes through fresh diagnostics: all of it on the error stream.
std::string shown(const id3_tag* tag) {
  test::CaptureSink sink;
  Diagnostics diagnostics(sink);
  show_tag(diagnostics, tag);
  EXPECT_EQ(sink.out(), "") << "a tag is shown on the error stream only";
  return sink.err();
}

// The expected lines of a comment: the first labelled, the rest indented to column 13.
std::string comment_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += (text.empty() ? "   Comment: " : "            ") + line + "\n";
  return text;
}

std::string describe(const std::vector<Frame>& frames) {
  std::ostringstream os;
  for (const Frame& frame : frames) {
    os << frame.id << '{';
    for (std::size_t i = 0; i < frame.strings.size(); ++i)
      os << (i ? ", " : "") << '"' << frame.strings[i] << '"';
    os << "} ";
  }
  return os.str();
}

struct FramesCase {
  std::vector<Frame> frames;  // attached in this order
  std::string expected;
  friend void PrintTo(const FramesCase& c, std::ostream* os) { *os << describe(c.frames); }
};

class TextFrames : public testing::TestWithParam<FramesCase> {};

TEST_P(TextFrames, PrintsLabelledAndContinuationLines) {
  const FramesCase& c = GetParam();
  const Tag tag = tag_of(c.frames);
  EXPECT_EQ(shown(tag.get()), c.expected) << describe(c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TextFrames,
    testing::Values(
        FramesCase{{{"TIT2", {"Song"}}}, "     Title: Song\n"},
        FramesCase{{{"TPE1", {"Alice", "Bob"}}}, "    Artist: Alice\n            Bob\n"},
        FramesCase{{{"TIT2", {"Main", "Alt"}}}, "     Title: Main\n            Alt\n"},
        FramesCase{{{"TIT3", {"Live at Home"}}}, "            Live at Home\n"},
        FramesCase{{{"TCOP", {"2001 Acme"}}}, "            Copyright (C) 2001 Acme\n"},
        FramesCase{{{"TPRO", {"2002 Acme"}}}, "            Produced (P) 2002 Acme\n"},
        FramesCase{{{"TCOP", {"2001 Acme", "2003 Other"}}},
                   "            Copyright (C) 2001 Acme\n            Copyright (C) 2003 Other\n"},
        FramesCase{{{"TPE2", {"LSO"}}}, " Orchestra: LSO\n"},  // 9 letters: one blank
        FramesCase{{{"TALB", {"Caf\xC3\xA9"}}}, "     Album: Caf\xC3\xA9\n"},  // in UTF-8
        FramesCase{{{"TIT2", {}}}, ""},                                        // no strings
        // only the first frame of an identifier is shown
        FramesCase{{{"TALB", {"One"}}, {"TALB", {"Two"}}}, "     Album: One\n"}));

INSTANTIATE_TEST_SUITE_P(
    Genres, TextFrames,
    testing::Values(FramesCase{{{"TCON", {"17"}}}, "     Genre: Rock\n"},
                    FramesCase{{{"TCON", {"(17)"}}}, "     Genre: Rock\n"},
                    FramesCase{{{"TCON", {"0"}}}, "     Genre: Blues\n"},
                    FramesCase{{{"TCON", {"RX"}}}, "     Genre: Remix\n"},
                    FramesCase{{{"TCON", {"Chiptune"}}}, "     Genre: Chiptune\n"},
                    FramesCase{{{"TCON", {"17", "Chiptune"}}},
                               "     Genre: Rock\n            Chiptune\n"},
                    // a number past the genre list stays as written
                    FramesCase{{{"TCON", {"(999)"}}}, "     Genre: (999)\n"},
                    FramesCase{{{"TCON", {"(17)Rock"}}}, "     Genre: (17)Rock\n"}));

INSTANTIATE_TEST_SUITE_P(NothingKnown, TextFrames,
                         testing::Values(FramesCase{{}, ""},
                                         FramesCase{{{"TBPM", {"120"}}, {"TLAN", {"eng"}}}, ""}));

TEST(TagDisplay, RowsFollowTheTableWhateverTheAttachOrder) {
  // Every row, attached backwards, with a plain comment: every colon falls in column 11.
  const std::vector<Frame> frames = {
      {"TENC", {"Enc"}},  {"TRSN", {"Stn"}},  {"TCON", {"17"}},  {"TPUB", {"Pub"}},
      {"TRCK", {"3/12"}}, {"TDRC", {"1999"}}, {"TALB", {"Alb"}}, {"TEXT", {"Lyr"}},
      {"TPE3", {"Cond"}}, {"TPE2", {"Orch"}}, {"TPE1", {"Art"}}, {"TCOM", {"Comp"}},
      {"TPRO", {"P"}},    {"TCOP", {"C"}},    {"TIT3", {"Sub"}}, {"TIT2", {"T"}},
  };
  const Tag tag = tag_of(frames);
  attach_comment(tag.get(), "", "Hi");
  EXPECT_EQ(shown(tag.get()),
            "     Title: T\n"
            "            Sub\n"
            "            Copyright (C) C\n"
            "            Produced (P) P\n"
            "  Composer: Comp\n"
            "    Artist: Art\n"
            " Orchestra: Orch\n"
            " Conductor: Cond\n"
            "  Lyricist: Lyr\n"
            "     Album: Alb\n"
            "      Year: 1999\n"
            "     Track: 3/12\n"
            " Publisher: Pub\n"
            "     Genre: Rock\n"
            "   Station: Stn\n"
            "   Encoder: Enc\n"
            "   Comment: Hi\n");
}

// ID3v2.3 files write genre references as "(17)"; libid3tag reads them into "17".
TEST(TagDisplay, GenreReferenceReadFromAVersion3Tag) {
  const std::string text = "(17)";
  const unsigned char frame_size = static_cast<unsigned char>(1 + text.size());
  std::vector<id3_byte_t> bytes = {
      'I', 'D', '3', 3, 0, 0,          0, 0, 0, static_cast<id3_byte_t>(10 + frame_size), 'T', 'C',
      'O', 'N', 0,   0, 0, frame_size, 0, 0, 0};  // ISO-8859-1
  bytes.insert(bytes.end(), text.begin(), text.end());
  const Tag tag(id3_tag_parse(bytes.data(), bytes.size()));
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(shown(tag.get()), "     Genre: Rock\n");
}

TEST(TagDisplay, NoTagPrintsNothing) { EXPECT_EQ(shown(nullptr), ""); }

// Tags met inside a stream are shown while the status line is on the screen: they start
// on a line of their own rather than after the status text.
TEST(TagDisplay, StartsBelowAnOpenStatusLine) {
  test::CaptureSink sink;
  Diagnostics diagnostics(sink);
  diagnostics.message(" 00:00:01 Layer III");
  const Tag tag = tag_of({{"TIT2", {"Song"}}});
  show_tag(diagnostics, tag.get());
  EXPECT_EQ(sink.err(), " 00:00:01 Layer III\r\n     Title: Song\n");
  EXPECT_FALSE(diagnostics.status_line_open());
}

// ---------------------------------------------------------------------------------------
// The comment: the first COMM frame with an empty description, wrapped at 66 columns.

struct CommentCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
  friend void PrintTo(const CommentCase& c, std::ostream* os) { *os << c.name; }
};

class CommentLayout : public testing::TestWithParam<CommentCase> {};

TEST_P(CommentLayout, BreaksAtNewlinesAndAtTheLastBlankThatFits) {
  const CommentCase& c = GetParam();
  const Tag tag(id3_tag_new());
  attach_comment(tag.get(), "", c.text);
  EXPECT_EQ(shown(tag.get()), comment_lines(c.lines)) << c.name << ": \"" << c.text << '"';
}

const std::string a60 = std::string(60, 'a'), a66 = std::string(66, 'a');

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommentLayout,
    testing::Values(
        CommentCase{"short", "Hi there", {"Hi there"}},
        CommentCase{"newlines", "one\ntwo\n\nthree", {"one", "two", "", "three"}},
        CommentCase{"final newline", "end\n", {"end"}},
        // 100 characters, blanks at 60 and 66: broken at 66, the blank dropped
        CommentCase{"100 characters",
                    a60 + " bbbbb " + std::string(33, 'c'),
                    {a60 + " bbbbb", std::string(33, 'c')}},
        // blanks at 50 and 67: 67 is past the limit, so the break is at 50
        CommentCase{"blank just past the limit",
                    std::string(50, 'a') + " " + std::string(16, 'b') + " " + std::string(32, 'c'),
                    {std::string(50, 'a'), std::string(16, 'b') + " " + std::string(32, 'c')}},
        CommentCase{"exactly 66", a60 + " bbbbb", {a60 + " bbbbb"}},
        CommentCase{"67 characters",
                    "aaaaaaaaaa " + std::string(56, 'b'),
                    {"aaaaaaaaaa", std::string(56, 'b')}},
        CommentCase{"long word", std::string(80, 'x'), {std::string(80, 'x')}},
        // no blank within the first 67 characters: the whole line, blanks after it included
        CommentCase{"long word then more",
                    std::string(80, 'x') + " tail",
                    {std::string(80, 'x') + " tail"}},
        // the carried-over rest stops at the next newline
        CommentCase{"break then newline",
                    a60 + " " + std::string(20, 'b') + "\nnext",
                    {a60, std::string(20, 'b'), "next"}},
        CommentCase{"three lines", a66 + " " + a66 + " " + "end", {a66, a66, "end"}},
        CommentCase{"Latin-1", "na\xC3\xAFve", {"na\xC3\xAFve"}}, CommentCase{"empty", "", {}},
        // 66 characters of two bytes each fit, as 66 of one byte do
        CommentCase{
            "66 Cyrillic characters",
            repeat("\xD0\x96", 60) + " " + repeat("\xD0\x96", 5) + " " + repeat("\xD0\x96", 10),
            {repeat("\xD0\x96", 60) + " " + repeat("\xD0\x96", 5), repeat("\xD0\x96", 10)}}));

TEST(TagDisplay, LongCommentWrapsAtTheLastBlankThatFitsEveryTime) {
  // Words of many lengths: every line holds as many whole words as fit in 66 columns,
  // and together the lines give back the text.
  std::string text;
  for (int i = 0; text.size() < 600; ++i) {
    if (!text.empty()) text += ' ';
    text += std::string(std::size_t(1 + (i * 7) % 13), char('a' + i % 26));
  }
  const Tag tag(id3_tag_new());
  attach_comment(tag.get(), "", text);
  const std::string out = shown(tag.get());

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = lines.empty() ? "   Comment: " : "            ";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
    lines.push_back(line.substr(prefix.size()));
  }
  ASSERT_GT(lines.size(), 8u);
  std::string rejoined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 66u) << "line " << i << ": " << lines[i];
    if (i + 1 < lines.size()) {
      const std::size_t next_word = lines[i + 1].find(' ');
      EXPECT_GT(lines[i].size() + 1 + std::min(next_word, lines[i + 1].size()), 66u)
          << "line " << i << " had room for the next word";
    }
    rejoined += (i ? " " : "") + lines[i];
  }
  EXPECT_EQ(rejoined, text);
}

TEST(TagDisplay, OnlyTheFirstCommentWithoutDescriptionIsShown) {
  const Tag tag(id3_tag_new());
  attach_comment(tag.get(), "iTunNORM", "00000A2C 00000B3D");
  attach_comment(tag.get(), "", "The real comment");
  attach_comment(tag.get(), "", "A later one");
  EXPECT_EQ(shown(tag.get()), comment_lines({"The real comment"}));
}

TEST(TagDisplay, CommentsThatAllHaveADescriptionPrintNothing) {
  const Tag tag = tag_of({{"TIT2", {"Song"}}});
  attach_comment(tag.get(), "iTunNORM", "00000A2C");
  attach_comment(tag.get(), "Songs-DB_Custom1", "x");
  EXPECT_EQ(shown(tag.get()), "     Title: Song\n");
}

}  // namespace
}  // namespace raved3::engine
