/*
 * Builds the one-line texts the program prints: progress bars, the playback status line, clock and
 * duration strings, byte sizes and the conversion summary. status_line puts a fixed head and tail
 * around a progress_bar sized to whatever width is left, and stream_facts supplies part of that
 * tail. format_duration and format_size are joined by conversion_summary. All number formatting
 * goes through printf_text.
 */
#include "status.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace raved3::app {

namespace {

// The bar, brackets included, is kept between these widths; a terminal too narrow for the minimum
// gets its line cut instead.
constexpr int kMinBar = 8;
constexpr int kMaxBar = 40;

// snprintf truncates anything longer than 255 characters and always terminates the buffer, so the
// result is never longer.
std::string printf_text(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

std::string with_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // Inserts a comma every three digits, counting from the right: for 2016044 (7 digits), i is 4
  // and then 1, giving "2,016,044"; three digits or fewer get none.
  for (int i = int(digits.size()) - 3; i > 0; i -= 3) digits.insert(std::size_t(i), ",");
  return digits;
}

}  // namespace

std::string progress_bar(int percent, int width) {
  const int inside = std::max(0, width - 2);
  // Integer division rounds down: width 10 leaves 8 inside, and 55 percent of 8 fills 4.
  const int filled = std::clamp(percent, 0, 100) * inside / 100;
  return "[" + std::string(std::size_t(filled), '#') +
         std::string(std::size_t(inside - filled), '-') + "]";
}

std::string stream_facts(const PlaybackView& view) {
  std::string facts = std::to_string(view.bitrate) + " kbit/s";
  facts += ", Layer " + (view.layer.empty() ? std::string("?") : view.layer);
  facts += ", " + std::to_string(view.sample_rate) + " Hz";
  if (!view.mode.empty()) facts += ", " + view.mode;
  return facts;
}

std::string status_line(const PlaybackView& view, int columns) {
  // "%-7s" pads the state to seven characters so the times stay in place as the state changes.
  const std::string head =
      printf_text("%-7s %s / %s ", view.state.c_str(), view.played.c_str(), view.length.c_str());
  std::string tail = printf_text(" %3d%%", std::clamp(view.percent, 0, 100));
  if (view.volume < 100) tail += printf_text("  volume %d%%", std::max(view.volume, 0));
  if (!view.file.empty()) tail += "  " + view.file;
  if (view.bitrate > 0) tail += "  " + stream_facts(view);
  // With 80 columns, a 30-character head and a 20-character tail, room is 29 and the bar is 29
  // wide; a room of 3 still gets an 8-wide bar, and the line is then cut below.
  const int room = columns - 1 - int(head.size() + tail.size());  // the last column stays free
  const int bar = std::clamp(room, kMinBar, kMaxBar);
  std::string line = head + progress_bar(view.percent, bar) + tail;
  // Cutting drops the end of the tail first; zero or negative columns give an empty line.
  if (int(line.size()) > columns - 1) line.resize(std::size_t(std::max(0, columns - 1)));
  return line;
}

std::string clock_time(std::int64_t ms, bool millis) {
  // Hours do not wrap at 24: 3723456 ms gives "01:02:03", or "01:02:03.456" with millis.
  const auto t = std::uint64_t(std::max<std::int64_t>(ms, 0));
  const auto seconds = t / 1000;
  std::string text =
      printf_text("%02llu:%02llu:%02llu", (unsigned long long)(seconds / 3600),
                  (unsigned long long)(seconds / 60 % 60), (unsigned long long)(seconds % 60));
  if (millis) text += printf_text(".%03u", unsigned(t % 1000));
  return text;
}

std::string format_duration(double seconds) {
  // Rounding to tenths first keeps carries right: 62.46 s is 625 tenths, giving "1:02.5", and
  // 59.96 s becomes 600 tenths, giving "1:00.0" rather than "0:60.0".
  const auto tenths = static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds) * 10));
  const std::uint64_t minutes = tenths / 600, hours = minutes / 60;
  const unsigned second = unsigned(tenths / 10 % 60), tenth = unsigned(tenths % 10);
  if (hours > 0)
    return printf_text("%llu:%02llu:%02u.%u", (unsigned long long)hours,
                       (unsigned long long)(minutes % 60), second, tenth);
  return printf_text("%llu:%02u.%u", (unsigned long long)minutes, second, tenth);
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const bool mebi = bytes >= 1024 * 1024;
  // 2016044 bytes divided by 1048576 is about 1.92, printed as "1.9 MiB (2,016,044 bytes)".
  const double value = double(bytes) / (mebi ? 1024.0 * 1024.0 : 1024.0);
  return printf_text("%.1f %s (%s bytes)", value, mebi ? "MiB" : "KiB",
                     with_thousands(bytes).c_str());
}

std::string conversion_summary(double audio_seconds, std::uint64_t bytes, double taken_seconds) {
  std::string text = format_duration(audio_seconds) + " of audio, " + format_size(bytes) +
                     printf_text(", in %.2f s", taken_seconds);
  // Both checks keep the speed out when either time is zero, so nothing divides by zero.
  if (taken_seconds > 0 && audio_seconds > 0) {
    const double speed = audio_seconds / taken_seconds;
    // 6.4 s of audio in 0.08 s is a speed of 80, shown without decimals as "80x real time".
    text += printf_text(speed < 10 ? ": %.1fx real time" : ": %.0fx real time", speed);
  }
  return text;
}

}  // namespace raved3::app
