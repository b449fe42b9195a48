// The tag as data and as UTF-8 lines, on real files: ID3v2.3 written by lame (UTF-16 texts,
// a picture), ID3v2.4 written by libid3tag (UTF-8 texts, pictures), ID3v2.2 and ID3v1
// assembled byte by byte, and a file without a tag.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/tag_answer.hpp"
#include "player/tag_data.hpp"
#include "support/fixtures.hpp"
#include "support/tags.hpp"

namespace raved3::test {
namespace {

using engine::TagData;
using engine::TagPicture;

// A short MPEG stream without a tag or an encoder's record: whatever a test finds in a
// file comes from the tag it adds.
const std::string& plain_stream() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string mp3 = dir.file("plain.mp3");
    encode_lame(tone(44100, 1, 0.3, 440, 440), mp3, "-b 64 -t --noreplaygain");
    return mp3;
  }();
  return path;
}

const Bytes kPng = picture_bytes("\x89PNG\r\n\x1a\n", 3000);
const Bytes kJpeg = picture_bytes("\xFF\xD8\xFF\xE0", 1500);

// ---------------------------------------------------------------------------------------
// Every text the player shows of a tag is UTF-8, in whatever script and tag version.

struct Script {
  const char* name;
  std::string text;    // UTF-8
  std::string latin1;  // the text in Latin-1, where it has one
};
const Script kScripts[] = {
    {"Cyrillic", "Тест кириллицы", ""},
    {"Greek", "Ελληνικά λέξη", ""},
    {"CJK", "漢字のタイトル", ""},
    {"Latin1", "Café déjà vu", "Caf\xE9 d\xE9j\xE0 vu"},
};

enum class Version { kV1, kV22, kV23, kV24 };
const char* name_of(Version v) {
  switch (v) {
    case Version::kV1: return "v1";
    case Version::kV22: return "v2_2";
    case Version::kV23: return "v2_3";
    case Version::kV24: return "v2_4";
  }
  return "";
}

// A file whose title and artist are the text, in a tag of that version: ID3v1 holds the
// bytes taggers put there (Latin-1 where the text has it, else UTF-8); ID3v2.2 UTF-16;
// ID3v2.3 as lame writes it, UTF-16; ID3v2.4 as libid3tag writes it, UTF-8.
void write_titled(const std::string& path, Version version, const Script& script) {
  const std::string& text = script.text;
  switch (version) {
    case Version::kV1: {
      const std::string bytes = script.latin1.empty() ? text : script.latin1;
      write_tagged(path, id3v1({.title = bytes, .artist = bytes}), plain_stream(), false);
      break;
    }
    case Version::kV22: {
      Bytes body{1};
      const Bytes u = utf16(text);
      body.insert(body.end(), u.begin(), u.end());
      write_tagged(path, id3v22({{"TT2", body}, {"TP1", body}}), plain_stream());
      break;
    }
    case Version::kV23:
      lame_tagged(path, {"--id3v2-only", "--id3v2-utf16", "--tt", text, "--ta", text});
      break;
    case Version::kV24:
      write_tagged(path, Id3v24().text("TIT2", {text}).text("TPE1", {text}).render(),
                   plain_stream());
      break;
  }
}

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t j = 1; j < n; ++j)
      if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

struct LinesCase {
  Version version;
  Script script;
  friend void PrintTo(const LinesCase& c, std::ostream* os) {
    *os << name_of(c.version) << " " << c.script.name;
  }
};

class TagLines : public testing::TestWithParam<LinesCase> {};

