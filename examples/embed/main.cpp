// A small host of the raved3 control: plays an MP3 file, or converts it when a WAV file is
// named too, quits when the control says it has finished, and tells how it ended.
#include <raved3/raved3.hpp>

#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s FILE.mp3 [OUT.wav]\n", argv[0]);
    return 2;
  }
  raved3::EventLoop loop;  // timers and events on this thread
  raved3::RAVED3 player(loop);
  player.Finished = [&] { loop.quit(0); };
  player.ErrorCode = [&](std::int32_t& number, std::string& description) {
    std::fprintf(stderr, "error %d: %s\n", number, description.c_str());
    loop.quit(1);
  };
  // The engine's own lines (tags, warnings, the summary) come here, not to our streams.
  player.Log = [](const std::string& line) { std::fprintf(stderr, "engine: %s\n", line.c_str()); };

  if (argc == 3)
    player.ConvertMP3ToWav(argv[1], argv[2]);
  else
    player.PlayMP3(argv[1]);
  // Once a second, where the playback is.
  const auto timer = loop.start_timer(1000, [&] {
    std::printf("%s / %s\n", player.GetTimePlayedString().c_str(),
                player.GetTimeMP3String().c_str());
  });
  const int status = loop.run();
  loop.stop_timer(timer);

  const raved3::SessionResult result = player.GetLastResult();
  std::printf("%s: %s\n", raved3::OutcomeName(result.outcome), result.text.c_str());
  return status == 0 && result.outcome == raved3::Outcome::kFinished ? 0 : 1;
}
