// raved3::QtHost beside raved3::EventLoop. The same scenarios of class RAVED3 run on a
// QtHost driven by QCoreApplication::exec and on an EventLoop driven by its run(), and must
// give the same events, in the same order, on the application's own thread. Then the host's
// own services: its timers, process_events, the message box and addresses.
//
// Playback goes to SDL's disk driver in the test's own $TMPDIR. Started with
// --message-box-child, this program instead shows QtHost's message box in a QApplication
// (offscreen) and tells what the box was: the child of the message box test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "raved3/qt.hpp"
#include "raved3/raved3.hpp"
#include "support/event_loop_runs.hpp"
#include "support/host_conformance.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace test = raved3::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using raved3::HostServices;
using Driver = raved3::test::HostDriver;
using raved3::test::HostConformance;
using raved3::RAVED3;
using ::testing::Contains;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::thread::id application_thread;  // where main() made the QCoreApplication

// ---------------------------------------------------------------------------------------
// QtHost with the loop that drives it, QCoreApplication::exec

class QtDriver final : public test::HostDriver {
 public:
  const char* name() const override { return "QtHost"; }
  HostServices& host() override { return host_; }
  // Work still queued when the driver goes is dropped with it.
  void post(std::function<void()> work) override {
    QTimer::singleShot(0, &queue_, std::move(work));
  }
  bool run_until(Clock::duration timeout, const std::function<bool()>& done) override {
    const auto deadline = Clock::now() + timeout;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, [&] {
      if (done() || Clock::now() > deadline) QCoreApplication::exit(0);
    });
    check.start();
    QCoreApplication::exec();
    return done();
  }

 private:
  raved3::QtHost host_;
  QObject queue_;
};

std::unique_ptr<Driver> make_driver(bool qt) {
  if (qt) return std::make_unique<QtDriver>();
  return std::make_unique<test::EventLoopDriver>();
}

// What the control relies on in any host: QtHost as EventLoop.
INSTANTIATE_TEST_SUITE_P(Hosts, HostConformance,
                         ::testing::Values(test::kEventLoop,
                                           test::HostKind{"QtHost", test::make<QtDriver>}),
                         test::HostKindName());

// ---------------------------------------------------------------------------------------
// What a control did on a host

// Everything a run showed, in order: the events with how the session ended at each Finished,
// and how the control's timer ran.
struct Record {
  std::vector<std::string> transcript;  // "Log: ...", "Finished: OUTCOME: TEXT", "ErrorCode ..."
  std::vector<std::string> files;       // what the scenario wrote, for comparison
  int ticks = 0;
  int deepest_tick = 0;  // 1: no tick ever ran inside another
  int late_ticks = 0;    // ticks that began after the session ended and did not report it
  int off_thread = 0;    // events and ticks away from the application's thread
  std::size_t finished() const {
    std::size_t count = 0;
    for (const std::string& entry : transcript) count += entry.starts_with("Finished");
    return count;
  }
};

// The host under test for a control, watching the control's ticks on their way through.
class WatchedHost : public HostServices {
 public:
  WatchedHost(HostServices& host, Record& record) : host_(host), record_(record) {}
  void watch(RAVED3& control) { control_ = &control; }

  TimerId start_timer(int interval_ms, std::function<void()> tick) override {
    return host_.start_timer(interval_ms, [this, tick = std::move(tick)] {
      ++record_.ticks;
      record_.off_thread += std::this_thread::get_id() != application_thread;
      record_.deepest_tick = std::max(record_.deepest_tick, ++depth_);
      // A tick that begins with the session over must report it: Finished at the next tick.
      const std::size_t finished = record_.finished();
      const bool over = control_ != nullptr && !control_->GetStatusMP3();
      tick();
      if (over && record_.finished() == finished) ++record_.late_ticks;
      --depth_;
    });
  }
  void stop_timer(TimerId id) override { host_.stop_timer(id); }
  void process_events() override { host_.process_events(); }
  void message_box(const std::string& title, const std::string& text) override {
    host_.message_box(title, text);
  }
  bool open_url(const std::string& url) override { return host_.open_url(url); }
  void show_about() override { host_.show_about(); }

