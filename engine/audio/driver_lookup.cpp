// Driver lookup by "type:" prefix or by file extension, and the drivers' construction.
#include <string_view>

#include "file_drivers.hpp"
#include "output_driver.hpp"
#include "waveout_driver.hpp"

namespace raved3::engine {

namespace {

// One table entry: a name compared with equal_nocase, and the driver that name selects.
struct DriverName {
  std::string_view name;
  DriverKind kind;
};

using enum DriverKind;

// Tried in this order; a type name must match in full, without regard to case.
constexpr DriverName kTypeNames[] = {
    {"cdda", kCdAudio}, {"aiff", kAiff},  {"wave", kWave},  {"wav", kWave},     {"snd", kSunAudio},
    {"au", kSunAudio},  {"raw", kRawPcm}, {"pcm", kRawPcm}, {"null", kDiscard}, {"nul", kDiscard},
};

// Matched after the last dot. Unlike the type names, there is no entry for the discard driver, and
// "cdr", "cda", "aif", "out" and "bin" appear only here.
constexpr DriverName kExtensions[] = {
    {"cdr", kCdAudio}, {"cda", kCdAudio}, {"cdda", kCdAudio}, {"aif", kAiff},
    {"aiff", kAiff},   {"wav", kWave},    {"snd", kSunAudio}, {"au", kSunAudio},
    {"raw", kRawPcm},  {"pcm", kRawPcm},  {"out", kRawPcm},   {"bin", kRawPcm},
};

// Folds only ASCII letters; every other byte must match exactly.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A linear search in which the first matching entry wins.
template <std::size_t N>
std::optional<DriverKind> find_in(const DriverName (&table)[N], std::string_view name) {
  for (const auto& entry : table)
    if (equal_nocase(entry.name, name)) return entry.kind;
  return std::nullopt;
}

}  // namespace

// For "wav:out.dat" the prefix "wav" gives kWave and the path advances to "out.dat". For
// "foo:x.wav" the answer is nullopt and the path is unchanged, because any colon makes the prefix
// decide and the extension is never tried.
std::optional<DriverKind> find_output_driver(const char** path) {
  if (path == nullptr || *path == nullptr) return kSoundDevice;
  const std::string_view text = *path;

  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::optional<DriverKind> kind = find_in(kTypeNames, text.substr(0, colon));
    if (kind) *path += colon + 1;
    return kind;
  }
  // Checked before the general "/dev/" rule, which would otherwise select the sound device.
  if (text == "/dev/null") return kDiscard;
  if (text.starts_with("/dev/")) return kSoundDevice;

  // Only the last extension counts: "a.wav.raw" gives kRawPcm and "song" gives nullopt. For
  // "dir.x/file", "x/file" is tried and matches nothing.
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return find_in(kExtensions, text.substr(dot + 1));
}

// Only the sound device gets the whole context; the file drivers take the dither states alone, and
// the discard driver takes nothing.
std::unique_ptr<OutputDriver> make_driver(DriverKind kind, const DriverContext& context) {
  switch (kind) {
    case kSoundDevice: return std::make_unique<SoundDeviceDriver>(context);
    case kWave: return std::make_unique<WavDriver>(context.dither);
    case kAiff: return std::make_unique<AiffDriver>(context.dither);
    case kSunAudio: return std::make_unique<SunAudioDriver>(context.dither);
    case kRawPcm: return std::make_unique<RawPcmDriver>(context.dither);
    case kCdAudio: return std::make_unique<CdAudioDriver>(context.dither);
    case kDiscard: return std::make_unique<DiscardDriver>();
  }
  // Reached only for a value outside the enumerators, which each return above.
  return nullptr;
}

}  // namespace raved3::engine
