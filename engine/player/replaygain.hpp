// ReplayGain: the loudness a file was measured at, as taggers record it (ID3v2 TXXX frames,
// RVA2 frames) or as the encoder did (LAME's record in the first frame), and the gain a
// session applies for it.
#pragma once

#include <optional>

#include "gapless.hpp"

struct id3_tag;

namespace raved3::engine {

enum class ReplayGainMode : int { kOff = 0, kTrack = 1, kAlbum = 2 };

// Where a value was found.
enum class GainSource : int { kNone = 0, kTxxx, kRva2, kLame };
// "TXXX", "RVA2", "LAME"; "" for none.
const char* gain_source_name(GainSource source);

struct GainValue {
  GainSource source = GainSource::kNone;
  double gain_db = 0;  // against the 89 dB reference
  double peak = 0;     // the largest sample as a share of full scale; 0 when not known
  bool known() const { return source != GainSource::kNone; }
};

struct ReplayGainInfo {
  GainValue track, album;
};

// A tag's values: its TXXX frames (REPLAYGAIN_TRACK_GAIN, ..._PEAK, REPLAYGAIN_ALBUM_GAIN,
// ..._PEAK, in any case), else its RVA2 frames ("track", "album": the master volume).
// Values that do not read as numbers, or lie far beyond any real measurement, are unknown.
ReplayGainInfo replaygain_of(const id3_tag* tag);
// The encoder's values take the places the tag left empty.
void add_encoder_gains(ReplayGainInfo& info, const EncoderGap& record);

// The factor on the amplitude for a file: the mode's gain (the other one's where the file
// has only that), lowered where its peak would pass full scale; a file with neither plays
// at preamp. 1 when the mode is off.
double replaygain_factor(const ReplayGainInfo& info, ReplayGainMode mode, double preamp);
// The value replaygain_factor takes for the mode, or null.
const GainValue* replaygain_value(const ReplayGainInfo& info, ReplayGainMode mode);

// A ReplayGain mode's name: "off", "track", "album"; nullopt for any other text.
std::optional<ReplayGainMode> replaygain_mode_named(const char* name);

}  // namespace raved3::engine
