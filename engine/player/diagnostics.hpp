// What the player writes, and where it goes: the player's two streams (its standard output
// and error) lead into a sink that whoever runs the player provides. A program such as
// `raved3 decode` gives it the process's own streams; the engine inside a host gives it a
// log that the host reads.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace raved3::engine {

struct DriverStatus;

enum class Stream { kOut, kErr };

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Bytes for a stream, exactly as a terminal shows them. status marks the bytes of a status
  // line: its text, the blanks that cover a longer one, its carriage return, and the newline
  // that closes it before a report. A log of lines leaves those out.
  virtual void write(Stream stream, std::string_view bytes, bool status) = 0;
  // False when the bytes of status lines go nowhere (a log of lines), so that nobody needs
  // them formatted.
  virtual bool keeps_status() const { return true; }
};

// The process's standard output and error.
class StdioSink : public MessageSink {
 public:
  void write(Stream stream, std::string_view bytes, bool status) override;
};

// Drops everything: for runs whose messages nobody reads.
class DiscardSink : public MessageSink {
 public:
  void write(Stream, std::string_view, bool) override {}
};

// The player's diagnostics over a sink: status lines that rewrite themselves in place, and
// reports that close an open status line first.
class Diagnostics {
 public:
  explicit Diagnostics(MessageSink& sink) : sink_(sink) {}

  // The name warnings and usage begin with.
  void set_program_name(const char* name) { program_name_ = name; }
  const char* program_name() const { return program_name_; }

  // Text as it is, outside the status-line bookkeeping.
  void write(Stream stream, std::string_view text) { sink_.write(stream, text, false); }
  void print(Stream stream, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // A message that does not end in a newline is a status line.
  int message(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The reports answer what they printed after the id, without the newline: the text a
  // session's result gives for a failure.
  //
  // "id: " (when id is given), then the message. A format that begins with ':' reports the
  // current errno in the way of perror, after the rest of the format or, for ":" alone, after
  // the first argument.
  std::string report_error(const char* id, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // "id: path: reason" for a failed operation on a path.
  std::string report_path_error(const char* id, const char* path, int error = errno);
  // A driver's failure; path names the output, so that a failed file operation reads
  // "out.wav: fwrite: reason".
  std::string report_driver_error(const char* id, const DriverStatus& status, const char* path);
  // "program: message" on the error stream; never ends anything.
  void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool status_line_open() const { return line_open_; }
  // Whether a status line would reach anyone; when not, status_line_skipped() stands for
  // one: the line counts as open, and nothing is formatted or written.
  bool status_lines_kept() const { return sink_.keeps_status(); }
  void status_line_skipped() { line_open_ = true; }

 private:
  int write_message(const std::string& text);
  std::string report(const char* id, std::string text);

  MessageSink& sink_;
  const char* program_name_ = "raved3";
  bool line_open_ = false;       // a status line (no final newline) is on the screen
  std::size_t line_length_ = 0;  // its length, to blank out the rest when a shorter one follows
};

// printf into a string.
std::string format_text(const char* format, va_list args);
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace raved3::engine
