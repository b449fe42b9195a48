// Class RAVED3's exact seek, its position in milliseconds and its gapless queue, through
// libraved3.so on a raved3::EventLoop, as an application uses them; the sound is what SDL's
// disk driver played. The control's playback dithers, so what it plays is compared with the
// rounded conversion within the dither's last bits (a few steps of 16 bits), which a sample
// too early or too late would exceed many times over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "raved3/raved3.hpp"
#include "support/event_loop_runs.hpp"
#include "support/fixtures.hpp"

namespace {

namespace test = raved3::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Frames = std::vector<std::int32_t>;
using raved3::Outcome;
using raved3::RAVED3;
using test::heard_frames;
using test::left_of;
using test::right_of;
using test::run_until;

constexpr int kRate = 44100;
constexpr std::size_t kFadeFrames = kRate / 100;  // 10 ms
// The dither moves a sample of the rounded output by at most 4 steps; a fade's gain adds one.
constexpr int kDitherSteps = 6;

// A 6-second tone under noise, with LAME's record of delay and padding: no two stretches of
// it are alike, so a sample too early or too late shows.
const std::string& song() {
  static test::TempDir dir;
  static const std::string path = [] {
    const std::string mp3 = dir.file("song.mp3");
    test::encode_lame(
        test::mix(test::tone(kRate, 2, 6.0, 440, 550, 0.4), test::noise(kRate, 2, 6.0, 0.05, 11)),
        mp3, "-b 192 --cbr");
    return mp3;
  }();
  return path;
}

// What a playback from the start plays, rounded: raved3 decode -d, gapless or not.
Frames reference(const std::string& mp3, bool gapless) {
  test::TempDir dir;
  std::vector<std::string> options{"-d"};
  if (gapless) options.push_back("--gapless");
  return test::stereo_frames(test::decode_to_wav(mp3, dir.file("reference.wav"), options).data);
}

// The largest difference of a sample of played[from + i] from expected[at + i] scaled by
// gain(i), over count frames; a large number when either runs out.
template <class Gain>
int largest_difference(const Frames& played, std::size_t from, const Frames& expected,
                       std::size_t at, std::size_t count, Gain&& gain) {
  if (from + count > played.size() || at + count > expected.size()) return 1 << 20;
  int largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double g = gain(i);
    const std::int32_t p = played[from + i], e = expected[at + i];
    largest = std::max({largest, std::abs(left_of(p) - int(std::lround(left_of(e) * g))),
                        std::abs(right_of(p) - int(std::lround(right_of(e) * g)))});
  }
  return largest;
}

// What the device played from the seek on, at the end of played: the reference from target
// faded in over 10 ms, then the reference from there to its end.
::testing::AssertionResult plays_from(const Frames& played, const Frames& expected,
                                      std::size_t target) {
  const std::size_t rest = expected.size() - target;
  if (played.size() < rest) return ::testing::AssertionFailure() << "too little was played";
  const std::size_t cut = played.size() - rest;
  const int fade =
      largest_difference(played, cut, expected, target, kFadeFrames,
                         [](std::size_t i) { return double(i + 1) / double(kFadeFrames + 1); });
  const int after = largest_difference(played, cut + kFadeFrames, expected, target + kFadeFrames,
                                       rest - kFadeFrames, [](std::size_t) { return 1.0; });
  if (fade > kDitherSteps + 2 || after > kDitherSteps)
    return ::testing::AssertionFailure()
           << "not the sound from sample " << target << ": the fade in is " << fade
           << " steps off, the rest " << after;
  return ::testing::AssertionSuccess();
}

