// Faults during playback: a sound device that fails at open, write, reclaim or close (the
// wave-out layer's test hook) and one that really stops (SDL's disk driver writing to a
// full device); an input file cut short, deleted or replaced while it plays; a forged
// length queried during a session; and the engine file replaced, deleted or made unreadable
// while the control has the engine loaded. Each ends cleanly: the session's status falls
// to 0, its result and its log say the cause, and the next session works.
//
// Started with --unreadable-engine DIR, this program instead becomes an ordinary user, loads
// the engine from DIR, makes the engine file unreadable and prints what went wrong on
// standard output: the child of the unreadable engine test (root reads any file).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_over_public_host.hpp"
#include "control/engine.hpp"
#include "platform/waveout.hpp"
#include "support/event_loop_runs.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace test = raved3::test;
namespace engine = raved3::engine;
namespace platform = raved3::platform;
using test::RunResult;
using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using engine::Outcome;
using test::describe;
using test::wait_until;

// A 20-second tune, made once.
const std::string& long_tune() {
  static const TempDir dir;
  static const std::string path = [] {
    const std::string mp3 = dir.file("twenty seconds.mp3");
    test::encode_lame(test::tone(44100, 2, 20.0, 440, 554, 0.4), mp3, "-b 128");
    return mp3;
  }();
  return path;
}

// The environment of `raved3` as a child: SDL's disk driver writing into capture at about
// 2.5 times real time, and an engine folder of the test's own.
test::EnvChanges disk_device(const TempDir& dir, const std::string& capture) {
  return {{"SDL_AUDIODRIVER", "disk"},
          {"SDL_DISKAUDIOFILE", capture},
          {"SDL_DISKAUDIODELAY", "20"},
          {"TMPDIR", dir.path()}};
}

// ---------------------------------------------------------------------------------------
// The sound device fails: sessions of an engine in this process, so that the wave-out
// layer's hook reaches the device they open.

bool idle(const engine::Engine& e) { return engine::session_status(e.state) == 0; }

// An engine of this test's own; a session a failed test left running ends before it goes.
class TestEngine : public engine::Engine {
 public:
  ~TestEngine() {
    abort();
    wait_until([&] { return idle(*this); }, 30s);
  }
};

// Every line the session left in the engine's log.
std::string session_log(engine::Engine& e, std::uint64_t session) {
  std::string all;
  char buffer[4096];
  while (const std::size_t n = e.log().read_lines(session, buffer, sizeof buffer))
    all.append(buffer, n);
  return all;
}

// A session as the control starts one ("test1", "test2", "test3" 2), held after its first
// frame or playing.
std::uint64_t start_session(engine::Engine& e, const std::string& file,
                            engine::TransportRequest request) {
  e.set_transport_request(request);
  e.stage_arguments(file.c_str(), "argumento--1", "argumento--2");
  e.stage_fourth_argument("argumento--3");
  e.start_staged_session(2);
  return e.latest_session();
}

struct SessionOutcome {
  bool ended = false;  // the status fell to 0 in time
  std::string log;     // its lines, "\n" first
  engine::SessionResult result;
};

// A playback session; during() runs while it plays.
SessionOutcome play_session(
    engine::Engine& e, const std::string& file, const std::function<void()>& during = [] {}) {
  engine::store(e.state.play_framecount, 0);
  const std::uint64_t session = start_session(e, file, engine::kRequestPlay);
  during();
  SessionOutcome outcome;
  outcome.ended = wait_until([&] { return idle(e); }, 60s);
  outcome.log = "\n" + session_log(e, session);
  outcome.result = e.log().result(session);
  return outcome;
}

struct DeviceFault {
  const char* what;
  platform::WaveCall call;
  platform::WaveResult result;
  bool mid_playback;  // injected once playback is under way, else before the start
  std::string said;   // the line the session writes: "ID: CAUSE", its result CAUSE
};
void PrintTo(const DeviceFault& f, std::ostream* os) { *os << f.what; }

class FailingDevice : public testing::TestWithParam<DeviceFault> {};

