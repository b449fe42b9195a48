// Writes the seed inputs of the fuzz targets, made from the test fixtures:
//   seeds OUTPUT_DIR  ->  OUTPUT_DIR/{decode_fuzzer,interface1_fuzzer,tag_fuzzer}/...
#include <id3tag.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "interface1_commands.hpp"
#include "support/fixtures.hpp"
#include "support/tags.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace raved3::test;

namespace {

Bytes with_prefix(Bytes prefix, const Bytes& file) {
  prefix.insert(prefix.end(), file.begin(), file.end());
  return prefix;
}

constexpr std::uint8_t call(std::string_view name) { return raved3::fuzz::choice_of(name); }

// A call script of the command-entry target that plays (or converts) the file it carries.
Bytes session_script(const Bytes& file, bool convert) {
  Bytes script{std::uint8_t(file.size()), std::uint8_t(file.size() >> 8)};
  script.insert(script.end(), file.begin(), file.end());
  // One byte per command (its index in the target's table), then its arguments: a text is
  // a kind byte (0 the file, 1 a WAV output option, 2 the null output, 3 the program name,
  // else the bytes up to a NUL), an integer four bytes.
  // clang-format off
  const Bytes calls = convert
      ? Bytes{call("test1"), 0, 1, 3,       // the file, "-owav:out.wav", "raved3e"
              call("test2"), 4, 0,          // ""
              call("test3"), 3, 0, 0, 0}    // 3
      : Bytes{call("test1"), 0, 2, 3,       // the file, "-onull:", "raved3e"
              call("test3"), 2, 0, 0, 0,    // 2
              call("bstatus"), call("seconds"), call("gettimeplay"), call("getlenstring"),
              call("getsecpor"),
              call("setpospor"), 50, 0, 0, 0,
              call("pause"), call("bresume"), call("bclose")};
  // clang-format on
  script.insert(script.end(), calls.begin(), calls.end());
  return script;
}

// A script that plays the file on the sound device and seeks and queues while it plays: exact
// seeks inside the file, before its start, past its end and by a huge count of samples, a
// seek by bytes among them, the file queued twice, the queue asked and cleared.
Bytes seek_queue_script(const Bytes& file) {
  Bytes script{std::uint8_t(file.size()), std::uint8_t(file.size() >> 8)};
  script.insert(script.end(), file.begin(), file.end());
  // clang-format off
  const Bytes calls{
      call("setgapless"), 1, 0, 0, 0,
      call("queuefile"), 0,                   // the file, before the session
      call("test1"), 0, 4, '-', 'q', 0, 3,    // the file, "-q", "raved3e"
      call("test3"), 2, 0, 0, 0,
      call("seekms"), 0, 5,                   // 485 ms
      call("positionms"),
      call("queuefile"), 0,
      call("queuenow"),
      call("seeksamples"), 0, 40,             // 3880 samples
      call("pause"),
      call("seekms"), 255, 0xFF, 0xFF, 0xFF, 0xFF,  // -1
      call("seeksamples"), 255, 0x00, 0xCA, 0x9A, 0x3B,  // a billion
      call("bresume"),
      call("seekfile"), 0x80, 0, 0, 0,
      call("positionms"),
      call("queueresult"), 0,                 // the latest queued
      call("clearqueue"),
      call("queueresult"), 1,
      call("seekms"), 255, 0x60, 0xEA, 0, 0,  // 60 s: past the end
      call("queuenow"),
      call("sessionresult"), 0,
      call("bclose")};
  // clang-format on
  script.insert(script.end(), calls.begin(), calls.end());
  return script;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  for (const char* target : {"decode_fuzzer", "interface1_fuzzer", "tag_fuzzer"})
    fs::create_directories(out / target);

  int choice = 0;
  for (const std::string& name : fixture_names()) {
    const Bytes file = read_file(fixture(name));
    // Output type and option set vary across the seeds: wav, null, aiff, au, raw, cdda.
    const Bytes prefix{std::uint8_t((choice % 6) | (choice % 16) << 4),
                       std::uint8_t(choice * 37)};
    write_file((out / "decode_fuzzer" / name).string(), with_prefix(prefix, file));
    if (file.size() < 0x10000) {
      write_file((out / "interface1_fuzzer" / (name + "-play")).string(),
                 session_script(file, false));
      if (choice % 4 == 0)
        write_file((out / "interface1_fuzzer" / (name + "-convert")).string(),
                   session_script(file, true));
      if (choice % 4 == 1)
        write_file((out / "interface1_fuzzer" / (name + "-seek-queue")).string(),
                   seek_queue_script(file));
    }
    ++choice;
  }

  // Tags: the fixtures' own, and one written by an encoder with every field it has.
  const Bytes start = read_file(fixture("id3v2_start"));
  const long v2 = id3_tag_query(start.data(), start.size());
  if (v2 > 0) write_file((out / "tag_fuzzer" / "id3v2").string(), Bytes(start.begin(), start.begin() + v2));
  const Bytes end = read_file(fixture("id3v1_end"));
  write_file((out / "tag_fuzzer" / "id3v1").string(), Bytes(end.end() - 128, end.end()));
  TempDir dir;
  const std::string tagged = dir.file("tagged.mp3");
  encode_lame(tone(44100, 1, 0.1, 440, 440), tagged,
              "-b 32 --add-id3v2 --tt Title --ta Artist --tl Album --ty 1999 --tg 17 "
              "--tn 3/12 --tc A_comment_long_enough_to_wrap_over_the_width_of_the_line_"
              "shown_by_the_player_and_then_some");
  const Bytes lame_file = read_file(tagged);
  const long lame_tag = id3_tag_query(lame_file.data(), lame_file.size());
  if (lame_tag > 0)
    write_file((out / "tag_fuzzer" / "lame-id3v2").string(),
               Bytes(lame_file.begin(), lame_file.begin() + lame_tag));

  // The tag as data: an ID3v2.2 picture, ReplayGain frames and pictures in ID3v2.4, and a
  // first frame whose encoder's record holds ReplayGain.
  const Bytes image{0x89, 'P', 'N', 'G', 0, 0xFF, 0, 1, 2, 3};
  Bytes pic{1, 'P', 'N', 'G', 3, 0xFF, 0xFE, 'd', 0, 0, 0};
  pic.insert(pic.end(), image.begin(), image.end());
  write_file((out / "tag_fuzzer" / "id3v22-picture").string(),
             id3v22({{"TT2", Bytes{0, 'T', 'i', 't', 'l', 'e'}}, {"PIC", pic}}));
  write_file((out / "tag_fuzzer" / "id3v24-replaygain-pictures").string(),
             Id3v24()
                 .text("TIT2", {"Τίτλος"})
                 .txxx("REPLAYGAIN_TRACK_GAIN", "-6.00 dB")
                 .txxx("REPLAYGAIN_TRACK_PEAK", "0.988553")
                 .rva2("album", rva2_channel(1, -3.5, 0.9))
                 .picture("image/png", 4, image)
                 .picture("image/png", 3, image)
                 .render());
  const std::string measured = dir.file("measured.mp3");
  encode_lame(tone(44100, 1, 0.1, 440, 440), measured, "-b 32 --replaygain-accurate");
  const Bytes measured_file = read_file(measured);
  const auto frames = mpeg_frames(measured_file);
  if (!frames.empty())
    write_file((out / "tag_fuzzer" / "lame-record").string(),
               Bytes(measured_file.begin() + long(frames[0].offset),
                     measured_file.begin() + long(frames[0].offset + frames[0].length)));

  // A tagged file levelled by its ReplayGain in a conversion, and its tag read by name and
  // as the session's file.
  const std::string cover = dir.file("cover.png");
  write_file(cover, image);
  const std::string levelled = dir.file("levelled.mp3");
  encode_lame(tone(44100, 1, 0.2, 440, 440), levelled,
              "-b 32 --replaygain-accurate --tt Title --ti " + cover);
  Bytes script = session_script(read_file(levelled), true);
  const Bytes replaygain{
      call("setreplaygain"), 1, 0, 0, 0, 0xD4, 0xFE, 0xFF, 0xFF, 1, 0, 0, 0};  // 1, -300, 1
  const std::size_t calls = 2 + read_file(levelled).size();
  script.insert(script.begin() + long(calls), replaygain.begin(), replaygain.end());
  script.insert(script.end(), {call("readtag"), 0, call("readtag"), 4, 0});  // the file, then ""
  write_file((out / "interface1_fuzzer" / "replaygain-readtag").string(), script);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "seeds: %s\n", e.what());
  return 1;
}
