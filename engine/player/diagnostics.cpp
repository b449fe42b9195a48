/*
 * Formats printf-style text into std::string and writes it through a sink to standard output or
 * error. Text without a trailing newline is a status line: it is followed by a carriage return,
 * padded with spaces to cover a longer earlier one, and ended with a newline before any full line
 * or error report. Error reports prefix an id, can render errno-based reasons, and leave errno as
 * it was on entry.
 */
#include "diagnostics.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/output_driver.hpp"

namespace raved3::engine {

namespace {

// "what: reason", or the reason alone, as perror prints it.
std::string system_error_text(const char* what, int error) {
  // An errno of 0 still yields a reason.
  const char* reason = error != 0 ? std::strerror(error) : "operation failed";
  if (what != nullptr && what[0] != '\0') return std::string(what) + ": " + reason;
  return reason;
}

}  // namespace

std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The length is measured on a copy, since a va_list cannot be walked twice; 0 or an encoding
  // error yields empty text.
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return {};
  std::string text(std::size_t(size), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string format_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text(format, args);
  va_end(args);
  return text;
}

// The flag is ignored here: every write is flushed.
void StdioSink::write(Stream stream, std::string_view bytes, bool) {
  std::FILE* out = stream == Stream::kOut ? stdout : stderr;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fflush(out);
}

void Diagnostics::print(Stream stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  write(stream, text);
}

int Diagnostics::write_message(const std::string& text) {
  const bool ends_line = !text.empty() && text.back() == '\n';
  const bool closes_line = line_open_ && text == "\n";
  // A full line while a status line is open goes below it, so the status stays on screen.
  if (line_open_ && ends_line && text.size() > 1) sink_.write(Stream::kErr, "\n", true);
  sink_.write(Stream::kErr, text, !ends_line || closes_line);
  // E.g. an open status of 9 characters and a new one of 5 get 4 spaces, covering what is left of
  // the old one.
  if (line_open_ && !ends_line && text.size() < line_length_)
    sink_.write(Stream::kErr, std::string(line_length_ - text.size(), ' '), true);
  if (!ends_line) {
    line_open_ = true;
    line_length_ = text.size();
    // The carriage return puts the cursor back at the line's start for the next status.
    sink_.write(Stream::kErr, "\r", true);
  } else {
    line_open_ = false;
  }
  return int(text.size());
}

int Diagnostics::message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  return write_message(text);
}

std::string Diagnostics::report(const char* id, std::string text) {
  // An open status line is ended first, so the report starts on a line of its own.
  if (line_open_) write_message("\n");
  std::string line = id != nullptr ? std::string(id) + ": " : std::string();
  line += text;
  line += '\n';
  sink_.write(Stream::kErr, line, false);
  // The text is returned without the id.
  return text;
}

std::string Diagnostics::report_error(const char* id, const char* format, ...) {
  const int error = errno;
  va_list args;
  va_start(args, format);
  std::string text;
  // A format starting with ':' asks for the errno reason: ":read" gives "read: <reason>"; a bare
  // ":" takes the name from the next argument.
  if (format[0] == ':')
    text = system_error_text(format[1] != '\0' ? format + 1 : va_arg(args, const char*), error);
  else
    text = format_text(format, args);
  va_end(args);
  std::string said = report(id, std::move(text));
  // errno is restored, since formatting and writing may change it.
  errno = error;
  return said;
}

std::string Diagnostics::report_path_error(const char* id, const char* path, int error) {
  std::string said = report(id, system_error_text(path, error));
  errno = error;
  return said;
}

std::string Diagnostics::report_driver_error(const char* id, const DriverStatus& status,
                                             const char* path) {
  // Driver errors that are not system errors show the driver's own text, or "output failed" if it
  // has none.
  if (status.code != DriverStatus::Code::kSystemError)
    return report(id, status.text.empty() ? "output failed" : status.text);
  const std::string& operation = status.text;
  // A failed operation on a named file names the file too ("out.wav: fwrite: ...").
  const bool named = path != nullptr && path[0] != '\0' && std::strcmp(path, "-") != 0;
  if (!operation.empty() && named)
    return report(id,
                  system_error_text((std::string(path) + ": " + operation).c_str(), status.error));
  // Without both an operation and a named file, whichever of the two there is names the failure.
  return report(id, system_error_text(operation.empty() ? path : operation.c_str(), status.error));
}

void Diagnostics::warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  write(Stream::kErr, std::string(program_name_) + ": " + text + "\n");
}

}  // namespace raved3::engine
