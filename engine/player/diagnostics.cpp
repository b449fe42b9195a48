// The player's diagnostic stream: status lines that rewrite themselves in place, and
// error reports that close them first.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "player.hpp"

namespace raved3::engine {

namespace {

bool line_open = false;       // a status line (no final newline) is on the screen
std::size_t line_length = 0;  // its length, to blank out the rest when a shorter one follows

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return {};
  std::string text(std::size_t(size), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

int write_message(const std::string& text) {
  FILE* out = stderr;
  const bool ends_line = !text.empty() && text.back() == '\n';
  if (line_open && ends_line && text.size() > 1) std::fputc('\n', out);
  std::fwrite(text.data(), 1, text.size(), out);
  if (line_open && !ends_line && text.size() < line_length)
    std::fprintf(out, "%*s", int(line_length - text.size()), "");
  if (!ends_line) {
    line_open = true;
    line_length = text.size();
    std::fputc('\r', out);
    std::fflush(out);
  } else {
    line_open = false;
  }
  return int(text.size());
}

}  // namespace

int message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  return write_message(text);
}

namespace {

void begin_report(const char* id) {
  if (line_open) write_message("\n");
  if (id != nullptr) std::fprintf(stderr, "%s: ", id);
}

// A failed system operation, as perror prints it: what failed, then the system's text.
void report_system_error(const char* what, int error) {
  const char* reason = error != 0 ? std::strerror(error) : "operation failed";
  if (what != nullptr && what[0] != '\0')
    std::fprintf(stderr, "%s: %s\n", what, reason);
  else
    std::fprintf(stderr, "%s\n", reason);
}

}  // namespace

void report_error(const char* id, const char* format, ...) {
  const int error = errno;
  begin_report(id);
  va_list args;
  va_start(args, format);
  if (format[0] == ':') {
    report_system_error(format[1] != '\0' ? format + 1 : va_arg(args, const char*), error);
  } else {
    std::fputs(vformat(format, args).c_str(), stderr);
    std::fputc('\n', stderr);
  }
  va_end(args);
  errno = error;
}

void report_path_error(const char* id, const char* path) {
  const int error = errno;
  begin_report(id);
  report_system_error(path, error);
  errno = error;
}

void report_driver_error(const char* id, const char* path) {
  const int error = errno;
  const char* text = driver_error_text != nullptr ? driver_error_text : "output failed";
  begin_report(id);
  // A failed operation on a named file names the file too ("out.wav: fwrite: ...").
  const bool named = path != nullptr && path[0] != '\0' && std::strcmp(path, "-") != 0;
  if (text[0] == ':' && text[1] != '\0' && named)
    report_system_error((std::string(path) + ": " + (text + 1)).c_str(), error);
  else if (text[0] == ':')
    report_system_error(text[1] != '\0' ? text + 1 : path, error);
  else
    std::fprintf(stderr, "%s\n", text);
  errno = error;
}

bool status_line_open() { return line_open; }

void reset_diagnostics() {
  line_open = false;
  line_length = 0;
}

}  // namespace raved3::engine
