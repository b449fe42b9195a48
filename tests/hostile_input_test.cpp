// Hostile input files and names, and a disk that fills: the player core (in this process
// and as `raved3 decode`) and `raved3 convert` meet each with a clear outcome, a message
// that names the file and the cause, a non-zero status where they failed, and an output
// file whose header says what it holds.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace raved3::test {
namespace {

namespace fs = std::filesystem;
using engine::Outcome;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

std::size_t lines_starting(const std::string& text, const std::string& start) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find_first_of("\r\n", at);
    if (text.compare(at, start.size(), start) == 0) ++count;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

// A WAV file whose RIFF and data sizes agree with its bytes: its sample bytes.
Bytes checked_wav_data(const std::string& path) {
  const Bytes file = read_file(path);
  const Wav wav = read_wav(path);
  EXPECT_EQ(std::uint64_t(wav.riff_size) + 8, file.size()) << path << ": RIFF size";
  EXPECT_EQ(wav.data.size(), wav.data_size) << path << ": data size";
  const std::size_t pad = wav.data_size % 2;
  EXPECT_EQ(file.size(), 44 + wav.data_size + pad) << path << ": bytes after the data";
  return wav.data;
}

// The sample bytes `raved3 decode` writes for an input: rounded (-d), or dithered as a
// conversion through the control is.
const std::vector<std::string> kRounded{"-q", "-d"}, kDithered{"-q"};

bool starts_with(const Bytes& whole, const Bytes& part) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

void sparse_file(const std::string& path, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_NE(fd, -1) << path << ": " << std::strerror(errno);
  ASSERT_EQ(ftruncate(fd, size), 0) << std::strerror(errno);
  close(fd);
}

void pattern_file(const std::string& path, const Bytes& pattern, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern[i % pattern.size()];
  write_file(path, bytes);
}

// The offset of needle in haystack at or after from, or npos.
std::size_t find(const Bytes& haystack, std::string_view needle, std::size_t from = 0) {
  const auto at =
      std::search(haystack.begin() + long(from), haystack.end(), needle.begin(), needle.end());
  return at == haystack.end() ? std::string::npos : std::size_t(at - haystack.begin());
}

// ---------------------------------------------------------------------------------------
// Hostile files

// Two GiB of zeros, made sparse: no frame anywhere. The first read of a fresh sparse file
// fills the page cache with zeros, which takes the kernel 8 to 15 s here (dd alone takes as
// long); the decoder's own share is about a second. So it runs only with
// RAVED3_SLOW_TESTS=1 (ctest -L slow).
TEST(SlowHostileFiles, TwoGibibytesOfZerosEndWithoutAudioAndInReasonableTime) {
  const char* slow = std::getenv("RAVED3_SLOW_TESTS");
  if (slow == nullptr || std::string(slow) != "1")
    GTEST_SKIP() << "set RAVED3_SLOW_TESTS=1 to read 2 GiB";
  TempDir dir;
  const std::string zeros = dir.file("zeros.mp3"), wav = dir.file("zeros.wav");
  sparse_file(zeros, off_t(2) << 30);

  const auto started = Clock::now();
  TestPlayer player;
  const RunResult r = player.run({"raved3", "-o", "wav:" + wav, zeros});
  const double taken = seconds_since(started);
  std::cout << "2 GiB of zeros through the player core: " << taken << " s\n";
  RecordProperty("seconds", std::to_string(taken));

  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(frames_decoded(r.err), 0) << r.err;
  EXPECT_EQ(lines_starting(r.err, "error: "), 1u) << "one message, not one per buffer:\n" << r.err;
  EXPECT_THAT(r.err, HasSubstr("error: frame 0: lost synchronization"));
  EXPECT_TRUE(checked_wav_data(wav).empty());
  EXPECT_EQ(player.result().outcome, Outcome::kNoAudio);
  EXPECT_EQ(player.result().text, zeros + ": no MPEG audio frames found");
  EXPECT_EQ(engine::load(player.state().posicao), INT32_MAX) << "saturated, not wrapped";
  EXPECT_LT(taken, 120.0) << "reading 2 GiB took too long";

  // The same through the program's commands, now from the page cache.
  const RunResult info = run_program({"info", zeros});
  EXPECT_EQ(info.status, 1) << describe(info);
  EXPECT_THAT(info.err, HasSubstr(zeros + ": no MPEG audio frames found"));
  const std::string converted = dir.file("converted.wav");
  const RunResult convert = run_program({"convert", zeros, converted});
  EXPECT_EQ(convert.status, 1) << describe(convert);
  EXPECT_EQ(convert.err, "raved3 convert: " + converted + ": the conversion failed\n  " + zeros +
                             ": no MPEG audio frames found\n");
  EXPECT_TRUE(checked_wav_data(converted).empty());
}

// Bytes that look like frame headers everywhere but never make a frame.
TEST(HostileFiles, RunsOfSyncBytesEndWithoutAFloodOfMessages) {
  struct Case {
    const char* what;
    Bytes pattern;
  };
  const Case cases[] = {
      {"one MPEG-1 Layer III header over and over", {0xFF, 0xFB, 0x90, 0x00}},
      {"an MPEG-2 Layer III header with a CRC", {0xFF, 0xF2, 0x50, 0xC0}},
      {"every bit set", {0xFF}},
      {"sync bytes and zeros", {0xFF, 0xFF, 0x00}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = dir.file("sync.mp3"), wav = dir.file("sync.wav");
    pattern_file(input, c.pattern, 8 << 20);
    const auto started = Clock::now();
    const RunResult r = run_player({"raved3", "-o", "wav:" + wav, input});
    EXPECT_LT(seconds_since(started), 60.0);
    EXPECT_EQ(r.status, 0) << describe(r);
    const long frames = frames_decoded(r.err);
    ASSERT_GE(frames, 0) << r.err;
    // At most one message per counted frame (and one before the first).
    EXPECT_LE(long(lines_starting(r.err, "error: ")), frames + 1) << r.err;
    EXPECT_EQ(checked_wav_data(wav).empty(), frames == 0) << "the samples of the frames counted";
  }
}

// Sets the size of the ID3v2 tag at offset to the largest a tag can claim (256 MB).
void claim_largest_tag(Bytes& file, std::size_t offset) {
  ASSERT_EQ(std::memcmp(file.data() + offset, "ID3", 3), 0);
  for (int i = 6; i < 10; ++i) file[offset + std::size_t(i)] = 0x7F;
}

// An ID3v2 tag that claims far more than the file holds, at the start or inside the
// stream: said once, no allocation of the claim, and what is under the claim is skipped.
TEST(HostileFiles, Id3v2TagsClaimingMoreThanTheFileHolds) {
  TempDir dir;
  struct Case {
    const char* fixture;
    bool at_start;
  };
  for (const Case& c : {Case{"id3v2_start", true}, Case{"id3v2_inside", false}}) {
    SCOPED_TRACE(c.fixture);
    Bytes bytes = read_file(fixture(c.fixture));
    const std::size_t tag = c.at_start ? 0 : find(bytes, "ID3", 10);
    ASSERT_NE(tag, std::string::npos);
    claim_largest_tag(bytes, tag);
    const std::string input = dir.file(std::string(c.fixture) + ".mp3");
    write_file(input, bytes);

    const std::string wav = dir.file("claimed.wav");
    const auto started = Clock::now();
    const RunResult r = run_player({"raved3", "-d", "-o", "wav:" + wav, input});
    EXPECT_LT(seconds_since(started), 10.0);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(lines_starting(r.err, "id3: EOF while reading tag data"), 1u) << r.err;

    const Bytes played = checked_wav_data(wav);
    const Bytes whole = decode_to_wav(fixture(c.fixture), dir.file("whole.wav"), kRounded).data;
    if (c.at_start) {
      EXPECT_TRUE(played.empty()) << played.size() << " bytes played from under the tag";
    } else {
      EXPECT_FALSE(played.empty());
      EXPECT_LT(played.size(), whole.size());
      EXPECT_TRUE(starts_with(whole, played)) << "the frames before the tag, unchanged";
    }
    // The program tells the same.
    const RunResult decode = run_program({"decode", "-o", "null:", input});
    EXPECT_EQ(decode.status, 0) << describe(decode);
    EXPECT_THAT(decode.err, HasSubstr("id3: EOF while reading tag data"));
  }
}

// A Xing header that claims 2^32 - 1 frames and bytes: the length is published and told
// without overflowing, and the conversion holds the frames that are really there.
TEST(HostileFiles, XingHeaderClaimingTheLargestCounts) {
  TempDir dir;
  Bytes bytes = read_file(fixture("xing_vbr"));
  const std::size_t xing = find(bytes, "Xing");
  ASSERT_NE(xing, std::string::npos);
  const std::uint32_t flags = be32(bytes, xing + 4);
  ASSERT_EQ(flags & 3u, 3u) << "lame wrote both counts";
  for (std::size_t i = xing + 8; i < xing + 16; ++i) bytes[i] = 0xFF;
  const std::string input = dir.file("xing_claims.mp3"), wav = dir.file("claims.wav");
  write_file(input, bytes);

  TestPlayer player;
  const RunResult r = player.run({"raved3", "-d", "-o", "wav:" + wav, input});
  ASSERT_EQ(r.status, 0) << describe(r);
  const engine::PlayerState& published = player.state();
  const auto rate = std::uint64_t(engine::load(published.samplerate));
  ASSERT_EQ(rate, 44100u);
  const auto expected = std::int64_t(1152 * std::uint64_t(0xFFFFFFFF) / rate);  // 112 million s
  EXPECT_EQ(engine::load(published.total_time), expected);
  EXPECT_GT(engine::load(published.total_bytes), 0);

  EXPECT_TRUE(checked_wav_data(wav) ==
              decode_to_wav(fixture("xing_vbr"), dir.file("ref.wav"), kRounded).data)
      << "the claim changes nothing that is played";

  const RunResult info = run_program({"info", input});
  ASSERT_EQ(info.status, 0) << describe(info);
  EXPECT_THAT(info.out, testing::ContainsRegex("\nLength       [0-9][0-9]:[0-5][0-9]:[0-5][0-9] "));
}

// What is not a regular file is refused at once, with its name; a FIFO without a writer
// must not hold the player.
TEST(HostileFiles, FifosDirectoriesAndDevicesAreRefusedByName) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.mp3"), folder = dir.file("folder.mp3");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string said;
  };
  const Case cases[] = {
      {fifo, fifo + ": not a regular file"},
      {folder, folder + ": Is a directory"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {"/dev/null", "/dev/null: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto [prompt, r] = answer_within(
        std::chrono::seconds(20),
        [&] {
          return run_program({"decode", "-o", "null:", c.path});
        },
        [&] { close(open(fifo.c_str(), O_WRONLY)); });
    ASSERT_TRUE(prompt) << "the player waited on " << c.path;
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_THAT(r.err, HasSubstr(c.said));

    const RunResult convert = run_program({"convert", c.path, dir.file("out.wav")});
    EXPECT_EQ(convert.status, 1) << describe(convert);
    EXPECT_THAT(convert.err, HasSubstr(c.path + ": The input file or path is invalid"));
    EXPECT_FALSE(fs::exists(dir.file("out.wav")));
  }
}

// The engine takes paths of at most 255 bytes: the control refuses longer ones instead of
// letting the engine cut them into the name of another file. The player core itself has no
// such limit; a path longer than the system's is refused by name.
TEST(HostileFiles, LongPaths) {
  TempDir dir;
  const std::string input = fixture("layer3_mono");
  const Bytes reference = decode_to_wav(input, dir.file("reference.wav"), kRounded).data;
  const Bytes dithered = decode_to_wav(input, dir.file("dithered.wav"), kDithered).data;
  // A path of length bytes under dir, in a folder of its own so that nothing else is near.
  auto path_of_length = [&](const std::string& folder, std::size_t length,
                            const std::string& extension) {
    const std::string base = dir.file(folder) + "/";
    fs::create_directories(base);
    EXPECT_GT(length, base.size() + extension.size());
    return base + std::string(length - base.size() - extension.size(), 'n') + extension;
  };
  auto only_entry_of = [](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().string());
    return names;
  };

