// raved3 play: plays a file through the control, with a status line and keys on a terminal
// and plain lines anywhere else.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <string_view>

#include "program.hpp"
#include "status.hpp"
#include "terminal.hpp"

namespace raved3::app {

namespace {

// ms: the status line is looked at ten times a second, at the control's own tick (the timer
// starts with it), so that the program wakes no more often than the control does, and
// redrawn when it changed.
constexpr int kDrawInterval = 100;
constexpr int kSeekStep = 5;        // percent of the file per arrow key
constexpr int kVolumeStep = 10;     // percent of the amplitude per + or - key
// How the sound device layer says that there is none.
constexpr std::string_view kNoSoundDevice = "no sound device available";
constexpr auto kSeekSettle = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;
struct SeekRequest {
  Clock::time_point when;
  int percent;
};

enum class Ending { None, Finished, Stopped, Signal };

class Playback {
 public:
  Playback(std::string file, OutputCapture& capture)
      : file_(std::move(file)), capture_(capture), drawing_(isatty(capture.out()) == 1) {
    if (isatty(STDIN_FILENO)) keys_.emplace(STDIN_FILENO, capture.out());
    control_.Finished = [this] { on_finished(); };
    control_.ErrorCode = [this](std::int32_t&, std::string& description) {
      error_ = description;
      host_.quit(1);
    };
    control_.Log = [this](const std::string& line) { lines_.add(line); };
  }

  // The exit status: 0 when the file played to its end or q stopped it.
  int run(std::optional<int> device, bool gapless) {
    if (device) control_.SetWaveOutDevice(*device);
    control_.SetGapless(gapless);
    control_.PlayMP3(file_);
    if (!error_.empty()) return 1;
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

  // ReplayGain for the playback run() starts.
  void level(ReplayGainMode mode, double preamp_db) { control_.SetReplayGain(mode, preamp_db); }

  const std::string& error() const { return error_; }
  Ending ending() const { return ending_; }
  SessionResult result() { return control_.GetLastResult(); }
  const std::string& engine_lines() const { return lines_.text; }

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
  PlaybackView view() {
    PlaybackView view;
    view.state = paused_ ? "Paused" : "Playing";
    view.played = control_.GetTimePlayedString();
    view.length = control_.GetTimeMP3String();
    view.percent = control_.GetPercentPosition();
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

  // Away from a terminal: the facts once, then a line for each second played.
  void print_plain(const PlaybackView& now) {
    if (!facts_shown_ && now.bitrate > 0) {
      write_text(capture_.out(),
                 "Playing " + file_ + ": " + stream_facts(now) + ", length " + now.length + "\n");
      facts_shown_ = true;
    }
    if (facts_shown_ && now.played != last_plain_) {
      write_text(capture_.out(),
                 now.played + " / " + now.length + "  " + std::to_string(now.percent) + "%\n");
      last_plain_ = now.played;
    }
  }

  void handle_input(const std::string& typed) {
    if (const int signal_number = termination_signal(); signal_number != 0) {
      if (ending_ == Ending::None) end(Ending::Signal, 128 + signal_number);
      return;
    }
    if (ending_ != Ending::None) return;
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
      case Key::Quit: end(Ending::Stopped, 0); break;
      case Key::VolumeUp: change_volume(kVolumeStep); break;
      case Key::VolumeDown: change_volume(-kVolumeStep); break;
    }
  }

  // From the percentage shown, or from the previous seek's target while the time shown has
  // not caught up with it yet, so that quick presses add up.
  void seek(int step) {
    const auto now = Clock::now();
    const bool recent = last_seek_ && now - last_seek_->when < kSeekSettle;
    const int base = recent ? last_seek_->percent : control_.GetPercentPosition();
    const int target = std::clamp(base + step, 0, 100);
    control_.SetPlaybackPercentPosition(target);
    last_seek_ = SeekRequest{now, target};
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
    if (ending_ == Ending::None) ending_ = Ending::Finished;
    host_.quit(0);
  }

  std::string file_;
  OutputCapture& capture_;
  bool drawing_;
  std::optional<RawTerminal> keys_;
  ProgramHost host_;
  RAVED3 control_{host_};
  std::string error_;
  EngineLines lines_;
  std::string pending_keys_;
  PlaybackView last_;
  std::string drawn_;  // the status line on the terminal
  std::string last_plain_;
  std::optional<SeekRequest> last_seek_;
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
  const std::string file = demo ? demo_tune_path() : args.operands[0];
  if (demo && access(file.c_str(), R_OK) != 0) {
    complain("play", "the demo tune is missing (" + file + "); build the program again");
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
  Playback playback(file, capture);
  playback.level(replaygain->mode, replaygain->preamp_db);
  const int status = playback.run(device, args.has("gapless"));
  if (!playback.error().empty()) {
    complain("play", file + ": " + playback.error(), capture.err());
    return 1;
  }
  // A session that ended on its own without playing to the end: no sound device, a device
  // that failed, a file without audio.
  const SessionResult result = playback.result();
  const bool failed = playback.ending() == Ending::Finished && result.outcome != Outcome::kFinished;
  playback.show_ending(failed);
  if (args.has("verbose")) write_text(capture.err(), playback.engine_lines() + capture.log());
  if (failed) {
    std::string message = file + ": playback failed\n  " + result.text;
    // No sound device is no dead end: say what still works on such a machine.
    if (result.text.starts_with(kNoSoundDevice))
      message += "\nWithout a sound device, raved3 can still play into a file in real time, or "
                 "convert:\n  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw raved3 play " +
                 file + "\n  raved3 convert " + file + " out.wav";
    complain("play", message, capture.err());
    return 1;
  }
  return status;
}

}  // namespace raved3::app
