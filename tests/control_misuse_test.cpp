// Class RAVED3 in the hands of hosts that do awkward things: methods called from inside its
// own events, two controls on one thread, controls on two threads, a thousand starts in a
// row, and destruction in the middle of a session. Whatever the host does, its process must
// live, never hang, and see the outcome it was promised.
//
// Every test gets its own $TMPDIR, so the extracted engine's path is this test's own and shows
// in /proc/self/maps exactly while the library is loaded. Sound goes to SDL's disk driver
// (without its real-time pace where only the end of a playback matters) or its dummy driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "raved3/raved3.hpp"
#include "support/event_loop_runs.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace test = raved3::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using raved3::EventLoop;
using raved3::RAVED3;
using test::ScopedEnv;

// ---------------------------------------------------------------------------------------
// The process as the kernel sees it

std::size_t entries_in(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}
std::size_t open_descriptors() { return entries_in("/proc/self/fd"); }
std::size_t threads() { return entries_in("/proc/self/task"); }

// ---------------------------------------------------------------------------------------
// Running a loop

using test::run_for;
using test::run_until;

using test::seconds_since;
using test::wait_until;

// ---------------------------------------------------------------------------------------
// Events and starts

using test::Events;
using test::kEmptyInput;
using test::kInvalidInput;
using test::name_of;
using test::Start;
using test::start;

