// The raved3 program: its texts and checks as functions, and its commands as a child process
// (conversion, stream facts, help, errors, the About box without a display, plain playback).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "program.hpp"
#include "status.hpp"
#include "support/fixtures.hpp"
#include "support/tags.hpp"
#include "terminal.hpp"
#include "wav_check.hpp"

namespace raved3::app {
namespace {

using test::fixture;
using test::run_program;
using test::RunResult;
using test::ScopedEnv;
using test::TempDir;
using test::describe;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What the engine writes in every session, in this order, which only -v shows.
const char* const kEngineLines[] = {"MPEG audio decoder and player engine", " frames decoded ("};

// ---------------------------------------------------------------------------------------
// Texts

TEST(ProgressBar, FillsInProportionAndKeepsItsWidth) {
  // Each case gives the whole bar's width, brackets included, so width 12 leaves 10 cells: 50%
  // fills 5 of them, and 99% fills 9 because 9.9 cells round down. Percentages are clamped to
  // 0..100 (-5 draws an empty bar, 250 a full one), and width 2 leaves no cells at all, only "[]".
  struct Case {
    int percent, width;
    const char* bar;
  };
  const Case cases[] = {
      {0, 12, "[----------]"},
      {50, 12, "[#####-----]"},
      {100, 12, "[##########]"},
      {99, 12, "[#########-]"},
      {-5, 7, "[-----]"},
      {250, 7, "[#####]"},
      {50, 2, "[]"},
  };
  // The percent and width are streamed after a failure so the failing row can be told apart from
  // the others in the table.
  for (const Case& c : cases)
    EXPECT_EQ(progress_bar(c.percent, c.width), c.bar) << c.percent << "% in " << c.width;
}

// The view is built by aggregate initialization, so the values must follow PlaybackView's member
// order. The status-line tests below show that order: state, position, length, percent, name,
// bitrate, layer, sample rate and mode.
PlaybackView sample_view() {
  return {"Playing", "00:01:05.250", "00:03:20",    32, "2/3 song.mp3", 128,
          "III",     44100,          "joint stereo"};
}

TEST(StatusLine, ShowsEveryFactInOrderOnAWideTerminal) {
  // At 160 columns every fact fits, so the whole line can be checked piece by piece.
  const std::string line = status_line(sample_view(), 160);
  EXPECT_THAT(line, StartsWith("Playing 00:01:05.250 / 00:03:20 ["));
  EXPECT_THAT(line,
              HasSubstr("]  32%  2/3 song.mp3  128 kbit/s, Layer III, 44100 Hz, joint stereo"));
  // Even when there is room to spare, the line stays shorter than the terminal.
  EXPECT_LT(line.size(), 160u);
}

TEST(StatusLine, ClockTimesToTheMillisecond) {
  // clock_time takes milliseconds, and its flag chooses whether the milliseconds are shown. For
  // example, 65250 ms is 1 min 5 s 250 ms.
  EXPECT_EQ(clock_time(0, true), "00:00:00.000");
  EXPECT_EQ(clock_time(65250, true), "00:01:05.250");
  // Without milliseconds, 65999 is truncated to 65 s rather than rounded up to 66 s.
  EXPECT_EQ(clock_time(65999, false), "00:01:05");  // whole seconds heard, as a clock shows
  // 3723004 ms is 3600 s + 120 s + 3 s + 4 ms, which carries into the hours field.
  EXPECT_EQ(clock_time(3723004, true), "01:02:03.004");
  // A negative time is clamped to zero, not shown with a minus sign.
  EXPECT_EQ(clock_time(-20, true), "00:00:00.000");
}

TEST(StatusLine, NeverFillsTheLastColumn) {
  for (int columns : {20, 40, 60, 80, 100, 200}) {
    const std::string line = status_line(sample_view(), columns);
    // The line is at most columns - 1 long (79 characters at 80 columns), so the cursor never
    // lands in the last column.
    EXPECT_LE(int(line.size()), columns - 1) << columns << " columns: " << line;
  }
  // The bar shrinks before anything else is cut.
  EXPECT_THAT(status_line(sample_view(), 120), HasSubstr("joint stereo"));
  // At 120 columns the widened bar takes up exactly the 119 columns that are allowed.
  EXPECT_EQ(status_line(sample_view(), 120).size(), 119u);  // the bar takes the room left
}

TEST(StatusLine, LeavesOutFactsNotKnownYet) {
  PlaybackView view = sample_view();
  // A bitrate of 0 stands for "not known yet", and the status line then drops the whole "kbit/s"
  // fact.
  view.bitrate = 0;
  EXPECT_THAT(status_line(view, 120), Not(HasSubstr("kbit/s")));
}

TEST(Formats, DurationsSizesAndSummary) {
  // format_duration prints m:ss.t, adding an hours field once the time passes an hour (3723 s
  // gives 1:02:03.0).
  EXPECT_EQ(format_duration(0), "0:00.0");
  EXPECT_EQ(format_duration(6.44), "0:06.4");
  EXPECT_EQ(format_duration(62.5), "1:02.5");
  EXPECT_EQ(format_duration(3723.0), "1:02:03.0");
  // 59.96 s rounds to 60.0 s, which must carry over as 1:00.0 and never show as 0:60.0.
  EXPECT_EQ(format_duration(59.96), "1:00.0");  // rounding carries into the minutes
  // A size of one byte takes the singular word.
  EXPECT_EQ(format_size(1), "1 byte");
  EXPECT_EQ(format_size(44), "44 bytes");
  // From KiB upward the size is shown with one decimal, followed by the exact count with thousands
  // separators. For example, 1138220 / 1048576 ≈ 1.09, which prints as 1.1 MiB.
  EXPECT_EQ(format_size(2048), "2.0 KiB (2,048 bytes)");
  EXPECT_EQ(format_size(1138220), "1.1 MiB (1,138,220 bytes)");
  // The speed is audio seconds divided by elapsed seconds: 6.4 / 0.08 gives 80x. Elapsed time is
  // printed with two decimals.
  EXPECT_EQ(conversion_summary(6.4, 1138220, 0.08),
            "0:06.4 of audio, 1.1 MiB (1,138,220 bytes), in 0.08 s: 80x real time");
  EXPECT_EQ(conversion_summary(1.0, 44, 0.4),
            "0:01.0 of audio, 44 bytes, in 0.40 s: 2.5x real time");
  // With zero seconds of audio the speed part is left out entirely, which also avoids dividing a
  // zero length into a ratio.
  EXPECT_EQ(conversion_summary(0, 44, 0.1), "0:00.0 of audio, 44 bytes, in 0.10 s");
}

// parse_keys takes the bytes read so far together with a string of unfinished bytes that it keeps
// between calls. An escape sequence split across reads is therefore completed on a later call
// instead of being lost.
TEST(Keys, SequencesEvenWhenTheyArriveInPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<Key> keys;
    // The bytes that parse_keys still holds as an unfinished sequence once all pieces have been
    // fed.
    std::string left;  // still pending at the end
  };
  // Cases from the table: "\x1b[A" (an arrow with no binding) is read whole and dropped. A lone
  // "\x1b[" stays pending. An Escape followed by an ordinary key in the next piece lets that key
  // through. Upper and lower case letters map to the same key.
  const Case cases[] = {
      {{" q"}, {Key::Space, Key::Quit}, ""},
      {{"\x1b[C\x1b[D"}, {Key::Right, Key::Left}, ""},
      {{"\x1bOC", "\x1bOD"}, {Key::Right, Key::Left}, ""},  // application cursor mode
      {{"\x1b", "[", "C"}, {Key::Right}, ""},
      {{"x\x1b[A Q"}, {Key::Space, Key::Quit}, ""},  // other keys and arrows are dropped
      {{"\x1b["}, {}, "\x1b["},
      {{"\x1b", "q"}, {Key::Quit}, ""},  // a lone Escape does not swallow the next key
      {{"npNP"}, {Key::Next, Key::Previous, Key::Next, Key::Previous}, ""},
  };
  for (const Case& c : cases) {
    // Both the pending bytes and the collected keys start afresh for every case, so a sequence
    // left unfinished by one case cannot leak into the next.
    std::string pending;
    std::vector<Key> keys;
    for (const std::string& piece : c.pieces)
      for (Key key : parse_keys(pending, piece)) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << ::testing::PrintToString(c.pieces);
    EXPECT_EQ(pending, c.left) << ::testing::PrintToString(c.pieces);
  }
}

// ---------------------------------------------------------------------------------------
// The check of a written WAV file, on a real one from the engine and damaged copies

class WavCheckTest : public ::testing::Test {
 protected:
  // The suite's reference file is built once, by decoding the mono Layer III fixture through the
  // program itself. The temporary directory lives in an optional, so it is created here and
  // removed in TearDownTestSuite instead of at program exit.
  static void SetUpTestSuite() {
    dir_.emplace();
    good_ = dir_->file("good.wav");
    // The -o option takes the output as "wav:" followed by the path; -q keeps the decode quiet.
    const RunResult r = run_program({"decode", "-q", "-o", "wav:" + good_, fixture("layer3_mono")});
    ASSERT_EQ(r.status, 0) << describe(r);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Every damaged copy starts from the untouched reference bytes, so each case's damage stands
  // alone. The copy is written under its own name in the suite's directory, and its path is
  // returned.
  static std::string damaged(const std::string& name,
                             void (*damage)(std::vector<std::uint8_t>& bytes)) {
    std::vector<std::uint8_t> bytes = test::read_file(good_);
    damage(bytes);
    const std::string path = dir_->file(name);
    test::write_file(path, bytes);
    return path;
  }

  static std::optional<TempDir> dir_;
  static std::string good_;
};
// Static data members of the fixture need these definitions outside the class.
std::optional<TempDir> WavCheckTest::dir_;
std::string WavCheckTest::good_;

TEST_F(WavCheckTest, AcceptsTheEnginesFileAndTellsItsLength) {
  // The reference file written by the engine must pass the check and report its format.
  const WavCheck check = check_wav(good_);
  ASSERT_TRUE(check.ok) << check.problem;
  EXPECT_EQ(check.channels, 1);
  EXPECT_EQ(check.sample_rate, 44100);
  EXPECT_EQ(check.bits, 16);
  EXPECT_EQ(check.file_bytes, test::read_file(good_).size());
  // The engine writes the canonical 44-byte header (12-byte RIFF header, 24-byte fmt chunk, 8-byte
  // data chunk header), so everything after it is sample data.
  EXPECT_EQ(check.data_bytes, check.file_bytes - 44);
  // seconds() should come to data_bytes / (44100 Hz × 1 channel × 2 bytes) ≈ 105,840 / 88,200 ≈
  // 1.2 s for this fixture.
  EXPECT_NEAR(check.seconds(), 1.2, 0.1);
}

TEST_F(WavCheckTest, NamesWhatIsWrongWithADamagedFile) {
  struct Case {
    const char* name;
    void (*damage)(std::vector<std::uint8_t>&);
    const char* problem;
  };
  // Bytes 4..7 hold the RIFF size and bytes 40..43 the data size, both little-endian, at the
  // canonical offsets of the reference file. Dropping the last 100 bytes leaves both sizes larger
  // than the file. Ten bytes end before the 12-byte RIFF header is complete.
  const Case cases[] = {
      {"cut.wav", [](auto& b) { b.resize(b.size() - 100); }, "does not match the file size"},
      {"unpatched.wav",  // what an interrupted conversion leaves: sizes never patched
       [](auto& b) { std::fill(b.begin() + 4, b.begin() + 8, 0xFF); }, "incomplete file"},
      {"data_size.wav",
       [](auto& b) {
         // Flipping bit 4 of the low byte moves the data size by 16 while the RIFF size stays
         // right, so only the data size disagrees with the file.
         b[40] ^= 0x10;  // the data size only
       },
       "the data size"},
      {"header_only.wav", [](auto& b) { b.resize(10); }, "ends inside the RIFF header"},
      {"not_riff.wav", [](auto& b) { b[0] = 'X'; }, "no RIFF WAVE header"},
      {"empty.wav", [](auto& b) { b.clear(); }, "the file is empty"},
      {"no_data.wav",
       [](auto& b) {
         // 36 bytes are the 12-byte RIFF header plus the 24-byte fmt chunk.
         b.resize(36);  // RIFF header and format chunk only
         // The RIFF size is set to 36 - 8 = 28, so the outer size is consistent and the missing
         // data chunk is the only fault left to report.
         b[4] = 28, b[5] = b[6] = b[7] = 0;
       },
       "no data chunk"},
  };
  for (const Case& c : cases) {
    const WavCheck check = check_wav(damaged(c.name, c.damage));
    EXPECT_FALSE(check.ok) << c.name;
    EXPECT_THAT(check.problem, HasSubstr(c.problem)) << c.name;
  }
  // A path that was never written and a directory each get their own reason, distinct from the
  // damaged-content ones.
  EXPECT_THAT(check_wav(dir_->file("missing.wav")).problem, HasSubstr("no file was written"));
  EXPECT_THAT(check_wav(dir_->path()).problem, HasSubstr("not a regular file"));
}

// ---------------------------------------------------------------------------------------
// raved3 convert: the same bytes as the player core's own conversion, for every fixture
// that holds audio (the empty one is a failure, below)

std::vector<std::string> fixtures_with_audio() {
  // The empty fixture is removed because converting it fails, and that failure is checked in
  // Convert.FailuresNameTheFileAndTheCause.
  std::vector<std::string> names = test::fixture_names();
  std::erase(names, "empty");
  return names;
}

class ConvertFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(ConvertFixture, WritesTheSameFileAsDecode) {
  TempDir dir;
  const std::string input = fixture(GetParam());
  const std::string converted = dir.file("converted.wav"), decoded = dir.file("decoded.wav");
  // The convert command takes the input and output paths as plain arguments, with no "wav:"
  // prefix.
  const RunResult convert = run_program({"convert", input, converted});
  ASSERT_EQ(convert.status, 0) << describe(convert);
  EXPECT_THAT(convert.out, AllOf(StartsWith("Converted " + input + " to " + converted + ": "),
                                 HasSubstr(" of audio, "), HasSubstr(" s")));
  const RunResult decode = run_program({"decode", "-o", "wav:" + decoded, input});
  ASSERT_EQ(decode.status, 0) << describe(decode);
  // The whole files are compared byte for byte, header included. On a mismatch, both sizes are
  // printed.
  EXPECT_TRUE(test::read_file(converted) == test::read_file(decoded))
      << GetParam() << ": " << test::read_file(converted).size() << " bytes converted, "
      << test::read_file(decoded).size() << " decoded";
}

// Each fixture name becomes the test's name, so fixture names must stay valid gtest names
// (letters, digits and underscores only).
INSTANTIATE_TEST_SUITE_P(EveryFixture, ConvertFixture, ::testing::ValuesIn(fixtures_with_audio()),
                         [](const auto& info) { return info.param; });

TEST(Convert, ReportsTheLengthSizeAndSpeedOfTheResult) {
  TempDir dir;
  const RunResult r = run_program({"convert", fixture("layer3_mono"), dir.file("out.wav")});
  ASSERT_EQ(r.status, 0) << describe(r);
  // The size is read from disk so the printed figure can be checked against the real file.
  const std::size_t bytes = test::read_file(dir.file("out.wav")).size();
  const WavCheck check = check_wav(dir.file("out.wav"));
  // The printed length must be exactly what format_duration makes of the checked WAV's duration.
  EXPECT_THAT(r.out, HasSubstr(": " + format_duration(check.seconds()) + " of audio, "));
  // bytes / 1000 is the leading group of the comma-separated count only while the size is between
  // 1,000 and 999,999 bytes. About 105,884 bytes gives "(105,".
  EXPECT_THAT(r.out, HasSubstr("(" + std::to_string(bytes / 1000) + ","));
  EXPECT_THAT(r.out, HasSubstr("x real time\n"));
}

// The control refuses a start it can tell is wrong; a session that fails says the engine's
// cause under the name of the conversion.
TEST(Convert, FailuresNameTheFileAndTheCause) {
  TempDir dir;
  const std::string input = fixture("layer3_mono"),
                    noise = test::write_noise(dir.file("noise.mp3"), 20000),
                    out = dir.file("out.wav"), nowhere = dir.file("no/such/folder/out.wav"),
                    missing = dir.file("missing.mp3");
  // For a session that ran and failed, standard error holds two lines: the output path with "the
  // conversion failed", then the engine's cause indented by two spaces.
  auto failed = [](const std::string& output, const std::string& cause) {
    return "raved3 convert: " + output + ": the conversion failed\n  " + cause + "\n";
  };
  struct Case {
    const char* what;
    std::string input, output;
    std::string said;  // all of standard error
  };
  // Random bytes, an empty file, an unwritable device, a missing folder and a folder as output all
  // reach the engine and get the two-line form. A missing input and an empty name are refused
  // before any session starts and get a single line.
  const Case cases[] = {
      {"random bytes", noise, out, failed(out, noise + ": no MPEG audio frames found")},
      {"an empty file", fixture("empty"), out,
       failed(out, fixture("empty") + ": no MPEG audio frames found")},
      {"a full device", input, "/dev/full",
       failed("/dev/full", "/dev/full: fwrite: No space left on device")},
      {"a missing folder", input, nowhere,
       failed(nowhere, nowhere + ": No such file or directory")},
      {"a folder", input, dir.path(), failed(dir.path(), dir.path() + ": Is a directory")},
      {"a missing input", missing, out,
       "raved3 convert: " + missing + ": The input file or path is invalid\n"},
      {"no output named", input, "",
       "raved3 convert: no destination file named (The output wave file is empty)\n"},
      {"no input named", "", out,
       "raved3 convert: no input file named (The input file is empty )\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty string is still passed as an argument, so the program sees an empty name rather
    // than a missing argument. That is why these cases exit with 1 and not the usage status 2.
    const RunResult r = run_program({"convert", c.input, c.output});
    EXPECT_EQ(r.status, 1) << describe(r);
    // The whole of standard error is compared, so any extra line, such as engine output without
    // -v, makes the case fail.
    EXPECT_EQ(r.err, c.said);
    // Nothing may reach standard output on failure, not even part of the success line.
    EXPECT_EQ(r.out, "");
  }
}

// ---------------------------------------------------------------------------------------
// raved3 info

struct InfoCase {
  const char* fixture;
  std::vector<std::string> lines;
};
// gtest finds this overload by argument-dependent lookup and prints only the fixture's name for a
// parameter in failure messages.
void PrintTo(const InfoCase& c, std::ostream* out) { *out << c.fixture; }

class InfoFixture : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoFixture, ShowsTheStreamsFactsAndTag) {
  // No sound device is needed: the program picks SDL's silent driver itself.
  const ScopedEnv no_driver("SDL_AUDIODRIVER", std::nullopt);
  const RunResult r = run_program({"info", fixture(GetParam().fixture)});
  ASSERT_EQ(r.status, 0) << describe(r);
  // Labels are padded to a 13-character column, and the first line always names the file as it was
  // given.
  EXPECT_THAT(r.out, StartsWith("File         " + fixture(GetParam().fixture) + "\n"));
  // Each expected line is matched in full, up to its newline, so a longer value on the same line
  // does not count as a match.
  for (const std::string& line : GetParam().lines)
    EXPECT_THAT(r.out, HasSubstr(line + "\n")) << r.out;
  // The engine's argument dump must never show up in the program's output.
  EXPECT_THAT(r.out, Not(HasSubstr("argc")));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, InfoFixture,
    ::testing::Values(
        InfoCase{"layer1_mono",
                 {"Layer        I", "Bitrate      128 kbit/s", "Sample rate  32000 Hz",
                  "Mode         single channel", "ID3 tag      none"}},
        InfoCase{"layer2_dual", {"Layer        II", "Mode         dual channel"}},
        InfoCase{"layer3_joint",
                 {"Layer        III", "Sample rate  44100 Hz", "Mode         joint stereo",
                  "Length       00:00:01 (0:01.3)", "ID3 tag      none"}},
        InfoCase{"layer3_mpeg25_8000", {"Sample rate  8000 Hz", "Bitrate      16 kbit/s"}},
        InfoCase{"xing_vbr", {"Layer        III"}},
        InfoCase{"id3v2_start",
                 {"Title        Opening Tag", "Artist       The Fixtures",
                  "Comment      an ID3v2 tag before the first frame"}},
        InfoCase{"id3v1_end",
                 {"Title        Closing Time", "Album        Test Album", "Year         2024",
                  "Track        3", "Genre        Other", "Comment      an ID3v1 tag at the end"}}),
    [](const auto& info) { return std::string(info.param.fixture); });

TEST(Info, TellsTheEncodersDelayAndPaddingWhereItRecordedThem) {
  // lame records them in the Info frame of a constant bitrate; Layer I has no such frame.
  EXPECT_THAT(run_program({"info", fixture("layer3_stereo")}).out,
              ContainsRegex("Gapless      encoder delay [0-9]+, padding [0-9]+ samples: exactly "
                            "[0-9]+ samples \\(0:01\\.[0-9]\\)\n"));
  EXPECT_THAT(run_program({"info", fixture("layer1_mono")}).out,
              HasSubstr("Gapless      no record of the encoder's delay and padding\n"));
}

TEST(Convert, GaplessWritesExactlyTheEncodedSamples) {
  TempDir dir;
  // 44100 Hz stereo noise, 1.37 s long, is encoded to MP3 at 160 kbit/s.
  const test::Pcm pcm = test::noise(44100, 2, 1.37, 0.3, 3);
  const std::string mp3 = dir.file("in.mp3");
  test::encode_lame(pcm, mp3, "-b 160");
  const RunResult exact = run_program({"convert", "--gapless", mp3, dir.file("exact.wav")});
  ASSERT_EQ(exact.status, 0) << describe(exact);
  // With --gapless, the data holds exactly the source frames × 4 bytes (2 channels × 16 bits): the
  // encoder's delay and padding are cut.
  EXPECT_EQ(test::read_wav(dir.file("exact.wav")).data.size(), pcm.frames() * 4);
  const RunResult plain = run_program({"convert", mp3, dir.file("plain.wav")});
  ASSERT_EQ(plain.status, 0) << describe(plain);
  // Without --gapless, the encoder's delay and padding stay in, so the data must come out longer
  // than the source.
  EXPECT_GT(test::read_wav(dir.file("plain.wav")).data.size(), pcm.frames() * 4);
}

TEST(Info, VbrIsToldForAXingStreamOnly) {
  // The "(VBR)" mark follows the bitrate only for the stream that has a Xing frame. The
  // constant-bitrate stream must not mention VBR anywhere.
  EXPECT_THAT(run_program({"info", fixture("xing_vbr")}).out, HasSubstr(" kbit/s (VBR)\n"));
  EXPECT_THAT(run_program({"info", fixture("layer3_stereo")}).out, Not(HasSubstr("VBR")));
}

TEST(Info, TheDemoTuneCarriesItsTag) {
  // The demo tune's path comes from the program itself, so the test reads the same file the
  // program ships with.
  const RunResult r = run_program({"info", demo_tune_path()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_THAT(r.out,
              AllOf(HasSubstr("Title        Demo tune\n"), HasSubstr("Genre        Electronic\n"),
                    HasSubstr("Length       00:00:06")));
}

TEST(Info, FilesWithoutAudioAreErrors) {
  TempDir dir;
  // A missing file and a file with no frames both exit with status 1, each with its own cause.
  const RunResult missing = run_program({"info", dir.file("missing.mp3")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("missing.mp3: The input file or path is invalid"));
  const RunResult empty = run_program({"info", fixture("empty")});
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err, HasSubstr(": no MPEG audio frames found"));
}

// The tag as the control answers it, in every script; the cover picture and the ReplayGain
// values where the file has them. The lines after the stream's facts, exactly.
TEST(Info, ShowsTheTagAsDataWithThePictureAndReplayGain) {
  TempDir dir;
  const std::string plain = dir.file("plain.mp3");
  // --noreplaygain keeps the encoder from writing gain values, so any ReplayGain line must come
  // from the tags added below.
  test::encode_lame(test::tone(44100, 2, 0.5, 440, 660), plain, "-b 128 --noreplaygain");
  // 3000 bytes that begin with the PNG signature, so the file reads as a PNG picture.
  const test::Bytes png = test::picture_bytes("\x89PNG\r\n\x1a\n", 3000);

  const std::string v1 = dir.file("v1.mp3");
  // An ID3v1 tag with Cyrillic and Greek text, year, track 7 and genre number 17. The final false
  // argument is passed to write_tagged, which writes the tag from these fields.
  test::write_tagged(v1,
                     test::id3v1({.title = "Тест кириллицы",
                                  .artist = "Ελληνικά",
                                  .year = "1999",
                                  .track = 7,
                                  .genre = 17}),
                     plain, false);
  const std::string v23 = dir.file("v23.mp3"), cover = dir.file("cover.png");
  test::write_file(cover, png);
  // The encoder writes an ID3v2 tag in UTF-16 with the cover attached. The expected output shows
  // its picture type as "other".
  ASSERT_NO_FATAL_FAILURE(test::lame_tagged(v23, {"--id3v2-only", "--id3v2-utf16", "--tt", "Песня",
                                                  "--ta", "アーティスト", "--ti", cover}));
  const std::string v24 = dir.file("v24.mp3");
  // An ID3v2.4 tag with a two-value artist, a two-line comment, a picture of type 3 (front cover)
  // and three ReplayGain TXXX frames.
  test::write_tagged(v24,
                     test::Id3v24()
                         .text("TIT2", {"Τίτλος"})
                         .text("TPE1", {"Первый", "Второй"})
                         .comment("", "Строка один\nСтрока два")
                         .picture("image/jpeg", 3, test::picture_bytes("\xFF\xD8\xFF", 1500))
                         .txxx("REPLAYGAIN_TRACK_GAIN", "-6.00 dB")
                         .txxx("REPLAYGAIN_TRACK_PEAK", "0.988553")
                         .txxx("REPLAYGAIN_ALBUM_GAIN", "+1.25 dB")
                         .render(),
                     plain);
  // Each case gives the exact text expected after the Gapless line, up to the end of the output.
  const struct {
    std::string file, lines;
  } cases[] = {
      {v1,
       "Title        Тест кириллицы\n"
       "Artist       Ελληνικά\n"
       "Year         1999\n"
       "Track        7\n"
       "Genre        Rock\n"},
      {v23,
       "Title        Песня\n"
       "Artist       アーティスト\n"
       "Picture      image/png, other, 2.9 KiB (3,000 bytes)\n"},
      {v24,
       "Title        Τίτλος\n"
       "Artist       Первый\n"
       "             Второй\n"
       "Comment      Строка один\n"
       "             Строка два\n"
       "Picture      image/jpeg, front cover, 1.5 KiB (1,500 bytes)\n"
       "ReplayGain   track -6.00 dB, peak 0.988553 (TXXX)\n"
       "             album +1.25 dB (TXXX)\n"},
      {plain, "ID3 tag      none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const RunResult r = run_program({"info", c.file});
    ASSERT_EQ(r.status, 0) << describe(r);
    // The slice starts just after the newline that ends the Gapless line, so only the tag lines
    // are compared. If no Gapless line were present, npos + 1 wraps to 0, the slice starts after
    // the first line, and the exact comparison fails.
    const std::size_t tag = r.out.find('\n', r.out.find("\nGapless ") + 1) + 1;
    EXPECT_EQ(r.out.substr(tag), c.lines);
  }
}

// ---------------------------------------------------------------------------------------
// raved3 play --replaygain

// The RMS of what the disk driver played, its silent frames left out, in dB of full scale.
double played_db(const std::string& capture) {
  // The capture holds interleaved 16-bit little-endian stereo samples, 4 bytes per frame. Any
  // trailing partial frame is ignored by the loop bound.
  const test::Bytes bytes = test::read_capture(capture);
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    // The two bytes are combined as an int, and the cast to int16_t makes values from 32768 upward
    // negative.
    const auto left = std::int16_t(bytes[at] | bytes[at + 1] << 8);
    const auto right = std::int16_t(bytes[at + 2] | bytes[at + 3] << 8);
    // Frames with both channels at zero are skipped, so silence in the capture does not lower the
    // average.
    if (left == 0 && right == 0) continue;
    sum += double(left) * left + double(right) * right;
    count += 2;
  }
  // Result = 10·log10(mean square / 32768²). A steady sample of 16384 gives 0.25, which is about
  // -6.02 dB. With no sound captured, the -1000 result makes the caller's "nothing was played"
  // check fail.
  return count == 0 ? -1000 : 10 * std::log10(sum / double(count) / 32768 / 32768);
}

TEST(Play, LevelsByReplayGainWhenAsked) {
  TempDir dir;
  const std::string plain = dir.file("plain.mp3"), tagged = dir.file("tagged.mp3");
  // The same tone is played, with and without gain tags. The tagged copy played as it is therefore
  // gives the reference level for every case.
  test::encode_lame(test::tone(44100, 2, 1.0, 440, 660, 0.5), plain, "-b 192 --noreplaygain");
  test::write_tagged(tagged,
                     test::Id3v24()
                         .txxx("REPLAYGAIN_TRACK_GAIN", "-6.00 dB")
                         .txxx("REPLAYGAIN_ALBUM_GAIN", "-2.00 dB")
                         .render(),
                     plain);
  // Every run writes a capture file with its own number, so no run reads a capture left by an
  // earlier one.
  int runs = 0;
  auto level = [&](const std::vector<std::string>& args) {
    const std::string capture = dir.file("played" + std::to_string(++runs) + ".raw");
    const ScopedEnv device = test::disk_audio(capture, 0);
    const RunResult r = run_program(args);
    EXPECT_EQ(r.status, 0) << describe(r);
    return played_db(capture);
  };
  // The level without any gain option. Each case is measured as a difference from it, so the
  // tone's own level cancels out.
  const double as_it_is = level({"play", tagged});
  ASSERT_GT(as_it_is, -20) << "nothing was played";
  // The expected offsets show that the preamp counts only where no ReplayGain value is found. The
  // album gain of -2 dB holds despite +3 dB of preamp. The untagged file takes the -4.5 dB preamp.
  // With gain off, the preamp has no effect.
  const struct {
    std::vector<std::string> args;
    double db;
  } cases[] = {
      {{"play", "--replaygain=track", tagged}, -6.00},
      {{"play", tagged, "--replaygain", "album", "--replaygain-preamp=+3"}, -2.00},
      {{"play", "--replaygain=album", "--replaygain-preamp=-4.5 dB", plain}, -4.50},
      {{"play", "--replaygain=off", "--replaygain-preamp=-4", tagged}, 0.00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A tolerance of 0.05 dB allows for rounding in the decoded samples.
    EXPECT_NEAR(level(c.args) - as_it_is, c.db, 0.05);
  }
}

// Bad values for either option are usage mistakes and exit with 2, the same as other command-line
// errors.
TEST(Play, ReplayGainOptionsAreChecked) {
  const struct {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"play", "--replaygain=loud"}, "--replaygain wants track, album or off"},
      {{"play", "--replaygain"}, "--replaygain wants a value"},
      {{"play", "--replaygain-preamp=much"}, "--replaygain-preamp wants decibels from -175"},
      {{"play", "--replaygain-preamp=19"}, "--replaygain-preamp wants decibels from -175"},
      {{"play", "--replaygain-preamp=nan"}, "--replaygain-preamp wants decibels from -175"},
  };
  for (const auto& c : cases) {
    const RunResult r = run_program(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args) << "\n" << describe(r);
    EXPECT_THAT(r.err, HasSubstr(c.said)) << ::testing::PrintToString(c.args);
  }
}

// ---------------------------------------------------------------------------------------
// Help, version and the command line

TEST(CommandLine, EveryCommandHasItsHelp) {
  // Help for each command exits with 0 and prints its usage on standard output.
  for (const char* command : {"play", "convert", "info", "devices", "about"}) {
    const RunResult r = run_program({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_THAT(r.out, StartsWith(std::string("Usage: raved3 ") + command)) << command;
  }
  const RunResult help = run_program({"--help"});
  EXPECT_EQ(help.status, 0);
  // The general help lists every command, decode included, on a line that starts with two spaces.
  for (const char* command : {"play", "convert", "info", "devices", "decode", "about"})
    EXPECT_THAT(help.out, HasSubstr(std::string("\n  ") + command + " ")) << command;
  // decode's own help comes from the player core
  EXPECT_THAT(run_program({"decode", "--help"}).err, HasSubstr("Decode and play MPEG audio"));
}

TEST(CommandLine, VersionNamesTheComponent) {
  const RunResult r = run_program({"--version"});
  EXPECT_EQ(r.status, 0);
  // The version line is compared whole, component name included.
  EXPECT_EQ(r.out, "raved3 1.02 (ZIR AD3 Udidor ERI 1.2.0)\n");
}

// The program and its libraries are found through their own run paths only: a directory
// holding files named like the libraries the program loads, started from, changes nothing.
TEST(CommandLine, LibrariesAreNeverTakenFromTheCurrentDirectory) {
  TempDir dir;
  // These files carry library names but are not ELF files. If the loader opened any of them, its
  // complaint would mention ELF on standard error.
  for (const char* name : {"libc.so.6", "libraved3.so", "libmad.so.0", "libSDL2-2.0.so.0"})
    test::write_file(dir.file(name), {'n', 'o', 't', ' ', 'E', 'L', 'F'});
  // sh receives the directory as $0 and the program as $1, moves into the directory and then
  // replaces itself with the program, so the program starts from there.
  const RunResult r = test::spawn("/bin/sh", {"sh", "-c", "cd \"$0\" && exec \"$1\" --version",
                                        dir.path(), RAVED3_PROGRAM});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err.find("ELF"), std::string::npos) << describe(r);
}

// SDL2 (and the sixty libraries it brings) is loaded with the first sound device, not at
// start: a conversion never loads it, and without a usable SDL2 a conversion still works
// while playing says why it cannot.
TEST(CommandLine, SdlIsLoadedOnlyToPlay) {
  const std::string mp3 = test::fixture("layer3_mono");
  TempDir dir;
  const auto loaded_sdl = [](const RunResult& r) {
    // LD_DEBUG=libs makes the glibc dynamic loader trace its library lookups to standard error, so
    // the library's name shows up there if it is loaded.
    return r.err.find("libSDL2-2.0.so.0") != std::string::npos;
  };
  const RunResult convert = test::spawn(
      RAVED3_PROGRAM, {"raved3", "decode", "-q", "-o", "wav:" + dir.file("a.wav"), mp3},
      {{"LD_DEBUG", "libs"}});
  EXPECT_EQ(convert.status, 0) << describe(convert);
  EXPECT_FALSE(loaded_sdl(convert)) << "a conversion loaded SDL";
  // The dummy driver lets playback open a sound device without hardware, which forces SDL to load.
  const RunResult play = test::spawn(RAVED3_PROGRAM, {"raved3", "decode", "-q", mp3},
                                     {{"LD_DEBUG", "libs"}, {"SDL_AUDIODRIVER", "dummy"}});
  EXPECT_EQ(play.status, 0) << describe(play);
  EXPECT_TRUE(loaded_sdl(play)) << "playing did not load SDL";

  // A broken SDL2 found first on the library path.
  test::write_file(dir.file("libSDL2-2.0.so.0"), {'n', 'o', 't', ' ', 'E', 'L', 'F'});
  // LD_LIBRARY_PATH puts the fake library ahead of the real one for the runs below.
  const test::EnvChanges broken{{"LD_LIBRARY_PATH", dir.path()}, {"SDL_AUDIODRIVER", "dummy"}};
  const RunResult converted = test::spawn(
      RAVED3_PROGRAM, {"raved3", "decode", "-q", "-o", "wav:" + dir.file("b.wav"), mp3}, broken);
  EXPECT_EQ(converted.status, 0) << describe(converted);
  // The conversion made with a broken SDL must be byte for byte the same as the one made before.
  EXPECT_EQ(test::read_file(dir.file("a.wav")), test::read_file(dir.file("b.wav")));
  const RunResult refused = test::spawn(RAVED3_PROGRAM, {"raved3", "decode", "-q", mp3}, broken);
  EXPECT_NE(refused.status, 0) << describe(refused);
  // Playback must fail with a message that names the library it could not load.
  EXPECT_THAT(refused.err, HasSubstr("no sound device available (SDL: cannot load "
                                     "libSDL2-2.0.so.0: "))
      << describe(refused);
}

TEST(CommandLine, MistakesExitWithTwoAndSayWhat) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  // No command at all, an unknown command or option, a missing or non-numeric value and a wrong
  // argument count each exit with 2 and print the matching message.
  const Case cases[] = {
      {{}, "Usage: raved3 COMMAND"},
      {{"dance"}, "unknown command 'dance'"},
      {{"play", "--loud"}, "unknown option '--loud'"},
      {{"play", "--device"}, "--device wants a value"},
      {{"play", "--device", "two"}, "--device wants a device number"},
      {{"convert", "only.mp3"}, "Usage: raved3 convert IN.mp3 OUT.wav"},
      {{"info"}, "Usage: raved3 info FILE"},
      {{"devices", "extra"}, "Usage: raved3 devices"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_program(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args) << "\n" << describe(r);
    EXPECT_THAT(r.err, HasSubstr(c.said)) << ::testing::PrintToString(c.args);
  }
}

TEST(Devices, CountsAndNamesThem) {
  // The dummy driver offers exactly one output device, numbered 0.
  const ScopedEnv device = test::dummy_audio();
  const RunResult r = run_program({"devices"});
  EXPECT_EQ(r.status, 0) << describe(r);
  // The count is given with a singular noun, and each device is listed on an indented line with
  // its number.
  EXPECT_THAT(r.out, StartsWith("1 output device\n  0  "));
}

TEST(About, WithoutADisplayPrintsTheBoxsTexts) {
  // With every display variable unset, the About box cannot open. The program then prints the
  // box's texts on standard output, with a note that no display is available.
  const ScopedEnv no_display{{"DISPLAY", std::nullopt},
                             {"WAYLAND_DISPLAY", std::nullopt},
                             {"SDL_VIDEODRIVER", std::nullopt}};
  const RunResult r = run_program({"about"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_THAT(r.out, StartsWith("ZIR AD3 Udidor ERI 1.2.0\nDAV Evevuded\n"));
  EXPECT_THAT(r.out, AllOf(HasSubstr("https://davevevuded.example/\n"),
                           HasSubstr("contact@davevevuded.example\n"),
                           HasSubstr("ActiveX OCX to play MP3 files , this control"),
                           HasSubstr("[ Exit ]\n"), HasSubstr("no display available")));
}

// ---------------------------------------------------------------------------------------
// raved3 play away from a terminal: plain lines (the terminal is tested under tmux)

TEST(Play, AwayFromATerminalPrintsPlainLinesUntilTheEnd) {
  TempDir dir;
  // Playback goes to the disk driver, which writes the samples to a file instead of a sound card.
  const ScopedEnv device = test::disk_audio(dir.file("played.raw"));
  const std::string input = fixture("layer3_stereo");
  const RunResult r = run_program({"play", input});
  ASSERT_EQ(r.status, 0) << describe(r);
  // Away from a terminal, the first line gives the file and its stream facts, then plain progress
  // lines follow, and the last line is "Finished".
  EXPECT_THAT(r.out, StartsWith("Playing " + input +
                                ": 128 kbit/s, Layer III, 44100 Hz, stereo, length 00:00:01\n"));
  EXPECT_THAT(r.out, HasSubstr(" / 00:00:01  "));
  EXPECT_THAT(r.out, EndsWith("Finished\n"));
  // One second of 44100 Hz stereo 16-bit sound is 176,400 bytes, so more than 100,000 bytes shows
  // that most of the stream was played.
  EXPECT_GT(test::read_file(dir.file("played.raw")).size(), 100000u);
}

// The second line of a failed playback is the control's result: the engine's cause.
TEST(Play, ErrorsEndWithStatusOne) {
  TempDir dir;
  const std::string input = fixture("layer3_mono"),
                    noise = test::write_noise(dir.file("noise.mp3"), 20000),
                    missing = dir.file("missing.mp3");
  struct Case {
    const char* what;
    const char* driver;
    std::string file;
    std::string said;  // on standard error
  };
  const Case cases[] = {
      {"a missing file", "disk", missing,
       "raved3 play: " + missing + ": The input file or path is invalid\n"},
      {"no sound device", "no-such-driver", input,
       "raved3 play: " + input + ": playback failed\n  no sound device available (SDL: "},
      {"no audio", "disk", noise,
       "raved3 play: " + noise + ": playback failed\n  " + noise +
           ": no MPEG audio frames found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are set per case. An unknown driver name makes opening the device fail, and
    // the other two cases play to the disk file.
    const ScopedEnv device{{"SDL_AUDIODRIVER", c.driver},
                           {"SDL_DISKAUDIOFILE", dir.file("played.raw")}};
    const RunResult r = run_program({"play", c.file});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_THAT(r.err, HasSubstr(c.said)) << describe(r);
    // A failed playback must never claim that it finished.
    EXPECT_THAT(r.out, Not(HasSubstr("Finished")));
  }
}

// The engine's lines reach the program through the control's Log event; -v prints them at
// the end, and without it none of them shows.
TEST(Verbose, PrintsTheEnginesLinesAtTheEndAndOnlyThen) {
  TempDir dir;
  const ScopedEnv device = test::disk_audio(dir.file("played.raw"), 5);
  const std::string input = fixture("layer3_stereo");
  struct Case {
    std::vector<std::string> args;
    const char* last;  // what the program's own output ends with
  };
  const Case cases[] = {
      {{"play", input}, "Finished\n"},
      {{"play", "-v", input}, "Finished\n"},
      {{"convert", input, dir.file("out.wav")}, " real time\n"},
      {{"convert", "-v", input, dir.file("out.wav")}, " real time\n"},
  };
  for (const Case& c : cases) {
    // The flag is always the second argument in these cases, right after the command.
    const bool verbose = c.args[1] == "-v";
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run_program(c.args);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_THAT(r.out, EndsWith(c.last));
    // The offset of the previous engine line in standard error, so each following line must be
    // found at or after it.
    std::size_t previous = 0;
    for (const char* line : kEngineLines) {
      EXPECT_THAT(r.out, Not(HasSubstr(line)));
      const std::size_t at = r.err.find(line);
      // An engine line appears on standard error exactly when -v is given, and never on standard
      // output.
      EXPECT_EQ(at != std::string::npos, verbose) << line << "\n" << r.err;
      if (verbose) {
        // Lines must appear in the order of kEngineLines, each one found no earlier than the one
        // before it.
        EXPECT_GE(at, previous) << line << " out of order:\n" << r.err;
        previous = at;
      }
    }
    // The engine's debug lines (its argument vector) reach no host, not even with -v.
    for (const char* debug : {"argc", "argv"}) {
      // Standard output and standard error are searched together, so a debug line cannot slip
      // through on either stream.
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(debug)));
    }
  }
}

// ---------------------------------------------------------------------------------------
// The README: its embedding example is the one the build compiles, and its table of
// commands is the program's.

std::string readme() { return test::read_text(std::string(RAVED3_SOURCE_DIR) + "/README.md"); }

TEST(Readme, TheEmbeddingExampleIsTheCompiledOne) {
  // The example is read from the source tree, the path that RAVED3_SOURCE_DIR names.
  const std::string example =
      test::read_text(std::string(RAVED3_SOURCE_DIR) + "/examples/embed/main.cpp");
  ASSERT_FALSE(example.empty());
  // The whole file must appear in the README as a single fenced cpp block, so any edit to either
  // file makes this test fail.
  EXPECT_TRUE(readme().find("```cpp\n" + example + "```\n") != std::string::npos)
      << "README.md does not show examples/embed/main.cpp as it is";
}

TEST(Readme, OpensWithTheTwoCommandsAndListsEveryCommand) {
  const std::string text = readme();
  // The first fenced block in the README is the one a reader sees first.
  const std::size_t first_block = text.find("```");
  ASSERT_NE(first_block, std::string::npos);
  // The block runs from the first fence up to the next one, so both commands must appear before
  // that block closes.
  const std::string block =
      text.substr(first_block, text.find("```", first_block + 3) - first_block);
  EXPECT_THAT(block, AllOf(HasSubstr("./raved3 play"), HasSubstr("./check")));
  // Each command must start a table row written as "| `raved3 COMMAND".
  for (const char* command : {"play", "convert", "info", "devices", "decode", "about"})
    EXPECT_TRUE(text.find(std::string("| `raved3 ") + command) != std::string::npos)
        << "README.md's table of commands lacks " << command;
}

}  // namespace
}  // namespace raved3::app
