// What the control benchmarks share: where their figures go once the engine's own output (its
// status line and summary) and SDL's messages are sent to /dev/null, and how a measurement
// that cannot be made ends the program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace raved3::bench {

// A measurement that could not be made: a control whose effect never showed, an error event.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] inline void fail(const std::string& what) { throw Failure(what); }

// The standard streams as they were before silence_the_process().
inline std::FILE* report = stdout;
inline std::FILE* complaints = stderr;

inline void silence_the_process() {
  std::fflush(stdout);
  std::fflush(stderr);
  report = fdopen(dup(STDOUT_FILENO), "w");
  complaints = fdopen(dup(STDERR_FILENO), "w");
  const int null = open("/dev/null", O_WRONLY);
  if (report == nullptr || complaints == nullptr || null < 0)
    throw std::runtime_error("cannot redirect the standard streams");
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close(null);
}

}  // namespace raved3::bench
