// Class RAVED3 as an application uses it: through libraved3.so, with a host whose timer the
// test fires tick by tick (ManualHost) or, where real timing matters, with raved3::EventLoop.
//
// Every test gets its own $TMPDIR, so the engine is extracted afresh and its file can be
// watched: its path shows in /proc/self/maps exactly while the library is loaded. Playback
// goes to SDL's "disk" driver, which plays in real time into a file in that folder; a
// stretch of silence in it means nothing was played.
//
// Started with --convert-as-a-host IN OUT, this program instead converts IN into OUT through
// a control of its own and answers 0 when the conversion finished: the child of the trace
// test, which needs an engine loaded with its environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "raved3/raved3.hpp"
#include "support/event_loop_runs.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace test = raved3::test;
using test::ScopedEnv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using raved3::RAVED3;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kHomePage = "https://davevevuded.example/";
constexpr const char* kDeviceName = "System audio output device";  // SDL's only device

// ---------------------------------------------------------------------------------------
// Environment and files

using test::file_id;
using test::FileId;
using test::PrivateTmp;

// The 16-bit samples in the disk driver's file that are not silence.
std::size_t audible_samples(const std::string& capture) {
  const std::vector<std::uint8_t> bytes = test::read_capture(capture);
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) count += (bytes[i] | bytes[i + 1]) != 0;
  return count;
}

using test::wait_until;

// ---------------------------------------------------------------------------------------
// Hosts and events

using test::Events;
using test::kEmptyInput;
using test::kEmptyOutput;
using test::kInvalidInput;
using test::ManualHost;
using test::run_for;
using test::run_until;
using test::Start;
using test::start;

// ---------------------------------------------------------------------------------------
// The common set-up: a fixture file, a fresh temporary folder, the disk driver, a host.

class ControlTest : public ::testing::Test {
 protected:
  ControlTest() { events_.watch(control_); }