TEST_P(TagLines, AreUtf8WithTheTextWhole) {
  const LinesCase& c = GetParam();
  TempDir dir;
  const std::string file = dir.file("tagged.mp3");
  ASSERT_NO_FATAL_FAILURE(write_titled(file, c.version, c.script));

  const RunResult run = run_player({"raved3", "-o", "null:", file});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_TRUE(valid_utf8(run.err)) << run.err;
  EXPECT_NE(run.err.find("     Title: " + c.script.text + "\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("    Artist: " + c.script.text + "\n"), std::string::npos) << run.err;

  const std::optional<TagData> data = engine::read_file_tag(file.c_str());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->title, c.script.text);
  EXPECT_EQ(data->artist, c.script.text);
}

std::vector<LinesCase> lines_cases() {
  std::vector<LinesCase> cases;
  for (Version v : {Version::kV1, Version::kV22, Version::kV23, Version::kV24})
    for (const Script& s : kScripts) cases.push_back({v, s});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Scripts, TagLines, testing::ValuesIn(lines_cases()),
                         [](const testing::TestParamInfo<LinesCase>& info) {
                           return std::string(name_of(info.param.version)) + "_" +
                                  info.param.script.name;
                         });

// An ID3v1 field is 30 bytes: UTF-8 cut in the middle of its last character loses that
// character rather than turning the whole text into Latin-1.
TEST(TagText, Id3v1TextCutInsideACharacterLosesThatCharacter) {
  TempDir dir;
  const std::string file = dir.file("cut.mp3");
  std::string title = "a";
  for (int i = 0; i < 15; ++i) title += "Ж";  // 31 bytes
  write_tagged(file, id3v1({.title = title}), plain_stream(), false);
  const std::optional<TagData> data = engine::read_file_tag(file.c_str());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->title, title.substr(0, 29));  // "a" and 14 whole characters
}

