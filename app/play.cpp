// raved3 play: plays files through the control, one after the other in its gapless queue,
// with a status line and keys on a terminal and plain lines anywhere else.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "program.hpp"
#include "status.hpp"
#include "terminal.hpp"

namespace raved3::app {

namespace {

// ms: the status line is looked at ten times a second, at the control's own tick (the timer
// starts with it), so that the program wakes no more often than the control does, and
// redrawn when it changed.
constexpr int kDrawInterval = 100;
constexpr std::int32_t kSeekStep = 5000;  // ms per arrow key
constexpr int kVolumeStep = 10;           // percent of the amplitude per + or - key
// How the sound device layer says that there is none.
constexpr std::string_view kNoSoundDevice = "no sound device available";

enum class Ending { None, Finished, Stopped, Signal };

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Playback {
 public:
  Playback(std::vector<std::string> files, OutputCapture& capture)
      : files_(std::move(files)), capture_(capture), drawing_(isatty(capture.out()) == 1) {
    if (isatty(STDIN_FILENO)) keys_.emplace(STDIN_FILENO, capture.out());
    control_.Finished = [this] { on_finished(); };
    control_.ErrorCode = [this](std::int32_t&, std::string& description) { error_ = description; };
    control_.Log = [this](const std::string& line) { lines_.add(line); };
    control_.FileStarted = [this](std::int32_t number, const std::string&) { on_started(number); };
    control_.FileFailed = [this](std::int32_t, const std::string& file,
                                 const SessionResult& result) {
      failed(file + ": " + result.text);
    };
  }

  // The exit status: 0 when the files played to their end, or q stopped them.
  int run(std::optional<int> device, bool gapless) {
    if (device) control_.SetWaveOutDevice(*device);
    control_.SetGapless(gapless);
    if (!start_at(0)) return 1;
    const auto draw_timer = host_.start_timer(kDrawInterval, [this] { draw(); });
    // Keys and signals are answered as they come, on this thread.
    std::optional<InputWatcher> input;
    input.emplace(
        keys_ && keys_->active() ? STDIN_FILENO : -1,
        [this](std::string typed) { host_.post([this, typed] { handle_input(typed); }); },
        [this] { host_.post([this] { handle_input({}); }); });
    const int status = host_.run();
    input.reset();
    host_.stop_timer(draw_timer);
    return status;
  }

  // The files that could not be played, with the reason, one a line.
  const std::vector<std::string>& failures() const { return failures_; }

  // ReplayGain for the playback run() starts.
  void level(ReplayGainMode mode, double preamp_db) { control_.SetReplayGain(mode, preamp_db); }
  Ending ending() const { return ending_; }
  SessionResult result() { return control_.GetLastResult(); }
  const std::string& engine_lines() const { return lines_.text; }
  const std::string& file() const { return files_[heard_]; }

  // The last status line, with the way the playback ended instead of its state.
  void show_ending(bool failed) {
    static constexpr const char* kWords[] = {"", "Finished", "Stopped", "Stopped"};
    const char* word = failed ? "Failed" : kWords[int(ending_)];
    if (drawing_ && !last_.played.empty()) {
      PlaybackView final = last_;
      final.state = word;
      if (ending_ == Ending::Finished && !failed) final.percent = 100;
      write_text(capture_.out(),
                 "\r" + status_line(final, terminal_columns(capture_.out())) + "\x1b[K\n");
    } else if (!drawing_ && !failed) {
      write_text(capture_.out(), std::string(word) + "\n");
    }
  }

 private:
  // Plays the files from index on: the first that starts is the session's own, the rest
  // follow it in the control's queue. A file the control refuses is told, and skipped.
  bool start_at(std::size_t index) {
    starting_ = true;
    paused_ = false;
    numbers_.clear();
    std::size_t first = index;
    for (; first < files_.size(); ++first) {
      error_.clear();
      control_.PlayMP3(files_[first]);
      if (error_.empty()) break;
      failed(files_[first] + ": " + error_);
    }
    starting_ = false;
    if (first == files_.size()) return false;
    numbers_[0] = first;
    heard_ = first;
    length_ms_.reset();
    for (std::size_t next = first + 1; next < files_.size(); ++next) {
      error_.clear();
      const std::int32_t number = control_.QueueMP3(files_[next]);
      if (number < 0) {
        failed(files_[next] + ": " + (error_.empty() ? "cannot be queued" : error_));
      } else if (number == 0) {  // the session had ended: this one starts one of its own
        numbers_ = {{0, next}};
        heard_ = next;
      } else {
        numbers_[number] = next;
      }
    }
    return true;
  }

  void on_started(std::int32_t number) {
    const auto found = numbers_.find(number);
    if (found == numbers_.end()) return;
    heard_ = found->second;
    // The decoder runs ahead of the sound: the length it tells now is this file's, and stays
    // so only while no file follows it.
    const bool last = std::none_of(numbers_.begin(), numbers_.end(),
                                   [&](const auto& entry) { return entry.second > heard_; });
    length_ms_.reset();
    if (!last) length_ms_ = control_.GetMP3LengthTime();
    facts_shown_ = false;
    draw();
  }

  void failed(const std::string& message) {
    failures_.push_back(message);
    if (!drawing_) complain("play", message, capture_.err());
  }

  PlaybackView view() {
    PlaybackView view;
    view.state = paused_ ? "Paused" : "Playing";
    const std::int32_t position = control_.GetPositionMilliseconds();
    const std::int32_t length = length_ms_ ? *length_ms_ : control_.GetMP3LengthTime();
    view.played = clock_time(position, true);
    view.length = clock_time(length, false);
    view.percent = length > 0 ? int(std::int64_t(position) * 100 / length) : 0;
    view.file = base_name(files_[heard_]);
    if (files_.size() > 1)
      view.file =
          std::to_string(heard_ + 1) + "/" + std::to_string(files_.size()) + " " + view.file;
    view.bitrate = control_.GetBitrate();
    view.layer = control_.GetMP3Layer();
    view.sample_rate = control_.GetSampleRate();
    view.mode = control_.GetStereoMode();
    view.volume = control_.GetVolume();
    return view;
  }

  void draw() {
    if (ending_ != Ending::None) return;
    const PlaybackView now = view();
    if (!control_.GetStatusMP3()) return;  // ended meanwhile: Finished is on its way
    last_ = now;
    if (drawing_) {
      const std::string line = status_line(now, terminal_columns(capture_.out()));
      if (line == drawn_) return;  // the terminal shows it already
      write_text(capture_.out(), "\r" + line + "\x1b[K");
      drawn_ = line;
    } else {
      print_plain(now);
    }
  }

  // Away from a terminal: each file's facts as it starts, then a line for each second played.
  void print_plain(const PlaybackView& now) {
    if (!facts_shown_ && now.bitrate > 0) {
      write_text(capture_.out(), "Playing " + files_[heard_] + ": " + stream_facts(now) +
                                     ", length " + now.length + "\n");
      facts_shown_ = true;
      last_plain_.clear();
    }
    const std::string second = now.played.substr(0, 8);
    if (facts_shown_ && second != last_plain_) {
      write_text(capture_.out(),
                 second + " / " + now.length + "  " + std::to_string(now.percent) + "%\n");
      last_plain_ = second;
    }
  }

  void handle_input(const std::string& typed) {
    if (const int signal_number = termination_signal(); signal_number != 0) {
      if (ending_ == Ending::None) end(Ending::Signal, 128 + signal_number);
      return;
    }
    // Keys typed while a jump starts its files wait for the next ones.
    if (ending_ != Ending::None || starting_) return;
    for (Key key : parse_keys(pending_keys_, typed)) act(key);
  }

  void act(Key key) {
    switch (key) {
      case Key::Space:
        paused_ ? control_.ResumeMP3() : control_.PauseMP3();
        paused_ = !paused_;
        draw();
        break;
      case Key::Left: seek(-kSeekStep); break;
      case Key::Right: seek(kSeekStep); break;
      case Key::Next:
        if (heard_ + 1 < files_.size()) jump(heard_ + 1);
        break;
      case Key::Previous: jump(heard_ > 0 ? heard_ - 1 : 0); break;
      case Key::Quit: end(Ending::Stopped, 0); break;
      case Key::VolumeUp: change_volume(kVolumeStep); break;
      case Key::VolumeDown: change_volume(-kVolumeStep); break;
    }
  }

  // From the position heard, which is the previous seek's target at once after it, so that
  // quick presses add up. Past the end the file is over, and the next one plays.
  void seek(std::int32_t step) {
    control_.SeekMP3Milliseconds(std::max(control_.GetPositionMilliseconds() + step, 0));
    draw();
  }

  void jump(std::size_t index) {
    if (!start_at(index)) {
      end(Ending::Finished, 1);
      return;
    }
    draw();
  }

  void change_volume(int step) {
    control_.SetVolume(std::clamp(control_.GetVolume() + step, 0, 100));
    draw();
  }

  // q and signals close the session; its end is not waited for.
  void end(Ending how, int status) {
    ending_ = how;
    control_.CloseMP3();
    host_.quit(status);
  }

  void on_finished() {
    if (starting_) return;  // a refused start, or the session a jump replaced
    if (ending_ == Ending::None) ending_ = Ending::Finished;
    host_.quit(0);
  }

  std::vector<std::string> files_;
  OutputCapture& capture_;
  bool drawing_;
  std::optional<RawTerminal> keys_;
  ProgramHost host_;
  RAVED3 control_{host_};
  std::string error_;  // the latest ErrorCode's description
  std::vector<std::string> failures_;
  EngineLines lines_;
  std::string pending_keys_;
  // The session's files by the number its events name them by, and the one heard.
  std::map<std::int32_t, std::size_t> numbers_;
  std::size_t heard_ = 0;
  std::optional<std::int32_t> length_ms_;  // the file heard's, once the decoder left it
  PlaybackView last_;
  std::string drawn_;  // the status line on the terminal
  std::string last_plain_;
  bool starting_ = false;
  bool paused_ = false;
  bool facts_shown_ = false;
  Ending ending_ = Ending::None;
};

std::optional<int> device_number(const Arguments& args, bool& valid) {
  valid = true;
  const auto option = args.options.find("device");
  if (option == args.options.end()) return std::nullopt;
  const std::string& text = option->second;
  int device = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), device);
  valid = error == std::errc() && end == text.data() + text.size() && device >= -1;
  return device;
}