  // Made before $TMPDIR moves, so the fixture folder outlives this test's own.
  const std::string mp3_ = test::fixture("layer3_stereo");
  PrivateTmp tmp_;
  const std::string capture_ = tmp_.file("capture.raw");
  ScopedEnv audio_{{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", capture_}};
  ManualHost host_;
  RAVED3 control_{host_};
  Events events_;

  ::testing::AssertionResult session_ends(RAVED3& control, Clock::duration timeout = 10s) {
    if (wait_until([&] { return !control.GetStatusMP3(); }, timeout))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the session did not end";
  }
};

// ---------------------------------------------------------------------------------------
// Validation of file names

TEST_F(ControlTest, RejectedNamesRaiseFinishedThenErrorCodeAndLeaveTheTimerOff) {
  const std::string missing = tmp_.file("missing.mp3");
  const std::string out = tmp_.file("out.wav");
  struct Case {
    const char* what;
    Start kind;
    std::string file, destination, error;
  };
  const Case cases[] = {
      {"PlayMP3, empty name", Start::Play, "", "", kEmptyInput},
      {"OpenMP3, empty name", Start::Open, "", "", kEmptyInput},
      {"ConvertMP3ToWav, both names empty", Start::Convert, "", "", kEmptyInput},
      {"ConvertMP3ToWav, empty input name", Start::Convert, "", out, kEmptyInput},
      {"PlayMP3, missing file", Start::Play, missing, "", kInvalidInput},
      {"OpenMP3, missing file", Start::Open, missing, "", kInvalidInput},
      {"PlayMP3, a directory", Start::Play, tmp_.file(""), "", kInvalidInput},
      {"PlayMP3, a name of blanks", Start::Play, "   ", "", kInvalidInput},
      // The destination is looked at before the input file is.
      {"ConvertMP3ToWav, missing input, empty destination", Start::Convert, missing, "",
       kEmptyOutput},
      {"ConvertMP3ToWav, missing input", Start::Convert, missing, out, kInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualHost host;
    RAVED3 control(host);
    Events events;
    events.watch(control);
    start(control, c.kind, c.file, c.destination);
    EXPECT_THAT(events.seen, ElementsAre("Finished", c.error));
    EXPECT_FALSE(host.timer_running());
    EXPECT_FALSE(control.GetStatusMP3());
    EXPECT_FALSE(fs::exists(out));
    EXPECT_THAT(host.messages, IsEmpty());
  }
}

TEST_F(ControlTest, RejectedStartStillClosesTheSessionBefore) {
  control_.OpenMP3(mp3_);
  ASSERT_TRUE(control_.GetStatusMP3());
  control_.PlayMP3("");
  EXPECT_THAT(events_.seen, ElementsAre("Finished", kEmptyInput));
  ASSERT_TRUE(session_ends(control_));
  // The held session's timer was left running, and now reports its end.
  host_.tick();
  EXPECT_THAT(events_.seen, ElementsAre("Finished", kEmptyInput, "Finished"));
  EXPECT_FALSE(host_.timer_running());
}

// A ConvertMP3ToWav that fails its validation is still remembered: the end of the next
// session the timer reports unloads the engine, and only that one.
TEST_F(ControlTest, FailedConversionMakesTheNextReportedEndUnload) {
  control_.ConvertMP3ToWav(tmp_.file("missing.mp3"), tmp_.file("out.wav"));
  ASSERT_THAT(events_.seen, ElementsAre("Finished", kInvalidInput));
  ASSERT_TRUE(tmp_.engine_loaded());

  for (const bool unloads : {true, false}) {
    SCOPED_TRACE(unloads ? "first playback" : "second playback");
    events_.seen.clear();
    control_.PlayMP3(mp3_);
    control_.CloseMP3();
    ASSERT_TRUE(session_ends(control_));
    host_.tick();
    EXPECT_THAT(events_.seen, ElementsAre("Finished"));
    EXPECT_EQ(tmp_.engine_loaded(), !unloads);
  }
}

// ---------------------------------------------------------------------------------------
// The end of a session

// Samples the disk driver must have received for the whole fixture (1.2 s of stereo).
constexpr std::size_t kWholeFixture = std::size_t(1.1 * 44100 * 2);

// "hh:mm:ss"
bool is_time_string(const std::string& text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
  for (const std::size_t i : {0, 1, 3, 4, 6, 7})
    if (text[i] < '0' || text[i] > '9') return false;
  return text[3] <= '5' && text[6] <= '5';
}

TEST_F(ControlTest, PlayedToItsEndRaisesOneFinishedWithinATickOfTheStatusFalling) {
  raved3::EventLoop loop;
  RAVED3 control(loop);
  std::optional<Clock::time_point> fell, finished;
  int finished_count = 0;
  control.Finished = [&] {
    ++finished_count;
    if (!finished) finished = Clock::now();
    if (!fell) fell = finished;  // the control's tick saw the fall first
  };
  control.PlayMP3(mp3_);
  ASSERT_TRUE(control.GetStatusMP3());

  // A watcher far faster than the control's 100 ms timer, on the same thread.
  std::vector<std::string> played;
  const auto watcher = loop.start_timer(5, [&] {
    if (fell) return;
    if (!control.GetStatusMP3())
      fell = Clock::now();
    else
      played.push_back(control.GetTimePlayedString());
  });
  ASSERT_TRUE(run_until(loop, 10s, [&] { return finished.has_value(); }));
  run_for(loop, 350ms);  // a few more ticks' worth
  loop.stop_timer(watcher);

  EXPECT_EQ(finished_count, 1);
  EXPECT_LE(*finished - *fell, 150ms) << "Finished came more than a tick after the status fell";
  EXPECT_GE(audible_samples(capture_), kWholeFixture);
  ASSERT_FALSE(played.empty());
  for (const std::string& text : played) EXPECT_TRUE(is_time_string(text)) << '"' << text << '"';
  EXPECT_EQ(played.back(), "00:00:01");
}

// The end of a session wakes the control's timer: Finished follows the end at once rather
// than at the next 100 ms poll, which would make it 50 ms late on average.
TEST_F(ControlTest, FinishedFollowsTheEndWithoutWaitingForThePoll) {
  raved3::EventLoop loop;
  RAVED3 control(loop);
  const std::string wav = tmp_.file("out.wav");
  std::vector<Clock::duration> delays;
  for (int run = 0; run < 5; ++run) {
    std::optional<Clock::time_point> ended, finished;
    control.Finished = [&] {
      finished = Clock::now();
      if (!ended) ended = finished;  // the control's tick saw the end first
    };
    control.ConvertMP3ToWav(mp3_, wav);
    const auto watcher = loop.start_timer(2, [&] {
      if (!ended && !control.GetStatusMP3()) ended = Clock::now();
    });
    ASSERT_TRUE(run_until(loop, 30s, [&] { return finished.has_value(); }));
    loop.stop_timer(watcher);
    delays.push_back(*finished - *ended);
  }
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[2], 25ms) << "the median delay from the end to Finished";
}

// A playback ends with its sound: its session ends once the device has played the last of
// it and closed, and that end wakes the control's timer, so Finished comes within a few ms
// of the session's end rather than at the next tick. On SDL's disk driver, which writes
// what it plays in real time, the last sound is written about two device periods (the
// device plays them out as it closes, some 93 ms there) before the session ends. Three
// playbacks, judged by their medians, since a loaded machine delays a few.
TEST_F(ControlTest, FinishedFollowsTheEndOfTheSound) {
  raved3::EventLoop loop;
  RAVED3 control(loop);
  std::vector<double> after_fall_ms, after_sound_ms;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("playback " + std::to_string(run + 1));
    std::filesystem::remove(capture_);
    std::optional<Clock::time_point> last_sound, fell, finished;
    control.Finished = [&] {
      finished = Clock::now();
      if (!fell) fell = finished;  // the control's tick saw the fall first
    };
    std::size_t looked_at = 0, audible = 0;
    // A watcher far faster than the device's period and the control's ticks.
    const auto watcher = loop.start_timer(1, [&] {
      if (finished) return;
      const auto now = Clock::now();
      const std::vector<std::uint8_t> added = test::read_tail(capture_, looked_at);
      for (std::size_t i = 0; i + 1 < added.size(); i += 2)
        if (added[i] | added[i + 1]) {
          ++audible;
          last_sound = now;
        }
      looked_at += added.size() / 2 * 2;
      if (!fell && !control.GetStatusMP3()) fell = now;
    });
    control.PlayMP3(mp3_);
    ASSERT_TRUE(run_until(loop, 10s, [&] { return finished.has_value(); }));
    loop.stop_timer(watcher);
    ASSERT_TRUE(last_sound.has_value()) << "nothing was played";
    EXPECT_GE(audible, kWholeFixture) << "Finished came before the whole file was played";
    after_fall_ms.push_back(std::chrono::duration<double, std::milli>(*finished - *fell).count());
    after_sound_ms.push_back(
        std::chrono::duration<double, std::milli>(*finished - *last_sound).count());
  }
  std::sort(after_fall_ms.begin(), after_fall_ms.end());
  std::sort(after_sound_ms.begin(), after_sound_ms.end());
  EXPECT_LE(after_fall_ms[1], 30.0) << "from the status's fall to Finished (ms): "
                                    << after_fall_ms[0] << " .. " << after_fall_ms[2];
  EXPECT_LE(after_sound_ms[1], 200.0) << "from the last sound to Finished (ms): "
                                      << after_sound_ms[0] << " .. " << after_sound_ms[2];
}

TEST_F(ControlTest, CloseRaisesFinishedAtTheNextTick) {
  control_.PlayMP3(mp3_);
  EXPECT_THAT(host_.intervals(), ElementsAre(100));
  host_.tick();
  EXPECT_THAT(events_.seen, IsEmpty());

  const auto timers = host_.timer_ids();
  control_.CloseMP3();
  ASSERT_TRUE(session_ends(control_));
  // The session's end wakes the control's timer, from the session's thread.
  ASSERT_TRUE(wait_until([&] { return !host_.wakes().empty(); }, 5s));
  EXPECT_THAT(host_.wakes(), ::testing::Each(Eq(timers.at(0))));
  EXPECT_THAT(events_.seen, IsEmpty()) << "only the timer reports an end";
  host_.tick();
  EXPECT_THAT(events_.seen, ElementsAre("Finished"));
  EXPECT_FALSE(host_.timer_running());
  host_.tick();
  EXPECT_THAT(events_.seen, ElementsAre("Finished"));
  EXPECT_TRUE(tmp_.engine_loaded()) << "only the end of a conversion unloads";
}

// A paused and a held (OpenMP3) session raise nothing, however long they wait, and play on
// to their own Finished once resumed.
class PausedOrHeld : public ControlTest, public ::testing::WithParamInterface<Start> {};

TEST_P(PausedOrHeld, RaisesNoFinishedUntilResumed) {
  raved3::EventLoop loop;
  RAVED3 control(loop);
  int finished = 0;
  control.Finished = [&] { ++finished; };
  if (GetParam() == Start::Open) {
    control.OpenMP3(mp3_);
  } else {
    control.PlayMP3(mp3_);
    run_for(loop, 300ms);
    control.PauseMP3();
  }
  run_for(loop, 200ms);  // what the device already had is out
  const std::size_t before = audible_samples(capture_);
  if (GetParam() == Start::Open) {
    EXPECT_EQ(before, 0u) << "a held session played";
  }
  run_for(loop, 2s);
  EXPECT_EQ(finished, 0);
  EXPECT_TRUE(control.GetStatusMP3());
  EXPECT_EQ(audible_samples(capture_), before) << "sound while paused";

  control.ResumeMP3();
  ASSERT_TRUE(run_until(loop, 10s, [&] { return finished > 0; }));
  run_for(loop, 250ms);
  EXPECT_EQ(finished, 1);
  EXPECT_GE(audible_samples(capture_), kWholeFixture);
}

INSTANTIATE_TEST_SUITE_P(Control, PausedOrHeld, ::testing::Values(Start::Play, Start::Open),
                         [](const auto& info) {
                           return info.param == Start::Open ? "OpenedHeld" : "PlayedThenPaused";
                         });

TEST_F(ControlTest, StartWhileAnotherSessionRunsWaitsForItAndPlays) {
  control_.OpenMP3(mp3_);
  ASSERT_TRUE(control_.GetStatusMP3());
  control_.PlayMP3(mp3_);
  EXPECT_GT(host_.process_events_calls, 0) << "the host did not run while the start waited";
  EXPECT_TRUE(host_.timer_running());
  EXPECT_THAT(events_.seen, IsEmpty()) << "no tick ran: the held session ends unreported";
  ASSERT_TRUE(wait_until([&] {
    host_.tick();
    return !events_.seen.empty();
  }));
  EXPECT_THAT(events_.seen, ElementsAre("Finished"));
  EXPECT_GE(audible_samples(capture_), kWholeFixture) << "the second session did not play";
}

// ---------------------------------------------------------------------------------------
// Stream facts

TEST_F(ControlTest, StreamFactsWhileASessionRunsAndNoneWithout) {
  EXPECT_EQ(control_.GetMP3Layer(), "");
  EXPECT_EQ(control_.GetStereoMode(), "");
  EXPECT_EQ(control_.GetTimePlayedString(), "00:00:00");
  EXPECT_EQ(control_.GetTimeMP3String(), "00:00:00");

  struct Case {
    const char* fixture;
    const char* layer;
    const char* mode;
    std::int32_t rate;
  };
  const Case cases[] = {
      {"layer3_stereo", "III", "stereo", 44100},
      {"layer3_joint", "III", "joint stereo", 44100},
      {"layer3_mono", "III", "single channel", 44100},
      {"layer2_dual", "II", "dual channel", 44100},
      {"layer2_mono", "II", "single channel", 48000},
      {"layer1_stereo", "I", "stereo", 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    control_.OpenMP3(test::fixture(c.fixture));  // held: the facts stay put
    // Until its first frame a session still shows the facts of the one before; the stream's
    // facts are published a moment before the bitrate and size the length comes from.
    const bool published = wait_until([&] {
      return control_.GetSampleRate() == c.rate && control_.GetMP3Layer() == c.layer &&
             control_.GetStereoMode() == c.mode && control_.GetTimeMP3String() == "00:00:01";
    });
    EXPECT_TRUE(published) << control_.GetSampleRate() << " Hz, layer \"" << control_.GetMP3Layer()
                           << "\", \"" << control_.GetStereoMode() << "\", length "
                           << control_.GetTimeMP3String();
    EXPECT_TRUE(control_.GetStatusMP3());
    EXPECT_EQ(control_.GetTimePlayedString(), "00:00:00");
    EXPECT_EQ(control_.GetTimeMP3String(), "00:00:01");

    // Once the session is over the engine's last values no longer show.
    control_.CloseMP3();
    ASSERT_TRUE(session_ends(control_));
    EXPECT_EQ(control_.GetMP3Layer(), "");
    EXPECT_EQ(control_.GetStereoMode(), "");
    EXPECT_EQ(control_.GetTimePlayedString(), "00:00:00");
    EXPECT_EQ(control_.GetTimeMP3String(), "00:00:00");
  }
}

// ---------------------------------------------------------------------------------------
// Devices

TEST_F(ControlTest, DevicesAreCountedAndNamedUnderSdlDrivers) {
  struct Case {
    const char* driver;
    std::int32_t count;
    const char* first_name;
  };
  const Case cases[] = {
      {"dummy", 1, kDeviceName},
      {"disk", 1, kDeviceName},
      {"no-such-driver", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    const ScopedEnv driver{{"SDL_AUDIODRIVER", c.driver}};
    EXPECT_EQ(control_.GetNumberofWaveOutDevices(), c.count);
    EXPECT_EQ(control_.GetWaveOutDevicesName(0), c.first_name);
    EXPECT_EQ(control_.GetWaveOutDevicesName(c.count), "") << "one past the last device";
    EXPECT_EQ(control_.GetWaveOutDevicesName(-1).empty(), c.count == 0) << "the default device";
  }
  // Whatever the engine did on this thread to answer, it can still be unloaded.
  { RAVED3 unloads(host_); }
  EXPECT_FALSE(tmp_.engine_loaded()) << "the device queries kept the engine in the process";
}

TEST_F(ControlTest, DeviceCountNeedsNoEngine) {
  EXPECT_EQ(control_.GetNumberofWaveOutDevices(), 1);
  EXPECT_FALSE(fs::exists(tmp_.engine_folder()));
  EXPECT_FALSE(tmp_.engine_loaded());
}

// ---------------------------------------------------------------------------------------
// Identity, face, About and the home page

TEST_F(ControlTest, NameFaceAboutAndHomePage) {
  EXPECT_EQ(control_.ControlName(), "ZIR AD3 Udidor ERI 1.2.0");
  EXPECT_EQ(control_.Width(), 560);
  EXPECT_EQ(control_.Height(), 560);
  const std::pair<int, int> asked[] = {{3000, 2000}, {100, 50}, {560, 560}, {0, 0}};
  for (const auto& [width, height] : asked) {
    control_.Resize(width, height);
    EXPECT_EQ(control_.Width(), 560) << width << " x " << height;
    EXPECT_EQ(control_.Height(), 560) << width << " x " << height;
  }

  control_.About();
  EXPECT_EQ(host_.about_shown, 1);
  control_.Goto_DAVEvevuded();
  EXPECT_THAT(host_.urls, ElementsAre(kHomePage));
  EXPECT_THAT(host_.messages, IsEmpty());
  EXPECT_FALSE(tmp_.engine_loaded()) << "none of these needs the engine";
}

// ---------------------------------------------------------------------------------------
// The scripting entry

TEST_F(ControlTest, InvokeReachesEveryMethodByDispatchId) {
  using Value = RAVED3::Value;
  const auto size = std::int32_t(fs::file_size(mp3_));
  control_.OpenMP3(mp3_);  // held: every query answers something steady
  ASSERT_TRUE(wait_until([&] { return control_.GetSampleRate() != 0; }));

  struct Query {
    std::int32_t dispid;
    const char* name;
    std::vector<Value> args;
    std::function<Value(RAVED3&)> direct;
  };
  const Query queries[] = {
      {0x60030006, "GetStatusMP3", {}, [](RAVED3& c) { return Value(c.GetStatusMP3()); }},
      {0x60030007, "IsVBR", {}, [](RAVED3& c) { return Value(c.IsVBR()); }},
      {0x60030008, "GetSeconds", {}, [](RAVED3& c) { return Value(c.GetSeconds()); }},
      {0x60030009, "GetBitrate", {}, [](RAVED3& c) { return Value(c.GetBitrate()); }},
      {0x6003000a, "GetMP3Layer", {}, [](RAVED3& c) { return Value(c.GetMP3Layer()); }},
      {0x6003000b, "GetSampleRate", {}, [](RAVED3& c) { return Value(c.GetSampleRate()); }},
      {0x6003000c, "GetLength", {}, [](RAVED3& c) { return Value(c.GetLength()); }},
      {0x6003000d, "GetStereoMode", {}, [](RAVED3& c) { return Value(c.GetStereoMode()); }},
      {0x6003000e, "GetMP3LengthTime", {}, [](RAVED3& c) { return Value(c.GetMP3LengthTime()); }},
      {0x6003000f,
       "GetTimePlayedString",
       {},
       [](RAVED3& c) { return Value(c.GetTimePlayedString()); }},
      {0x60030010, "GetTimeMP3String", {}, [](RAVED3& c) { return Value(c.GetTimeMP3String()); }},
      {0x60030012,
       "GetSecondsPositionInFile",
       {},
       [](RAVED3& c) { return Value(c.GetSecondsPositionInFile()); }},
      {0x60030014,
       "GetMP3LengthSeconds",
       {},
       [](RAVED3& c) { return Value(c.GetMP3LengthSeconds()); }},
      {0x60030015,
       "GetPercentPosition",
       {},
       [](RAVED3& c) { return Value(c.GetPercentPosition()); }},
      {0x6003001a,
       "GetWaveOutDevicesName",
       {Value(0)},
       [](RAVED3& c) { return Value(c.GetWaveOutDevicesName(0)); }},
      {0x6003001e,
       "GetNumberofWaveOutDevices",
       {},
       [](RAVED3& c) { return Value(c.GetNumberofWaveOutDevices()); }},
      {0x6003001f, "ControlName", {}, [](RAVED3& c) { return Value(c.ControlName()); }},
  };
  std::map<std::int32_t, Value> answers;
  for (const Query& q : queries) {
    answers[q.dispid] = control_.invoke(q.dispid, q.args);
    EXPECT_EQ(answers[q.dispid], q.direct(control_)) << q.name;
  }
  // The held session's facts, so that the answers above are not all zeros.
  EXPECT_EQ(answers[0x60030006], Value(true));
  EXPECT_EQ(answers[0x60030009], Value(128));
  EXPECT_EQ(answers[0x6003000a], Value("III"));
  EXPECT_EQ(answers[0x6003000b], Value(44100));
  EXPECT_EQ(answers[0x6003000c], Value(size));
  EXPECT_EQ(answers[0x6003000d], Value("stereo"));
  EXPECT_EQ(answers[0x60030010], Value("00:00:01"));
  EXPECT_EQ(answers[0x60030014], Value(1));
  EXPECT_EQ(answers[0x6003001a], Value(kDeviceName));

  // Methods that act; run in this order on the held session.
  struct Action {
    std::int32_t dispid;
    const char* name;
    std::vector<Value> args;
    Value result;
    std::function<void()> check;
  };
  const Value empty;
  const Action actions[] = {
      {0x60030018, "SetWaveOutDevice", {Value(-1)}, Value(0), nullptr},
      {0x60030013, "SeekMP3", {Value(0)}, empty, nullptr},
      // The start of the file is asked for; the engine answers the file's size.
      {0x60030016, "SetPlaybackPercentPosition", {Value(0)}, Value(size), nullptr},
      {0x60030003, "PauseMP3", {}, empty, nullptr},
      {0x60030004,
       "ResumeMP3",
       {},
       empty,
       [&] { EXPECT_TRUE(wait_until([&] { return audible_samples(capture_) > 0; })); }},
      {0x60030005, "CloseMP3", {}, empty, [&] { EXPECT_TRUE(session_ends(control_)); }},
      {0x60030020, "About", {}, empty, [&] { EXPECT_EQ(host_.about_shown, 1); }},
      {0x60030022,
       "Goto_DAVEvevuded",
       {},
       empty,
       [&] { EXPECT_THAT(host_.urls, ElementsAre(kHomePage)); }},
  };
  for (const Action& a : actions) {
    EXPECT_EQ(control_.invoke(a.dispid, a.args), a.result) << a.name;
    if (a.check) a.check();
  }

  struct Start {
    std::int32_t dispid;
    const char* name;
    std::vector<Value> args;
  };
  const Start starts[] = {
      {0x60030000, "OpenMP3", {Value("")}},
      {0x60030001, "ConvertMP3ToWav", {Value(""), Value("")}},
      {0x60030002, "PlayMP3", {Value("")}},
  };
  for (const Start& s : starts) {
    events_.seen.clear();
    EXPECT_EQ(control_.invoke(s.dispid, s.args), empty) << s.name;
    EXPECT_THAT(events_.seen, ElementsAre("Finished", kEmptyInput)) << s.name;
  }
}

TEST_F(ControlTest, InvokeRefusesUnknownIdsAndWrongArguments) {
  using Value = RAVED3::Value;
  struct Case {
    const char* what;
    std::int32_t dispid;
    std::vector<Value> args;
  };
  const Case cases[] = {
      {"id 0", 0, {}},
      {"an id between the methods", 0x60030011, {}},
      {"an id past the last", 0x60030023, {}},
      {"an event's id", 2, {}},
      {"OpenMP3 without its name", 0x60030000, {}},
      {"ConvertMP3ToWav with one name", 0x60030001, {Value("a.mp3")}},
      {"SeekMP3 with a String", 0x60030013, {Value("10")}},
      {"PlayMP3 with a Long", 0x60030002, {Value(1)}},
  };
  for (const Case& c : cases)
    EXPECT_THROW(control_.invoke(c.dispid, c.args), std::invalid_argument) << c.what;
  EXPECT_THAT(events_.seen, IsEmpty());
  EXPECT_FALSE(host_.timer_running());
}

// ---------------------------------------------------------------------------------------
// Conversion, and the unload after it

TEST_F(ControlTest, ConversionWritesTheWaveThenUnloadsAndTheNextCallReusesTheFile) {
  const std::string out = tmp_.file("out.wav");
  const std::string reference = tmp_.file("reference.wav");
  control_.ConvertMP3ToWav(mp3_, out);
  EXPECT_TRUE(host_.timer_running());
  ASSERT_TRUE(session_ends(control_));
  EXPECT_TRUE(tmp_.engine_loaded()) << "unloaded before the tick saw the end";
  const FileId extracted = file_id(tmp_.engine_file());

  host_.tick();
  EXPECT_THAT(events_.seen, ElementsAre("Finished"));
  EXPECT_FALSE(host_.timer_running());
  EXPECT_FALSE(tmp_.engine_loaded());
  EXPECT_TRUE(fs::exists(tmp_.engine_file()));
  EXPECT_EQ(audible_samples(capture_), 0u) << "a conversion played on the device";

  const test::Wav got = test::read_wav(out), want = test::decode_to_wav(mp3_, reference);
  EXPECT_EQ(got.channels, want.channels);
  EXPECT_EQ(got.rate, want.rate);
  EXPECT_EQ(got.bits, want.bits);
  EXPECT_EQ(got.riff_size, want.riff_size);
  ASSERT_EQ(got.data_size, want.data_size);
  const auto a = got.samples16(), b = want.samples16();
  ASSERT_EQ(a.size(), b.size());
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  EXPECT_LE(worst, 2) << "further apart than dither noise";

  std::this_thread::sleep_for(20ms);  // so that a rewrite would show in the time
  EXPECT_EQ(control_.GetSampleRate(), 0);
  EXPECT_TRUE(tmp_.engine_loaded());
  EXPECT_EQ(file_id(tmp_.engine_file()), extracted) << "the unchanged file was written again";
}

// The conversion's tick unloads the engine after raising Finished; a session its handler
// started keeps the engine, gets its own timer and its own Finished.
TEST_F(ControlTest, FinishedHandlerMayStartTheNextSessionWhenAConversionEnds) {
  struct Case {
    const char* what;
    Start next;
    bool loaded_at_its_end;  // only a conversion's end unloads
  };
  const Case cases[] = {{"PlayMP3", Start::Play, true}, {"ConvertMP3ToWav", Start::Convert, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualHost host;
    RAVED3 control(host);
    int finished = 0;
    control.Finished = [&] {
      if (++finished == 1) start(control, c.next, mp3_, tmp_.file("second.wav"));
    };
    control.ConvertMP3ToWav(mp3_, tmp_.file("first.wav"));
    ASSERT_TRUE(session_ends(control));
    host.tick();
    ASSERT_EQ(finished, 1);
    EXPECT_TRUE(host.timer_running());
    EXPECT_TRUE(tmp_.engine_loaded()) << "unloaded under the session the handler started";

    ASSERT_TRUE(wait_until([&] {
      host.tick();
      return finished > 1;
    }));
    EXPECT_EQ(finished, 2);
    EXPECT_FALSE(host.timer_running());
    EXPECT_EQ(tmp_.engine_loaded(), c.loaded_at_its_end);
  }
  EXPECT_GT(test::read_wav(tmp_.file("second.wav")).data_size, 0u);
  EXPECT_GE(audible_samples(capture_), kWholeFixture);
}

// ---------------------------------------------------------------------------------------
// Destruction

TEST_F(ControlTest, DestroyedDuringASessionClosesItAndUnloads) {
  for (const Start kind : {Start::Play, Start::Open}) {
    SCOPED_TRACE(kind == Start::Play ? "playing" : "held");
    auto control = std::make_unique<RAVED3>(host_);
    start(*control, kind, mp3_, "");
    ASSERT_TRUE(wait_until([&] { return control->GetSampleRate() != 0; }));
    const auto began = Clock::now();
    control.reset();
    EXPECT_LT(Clock::now() - began, 3s);
    EXPECT_FALSE(tmp_.engine_loaded()) << "the session would not stop";
    EXPECT_TRUE(fs::exists(tmp_.engine_file()));
    EXPECT_FALSE(control_.GetStatusMP3());
  }
}

TEST_F(ControlTest, DestroyedFromInsideItsOwnHandlers) {
  struct Case {
    const char* what;
    bool in_error_code;  // else in Finished
    std::function<void(RAVED3&)> begin;
    std::vector<std::string> events;
  };
  const std::string missing = tmp_.file("missing.mp3");
  const Case cases[] = {
      {"Finished of a rejected start", false, [](RAVED3& c) { c.PlayMP3(""); }, {"Finished"}},
      {"ErrorCode of a rejected start",
       true,
       [&](RAVED3& c) { c.PlayMP3(missing); },
       {"Finished", kInvalidInput}},
      {"Finished of a closed playback",
       false,
       [&](RAVED3& c) {
         c.PlayMP3(mp3_);
         c.CloseMP3();
       },
       {"Finished"}},
      {"Finished of a conversion",
       false,
       [&](RAVED3& c) { c.ConvertMP3ToWav(mp3_, tmp_.file("out.wav")); },
       {"Finished"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raved3::EventLoop loop;
    auto control = std::make_unique<RAVED3>(loop);
    Events events;
    control->Finished = [&] {
      events.record_finished();
      if (!c.in_error_code) control.reset();  // nothing of this handler is used after it
    };
    control->ErrorCode = [&](std::int32_t& number, std::string& description) {
      events.record_error(number, description);
      if (c.in_error_code) control.reset();
    };
    c.begin(*control);
    EXPECT_TRUE(run_until(loop, 10s, [&] { return control == nullptr; }));
    EXPECT_EQ(events.seen, c.events);
    EXPECT_FALSE(tmp_.engine_loaded());
  }
}

// ---------------------------------------------------------------------------------------
// Two controls on one thread

TEST_F(ControlTest, ControlsOnOneThreadShareOneEngine) {
  RAVED3 other(host_);
  Events other_events;
  other_events.watch(other);
  control_.OpenMP3(mp3_);
  EXPECT_TRUE(other.GetStatusMP3());
  ASSERT_TRUE(wait_until([&] { return other.GetSampleRate() != 0; }));
  EXPECT_EQ(other.GetMP3Layer(), "III");

  other.CloseMP3();
  ASSERT_TRUE(session_ends(control_));
  host_.tick();
  EXPECT_THAT(events_.seen, ElementsAre("Finished"));
  EXPECT_THAT(other_events.seen, IsEmpty()) << "its timer never ran";

  // The engine belongs to the thread: destroying any of its controls unloads it, and the
  // others load it again at their next call.
  { RAVED3 third(host_); }
  EXPECT_FALSE(tmp_.engine_loaded());
  EXPECT_FALSE(other.GetStatusMP3());
  EXPECT_TRUE(tmp_.engine_loaded());
}

// ---------------------------------------------------------------------------------------
// The engine's lines (Log) and how a session ended (GetLastResult)

// The engine's summary of a decoded file: "N frames decoded (h:mm:ss.d), X dB peak
// amplitude, N clipped samples".
const std::string kSummary =
    "[0-9]+ frames decoded \\([0-9]+:[0-9][0-9]:[0-9][0-9]\\.[0-9]\\), [-+.a-z0-9]+ dB peak "
    "amplitude, [0-9]+ clipped samples";

// A status line redraws in place: a carriage return, or a line that begins with the time.
bool is_status_line(const std::string& line) {
  static const std::regex time_first(" *[0-9]+:[0-9][0-9]:[0-9][0-9]( .*)?");
  return line.find('\r') != std::string::npos || std::regex_match(line, time_first);
}

// The lines the id3v2_start fixture's tag shows.
const std::string kTitleLine = "     Title: Opening Tag";
const std::string kArtistLine = "    Artist: The Fixtures";

// A control on a real event loop, with its events recorded.
struct LoopControl {
  LoopControl() { events.watch(control); }
  // Runs the loop until count Finished events have come in all.
  bool run_until_finished(std::size_t count = 1) {
    return run_until(loop, 20s, [&] { return events.finished() >= count; });
  }
  raved3::EventLoop loop;
  RAVED3 control{loop};
  Events events;
};

TEST_F(ControlTest, LogHearsTheSessionsCompleteLinesBeforeItsFinished) {
  const std::string tagged = test::fixture("id3v2_start");
  for (const Start kind : {Start::Convert, Start::Play}) {
    SCOPED_TRACE(::testing::PrintToString(kind));
    LoopControl h;
    bool playing_when_the_title_came = false;
    h.control.Log = [&](const std::string& line) {
      h.events.lines.push_back(line);
      if (line == kTitleLine) playing_when_the_title_came = h.control.GetStatusMP3();
    };
    start(h.control, kind, tagged, tmp_.file("tagged.wav"));
    ASSERT_TRUE(h.run_until_finished());
    run_for(h.loop, 350ms);  // a few more ticks: nothing of the session may come after

    EXPECT_THAT(h.events.lines_at_finished, ElementsAre(h.events.lines.size()));
    EXPECT_THAT(h.events.lines, Contains(kTitleLine));
    EXPECT_THAT(h.events.lines, Contains(kArtistLine));
    ASSERT_FALSE(h.events.lines.empty());
    EXPECT_THAT(h.events.lines.back(), MatchesRegex(kSummary)) << "the summary comes last";
    for (const std::string& line : h.events.lines) EXPECT_FALSE(is_status_line(line)) << line;
    EXPECT_EQ(h.control.GetLastResult().text, h.events.lines.back());
    if (kind == Start::Play) {
      EXPECT_TRUE(playing_when_the_title_came) << "the tag came only after the playback";
    }
  }
}

// Lines go to Log or nowhere: a host's own streams carry only what the host writes.
TEST_F(ControlTest, NothingOfTheEngineReachesTheHostsStandardStreams) {
  const ScopedEnv device = test::dummy_audio();  // SDL's disk driver announces itself
  const std::string tagged = test::fixture("id3v2_start");
  LoopControl h;
  const std::pair<Start, std::string> runs[] = {
      {Start::Play, ""}, {Start::Convert, tmp_.file("out.wav")}, {Start::Convert, "/dev/full"}};
  std::string out, err;
  bool all_ended = true;
  {
    // Nothing here may write to the test's streams: a failed expectation would.
    test::FdCapture capture_out(1), capture_err(2);
    for (const auto& [kind, destination] : runs) {
      start(h.control, kind, tagged, destination);
      all_ended = h.run_until_finished(h.events.finished() + 1) && all_ended;
    }
    err = capture_err.text();
    out = capture_out.text();
  }
  EXPECT_TRUE(all_ended);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // The engine did speak, into Log.
  EXPECT_THAT(h.events.lines, Contains(kTitleLine));
  EXPECT_THAT(h.events.lines, Contains(MatchesRegex(kSummary)));
  EXPECT_THAT(h.events.lines, Contains(HasSubstr("/dev/full: fwrite: No space left on device")));
}

TEST_F(ControlTest, TraceMirrorsTheEnginesOutputToStandardError) {
  const std::string tagged = test::fixture("id3v2_start");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"RAVED3_TRACE set", "1"}, {"RAVED3_TRACE unset", std::nullopt}};
  for (const auto& [what, trace] : cases) {
    SCOPED_TRACE(what);
    const test::RunResult child = test::spawn_self(
        {"--convert-as-a-host", tagged, tmp_.file("traced.wav")}, {{"RAVED3_TRACE", trace}});
    ASSERT_EQ(child.status, 0) << test::describe(child);
    EXPECT_EQ(child.out, "") << "the trace goes to standard error only";
    if (trace) {
      EXPECT_THAT(child.err, HasSubstr(kTitleLine + "\n"));
      EXPECT_THAT(child.err, ContainsRegex(kSummary + "\n"));
    } else {
      EXPECT_EQ(child.err, "");
    }
  }
}

TEST_F(ControlTest, GetLastResultTellsHowTheLatestStartEnded) {
  using raved3::Outcome;
  const std::string missing = tmp_.file("missing.mp3");
  const std::string noise = test::write_noise(tmp_.file("noise.mp3"), 16384);
  const std::string out = tmp_.file("out.wav");
  const std::string long_mp3 = test::repeated_file(mp3_, 50, tmp_.file("long.mp3"));
  struct Case {
    const char* what;
    std::function<void(RAVED3&)> begin;
    Outcome outcome;
    ::testing::Matcher<const std::string&> text;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"a finished conversion", [&](RAVED3& c) { c.ConvertMP3ToWav(mp3_, out); },
       Outcome::kFinished, MatchesRegex(kSummary), {"Finished"}},
      {"a full disk", [&](RAVED3& c) { c.ConvertMP3ToWav(mp3_, "/dev/full"); },
       Outcome::kOutputFailed,
       AllOf(StartsWith("/dev/full: "), HasSubstr("No space left on device")), {"Finished"}},
      {"a missing input file", [&](RAVED3& c) { c.ConvertMP3ToWav(missing, out); },
       Outcome::kInputFailed, Eq(missing + ": No such file or directory"),
       {"Finished", kInvalidInput}},
      {"a file without audio", [&](RAVED3& c) { c.ConvertMP3ToWav(noise, out); },
       Outcome::kNoAudio, Eq(noise + ": no MPEG audio frames found"), {"Finished"}},
      {"an empty file", [&](RAVED3& c) { c.PlayMP3(test::fixture("empty")); }, Outcome::kNoAudio,
       HasSubstr("no MPEG audio frames found"), {"Finished"}},
      // Closed while the file still plays: long enough that its last frame cannot have been
      // decoded however late the close comes.
      {"a closed playback",
       [&](RAVED3& c) {
         c.PlayMP3(long_mp3);
         EXPECT_TRUE(wait_until([&] { return c.GetSampleRate() != 0; }));
         c.CloseMP3();
       },
       Outcome::kClosed, Eq(long_mp3 + ": closed by the host"), {"Finished"}},
      {"an empty destination", [&](RAVED3& c) { c.ConvertMP3ToWav(mp3_, ""); },
       Outcome::kOutputFailed, Eq("no destination file named"), {"Finished", kEmptyOutput}},
      {"an empty input name", [&](RAVED3& c) { c.PlayMP3(""); }, Outcome::kInputFailed,
       Eq("no input file named"), {"Finished", kEmptyInput}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopControl h;
    std::optional<raved3::SessionResult> at_finished;
    h.control.Finished = [&, finished = h.control.Finished] {
      finished();
      at_finished = h.control.GetLastResult();
    };
    EXPECT_EQ(h.control.GetLastResult().outcome, Outcome::kNone) << "before any start";
    c.begin(h.control);
    ASSERT_TRUE(h.run_until_finished());

    const raved3::SessionResult result = h.control.GetLastResult();
    EXPECT_STREQ(raved3::OutcomeName(result.outcome), raved3::OutcomeName(c.outcome));
    EXPECT_THAT(result.text, c.text);
    EXPECT_EQ(h.events.seen, c.events);
    ASSERT_TRUE(at_finished.has_value());
    EXPECT_EQ(at_finished->outcome, result.outcome) << "the result was not there at Finished";
    EXPECT_EQ(at_finished->text, result.text);
  }
}

TEST_F(ControlTest, LastResultIsNoneWhileASessionRuns) {
  using raved3::Outcome;
  LoopControl h;
  h.control.ConvertMP3ToWav(mp3_, tmp_.file("out.wav"));
  ASSERT_TRUE(h.run_until_finished());
  ASSERT_EQ(h.control.GetLastResult().outcome, Outcome::kFinished);

  h.control.OpenMP3(mp3_);  // held: it runs until closed
  ASSERT_TRUE(run_until(h.loop, 10s, [&] { return h.control.GetSampleRate() != 0; }));
  for (int look = 0; look < 3; ++look) {
    const raved3::SessionResult running = h.control.GetLastResult();
    EXPECT_EQ(running.outcome, Outcome::kNone) << "look " << look;
    EXPECT_EQ(running.text, "") << "look " << look;
    run_for(h.loop, 100ms);
  }
  h.control.CloseMP3();
  ASSERT_TRUE(h.run_until_finished(2));
  EXPECT_EQ(h.control.GetLastResult().outcome, Outcome::kClosed);
}

// A seek placed while a file plays belongs to that playback. A host that seeks, closes and
// then converts the same file must get all of its audio, wherever the seek landed.
TEST_F(ControlTest, SeekDuringAPlaybackDoesNotCarryIntoTheNextConversion) {
  const std::string mp3 = tmp_.file("one-and-a-half-seconds.mp3");
  test::encode_lame(test::tone(44100, 2, 1.5, 440, 660), mp3, "-b 128");
  LoopControl h;
  h.control.ConvertMP3ToWav(mp3, tmp_.file("whole.wav"));
  ASSERT_TRUE(h.run_until_finished());
  const std::uint32_t whole = test::read_wav(tmp_.file("whole.wav")).data_size;
  ASSERT_GE(whole, 1.5 * 44100 * 4) << "1.5 s of 16-bit stereo";

  // The percentage is of the stream's size, which the engine learns at the first frame: for
  // a seek right after PlayMP3 the same file was held before, so its size is known.
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "seek right after PlayMP3" : "seek once the file plays");
    const std::string wav = tmp_.file("after-seek.wav");
    const std::size_t finished = h.events.finished();
    if (at_once) {
      h.control.OpenMP3(mp3);
      ASSERT_TRUE(run_until(h.loop, 10s, [&] { return h.control.GetLength() != 0; }));
    }
    h.control.PlayMP3(mp3);
    if (!at_once) {
      ASSERT_TRUE(run_until(h.loop, 10s, [&] { return h.control.GetLength() != 0; }));
    }
    EXPECT_GT(h.control.SetPlaybackPercentPosition(50), 0) << "no seek was placed";
    h.control.CloseMP3();
    h.control.ConvertMP3ToWav(mp3, wav);
    ASSERT_TRUE(h.run_until_finished(finished + 1));
    EXPECT_EQ(h.control.GetLastResult().outcome, raved3::Outcome::kFinished);
    EXPECT_EQ(test::read_wav(wav).data_size, whole) << "the conversion began where the seek was";
  }
}

// ---------------------------------------------------------------------------------------
// Error 5001

TEST_F(ControlTest, EngineThatCannotBeExtractedFailsTheCallWith5001) {
  const std::string not_a_folder = tmp_.file("plain-file");
  test::write_file(not_a_folder, {1, 2, 3});
  const ScopedEnv tmp{{"TMPDIR", not_a_folder}};
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"GetStatusMP3", [&] { control_.GetStatusMP3(); }},
      {"PlayMP3", [&] { control_.PlayMP3(mp3_); }},
      {"invoke(GetSampleRate)", [&] { control_.invoke(0x6003000b); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " did not fail";
    } catch (const raved3::ControlError& e) {
      EXPECT_EQ(e.number(), 5001) << name;
      EXPECT_EQ(e.description(),
                "Unexpected error , please contact the developer contact@davevevuded.example")
          << name;
      EXPECT_NE(e.cause().find(not_a_folder), std::string::npos) << name << ": " << e.cause();
    }
  }
  EXPECT_THAT(events_.seen, IsEmpty());
  EXPECT_FALSE(host_.timer_running());
  EXPECT_EQ(control_.ControlName(), "ZIR AD3 Udidor ERI 1.2.0");
  EXPECT_EQ(control_.GetNumberofWaveOutDevices(), 1);
}

// Child side of the trace test.
int convert_as_a_host(const char* in, const char* out) {
  LoopControl h;
  h.control.ConvertMP3ToWav(in, out);
  const bool finished = h.run_until_finished();
  return finished && h.control.GetLastResult().outcome == raved3::Outcome::kFinished ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return raved3::test::tests_or_child(argc, argv, "--convert-as-a-host", 2, [](const auto& args) {
    return convert_as_a_host(args[0].c_str(), args[1].c_str());
  });
}
