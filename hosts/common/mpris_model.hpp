// What an MPRIS player object publishes of one control, and what its methods do to it: the
// part the GLib and the Qt binding share. The model watches the control through queries on a
// timer of the control's host, beside the application, which keeps the control's events; a
// binding turns the changes a poll finds into D-Bus signals. Compiled into each host library,
// not exported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "raved3/raved3.h"

namespace raved3::mpris {

// The object's path, its interfaces, and the introspection data of both.
inline constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
inline constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
inline constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
inline constexpr const char* kBusNamePrefix = "org.mpris.MediaPlayer2.";
extern const char* const kIntrospection;  // a <node> with both interfaces
// What the application's OpenUri is offered: local MP3 files.
extern const std::vector<std::string> kUriSchemes;
extern const std::vector<std::string> kMimeTypes;

// "org.mpris.MediaPlayer2." and the application's part, made a valid bus name: characters
// other than letters, digits, '_' and '-' become '_', an element that would begin with a
// digit gets a '_' before it; no part at all is "raved3".
std::string BusName(const std::string& suffix);

enum class Status { kStopped, kPlaying, kPaused };
const char* StatusName(Status status);  // "Stopped", "Playing", "Paused"

// The Metadata map's entries; an empty trackid means no track (the map is then empty).
struct Metadata {
  std::string trackid;  // an object path that changes with each file heard
  std::int64_t length_us = 0;
  std::string title;
  std::vector<std::string> artists;
  std::string album;
  std::string url;      // file://, escaped
  std::string art_url;  // file:// of the cover written out; empty without a cover
  bool operator==(const Metadata&) const = default;
};

struct State {
  Status status = Status::kStopped;
  Metadata metadata;
  double volume = 1.0;
  bool can_play = false;
  bool can_pause = false;
  bool can_seek = false;
};

// What a poll found changed: a set of these bits.
enum Change : unsigned {
  kStatusChanged = 1u << 0,
  kMetadataChanged = 1u << 1,
  kVolumeChanged = 1u << 2,
  kCanChanged = 1u << 3,  // any of the Can* properties
  kSeeked = 1u << 4,      // the position jumped: a seek, the application's or ours
};

class Model {
 public:
  explicit Model(raved3_control* control);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Polls every 100 ms on host's thread (the control's own tick) and hands each poll's
  // changes to changed, when there are some.
  void watch(raved3_host* host, std::function<void(unsigned changes)> changed);

  // Reads the control now; answers what changed since the last poll.
  unsigned poll();
  const State& state() const { return state_; }
  // The position heard, in microseconds (0 when stopped).
  std::int64_t position_us();

  // The Player methods. Play while stopped plays the last file heard again from its start.
  void play();
  void pause();
  void play_pause();
  void stop();
  void seek(std::int64_t offset_us);
  void set_position(const std::string& trackid, std::int64_t position_us);
  void set_volume(double volume);

 private:
  void read_metadata(std::uint32_t serial, const std::string& filename);
  void write_cover(const unsigned char* data, std::size_t size, const char* mime);
  void remove_cover();

  raved3_control* control_;
  raved3_host* host_ = nullptr;
  int timer_ = 0;
  State state_;
  bool polled_ = false;
  Metadata file_metadata_;    // of the file heard, as its tag and name give it
  std::uint32_t serial_ = 0;  // of the file file_metadata_ is of
  std::string last_file_;     // played again by Play while stopped
  std::uint32_t seeks_ = 0;
  std::int64_t last_position_ms_ = 0;
  std::chrono::steady_clock::time_point last_poll_{};
  std::string cover_path_;
};

// A file name as a file:// URI: made absolute, each byte outside the unreserved set and '/'
// escaped.
std::string FileUri(const std::string& filename);

}  // namespace raved3::mpris
