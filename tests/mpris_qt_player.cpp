// A small Qt application with a control published over MPRIS, for tests/mpris_test.py:
//   mpris_qt_player [--bare] FILE [NEXT_FILE]
// It plays FILE and prints, one line each, whether the object is published, the callbacks
// the bus asked for (next, previous, raise, open-uri URI; quit ends it) and the files heard.
// --bare gives the object no callbacks. Lines on standard input are the application's own
// requests: "seek MS", "volume PERCENT".
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <string>

#include "raved3/qt.hpp"

int main(int argc, char** argv) {
  const bool bare = argc > 1 && std::string(argv[1]) == "--bare";
  if (bare) --argc, ++argv;
  if (argc < 2) {
    std::fprintf(stderr, "usage: mpris_qt_player [--bare] FILE [NEXT_FILE]\n");
    return 2;
  }
  const std::string first = argv[1], second = argc > 2 ? argv[2] : argv[1];
  QCoreApplication app(argc, argv);
  raved3::QtHost host;
  raved3::RAVED3 player(host);
  auto say = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  player.FileStarted = [&](std::int32_t, const std::string& file) { say("heard " + file); };
  raved3::QtMpris mpris(host, player, "raved3test", "raved3 test player", "raved3-test");
  say(mpris.published() ? "published " + mpris.bus_name() : "not published: " + mpris.error());
  if (!bare) {
    mpris.on_next([&] {
      say("next");
      player.PlayMP3(second);
    });
    mpris.on_previous([&] {
      say("previous");
      player.PlayMP3(first);
    });
    mpris.on_raise([&] { say("raise"); });
    mpris.on_open_uri([&](const std::string& uri) { say("open-uri " + uri); });
    mpris.on_quit([&] {
      say("quit");
      app.quit();
    });
  }

  QSocketNotifier input(0, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      app.quit();  // standard input closed: the test is over
      return;
    }
    pending.append(buffer, std::size_t(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
         pending.erase(0, end + 1)) {
      int value = 0;
      const std::string line = pending.substr(0, end);
      if (std::sscanf(line.c_str(), "seek %d", &value) == 1) player.SeekMP3Milliseconds(value);
      if (std::sscanf(line.c_str(), "volume %d", &value) == 1) player.SetVolume(value);
    }
  });

  player.PlayMP3(first);
  return app.exec();
}
