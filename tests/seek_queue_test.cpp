// The engine's exact seek, its position in milliseconds and its gapless queue, through the
// engine library as the control loads it, heard on SDL's disk driver: what the device plays
// after a seek is what a playback from the start plays from the target, and a queue plays
// its files' gapless conversions end to end.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"

namespace raved3 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::disk_audio;
using test::ScopedEnv;
using test::TempDir;
using test::wait_until;

using Interface1 = std::int32_t (*)(const char*, intptr_t, intptr_t, intptr_t);

// The engine, loaded once per process as the control loads it.
std::int32_t cmd(const char* command, intptr_t arg2 = 0, intptr_t arg3 = 0, intptr_t arg4 = 0) {
  static const Interface1 entry = [] {
    void* handle = dlopen(RAVED3_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) std::abort();
    return reinterpret_cast<Interface1>(dlsym(handle, "interface1"));
  }();
  return entry(command, arg2, arg3, arg4);
}
intptr_t text(const std::string& s) { return reinterpret_cast<intptr_t>(s.c_str()); }

bool wait_idle(std::chrono::seconds timeout = 30s) {
  return wait_until([] { return cmd("bstatus") == 0; }, timeout);
}

// "test1" to "test3" as the control sends them.
void start_session(const std::vector<std::string>& args) {
  const std::string filler = "x";
  auto arg = [&](std::size_t i) { return text(i < args.size() ? args[i] : filler); };
  ASSERT_EQ(cmd("test1", arg(0), arg(1), arg(2)), 1);
  ASSERT_EQ(cmd("test2", arg(3)), 1);
  ASSERT_EQ(cmd("test3", intptr_t(args.size() + 1)), 1);
}

struct Result {
  std::int32_t outcome = -1;
  std::string text;
};
Result session_result() {
  char buffer[512];
  const std::int32_t outcome =
      cmd("sessionresult", cmd("sessionnumber"), reinterpret_cast<intptr_t>(buffer), sizeof buffer);
  return {outcome, buffer};
}
Result queue_result(std::int32_t number) {
  char buffer[512];
  const std::int32_t outcome =
      cmd("queueresult", number, reinterpret_cast<intptr_t>(buffer), sizeof buffer);
  return {outcome, buffer};
}

constexpr int kRate = 44100;
constexpr std::size_t kFrameBytes = 4;             // 16-bit stereo
constexpr std::int32_t kFadeFrames = kRate / 100;  // 10 ms

using test::heard_frames;
using test::largest_step;
using test::left_of;
using test::right_of;

// A 6-second file with its encoder's record of delay and padding: a tone under noise, so that
// no two stretches of it are alike.
const std::string& song() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string mp3 = dir.file("song.mp3");
    test::encode_lame(
        test::mix(test::tone(kRate, 2, 6.0, 440, 550, 0.4), test::noise(kRate, 2, 6.0, 0.05, 9)),
        mp3, "-b 192 --cbr");
    return mp3;
  }();
  return path;
}

// raved3 decode's rounded conversion, with or without gapless trimming: what a playback
// from the start plays.
std::vector<std::int32_t> reference(const std::string& mp3, bool gapless) {
  TempDir dir;
  std::vector<std::string> options{"-d"};
  if (gapless) options.push_back("--gapless");
  return test::stereo_frames(test::decode_to_wav(mp3, dir.file("reference.wav"), options).data);
}

class SeekQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_idle());
    cmd("setcontrolplayer", 0);
    cmd("clearqueue");
    cmd("setgapless", 0);
  }
  void TearDown() override {
    cmd("bclose");
    EXPECT_TRUE(wait_idle());
    cmd("setcontrolplayer", 0);
    cmd("setgapless", 0);
  }
  // Waits until the device has played about ms of sound.
  bool sound_for(std::chrono::milliseconds ms) {
    return wait_until(
        [&] { return heard_frames(capture_).size() > std::size_t(ms.count()) * kRate / 1000; },
        10s);
  }

  TempDir dir_;
  std::string capture_ = dir_.file("capture.raw");
};