// A conversion the control wrote whole: its sizes agree with each other and with the file.
::testing::AssertionResult whole_wav(const std::string& path, std::uint32_t data_size) {
  try {
    const test::Wav wav = test::read_wav(path);
    const auto file_size = fs::file_size(path);
    if (wav.data_size != data_size || wav.riff_size != data_size + 36 ||
        file_size != data_size + 44)
      return ::testing::AssertionFailure()
             << path << ": data " << wav.data_size << ", RIFF " << wav.riff_size << ", file "
             << file_size << "; a whole conversion has data " << data_size;
    return ::testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
}

// ---------------------------------------------------------------------------------------
// The common set-up

class ControlMisuse : public ::testing::Test {
 protected:
  // Made before $TMPDIR moves, so the fixture folder outlives this test's own.
  const std::string mp3_ = test::fixture("layer3_stereo");
  test::PrivateTmp tmp_;
  // Played as fast as the disk takes it; tests that need a session to last set the pace.
  ScopedEnv audio_ = test::disk_audio(tmp_.file("capture.raw"), 0);

  // The data size of a whole conversion of mp3, as `raved3 decode` writes it.
  static std::uint32_t whole_conversion(const std::string& mp3) {
    static std::map<std::string, std::uint32_t> sizes;
    if (const auto known = sizes.find(mp3); known != sizes.end()) return known->second;
    test::TempDir dir;
    return sizes[mp3] = test::decode_to_wav(mp3, dir.file("reference.wav"), {"-q"}).data_size;
  }

  // The surviving session ends on its own: its control's one Finished, and a conversion's
  // whole file.
  static void expect_it_ends_alone(EventLoop& loop, const Events& events, Start kind,
                                   const std::string& out, const std::string& converting) {
    EXPECT_TRUE(run_until(loop, 20s, [&] { return events.finished() >= 1; }));
    run_for(loop, 200ms);
    EXPECT_EQ(events.seen, std::vector<std::string>{"Finished"});
    if (kind == Start::Convert) {
      EXPECT_TRUE(whole_wav(out, whole_conversion(converting)));
    }
  }

  // The fixture repeated: a stream of repeats x 1.2 s, for sessions that must still run a
  // while after they started (a conversion takes about 2 ms per repeat).
  std::string long_mp3(int repeats) const {
    return test::repeated_file(mp3_, repeats,
                               tmp_.file("long-" + std::to_string(repeats) + ".mp3"));
  }
};

// ---------------------------------------------------------------------------------------
// Methods called from inside the events

enum class Trigger {
  PlayedToEnd,
  ConversionEnded,
  RejectedStartFinished,
  RejectedStartErrorCode,
  PlaybackLogLine
};
enum class Action { Play, Open, Convert, Close };
enum class Handler { Finished, ErrorCode, Log };

// A handler of Finished, ErrorCode or Log starts another file, closes, or converts. A start
// from Log ends the session that was speaking without a Finished of its own. (control_test
// covers a playback or conversion started when a conversion ends, and destruction from the
// handlers of a rejected start, of a playback's end and of a conversion's end.)
TEST_F(ControlMisuse, HandlersMayStartCloseOrConvert) {
  struct Case {
    Trigger trigger;
    Action action;
  };
  const Case cases[] = {
      {Trigger::PlayedToEnd, Action::Play},
      {Trigger::PlayedToEnd, Action::Open},
      {Trigger::PlayedToEnd, Action::Convert},
      {Trigger::PlayedToEnd, Action::Close},
      {Trigger::ConversionEnded, Action::Open},
      {Trigger::ConversionEnded, Action::Close},
      {Trigger::RejectedStartFinished, Action::Play},
      {Trigger::RejectedStartFinished, Action::Open},
      {Trigger::RejectedStartFinished, Action::Convert},
      {Trigger::RejectedStartFinished, Action::Close},
      {Trigger::RejectedStartErrorCode, Action::Play},
      {Trigger::RejectedStartErrorCode, Action::Open},
      {Trigger::RejectedStartErrorCode, Action::Convert},
      {Trigger::RejectedStartErrorCode, Action::Close},
      {Trigger::PlaybackLogLine, Action::Play},
      {Trigger::PlaybackLogLine, Action::Open},
      {Trigger::PlaybackLogLine, Action::Convert},
      {Trigger::PlaybackLogLine, Action::Close},
  };
  const char* trigger_names[] = {"Finished of a playback", "Finished of a conversion",
                                 "Finished of a rejected start", "ErrorCode of a rejected start",
                                 "Log of a playback"};
  const char* action_names[] = {"PlayMP3", "OpenMP3", "ConvertMP3ToWav", "CloseMP3"};
  const std::uint32_t whole = whole_conversion(mp3_);

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(trigger_names[int(c.trigger)]) + " -> " + action_names[int(c.action)]);
    const std::string out = tmp_.file("nested.wav");
    fs::remove(out);
    EventLoop loop;
    RAVED3 control(loop);
    Events events;
    bool acted = false;
    auto act = [&] {
      acted = true;
      switch (c.action) {
        case Action::Play: control.PlayMP3(mp3_); break;
        case Action::Open: control.OpenMP3(mp3_); break;
        case Action::Convert: control.ConvertMP3ToWav(mp3_, out); break;
        case Action::Close: control.CloseMP3(); break;
      }
    };
    const Handler acting = c.trigger == Trigger::RejectedStartErrorCode ? Handler::ErrorCode
                           : c.trigger == Trigger::PlaybackLogLine      ? Handler::Log
                                                                        : Handler::Finished;
    auto act_in = [&](Handler handler) {
      if (!acted && handler == acting) act();
    };
    control.Finished = [&] {
      events.record_finished();
      act_in(Handler::Finished);
    };
    control.ErrorCode = [&](std::int32_t& number, std::string& description) {
      events.record_error(number, description);
      act_in(Handler::ErrorCode);
    };
    control.Log = [&](const std::string&) { act_in(Handler::Log); };

    std::vector<std::string> expected;
    switch (c.trigger) {
      case Trigger::PlayedToEnd:
        control.PlayMP3(mp3_);
        expected = {"Finished"};
        break;
      case Trigger::ConversionEnded:
        control.ConvertMP3ToWav(mp3_, tmp_.file("first.wav"));
        expected = {"Finished"};
        break;
      case Trigger::RejectedStartFinished:
        control.PlayMP3("");
        expected = {"Finished", kEmptyInput};
        break;
      case Trigger::RejectedStartErrorCode:
        control.PlayMP3(tmp_.file("missing.mp3"));
        expected = {"Finished", kInvalidInput};
        break;
      case Trigger::PlaybackLogLine:
        control.PlayMP3(mp3_);
        break;
    }
    ASSERT_TRUE(run_until(loop, 20s, [&] { return acted; })) << "the trigger never came";

    switch (c.action) {
      case Action::Play:
      case Action::Convert:
        // The nested start runs to its own end and reports it once.
        expected.push_back("Finished");
        EXPECT_TRUE(run_until(loop, 20s, [&] { return events.seen.size() >= expected.size(); }));
        run_for(loop, 150ms);
        EXPECT_EQ(events.seen, expected);
        EXPECT_FALSE(control.GetStatusMP3());
        if (c.action == Action::Convert) {
          EXPECT_TRUE(whole_wav(out, whole));
        }
        break;
      case Action::Open:
        // Held until the host closes it, and then reported once.
        run_for(loop, 250ms);
        EXPECT_EQ(events.seen, expected);
        EXPECT_TRUE(control.GetStatusMP3()) << "the nested OpenMP3 is not held";
        control.CloseMP3();
        expected.push_back("Finished");
        EXPECT_TRUE(run_until(loop, 10s, [&] { return events.seen.size() >= expected.size(); }));
        run_for(loop, 150ms);
        EXPECT_EQ(events.seen, expected);
        break;
      case Action::Close:
        // A close from Log ends the session that speaks, and its end is reported later.
        if (c.trigger == Trigger::PlaybackLogLine) expected.push_back("Finished");
        EXPECT_TRUE(run_until(loop, 10s, [&] { return events.seen.size() >= expected.size(); }));
        run_for(loop, 150ms);
        EXPECT_EQ(events.seen, expected);
        EXPECT_FALSE(control.GetStatusMP3());
        break;
    }
  }
  EXPECT_FALSE(tmp_.engine_loaded()) << "a session was left running";
}