// A control on an event loop, playing into the disk driver's file, and what its events said.
class ControlSeekQueue : public ::testing::Test {
 protected:
  ControlSeekQueue() {
    control_.Finished = [this] {
      seen_.push_back("Finished");
      finished_ = true;
    };
    control_.ErrorCode = [this](std::int32_t& number, std::string&) {
      seen_.push_back("ErrorCode " + std::to_string(number));
    };
    control_.FileStarted = [this](std::int32_t number, const std::string& name) {
      seen_.push_back("FileStarted " + std::to_string(number) + " " + name);
      // How much had been heard when the event came.
      started_at_ms_.push_back(heard_ms());
    };
    control_.FileFailed = [this](std::int32_t number, const std::string& name,
                                 const raved3::SessionResult& result) {
      seen_.push_back("FileFailed " + std::to_string(number) + " " + name + " " +
                      raved3::OutcomeName(result.outcome));
      failed_texts_.push_back(result.text);
    };
  }

  std::int64_t heard_ms() const {
    return std::int64_t(heard_frames(capture_).size()) * 1000 / kRate;
  }
  bool until(const std::function<bool()>& done, Clock::duration timeout = 20s) {
    return run_until(loop_, timeout, done);
  }
  bool ends(Clock::duration timeout = 30s) {
    return until([&] { return finished_; }, timeout);
  }
  void run_for(Clock::duration duration) { test::run_for(loop_, duration); }

  // Made before $TMPDIR moves, so that they outlive this test's own folder.
  const std::string song_ = song();
  const std::string stereo_ = test::fixture("layer3_stereo");
  const std::string joint_ = test::fixture("layer3_joint");
  const std::string mono_ = test::fixture("layer3_mono");
  test::PrivateTmp tmp_;
  const std::string capture_ = tmp_.file("capture.raw");
  test::ScopedEnv audio_ = test::disk_audio(capture_);
  raved3::EventLoop loop_;
  RAVED3 control_{loop_};
  std::vector<std::string> seen_;
  std::vector<std::int64_t> started_at_ms_;
  std::vector<std::string> failed_texts_;
  bool finished_ = false;
};