 private:
  HostServices& host_;
  Record& record_;
  RAVED3* control_ = nullptr;
  int depth_ = 0;
};

// A control on a watched host, its events written into the record.
struct Session {
  Session(Driver& driver, Record& record)
      : driver(driver), record(record), host(driver.host(), record) {
    host.watch(control);
    control.Finished = [this] {
      note();
      const raved3::SessionResult result = control.GetLastResult();
      this->record.transcript.push_back(std::string("Finished: ") +
                                        raved3::OutcomeName(result.outcome) + ": " + result.text);
      if (after_finished) after_finished();
    };
    control.ErrorCode = [this](std::int32_t& number, std::string& description) {
      note();
      this->record.transcript.push_back("ErrorCode " + std::to_string(number) + " '" + description +
                                        "'");
    };
    control.Log = [this](const std::string& line) {
      note();
      this->record.transcript.push_back("Log: " + line);
    };
  }
  void note() { record.off_thread += std::this_thread::get_id() != application_thread; }

  // Runs work from inside the running loop, then the loop until done() holds.
  bool run(std::function<void()> work, const std::function<bool()>& done,
           Clock::duration timeout = 20s) {
    bool ran = false;
    driver.post([&, work = std::move(work)] {
      work();
      ran = true;
    });
    return driver.run_until(timeout, [&] { return ran && done(); });
  }
  bool run_until_finished(std::function<void()> work, std::size_t count = 1) {
    return run(std::move(work), [&] { return record.finished() >= count; });
  }

  Driver& driver;
  Record& record;
  WatchedHost host;
  RAVED3 control{host};
  std::function<void()> after_finished;  // runs inside Finished, after the record
};

// ---------------------------------------------------------------------------------------
// The scenarios

// The engine's summary of a decoded file.
const std::string kSummary =
    "[0-9]+ frames decoded \\([0-9]+:[0-9][0-9]:[0-9][0-9]\\.[0-9]\\), [-+.a-z0-9]+ dB peak "
    "amplitude, [0-9]+ clipped samples";

class SameUnderQt : public ::testing::Test {
 protected:
  const std::string mp3_ = test::fixture("layer3_stereo");
  const std::string tagged_ = test::fixture("id3v2_start");  // its tag shows in Log
  test::PrivateTmp tmp_;
  const std::string capture_ = tmp_.file("capture.raw");
  test::ScopedEnv audio_ = test::disk_audio(capture_);
  const std::string wav_ = tmp_.file("out.wav");

  // Runs scenario on an EventLoop, then on a QtHost; each run is checked by expect, and the
  // two transcripts (each entry through comparable) and written files must be the same.
  void on_both(const std::function<void(Session&)>& scenario,
               const std::function<void(const Record&)>& expect,
               const std::function<std::string(const std::string&)>& comparable = {}) {
    Record records[2];
    for (const bool qt : {false, true}) {
      const auto driver = make_driver(qt);
      SCOPED_TRACE(driver->name());
      fs::remove(wav_);
      Record& record = records[qt];
      {
        Session session(*driver, record);
        scenario(session);
        driver->run_for(350ms);  // a few more ticks: nothing of a session may come after
      }
      EXPECT_EQ(record.off_thread, 0) << "events or ticks away from the application's thread";
      EXPECT_LE(record.deepest_tick, 1) << "a tick ran inside another";
      EXPECT_EQ(record.late_ticks, 0) << "a tick saw the end and did not report it";
      ASSERT_FALSE(record.transcript.empty());
      EXPECT_THAT(record.transcript.back(), Not(StartsWith("Log: ")))
          << "a line came after the session's Finished";
      expect(record);
    }
    if (comparable) {
      for (Record& record : records)
        std::transform(record.transcript.begin(), record.transcript.end(),
                       record.transcript.begin(), comparable);
    }
    EXPECT_EQ(records[1].transcript, records[0].transcript);
    EXPECT_EQ(records[1].files, records[0].files);
  }