// A handler that destroys the control goes on using what it captured: the handler being run
// must outlive the control that held it.
TEST_F(ControlMisuse, HandlerKeepsItsCapturesAfterDestroyingTheControl) {
  struct Case {
    const char* what;
    Handler in;
    std::function<void(RAVED3&)> begin;
  };
  const Case cases[] = {
      {"Finished of a rejected start", Handler::Finished, [](RAVED3& c) { c.PlayMP3(""); }},
      {"ErrorCode of a rejected start", Handler::ErrorCode,
       [&](RAVED3& c) { c.PlayMP3(tmp_.file("missing.mp3")); }},
      {"Finished of a playback", Handler::Finished, [&](RAVED3& c) { c.PlayMP3(mp3_); }},
      {"Log of a playback", Handler::Log, [&](RAVED3& c) { c.PlayMP3(mp3_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventLoop loop;
    auto control = std::make_unique<RAVED3>(loop);
    std::vector<std::string> notes;
    // Larger than any small-object buffer: the capture lives in the handler's own storage.
    const std::string note(200, 'n');
    auto destroy_then_note = [&control, &notes, note] {
      control.reset();
      notes.push_back(note);
    };
    switch (c.in) {
      case Handler::Finished: control->Finished = destroy_then_note; break;
      case Handler::ErrorCode:
        control->ErrorCode = [destroy_then_note](std::int32_t&, std::string&) {
          destroy_then_note();
        };
        break;
      case Handler::Log:
        control->Log = [destroy_then_note](const std::string&) { destroy_then_note(); };
        break;
    }
    c.begin(*control);
    EXPECT_TRUE(run_until(loop, 10s, [&] { return control == nullptr; }));
    EXPECT_EQ(notes, std::vector<std::string>{note});
    run_for(loop, 150ms);
  }
  EXPECT_FALSE(tmp_.engine_loaded());
}

// Work the host queued (a user's click) runs inside a start's wait for the previous session
// and starts a held session there. The waiting start must still return, and its own file
// must be what plays afterwards, not the held one.
TEST_F(ControlMisuse, StartMadeInsideAnotherStartsWaitDoesNotHoldItForever) {
  const std::string converting = long_mp3(80);
  EventLoop loop;
  RAVED3 control(loop);
  Events events;
  events.watch(control);

  // Should the start hang all the same, a second thread closes the engine's session after a
  // while, so the test fails instead of hanging.
  std::atomic<bool> returned = false;
  std::thread watchdog([&] {
    if (wait_until([&] { return returned.load(); }, 30s)) return;
    EventLoop other_loop;
    RAVED3 other(other_loop);
    other.CloseMP3();
  });

  const std::string converted = tmp_.file("converted.wav");
  control.ConvertMP3ToWav(converting, converted);  // bclose cannot end it
  bool posted_ran_inside = false;
  loop.post([&] {
    posted_ran_inside = !returned;
    control.OpenMP3(mp3_);
  });
  const auto began = Clock::now();
  control.PlayMP3(mp3_);
  returned = true;
  watchdog.join();
  const double took = seconds_since(began);

  EXPECT_TRUE(posted_ran_inside) << "the conversion ended before PlayMP3 had to wait";
  EXPECT_LT(took, 20.0) << "PlayMP3 waited for the held session it did not start";
  // What plays now is PlayMP3's file: it ends by itself.
  EXPECT_TRUE(run_until(loop, 10s, [&] { return !control.GetStatusMP3(); }))
      << "the held session is what runs";
  EXPECT_TRUE(run_until(loop, 2s, [&] { return events.finished() >= 1; }));
  run_for(loop, 150ms);
  for (const std::string& event : events.seen) EXPECT_EQ(event, "Finished");
  EXPECT_LE(events.finished(), 3u);
  EXPECT_TRUE(whole_wav(converted, whole_conversion(converting))) << "the closes cut it short";
}

// ---------------------------------------------------------------------------------------
// Two controls on one thread

// The thread's controls share one engine, which runs one session at a time: a start closes
// the session another control started (a conversion cannot be closed, so the start waits for
// it). Each control still reports its own start's end exactly once, hears only the lines of
// its own session and tells how that one ended.
TEST_F(ControlMisuse, TwoControlsOnOneThreadEachReportTheirOwnEnd) {
  const std::string tagged = test::fixture("id3v2_start");  // the first control's file
  const std::string title = "     Title: Opening Tag";
  const std::uint32_t whole_tagged = whole_conversion(tagged), whole = whole_conversion(mp3_);
  struct Case {
    Start first, second;
  };
  const Case cases[] = {{Start::Play, Start::Play},    {Start::Play, Start::Convert},
                        {Start::Open, Start::Play},    {Start::Open, Start::Convert},
                        {Start::Convert, Start::Play}, {Start::Convert, Start::Convert}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.first)) + " then " + name_of(c.second));
    const std::string out_a = tmp_.file("a.wav"), out_b = tmp_.file("b.wav");
    fs::remove(out_a);
    fs::remove(out_b);
    EventLoop loop;
    RAVED3 a(loop), b(loop);
    Events events_a, events_b;
    events_a.watch(a);
    events_b.watch(b);
    start(a, c.first, tagged, out_a);
    start(b, c.second, mp3_, out_b);
    EXPECT_TRUE(
        run_until(loop, 20s, [&] { return events_a.finished() >= 1 && events_b.finished() >= 1; }));
    run_for(loop, 150ms);
    EXPECT_EQ(events_a.seen, std::vector<std::string>{"Finished"});
    EXPECT_EQ(events_b.seen, std::vector<std::string>{"Finished"});
    EXPECT_FALSE(a.GetStatusMP3());
    // A held file is closed by the second start, a conversion waited for; a playback on the
    // unpaced device may have been decoded whole before the second start came.
    const bool a_converted = c.first == Start::Convert;
    const std::string a_outcome = raved3::OutcomeName(a.GetLastResult().outcome);
    if (c.first == Start::Play) {
      EXPECT_TRUE(a_outcome == "closed" || a_outcome == "finished") << a_outcome;
    } else {
      EXPECT_EQ(a_outcome, a_converted ? "finished" : "closed");
    }
    EXPECT_STREQ(raved3::OutcomeName(b.GetLastResult().outcome), "finished");
    EXPECT_EQ(std::count(events_b.lines.begin(), events_b.lines.end(), title), 0)
        << "the other control's line";
    EXPECT_TRUE(!events_b.lines.empty() &&
                events_b.lines.back().find(" frames decoded (") != std::string::npos)
        << "the second control did not hear its summary";
    if (a_converted) {
      EXPECT_EQ(std::count(events_a.lines.begin(), events_a.lines.end(), title), 1);
      EXPECT_TRUE(whole_wav(out_a, whole_tagged));
    }
    if (c.second == Start::Convert) {
      EXPECT_TRUE(whole_wav(out_b, whole));
    }
  }
  EXPECT_FALSE(tmp_.engine_loaded());
}

