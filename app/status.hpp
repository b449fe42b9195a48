// The texts the program draws: the playback status line, progress bars and summaries.
#pragma once

#include <cstdint>
#include <string>

namespace raved3::app {

// What the control tells about a playback, as the status line shows it.
struct PlaybackView {
  std::string state;   // "Playing", "Paused", ...
  std::string played;  // "hh:mm:ss.mmm" (clock_time)
  std::string length;  // "hh:mm:ss"
  int percent = 0;
  std::string file;  // the file heard, "2/3 name.mp3" among several; empty: not shown
  int bitrate = 0;  // kbit/s
  std::string layer;
  int sample_rate = 0;  // Hz
  std::string mode;
  int volume = 100;  // percent; shown when below 100
};

// "[#####-----]", `width` characters in all, brackets included.
std::string progress_bar(int percent, int width);

// One line of at most `columns` characters: state, time played / length, a progress bar as
// wide as the room allows, percent, the file heard, bitrate, layer, sample rate and stereo
// mode.
std::string status_line(const PlaybackView& view, int columns);

// The stream's facts in one line: "128 kbit/s, Layer III, 44100 Hz, joint stereo".
std::string stream_facts(const PlaybackView& view);

// "00:01:02" from milliseconds, or "00:01:02.345" with millis; negative counts as 0.
std::string clock_time(std::int64_t ms, bool millis);
// "1:02.5": minutes, seconds and tenths; hours in front when there are any.
std::string format_duration(double seconds);
// "1.9 MiB (2,016,044 bytes)", or "44 bytes" below a kibibyte.
std::string format_size(std::uint64_t bytes);
// "0:06.4 of audio, 1.1 MiB (1,129,004 bytes), in 0.08 s: 80x real time".
std::string conversion_summary(double audio_seconds, std::uint64_t bytes, double taken_seconds);

}  // namespace raved3::app