TEST_F(ControlSeekQueue, ASeekPlaysTheFileFromTheTargetSampleHeardAtOnce) {
  const struct {
    const char* name;
    bool gapless, in_samples, paused;
    std::int64_t target;
  } cases[] = {
      {"milliseconds, while playing", false, false, false, 3250},
      {"samples of the encoded audio, gapless, while playing", true, true, false, 4 * kRate + 777},
      {"milliseconds, while paused: heard on the resume", true, false, true, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(capture_.c_str());
    finished_ = false;
    const Frames expected = reference(song_, c.gapless);
    control_.SetGapless(c.gapless);
    control_.PlayMP3(song_);
    ASSERT_TRUE(until([&] { return heard_ms() > 400; }));
    if (c.paused) {
      control_.PauseMP3();
      run_for(100ms);  // what the device had taken before the pause plays out
    }
    std::size_t heard_before = heard_frames(capture_).size();
    const auto asked = Clock::now();
    if (c.in_samples)
      control_.SeekMP3Samples(c.target);
    else
      control_.SeekMP3Milliseconds(std::int32_t(c.target));
    const std::int64_t target_ms = c.in_samples ? c.target * 1000 / kRate : c.target;
    EXPECT_NEAR(control_.GetPositionMilliseconds(), target_ms, 1) << "the position is the target";
    if (c.paused) {
      run_for(200ms);
      EXPECT_LE(heard_frames(capture_).size(), heard_before + kFadeFrames) << "sound while paused";
      EXPECT_NEAR(control_.GetPositionMilliseconds(), target_ms, 1);
      heard_before = heard_frames(capture_).size();
      control_.ResumeMP3();
    }
    // The old sound gives way within a device period (2048 frames here) and a frame decoded.
    ASSERT_TRUE(until([&] { return heard_frames(capture_).size() > heard_before + kRate / 5; }));
    EXPECT_LT(Clock::now() - asked, c.paused ? 1500ms : 1000ms);
    ASSERT_TRUE(ends());
    EXPECT_EQ(control_.GetLastResult().outcome, Outcome::kFinished);
    const std::size_t target = std::size_t(c.in_samples ? c.target : c.target * kRate / 1000);
    EXPECT_TRUE(plays_from(heard_frames(capture_), expected, target));
  }
}

TEST_F(ControlSeekQueue, ThePositionFollowsTheSoundJumpsToATargetAndNeverPassesTheLength) {
  control_.SetGapless(true);
  EXPECT_EQ(control_.GetPositionMilliseconds(), 0) << "no session";
  control_.PlayMP3(song_);
  ASSERT_TRUE(until([&] { return heard_ms() > 300; }));
  const std::int32_t length = control_.GetMP3LengthTime();  // exact, gapless
  EXPECT_EQ(length, 6000);
  for (int i = 0; i < 5; ++i) {
    // The disk driver writes what it plays as it plays it.
    EXPECT_NEAR(control_.GetPositionMilliseconds(), heard_ms(), 60) << "at " << i;
    run_for(150ms);
  }
  control_.SeekMP3Milliseconds(4000);
  EXPECT_EQ(control_.GetPositionMilliseconds(), 4000);
  std::int32_t last = 4000;
  while (!finished_) {
    const std::int32_t position = control_.GetPositionMilliseconds();
    if (!control_.GetStatusMP3()) break;
    EXPECT_GE(position, last) << "the position went back";
    EXPECT_LE(position, length) << "past the end of the file";
    last = position;
    run_for(10ms);
  }
  EXPECT_GT(last, length - 100) << "the position did not reach the end";
  ASSERT_TRUE(ends());
  EXPECT_EQ(control_.GetPositionMilliseconds(), 0);
}

TEST_F(ControlSeekQueue, ASeekBeforeAStartBeginsTheNextPlaybackThere) {
  control_.SetGapless(true);
  const Frames expected = reference(song_, true);
  control_.SeekMP3Milliseconds(5000);
  control_.PlayMP3(song_);
  EXPECT_EQ(control_.GetPositionMilliseconds(), 5000);
  ASSERT_TRUE(ends());
  const Frames played = heard_frames(capture_);
  EXPECT_EQ(played.size(), expected.size() - 5 * kRate) << "not played from 5 s";
  EXPECT_TRUE(plays_from(played, expected, 5 * kRate));
}

// One continuous tone cut into three files, each encoded by LAME on its own, queued behind
// one another: the device plays the three gapless conversions end to end, and FileStarted
// names each as it starts to be heard, within the control's tick.
TEST_F(ControlSeekQueue, QueuedFilesPlayEndToEndAndFileStartedComesAsEachIsHeard) {
  const test::Pcm whole = test::tone(kRate, 2, 3.0, 330, 495, 0.5);
  const std::size_t cuts[] = {0, 41000, 98000, whole.frames()};
  std::vector<std::string> files;
  Frames expected;
  for (int i = 0; i < 3; ++i) {
    test::Pcm part{kRate, 2, {}};
    part.samples.assign(whole.samples.begin() + long(cuts[i] * 2),
                        whole.samples.begin() + long(cuts[i + 1] * 2));
    files.push_back(tmp_.file("part" + std::to_string(i) + ".mp3"));
    test::encode_lame(part, files.back(), "-b 160 --cbr");
    const Frames conversion = reference(files.back(), true);
    ASSERT_EQ(conversion.size(), cuts[i + 1] - cuts[i]);
    expected.insert(expected.end(), conversion.begin(), conversion.end());
  }
  control_.SetGapless(true);
  control_.PlayMP3(files[0]);
  const std::int32_t second = control_.QueueMP3(files[1]);
  const std::int32_t third = control_.QueueMP3(files[2]);
  EXPECT_GT(second, 0);
  EXPECT_GT(third, second);
  ASSERT_TRUE(ends());
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "FileStarted 0 " + files[0],
                       "FileStarted " + std::to_string(second) + " " + files[1],
                       "FileStarted " + std::to_string(third) + " " + files[2], "Finished"}));
  EXPECT_EQ(control_.GetLastResult().outcome, Outcome::kFinished);
  EXPECT_EQ(control_.GetQueueResult(second).outcome, Outcome::kFinished);
  EXPECT_EQ(control_.GetQueueResult(third).outcome, Outcome::kFinished);

  const Frames played = heard_frames(capture_);
  ASSERT_EQ(played.size(), expected.size()) << "a gap, or samples lost, at a join";
  EXPECT_LE(
      largest_difference(played, 0, expected, 0, expected.size(), [](std::size_t) { return 1.0; }),
      kDitherSteps);
  // No click at the joins: no step there larger than within the tone.
  const int within = test::largest_step(expected, 0, expected.size());
  for (const std::size_t join : {cuts[1], cuts[2]})
    EXPECT_LE(test::largest_step(played, join - 2, join + 2), within + kDitherSteps);
  // Each FileStarted came once its file was heard, within a tick and a device period. The
  // capture is written a device period at a time, after SDL has taken it: on a busy machine
  // the file may still lack the period that the device is already playing.
  ASSERT_EQ(started_at_ms_.size(), 3u);
  constexpr std::int64_t kPeriodMs = 1024 * 1000 / kRate + 1;
  for (int i = 1; i < 3; ++i) {
    const std::int64_t join_ms = std::int64_t(cuts[i]) * 1000 / kRate;
    EXPECT_GE(started_at_ms_[std::size_t(i)], join_ms - kPeriodMs)
        << "FileStarted before its sound, file " << i;
    EXPECT_LE(started_at_ms_[std::size_t(i)], join_ms + 250) << "FileStarted late, file " << i;
  }
}

