// The tag as data through class RAVED3 (libraved3.so), as applications read it: ID3v1,
// ID3v2.3 as lame writes it and ID3v2.4 as libid3tag writes it, with texts beyond Latin,
// cover pictures and ReplayGain values, read back whole; the tag of the file a session
// plays or holds; files that cannot be read; damaged tags.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "player/gapless.hpp"
#include "raved3/raved3.hpp"
#include "support/event_loop_runs.hpp"
#include "support/fixtures.hpp"
#include "support/tags.hpp"

namespace raved3::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A short stream without a tag or ReplayGain of lame's own, in a file beside path: what a
// test finds in a file comes from the tag it adds. (Each test has a $TMPDIR of its own.)
std::string plain_stream(const std::string& path) {
  const std::string mp3 = path + ".plain.mp3";
  if (!fs::exists(mp3)) encode_lame(tone(44100, 2, 0.5, 440, 660), mp3, "-b 128 --noreplaygain");
  return mp3;
}

const Bytes kPng = picture_bytes("\x89PNG\r\n\x1a\n", 3000);
const Bytes kJpeg = picture_bytes("\xFF\xD8\xFF\xE0", 1500);

void expect_gain(const std::optional<GainValue>& got, const std::optional<GainValue>& want,
                 const char* which) {
  SCOPED_TRACE(which);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_DOUBLE_EQ(got->gain_db, want->gain_db);
  EXPECT_DOUBLE_EQ(got->peak, want->peak);
  EXPECT_EQ(got->source, want->source);
}

void expect_tag(const Tag& got, const Tag& want) {
  EXPECT_EQ(got.title, want.title);
  EXPECT_EQ(got.artist, want.artist);
  EXPECT_EQ(got.album, want.album);
  EXPECT_EQ(got.year, want.year);
  EXPECT_EQ(got.track, want.track);
  EXPECT_EQ(got.genre, want.genre);
  EXPECT_EQ(got.comment, want.comment);
  ASSERT_EQ(got.picture.has_value(), want.picture.has_value());
  if (want.picture) {
    EXPECT_EQ(got.picture->mime, want.picture->mime);
    EXPECT_EQ(got.picture->type, want.picture->type);
    EXPECT_TRUE(got.picture->data == want.picture->data)
        << got.picture->data.size() << " bytes, " << want.picture->data.size() << " put in";
  }
  expect_gain(got.replaygain_track, want.replaygain_track, "track");
  expect_gain(got.replaygain_album, want.replaygain_album, "album");
}

struct TagCase {
  const char* name;
  // Writes the file into path; answers what its tag holds.
  Tag (*write)(const std::string& path);
};
void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

Tag id3v1_file(const std::string& path) {
  // Taggers put UTF-8 into ID3v1's fields.
  write_tagged(path,
               id3v1({.title = "Тест кириллицы",
                      .artist = "Ελληνικά",
                      .album = "漢字",
                      .year = "1999",
                      .comment = "комментарий",
                      .track = 7,
                      .genre = 17}),
               plain_stream(path), false);
  return {.title = "Тест кириллицы",
          .artist = "Ελληνικά",
          .album = "漢字",
          .year = "1999",
          .track = "7",
          .genre = "Rock",
          .comment = "комментарий"};
}

Tag id3v23_file(const std::string& path) {
  const std::string cover = path + ".png";
  write_file(cover, kPng);
  lame_tagged(path, {"--id3v2-only", "--id3v2-utf16", "--tt", "Песня", "--ta", "Καλλιτέχνης",
                     "--tl", "アルバム", "--ty", "2003", "--tn", "3/12", "--tg", "Jazz", "--tc",
                     "Кратко", "--ti", cover});
  // lame gives its picture the type "other".
  return {.title = "Песня",
          .artist = "Καλλιτέχνης",
          .album = "アルバム",
          .year = "2003",
          .track = "3/12",
          .genre = "Jazz",
          .comment = "Кратко",
          .picture = TagPicture{"image/png", 0, kPng}};
}