// ---------------------------------------------------------------------------------------
// Controls on two threads

// Each thread has its own loop and control; they start at the same moment. The engine is one
// per process, so the sessions take turns, but every start gets its own Finished and every
// conversion writes its own whole file from its own input.
TEST_F(ControlMisuse, ControlsOnTwoThreadsTakeTurnsAndReportTheirOwnEnds) {
  const std::uint32_t whole = whole_conversion(mp3_);
  const std::string other_mp3 = test::fixture("layer3_mono");
  const std::uint32_t whole_other = whole_conversion(other_mp3);
  struct Case {
    Start first, second;
  };
  const Case cases[] = {{Start::Play, Start::Play},
                        {Start::Play, Start::Convert},
                        {Start::Convert, Start::Convert},
                        {Start::Open, Start::Convert}};
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(name_of(c.first)) + " beside " + name_of(c.second) + ", round " +
                   std::to_string(round));
      struct Side {
        Start kind;
        std::string mp3, out;
        std::vector<std::string> events;
        bool status_after = true;
        std::string failure;
      };
      Side sides[2] = {{c.first, mp3_, tmp_.file("one.wav"), {}, true, {}},
                       {c.second, other_mp3, tmp_.file("two.wav"), {}, true, {}}};
      for (Side& side : sides) fs::remove(side.out);

      std::mutex mutex;
      std::condition_variable ready;
      int waiting = 0;
      auto run_side = [&](Side& side) {
        try {
          EventLoop loop;
          RAVED3 control(loop);
          Events events;
          events.watch(control);
          EXPECT_FALSE(control.GetStatusMP3());  // loads the engine on this thread
          {
            std::unique_lock lock(mutex);
            ++waiting;
            ready.notify_all();
            ready.wait(lock, [&] { return waiting == 2; });
          }
          start(control, side.kind, side.mp3, side.out);
          if (side.kind == Start::Open) {
            // Held until the other side's start closes it; started after the other side's
            // conversion, it holds until its host closes it.
            if (!run_until(loop, 1500ms, [&] { return events.finished() >= 1; }))
              control.CloseMP3();
          }
          EXPECT_TRUE(run_until(loop, 20s, [&] { return events.finished() >= 1; }));
          run_for(loop, 150ms);
          side.events = events.seen;
          side.status_after = control.GetStatusMP3();
        } catch (const std::exception& e) {
          side.failure = e.what();
        }
      };
      std::thread one(run_side, std::ref(sides[0])), two(run_side, std::ref(sides[1]));
      one.join();
      two.join();

      for (const Side& side : sides) {
        SCOPED_TRACE(name_of(side.kind));
        EXPECT_EQ(side.failure, "");
        EXPECT_EQ(side.events, std::vector<std::string>{"Finished"});
      }
      for (const Side& side : sides) {
        if (side.kind == Start::Convert) {
          EXPECT_TRUE(whole_wav(side.out, side.mp3 == mp3_ ? whole : whole_other));
        }
      }
    }
  }
  EXPECT_FALSE(tmp_.engine_loaded());
}

