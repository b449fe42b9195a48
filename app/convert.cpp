// raved3 convert: an MP3 file to a WAV file through the control, with a progress bar. The
// control's result tells how the conversion ended; the written file is checked as well.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "program.hpp"
#include "status.hpp"
#include "terminal.hpp"
#include "wav_check.hpp"

namespace raved3::app {

namespace {

constexpr int kDrawInterval = 100;  // ms
constexpr int kBarWidth = 42;
using Clock = std::chrono::steady_clock;

// The validation failures of the control, told with the name they are about.
std::string named_error(std::int32_t number, const std::string& description,
                        const std::string& input, const std::string& output) {
  // The control refuses a destination too long for the engine (255 bytes with "-owav:")
  // with the code of an invalid path.
  const bool about_output =
      number == 8 || (number == 5 && input.size() <= 255 && output.size() + 6 > 255);
  const std::string& name = about_output ? output : input;
  if (name.empty())
    return std::string(about_output ? "no destination file named" : "no input file named") + " (" +
           description + ")";
  return name + ": " + description;
}

// What a destination looked like before the conversion, so that an old file left in place
// by a failed one is not taken for its result.
struct FileStamp {
  bool exists = false;
  timespec modified{};
  off_t size = 0;
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && size == other.size;
  }
};

FileStamp stamp(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mtim, st.st_size};
}

class Conversion {
 public:
  Conversion(std::string input, std::string output, OutputCapture& capture)
      : input_(std::move(input)),
        output_(std::move(output)),
        capture_(capture),
        drawing_(isatty(capture.out()) == 1) {
    control_.Finished = [this] { host_.quit(0); };
    control_.ErrorCode = [this](std::int32_t& number, std::string& description) {
      error_ = named_error(number, description, input_, output_);
      host_.quit(1);
    };
    control_.Log = [this](const std::string& line) { lines_.add(line); };
  }

  int run(bool gapless) {
    control_.SetGapless(gapless);
    control_.ConvertMP3ToWav(input_, output_);
    if (!error_.empty()) return 1;
    const auto timer = host_.start_timer(kDrawInterval, [this] { tick(); });
    const int status = host_.run();
    host_.stop_timer(timer);
    if (drawing_) write_text(capture_.out(), "\r\x1b[K");
    return status;
  }

  const std::string& error() const { return error_; }
  SessionResult result() { return control_.GetLastResult(); }
  const std::string& engine_lines() const { return lines_.text; }

 private:
  void tick() {
    if (const int signal_number = termination_signal(); signal_number != 0) {
      control_.CloseMP3();
      host_.quit(128 + signal_number);
      return;
    }
    if (!drawing_) return;
    const int percent = control_.GetPercentPosition();
    write_text(capture_.out(), "\rConverting " + progress_bar(percent, kBarWidth) + " " +
                                   std::to_string(percent) + "%\x1b[K");
  }

  std::string input_, output_;
  OutputCapture& capture_;
  bool drawing_;
  ProgramHost host_;
  RAVED3 control_{host_};
  std::string error_;
  EngineLines lines_;
};

}  // namespace

int convert(const Arguments& args) {
  const std::string& input = args.operands[0];
  const std::string& output = args.operands[1];
  const FileStamp before = stamp(output);

  catch_termination_signals();
  OutputCapture capture;
  const auto started = Clock::now();
  Conversion conversion(input, output, capture);
  const int status = conversion.run(args.has("gapless"));
  const double taken = std::chrono::duration<double>(Clock::now() - started).count();
  if (args.has("verbose")) write_text(capture.err(), conversion.engine_lines() + capture.log());

  if (!conversion.error().empty()) {
    complain("convert", conversion.error(), capture.err());
    return 1;
  }
  if (status != 0) {
    complain("convert", "interrupted; " + output + " is incomplete", capture.err());
    return status;
  }
  const SessionResult result = conversion.result();
  WavCheck check = check_wav(output);
  if (result.outcome != Outcome::kFinished) {
    // The engine's own words tell the cause. A write that failed part way leaves a sound
    // file of what was written before: still a failed conversion.
    const std::string held =
        check.ok && check.seconds() > 0
            ? "; the file holds only its first " + format_duration(check.seconds()) + " of audio"
            : "";
    complain("convert", output + ": the conversion failed" + held + "\n  " + result.text,
             capture.err());
    return 1;
  }
  // The file itself is checked too: a conversion the engine reports finished must have left
  // a whole WAV file, rewritten rather than the one that was there before.
  if (check.ok && before.exists && stamp(output) == before) {
    check.ok = false;
    check.problem = "the file was not written (it is the one that was there before)";
  }
  if (!check.ok) {
    complain("convert", output + ": " + check.problem, capture.err());
    return 1;
  }
  write_text(capture.out(), "Converted " + input + " to " + output + ": " +
                                conversion_summary(check.seconds(), check.file_bytes, taken) +
                                "\n");
  return 0;
}

}  // namespace raved3::app