// What the device plays from the seek on: the fade in, then the reference from the target
// plus the fade, to the end, bit for bit.
::testing::AssertionResult plays_from(const std::vector<std::int32_t>& played,
                                      const std::vector<std::int32_t>& expected,
                                      std::size_t target) {
  const std::size_t exact = expected.size() - target - kFadeFrames;
  if (played.size() < exact + kFadeFrames)
    return ::testing::AssertionFailure() << "too little was played";
  if (!std::equal(expected.end() - long(exact), expected.end(), played.end() - long(exact)))
    return ::testing::AssertionFailure()
           << "what follows the fade is not the reference from the target";
  // The fade: the reference's samples, scaled from silence up.
  const std::size_t fade = played.size() - exact - kFadeFrames;
  for (std::size_t i = 0; i < kFadeFrames; ++i) {
    const std::int32_t want = expected[target + i], got = played[fade + i];
    if (std::abs(left_of(got)) > std::abs(left_of(want)) + 1 ||
        std::abs(right_of(got)) > std::abs(right_of(want)) + 1)
      return ::testing::AssertionFailure() << "the fade in is louder than the sound at " << i;
  }
  if (std::abs(left_of(played[fade])) > 200 || std::abs(right_of(played[fade])) > 200)
    return ::testing::AssertionFailure() << "the new sound starts loud: " << left_of(played[fade]);
  return ::testing::AssertionSuccess();
}

