/*
 * Reads ReplayGain values out of a libid3tag tag and turns them into an amplitude factor for
 * playback. replaygain_of fills the track and album slots from TXXX frames, then lets RVA2 frames
 * fill only the slots still unknown. add_encoder_gains likewise fills only unknown slots, so each
 * slot keeps the first source that supplied it. Every parsed value passes a range check, and one
 * out of range counts as absent. replaygain_factor takes the slot replaygain_value picks for a
 * mode and converts its decibels, capped by the peak.
 */
#include "replaygain.hpp"

#include <id3tag.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace raved3::engine {

namespace {

// Far beyond what any measurement gives: a value out here is damage, not loudness.
constexpr double kMaxGainDb = 60;
// Peaks are accepted in [0, 100); anything else is treated like a gain past ±60 dB, as unknown.
constexpr double kMaxPeak = 100;

// A tag text as ASCII, nullopt when it holds anything else (no number does).
std::optional<std::string> ascii(const id3_ucs4_t* text) {
  if (text == nullptr) return std::nullopt;
  std::string out;
  for (; *text != 0; ++text) {
    // Any code point above 0x7F, or more than 64 characters, gives nullopt, which callers treat as
    // a missing value.
    if (*text > 0x7F || out.size() >= 64) return std::nullopt;
    out += char(*text);
  }
  return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ASCII-only folding, so no locale changes the match.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "-6.00 dB", "+1.5dB", "0.988553": a decimal number (whatever the locale) and, for a
// gain, its unit.
std::optional<double> number(std::string_view text, bool decibels) {
  text = trimmed(text);
  // The unit is dropped only for gains, only as the last two characters in any case, and the space
  // before it is trimmed: "-6.00 dB" becomes "-6.00".
  if (decibels && text.size() >= 2 && same_ignoring_case(text.substr(text.size() - 2), "db"))
    text = trimmed(text.substr(0, text.size() - 2));
  // std::from_chars accepts a leading '-' but not '+', so "+1.5" loses its sign first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  // Fixed format refuses exponents such as "1e3", and from_chars ignores the locale, so "0,5"
  // fails instead of reading as a half.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // Trailing text such as "1.5x" makes the whole value unknown rather than partly read.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

bool plausible_gain(double db) { return db >= -kMaxGainDb && db <= kMaxGainDb; }
bool plausible_peak(double peak) { return peak >= 0 && peak < kMaxPeak; }

// The TXXX frames: a description naming the value, and the value.
void read_txxx(const id3_tag* tag, ReplayGainInfo& info) {
  struct Wanted {
    const char* name;
    GainValue ReplayGainInfo::*value;
    bool gain;
  };
  constexpr Wanted kWanted[] = {
      {"REPLAYGAIN_TRACK_GAIN", &ReplayGainInfo::track, true},
      {"REPLAYGAIN_TRACK_PEAK", &ReplayGainInfo::track, false},
      {"REPLAYGAIN_ALBUM_GAIN", &ReplayGainInfo::album, true},
      {"REPLAYGAIN_ALBUM_PEAK", &ReplayGainInfo::album, false},
  };
  // A peak counts only beside its own gain, whichever frame comes first.
  double peaks[2] = {0, 0};
  const id3_frame* frame = nullptr;
  for (unsigned i = 0; (frame = id3_tag_findframe(tag, "TXXX", i)) != nullptr; ++i) {
    // A TXXX frame's fields are the encoding, the description and the value.
    if (frame->nfields < 3) continue;
    const std::optional<std::string> description = ascii(id3_field_getstring(&frame->fields[1]));
    if (!description) continue;
    for (const Wanted& wanted : kWanted) {
      if (!same_ignoring_case(*description, wanted.name)) continue;
      const std::optional<std::string> text = ascii(id3_field_getstring(&frame->fields[2]));
      const std::optional<double> value = text ? number(*text, wanted.gain) : std::nullopt;
      GainValue& target = info.*wanted.value;
      // Only the first plausible gain for a slot counts. Each later plausible peak overwrites the
      // earlier one, so the last wins.
      if (wanted.gain && value && plausible_gain(*value) && !target.known()) {
        target.source = GainSource::kTxxx;
        target.gain_db = *value;
      } else if (!wanted.gain && value && plausible_peak(*value)) {
        peaks[&target == &info.track ? 0 : 1] = *value;
      }
    }
  }
  // Peaks are attached after all frames are seen, so a peak frame before its gain still counts,
  // and a peak without a gain leaves the slot unknown.
  if (info.track.known()) info.track.peak = peaks[0];
  if (info.album.known()) info.album.peak = peaks[1];
}

// An RVA2 frame: its identification, then per channel a type (1: the master volume), the
// adjustment in 1/512 dB (16 bits, signed), the peak's width in bits and the peak.
void read_rva2(const id3_tag* tag, ReplayGainInfo& info) {
  const id3_frame* frame = nullptr;
  for (unsigned i = 0; (frame = id3_tag_findframe(tag, "RVA2", i)) != nullptr; ++i) {
    if (frame->nfields < 2) continue;
    const id3_latin1_t* name = id3_field_getlatin1(&frame->fields[0]);
    if (name == nullptr) continue;
    const std::string_view identification = reinterpret_cast<const char*>(name);
    GainValue* target = same_ignoring_case(identification, "track")   ? &info.track
                        : same_ignoring_case(identification, "album") ? &info.album
                                                                      : nullptr;
    // A slot that TXXX or an earlier RVA2 frame already filled is left alone.
    if (target == nullptr || target->known()) continue;

    id3_length_t size = 0;
    const id3_byte_t* data = id3_field_getbinarydata(&frame->fields[1], &size);
    if (data == nullptr) continue;
    for (id3_length_t at = 0; at + 4 <= size;) {
      const unsigned type = data[at];
      // Example: bytes 0xFC 0x00 read as 0xFC00, which is -1024 as a signed 16-bit value, giving
      // -1024 / 512 = -2 dB.
      const auto adjustment = std::int16_t(std::uint16_t(data[at + 1] << 8 | data[at + 2]));
      const unsigned bits = data[at + 3];
      const id3_length_t bytes = (bits + 7) / 8;
      at += 4;
      // A record cut short ends the walk over this frame.
      if (at + bytes > size) break;
      if (type == 1) {
        target->source = GainSource::kRva2;
        target->gain_db = adjustment / 512.0;
        target->peak = 0;
        if (bits > 0 && bits <= 32) {
          std::uint64_t value = 0;
          for (id3_length_t j = 0; j < bytes; ++j) value = value << 8 | data[at + j];
          // Example: with 16 bits, a peak of 0x8000 gives 32768 / 32768 = 1.0. Widths above 32
          // leave the peak at 0.
          target->peak = double(value) / double(std::uint64_t(1) << (bits - 1));
          if (!plausible_peak(target->peak)) target->peak = 0;
        }
        // Only the first master volume record is used.
        break;
      }
      at += bytes;
    }
  }
}

}  // namespace

const char* gain_source_name(GainSource source) {
  switch (source) {
    case GainSource::kTxxx: return "TXXX";
    case GainSource::kRva2: return "RVA2";
    case GainSource::kLame: return "LAME";
    case GainSource::kNone: break;
  }
  // kNone and any value outside the enum give "".
  return "";
}

ReplayGainInfo replaygain_of(const id3_tag* tag) {
  ReplayGainInfo info;
  if (tag == nullptr) return info;
  // TXXX must be read before RVA2, since RVA2 skips the slots already known.
  read_txxx(tag, info);
  read_rva2(tag, info);
  return info;
}

void add_encoder_gains(ReplayGainInfo& info, const EncoderGap& record) {
  // The record has one peak, shared by both slots.
  const double peak = plausible_peak(record.peak) ? record.peak : 0;
  if (!info.track.known() && record.track_gain_db)
    info.track = {GainSource::kLame, *record.track_gain_db, peak};
  if (!info.album.known() && record.album_gain_db)
    info.album = {GainSource::kLame, *record.album_gain_db, peak};
}

const GainValue* replaygain_value(const ReplayGainInfo& info, ReplayGainMode mode) {
  if (mode == ReplayGainMode::kOff) return nullptr;
  const GainValue& first = mode == ReplayGainMode::kAlbum ? info.album : info.track;
  const GainValue& second = mode == ReplayGainMode::kAlbum ? info.track : info.album;
  // A mode falls back to the other slot when its own is unknown.
  return first.known() ? &first : second.known() ? &second : nullptr;
}

double replaygain_factor(const ReplayGainInfo& info, ReplayGainMode mode, double preamp) {
  if (mode == ReplayGainMode::kOff) return 1;
  const GainValue* value = replaygain_value(info, mode);
  // The preamp is returned only when neither slot is known; a found gain is returned without it.
  if (value == nullptr) return preamp;
  double factor = std::pow(10.0, value->gain_db / 20);
  // Example: +6 dB gives 1.995, and with peak 0.9 that is 1.796 > 1, so the factor becomes 1 / 0.9
  // ≈ 1.111. A peak of 0 skips the cap.
  if (value->peak > 0 && factor * value->peak > 1) factor = 1 / value->peak;
  return factor;
}

std::optional<ReplayGainMode> replaygain_mode_named(const char* name) {
  if (name == nullptr) return std::nullopt;
  const std::string_view text = name;
  // Matching is exact and case-sensitive, so "Track" gives nullopt.
  if (text == "off") return ReplayGainMode::kOff;
  if (text == "track") return ReplayGainMode::kTrack;
  if (text == "album") return ReplayGainMode::kAlbum;
  return std::nullopt;
}

}  // namespace raved3::engine