// Destroying another control leaves the session this control started alone: it goes on to
// its end and reports it. Another control of this thread drops only its share of the
// thread's engine; one of another thread, which sees this session, only that thread's hold.
TEST_F(ControlMisuse, DestroyingAnotherControlLeavesThisControlsSession) {
  const ScopedEnv paced = test::disk_audio(tmp_.file("paced.raw"));  // real time
  const std::string converting = long_mp3(60);
  struct Case {
    Start kind;
    bool on_another_thread;
  };
  const Case cases[] = {{Start::Play, false},
                        {Start::Open, false},
                        {Start::Convert, false},
                        {Start::Play, true},
                        {Start::Convert, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.kind)) +
                 (c.on_another_thread ? ", the other on another thread" : ", both on this thread"));
    const std::string out = tmp_.file("survivor.wav");
    fs::remove(out);
    EventLoop loop;
    RAVED3 survivor(loop);
    Events events;
    events.watch(survivor);
    auto other = c.on_another_thread ? nullptr : std::make_unique<RAVED3>(loop);
    if (other) {
      EXPECT_FALSE(other->GetStatusMP3());  // it uses the engine too
    }
    start(survivor, c.kind, c.kind == Start::Convert ? converting : mp3_, out);
    ASSERT_TRUE(run_until(loop, 10s, [&] { return survivor.GetSampleRate() != 0; }));

    double took = 0;
    auto destroy = [&](std::unique_ptr<RAVED3>& control) {
      const auto began = Clock::now();
      control.reset();
      took = seconds_since(began);
    };
    if (other) {
      destroy(other);
    } else {
      std::thread([&] {
        EventLoop other_loop;
        auto elsewhere = std::make_unique<RAVED3>(other_loop);
        EXPECT_TRUE(elsewhere->GetStatusMP3()) << "it sees this thread's session";
        destroy(elsewhere);
      }).join();
    }
    EXPECT_LT(took, 1.0) << "destroying an idle control waited";
    EXPECT_TRUE(survivor.GetStatusMP3()) << "the other control's destruction ended the session";

    if (c.kind == Start::Open) survivor.ResumeMP3();
    expect_it_ends_alone(loop, events, c.kind, out, converting);
  }
  EXPECT_FALSE(tmp_.engine_loaded());
}

