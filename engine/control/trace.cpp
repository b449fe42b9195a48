/*
 * Writes printf-style trace text or raw bytes to standard error, only when RAVED3_TRACE was set at
 * the first tracing() call, which caches the answer.
 */
#include "trace.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace raved3::engine {

bool tracing() {
  static const bool enabled = std::getenv("RAVED3_TRACE") != nullptr;
  return enabled;
}

void trace(const char* format, ...) {
  if (!tracing()) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void trace_bytes(std::string_view bytes) {
  if (tracing()) std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

}  // namespace raved3::engine
