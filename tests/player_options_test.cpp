// The session's command line: every option's effect on the Player record, the warnings it
// prints, help and usage texts, the time and decibel grammars, the messages of the option
// parser, and the parser state that must start afresh in every session of one process.
#include <getopt.h>
#include <gtest/gtest.h>
#include <mad.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "player/player.hpp"
#include "support/fixtures.hpp"

namespace raved3::engine {
namespace {

using test::CaptureSink;
using test::FdCapture;
using test::ScopedEnv;
using test::Surroundings;

// The engine's warnings carry the program name; these tests never run player_main, so
// the name stays the engine's default, and argv[0] is set to the same for the parser's own.
constexpr const char* kProgram = "raved3";

// Printed after every refused argument and when no operand is left; the RefusedArguments cases
// expect it right after glibc's complaint, so the two lines must match show_usage(…, false) byte
// for byte.
const std::string kShortUsage =
    "Usage: raved3 [OPTIONS] FILE [...]\n"
    "Try `raved3 --help' for more information.\n";

// The full text show_usage gives for -h and --help; it goes to the error stream, not standard
// output, as ShowUsage checks, and it is compared whole, so any change to the option table's help
// needs the same change here.
const std::string kFullHelp =
    "Usage: raved3 [OPTIONS] FILE [...]\n"
    "Decode and play MPEG audio FILE(s).\n"
    "\n"
    "Verbosity:\n"
    "  -v, --verbose              show status while decoding\n"
    "  -q, --quiet                be quiet but show warnings\n"
    "  -Q, --very-quiet           be quiet and do not show warnings\n"
    "\n"
    "Decoding:\n"
    "      --downsample           reduce output sample rate 2:1\n"
    "  -i, --ignore-crc           ignore CRC errors\n"
    "      --gapless              trim the encoder's delay and padding (LAME tag)\n"
    "      --jobs=N               decode on N threads when converting (default: one per processor)\n"
    "\n"
    "Audio output:\n"
    "  -o, --output=[TYPE:]PATH   send output to PATH with format TYPE (see below)\n"
    "  -b, --bit-depth=DEPTH      request DEPTH bits per sample\n"
    "  -d, --no-dither            do not dither output PCM samples\n"
    "      --fade-in[=DURATION]   fade-in songs over DURATION (default 0:05)\n"
    "  -a, --attenuate=DECIBELS   attenuate signal by DECIBELS (-)\n"
    "  -a, --amplify=DECIBELS     amplify signal by DECIBELS (+)\n"
    "      --replaygain=MODE      level files by their ReplayGain: off, track or album\n"
    "      --replaygain-preamp=DB gain for files without ReplayGain values (default 0)\n"
    "\n"
    "Channel selection:\n"
    "  -1, --left                 output first (left) channel only\n"
    "  -2, --right                output second (right) channel only\n"
    "  -m, --mono                 mix left and right channels for monaural output\n"
    "  -S, --stereo               force stereo output\n"
    "\n"
    "Playback:\n"
    "  -s, --start=TIME           skip to begin at TIME (HH:MM:SS.DDD)\n"
    "  -t, --time=DURATION        play only for DURATION (HH:MM:SS.DDD)\n"
    "  -z, --shuffle              randomize file list\n"
    "  -r, --repeat[=MAX]         play files MAX times, or indefinitely\n"
    "      --tty-control          enable keyboard controls\n"
    "      --no-tty-control       disable keyboard controls\n"
    "\n"
    "Miscellaneous:\n"
    "  -V, --version              display version number and exit\n"
    "      --license              show copyright/license message and exit\n"
    "  -h, --help                 display this help and exit\n"
    "\n"
    "Supported output formats:\n"
    "  cdda    CD audio, 16-bit 44100 Hz stereo PCM (*.cdr, *.cda)\n"
    "  aiff    Audio IFF, [16-bit] PCM (*.aif, *.aiff)\n"
    "  wave    Microsoft RIFF/WAVE, [16-bit] PCM (*.wav)\n"
    "  snd     Sun/NeXT audio, 8-bit ISDN mu-law (*.au, *.snd)\n"
    "  raw     binary [16-bit] host-endian linear PCM\n"
    "  null    no output (decode only)\n";

// Builds a line as Diagnostics::warn writes it: the program name, a colon and a space, the text
// and a newline. The Warn test shows the prefix follows set_program_name, so this holds only while
// the name stays kProgram.
std::string warning(const std::string& text) { return std::string(kProgram) + ": " + text + "\n"; }

// Gains of the decibel values used below: trunc(10^(dB/20) * 2^28 + 0.5).
constexpr fixed_t kGainMinus6 = 134536424;
// +6 dB by the same formula: 10^0.3 ≈ 1.99526 times 2^28 is about 535599149.4, and adding 0.5 then
// truncating gives 535599149.
constexpr fixed_t kGainPlus6 = 535599149;
// What parse_decibels gives once the factor no longer fits the 4.28 format, as the "19" and "1e3"
// cases expect, rather than a wrapped value.
constexpr fixed_t kGainSaturated = 0x7FFFFFFF;

// A libmad timer as whole seconds and a fraction in MAD_TIMER_RESOLUTION units; a negative
// time keeps a positive fraction (-0.5 s is -1 s + 0.5 s).
struct Time {
  // Whole seconds carry the sign; the fraction never does.
  long seconds = 0;
  // Unsigned, so a negative time borrows a whole second: -0.5 s is stored as seconds -1 and
  // fraction kHalf.
  unsigned long fraction = 0;
};
// Half a second in timer units, used for every ".5" below, such as 1:02:03.5 giving {3723, kHalf}.
constexpr unsigned long kHalf = MAD_TIMER_RESOLUTION / 2;

// Compares both fields exactly with no normalising, so an expectation must be written in the
// timer's own form, with the fraction always below MAD_TIMER_RESOLUTION.
bool same_time(const mad_timer_t& timer, const Time& time) {
  return timer.seconds == time.seconds && timer.fraction == time.fraction;
}

// The warning for an option value that cannot be read.
std::string unreadable(const char* option, const char* text) {
  // snprintf cuts the line at 255 characters; every text used here is far shorter.
  char line[256];
  std::snprintf(line, sizeof line, "invalid %s specification \"%s\"", option, text);
  return line;
}

// Prints a timer as its two raw fields, for example "-1 s + 176400000/352800000" for -0.5 s with
// libmad's resolution, so a wrong borrow shows up in failure messages.
std::string show(const mad_timer_t& timer) {
  return std::to_string(timer.seconds) + " s + " + std::to_string(timer.fraction) + "/" +
         std::to_string(MAD_TIMER_RESOLUTION);
}
std::string show(const Time& time) { return show(mad_timer_t{time.seconds, time.fraction}); }

// A mutable argument vector as getopt_long wants it. Entries beyond argc are
// placeholders, as the session's own vector has them.
class ArgVector {
 public:
  // Every string, terminator included, is copied into its own heap block. The placeholders in
  // beyond follow the counted arguments in the same array, so argv[argc] points at the first
  // placeholder, not null, when beyond is non-empty, and only argc keeps the parser off them.
  ArgVector(const std::vector<const char*>& args, const std::vector<const char*>& beyond = {}) {
    argc_ = int(args.size());
    for (const auto* list : {&args, &beyond})
      for (const char* arg : *list) {
        // Plus one for the terminating null, which is copied too.
        const std::size_t size = std::char_traits<char>::length(arg) + 1;
        auto& copy = storage_.emplace_back(std::make_unique<char[]>(size));
        std::char_traits<char>::copy(copy.get(), arg, size);
        pointers_.push_back(copy.get());
      }
    // One null closes the whole array, after the placeholders.
    pointers_.push_back(nullptr);
  }
  int argc() const { return argc_; }
  // Returns non-const pointers because getopt_long may reorder the entries to move operands behind
  // options; only the pointers move, never the copied strings.
  char** argv() { return pointers_.data(); }

