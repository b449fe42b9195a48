/*
 * Polls a player control on a host timer and turns what it reads into MPRIS state: playback
 * status, the heard file's metadata, volume, capability flags and seeks. poll() builds the next
 * state from a copy of the last one, compares the two and returns a bitmask of changes; watch()
 * starts the timer that calls poll and hands each non-zero mask to a callback. Tag metadata is
 * read only when the heard file's serial changes, and its cover is written to a per-process folder
 * that is emptied when nothing plays or the model is destroyed. The command methods act on the
 * status the last poll saw, so they do nothing useful before watch() has run.
 */
#include "mpris_model.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <utility>

namespace raved3::mpris {

// The type codes are D-Bus signatures: x is a 64-bit integer (microseconds for Seek, SetPosition
// and Position), a{sv} the metadata dictionary, o an object path such as a track id built by
// read_metadata.
const char* const kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek">
      <arg name="Offset" type="x" direction="in"/>
    </method>
    <method name="SetPosition">
      <arg name="TrackId" type="o" direction="in"/>
      <arg name="Position" type="x" direction="in"/>
    </method>
    <method name="OpenUri">
      <arg name="Uri" type="s" direction="in"/>
    </method>
    <signal name="Seeked">
      <arg name="Position" type="x"/>
    </signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>
)";

// Only local files are offered; the MIME list names the usual labels for MPEG audio.
const std::vector<std::string> kUriSchemes = {"file"};
const std::vector<std::string> kMimeTypes = {"audio/mpeg",  "audio/mp3",    "audio/x-mp3",
                                             "audio/mpeg3", "audio/x-mpeg", "audio/mp2",
                                             "audio/x-mp2", "audio/mpa"};

// Makes any suffix a valid bus-name tail, with no empty element and none starting with a digit; an
// empty suffix becomes "raved3". Example: "2.a..b." gives "_2.a._b._", since the leading digit
// gets '_', the second dot of ".." becomes '_' and the trailing dot gets a closing '_'.
std::string BusName(const std::string& suffix) {
  std::string name;
  bool element_start = true;
  for (const char c : suffix.empty() ? std::string("raved3") : suffix) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    const bool digit = c >= '0' && c <= '9';
    // A dot only ends a non-empty element; a dot at an element's start falls through and becomes
    // '_'.
    if (c == '.' && !element_start) {
      name += c;
      element_start = true;
      continue;
    }
    if (digit && element_start) name += '_';
    name += letter || digit ? c : '_';
    element_start = false;
  }
  if (element_start) name += '_';  // a trailing '.'
  return kBusNamePrefix + name;
}

namespace {

// Also the timer period passed to the host in watch().
constexpr int kPollInterval = 100;  // ms: the control's own tick
// A position further than this from where the clock says it should be was moved: the
// application seeked (or the file heard changed, which is told as new metadata instead).
constexpr std::int64_t kJumpMs = 1000;
constexpr const char* kTrackPrefix = "/org/raved3/MediaPlayer2/Track/";

// Splits at '\n' and drops empty lines, so "a\n\nb\n" gives {"a", "b"} and an empty text gives an
// empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the cover goes: the user's runtime folder (private to the user, gone at logout), else
// the cache folder; a folder of this process's own.
std::filesystem::path cover_folder() {
  // The process id in the name keeps two players from sharing, or removing, each other's cover;
  // each variable is used only when it holds an absolute path.
  const std::string process = "raved3-mpris-" + std::to_string(::getpid());
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    return std::filesystem::path(runtime) / process;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
    return std::filesystem::path(cache) / process;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return std::filesystem::path(home) / ".cache" / process;
  return std::filesystem::temp_directory_path() / process;
}

// An unknown or empty MIME type falls back to ".jpg".
const char* extension_of(std::string_view mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  return ".jpg";
}

}  // namespace

// A value outside the three also names "Stopped".
const char* StatusName(Status status) {
  switch (status) {
    case Status::kPlaying: return "Playing";
    case Status::kPaused: return "Paused";
    case Status::kStopped: break;
  }
  return "Stopped";
}

