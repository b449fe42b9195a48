// The engine's trace: silent unless the environment variable RAVED3_TRACE is set when the
// engine loads, then standard error. For debugging only; nothing depends on it.
#pragma once

#include <string_view>

namespace raved3::engine {

bool tracing();
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace_bytes(std::string_view bytes);

}  // namespace raved3::engine