 private:
  int argc_ = 0;
  std::vector<std::unique_ptr<char[]>> storage_;  // heap copies: stable when moved
  std::vector<char*> pointers_;
};

// One call of parse_options on a Player set up as player_main sets it up.
struct Parsed {
  // Members are built in declaration order: args first, then around, then player from around's
  // environment, so around must stay declared before player. The body runs the parse only after
  // all of them exist.
  Parsed(const std::vector<const char*>& full, const std::vector<const char*>& beyond)
      : args(full, beyond) {
    // Keyboard control is set before parsing, as player_main does, which is why every expected
    // options value below starts from OPT_TTY_CONTROL unless -o or --no-tty-control clears it.
    player.options |= OPT_TTY_CONTROL;
    // The operands point into args' copies; they are turned into strings here so the results do
    // not depend on the vector's storage.
    for (const char* operand : parse_options(args.argc(), args.argv(), player))
      operands.emplace_back(operand);
    // The sink is read only after the whole parse, so out and err hold everything parse_options
    // wrote, usage and version texts included.
    out = around.sink.out();
    err = around.sink.err();
  }
  ArgVector args;
  Surroundings around;
  Player player{around.environment()};
  std::string out, err;
  std::vector<std::string> operands;
};

// args[0] is the program name.
std::unique_ptr<Parsed> parse_vector(const std::vector<const char*>& args,
                                     const std::vector<const char*>& beyond = {}) {
  // On the heap, so a Parsed is never moved: args, around and player keep one address for as long
  // as the test holds the pointer.
  return std::make_unique<Parsed>(args, beyond);
}

// args follow the program name.
std::unique_ptr<Parsed> parse(const std::vector<const char*>& args,
                              const std::vector<const char*>& beyond = {}) {
  // The program name goes first as argv[0], the same name the engine's warnings use, so glibc's
  // complaints and the engine's lines start alike.
  std::vector<const char*> full{kProgram};
  full.insert(full.end(), args.begin(), args.end());
  return parse_vector(full, beyond);
}

// Quotes each argument and separates them with spaces, for example {"-s", "5x"} becomes "-s" "5x",
// so an empty argument still shows in test names and traces.
std::string joined(const std::vector<const char*>& args) {
  std::string text;
  for (const char* arg : args) text += std::string(text.empty() ? "" : " ") + '"' + arg + '"';
  return text;
}

std::string show(const std::optional<DriverKind>& kind) {
  // The driver kind as its enumerator's number, or "none" when no -o chose one.
  return kind ? std::to_string(int(*kind)) : "none";
}

// Everything a parse leaves, as one text: two parses that agree give the same text.
std::string settings(const Parsed& parsed) {
  // Every field a parse can set, plus the operands and both streams, so comparing two texts checks
  // the whole record at once; options is printed in hex and the stream switched back to decimal
  // for the fields after it.
  const Player& p = parsed.player;
  std::ostringstream os;
  os << "verbosity " << p.verbosity << ", options 0x" << std::hex << p.options << std::dec
     << ", repeat " << p.repeat << ", start " << show(p.global_start) << ", stop "
     << show(p.global_stop) << ", fade " << show(p.fade_in) << ", gain " << p.output.gain
     << ", depth " << p.output.depth_in << ", quantize " << p.output.quantize_mode << ", select "
     << p.output.select << ", driver " << show(p.output.driver_kind) << ", path "
     << (p.output.path ? '"' + std::string(p.output.path) + '"' : "none") << ", operands";
  for (const std::string& operand : parsed.operands) os << " \"" << operand << '"';
  os << "\nout: " << parsed.out << "\nerr: " << parsed.err;
  return os.str();
}

// ---------------------------------------------------------------------------------------
// The option table: the whole record is compared, so an option that changes more than
// its own field is caught too.

struct Expected {
  // The defaults below are what a parse leaves when no option touches a field; each case names
  // only what it changes.
  int verbosity = 0;
  // OPT_TTY_CONTROL by default because Parsed sets it before parsing.
  int options = OPT_TTY_CONTROL;
  int repeat = 1;
  Time start{}, stop{}, fade{};
  // kFixedOne is unity gain, 0 dB.
  fixed_t gain = kFixedOne;
  int depth = 0;
  int quantize = kQuantizeDither;
  int select = CHANNEL_DEFAULT;
  // Zero means no count was given: one thread per processor.
  int jobs = 0;
  ReplayGainMode replaygain = ReplayGainMode::kOff;
  // Whether --replaygain appeared at all, even with "off"; an invalid mode alone leaves it false.
  bool replaygain_given = false;
  fixed_t preamp = kFixedOne;
  // Empty unless -o named or implied a known type.
  std::optional<DriverKind> driver{};
  const char* path = nullptr;
  // Most cases end with the single operand "f".
  std::vector<std::string> operands{"f"};
  // The whole error stream, warnings in order; empty means the parse said nothing.
  std::string err{};
};

struct OptionCase {
  std::vector<const char*> args;  // after the program name
  Expected expect;
  friend void PrintTo(const OptionCase& c, std::ostream* os) { *os << joined(c.args); }
};

class OptionTable : public testing::TestWithParam<OptionCase> {};

// Checks every field of Expected, not only the one the option names, so an option that also
// changes another field fails here.
TEST_P(OptionTable, FillsThePlayerAndWarnsAsDocumented) {
  const OptionCase& c = GetParam();
  const Expected& e = c.expect;
  const auto parsed = parse(c.args);
  const Player& p = parsed->player;
  SCOPED_TRACE(joined(c.args));

  EXPECT_EQ(parsed->err, e.err);
  EXPECT_EQ(parsed->out, "");
  EXPECT_EQ(parsed->operands, e.operands);
  EXPECT_EQ(p.verbosity, e.verbosity);
  EXPECT_EQ(p.options, e.options) << std::hex << "options 0x" << p.options;
  EXPECT_EQ(p.repeat, e.repeat);
  EXPECT_TRUE(same_time(p.global_start, e.start))
      << "start " << show(p.global_start) << ", expected " << show(e.start);
  EXPECT_TRUE(same_time(p.global_stop, e.stop))
      << "stop " << show(p.global_stop) << ", expected " << show(e.stop);
  EXPECT_TRUE(same_time(p.fade_in, e.fade))
      << "fade-in " << show(p.fade_in) << ", expected " << show(e.fade);
  EXPECT_EQ(p.output.gain, e.gain);
  EXPECT_EQ(p.output.depth_in, e.depth);
  EXPECT_EQ(p.output.quantize_mode, e.quantize);
  EXPECT_EQ(p.output.select, e.select);
  EXPECT_EQ(p.jobs, e.jobs);
  EXPECT_EQ(p.replaygain.mode, e.replaygain);
  EXPECT_EQ(p.replaygain.preamp, e.preamp);
  EXPECT_EQ(p.replaygain.mode_given, e.replaygain_given) << "the host's request would not apply";
  EXPECT_EQ(p.output.driver_kind, e.driver) << show(p.output.driver_kind);
  // A null path must be checked apart, since EXPECT_STREQ cannot tell null from a string.
  if (e.path == nullptr) {
    EXPECT_EQ(p.output.path, nullptr) << "path \"" << p.output.path << '"';
  } else {
    ASSERT_NE(p.output.path, nullptr) << "expected \"" << e.path << '"';
    EXPECT_STREQ(p.output.path, e.path);
  }
  // parse_options never touches what the play routine owns.
  EXPECT_EQ(p.control, CONTROL_DEFAULT);
  EXPECT_TRUE(p.playlist.entries.empty());
  EXPECT_EQ(p.output.driver, nullptr);
}

// Short alias for the flag that appears in most expected options values.
constexpr int kTty = OPT_TTY_CONTROL;
constexpr auto kWave = DriverKind::kWave;

// -v adds one, -q gives -1, and -Q sets -2 outright: after -v it is still -2, not -1. "--verb"
// matches only --verbose, so glibc accepts it as an abbreviation.
INSTANTIATE_TEST_SUITE_P(Verbosity, OptionTable,
                         testing::Values(OptionCase{{"-v", "f"}, {.verbosity = 1}},
                                         OptionCase{{"--verbose", "f"}, {.verbosity = 1}},
                                         OptionCase{{"--verb", "f"},
                                                    {.verbosity = 1}},  // unique abbreviation
                                         OptionCase{{"-q", "f"}, {.verbosity = -1}},
                                         OptionCase{{"--very-quiet", "f"}, {.verbosity = -2}},
                                         OptionCase{{"-v", "-Q", "f"}, {.verbosity = -2}}));

// In "-zd1b 24", z, d and 1 are flags within the cluster and b, the last, takes the next argument,
// 24, as its depth.
INSTANTIATE_TEST_SUITE_P(
    FlagsAndChannels, OptionTable,
    testing::Values(OptionCase{{"--downsample", "-i", "--shuffle", "f"},
                               {.options = kTty | OPT_DOWNSAMPLE | OPT_IGNORE_CRC | OPT_SHUFFLE}},
                    OptionCase{{"-d", "f"}, {.quantize = kQuantizeRound}},
                    OptionCase{{"--no-dither", "f"}, {.quantize = kQuantizeRound}},
                    OptionCase{{"--left", "f"}, {.select = CHANNEL_LEFT}},
                    OptionCase{{"-2", "f"}, {.select = CHANNEL_RIGHT}},
                    OptionCase{{"--mono", "f"}, {.select = CHANNEL_MONO}},
                    OptionCase{{"-S", "f"}, {.select = CHANNEL_STEREO}},
                    OptionCase{{"-1", "-m", "f"}, {.select = CHANNEL_MONO}},  // the last one counts
                    // clustered short options, the last one taking the next argument
                    OptionCase{{"-zd1b", "24", "f"},
                               {.options = kTty | OPT_SHUFFLE,
                                .depth = 24,
                                .quantize = kQuantizeRound,
                                .select = CHANNEL_LEFT}}));

// A start time may be zero or negative and sets OPT_SKIP; a playing time or fade-in must be
// positive. 1:02:03.5 is 3600 + 120 + 3 = 3723 s plus half a second. A rejected value neither sets
// its flag nor replaces an earlier value. A bare --fade-in lasts 5 s.
INSTANTIATE_TEST_SUITE_P(
    Times, OptionTable,
    testing::Values(
        OptionCase{{"-s", "1:02:03.5", "f"}, {.options = kTty | OPT_SKIP, .start = {3723, kHalf}}},
        OptionCase{{"--start=-10", "f"}, {.options = kTty | OPT_SKIP, .start = {-10, 0}}},
        OptionCase{{"-s", "-0.5", "f"}, {.options = kTty | OPT_SKIP, .start = {-1, kHalf}}},
        OptionCase{{"-s1/75", "f"},
                   {.options = kTty | OPT_SKIP, .start = {0, MAD_TIMER_RESOLUTION / 75}}},
        OptionCase{{"-s", "0", "f"}, {.options = kTty | OPT_SKIP}},  // zero is a valid start
        OptionCase{{"-s", "5x", "f"}, {.err = warning(unreadable("start time", "5x"))}},
        OptionCase{{"-t", "1:30", "f"}, {.options = kTty | OPT_TIMED, .stop = {90, 0}}},
        OptionCase{{"--time=0.5", "f"}, {.options = kTty | OPT_TIMED, .stop = {0, kHalf}}},
        OptionCase{{"-t", "0", "f"}, {.err = warning("playing time must be positive")}},
        OptionCase{{"-t", "-5", "f"}, {.err = warning("playing time must be positive")}},
        OptionCase{{"-t", "abc", "f"}, {.err = warning(unreadable("playing time", "abc"))}},
        // a rejected value leaves the earlier one in force
        OptionCase{{"-t", "30", "-t", "abc", "f"},
                   {.options = kTty | OPT_TIMED,
                    .stop = {30, 0},
                    .err = warning(unreadable("playing time", "abc"))}},
        OptionCase{{"-s", "7", "-s", "1:-5", "f"},
                   {.options = kTty | OPT_SKIP,
                    .start = {7, 0},
                    .err = warning(unreadable("start time", "1:-5"))}},
        OptionCase{{"--fade-in", "f"}, {.options = kTty | OPT_FADE_IN, .fade = {5, 0}}},
        OptionCase{{"--fade-in=2.5", "f"}, {.options = kTty | OPT_FADE_IN, .fade = {2, kHalf}}},
        // an optional argument must be attached: "3" is an operand
        OptionCase{{"--fade-in", "3", "f"},
                   {.options = kTty | OPT_FADE_IN, .fade = {5, 0}, .operands = {"3", "f"}}},
        OptionCase{{"--fade-in=0", "f"}, {.err = warning("fade-in time must be positive")}},
        OptionCase{{"--fade-in=-1", "f"}, {.err = warning("fade-in time must be positive")}},
        OptionCase{{"--fade-in=", "f"}, {.err = warning(unreadable("fade-in time", ""))}},
        OptionCase{{"--fade-in=soon", "f"}, {.err = warning(unreadable("fade-in time", "soon"))}}));

// The sign of the value decides the gain whatever the long option's name; "dB" may be written in
// any case, with or without a space. Out of range, the warning comes and the gain is 0. A later -a
// replaces an earlier one, so "-a 6 -a 0" ends at unity.
INSTANTIATE_TEST_SUITE_P(
    Gain, OptionTable,
    testing::Values(
        OptionCase{{"-a", "-6dB", "f"}, {.gain = kGainMinus6}},
        OptionCase{{"-a", "-6 db", "f"}, {.gain = kGainMinus6}},
        OptionCase{{"-a-6", "f"}, {.gain = kGainMinus6}},
        OptionCase{{"--attenuate=-6", "f"}, {.gain = kGainMinus6}},
        OptionCase{{"-a", "6", "f"}, {.gain = kGainPlus6}},
        OptionCase{{"--amplify=6dB", "f"}, {.gain = kGainPlus6}},
        // both long forms take the value as written: a positive attenuation amplifies
        OptionCase{{"--attenuate=6", "f"}, {.gain = kGainPlus6}},
        OptionCase{{"-a", "-200", "f"},
                   {.gain = 0, .err = warning("decibel value must be in the range -175 to +18")}},
        OptionCase{{"-a", "loud", "f"}, {.err = warning(unreadable("decibel", "loud"))}},
        OptionCase{{"-a", "6", "-a", "0", "f"}, {}}));

// --bit-depth reads a leading integer, so "16bit" gives 16. A rejected depth or repeat count is
// still stored, while a rejected job count leaves 0. -r takes its count only when attached, so "-r
// 3" repeats without end and "3" becomes an operand; --jobs also takes a separate argument.
INSTANTIATE_TEST_SUITE_P(
    DepthAndRepeat, OptionTable,
    testing::Values(
        OptionCase{{"-b", "24", "f"}, {.depth = 24}},
        OptionCase{{"--bit-depth=16bit", "f"}, {.depth = 16}},  // the leading integer
        OptionCase{{"-b0", "f"}, {.depth = 0, .err = warning("invalid bit depth \"0\"")}},
        OptionCase{{"-b", "x", "f"}, {.depth = 0, .err = warning("invalid bit depth \"x\"")}},
        OptionCase{{"-b", "-8", "f"}, {.depth = -8, .err = warning("invalid bit depth \"-8\"")}},
        OptionCase{{"-r", "f"}, {.repeat = -1}}, OptionCase{{"--repeat", "f"}, {.repeat = -1}},
        OptionCase{{"-r3", "f"}, {.repeat = 3}}, OptionCase{{"--repeat=2", "f"}, {.repeat = 2}},
        OptionCase{{"-r", "3", "f"}, {.repeat = -1, .operands = {"3", "f"}}},
        // a rejected count is still stored: 0 plays nothing, below -1 means without end
        OptionCase{{"-r0", "f"}, {.repeat = 0, .err = warning("invalid repeat count \"0\"")}},
        OptionCase{{"-rx", "f"}, {.repeat = 0, .err = warning("invalid repeat count \"x\"")}},
        OptionCase{{"-r-4", "f"}, {.repeat = -4, .err = warning("invalid repeat count \"-4\"")}},
        OptionCase{{"--jobs=3", "f"}, {.jobs = 3}},
        OptionCase{{"--jobs", "1", "f"}, {.jobs = 1}},
        // a rejected count leaves the default: one thread per processor
        OptionCase{{"--jobs=0", "f"}, {.jobs = 0, .err = warning("invalid job count \"0\"")}},
        OptionCase{{"--jobs=x", "f"}, {.jobs = 0, .err = warning("invalid job count \"x\"")}}));

// Giving the mode at all marks it as given, even "off". An unknown mode warns and leaves the
// earlier mode and flag as they were. The preamp uses the decibel grammar, so "loud" warns and
// leaves unity.
INSTANTIATE_TEST_SUITE_P(
    ReplayGain, OptionTable,
    testing::Values(
        OptionCase{{"--replaygain=track", "f"},
                   {.replaygain = ReplayGainMode::kTrack, .replaygain_given = true}},
        OptionCase{{"--replaygain=album", "f"},
                   {.replaygain = ReplayGainMode::kAlbum, .replaygain_given = true}},
        OptionCase{{"--replaygain=album", "--replaygain=off", "f"}, {.replaygain_given = true}},
        // a mode it does not know leaves the one in force
        OptionCase{{"--replaygain=album", "--replaygain=loud", "f"},
                   {.replaygain = ReplayGainMode::kAlbum,
                    .replaygain_given = true,
                    .err = warning("invalid ReplayGain mode \"loud\" (off, track or album)")}},
        OptionCase{{"--replaygain=loud", "f"},
                   {.err = warning("invalid ReplayGain mode \"loud\" (off, track or album)")}},
        OptionCase{{"--replaygain-preamp=-6dB", "f"}, {.preamp = kGainMinus6}},
        OptionCase{{"--replaygain-preamp", "6", "f"}, {.preamp = kGainPlus6}},
        OptionCase{{"--replaygain-preamp=loud", "f"},
                   {.err = warning(unreadable("decibel", "loud"))}}));

// The type before the first colon is matched in any case; with no known type, the extension picks
// the driver, and /dev/null picks the discard driver. A second -o warns and replaces the first. -o
// clears keyboard control unless --tty-control or --no-tty-control appears anywhere, before or
// after it; between those two the last one counts.
INSTANTIATE_TEST_SUITE_P(
    Output, OptionTable,
    testing::Values(
        OptionCase{{"-owav:out.x", "f"}, {.options = 0, .driver = kWave, .path = "out.x"}},
        OptionCase{{"-o", "WAV:", "f"}, {.options = 0, .driver = kWave, .path = ""}},
        OptionCase{{"--output=aiff:a:b.aif", "f"},
                   {.options = 0, .driver = DriverKind::kAiff, .path = "a:b.aif"}},
        OptionCase{{"-o", "song.WAV", "f"}, {.options = 0, .driver = kWave, .path = "song.WAV"}},
        OptionCase{{"-o", "/dev/null", "f"},
                   {.options = 0, .driver = DriverKind::kDiscard, .path = "/dev/null"}},
        // "C" is read as a type and matches none: the device plays, the path is kept whole
        OptionCase{{"-oC:\\out.wav", "f"},
                   {.options = 0,
                    .path = "C:\\out.wav",
                    .err = warning("unknown output format type for \"C:\\out.wav\"")}},
        OptionCase{{"-o", "out.mp3", "f"},
                   {.options = 0,
                    .path = "out.mp3",
                    .err = warning("unknown output format type for \"out.mp3\"")}},
        OptionCase{{"-owav:a.wav", "-o", "au:b.au", "f"},
                   {.options = 0,
                    .driver = DriverKind::kSunAudio,
                    .path = "b.au",
                    .err = warning("multiple output destinations not supported")}},
        OptionCase{{"-ox.mp3", "-owav:y.wav", "f"},
                   {.options = 0,
                    .driver = kWave,
                    .path = "y.wav",
                    .err = warning("unknown output format type for \"x.mp3\"") +
                           warning("multiple output destinations not supported")}},
        // keyboard control: -o clears it unless either control option came first
        OptionCase{{"--tty-control", "-owav:x", "f"},
                   {.options = kTty, .driver = kWave, .path = "x"}},
        OptionCase{{"-owav:x", "--tty-control", "f"},
                   {.options = kTty, .driver = kWave, .path = "x"}},
        OptionCase{{"--no-tty-control", "-owav:x", "f"},
                   {.options = 0, .driver = kWave, .path = "x"}},
        OptionCase{{"-owav:x", "--no-tty-control", "f"},
                   {.options = 0, .driver = kWave, .path = "x"}},
        OptionCase{{"--no-tty-control", "f"}, {.options = 0}},
        OptionCase{{"--no-tty-control", "--tty-control", "-onull:", "f"},
                   {.options = kTty, .driver = DriverKind::kDiscard, .path = ""}}));

// Options after operands still apply, since getopt_long moves the operands to the end. "--" ends
// the options and "-" is an ordinary operand. With no operand the short usage follows and options
// already read stay set. -h prints the full help and stops the parse, so later arguments become
// operands; options before it stay applied.
INSTANTIATE_TEST_SUITE_P(
    OperandsAndEndOfProcessing, OptionTable,
    testing::Values(
        // options may follow operands
        OptionCase{{"f", "-owav:out"}, {.options = 0, .driver = kWave, .path = "out"}},
        OptionCase{{"a", "-v", "b", "-r2", "c"},
                   {.verbosity = 1, .repeat = 2, .operands = {"a", "b", "c"}}},
        OptionCase{{"--", "-v", "f"}, {.operands = {"-v", "f"}}},
        OptionCase{{"-"}, {.operands = {"-"}}},
        // no operand: the short usage, the options read so far still count
        OptionCase{{}, {.operands = {}, .err = kShortUsage}},
        OptionCase{{"-v"}, {.verbosity = 1, .operands = {}, .err = kShortUsage}},
        OptionCase{
            {"-owav:x"},
            {.options = 0, .driver = kWave, .path = "x", .operands = {}, .err = kShortUsage}},
        // help ends option processing; what follows is taken as operands
        OptionCase{{"-h", "-v", "f"}, {.operands = {"-v", "f"}, .err = kFullHelp}},
        OptionCase{{"-q", "--help", "f"}, {.verbosity = -1, .err = kFullHelp}}));

// ---------------------------------------------------------------------------------------

TEST(ShowUsage, ShortAndFullTexts) {
  // Both texts go to the error stream only; standard output stays empty for usage and help alike.
  for (const bool full : {false, true}) {
    CaptureSink sink;
    Diagnostics diagnostics(sink);
    show_usage(diagnostics, full);
    EXPECT_EQ(sink.err(), full ? kFullHelp : kShortUsage);
    EXPECT_EQ(sink.out(), "");
  }
}

// The first warning keeps the default name; set_program_name affects only the warnings that come
// after it.
TEST(Warn, PrefixesTheProgramNameAndEndsTheLine) {
  CaptureSink sink;
  Diagnostics diagnostics(sink);
  diagnostics.warn("%d %s", 42, "things");
  diagnostics.set_program_name("raved3e");
  diagnostics.warn("again");
  EXPECT_EQ(sink.err(), "raved3: 42 things\nraved3e: again\n");
}

// ---------------------------------------------------------------------------------------
// Refused arguments. The player parses with the messages of getopt_long turned off and
// words them itself, so that they reach its sink rather than the standard error of the
// process that hosts it; a user must still read exactly what glibc would have printed.

// What glibc's getopt_long prints on this process's standard error for the first argument
// of args (after the program name) that it refuses.
std::string glibc_complaint(const std::vector<const char*>& args) {
  // Builds the same vector the player would get, so glibc parses exactly what parse_options
  // parses.
  std::vector<const char*> full{kProgram};
  full.insert(full.end(), args.begin(), args.end());
  ArgVector vector(full);
  // Captures file descriptor 2 itself, where glibc prints, not a sink.
  FdCapture err(2);
  // In glibc, optind 0 makes the next call start over completely, including a half-read cluster
  // and the permutation state, which optind 1 would not.
  optind = 0;
  // Turns glibc's own messages back on, as the player turns them off for its parse.
  opterr = 1;
  // Uses the engine's own option tables, so any option added to the player is judged the same way
  // here.
  for (int c; (c = getopt_long(vector.argc(), vector.argv(), short_options(), long_options(),
                               nullptr)) != -1;)
    if (c == '?' || c == ':') break;
  return err.text();
}

struct RefusedCase {
  std::vector<const char*> args;  // after the program name
  int verbosity;                  // -v counts only where it comes before the refused argument
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << joined(c.args); }
};

class RefusedArguments : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedArguments, ComplainAsGlibcDoesThenShowTheUsageAndApplyNothingAfter) {
  const RefusedCase& c = GetParam();
  // The expected text comes from glibc at run time, so the test follows whatever wording the
  // system's glibc uses.
  const std::string glibc = glibc_complaint(c.args);
  // Fails at once if glibc accepts the arguments, since an empty complaint would make the
  // comparison below meaningless.
  ASSERT_NE(glibc, "") << "glibc accepts " << joined(c.args);

