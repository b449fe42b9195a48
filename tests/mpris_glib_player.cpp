// A small GLib application with a control published over MPRIS, for tests/mpris_test.py:
//   mpris_glib_player [--bare] FILE [NEXT_FILE]
// It plays FILE and prints, one line each, whether the object is published, the callbacks
// the bus asked for (next, previous, raise, open-uri URI; quit ends it) and the files heard.
// --bare gives the object no callbacks. Lines on standard input are the application's own
// requests: "seek MS", "volume PERCENT".
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "raved3/glib.hpp"

int main(int argc, char** argv) {
  const bool bare = argc > 1 && std::string(argv[1]) == "--bare";
  if (bare) --argc, ++argv;
  if (argc < 2) {
    std::fprintf(stderr, "usage: mpris_glib_player [--bare] FILE [NEXT_FILE]\n");
    return 2;
  }
  const std::string first = argv[1], second = argc > 2 ? argv[2] : argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    raved3::GlibHost host;
    raved3::RAVED3 player(host);
    auto say = [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
    player.FileStarted = [&](std::int32_t, const std::string& file) { say("heard " + file); };
    raved3::GlibMpris mpris(host, player, "raved3test", "raved3 test player", "raved3-test");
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
        g_main_loop_quit(loop);
      });
    }

    GIOChannel* input = g_io_channel_unix_new(0);
    struct Requests {
      raved3::RAVED3* player;
      GMainLoop* loop;
    } requests{&player, loop};
    g_io_add_watch(
        input, GIOCondition(G_IO_IN | G_IO_HUP),
        [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
          auto* r = static_cast<Requests*>(data);
          gchar* line = nullptr;
          if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) !=
              G_IO_STATUS_NORMAL) {
            g_main_loop_quit(r->loop);  // standard input closed: the test is over
            return G_SOURCE_REMOVE;
          }
          int value = 0;
          if (std::sscanf(line, "seek %d", &value) == 1) r->player->SeekMP3Milliseconds(value);
          if (std::sscanf(line, "volume %d", &value) == 1) r->player->SetVolume(value);
          g_free(line);
          return G_SOURCE_CONTINUE;
        },
        &requests);
    g_io_channel_unref(input);

    player.PlayMP3(first);
    g_main_loop_run(loop);
  }
  g_main_loop_unref(loop);
  return 0;
}
