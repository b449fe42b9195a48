// raved3 info: the stream's facts and the file's tag as data, read from a held session of
// the control. Needs no sound device.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "player/gapless.hpp"
#include "program.hpp"
#include "status.hpp"
#include "terminal.hpp"

namespace raved3::app {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(5);

struct Facts {
  std::string layer, mode, length;
  int bitrate = 0, sample_rate = 0, length_ms = 0, size = 0;
  bool vbr = false;
  Tag tag;
};

// ID3v2's picture types, by number.
constexpr const char* kPictureTypes[] = {
    "other",
    "file icon",
    "other file icon",
    "front cover",
    "back cover",
    "leaflet page",
    "media",
    "lead artist",
    "artist",
    "conductor",
    "band",
    "composer",
    "lyricist",
    "recording location",
    "during recording",
    "during performance",
    "video screen capture",
    "a bright coloured fish",
    "illustration",
    "band logotype",
    "publisher logotype",
};

// Polls, letting the loop run, until `done` or the time is up.
template <class Done>
bool wait_for(EventLoop& host, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    host.process_events();
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// The facts of a held session: it publishes them once its first frame is decoded.
bool read_facts(const std::string& file, Facts& facts, std::string& error) {
  ProgramHost host;
  RAVED3 control(host);
  control.ErrorCode = [&](std::int32_t&, std::string& description) { error = description; };
  control.OpenMP3(file);
  if (!error.empty()) return false;
  wait_for(host, [&] { return control.GetBitrate() != 0 || !control.GetStatusMP3(); });
  const bool found = control.GetStatusMP3() && control.GetBitrate() != 0;
  if (found) {
    facts.layer = control.GetMP3Layer();
    facts.mode = control.GetStereoMode();
    facts.bitrate = control.GetBitrate();
    facts.vbr = control.IsVBR();
    facts.sample_rate = control.GetSampleRate();
    facts.length_ms = control.GetMP3LengthTime();
    facts.length = control.GetTimeMP3String();
    facts.size = control.GetLength();
    facts.tag = control.GetMP3Tag();
  }
  control.CloseMP3();
  wait_for(host, [&] { return !control.GetStatusMP3(); });
  if (!found) error = "no MPEG audio frames found";
  return found;
}

// What the encoder recorded of its delay and padding, and the exact length it gives.
std::string gapless_text(const std::string& file, int sample_rate) {
  const std::optional<engine::EncoderGap> gap = engine::read_encoder_gap(file.c_str());
  if (!gap) return "no record of the encoder's delay and padding";
  const std::uint64_t samples = gap->exact_samples();
  std::string text = "encoder delay " + std::to_string(gap->delay) + ", padding " +
                     std::to_string(gap->padding) + " samples: exactly " +
                     std::to_string(samples) + " samples";
  if (sample_rate > 0) text += " (" + format_duration(double(samples) / sample_rate) + ")";
  return text;
}

// A label and its value; a value of several lines goes on under the first.
std::string line(std::string_view label, std::string_view value) {
  std::string text(label);
  text.resize(13, ' ');
  for (std::size_t start = 0;;) {
    const std::size_t end = value.find('\n', start);
    text.append(value.substr(start, end - start)).append("\n");
    if (end == std::string_view::npos) return text;
    text.append(13, ' ');
    start = end + 1;
  }
}

std::string picture_text(const TagPicture& picture) {
  const auto type = std::size_t(picture.type);
  const std::string kind = type < std::size(kPictureTypes)
                               ? kPictureTypes[type]
                               : "picture type " + std::to_string(picture.type);
  return (picture.mime.empty() ? "" : picture.mime + ", ") + kind + ", " +
         format_size(picture.data.size());
}

// "track -6.00 dB, peak 0.988553 (TXXX)", as the engine's -v line writes the numbers.
std::string gain_text(const char* which, const GainValue& value) {
  char text[96];
  if (value.peak > 0)
    std::snprintf(text, sizeof text, "%s %+.2f dB, peak %.6f (%s)", which, value.gain_db,
                  value.peak, value.source.c_str());
  else
    std::snprintf(text, sizeof text, "%s %+.2f dB (%s)", which, value.gain_db,
                  value.source.c_str());
  return text;
}

std::string tag_lines(const Tag& tag) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"Title", &tag.title}, {"Artist", &tag.artist}, {"Album", &tag.album},    {"Year", &tag.year},
      {"Track", &tag.track}, {"Genre", &tag.genre},   {"Comment", &tag.comment}};
  std::string text;
  for (const auto& [label, value] : fields)
    if (!value->empty()) text += line(label, *value);
  if (tag.picture) text += line("Picture", picture_text(*tag.picture));
  if (text.empty()) text = line("ID3 tag", "none");
  std::string gains;
  if (tag.replaygain_track) gains += gain_text("track", *tag.replaygain_track);
  if (tag.replaygain_album)
    gains += (gains.empty() ? "" : "\n") + gain_text("album", *tag.replaygain_album);
  if (!gains.empty()) text += line("ReplayGain", gains);
  return text;
}

}  // namespace

int info(const Arguments& args) {
  const std::string& file = args.operands[0];
  // Facts need no sound: the held session gets SDL's silent driver unless one was chosen.
  setenv("SDL_AUDIODRIVER", "dummy", 0);

  Facts facts;
  std::string error;
  const bool found = read_facts(file, facts, error);
  if (!found) {
    complain("info", file + ": " + error);
    return 1;
  }
  std::string text = line("File", file);
  text += line("Layer", facts.layer);
  text += line("Bitrate", std::to_string(facts.bitrate) + " kbit/s" + (facts.vbr ? " (VBR)" : ""));
  text += line("Sample rate", std::to_string(facts.sample_rate) + " Hz");
  text += line("Mode", facts.mode);
  text += line("Length", facts.length + " (" + format_duration(facts.length_ms / 1000.0) + ")");
  text += line("Size", format_size(std::uint64_t(std::uint32_t(facts.size))));
  text += line("Gapless", gapless_text(file, facts.sample_rate));
  text += tag_lines(facts.tag);
  write_text(1, text);
  return 0;
}

}  // namespace raved3::app