  // Nothing may reach the process's own standard error: every message must go through the sink.
  FdCapture process_err(2);
  const auto parsed = parse(c.args);
  EXPECT_EQ(process_err.text(), "") << "written past the sink";
  EXPECT_EQ(parsed->err, glibc + kShortUsage);
  EXPECT_EQ(parsed->out, "");
  // Options before the refused argument still apply, those after it do not; only verbosity differs
  // between cases, so it is the one checked against the case.
  EXPECT_EQ(parsed->player.verbosity, c.verbosity);
  // Nothing in the cases sets other flags, so any change from the preset here comes from an
  // argument after the refusal.
  EXPECT_EQ(parsed->player.options, OPT_TTY_CONTROL);
  EXPECT_EQ(parsed->player.output.path, nullptr);
  EXPECT_EQ(parsed->player.output.depth_in, 0);
}

// "-vxq" applies v before the refused x and never reaches q; "f -v -o" reads -v and then finds -o
// with no value at the end. --ver matches --verbose and --version; "-:" refuses the colon as an
// option letter.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusedArguments,
    testing::Values(RefusedCase{{"-x", "-v", "f"}, 0},
                    RefusedCase{{"-vxq", "f"}, 1},  // inside a cluster
                    RefusedCase{{"--bogus", "-v", "f"}, 0}, RefusedCase{{"--bogus=1", "f"}, 0},
                    RefusedCase{{"f", "-v", "-o"}, 1},  // a value missing at the end
                    RefusedCase{{"f", "--output"}, 0},
                    RefusedCase{{"f", "--am"}, 0},  // --amplify abbreviated, no value
                    RefusedCase{{"-b"}, 0},
                    RefusedCase{{"--verbose=1", "-v", "f"}, 0},  // a value for no value
                    RefusedCase{{"--verb=1", "f"}, 0},           // named in full in the complaint
                    RefusedCase{{"--help=x", "f"}, 0},
                    // ambiguous abbreviations; --attenuate and --amplify act alike
                    RefusedCase{{"--ver", "f"}, 0}, RefusedCase{{"--a=3", "f"}, 0},
                    RefusedCase{{"--rep", "f"}, 0},  // --repeat or --replaygain
                    RefusedCase{{"--s", "f"}, 0}, RefusedCase{{"--no", "-v", "f"}, 0},
                    RefusedCase{{"-:", "f"}, 0}));