// Text stored as Latin-1 whose bytes are no UTF-8 is Latin-1 indeed; characters UTF-8
// cannot carry (a lone surrogate in UTF-16) become U+FFFD.
TEST(TagText, Latin1StaysLatin1AndBrokenUtf16IsReplaced) {
  const id3_ucs4_t latin1[] = {'C', 'a', 'f', 0xE9, 0xC3, 0};  // "Café" and an "Ã"
  EXPECT_EQ(engine::tag_text(latin1, true), "Caf\xC3\xA9\xC3\x83");
  const id3_ucs4_t surrogate[] = {'a', 0xD800, 'b', 0x110000, 0};
  EXPECT_EQ(engine::tag_text(surrogate, false),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // The same bytes as UTF-8 in a frame that declares UTF-16 stay what they say.
  const id3_ucs4_t mojibake[] = {0xC3, 0xA9, 0};
  EXPECT_EQ(engine::tag_text(mojibake, true), "\xC3\xA9");
  EXPECT_EQ(engine::tag_text(mojibake, false), "\xC3\x83\xC2\xA9");
}

// ---------------------------------------------------------------------------------------
// The tag as data, for each version.

struct Expected {
  std::string title{}, artist{}, album{}, year{}, track{}, genre{}, comment{};
  std::optional<std::string> mime{};
  int type = 0;
  Bytes picture{};
};

void expect_data(const std::string& file, const Expected& e) {
  const std::optional<TagData> data = engine::read_file_tag(file.c_str());
  ASSERT_TRUE(data.has_value()) << file;
  EXPECT_EQ(data->title, e.title);
  EXPECT_EQ(data->artist, e.artist);
  EXPECT_EQ(data->album, e.album);
  EXPECT_EQ(data->year, e.year);
  EXPECT_EQ(data->track, e.track);
  EXPECT_EQ(data->genre, e.genre);
  EXPECT_EQ(data->comment, e.comment);
  ASSERT_EQ(data->picture.has_value(), e.mime.has_value());
  if (!e.mime) return;
  EXPECT_EQ(data->picture->mime, *e.mime);
  EXPECT_EQ(data->picture->type, e.type);
  EXPECT_TRUE(data->picture->bytes == e.picture)
      << data->picture->bytes.size() << " bytes, expected " << e.picture.size();
}

TEST(TagData, Id3v1WithTrackAndGenreNumber) {
  TempDir dir;
  const std::string file = dir.file("v1.mp3");
  write_tagged(file,
               id3v1({.title = "Title One",
                      .artist = "Artist One",
                      .album = "Album One",
                      .year = "1999",
                      .comment = "A v1 comment",
                      .track = 7,
                      .genre = 17}),
               plain_stream(), false);
  expect_data(file, {"Title One", "Artist One", "Album One", "1999", "7", "Rock", "A v1 comment"});
}

TEST(TagData, Id3v22WithAPictureLibid3tagCannotRead) {
  TempDir dir;
  const std::string file = dir.file("v22.mp3");
  auto text = [](const std::string& s) {
    Bytes body{0};
    const Bytes b = bytes_of(s);
    body.insert(body.end(), b.begin(), b.end());
    return body;
  };
  Bytes comment{1, 'e', 'n', 'g', 0xFF, 0xFE, 0, 0};  // UTF-16, empty description
  const Bytes words = utf16("Комментарий");
  comment.insert(comment.end(), words.begin(), words.end());
  // An icon first, then the front cover with a UTF-16 description.
  Bytes icon{0, 'P', 'N', 'G', 1, 'i', 'c', 'o', 'n', 0};
  icon.insert(icon.end(), kPng.begin(), kPng.begin() + 100);
  Bytes cover{1, 'J', 'P', 'G', 3, 0xFF, 0xFE, 'f', 0, 0, 0};
  cover.insert(cover.end(), kJpeg.begin(), kJpeg.end());
  write_tagged(file,
               id3v22({{"TT2", text("Title 22")},
                       {"TP1", text("Artist 22")},
                       {"TAL", text("Album 22")},
                       {"TYE", text("2002")},
                       {"TRK", text("2/9")},
                       {"TCO", text("(17)")},
                       {"COM", comment},
                       {"PIC", icon},
                       {"PIC", cover}}),
               plain_stream());
  expect_data(file, {"Title 22", "Artist 22", "Album 22", "2002", "2/9", "Rock", "Комментарий",
                     "image/jpeg", 3, kJpeg});
}

TEST(TagData, Id3v23AsLameWritesItWithAPicture) {
  TempDir dir;
  const std::string picture = dir.file("cover.png"), file = dir.file("v23.mp3");
  write_file(picture, kPng);
  ASSERT_NO_FATAL_FAILURE(lame_tagged(
      file,
      {"--id3v2-only", "--id3v2-utf16", "--tt", "Песня", "--ta", "Исполнитель", "--tl", "Альбом",
       "--ty", "2003", "--tn", "3/12", "--tg", "Jazz", "--tc", "Кратко", "--ti", picture}));
  // lame gives its picture the type "other".
  expect_data(file, {"Песня", "Исполнитель", "Альбом", "2003", "3/12", "Jazz", "Кратко",
                     "image/png", 0, kPng});
}

TEST(TagData, Id3v24WithTheFrontCoverAfterAnotherPicture) {
  TempDir dir;
  const std::string file = dir.file("v24.mp3");
  write_tagged(file,
               Id3v24()
                   .text("TIT2", {"Τίτλος"})
                   .text("TPE1", {"First", "Second"})
                   .text("TALB", {"唱片"})
                   .text("TDRC", {"2004-05-06"})
                   .text("TRCK", {"4"})
                   .text("TCON", {"(8)"})
                   .comment("iTunNORM", "00000A2C")
                   .comment("", "Line one\nLine two")
                   .picture("-->", 3, bytes_of("http://example.com/cover.jpg"))
                   .picture("image/png", 4, kPng)
                   .picture("image/jpeg", 3, kJpeg)
                   .render(),
               plain_stream());
  expect_data(file, {"Τίτλος", "First\nSecond", "唱片", "2004-05-06", "4", "Jazz",
                     "Line one\nLine two", "image/jpeg", 3, kJpeg});
}

TEST(TagData, AFileWithoutATagHasNoneAndAnEmptyAnswer) {
  const std::optional<TagData> data = engine::read_file_tag(plain_stream().c_str());
  ASSERT_TRUE(data.has_value());
  expect_data(plain_stream(), {});
  EXPECT_FALSE(data->replaygain.track.known());
  EXPECT_FALSE(data->replaygain.album.known());
  EXPECT_TRUE(engine::tag_answer(*data).empty());
}

TEST(TagData, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine::read_file_tag(fifo.c_str()).has_value()) << "a FIFO";
  EXPECT_LT(seconds_since(start), 1.0) << "waited for a writer";
  EXPECT_FALSE(engine::read_file_tag(dir.path().c_str()).has_value()) << "a directory";
  EXPECT_FALSE(engine::read_file_tag(dir.file("missing.mp3").c_str()).has_value());
  EXPECT_FALSE(engine::read_file_tag("").has_value());
  EXPECT_FALSE(engine::read_file_tag(nullptr).has_value());
}