struct ReplayGainName {
  std::string_view name;
  ReplayGainMode mode;
};
constexpr ReplayGainName kReplayGainModes[] = {{"off", ReplayGainMode::kOff},
                                               {"track", ReplayGainMode::kTrack},
                                               {"album", ReplayGainMode::kAlbum}};

// --replaygain=MODE and --replaygain-preamp=DB ("-3", "+2.5", "6 dB"), within the control's
// range; nullopt with the complaint for a value that is none of them.
std::optional<ReplayGainSetting> replaygain_setting(const Arguments& args) {
  ReplayGainSetting setting;
  if (const auto option = args.options.find("replaygain"); option != args.options.end()) {
    const auto* found = std::find_if(std::begin(kReplayGainModes), std::end(kReplayGainModes),
                                     [&](const auto& m) { return m.name == option->second; });
    if (found == std::end(kReplayGainModes)) {
      complain("play", "--replaygain wants track, album or off");
      return std::nullopt;
    }
    setting.mode = found->mode;
  }
  if (const auto option = args.options.find("replaygain-preamp"); option != args.options.end()) {
    std::string_view text = option->second;
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), setting.preamp_db);
    std::string_view rest(end, std::size_t(text.data() + text.size() - end));
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    const bool in_range = setting.preamp_db >= -175 && setting.preamp_db <= 18;  // not NaN
    if (error != std::errc() || !(rest.empty() || rest == "dB") || !in_range) {
      complain("play", "--replaygain-preamp wants decibels from -175 to +18, e.g. -3 or +2.5");
      return std::nullopt;
    }
  }
  return setting;
}

}  // namespace