// ---------------------------------------------------------------------------------------
// A thousand starts and closes

// Every start's session is closed at once (a conversion cannot be closed and runs its short
// file to the end); the next start waits for it. Descriptors and threads are counted after a
// warm-up, so that what SDL and the loader keep for the life of the process is in the base.
// The warm-up plays the file to its end first: a start closed at once may never open the
// sound device, and the first open connects SDL to the session and system buses where they
// run, for the life of the process.
TEST_F(ControlMisuse, AThousandStartCloseCyclesLeaveNothingBehind) {
  const ScopedEnv device = test::dummy_audio();
  EventLoop loop;
  RAVED3 control(loop);
  Events played;
  played.watch(control);
  control.PlayMP3(mp3_);
  ASSERT_TRUE(run_until(loop, 10s, [&] { return played.finished() == 1; }));
  Events events;
  events.watch(control);
  const std::string out = tmp_.file("cycle.wav");
  const Start kinds[] = {Start::Play, Start::Open, Start::Convert};
  auto cycles = [&](int count) {
    for (int i = 0; i < count; ++i) {
      start(control, kinds[i % 3], mp3_, out);
      control.CloseMP3();
    }
    EXPECT_TRUE(run_until(loop, 10s, [&] { return !control.GetStatusMP3(); }));
    run_for(loop, 250ms);  // the last end reported, a conversion's unload done
  };

  cycles(30);
  const std::size_t fds_before = open_descriptors(), threads_before = threads();
  const auto began = Clock::now();
  cycles(1000);
  const double took = seconds_since(began);
  const std::size_t fds_after = open_descriptors(), threads_after = threads();
  std::printf(
      "1000 start/close cycles: %.2f s; descriptors %zu -> %zu, threads %zu -> %zu; %zu Finished\n",
      took, fds_before, fds_after, threads_before, threads_after, events.finished());

  EXPECT_LE(fds_after, fds_before) << "descriptors leak";
  // No session thread and no SDL device thread may outlive its session. SDL starts some
  // threads lazily and keeps them for the life of the process (a sound server's main loop,
  // its D-Bus connection); the warm-up lets them start, and the slack of 1 covers one that
  // starts late. Under the dummy driver none has been seen: the counts come out equal.
  EXPECT_LE(threads_after, threads_before + 1) << "threads leak";
  for (const std::string& event : events.seen) EXPECT_EQ(event, "Finished");
  EXPECT_GE(events.finished(), 1u);
  EXPECT_LE(events.finished(), 1031u);
}