  static std::string last_log(const Record& record) {
    for (auto it = record.transcript.rbegin(); it != record.transcript.rend(); ++it)
      if (it->starts_with("Log: ")) return it->substr(5);
    return "";
  }
};

TEST_F(SameUnderQt, PlayedToTheEndFinishesOnceAfterItsLines) {
  on_both(
      [&](Session& s) { ASSERT_TRUE(s.run_until_finished([&] { s.control.PlayMP3(tagged_); })); },
      [&](const Record& r) {
        EXPECT_EQ(r.finished(), 1u);
        EXPECT_THAT(r.transcript, Contains("Log:      Title: Opening Tag"));
        EXPECT_THAT(r.transcript.back(), MatchesRegex("Finished: finished: " + kSummary));
        EXPECT_THAT(last_log(r), MatchesRegex(kSummary)) << "the summary is the last line";
        EXPECT_GT(r.ticks, 5) << "1.2 s of playback, a tick every 100 ms";
      });
}

TEST_F(SameUnderQt, RefusedStartsRaiseFinishedThenErrorCodeAndNoTick) {
  const std::string missing = tmp_.file("missing.mp3");
  struct Case {
    const char* what;
    std::function<void(RAVED3&)> start;
    std::vector<std::string> transcript;
  };
  const Case cases[] = {
      {"no input named",
       [](RAVED3& c) { c.PlayMP3(""); },
       {"Finished: input failed: no input file named", test::kEmptyInput}},
      {"a missing input",
       [&](RAVED3& c) { c.PlayMP3(missing); },
       {"Finished: input failed: " + missing + ": No such file or directory", test::kInvalidInput}},
      {"no destination named",
       [&](RAVED3& c) { c.ConvertMP3ToWav(mp3_, ""); },
       {"Finished: output failed: no destination file named", test::kEmptyOutput}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    on_both([&](Session& s) { ASSERT_TRUE(s.run_until_finished([&] { c.start(s.control); })); },
            [&](const Record& r) {
              EXPECT_EQ(r.transcript, c.transcript);
              EXPECT_EQ(r.ticks, 0) << "a refused start left its timer running";
            });
  }
}

TEST_F(SameUnderQt, CloseDuringPlaybackFinishesAtTheNextTick) {
  const std::string long_mp3 = test::repeated_file(mp3_, 20, tmp_.file("long.mp3"));
  on_both(
      [&](Session& s) {
        ASSERT_TRUE(s.run([&] { s.control.PlayMP3(long_mp3); },
                          [&] { return s.control.GetSampleRate() != 0; }));
        EXPECT_EQ(s.record.finished(), 0u);
        ASSERT_TRUE(s.run_until_finished([&] { s.control.CloseMP3(); }));
      },
      [&](const Record& r) {
        EXPECT_EQ(r.finished(), 1u);
        EXPECT_EQ(r.transcript.back(), "Finished: closed: " + long_mp3 + ": closed by the host");
      },
      // How far the decoder got before the close is a matter of timing.
      [](const std::string& entry) {
        static const std::regex summary(kSummary);
        return std::regex_replace(entry, summary, "(summary)");
      });
}

TEST_F(SameUnderQt, ConversionsFinishWithTheirResult) {
  struct Case {
    const char* what;
    std::string destination;
    std::string finished;  // a pattern
  };
  const Case cases[] = {
      {"to a WAV file", wav_, "Finished: finished: " + kSummary},
      {"to a full disk", "/dev/full",
       "Finished: output failed: /dev/full: fwrite: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raved3::SessionResult after;
    on_both(
        [&](Session& s) {
          ASSERT_TRUE(
              s.run_until_finished([&] { s.control.ConvertMP3ToWav(mp3_, c.destination); }));
          after = s.control.GetLastResult();
          if (fs::is_regular_file(c.destination)) {
            const std::vector<std::uint8_t> bytes = test::read_file(c.destination);
            s.record.files.emplace_back(bytes.begin(), bytes.end());
          }
        },
        [&](const Record& r) {
          EXPECT_EQ(r.finished(), 1u);
          EXPECT_THAT(r.transcript.back(), MatchesRegex(c.finished));
          if (c.destination == wav_) {
            ASSERT_EQ(r.files.size(), 1u);
            EXPECT_GT(r.files[0].size(), 44100u * 4) << "not a second of 16-bit stereo";
          }
          EXPECT_EQ(r.transcript.back(), std::string("Finished: ") +
                                             raved3::OutcomeName(after.outcome) + ": " + after.text)
              << "GetLastResult changed after Finished";
        });
  }
}

// A Finished handler that starts the next session: from the end of a conversion (which
// unloads the engine unless a new session runs), of a playback, and of a refused start,
// whose ErrorCode then comes while the new session already runs.
TEST_F(SameUnderQt, FinishedHandlerStartsTheNextSession) {
  struct Case {
    const char* what;
    std::function<void(Session&)> first, next;
    std::vector<std::string> finished;  // patterns of the Finished and ErrorCode entries
  };
  const Case cases[] = {
      {"a conversion, then a playback",
       [&](Session& s) { s.control.ConvertMP3ToWav(mp3_, wav_); },
       [&](Session& s) { s.control.PlayMP3(mp3_); },
       {"Finished: finished: " + kSummary, "Finished: finished: " + kSummary}},
      {"a playback, then a conversion",
       [&](Session& s) { s.control.PlayMP3(mp3_); },
       [&](Session& s) { s.control.ConvertMP3ToWav(mp3_, wav_); },
       {"Finished: finished: " + kSummary, "Finished: finished: " + kSummary}},
      {"a refused start, then a playback",
       [&](Session& s) { s.control.PlayMP3(""); },
       [&](Session& s) { s.control.PlayMP3(mp3_); },
       {"Finished: input failed: no input file named", test::kEmptyInput,
        "Finished: finished: " + kSummary}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    on_both(
        [&](Session& s) {
          s.after_finished = [&] {
            if (s.record.finished() == 1) c.next(s);
          };
          ASSERT_TRUE(s.run_until_finished([&] { c.first(s); }, 2));
        },
        [&](const Record& r) {
          std::vector<std::string> ends;
          for (const std::string& entry : r.transcript)
            if (!entry.starts_with("Log: ")) ends.push_back(entry);
          ASSERT_EQ(ends.size(), c.finished.size()) << ::testing::PrintToString(ends);
          for (std::size_t i = 0; i < ends.size(); ++i)
            EXPECT_THAT(ends[i], MatchesRegex(c.finished[i]));
        });
  }
}

// ---------------------------------------------------------------------------------------
// QtHost alone

// Qt's desktop services belong to a GUI application; a QCoreApplication host says no.
TEST(QtHost, OpenUrlWithoutAGuiApplicationAnswersFalse) {
  raved3::QtHost host;
  EXPECT_FALSE(host.open_url("https://davevevuded.example/"));
}

TEST(QtHost, MessageBoxIsModalInAWidgetsApplication) {
  const test::RunResult child =
      test::spawn_self({"--message-box-child"}, {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_EQ(child.status, 0) << test::describe(child);
  EXPECT_EQ(child.out,
            "modal: yes\ntitle: ZIR AD3 Udidor ERI 1.2.0\ntext: The engine <b>could not</b> be "
            "loaded\nplain text: yes\n");
}

// The child: QtHost's message box in a QApplication, answered by a timer that reads it.
int message_box_child(int argc, char** argv) {
  QApplication app(argc, argv);
  raved3::QtHost host;
  bool answered = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      std::printf("modal: no\n");
      return;
    }
    answered = true;
    std::printf("modal: yes\ntitle: %s\ntext: %s\nplain text: %s\n",
                box->windowTitle().toStdString().c_str(), box->text().toStdString().c_str(),
                box->textFormat() == Qt::PlainText ? "yes" : "no");
    box->button(QMessageBox::Ok)->click();
  });
  host.message_box("ZIR AD3 Udidor ERI 1.2.0", "The engine <b>could not</b> be loaded");
  std::fflush(stdout);
  return answered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--message-box-child")
    return message_box_child(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  application_thread = std::this_thread::get_id();
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