std::string FileUri(const std::string& filename) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(filename, error);
  if (error) path = filename;
  const std::string text = path.lexically_normal().string();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      uri += char(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

Model::Model(raved3_control* control) : control_(control) {}

// The tick holds a pointer to this model, so its timer is stopped before anything else goes.
Model::~Model() {
  if (timer_ != 0) raved3_host_stop_timer(host_, timer_);
  remove_cover();
}

// The first poll runs here, before the timer, so the starting state is in place and no change is
// reported for it. The Tick that owns the callback is freed by the function passed last.
void Model::watch(raved3_host* host, std::function<void(unsigned)> changed) {
  struct Tick {
    Model* model;
    std::function<void(unsigned)> changed;
  };
  host_ = host;
  poll();
  timer_ = raved3_host_start_timer(
      host, kPollInterval,
      [](void* data) {
        auto* tick = static_cast<Tick*>(data);
        if (const unsigned changes = tick->model->poll(); changes != 0) tick->changed(changes);
      },
      new Tick{this, std::move(changed)}, [](void* data) { delete static_cast<Tick*>(data); });
}

// Returns 0 when stopped or when the query fails; the control answers in milliseconds.
std::int64_t Model::position_us() {
  if (state_.status == Status::kStopped) return 0;
  std::int32_t ms = 0;
  if (raved3_get_position_milliseconds(control_, &ms) != 0) return 0;
  return std::int64_t(ms) * 1000;
}

unsigned Model::poll() {
  State next = state_;
  std::int32_t playback = RAVED3_PLAYBACK_STOPPED;
  raved3_get_playback_state(control_, &playback);
  next.status = playback == RAVED3_PLAYBACK_PLAYING  ? Status::kPlaying
                : playback == RAVED3_PLAYBACK_PAUSED ? Status::kPaused
                                                     : Status::kStopped;

  std::int32_t number = -1;
  std::uint32_t serial = 0;
  char name[4096] = "";
  raved3_get_file_heard(control_, &number, &serial, name, sizeof name);
  // A file counts as heard only while not stopped and with a non-negative number.
  const bool playing_a_file = next.status != Status::kStopped && number >= 0;
  unsigned changes = 0;
  if (!playing_a_file) {
    next.metadata = {};
  } else {
    last_file_ = name;
    // The tag is read again only for a new serial, or after a stop has cleared the cached
    // metadata.
    if (serial != serial_ || file_metadata_.trackid.empty()) read_metadata(serial, name);
    next.metadata = file_metadata_;
    // The length is known once the file's first frames are read.
    std::int32_t length_ms = 0;
    // The length is laid over a copy on every poll, so learning it later reports a metadata
    // change.
    if (raved3_get_mp3_length_time(control_, &length_ms) == 0 && length_ms > 0)
      next.metadata.length_us = std::int64_t(length_ms) * 1000;
  }

  std::int32_t volume = 100;
  raved3_get_volume(control_, &volume);
  next.volume = volume / 100.0;
  // Stopped still allows play when a file was heard before, because play() restarts last_file_.
  next.can_play = next.status != Status::kStopped || !last_file_.empty();
  next.can_pause = next.can_play;
  next.can_seek = next.status != Status::kStopped;

  // A seek: one asked of the control, or a jump of the position against the clock.
  const auto now = std::chrono::steady_clock::now();
  std::uint32_t seeks = 0;
  raved3_get_seek_count(control_, &seeks);
  std::int64_t position_ms = 0;
  if (next.status != Status::kStopped) {
    std::int32_t ms = 0;
    if (raved3_get_position_milliseconds(control_, &ms) == 0) position_ms = ms;
  }
  // Example: last position 10000 ms, playing across a 100 ms gap, expects 10100; a reading of
  // 12000 is 1900 off, over kJumpMs, so it is a seek. While paused the expected position does not
  // advance. A different track id is reported as metadata, not as a seek.
  if (polled_ && next.status != Status::kStopped &&
      next.metadata.trackid == state_.metadata.trackid) {
    std::int64_t expected = last_position_ms_;
    if (state_.status == Status::kPlaying && next.status == Status::kPlaying)
      expected += std::chrono::duration_cast<std::chrono::milliseconds>(now - last_poll_).count();
    if (seeks != seeks_ || std::llabs(position_ms - expected) > kJumpMs) changes |= kSeeked;
  }
  // The baseline is recorded on every poll, stopped or not, so the next comparison starts from
  // fresh values.
  seeks_ = seeks;
  last_position_ms_ = position_ms;
  last_poll_ = now;

  if (next.status != state_.status) changes |= kStatusChanged;
  if (!(next.metadata == state_.metadata) || !polled_) changes |= kMetadataChanged;
  if (next.volume != state_.volume) changes |= kVolumeChanged;
  if (next.can_play != state_.can_play || next.can_pause != state_.can_pause ||
      next.can_seek != state_.can_seek)
    changes |= kCanChanged;
  // Changes found on the first poll are discarded because that poll only sets the baseline.
  if (!polled_) changes = 0;  // the first poll is the state the object starts with
  polled_ = true;
  state_ = std::move(next);
  // With nothing playing the cache and cover are dropped, which also makes the next heard file
  // read its tag.
  if (state_.metadata.trackid.empty()) {
    file_metadata_ = {};
    remove_cover();
  }
  return changes;
}

void Model::read_metadata(std::uint32_t serial, const std::string& filename) {
  // The track id is built from the serial, so each heard serial gets its own object path; the base
  // name stays the title unless the tag has one.
  serial_ = serial;
  file_metadata_ = {};
  Metadata& m = file_metadata_;
  m.trackid = kTrackPrefix + std::to_string(serial);
  m.url = FileUri(filename);
  m.title = base_name(filename);
  raved3_tag* tag = nullptr;
  // On a failed read the defaults stand and any old cover is removed.
  if (raved3_read_mp3_tag(control_, filename.c_str(), &tag) != 0 || tag == nullptr) {
    remove_cover();
    return;
  }
  // The title is the tag's first non-empty line, the artists every non-empty line, the album the
  // first.
  if (const std::string title = raved3_tag_text(tag, RAVED3_TAG_TITLE); !title.empty())
    m.title = lines(title).front();
  m.artists = lines(raved3_tag_text(tag, RAVED3_TAG_ARTIST));
  const std::vector<std::string> album = lines(raved3_tag_text(tag, RAVED3_TAG_ALBUM));
  if (!album.empty()) m.album = album.front();
  const char* mime = "";
  std::size_t size = 0;
  if (const unsigned char* picture = raved3_tag_picture(tag, &mime, nullptr, &size))
    write_cover(picture, size, mime);
  else
    remove_cover();
  // art_url is set only when a cover file exists, since a failed write leaves cover_path_ empty.
  if (!cover_path_.empty()) m.art_url = FileUri(cover_path_);
  raved3_tag_free(tag);
}

// Written once for each cover: a file of the same album keeps its address.
void Model::write_cover(const unsigned char* data, std::size_t size, const char* mime) {
  // The name comes from a hash of the picture bytes, so the same picture gives the same path and
  // is not written again.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  char name[32];
  std::snprintf(name, sizeof name, "cover-%016zx", std::hash<std::string_view>{}(bytes));
  const std::filesystem::path path = cover_folder() / (name + std::string(extension_of(mime)));
  if (path.string() == cover_path_) return;
  remove_cover();
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  // The folder is limited to its owner; errors are collected in error and not acted on here.
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, error);
  // Bytes go to a ".part" file first and are renamed into place, so the final name never refers to
  // a half-written picture.
  const std::string partial = path.string() + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out.flush()) {
      std::filesystem::remove(partial, error);
      return;
    }
  }
  std::filesystem::rename(partial, path, error);
  if (!error) cover_path_ = path.string();
}