  // A name of 255 characters, the most a file system takes, in both roles of the core.
  {
    const std::string in = dir.file(std::string(251, 'i') + ".mp3");
    const std::string out = dir.file(std::string(251, 'o') + ".wav");
    fs::copy_file(input, in);
    const RunResult r = run_program({"decode", "-q", "-d", "-o", "wav:" + out, in});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(checked_wav_data(out) == reference);
  }
  // The control at its limits: 255 bytes for the input, 249 for the destination (the
  // engine gets it behind "-owav:").
  struct Case {
    const char* what;
    std::size_t input_length, output_length;
    bool converts;
    std::string named;  // "input" or "output"
  };
  const Case cases[] = {
      {"both at the limit", 255, 249, true, ""},
      {"input one byte over", 256, 100, false, "input"},
      {"destination one byte over", 100, 250, false, "output"},
      {"input past the system's limit", 5000, 100, false, "input"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in_folder = "in" + std::to_string(round),
                      out_folder = "out" + std::to_string(round++);
    std::string in;
    if (c.input_length < 4096) {
      in = path_of_length(in_folder, c.input_length, ".mp3");
      fs::copy_file(input, in);
    } else {
      in = dir.file(in_folder);
      while (in.size() < c.input_length) in += "/" + std::string(200, 'd');
      in += ".mp3";
    }
    const std::string out = path_of_length(out_folder, c.output_length, ".wav");
    const RunResult r = run_program({"convert", in, out});
    if (c.converts) {
      EXPECT_EQ(r.status, 0) << describe(r);
      EXPECT_TRUE(checked_wav_data(out) == dithered);
    } else {
      EXPECT_EQ(r.status, 1) << describe(r);
      const std::string& named = c.named == "input" ? in : out;
      EXPECT_THAT(r.err, HasSubstr(named + ": The input file or path is invalid"));
      EXPECT_TRUE(only_entry_of(dir.file(out_folder)).empty())
          << "a file was written under another name";
    }
  }
  // The core names a path the system refuses.
  std::string huge = dir.path();
  while (huge.size() < 5000) huge += "/" + std::string(200, 'h');
  const RunResult r = run_program({"decode", "-o", "null:", huge + ".mp3"});
  EXPECT_EQ(r.status, 4) << describe(r);
  EXPECT_THAT(r.err, HasSubstr(".mp3: File name too long"));
}

// Names with blanks, quotes, a newline, a colon, a leading dash and letters beyond ASCII,
// as the input and as the destination of a conversion: the right files, written whole.
TEST(HostileFiles, NamesWithBlanksQuotesNewlinesAndUtf8) {
  TempDir dir;
  const std::string input = fixture("layer3_stereo");
  const Bytes reference = decode_to_wav(input, dir.file("reference.wav"), kRounded).data;
  const Bytes dithered = decode_to_wav(input, dir.file("dithered.wav"), kDithered).data;
  const std::string names[] = {
      "with blanks  and tabs\t",
      "quotes \"double\" and 'single' and `back`",
      "new\nline",
      "time 12:30",
      "-leading dash",
      "-",
      "ünïcødé – 音楽 🎵",
      "$HOME %s %n \\",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(dir.file("work"));
    fs::create_directory(dir.file("work"));
    const std::string in = dir.file("work/" + name + ".mp3");
    const std::string out = dir.file("work/" + name + ".wav");
    fs::copy_file(input, in);

    const RunResult convert = run_program({"convert", in, out});
    EXPECT_EQ(convert.status, 0) << describe(convert);
    EXPECT_THAT(convert.out, HasSubstr("Converted " + in + " to " + out + ": "));
    EXPECT_TRUE(checked_wav_data(out) == dithered);

    const std::string decoded = dir.file("work/" + name + " decoded.wav");
    const RunResult decode = run_program({"decode", "-q", "-d", "-o", "wav:" + decoded, in});
    EXPECT_EQ(decode.status, 0) << describe(decode);
    EXPECT_TRUE(checked_wav_data(decoded) == reference);
  }
  // Relative names that begin with '-' reach the control as they are: the engine must not
  // read them as options, nor "-" as standard output.
  for (const std::string name : {"-d", "-"}) {
    SCOPED_TRACE("relative " + name);
    fs::remove_all(dir.file("work"));
    fs::create_directory(dir.file("work"));
    fs::copy_file(input, dir.file("work/" + name));
    const RunResult r =
        spawn("/bin/sh", {"sh", "-c", "cd \"$1\" && exec \"$2\" convert -- \"$3\" \"$3.wav\"", "sh",
                          dir.file("work"), RAVED3_PROGRAM, name});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_THAT(r.out, Not(HasSubstr("RIFF"))) << "the WAV went to standard output";
    EXPECT_TRUE(checked_wav_data(dir.file("work/" + name + ".wav")) == dithered);
  }
}

// ---------------------------------------------------------------------------------------
// A disk that fills during a conversion

// A sound file of each header format: its declared sizes against its bytes, and the
// sample bytes it holds.
struct Declared {
  bool consistent = false;
  std::string why;
  Bytes data;
};

Declared declared(const std::string& format, const std::string& path) {
  const Bytes f = read_file(path);
  Declared d;
  auto fail = [&](std::string why) {
    d.why = path + ": " + why;
    return d;
  };
  if (format == "wav") {
    if (f.size() < 44) return fail("shorter than its header");
    if (le32(f, 4) != f.size() - 8) return fail("RIFF size " + std::to_string(le32(f, 4)));
    const std::uint32_t data = le32(f, 40);
    if (44 + data + data % 2 != f.size()) return fail("data size " + std::to_string(data));
    d.data.assign(f.begin() + 44, f.begin() + 44 + data);
  } else if (format == "aiff") {
    if (f.size() < 54) return fail("shorter than its header");
    if (be32(f, 4) != f.size() - 8) return fail("FORM size " + std::to_string(be32(f, 4)));
    const std::uint32_t ssnd = be32(f, 42);
    if (46 + ssnd + ssnd % 2 != f.size()) return fail("SSND size " + std::to_string(ssnd));
    const std::uint32_t frame = be16(f, 26) / 8 * be16(f, 20);
    if (std::uint64_t(be32(f, 22)) * frame != ssnd - 8)
      return fail("frame count " + std::to_string(be32(f, 22)));
    d.data.assign(f.begin() + 54, f.begin() + 46 + ssnd);
  } else {  // au
    if (f.size() < 24) return fail("shorter than its header");
    if (be32(f, 8) != f.size() - 24) return fail("data size " + std::to_string(be32(f, 8)));
    d.data.assign(f.begin() + 24, f.end());
  }
  d.consistent = true;
  return d;
}

TEST(DiskFull, AFileSizeLimitEndsTheConversionAndTheHeaderTellsWhatTheFileHolds) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  TempDir dir;
  const std::string input = dir.file("six seconds.mp3");
  encode_lame(tone(44100, 2, 6.0, 440, 660, 0.4), input, "-b 128");
  constexpr std::size_t kLimit = 200000;  // under half of the sound in every format
  for (const std::string format : {"wav", "aiff", "au"}) {
    SCOPED_TRACE(format);
    const std::string whole = dir.file("whole." + format), cut = dir.file("cut." + format);
    const RunResult full = run_program({"decode", "-q", "-d", "-o", format + ":" + whole, input});
    ASSERT_EQ(full.status, 0) << describe(full);
    const Declared all = declared(format, whole);
    ASSERT_TRUE(all.consistent) << all.why;
    ASSERT_GT(read_file(whole).size(), 2 * kLimit);

    const RunResult r =
        run_program_limited(kLimit, {"decode", "-q", "-d", "-o", format + ":" + cut, input});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_THAT(r.err, HasSubstr("output: " + cut + ": fwrite: File too large"));
    const Declared held = declared(format, cut);
    EXPECT_TRUE(held.consistent) << held.why;
    EXPECT_LE(read_file(cut).size(), kLimit);
    EXPECT_GT(held.data.size(), kLimit / 2) << "what was written before the limit stays";
    EXPECT_TRUE(starts_with(all.data, held.data)) << "the samples before the limit, unchanged";
  }