Tag id3v24_file(const std::string& path) {
  write_tagged(path,
               Id3v24()
                   .text("TIT2", {"Τίτλος"})
                   .text("TPE1", {"Первый", "Второй"})
                   .text("TALB", {"唱片"})
                   .text("TDRC", {"2004-05-06"})
                   .text("TRCK", {"4"})
                   .text("TCON", {"(8)"})
                   .comment("", "Строка один\nСтрока два")
                   .picture("image/png", 4, kPng)
                   .picture("image/jpeg", 3, kJpeg)
                   .txxx("REPLAYGAIN_TRACK_GAIN", "-6.00 dB")
                   .txxx("REPLAYGAIN_TRACK_PEAK", "0.988553")
                   .rva2("album", rva2_channel(1, -3.5, 0.75))
                   .render(),
               plain_stream(path));
  return {.title = "Τίτλος",
          .artist = "Первый\nВторой",
          .album = "唱片",
          .year = "2004-05-06",
          .track = "4",
          .genre = "Jazz",
          .comment = "Строка один\nСтрока два",
          .picture = TagPicture{"image/jpeg", 3, kJpeg},
          .replaygain_track = GainValue{-6.0, 0.988553, "TXXX"},
          .replaygain_album = GainValue{-3.5, 0.75, "RVA2"}};
}

// No tag, only the gain lame measured and kept in its record: to a hundredth of a dB.
Tag lame_record_file(const std::string& path) {
  encode_lame(tone(44100, 2, 0.5, 440, 660), path, "-b 128");
  const std::optional<engine::EncoderGap> record = engine::read_encoder_gap(path.c_str());
  if (!record || !record->track_gain_db) return {};
  return {.replaygain_track = GainValue{std::round(*record->track_gain_db * 100) / 100, 0, "LAME"}};
}

class TagThroughTheControl : public testing::TestWithParam<TagCase> {
 protected:
  PrivateTmp tmp_;
  TempDir dir_;
  EventLoop loop_;
  RAVED3 control_{loop_};
};

TEST_P(TagThroughTheControl, NamedAndOfTheHeldSession) {
  const std::string file = dir_.file("tagged.mp3");
  Tag want;
  ASSERT_NO_FATAL_FAILURE(want = GetParam().write(file));
  if (std::string(GetParam().name) == "lame_record") {
    ASSERT_TRUE(want.replaygain_track.has_value()) << "lame measured nothing";
  }
  expect_tag(control_.ReadMP3Tag(file), want);

  // The session's file: no name needed while it is held.
  const ScopedEnv device = dummy_audio();
  bool finished = false;
  control_.Finished = [&] { finished = true; };
  control_.OpenMP3(file);
  expect_tag(control_.GetMP3Tag(), want);
  control_.CloseMP3();
  ASSERT_TRUE(run_until(loop_, 10s, [&] { return finished; }));
  expect_tag(control_.GetMP3Tag(), {});
}

INSTANTIATE_TEST_SUITE_P(Versions, TagThroughTheControl,
                         testing::Values(TagCase{"id3v1", id3v1_file},
                                         TagCase{"id3v2_3", id3v23_file},
                                         TagCase{"id3v2_4", id3v24_file},
                                         TagCase{"lame_record", lame_record_file}),
                         CaseName());

class TagOfTheSession : public testing::Test {
 protected:
  PrivateTmp tmp_;
  TempDir dir_;
  EventLoop loop_;
  RAVED3 control_{loop_};
};

// GetMP3Tag follows the control's own session: the file of its latest start while that
// plays, nothing before a start, after the end, or after a refused start.
TEST_F(TagOfTheSession, FollowsTheFileThatPlays) {
  const std::string first = dir_.file("first.mp3"), second = dir_.file("second.mp3");
  id3v24_file(first);
  id3v1_file(second);
  expect_tag(control_.GetMP3Tag(), {});

  const ScopedEnv device = dummy_audio();
  int finished = 0;
  control_.Finished = [&] { ++finished; };
  control_.PlayMP3(first);
  EXPECT_EQ(control_.GetMP3Tag().title, "Τίτλος");
  control_.PlayMP3(second);  // the first session ends without a Finished of its own
  EXPECT_EQ(control_.GetMP3Tag().title, "Тест кириллицы");
  ASSERT_TRUE(run_until(loop_, 20s, [&] { return finished == 1; }));
  expect_tag(control_.GetMP3Tag(), {});

  control_.PlayMP3(dir_.file("missing.mp3"));
  expect_tag(control_.GetMP3Tag(), {});
}