TEST_P(FailingDevice, EndsTheSessionWithTheCauseAndTheNextSessionPlays) {
  const DeviceFault& f = GetParam();
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  const ScopedEnv device = test::disk_audio(capture, 20);  // about 2.5 times real time

  TestEngine e;
  const auto began = Clock::now();
  if (!f.mid_playback) platform::wave_fail_next(f.call, f.result);
  const SessionOutcome failed = play_session(e, long_tune(), [&] {
    if (!f.mid_playback) return;
    // Two and a half seconds are decoded: buffers have been submitted and reclaimed.
    ASSERT_TRUE(wait_until([&] { return engine::load(e.state.play_framecount) >= 100; }, 30s));
    platform::wave_fail_next(f.call, f.result);
  });
  platform::wave_fail_next(f.call, platform::kWaveOk);  // in case it never came
  ASSERT_TRUE(failed.ended) << "the session did not end:" << failed.log;
  // A device whose close failed is still open, as documented; close it here so that it
  // does not keep SDL's audio (and its driver) for the tests that follow.
  if (const auto still_open = e.published_device.exchange(0)) {
    EXPECT_EQ(platform::wave_close(still_open), platform::kWaveOk);
  }
  EXPECT_THAT(failed.log, HasSubstr("\n" + f.said + "\n")) << failed.log;
  EXPECT_EQ(failed.result.outcome, Outcome::kOutputFailed);
  EXPECT_EQ(failed.result.text, f.said.substr(f.said.find(": ") + 2));
  if (f.call != platform::WaveCall::kClose) {
    EXPECT_THAT(failed.log, Not(HasSubstr("frames decoded"))) << "a failed file has no summary";
    EXPECT_LT(Clock::now() - began, 7s) << "the session went on after the failure";
  }

  // The layer is not left wedged: a whole file plays on the next session.
  const SessionOutcome next = play_session(e, test::fixture("layer3_stereo"));
  ASSERT_TRUE(next.ended);
  EXPECT_EQ(next.result.outcome, Outcome::kFinished) << next.result.text;
  EXPECT_THAT(next.log, HasSubstr("frames decoded")) << next.log;
  EXPECT_THAT(next.log, Not(HasSubstr("output: "))) << next.log;
  EXPECT_THAT(next.log, Not(HasSubstr("audio: "))) << next.log;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingDevice,
    testing::Values(DeviceFault{"open", platform::WaveCall::kOpen, platform::kWaveBadDeviceId,
                                false, "output: no sound device with that number"},
                    DeviceFault{"first write", platform::WaveCall::kWrite, platform::kWaveNoMemory,
                                false, "output: not enough memory for the sound device"},
                    DeviceFault{"write in the middle", platform::WaveCall::kWrite,
                                platform::kWaveNoMemory, true,
                                "output: not enough memory for the sound device"},
                    DeviceFault{"reclaim in the middle", platform::WaveCall::kUnprepare,
                                platform::kWaveInvalidParameter, true,
                                "output: invalid parameter for the sound device"},
                    DeviceFault{"close", platform::WaveCall::kClose, platform::kWaveError, false,
                                "audio: sound device failure"}),
    test::CaseName());

