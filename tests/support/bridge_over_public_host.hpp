// The bridge's functions over a host of the public interface (raved3::HostServices): the
// tests that reach the bridge drive it with the hosts an application would give it.
#pragma once

#include <cstdint>
#include <string>

#include "control/bridge.hpp"
#include "raved3/raved3.hpp"

namespace raved3::control {

// Resolves a public host to the control's services by handing host.c_host() to the control
// namespace's own ServicesOf; each wrapper below goes through it, so they differ from the bridge's
// functions only in taking the public host.
inline HostServices& ServicesOf(raved3::HostServices& host) { return ServicesOf(host.c_host()); }

inline void LoadEngineDll(raved3::HostServices& host) { LoadEngineDll(ServicesOf(host)); }
// The timer id is passed through as given; the public host adds nothing to it.
inline void WatchSessionEnds(raved3::HostServices& host, HostServices::TimerId timer) {
  WatchSessionEnds(ServicesOf(host), timer);
}
// Takes the same kind of timer id as WatchSessionEnds and forwards it unchanged.
inline void UnwatchSessionEnds(raved3::HostServices& host, HostServices::TimerId timer) {
  UnwatchSessionEnds(ServicesOf(host), timer);
}
inline std::int32_t EngineCallStrings(raved3::HostServices& host, const std::string& command,
                                      const std::string& text2, const std::string& text3,
                                      const std::string& text4) {
  return EngineCallStrings(ServicesOf(host), command, text2, text3, text4);
}
inline std::int32_t EngineCallNumbers(raved3::HostServices& host, const std::string& command,
                                      std::int32_t value2, std::int32_t value3,
                                      std::int32_t value4) {
  return EngineCallNumbers(ServicesOf(host), command, value2, value3, value4);
}
// Both buffers are passed on by reference, so whatever the bridge writes into them is what the
// caller sees afterwards.
inline std::int32_t EngineCallBuffers(raved3::HostServices& host, const std::string& command,
                                      std::string& buffer2, std::string& buffer3,
                                      std::int32_t value4) {
  return EngineCallBuffers(ServicesOf(host), command, buffer2, buffer3, value4);
}
// Text is passed by reference and capacity unchanged; the bridge alone decides how either is used.
inline std::int32_t EngineCallForText(raved3::HostServices& host, const std::string& command,
                                      std::int32_t value2, std::string& text,
                                      std::size_t capacity) {
  return EngineCallForText(ServicesOf(host), command, value2, text, capacity);
}

}  // namespace raved3::control