// The version banner is exactly one line on standard output, and the error stream ends with
// libmad's build options. -V ends the parse without a usage text, so the -v after it is never
// read.
TEST(InformationOptions, VersionBannerOnStdoutAndBuildOptionsOnStderr) {
  const auto parsed = parse({"-V", "-v", "f"});
  ASSERT_FALSE(parsed->out.empty());
  EXPECT_EQ(parsed->out.find('\n'), parsed->out.size() - 1) << "one line: " << parsed->out;
  const std::string build = std::string("Build options: ") + mad_build + "\n";
  ASSERT_GE(parsed->err.size(), build.size());
  EXPECT_EQ(parsed->err.substr(parsed->err.size() - build.size()), build);
  EXPECT_EQ(parsed->err.find("Usage:"), std::string::npos);
  EXPECT_EQ(parsed->player.verbosity, 0) << "-v after -V must not be read";
}

// Both stop the parse: the -q after them is not applied, and no usage is printed even though no
// operand follows.
TEST(InformationOptions, LicenseAndAuthorPrintOnStdoutAndEndOptionProcessing) {
  for (const char* option : {"--license", "--author"}) {
    SCOPED_TRACE(option);
    const auto parsed = parse({option, "-q"});  // and no operand: still no usage
    EXPECT_FALSE(parsed->out.empty());
    EXPECT_EQ(parsed->out.back(), '\n');
    EXPECT_EQ(parsed->err, "");
    EXPECT_EQ(parsed->player.verbosity, 0);
  }
  // The license text must name the GNU General Public License.
  EXPECT_NE(parse({"--license"})->out.find("GNU General Public License"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The two vectors the engine's start command builds.

TEST(SessionVectors, ConversionSelectsTheWaveDriverWithTheDrivePath) {
  // Two empty placeholders follow argc, and the output follows the file. Only the first colon
  // separates the type, so the drive letter in the path stays, and -o clears keyboard control.
  const auto parsed = parse({"song.mp3", "-owav:C:\\out\\song.wav"}, {"", ""});
  const Player& p = parsed->player;
  EXPECT_EQ(p.output.driver_kind, kWave);
  ASSERT_NE(p.output.path, nullptr);
  EXPECT_STREQ(p.output.path, "C:\\out\\song.wav");
  EXPECT_EQ(p.options & OPT_TTY_CONTROL, 0);
  EXPECT_EQ(parsed->operands, std::vector<std::string>{"song.mp3"});
  EXPECT_EQ(parsed->err, "");
  EXPECT_EQ(parsed->out, "");
}

TEST(SessionVectors, PlayKeepsKeyboardControlAndReadsNothingBeyondArgc) {
  // The placeholders after argc would choose a driver and change verbosity if read.
  const auto parsed = parse({"song.mp3"}, {"-owav:C:\\out\\stale.wav", "-v"});
  const Player& p = parsed->player;
  // No -o leaves the kind empty; choosing the default driver happens later, outside parse_options.
  EXPECT_EQ(p.output.driver_kind, std::nullopt) << "the default driver is player_main's choice";
  EXPECT_EQ(p.output.path, nullptr);
  EXPECT_EQ(p.options, OPT_TTY_CONTROL);
  EXPECT_EQ(p.verbosity, 0);
  EXPECT_EQ(parsed->operands, std::vector<std::string>{"song.mp3"});
  EXPECT_EQ(parsed->err, "");
}

// The parser's position is process-wide: a session must not inherit it from the one before.
TEST(SessionVectors, PlayAfterConversionStillFindsItsOperand) {
  // A conversion first, then a play with a stale placeholder: the play must still find its
  // operand, so the parser's global position cannot carry over.
  const auto conversion = parse({"first.mp3", "-owav:C:\\out\\first.wav"});
  EXPECT_EQ(conversion->operands, std::vector<std::string>{"first.mp3"});
  const auto play = parse({"second.mp3"}, {"-owav:C:\\out\\first.wav"});
  EXPECT_EQ(play->operands, std::vector<std::string>{"second.mp3"});
  EXPECT_EQ(play->player.options, OPT_TTY_CONTROL);
  EXPECT_EQ(play->player.output.driver_kind, std::nullopt);
  EXPECT_EQ(play->err, "");
  // A third parse proves that options after an operand are still read after the earlier ones.
  const auto again = parse({"third.mp3", "-owav:third.wav"});
  EXPECT_EQ(again->operands, std::vector<std::string>{"third.mp3"});
  EXPECT_EQ(again->player.output.driver_kind, kWave);
}

TEST(SessionVectors, AnUnfinishedOptionClusterDoesNotLeakIntoTheNextSession) {
  // -h ends the first parse in the middle of "-hv"; the next one starts clean.
  const auto first = parse({"-hv", "a"});
  // -h stops the parse before the v in its own cluster.
  EXPECT_EQ(first->player.verbosity, 0);
  const auto second = parse({"-q", "b"});
  EXPECT_EQ(second->player.verbosity, -1);
  EXPECT_EQ(second->operands, std::vector<std::string>{"b"});
  EXPECT_EQ(second->err, "");
}

// ---------------------------------------------------------------------------------------
// POSIXLY_CORRECT would make getopt stop at the first operand, and the engine's conversion
// puts its -o after the file: the player's parse must not depend on it.

struct VectorCase {
  std::vector<const char*> args;  // with the program name
  std::vector<std::string> operands;
  int verbosity;
  friend void PrintTo(const VectorCase& c, std::ostream* os) { *os << joined(c.args); }
};

class PosixlyCorrect : public testing::TestWithParam<VectorCase> {};

// Parses the same vector with POSIXLY_CORRECT unset and set, each in its own scope so the variable
// is restored before the next parse, then compares the whole record and both streams.
TEST_P(PosixlyCorrect, ChangesNeitherOptionsNorOperands) {
  const VectorCase& c = GetParam();
  std::unique_ptr<Parsed> plain, posix;
  {
    const ScopedEnv unset("POSIXLY_CORRECT", std::nullopt);
    plain = parse_vector(c.args);
  }
  {
    const ScopedEnv set("POSIXLY_CORRECT", "1");
    posix = parse_vector(c.args);
  }
  // Comparing the settings texts covers every field at once, streams included, rather than only
  // the operands.
  EXPECT_EQ(settings(*posix), settings(*plain));
  EXPECT_EQ(posix->operands, c.operands);
  EXPECT_EQ(posix->player.verbosity, c.verbosity);
  EXPECT_EQ(posix->err, "");
}

// Each case puts an option after an operand, where POSIXLY_CORRECT would otherwise stop option
// processing; the last case keeps "-v" after "--" as an operand in both modes.
INSTANTIATE_TEST_SUITE_P(
    Vectors, PosixlyCorrect,
    testing::Values(VectorCase{{"raved3e", "song.mp3", "-owav:out.wav"}, {"song.mp3"}, 0},
                    VectorCase{{"raved3", "a", "-v", "b", "-r2", "c"}, {"a", "b", "c"}, 1},
                    VectorCase{{"raved3", "f", "-zd1b", "24", "-q"}, {"f"}, -1},  // a cluster
                    VectorCase{{"raved3", "a", "--", "-v", "b"}, {"a", "-v", "b"}, 0}));

// The exact vector the engine builds for a conversion, program name included, read with the
// variable set.
TEST(PosixlyCorrect, ConversionVectorSelectsTheWaveFile) {
  const ScopedEnv set("POSIXLY_CORRECT", "1");
  const auto parsed = parse_vector({"raved3e", "song.mp3", "-owav:out.wav"});
  EXPECT_EQ(parsed->player.output.driver_kind, kWave);
  ASSERT_NE(parsed->player.output.path, nullptr);
  EXPECT_STREQ(parsed->player.output.path, "out.wav");
}

// The whole session: the file is converted, not played.
TEST(PosixlyCorrect, ConversionRunWritesTheWaveFile) {
  test::TempDir dir;
  const std::string wav = dir.file("out.wav");
  const ScopedEnv device = test::dummy_audio();  // should it play after all, into nothing
  const ScopedEnv set("POSIXLY_CORRECT", "1");
  test::TestPlayer player;
  const test::RunResult r = player.run({"raved3e", test::fixture("layer3_mono"), "-owav:" + wav});
  EXPECT_EQ(r.status, 0) << test::describe(r);
  // The session must end as finished, with its text shown on failure.
  EXPECT_EQ(player.result().outcome, Outcome::kFinished) << player.result().text;
  const test::Wav written = test::read_wav(wav);
  // The fixture's rate comes through to the file's header.
  EXPECT_EQ(written.rate, 44100);
  EXPECT_GT(written.data.size(), 44100u) << "about a second of audio";
}

// ---------------------------------------------------------------------------------------

struct TimeCase {
  const char* text;
  bool valid;
  // Read only when valid is true; invalid cases leave it zero.
  Time time;  // when valid
  friend void PrintTo(const TimeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class TimeGrammar : public testing::TestWithParam<TimeCase> {};

// Starts from zero so a valid text's terms give the whole time; for invalid texts only the result
// of parse_time is checked, not what it left in the timer.
TEST_P(TimeGrammar, ReadsTermsAndRejectsGarbage) {
  const TimeCase& c = GetParam();
  mad_timer_t timer = mad_timer_zero;
  // ASSERT, so an unexpected result stops the case before the timer is compared.
  ASSERT_EQ(parse_time(c.text, timer), c.valid) << '"' << c.text << '"';
  if (!c.valid) return;
  EXPECT_TRUE(same_time(timer, c.time))
      << '"' << c.text << "\" read as " << show(timer) << ", expected " << show(c.time);
}

// Terms add and subtract left to right: "1:00-5" is 60 - 5 = 55 s and "10-2-3" is 5 s. A fraction
// a/b counts exactly, so "150/75" is 2 s. Whitespace may surround the text. "0.001" is a
// thousandth of libmad's 352800000 units per second, 352800.
INSTANTIATE_TEST_SUITE_P(
    Valid, TimeGrammar,
    testing::Values(TimeCase{"1:02:03.5", true, {3723, kHalf}}, TimeCase{"-10", true, {-10, 0}},
                    TimeCase{"1/75", true, {0, MAD_TIMER_RESOLUTION / 75}},
                    TimeCase{"150/75", true, {2, 0}}, TimeCase{"1:00-5", true, {55, 0}},
                    TimeCase{"1:00+0.25", true, {60, MAD_TIMER_RESOLUTION / 4}},
                    TimeCase{"10-2-3", true, {5, 0}}, TimeCase{"+5", true, {5, 0}},
                    TimeCase{" 7 ", true, {7, 0}}, TimeCase{"\t1:30\n", true, {90, 0}},
                    TimeCase{"0", true, {0, 0}}, TimeCase{"-0.5", true, {-1, kHalf}},
                    TimeCase{"2.000", true, {2, 0}}, TimeCase{"0.001", true, {0, 352800}},
                    TimeCase{"90:00", true, {5400, 0}}));

// An operator needs a term after it; a sign may not follow a colon; a term may not contain inner
// whitespace or a second point; a fraction may not divide by zero; a value too large to hold is
// refused.
INSTANTIATE_TEST_SUITE_P(Invalid, TimeGrammar,
                         testing::Values(TimeCase{"abc", false, {}}, TimeCase{"1/0", false, {}},
                                         TimeCase{"5x", false, {}}, TimeCase{"", false, {}},
                                         TimeCase{"   ", false, {}}, TimeCase{"-", false, {}},
                                         TimeCase{"1:00-", false, {}}, TimeCase{"1:-5", false, {}},
                                         TimeCase{"1/", false, {}}, TimeCase{"5 5", false, {}},
                                         TimeCase{"1.5.5", false, {}},
                                         TimeCase{"99999999999", false, {}}));

// ---------------------------------------------------------------------------------------

struct DecibelCase {
  const char* text;
  fixed_t gain;
  std::string err{};
  friend void PrintTo(const DecibelCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class DecibelGrammar : public testing::TestWithParam<DecibelCase> {};

// The gain is checked even when a warning is expected, since parse_decibels returns a value in
// every case.
TEST_P(DecibelGrammar, GivesTheFixedPointGainAndWarnsAsDocumented) {
  const DecibelCase& c = GetParam();
  CaptureSink sink;
  Diagnostics diagnostics(sink);
  const fixed_t gain = parse_decibels(diagnostics, c.text);
  EXPECT_EQ(sink.err(), c.err) << '"' << c.text << '"';
  EXPECT_EQ(gain, c.gain) << '"' << c.text << '"';
}

// The same warning for a value past either end of the range, whether or not the gain still fits.
const std::string kRange = warning("decibel value must be in the range -175 to +18");

// "2.5" gives 10^0.125 ≈ 1.33352 times 2^28, about 357964434. -175 dB is within range and gives 0
// without a warning; 18.06 dB warns yet keeps its computed gain, since it still fits; 19 dB warns
// and saturates.
INSTANTIATE_TEST_SUITE_P(
    Values, DecibelGrammar,
    testing::Values(DecibelCase{"-6dB", kGainMinus6, ""}, DecibelCase{"-6 db", kGainMinus6, ""},
                    DecibelCase{"-6", kGainMinus6, ""}, DecibelCase{" -6 DB ", kGainMinus6, ""},
                    DecibelCase{"6", kGainPlus6, ""}, DecibelCase{"+6dB", kGainPlus6, ""},
                    DecibelCase{"0", kFixedOne, ""}, DecibelCase{"2.5", 357964434, ""},
                    DecibelCase{"-0.5", 253419412, ""},
                    // the ends of the range, and past them
                    DecibelCase{"18", 2132258619, ""}, DecibelCase{"-175", 0, ""},
                    DecibelCase{"18.06", 2147038730, kRange}, DecibelCase{"-200", 0, kRange},
                    // past about +18.06 dB the factor does not fit 4.28: it saturates
                    DecibelCase{"19", kGainSaturated, kRange},
                    DecibelCase{"1e3", kGainSaturated, kRange}));

// Text after the number warns but keeps the number already read, so "6x" still gives +6 dB. Text
// with no number, and values that are not finite, give unity gain; "1e400" is too large for a
// double, so it is taken as infinite and also gives unity.
INSTANTIATE_TEST_SUITE_P(
    Invalid, DecibelGrammar,
    testing::Values(DecibelCase{"loud", kFixedOne, warning(unreadable("decibel", "loud"))},
                    // the number read so far is used
                    DecibelCase{"6x", kGainPlus6, warning(unreadable("decibel", "6x"))},
                    DecibelCase{"6 dBx", kGainPlus6, warning(unreadable("decibel", "6 dBx"))},
                    DecibelCase{"-6 d", kGainMinus6, warning(unreadable("decibel", "-6 d"))},
                    DecibelCase{"", kFixedOne, warning(unreadable("decibel", ""))},
                    DecibelCase{"dB", kFixedOne, warning(unreadable("decibel", "dB"))},
                    // not a finite number: reported and taken as 0 dB
                    DecibelCase{"nan", kFixedOne, warning(unreadable("decibel", "nan"))},
                    DecibelCase{"inf", kFixedOne, warning(unreadable("decibel", "inf"))},
                    DecibelCase{"-infinity", kFixedOne,
                                warning(unreadable("decibel", "-infinity"))},
                    DecibelCase{"1e400", kFixedOne, warning(unreadable("decibel", "1e400"))}));

}  // namespace
}  // namespace raved3::engine