TEST_F(SeekQueue, WhilePlayingWhatFollowsTheSeekIsThePlaybackFromTheTarget) {
  const struct {
    const char* name;
    bool gapless;
    bool in_samples;
    std::int64_t target;
  } cases[] = {
      {"milliseconds", false, false, 3250},
      {"samples, gapless", true, true, 4 * kRate + 777},
      {"backwards, to the first frame", true, true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int32_t> expected = reference(song(), c.gapless);
    std::remove(capture_.c_str());
    const ScopedEnv audio = disk_audio(capture_);
    cmd("setgapless", c.gapless);
    start_session({song(), "-d", "-q"});
    ASSERT_TRUE(sound_for(c.target < 1000 ? 1500ms : 300ms));
    ASSERT_EQ(cmd(c.in_samples ? "seeksamples" : "seekms", intptr_t(c.target)), 1);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(session_result().outcome, 1);
    const std::size_t target = std::size_t(c.in_samples ? c.target : c.target * kRate / 1000);
    const std::vector<std::int32_t> played = heard_frames(capture_);
    EXPECT_TRUE(plays_from(played, expected, target));
    // The old sound fades out too: no step at the cut larger than the music's own.
    const std::size_t cut = played.size() - (expected.size() - target);
    EXPECT_LE(largest_step(played, cut - kRate / 10, cut + kFadeFrames),
              largest_step(expected, 0, expected.size()) + 2);
  }
}

TEST_F(SeekQueue, ASeekWhilePausedIsHeardOnResumeAndOnAHeldSessionFromItsStart) {
  cmd("setgapless", 1);
  const std::vector<std::int32_t> expected = reference(song(), true);
  const std::size_t target = 2 * kRate + 5;
  {
    SCOPED_TRACE("held from its start, as OpenMP3 starts it");
    const ScopedEnv audio = disk_audio(capture_);
    cmd("setcontrolplayer", 1);
    start_session({song(), "-d", "-q"});
    // Held once its first frame has gone out (the bitrate may be an earlier session's).
    ASSERT_TRUE(wait_until([] {
      char name[256];
      return cmd("queuenow", reinterpret_cast<intptr_t>(name), sizeof name) == 0 && name[0] != '\0';
    }));
    ASSERT_EQ(cmd("seeksamples", intptr_t(target)), 1);
    EXPECT_EQ(cmd("positionms"), std::int32_t(target * 1000 / kRate));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(heard_frames(capture_).empty()) << "sound while held";
    cmd("bresume");
    ASSERT_TRUE(wait_idle());
    const std::vector<std::int32_t> played = heard_frames(capture_);
    EXPECT_TRUE(plays_from(played, expected, target));
    EXPECT_EQ(played.size(), expected.size() - target) << "more than the file from the target";
  }
  {
    SCOPED_TRACE("paused while playing");
    std::remove(capture_.c_str());
    const ScopedEnv audio = disk_audio(capture_);
    start_session({song(), "-d", "-q"});
    ASSERT_TRUE(sound_for(300ms));
    cmd("pause");
    std::this_thread::sleep_for(100ms);
    const std::int32_t paused_at = cmd("positionms");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cmd("positionms"), paused_at) << "the position moved while paused";
    const std::size_t before = heard_frames(capture_).size();
    ASSERT_EQ(cmd("seeksamples", intptr_t(target)), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(heard_frames(capture_).size(), before) << "sound while paused";
    cmd("bresume");
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(plays_from(heard_frames(capture_), expected, target));
  }
}

TEST_F(SeekQueue, ATargetPastTheEndEndsTheSessionAsFinished) {
  const ScopedEnv audio = disk_audio(capture_);
  for (const bool gapless : {false, true}) {
    cmd("setgapless", gapless);
    start_session({song(), "-d", "-q"});
    ASSERT_TRUE(sound_for(200ms));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(cmd("seekms", 60000), 1);
    ASSERT_TRUE(wait_idle());
    EXPECT_LT(test::seconds_since(asked), 1.0) << "the rest of the file was played";
    EXPECT_EQ(session_result().outcome, 1);
  }
  EXPECT_EQ(cmd("seekms", -1), 0);
  EXPECT_EQ(cmd("seeksamples", -5), 0);
}

TEST_F(SeekQueue, ThePositionFollowsWhatIsHeardAndJumpsToTheTarget) {
  const ScopedEnv audio = disk_audio(capture_);
  EXPECT_EQ(cmd("positionms"), 0);
  start_session({song(), "-d", "-q"});
  ASSERT_TRUE(sound_for(200ms));
  // The disk driver writes what it plays as it plays it: the file's length is what was heard.
  for (int i = 0; i < 5; ++i) {
    const std::int64_t written =
        std::int64_t(test::read_capture(capture_).size() / kFrameBytes) * 1000 / kRate;
    const std::int32_t position = cmd("positionms");
    EXPECT_NEAR(position, written, 60) << "at " << i;
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_EQ(cmd("seekms", 4000), 1);
  EXPECT_EQ(cmd("positionms"), 4000);
  std::int32_t last = 4000;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::int32_t position = cmd("positionms");
    if (cmd("bstatus") == 0) break;
    EXPECT_GE(position, last) << "the position went back";
    EXPECT_LT(position, 4000 + (i + 2) * 100 + 60);
    last = position;
  }
}

// A seek by bytes (the percentage seek too) moves the decoder as it always did; the position
// follows it to the frame the decoder resumes at, whatever byte of a frame the offset falls
// in, and a file played to its end ends at its length, never past it: with gapless on, the
// encoded audio's length (the padding is not played after a seek forwards).
TEST_F(SeekQueue, ThePositionFollowsASeekByBytesAndNeverPassesTheLength) {
  const std::vector<std::int32_t> references[] = {reference(song(), false),
                                                  reference(song(), true)};
  const struct {
    const char* command;  // none: played from the start to the end
    std::int32_t value;
    bool gapless;
  } seeks[] = {
      {nullptr, 0, false},        {nullptr, 0, true},         {"setpospor", 50, false},
      {"setpospor", 80, true},    {"seekfile", 72000, false}, {"seekfile", 72040, false},
      {"seekfile", 72200, false}, {"seekfile", 72320, true},  {"seekfile", 72440, true},
      {"seekfile", 72600, true},
  };
  for (const auto& seek : seeks) {
    SCOPED_TRACE(std::string(seek.command != nullptr ? seek.command : "none") + " " +
                 std::to_string(seek.value) + (seek.gapless ? ", gapless" : ""));
    const std::vector<std::int32_t>& expected = references[seek.gapless ? 1 : 0];
    const auto length = std::int32_t(expected.size() * 1000 / kRate);
    std::remove(capture_.c_str());
    const ScopedEnv audio = disk_audio(capture_);
    cmd("setgapless", seek.gapless);
    start_session({song(), "-d", "-q"});
    ASSERT_TRUE(sound_for(200ms));
    if (seek.command != nullptr) cmd(seek.command, seek.value);
    std::int32_t last = 0;
    while (cmd("bstatus") == 1) {
      last = std::max(last, cmd("positionms"));
      std::this_thread::sleep_for(1ms);
    }
    // Polled: a late poll on a loaded machine reads less, never more. A position that stayed
    // on the mark before the seek ends a second or more short of the length, or past it.
    EXPECT_GT(last, length - 500) << "the position did not follow the seek";
    EXPECT_LE(last, length) << "past the end of the file";
    // The file's last samples end the sound: its padding was not played, nor its end cut.
    const std::vector<std::int32_t> played = heard_frames(capture_);
    constexpr std::size_t kTail = 4096;
    ASSERT_GT(played.size(), kTail);
    EXPECT_TRUE(std::equal(expected.end() - kTail, expected.end(), played.end() - kTail))
        << "the sound does not end with the file's end";
  }
}

// One continuous tone cut into three files, each encoded on its own: played as a queue with
// gapless on, the device plays the three gapless conversions end to end.
TEST_F(SeekQueue, AQueuePlaysItsFilesGaplessConversionsEndToEnd) {
  const test::Pcm whole = test::tone(kRate, 2, 3.0, 330, 495, 0.5);
  const std::size_t cuts[] = {0, 41000, 98000, whole.frames()};
  std::vector<std::string> files;
  std::vector<std::int32_t> expected;
  for (int i = 0; i < 3; ++i) {
    test::Pcm part{kRate, 2, {}};
    part.samples.assign(whole.samples.begin() + long(cuts[i] * 2),
                        whole.samples.begin() + long(cuts[i + 1] * 2));
    files.push_back(dir_.file("part" + std::to_string(i) + ".mp3"));
    test::encode_lame(part, files.back(), "-b 160 --cbr");
    const std::vector<std::int32_t> conversion = reference(files.back(), true);
    ASSERT_EQ(conversion.size(), cuts[i + 1] - cuts[i]);
    expected.insert(expected.end(), conversion.begin(), conversion.end());
  }
  const ScopedEnv audio = disk_audio(capture_);
  cmd("setgapless", 1);
  // Queued before the session, and while it plays.
  const std::int32_t second = cmd("queuefile", text(files[1]));
  EXPECT_GT(second, 0);
  start_session({files[0], "-d", "-q"});
  const std::int32_t third = cmd("queuefile", text(files[2]));
  EXPECT_GT(third, second);
  char name[256];
  ASSERT_TRUE(wait_until(
      [&] { return cmd("queuenow", reinterpret_cast<intptr_t>(name), sizeof name) == second; }));
  EXPECT_EQ(std::string(name), files[1]);
  // It started to be heard about positionms ago: 0.93 s into the sound.
  const std::int64_t into =
      std::int64_t(heard_frames(capture_).size()) * 1000 / kRate - cmd("positionms");
  EXPECT_NEAR(into, std::int64_t(cuts[1]) * 1000 / kRate, 80);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(session_result().outcome, 1);
  EXPECT_EQ(queue_result(second).outcome, 1);
  EXPECT_EQ(queue_result(third).outcome, 1);
  const std::vector<std::int32_t> played = heard_frames(capture_);
  EXPECT_TRUE(played == expected) << "played " << played.size() << " frames, expected "
                                  << expected.size();
  // No click at the joins: no step there larger than within the tone.
  const int within = largest_step(expected, 0, expected.size());
  for (const std::size_t join : {cuts[1], cuts[2]})
    EXPECT_LE(largest_step(played, join - 2, join + 2), within);
}

TEST_F(SeekQueue, AFileThatCannotBePlayedFailsAloneAndTheQueueGoesOn) {
  const ScopedEnv audio = disk_audio(capture_);
  const std::string missing = dir_.file("missing.mp3");
  const std::string noise = test::write_noise(dir_.file("noise.mp3"), 5000);
  start_session({song(), "-d", "-q"});
  const std::int32_t a = cmd("queuefile", text(missing));
  const std::int32_t b = cmd("queuefile", text(noise));
  const std::int32_t c = cmd("queuefile", text(song()));
  ASSERT_TRUE(a > 0 && b > a && c > b);
  ASSERT_EQ(cmd("seekms", 5500), 1);  // to the end of the first file soon
  ASSERT_TRUE(wait_until([&] { return cmd("queuenow", 0, 0) == c; }));
  cmd("seekms", 5800);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(session_result().outcome, 1);
  const Result failed = queue_result(a), empty = queue_result(b), played = queue_result(c);
  EXPECT_EQ(failed.outcome, 4);
  EXPECT_NE(failed.text.find(missing), std::string::npos) << failed.text;
  EXPECT_EQ(empty.outcome, 5) << empty.text;
  EXPECT_EQ(played.outcome, 1) << played.text;
}

// Queue operations in any order: what was queued is played or taken off, never lost.
TEST_F(SeekQueue, QueueOperationsInAnyOrder) {
  const ScopedEnv audio = disk_audio(capture_, 0);
  EXPECT_EQ(cmd("queuefile", 0), 0);
  EXPECT_EQ(cmd("queuefile", text(std::string())), 0);
  const std::int32_t cleared = cmd("queuefile", text(song()));
  EXPECT_EQ(cmd("clearqueue"), 1);
  EXPECT_EQ(queue_result(cleared).outcome, 2);
  EXPECT_EQ(cmd("clearqueue"), 0);
  EXPECT_EQ(cmd("queuenow", 0, 0), 0);

  // Queued during a session that is then closed: ends with it, never played.
  start_session({song(), "-onull:", "-q", "--tty-control"});
  const std::int32_t left_over = cmd("queuefile", text(song()));
  cmd("setcontrolplayer", 1);
  cmd("bclose");
  ASSERT_TRUE(wait_idle());
  cmd("setcontrolplayer", 0);
  EXPECT_EQ(queue_result(left_over).outcome, 2);
  EXPECT_EQ(queue_result(left_over + 1000).outcome, 0);

  // A conversion takes the queue too: one WAV file of both.
  const std::string wav = dir_.file("both.wav");
  const std::int32_t queued = cmd("queuefile", text(song()));
  start_session({song(), "-owav:" + wav, "-q"});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(queue_result(queued).outcome, 1);
  EXPECT_EQ(test::read_wav(wav).data.size(), 2 * reference(song(), false).size() * kFrameBytes);
}

}  // namespace
}  // namespace raved3