// Another control's session is not this one's: it reads nothing from it.
TEST_F(TagOfTheSession, AnotherControlsSessionIsNotThisOnes) {
  const std::string file = dir_.file("tagged.mp3");
  id3v24_file(file);
  const ScopedEnv device = dummy_audio();
  RAVED3 other(loop_);
  other.OpenMP3(file);
  EXPECT_EQ(other.GetMP3Tag().title, "Τίτλος");
  expect_tag(control_.GetMP3Tag(), {});
  other.CloseMP3();
}

// A file that cannot be read fails the call, naming the file and the reason; a file
// without a tag is no failure, and gives an empty tag.
TEST_F(TagOfTheSession, AFileThatCannotBeReadFailsTheCall) {
  const std::string missing = dir_.file("missing.mp3"), fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string name;
    std::int32_t number;
    std::string cause;
  } cases[] = {
      {missing, 5, missing + ": No such file or directory"},
      {dir_.path(), 5, dir_.path() + ": Is a directory"},
      {fifo, 5, fifo + ": not a readable regular file"},
      {"", 3, "no file named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    try {
      control_.ReadMP3Tag(c.name);
      ADD_FAILURE() << "no error";
    } catch (const ControlError& e) {
      EXPECT_EQ(e.number(), c.number);
      EXPECT_EQ(e.cause(), c.cause);
    }
    EXPECT_LT(seconds_since(start), 1.0) << "waited for the file";
  }
  expect_tag(control_.ReadMP3Tag(plain_stream(missing)), {});
}

// Tags that lie about their sizes, or end inside a frame, give what can be read of them and
// never more than the file holds; the host goes on.
TEST_F(TagOfTheSession, DamagedTagsGiveWhatCanBeRead) {
  const Bytes good = Id3v24().text("TIT2", {"Заголовок"}).picture("image/png", 3, kPng).render();
  std::vector<std::pair<std::string, Bytes>> tags;
  Bytes cut(good.begin(), good.end() - 700);  // the picture ends past the tag
  tags.emplace_back("cut_short", cut);
  Bytes claims = good;
  claims[6] = 0x7F;  // the tag claims some 256 MiB
  tags.emplace_back("claims_more_than_the_file", claims);
  Bytes frame_claims = good;
  frame_claims[10 + 4] = 0x7F;  // the first frame claims more than the tag
  tags.emplace_back("frame_claims_more_than_the_tag", frame_claims);
  tags.emplace_back(
      "id3v22_picture_past_its_tag",
      id3v22({{"TT2", Bytes{0, 'v', '2', '2'}}, {"PIC", Bytes{0, 'P', 'N', 'G', 3, 0, 1, 2, 3}}}));
  const std::size_t picture_frame = 10 + 6 + 4;  // after the header and TT2
  tags.back().second[picture_frame + 3] = 0x7F;  // PIC's size
  for (const auto& entry :
       fs::directory_iterator(std::string(RAVED3_SOURCE_DIR) + "/fuzz/regressions/tag_fuzzer"))
    tags.emplace_back(entry.path().filename(), read_file(entry.path()));

  for (const auto& [name, tag] : tags) {
    SCOPED_TRACE(name);
    const std::string file = dir_.file(name + ".mp3");
    write_tagged(file, tag, plain_stream(dir_.file("damaged")));
    const Tag read = control_.ReadMP3Tag(file);
    if (read.picture) {
      EXPECT_LE(read.picture->data.size(), fs::file_size(file));
    }
    EXPECT_LE(read.title.size() + read.comment.size(), fs::file_size(file));
  }
  // The intact tag, for comparison, reads whole.
  const std::string file = dir_.file("good.mp3");
  write_tagged(file, good, plain_stream(dir_.file("damaged")));
  EXPECT_EQ(control_.ReadMP3Tag(file).title, "Заголовок");
  EXPECT_TRUE(control_.ReadMP3Tag(file).picture->data == kPng);
}

}  // namespace
}  // namespace raved3::test
