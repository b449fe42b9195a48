// raved3::GlibHost on real GLib main contexts: its timers, process_events, message_box and
// open_url; and class RAVED3 over it, which must behave as it does over raved3::EventLoop:
// each of the control's scenarios runs on both hosts, each driven by its own loop
// (g_main_loop_run for GLib), and both must record the same events, all on the thread that
// runs the loop. Playback goes to SDL's disk driver, in a folder of the test's own.
//
// The suite GlibHostOnADisplay starts an Xvfb of its own for the GTK message and about
// dialogs.
//
// Started with --open-url URL, this program instead opens URL through a GlibHost and answers
// 0 when the desktop's handler took it: the child of the open_url test, whose XDG folders
// must be in place before GLib first reads them.
#include "raved3/glib.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "raved3/raved3.hpp"
#include "support/event_loop_runs.hpp"
#include "support/host_conformance.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace test = raved3::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using raved3::GlibHost;
using Driver = raved3::test::HostDriver;
using raved3::test::EventLoopDriver;
using raved3::test::HostConformance;
using raved3::RAVED3;
using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// ---------------------------------------------------------------------------------------
// GLib sources with C++ callbacks

struct SourceDone {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using Source = std::unique_ptr<GSource, SourceDone>;

// Attaches source to context with call as its callback; the answer holds a reference.
GSource* attach(GMainContext* context, GSource* source, std::function<gboolean()> call) {
  using Call = std::function<gboolean()>;
  g_source_set_callback(
      source, [](gpointer data) -> gboolean { return (*static_cast<Call*>(data))(); },
      new Call(std::move(call)), [](gpointer data) { delete static_cast<Call*>(data); });
  g_source_attach(source, context);
  return source;
}

// Iterates context for duration, blocking no longer than 5 ms at a time.
void iterate_for(GMainContext* context, Clock::duration duration) {
  const Source wake{attach(context, g_timeout_source_new(5), [] { return G_SOURCE_CONTINUE; })};
  for (const auto until = Clock::now() + duration; Clock::now() < until;)
    g_main_context_iteration(context, TRUE);
}

// A context of the test's own, released at the end.
struct Context {
  GMainContext* context = g_main_context_new();
  ~Context() { g_main_context_unref(context); }
  operator GMainContext*() const { return context; }
};

// ---------------------------------------------------------------------------------------
// GlibHost with the loop that drives it

// A GlibHost over a context of its own, run by g_main_loop_run.
class GlibDriver final : public test::HostDriver {
 public:
  GlibDriver() : loop_(g_main_loop_new(context_, FALSE)) {}
  ~GlibDriver() override { g_main_loop_unref(loop_); }
  const char* name() const override { return "GlibHost"; }
  raved3::HostServices& host() override { return host_; }
  bool run_until(Clock::duration timeout, const std::function<bool()>& done) override {
    const auto deadline = Clock::now() + timeout;
    const Source check{attach(context_, g_timeout_source_new(5), [&] {
      if (done() || Clock::now() > deadline) g_main_loop_quit(loop_);
      return G_SOURCE_CONTINUE;
    })};
    g_main_loop_run(loop_);
    return done();
  }
  void post(std::function<void()> work) override {
    g_source_unref(attach(context_, g_idle_source_new(), [work = std::move(work)] {
      work();
      return G_SOURCE_REMOVE;
    }));
  }