int play(const Arguments& args) {
  const bool demo = args.operands.empty();
  const std::vector<std::string> files = demo ? std::vector{demo_tune_path()} : args.operands;
  if (demo && access(files[0].c_str(), R_OK) != 0) {
    complain("play", "the demo tune is missing (" + files[0] + "); build the program again");
    return 1;
  }
  bool valid = true;
  const std::optional<int> device = device_number(args, valid);
  if (!valid) {
    complain("play", "--device wants a device number (see raved3 devices), or -1 for the default");
    return 2;
  }

  const std::optional<ReplayGainSetting> replaygain = replaygain_setting(args);
  if (!replaygain) return 2;

  catch_termination_signals();
  OutputCapture capture;
  Playback playback(files, capture);
  playback.level(replaygain->mode, replaygain->preamp_db);
  const int status = playback.run(device, args.has("gapless"));
  // A session that ended on its own without playing to the end: no sound device, a device
  // that failed, a file without audio.
  const SessionResult result = playback.result();
  const bool failed = playback.ending() == Ending::Finished &&
                      result.outcome != Outcome::kFinished && result.outcome != Outcome::kNone;
  playback.show_ending(failed);
  if (args.has("verbose")) write_text(capture.err(), playback.engine_lines() + capture.log());
  // On a terminal the status line held them back.
  if (isatty(capture.out()) == 1)
    for (const std::string& message : playback.failures()) complain("play", message, capture.err());
  if (failed) {
    const std::string& file = playback.file();
    std::string message = file + ": playback failed\n  " + result.text;
    // No sound device is no dead end: say what still works on such a machine.
    if (result.text.starts_with(kNoSoundDevice))
      message += "\nWithout a sound device, raved3 can still play into a file in real time, or "
                 "convert:\n  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw raved3 play " +
                 file + "\n  raved3 convert " + file + " out.wav";
    complain("play", message, capture.err());
    return 1;
  }
  return !playback.failures().empty() && status == 0 ? 1 : status;
}

}  // namespace raved3::app
