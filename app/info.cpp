// raved3 info: the stream's facts, read from a held session of the control, and the file's
// ID3 tag, read with libid3tag. Needs no sound device.
#include <id3tag.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "player/gapless.hpp"
#include "program.hpp"
#include "status.hpp"
#include "terminal.hpp"

namespace raved3::app {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(5);

struct TagField {
  const char* frame;
  const char* label;
};
constexpr TagField kTagFields[] = {
    {ID3_FRAME_TITLE, "Title"},     {ID3_FRAME_ARTIST, "Artist"}, {ID3_FRAME_ALBUM, "Album"},
    {ID3_FRAME_YEAR, "Year"},       {ID3_FRAME_TRACK, "Track"},   {ID3_FRAME_GENRE, "Genre"},
    {ID3_FRAME_COMMENT, "Comment"},
};

struct Facts {
  std::string layer, mode, length;
  int bitrate = 0, sample_rate = 0, length_ms = 0, size = 0;
  bool vbr = false;
};

using Id3File = std::unique_ptr<id3_file, decltype(&id3_file_close)>;
using Utf8 = std::unique_ptr<id3_utf8_t, decltype(&std::free)>;

std::string utf8(const id3_ucs4_t* text) {
  if (text == nullptr) return {};
  const Utf8 converted(id3_ucs4_utf8duplicate(text), &std::free);
  return converted ? reinterpret_cast<const char*>(converted.get()) : "";
}

// Text frames hold a list of strings in field 1; a comment its text in field 3. A genre
// may be a reference to the standard list ("(17)", "17"), which is named.
std::string frame_text(const id3_tag* tag, const char* id) {
  const id3_frame* frame = id3_tag_findframe(tag, id, 0);
  if (frame == nullptr) return {};
  if (std::string_view(id) == ID3_FRAME_COMMENT)
    return utf8(id3_field_getfullstring(id3_frame_field(frame, 3)));
  const id3_field* strings = id3_frame_field(frame, 1);
  if (strings == nullptr || id3_field_getnstrings(strings) == 0) return {};
  const id3_ucs4_t* text = id3_field_getstrings(strings, 0);
  if (std::string_view(id) == ID3_FRAME_GENRE && text != nullptr) text = id3_genre_name(text);
  return utf8(text);
}

std::vector<std::pair<std::string, std::string>> tag_fields(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> fields;
  const Id3File file(id3_file_open(path.c_str(), ID3_FILE_MODE_READONLY), &id3_file_close);
  if (!file) return fields;
  const id3_tag* tag = id3_file_tag(file.get());
  if (tag == nullptr) return fields;
  for (const TagField& field : kTagFields)
    if (std::string text = frame_text(tag, field.frame); !text.empty())
      fields.emplace_back(field.label, std::move(text));
  return fields;
}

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

std::string line(std::string_view label, std::string_view value) {
  std::string text(label);
  text.resize(13, ' ');
  return text.append(value).append("\n");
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
  const auto fields = tag_fields(file);
  if (fields.empty()) text += line("ID3 tag", "none");
  for (const auto& [label, value] : fields) text += line(label, value);
  write_text(1, text);
  return 0;
}

}  // namespace raved3::app