 private:
  Context context_;
  GMainLoop* loop_;
  GlibHost host_{context_};
};

// What the control relies on in any host: GlibHost as EventLoop.
INSTANTIATE_TEST_SUITE_P(Hosts, HostConformance,
                         ::testing::Values(test::kEventLoop,
                                           test::HostKind{"GlibHost", test::make<GlibDriver>}),
                         test::HostKindName());

// ---------------------------------------------------------------------------------------
// GlibHost's own services

// The context a default-constructed host takes is the thread's default one at that moment.
TEST(GlibHostTimers, TickOnTheContextOfTheHostOnly) {
  struct Case {
    const char* what;
    bool push_own;      // a context of the thread's own is pushed as its default
    bool give_context;  // the host is given the context
  };
  const Case cases[] = {
      {"the thread's default: the global one", false, false},
      {"the thread's default: one it pushed", true, false},
      {"a context given", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Context own;
    if (c.push_own) g_main_context_push_thread_default(own);
    auto host = c.give_context ? std::make_unique<GlibHost>(own) : std::make_unique<GlibHost>();
    GMainContext* const expected = c.push_own || c.give_context ? own.context
                                                                : g_main_context_default();
    GMainContext* const other = expected == own.context ? g_main_context_default() : own.context;
    EXPECT_EQ(host->context(), expected);

    int ticks = 0;
    const auto timer = host->start_timer(5, [&] { ++ticks; });
    iterate_for(other, 60ms);
    EXPECT_EQ(ticks, 0) << "ticked on another context";
    iterate_for(expected, 60ms);
    EXPECT_GT(ticks, 0);
    host->stop_timer(timer);
    if (c.push_own) g_main_context_pop_thread_default(own);
  }
}

TEST(GlibHostEvents, ProcessEventsReturnsThoughASourceIsAlwaysReady) {
  Context context;
  GlibHost host(context);
  int idles = 0;
  const Source busy{attach(context, g_idle_source_new(), [&] {
    ++idles;
    return G_SOURCE_CONTINUE;
  })};
  const auto began = Clock::now();
  host.process_events();
  EXPECT_LT(Clock::now() - began, 1s);
  EXPECT_GE(idles, 1);
}

TEST(GlibHostEvents, DestroyedHostLeavesNoTimerBehind) {
  Context context;
  int ticks = 0;
  {
    GlibHost host(context);
    host.start_timer(1, [&] { ++ticks; });
    host.start_timer(5, [&] { ++ticks; });
  }
  iterate_for(context, 50ms);
  EXPECT_EQ(ticks, 0);
}

// A C++ exception must not unwind through GLib's dispatch: it is reported, and the loop and
// the timer go on.
TEST(GlibHostEvents, ExceptionFromATickIsReportedAndTheLoopGoesOn) {
  GlibDriver driver;
  int ticks = 0;
  std::string err;
  {
    test::FdCapture capture(2);
    const auto timer = driver.host().start_timer(5, [&] {
      if (++ticks == 1) throw std::runtime_error("the handler gave up");
    });
    driver.run_until(10s, [&] { return ticks >= 3; });
    driver.host().stop_timer(timer);
    err = capture.text();
  }
  EXPECT_GE(ticks, 3);
  EXPECT_THAT(err, HasSubstr("raved3: a timer tick failed: the handler gave up"));
}

TEST(GlibHostServices, MessageBoxWithoutGtkGoesToStandardError) {
  struct Case {
    const char* what;
    bool own_context;
  };
  // GTK runs on the global default context only; another context gets no dialog even with a
  // display.
  const Case cases[] = {{"no display", false}, {"a context other than GTK's", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(gtk_is_initialized()) << "this test runs before any GTK in this process";
    std::optional<ScopedEnv> no_x, no_wayland;
    if (!c.own_context) {
      no_x.emplace("DISPLAY", std::nullopt);
      no_wayland.emplace("WAYLAND_DISPLAY", std::nullopt);
    }
    Context own;
    const auto host = c.own_context ? std::make_unique<GlibHost>(own) : std::make_unique<GlibHost>();
    test::FdCapture capture(2);
    host->message_box("raved3 test", "Something to say");
    EXPECT_EQ(capture.text(), "raved3 test: Something to say\n");
  }
}

// ---------------------------------------------------------------------------------------
// open_url: the desktop's handler of the scheme, here a script that writes down what it got

int open_url_child(const std::string& url) {
  GlibHost host;
  return host.open_url(url) ? 0 : 1;
}

TEST(GlibHostServices, OpenUrlHandsTheAddressToTheDesktopsHandler) {
  test::TempDir home;
  const std::string opened = home.file("opened.txt");
  const std::string opener = home.file("opener");
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> \"" << opened << "\"\n";
  fs::permissions(opener, fs::perms::owner_all);
  fs::create_directories(home.file("data/applications"));
  fs::create_directories(home.file("config"));
  fs::create_directories(home.file("system"));
  std::ofstream(home.file("data/applications/raved3-test-opener.desktop"))
      << "[Desktop Entry]\nType=Application\nName=raved3 test opener\nExec=" << opener
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
  std::ofstream(home.file("config/mimeapps.list"))
      << "[Default Applications]\nx-scheme-handler/https=raved3-test-opener.desktop\n"
         "x-scheme-handler/mailto=raved3-test-opener.desktop\n";
  const test::EnvChanges desktop = {{"XDG_DATA_HOME", home.file("data")},
                                    {"XDG_CONFIG_HOME", home.file("config")},
                                    {"XDG_DATA_DIRS", home.file("system")},  // no system handlers
                                    {"XDG_CONFIG_DIRS", home.file("system")},
                                    {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                    {"DISPLAY", std::nullopt},
                                    {"WAYLAND_DISPLAY", std::nullopt}};

  struct Case {
    std::string url;
    bool handled;
  };
  const Case cases[] = {
      {"https://davevevuded.example/", true},
      {"mailto:contact@davevevuded.example", true},
      {"raved3-no-handler:anything", false},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const test::RunResult child = test::spawn_self({"--open-url", c.url}, desktop);
    EXPECT_EQ(child.status, c.handled ? 0 : 1) << test::describe(child);
    if (c.handled) want.push_back(c.url);
  }
  // The handler runs on its own; it has written its lines within a few seconds.
  std::vector<std::string> got;
  test::wait_until(
      [&] {
        got.clear();
        std::ifstream in(opened);
        for (std::string line; std::getline(in, line);) got.push_back(line);
        return got.size() >= want.size();
      },
      10s);
  std::this_thread::sleep_for(200ms);  // nothing more arrives
  std::ifstream in(opened);
  got.clear();
  for (std::string line; std::getline(in, line);) got.push_back(line);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------------------
// The control over each host: what it records

// Everything a control's events said, in order, with the thread each ran on. Finished is
// written with how GetLastResult says the session ended; a scenario adds its own marks.
struct Trace {
  std::vector<std::string> events;
  std::set<std::thread::id> threads;
  std::size_t finished() const {
    return std::size_t(std::count_if(events.begin(), events.end(), [](const std::string& e) {
      return e.starts_with("Finished");
    }));
  }
  void watch(RAVED3& control) {
    control.Finished = [this, &control] {
      threads.insert(std::this_thread::get_id());
      events.push_back(std::string("Finished: ") +
                       raved3::OutcomeName(control.GetLastResult().outcome));
    };
    control.ErrorCode = [this](std::int32_t& number, std::string& description) {
      threads.insert(std::this_thread::get_id());
      events.push_back("ErrorCode " + std::to_string(number) + " '" + description + "'");
    };
    control.Log = [this](const std::string& line) {
      threads.insert(std::this_thread::get_id());
      events.push_back("Log: " + line);
    };
  }
};

const std::string kSummary =
    "Log: [0-9]+ frames decoded \\([0-9]+:[0-9][0-9]:[0-9][0-9]\\.[0-9]\\), [-+.a-z0-9]+ dB "
    "peak amplitude, [0-9]+ clipped samples";

struct Files {
  std::string mp3, tagged, long_mp3, missing, folder;
};

// What a scenario works with: one host's loop, a control on it and what it recorded.
struct Session {
  Driver& driver;
  RAVED3& control;
  Trace& trace;
  const Files& files;
  std::string wav;  // this host's conversion output

  bool run_until_finished(std::size_t count = 1) {
    return driver.run_until(30s, [&] { return trace.finished() >= count; });
  }
  void mark(const std::string& what) { trace.events.push_back("<" + what + ">"); }
};

struct Scenario {
  const char* name;
  std::function<void(Session&)> run;
  // What must hold of the events on either host.
  std::function<void(const std::vector<std::string>&)> check;
  // What depends on timing, and so may differ between two runs on one host: the frame count
  // in the summary of a session closed midway, and the events before a mark.
  bool closed_midway = false;
  const char* compare_from = nullptr;
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

std::size_t index_of(const std::vector<std::string>& events, const std::string& event) {
  return std::size_t(std::find(events.begin(), events.end(), event) - events.begin());
}

std::size_t finished_from(const std::vector<std::string>& events, std::size_t first) {
  return std::size_t(std::count_if(events.begin() + std::ptrdiff_t(std::min(first, events.size())),
                                   events.end(),
                                   [](const std::string& e) { return e.starts_with("Finished"); }));
}

// The events of a run that another run must repeat.
std::vector<std::string> comparable(const Scenario& scenario, std::vector<std::string> events) {
  if (scenario.compare_from != nullptr)
    events.erase(events.begin(), events.begin() + std::ptrdiff_t(std::min(
                                                      index_of(events, scenario.compare_from),
                                                      events.size())));
  if (scenario.closed_midway)
    for (std::string& e : events)
      if (std::regex_match(e, std::regex(kSummary))) e = "Log: <the summary of a closed session>";
  return events;
}

const Scenario kScenarios[] = {
    {"played to the end with its lines first",
     [](Session& s) {
       s.control.PlayMP3(s.files.tagged);
       ASSERT_TRUE(s.run_until_finished());
     },
     [](const std::vector<std::string>& events) {
       ASSERT_GE(events.size(), 3u);
       EXPECT_EQ(events.back(), "Finished: finished");
       EXPECT_THAT(events, ::testing::Contains("Log:      Title: Opening Tag"));
       EXPECT_THAT(events[events.size() - 2], MatchesRegex(kSummary));
     }},
    {"refused starts",
     [](Session& s) {
       s.control.PlayMP3(s.files.missing);
       s.mark("returned");
       s.control.ConvertMP3ToWav(s.files.mp3, "");
       s.mark("returned");
       s.control.OpenMP3("");
       s.mark("returned");
     },
     [](const std::vector<std::string>& events) {
       EXPECT_THAT(events, ElementsAre("Finished: input failed", test::kInvalidInput, "<returned>",
                                       "Finished: output failed", test::kEmptyOutput,
                                       "<returned>", "Finished: input failed", test::kEmptyInput,
                                       "<returned>"));
     }},
    {"closed during playback",
     [](Session& s) {
       s.control.PlayMP3(s.files.long_mp3);
       // Playing, and its first line delivered by a tick: otherwise whether that line comes
       // before or after the close depends on when the tick falls, on either host.
       ASSERT_TRUE(s.driver.run_until(10s, [&] {
         return s.control.GetSampleRate() != 0 &&
                std::any_of(s.trace.events.begin(), s.trace.events.end(),
                            [](const std::string& e) { return e.starts_with("Log: "); });
       }));
       // The session takes a moment to end; Finished must follow its end within a tick.
       std::optional<Clock::time_point> ended, finished;
       const auto watcher = s.driver.host().start_timer(5, [&] {
         if (!ended && !s.control.GetStatusMP3()) ended = Clock::now();
       });
       s.control.Finished = [&, recorded = s.control.Finished] {
         recorded();
         finished = Clock::now();
         if (!ended) ended = finished;  // the control's tick saw the end first
       };
       s.control.CloseMP3();
       s.mark("closed");
       ASSERT_TRUE(s.run_until_finished());
       s.driver.host().stop_timer(watcher);
       EXPECT_LE(*finished - *ended, 250ms) << "Finished came more than a tick after the end";
     },
     [](const std::vector<std::string>& events) {
       ASSERT_LT(index_of(events, "<closed>"), events.size());
       EXPECT_EQ(finished_from(events, 0), 1u);
       EXPECT_EQ(finished_from(events, index_of(events, "<closed>")), 1u) << "raised by the close";
       EXPECT_EQ(events.back(), "Finished: closed");
       ASSERT_GE(events.size(), 2u);
       EXPECT_THAT(events[events.size() - 2], MatchesRegex(kSummary));
     },
     true},
    {"conversion",
     [](Session& s) {
       s.control.ConvertMP3ToWav(s.files.mp3, s.wav);
       s.mark("returned");
       ASSERT_TRUE(s.run_until_finished());
       const raved3::SessionResult result = s.control.GetLastResult();
       s.mark("result " + std::string(raved3::OutcomeName(result.outcome)) + ": " + result.text);
       s.mark("wav data " + std::to_string(test::read_wav(s.wav).data_size));
     },
     [](const std::vector<std::string>& events) {
       ASSERT_GE(events.size(), 5u);
       EXPECT_EQ(events.front(), "<returned>") << "the conversion ended inside the call";
       const std::size_t finished = index_of(events, "Finished: finished");
       ASSERT_EQ(finished, events.size() - 3);
       const std::string summary = events[finished - 1];
       EXPECT_THAT(summary, MatchesRegex(kSummary));
       EXPECT_EQ(events[finished + 1], "<result finished: " + summary.substr(5) + ">");
       EXPECT_THAT(events.back(), MatchesRegex("<wav data [1-9][0-9]+>"));
     }},
    {"started again from Finished",
     [](Session& s) {
       s.control.Finished = [&s, recorded = s.control.Finished] {
         recorded();
         if (s.trace.finished() == 1) {
           s.control.PlayMP3(s.files.mp3);
           s.mark("started again");
         }
       };
       s.control.ConvertMP3ToWav(s.files.mp3, s.wav);
       ASSERT_TRUE(s.run_until_finished(2));
     },
     [](const std::vector<std::string>& events) {
       const std::size_t again = index_of(events, "<started again>");
       ASSERT_LT(again, events.size());
       EXPECT_EQ(events[again - 1], "Finished: finished");
       EXPECT_EQ(events.back(), "Finished: finished");
       EXPECT_EQ(finished_from(events, 0), 2u);
     }},
    // PlayMP3 waits for the held session to end, iterating the host's loop from inside its
    // dispatch. Whether the held session's end is reported (its last lines, a Finished) depends
    // on whether the control's tick comes round during that wait, on either host.
    {"started from the loop while a held session runs",
     [](Session& s) {
       s.control.OpenMP3(s.files.mp3);
       ASSERT_TRUE(s.driver.run_until(10s, [&] { return s.control.GetSampleRate() != 0; }));
       s.driver.post([&s] {
         s.control.PlayMP3(s.files.mp3);
         s.mark("returned");
       });
       ASSERT_TRUE(s.driver.run_until(30s, [&] {
         return finished_from(s.trace.events, index_of(s.trace.events, "<returned>")) > 0;
       }));
     },
     [](const std::vector<std::string>& events) {
       const std::size_t returned = index_of(events, "<returned>");
       ASSERT_LT(returned, events.size());
       EXPECT_LE(finished_from(events, 0), 2u);
       if (finished_from(events, 0) == 2) {
         EXPECT_THAT(std::vector(events.begin(), events.begin() + std::ptrdiff_t(returned)),
                     ::testing::Contains("Finished: closed"));
       }
       EXPECT_EQ(finished_from(events, returned), 1u);
       EXPECT_EQ(events.back(), "Finished: finished");
     },
     false, "<returned>"},
};

class GlibHostControl : public ::testing::TestWithParam<Scenario> {
 protected:
  const std::string mp3_ = test::fixture("layer3_stereo");
  const std::string tagged_ = test::fixture("id3v2_start");
  test::PrivateTmp tmp_;
  const ScopedEnv audio_ = test::disk_audio(tmp_.file("capture.raw"));
  const Files files_{mp3_, tagged_, test::repeated_file(mp3_, 20, tmp_.file("long.mp3")),
                     tmp_.file("missing.mp3"), tmp_.path()};

  Trace run_on(Driver& driver) {
    RAVED3 control(driver.host());
    Trace trace;
    trace.watch(control);
    Session session{driver, control, trace, files_,
                    tmp_.file(std::string(driver.name()) + ".wav")};
    GetParam().run(session);
    driver.run_for(350ms);  // a few more ticks: nothing may come after
    return trace;
  }
};

TEST_P(GlibHostControl, RecordsWhatEventLoopRecords) {
  EventLoopDriver loop;
  GlibDriver glib;
  const Trace on_loop = run_on(loop);
  const Trace on_glib = run_on(glib);
  for (const Trace* trace : {&on_loop, &on_glib}) {
    SCOPED_TRACE(trace == &on_loop ? "on EventLoop" : "on GlibHost");
    GetParam().check(trace->events);
    EXPECT_THAT(trace->threads, ElementsAre(std::this_thread::get_id()));
  }
  EXPECT_EQ(comparable(GetParam(), on_glib.events), comparable(GetParam(), on_loop.events));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, GlibHostControl, ::testing::ValuesIn(kScenarios),
                         test::CaseName());

// ---------------------------------------------------------------------------------------
// The GTK dialog, on an X server of the test's own

// Xvfb on a display number it picks itself (-displayfd), ended with the object.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "800x600x24",
                                  "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    for (char c; spawned == 0 && read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
    close(fds[0]);
    if (spawned != 0 || number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start (scripts/install-deps installs it)");
    }
    display_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid_ = 0;
  std::string display_;
};

// The control's message box from inside a GTK event handler (a button's click), as a GTK
// application calls the control: the dialog shows with the title and text, the host's
// timers run while it is open, and message_box returns once it is answered.
// Up until the process ends, one for every test: GTK, once connected, keeps its display to
// the last.
const Xvfb& gtk_display() {
  static const Xvfb x;
  return x;
}

TEST(GlibHostOnADisplay, MessageBoxIsAModalDialogAnsweredWhileTimersRun) {
  const Xvfb& x = gtk_display();
  const ScopedEnv env{{"DISPLAY", x.display()},        {"WAYLAND_DISPLAY", std::nullopt},
                      {"GDK_BACKEND", "x11"},          {"GSK_RENDERER", "cairo"},
                      {"GSETTINGS_BACKEND", "memory"}, {"GTK_A11Y", "none"}};
  ASSERT_TRUE(gtk_init_check());
  GlibHost host;
  ASSERT_EQ(host.context(), g_main_context_default());

  struct State {
    GlibHost& host;
    int clicks = 0, ticks_while_open = 0;
    bool open = false, answered = false;
  } state{host};
  const auto timer = host.start_timer(20, [&] { state.ticks_while_open += state.open; });
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "raved3 glib host test");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  GtkWidget* button = gtk_button_new_with_label("Ask");
  gtk_window_set_child(GTK_WINDOW(window), button);
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, State* s) {
                     if (s->open) return;  // a click that got past the modal dialog
                     ++s->clicks;
                     s->open = true;
                     s->host.message_box("raved3 dialog test", "Something to say");
                     s->open = false;
                     s->answered = true;
                   }),
                   &state);
  gtk_window_present(GTK_WINDOW(window));

  // The user: clicks the button until the dialog shows, names it, and answers it.
  const std::string user =
      "w=$(xdotool search --sync --onlyvisible --name '^raved3 glib host test$' | head -n1)\n"
      "until d=$(xdotool search --onlyvisible --name '^raved3 dialog test$'); do\n"
      "  xdotool mousemove --window \"$w\" 100 50 click 1; sleep 0.5\n"
      "done\n"
      "d=$(echo \"$d\" | head -n1)\n"
      "xdotool getwindowname \"$d\"\n"
      "sleep 0.5\n"  // the dialog stays open a while: the timers go on meanwhile
      "xdotool windowfocus --sync \"$d\" key Return\n";
  auto answering = std::async(std::launch::async, [&] {
    return test::spawn("/usr/bin/timeout", {"timeout", "60", "sh", "-c", user});
  });
  const auto deadline = Clock::now() + 70s;
  const Source wake{attach(nullptr, g_timeout_source_new(10), [] { return G_SOURCE_CONTINUE; })};
  while (!state.answered && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  const test::RunResult answerer = answering.get();

  EXPECT_TRUE(state.answered);
  EXPECT_EQ(answerer.status, 0) << test::describe(answerer);
  EXPECT_EQ(answerer.out, "raved3 dialog test\n");
  EXPECT_EQ(state.clicks, 1);
  EXPECT_GE(state.ticks_while_open, 5) << "the timers stopped while the dialog was open";
  iterate_for(nullptr, 200ms);
  const test::RunResult left = test::spawn(
      "/usr/bin/xdotool", {"xdotool", "search", "--onlyvisible", "--name", "^raved3 dialog test$"});
  EXPECT_NE(left.status, 0) << "the dialog is still there: " << left.out;
  host.stop_timer(timer);
  gtk_window_destroy(GTK_WINDOW(window));
}

// The About box is GTK's about dialog with the control's caption, over the window set as the
// dialog parent rather than the one it was asked from; Escape closes it, and it opens again.
// Once the parent is destroyed the host forgets it (a weak reference): the dialog then has
// no parent, and nothing reads the window that is gone.
TEST(GlibHostOnADisplay, AboutBoxIsGtksAboutDialogOverTheDialogParent) {
  const Xvfb& x = gtk_display();
  const ScopedEnv env{{"DISPLAY", x.display()},        {"WAYLAND_DISPLAY", std::nullopt},
                      {"GDK_BACKEND", "x11"},          {"GSK_RENDERER", "cairo"},
                      {"GSETTINGS_BACKEND", "memory"}, {"GTK_A11Y", "none"}};
  ASSERT_TRUE(gtk_init_check());
  GlibHost host;
  struct State {
    GlibHost& host;
    int shown = 0;
  } state{host};
  auto window = [](const char* title) {
    GtkWidget* w = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(w), title);
    gtk_window_set_default_size(GTK_WINDOW(w), 200, 100);
    gtk_window_present(GTK_WINDOW(w));
    return w;
  };
  GtkWidget* parent = window("raved3 about test parent");
  GtkWidget* asking = window("raved3 about test asking");  // over the other: it gets the clicks
  GtkWidget* button = gtk_button_new_with_label("About");
  gtk_window_set_child(GTK_WINDOW(asking), button);
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, State* s) {
                     s->host.show_about();  // returns when the dialog is closed
                     ++s->shown;
                   }),
                   &state);
  host.set_dialog_parent(GTK_WINDOW(parent));

  // The user: clicks About until the box shows, tells which window it is over, presses Escape.
  const std::string user =
      "w=$(xdotool search --sync --onlyvisible --name '^raved3 about test asking$' | head -n1)\n"
      "until d=$(xdotool search --onlyvisible --name '^" RAVED3_COMPONENT_TITLE "$'); do\n"
      "  xdotool mousemove --window \"$w\" 100 50 click 1; sleep 0.5\n"
      "done\n"
      "d=$(echo \"$d\" | head -n1)\n"
      "xprop -id \"$d\" WM_TRANSIENT_FOR\n"
      "xdotool windowfocus --sync \"$d\" key Escape\n";
  auto round = [&](int shown_before) {
    auto answering = std::async(std::launch::async, [&] {
      return test::spawn("/usr/bin/timeout", {"timeout", "60", "sh", "-c", user});
    });
    const auto deadline = Clock::now() + 70s;
    const Source wake{attach(nullptr, g_timeout_source_new(10), [] { return G_SOURCE_CONTINUE; })};
    while (state.shown == shown_before && Clock::now() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(state.shown, shown_before + 1) << "the About box was not closed by Escape";
    return answering.get();
  };

  const test::RunResult first = round(0);
  ASSERT_EQ(first.status, 0) << test::describe(first);
  const test::RunResult parent_id = test::spawn(
      "/usr/bin/xdotool",
      {"xdotool", "search", "--onlyvisible", "--name", "^raved3 about test parent$"});
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(parent_id.out));
  EXPECT_THAT(first.out, testing::HasSubstr(std::string("window id # ") + hex));

  gtk_window_destroy(GTK_WINDOW(parent));
  const test::RunResult second = round(1);
  ASSERT_EQ(second.status, 0) << test::describe(second);
  EXPECT_THAT(second.out, testing::HasSubstr("WM_TRANSIENT_FOR:  not found"));
  gtk_window_destroy(GTK_WINDOW(asking));
}

}  // namespace

int main(int argc, char** argv) {
  return raved3::test::tests_or_child(argc, argv, "--open-url", 1,
                                      [](const auto& args) { return open_url_child(args[0]); });
}