// The folder is removed too; removing it fails quietly while it still holds other files.
void Model::remove_cover() {
  if (cover_path_.empty()) return;
  std::error_code error;
  const std::filesystem::path path = cover_path_;
  std::filesystem::remove(path, error);
  std::filesystem::remove(path.parent_path(), error);  // only when empty
  cover_path_.clear();
}

// Acts on the status from the last poll, not the player's live state.
void Model::play() {
  switch (state_.status) {
    case Status::kPlaying: return;
    case Status::kPaused: raved3_resume_mp3(control_); return;
    case Status::kStopped:
      if (!last_file_.empty()) raved3_play_mp3(control_, last_file_.c_str());
      return;
  }
}

void Model::pause() {
  if (state_.status == Status::kPlaying) raved3_pause_mp3(control_);
}

void Model::play_pause() {
  if (state_.status == Status::kPlaying)
    pause();
  else
    play();
}

void Model::stop() {
  if (state_.status != Status::kStopped) raved3_close_mp3(control_);
}

// A target past the end ends the file as played to its end, as MPRIS asks (the queue, and
// with it the application's next file, goes on); one before the start is the start.
void Model::seek(std::int64_t offset_us) {
  // Example: at 5000 ms with an offset of -8000000 µs the target is -3000 ms, clamped to 0; a
  // target beyond INT32_MAX ms is clamped to that.
  if (state_.status == Status::kStopped) return;
  const std::int64_t target = (position_us() + offset_us) / 1000;
  raved3_seek_mp3_milliseconds(control_,
                               std::int32_t(std::clamp<std::int64_t>(target, 0, INT32_MAX)));
}

// Ignored for a track that is no longer heard, and for a position outside the track.
void Model::set_position(const std::string& trackid, std::int64_t position_us) {
  // The position is in microseconds and is truncated to whole milliseconds for the control.
  if (state_.status == Status::kStopped || trackid != state_.metadata.trackid) return;
  if (position_us < 0 || (state_.metadata.length_us > 0 && position_us > state_.metadata.length_us))
    return;
  raved3_seek_mp3_milliseconds(control_, std::int32_t(position_us / 1000));
}

void Model::set_volume(double volume) {
  // NaN is ignored; other values are clamped to 0..1 and rounded, so 0.5 gives 50 and 1.7 gives
  // 100.
  if (std::isnan(volume)) return;
  raved3_set_volume(control_, std::int32_t(std::lround(std::clamp(volume, 0.0, 1.0) * 100)));
}

}  // namespace raved3::mpris