// Damaged ID3v2.2 pictures: a frame or a tag that claims more than there is, a description
// that never ends. Nothing past the bytes is read, and no picture is made up.
TEST(TagData, DamagedId3v22PicturesAreLeftOut) {
  const Bytes good = id3v22({{"PIC", Bytes{0, 'P', 'N', 'G', 3, 0, 1, 2, 3}}});
  ASSERT_TRUE(engine::v22_picture(good).has_value());
  EXPECT_EQ(engine::v22_picture(good)->bytes, (Bytes{1, 2, 3}));

  Bytes long_frame = good;
  long_frame[10 + 5] = 0xFF;  // the frame's size, beyond the tag
  EXPECT_FALSE(engine::v22_picture(long_frame).has_value());
  Bytes endless = id3v22({{"PIC", Bytes{1, 'J', 'P', 'G', 3, 'x', 0, 'y'}}});
  ASSERT_TRUE(engine::v22_picture(endless).has_value());
  EXPECT_TRUE(engine::v22_picture(endless)->bytes.empty());
  EXPECT_FALSE(engine::v22_picture(Bytes(good.begin(), good.begin() + 8)).has_value());

  // A leading tag that claims more than the file holds is not read at all.
  TempDir dir;
  const std::string file = dir.file("claims.mp3");
  Bytes tag = good;
  tag[6] = 0x7F;  // some 256 MiB
  write_tagged(file, tag, plain_stream());
  const std::optional<TagData> data = engine::read_file_tag(file.c_str());
  ASSERT_TRUE(data.has_value());
  EXPECT_FALSE(data->picture.has_value());
}

// ---------------------------------------------------------------------------------------
// The answer's layout: name, NUL, a 4-byte length, the bytes; every entry in order.

std::vector<std::pair<std::string, std::string>> entries(const std::vector<char>& answer) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < answer.size()) {
    const std::string name(answer.data() + at);
    at += name.size() + 1;
    std::uint32_t length = 0;
    EXPECT_LE(at + sizeof length, answer.size());
    std::memcpy(&length, answer.data() + at, sizeof length);
    at += sizeof length;
    EXPECT_LE(at + length, answer.size());
    out.emplace_back(name, std::string(answer.data() + at, length));
    at += length;
  }
  return out;
}

TEST(TagAnswer, EntriesInOrderWithThePictureWhole) {
  TagData data;
  data.title = "Τίτλος";
  data.genre = "Rock";
  data.picture = TagPicture{"image/png", 3, kPng};
  data.replaygain.track = {engine::GainSource::kTxxx, -6.005, 0.988553};
  data.replaygain.album = {engine::GainSource::kLame, 1.2, 0};
  const std::string picture(kPng.begin(), kPng.end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"title", "Τίτλος"},
      {"genre", "Rock"},
      {"picture-mime", "image/png"},
      {"picture-type", "3"},
      {"picture", picture},
      {"replaygain-track-gain", "-601"},
      {"replaygain-track-peak", "988553"},
      {"replaygain-track-source", "TXXX"},
      {"replaygain-album-gain", "120"},
      {"replaygain-album-source", "LAME"},
  };
  EXPECT_EQ(entries(engine::tag_answer(data)), expected);
}

}  // namespace
}  // namespace raved3::test