  // A limit inside the header: nothing to save, but said.
  const RunResult tiny =
      run_program_limited(30, {"decode", "-q", "-o", "wav:" + dir.file("tiny.wav"), input});
  EXPECT_EQ(tiny.status, 4) << describe(tiny);
  EXPECT_THAT(tiny.err, HasSubstr(dir.file("tiny.wav") + ": fwrite: File too large"));

  // Through the control: the host program says the conversion failed though the file it
  // left is a well-formed WAV of what was written.
  const std::string converted = dir.file("converted.wav");
  const RunResult convert = run_program_limited(kLimit, {"convert", input, converted});
  EXPECT_EQ(convert.status, 1) << describe(convert);
  EXPECT_THAT(convert.err, HasSubstr("raved3 convert: " + converted +
                                     ": the conversion failed; the file holds only its first "));
  EXPECT_THAT(convert.err, HasSubstr(" of audio\n  " + converted + ": fwrite: File too large\n"));
  EXPECT_THAT(convert.out, Not(HasSubstr("Converted ")));
  const Declared held = declared("wav", converted);
  EXPECT_TRUE(held.consistent) << held.why;
}

TEST(DiskFull, DevFullFailsEveryFormatByName) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string input = fixture("layer3_stereo");
  for (const std::string type : {"wav", "aiff", "au", "cdda", "raw"}) {
    SCOPED_TRACE(type);
    const RunResult r = run_program({"decode", "-q", "-o", type + ":/dev/full", input});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_THAT(r.err, HasSubstr(": /dev/full: "));
    EXPECT_THAT(r.err, HasSubstr("No space left on device"));
    EXPECT_EQ(frames_decoded(r.err), -1) << "no summary of a failed decoding";
  }
}

}  // namespace
}  // namespace raved3::test