// A file that cannot be played when its turn comes raises FileFailed with its result, and the
// files after it play; Finished comes after the last.
TEST_F(ControlSeekQueue, AQueuedFileThatCannotBePlayedRaisesFileFailedAndTheQueueGoesOn) {
  const std::string gone = tmp_.file("gone.mp3");
  const std::string noise = test::write_noise(tmp_.file("noise.mp3"), 5000);
  test::write_file(gone, test::read_file(song_));
  control_.PlayMP3(song_);
  const std::int32_t a = control_.QueueMP3(gone);
  const std::int32_t b = control_.QueueMP3(noise);
  const std::int32_t c = control_.QueueMP3(mono_);
  ASSERT_TRUE(a > 0 && b > a && c > b);
  ASSERT_EQ(unlink(gone.c_str()), 0);  // readable when queued, gone when its turn comes
  control_.SeekMP3Milliseconds(5500);  // its turn soon
  ASSERT_TRUE(ends());
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "FileStarted 0 " + song_,
                       "FileFailed " + std::to_string(a) + " " + gone + " input failed",
                       "FileFailed " + std::to_string(b) + " " + noise + " no audio",
                       "FileStarted " + std::to_string(c) + " " + mono_, "Finished"}));
  ASSERT_EQ(failed_texts_.size(), 2u);
  EXPECT_NE(failed_texts_[0].find(gone), std::string::npos) << failed_texts_[0];
  const raved3::SessionResult result = control_.GetQueueResult(b);
  EXPECT_EQ(result.outcome, Outcome::kNoAudio);
  EXPECT_EQ(result.text, failed_texts_[1]);
  EXPECT_EQ(control_.GetQueueResult(c).outcome, Outcome::kFinished);
  EXPECT_EQ(control_.GetLastResult().outcome, Outcome::kFinished);
}