// ---------------------------------------------------------------------------------------
// Destroyed in the middle of a session

// The destructor returns at once, the session ends with it, nothing of the engine stays in
// the process, and the host's loop runs on without the control.
TEST_F(ControlMisuse, DestroyedDuringASessionReturnsPromptlyAndLeavesNothingRunning) {
  const ScopedEnv paced = test::disk_audio(tmp_.file("paced.raw"));  // real time
  const std::string converting = long_mp3(1000);  // about 2 s to convert, 20 minutes of audio
  enum class During { Playback, Held, Paused, Conversion };
  const std::pair<During, const char*> cases[] = {{During::Playback, "playback"},
                                                  {During::Held, "held (OpenMP3)"},
                                                  {During::Paused, "paused"},
                                                  {During::Conversion, "conversion"}};
  // A first session, so that what SDL starts once per process is in the base counts.
  {
    EventLoop loop;
    RAVED3 warm(loop);
    warm.PlayMP3(mp3_);
    run_for(loop, 200ms);
  }
  ASSERT_FALSE(tmp_.engine_loaded());
  const std::size_t threads_before = threads();

  for (const auto& [during, what] : cases) {
    SCOPED_TRACE(what);
    const std::string out = tmp_.file("destroyed.wav");
    fs::remove(out);
    EventLoop loop;
    auto control = std::make_unique<RAVED3>(loop);
    Events events;
    events.watch(*control);
    switch (during) {
      case During::Playback: control->PlayMP3(mp3_); break;
      case During::Held: control->OpenMP3(mp3_); break;
      case During::Paused:
        control->PlayMP3(mp3_);
        run_until(loop, 10s, [&] { return control->GetSampleRate() != 0; });
        control->PauseMP3();
        break;
      case During::Conversion: control->ConvertMP3ToWav(converting, out); break;
    }
    ASSERT_TRUE(run_until(loop, 10s, [&] { return control->GetSampleRate() != 0; }));
    run_for(loop, 150ms);
    ASSERT_TRUE(control->GetStatusMP3()) << "the session ended before the test could destroy";

    const auto began = Clock::now();
    control.reset();
    const double took = seconds_since(began);
    std::printf("destroyed during %s: returned in %.1f ms\n", what, took * 1000);
    EXPECT_LT(took, 1.0) << "the destructor did not return promptly";
    EXPECT_FALSE(tmp_.engine_loaded()) << "the engine stayed loaded: its session did not end";
    EXPECT_TRUE(wait_until([&] { return threads() <= threads_before; }, 5s))
        << threads() << " threads, " << threads_before << " before the session";

    run_for(loop, 400ms);  // the control's timer is gone with it
    EXPECT_TRUE(events.seen.empty());
    if (during == During::Conversion) {
      // Cut short, but a file whose header tells its true size.
      try {
        const test::Wav wav = test::read_wav(out);
        EXPECT_EQ(wav.data_size + 44, fs::file_size(out));
        EXPECT_LT(wav.data_size, 1000 * whole_conversion(mp3_) / 2);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

}  // namespace
