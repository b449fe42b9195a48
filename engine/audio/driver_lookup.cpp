// Driver lookup by "type:" prefix or by file extension, and request preparation.
#include <cstring>
#include <string_view>

#include "output_driver.hpp"

namespace raved3::engine {

const char* driver_error_text = nullptr;

namespace {

struct DriverName {
  std::string_view name;
  OutputDriver driver;
};

// Tried in this order; a type name must match in full, without regard to case.
constexpr DriverName kTypeNames[] = {
    {"cdda", audio_cdda},    {"aiff", audio_aif},    {"wave", audio_wave},  {"wav", audio_wave},
    {"snd", audio_au},       {"au", audio_au},       {"raw", audio_rawpcm}, {"pcm", audio_rawpcm},
    {"null", audio_discard}, {"nul", audio_discard},
};

constexpr DriverName kExtensions[] = {
    {"cdr", audio_cdda},   {"cda", audio_cdda},   {"cdda", audio_cdda},  {"aif", audio_aif},
    {"aiff", audio_aif},   {"wav", audio_wave},   {"snd", audio_au},     {"au", audio_au},
    {"raw", audio_rawpcm}, {"pcm", audio_rawpcm}, {"out", audio_rawpcm}, {"bin", audio_rawpcm},
};

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <std::size_t N>
OutputDriver find_in(const DriverName (&table)[N], std::string_view name) {
  for (const auto& entry : table)
    if (equal_nocase(entry.name, name)) return entry.driver;
  return nullptr;
}

}  // namespace

OutputDriver find_output_driver(const char** path) {
  if (path == nullptr || *path == nullptr) return audio_waveout;
  const std::string_view text = *path;

  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const OutputDriver driver = find_in(kTypeNames, text.substr(0, colon));
    if (driver != nullptr) *path += colon + 1;
    return driver;
  }
  if (text == "/dev/null") return audio_discard;
  if (text.starts_with("/dev/")) return audio_waveout;

  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  return find_in(kExtensions, text.substr(dot + 1));
}

void request_init(DriverRequest& request, std::int32_t command) {
  request.command = command;
  switch (command) {
    case kDriverInit: request.path = nullptr; break;
    case kDriverConfig:
      request.channels = 0;
      request.sample_rate = 0;
      request.bit_depth = 0;
      break;
    case kDriverPlay:
      request.sample_count = 0;
      request.samples[0] = request.samples[1] = nullptr;
      request.stats = nullptr;
      request.quantize_mode = 1;
      break;
    case kDriverStop: request.discard = false; break;
    default: break;
  }
}

}  // namespace raved3::engine