TEST_F(ControlSeekQueue, QueueMP3RefusesWhatAStartRefusesAndPlaysAtOnceWhenNothingPlays) {
  const std::string missing = tmp_.file("missing.mp3");
  const std::string short_file = stereo_;
  {
    SCOPED_TRACE("while playing: refused with ErrorCode, the playback goes on");
    control_.PlayMP3(song_);
    EXPECT_EQ(control_.QueueMP3(""), -1);
    EXPECT_EQ(control_.QueueMP3(missing), -1);
    EXPECT_EQ(control_.QueueMP3(std::string(300, 'a')), -1);
    EXPECT_EQ(seen_, (std::vector<std::string>{"ErrorCode 3", "ErrorCode 5", "ErrorCode 5"}));
    EXPECT_TRUE(control_.GetStatusMP3());
    control_.CloseMP3();
    ASSERT_TRUE(ends());
  }
  {
    SCOPED_TRACE("nothing plays: a refused name is a refused start");
    seen_.clear();
    EXPECT_EQ(control_.QueueMP3(missing), -1);
    EXPECT_EQ(seen_, (std::vector<std::string>{"Finished", "ErrorCode 5"}));
  }
  {
    SCOPED_TRACE("nothing plays: the file plays at once, as the session's own");
    seen_.clear();
    finished_ = false;
    EXPECT_EQ(control_.QueueMP3(short_file), 0);
    EXPECT_TRUE(control_.GetStatusMP3());
    ASSERT_TRUE(ends());
    EXPECT_EQ(seen_, (std::vector<std::string>{"FileStarted 0 " + short_file, "Finished"}));
    EXPECT_EQ(control_.GetLastResult().outcome, Outcome::kFinished);
  }
}

TEST_F(ControlSeekQueue, ClearQueueMP3TakesTheWaitingFilesOffWithoutAnEvent) {
  const std::string first = stereo_;
  control_.PlayMP3(first);
  const std::int32_t a = control_.QueueMP3(song_);
  const std::int32_t b = control_.QueueMP3(song_);
  EXPECT_EQ(control_.ClearQueueMP3(), 2);
  EXPECT_EQ(control_.ClearQueueMP3(), 0);
  ASSERT_TRUE(ends());
  EXPECT_EQ(seen_, (std::vector<std::string>{"FileStarted 0 " + first, "Finished"}));
  EXPECT_EQ(control_.GetQueueResult(a).outcome, Outcome::kClosed);
  EXPECT_EQ(control_.GetQueueResult(b).outcome, Outcome::kClosed);
  EXPECT_EQ(control_.GetQueueResult(b + 1000).outcome, Outcome::kNone);
  EXPECT_EQ(heard_frames(capture_).size(), reference(first, false).size());
}

// The decoder reaches a file's end a second or two before the listener does: a file queued,
// or a seek asked for, in that time is still the playback's.
TEST_F(ControlSeekQueue, WhileTheLastSoundPlaysAFileQueuedFollowsAndASeekPlaysTheFileAgain) {
  control_.SetGapless(true);
  const Frames expected = reference(song_, true);
  {
    SCOPED_TRACE("a file queued");
    const std::string second = joint_;
    control_.PlayMP3(song_);
    ASSERT_TRUE(until([&] { return control_.GetPositionMilliseconds() > 5000; }));
    const std::int32_t number = control_.QueueMP3(second);
    EXPECT_GT(number, 0);
    ASSERT_TRUE(ends());
    Frames both = expected;
    const Frames joint = reference(second, true);
    both.insert(both.end(), joint.begin(), joint.end());
    const Frames played = heard_frames(capture_);
    ASSERT_EQ(played.size(), both.size()) << "a gap at the join, or a file lost";
    EXPECT_LE(largest_difference(played, 0, both, 0, both.size(), [](std::size_t) { return 1.0; }),
              kDitherSteps);
    EXPECT_EQ(seen_.back(), "Finished");
    EXPECT_EQ(seen_[seen_.size() - 2], "FileStarted " + std::to_string(number) + " " + second);
  }
  {
    SCOPED_TRACE("a seek back");
    std::remove(capture_.c_str());
    finished_ = false;
    control_.PlayMP3(song_);
    ASSERT_TRUE(until([&] { return control_.GetPositionMilliseconds() > 5000; }));
    control_.SeekMP3Milliseconds(2000);
    EXPECT_EQ(control_.GetPositionMilliseconds(), 2000);
    ASSERT_TRUE(until([&] { return control_.GetPositionMilliseconds() > 2200; }))
        << "the seek back was not heard";
    ASSERT_TRUE(ends());
    EXPECT_EQ(control_.GetLastResult().outcome, Outcome::kFinished);
    EXPECT_TRUE(plays_from(heard_frames(capture_), expected, 2 * kRate));
  }
}

}  // namespace