// A device that really stops: SDL's disk driver stops its device when a write fails (the
// stand-in for a device unplugged) and goes on calling back into nothing. The player says
// so and ends, at the start and in the middle; so does `raved3 play`, whose status is 1.
TEST(StoppedDevice, IsReportedAtTheStartAndInTheMiddleOfPlayback) {
  TempDir dir;
  const std::string stopped = "sound device failure (SDL: the device stopped working)";
  struct Case {
    const char* what;
    std::string capture;
    std::optional<std::size_t> limit;  // on the size of the files the program writes
  };
  const Case cases[] = {
      {"full from the start", "/dev/full", std::nullopt},
      {"full after a second", dir.file("capture.raw"), 200000},
  };
  // The control's engine is extracted beforehand, so that the limit cannot stop that.
  ASSERT_EQ(test::run_program({"devices"}, disk_device(dir, "/dev/null")).status, 0);
  for (const Case& c : cases) {
    for (const std::string command : {"decode", "play"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + command);
      fs::remove(dir.file("capture.raw"));
      const test::EnvChanges env = disk_device(dir, c.capture);
      const auto began = Clock::now();
      const RunResult r = c.limit ? test::run_program_limited(*c.limit, {command, long_tune()}, env)
                                  : test::run_program({command, long_tune()}, env);
      // Under a limit both streams hold everything the program said.
      const std::string said = c.limit ? r.out : r.out + r.err;
      EXPECT_LT(Clock::now() - began, 8s) << "played on after the device stopped";
      if (command == "decode") {
        EXPECT_EQ(r.status, 4) << describe(r);
        EXPECT_THAT(said, HasSubstr("output: " + stopped));
      } else {
        // The control's result, without the player's id.
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_THAT(said, HasSubstr("raved3 play: " + long_tune() + ": playback failed\n  " +
                                    stopped + "\n"));
        EXPECT_THAT(said, Not(HasSubstr("Finished")));
        EXPECT_THAT(said, Not(HasSubstr("output: "))) << "the engine's lines without -v";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// The input changes under a playback: `raved3 play`, through the control and the engine
// library, into SDL's disk driver.

// The bytes from the first that is not zero, and the capture's up to its last such byte:
// the sound without the silence around it.
Bytes from_first_sound(const Bytes& b) {
  return Bytes(std::find_if(b.begin(), b.end(), [](auto x) { return x != 0; }), b.end());
}
Bytes sound_of(const std::string& capture) {
  Bytes b = from_first_sound(test::read_file(capture));
  b.erase(std::find_if(b.rbegin(), b.rend(), [](auto x) { return x != 0; }).base(), b.end());
  return b;
}

TEST(ChangingInput, APlaybackEndsCleanlyWhateverHappensToItsFile) {
  TempDir dir;
  const std::string reference_wav = dir.file("reference.wav");
  const Bytes reference =
      from_first_sound(test::decode_to_wav(long_tune(), reference_wav, {"-q"}).data);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool whole;  // the whole sound is still played
  };
  const Case cases[] = {
      {"cut to nothing", [](const std::string& f) { fs::resize_file(f, 0); }, false},
      {"cut to a tenth", [](const std::string& f) { fs::resize_file(f, fs::file_size(f) / 10); },
       false},
      {"deleted", [](const std::string& f) { fs::remove(f); }, true},
      {"replaced by another file",
       [&](const std::string& f) {
         test::write_file(f + ".new", test::read_file(test::fixture("layer3_mono")));
         fs::rename(f + ".new", f);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file("playing.mp3"), capture = dir.file("capture.raw");
    fs::remove(capture);
    fs::copy_file(long_tune(), file, fs::copy_options::overwrite_existing);
    auto play = std::async(std::launch::async, [&] {
      return test::run_program({"play", file}, disk_device(dir, capture));
    });
    // A second of sound has reached the device: the player has read a little of the file.
    const bool playing = wait_until(
        [&] {
          std::error_code error;
          return fs::file_size(capture, error) > 176400 && !error;
        },
        30s);
    if (playing) c.change(file);
    const bool ended = play.wait_for(60s) == std::future_status::ready;
    ASSERT_TRUE(ended) << "the playback did not end";
    const RunResult r = play.get();
    ASSERT_TRUE(playing) << describe(r);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_THAT(r.out, testing::EndsWith("Finished\n"));
    const Bytes sound = sound_of(capture);
    if (c.whole) {
      EXPECT_TRUE(sound.size() <= reference.size() &&
                  std::equal(sound.begin(), sound.end(), reference.begin()) &&
                  reference.size() - sound.size() < 4096)
          << sound.size() << " bytes played of " << reference.size();
    } else {
      EXPECT_GT(sound.size(), 176400u);
      EXPECT_LT(sound.size(), reference.size() / 2) << "played on after the file was cut";
      EXPECT_TRUE(std::equal(sound.begin(), sound.end(), reference.begin()))
          << "what was played is the start of the sound";
    }
  }
}

// ---------------------------------------------------------------------------------------
// A Xing header that claims 2^32 - 1 frames, queried while its session holds.

TEST(ForgedLength, QueriesOfAXingClaimSaturateAndStayWellFormed) {
  TempDir dir;
  Bytes bytes = test::read_file(test::fixture("xing_vbr"));
  const std::string magic = "Xing";
  const auto at = std::search(bytes.begin(), bytes.end(), magic.begin(), magic.end());
  ASSERT_NE(at, bytes.end());
  std::fill(at + 8, at + 16, 0xFF);  // the frame and byte counts
  const std::string file = dir.file("claims.mp3");
  test::write_file(file, bytes);

  const ScopedEnv device = test::dummy_audio();
  TestEngine e;
  const std::uint64_t session = start_session(e, file, engine::kRequestHold);
  const engine::PlayerState& s = e.state;
  ASSERT_TRUE(wait_until([&] { return engine::stream_samplerate(s) == 44100; }, 30s));

  EXPECT_EQ(engine::length_milliseconds(s), INT32_MAX)
      << "112 million seconds, saturated in milliseconds";
  EXPECT_EQ(engine::length_seconds(s), INT32_MAX / 1000);
  EXPECT_EQ(engine::has_xing_length(s), 1);
  char text[16] = {};
  engine::write_length(s, text);
  EXPECT_THAT(std::string(text), testing::MatchesRegex("[0-9][0-9]:[0-5][0-9]:[0-5][0-9]"));
  const std::int32_t percent = engine::elapsed_percent(s, e.rebase);
  EXPECT_GE(percent, 0);
  EXPECT_LE(percent, 100);
  EXPECT_GE(e.seek_to_percent(50), 0);
  e.seek_to_offset(0);

  e.close();
  EXPECT_TRUE(wait_until([&] { return idle(e); }, 30s));
  EXPECT_EQ(e.log().result(session).outcome, Outcome::kClosed);
  EXPECT_THAT(session_log(e, session), Not(HasSubstr("output: ")));
}

// ---------------------------------------------------------------------------------------
// The engine file changes while the control has the engine loaded.

using namespace raved3::control;
using test::ManualHost;

Bytes image() {
  const auto bytes = EngineResource(1);
  return Bytes(bytes.begin(), bytes.end());
}

std::int32_t status(ManualHost& host) { return EngineCallStrings(host, "bstatus", "test", "", ""); }

// A playback of the loaded engine, into SDL's dummy driver; answers once it plays.
bool start_playback(ManualHost& host, const std::string& file) {
  EngineCallNumbers(host, "setcontrolplayer", 0, 0, 0);
  EngineCallStrings(host, "test1", file, "argumento--1", "argumento--2");
  EngineCallStrings(host, "test2", "argumento--3", "no1", "no2");
  EngineCallNumbers(host, "test3", 2, 0, 0);
  return wait_until([&] { return EngineCallStrings(host, "samplerate", "test", "", "") != 0; },
                    30s);
}

TEST(EngineFile, ReplacedOrDeletedWhileLoadedTheLoadedEngineGoesOnAndTheNextLoadExtractsAgain) {
  const test::PrivateTmp tmp;
  const ScopedEnv device = test::dummy_audio();
  const std::string engine_file = tmp.engine_file();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"replaced by other bytes under its name",
       [&] {
         Bytes other = image();
         other.resize(other.size() / 2);  // a broken library, as another version might be
         test::write_file(engine_file + ".new", other);
         fs::rename(engine_file + ".new", engine_file);
       }},
      {"deleted", [&] { fs::remove(engine_file); }},
      {"replaced by a directory",
       [&] {
         fs::remove(engine_file);
         fs::create_directory(engine_file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualHost host;
    LoadEngineDll(host);
    ASSERT_TRUE(EngineLoaded());
    ASSERT_TRUE(start_playback(host, long_tune()));
    c.change();
    // The loaded engine goes on: its session plays and its commands answer.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(status(host), 1);
    EXPECT_EQ(EngineCallStrings(host, "layer", "test", "", ""), 2);
    EXPECT_EQ(EngineCallStrings(host, "samplerate", "test", "", ""), 44100);
    EngineCallStrings(host, "bclose", "test", "", "");
    EXPECT_TRUE(wait_until([&] { return status(host) == 0; }, 30s));
    FreeEngineDll();

    if (fs::is_directory(engine_file)) {
      // Not a file the control can replace: refused with its documented error.
      try {
        LoadEngineDll(host);
        ADD_FAILURE() << "loaded in spite of a directory in place of the engine";
      } catch (const raved3::control::ControlError& e) {
        EXPECT_EQ(e.number(), 5001);
        EXPECT_THAT(e.cause(), HasSubstr(engine_file));
      }
      EXPECT_FALSE(EngineLoaded());
      fs::remove(engine_file);
      LoadEngineDll(host);  // and all is well once it is gone
    } else {
      LoadEngineDll(host);
    }
    ASSERT_TRUE(EngineLoaded());
    EXPECT_TRUE(test::read_file(engine_file) == image()) << "not extracted again";
    EXPECT_TRUE(start_playback(host, test::fixture("layer3_mono")));
    EXPECT_TRUE(wait_until([&] { return status(host) == 0; }, 30s));
    FreeEngineDll();
    EXPECT_TRUE(host.messages.empty()) << host.messages.front();
  }
}

// Child side: an ordinary user's engine file made unreadable while the engine is loaded.
// What went wrong goes to standard output.
int unreadable_engine(const std::string& dir) {
  if (setgid(65534) != 0 || setuid(65534) != 0) return 77;
  setenv("TMPDIR", dir.c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::string engine_file = dir + "/DAVEvevuded/vadir3120.zrq";
  ManualHost host;
  test::ChildReport report;
  return report.run([&] {
    LoadEngineDll(host);
    report.check(EngineLoaded(), "the engine did not load");
    report.check(start_playback(host, long_tune()), "no playback");
    report.check(chmod(engine_file.c_str(), 0) == 0, "chmod");
    report.check(access(engine_file.c_str(), R_OK) != 0, "the file is still readable");
    report.check(EngineCallStrings(host, "layer", "test", "", "") == 2,
                 "the loaded engine stopped");
    EngineCallStrings(host, "bclose", "test", "", "");
    report.check(wait_until([&] { return status(host) == 0; }, 30s), "the playback did not end");
    FreeEngineDll();
    try {
      LoadEngineDll(host);
      report.check(false, "loaded an unreadable engine file");
    } catch (const raved3::control::ControlError& e) {
      report.check(e.number() == 5001, "error " + std::to_string(e.number()));
      report.check(e.cause() == engine_file + ": Permission denied", "cause " + e.cause());
    }
    report.check(!EngineLoaded(), "counts as loaded");
    report.check(chmod(engine_file.c_str(), 0700) == 0, "chmod back");
    LoadEngineDll(host);
    report.check(EngineLoaded(), "no load once readable again");
    FreeEngineDll();
    report.check(host.messages.empty(), "a message box");
  });
}

TEST(EngineFile, MadeUnreadableWhileLoadedTheNextLoadReportsTheDocumentedError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  // Under /tmp, which every user can pass through: a private TMPDIR (mode 0700) would keep
  // the ordinary user out before the test begins.
  const ScopedEnv public_tmp({{"TMPDIR", "/tmp"}});
  TempDir tmp;
  const std::string dir = tmp.file("nobody");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const RunResult child = test::spawn_self({"--unreadable-engine", dir});
  if (child.status == 77) GTEST_SKIP() << "cannot become an ordinary user";
  EXPECT_EQ(child.status, 0) << describe(child);
}

}  // namespace

int main(int argc, char** argv) {
  return raved3::test::tests_or_child(argc, argv, "--unreadable-engine", 1,
                                      [](const auto& args) { return unreadable_engine(args[0]); });
}
