// raved3: the host program. Every command but decode goes through class RAVED3 on an event
// loop, as any application that embeds the control would; decode runs the player core with
// its own command line.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "player/standalone_player.hpp"
#include "program.hpp"
#include "terminal.hpp"

namespace raved3::app {

namespace {

// One option a command accepts. A letter of 0 means it has only the long form: find_option tests
// the letter for nonzero, so such a form never matches a short word. An option that takes no value
// is stored with an empty value.
struct OptionForm {
  std::string_view name;  // --name
  char letter;            // -l, or 0
  bool takes_value;
};

// One row of the command table. A null run sends every word after the command name to decode
// unparsed. The operand bounds are checked only after a successful parse, and play's SIZE_MAX
// means no upper bound.
struct Command {
  std::string_view name;
  const char* synopsis;  // what follows "raved3 NAME"
  const char* summary;
  const char* details;  // the rest of its --help
  std::span<const OptionForm> options;
  std::size_t min_operands, max_operands;
  int (*run)(const Arguments&);
};

// The two ReplayGain options have no letter, so they can be given only as --replaygain=MODE or
// --replaygain MODE.
constexpr OptionForm kPlayOptions[] = {{"device", 'd', true},
                                       {"gapless", 'g', false},
                                       {"verbose", 'v', false},
                                       {"replaygain", 0, true},
                                       {"replaygain-preamp", 0, true}};
constexpr OptionForm kConvertOptions[] = {{"gapless", 'g', false}, {"verbose", 'v', false}};

// The order here is the order print_usage lists the commands in. The empty braces give an empty
// option span, so for info, devices and about every option except --help is unknown. Decode's
// operand bounds are never checked because run_command hands its words to decode before parsing.
constexpr Command kCommands[] = {
    {"play", "[FILE...] [--device N] [-g] [-v]",
     "play MP3 files one after the other, or the demo tune without FILE",
     "The files play in one stream, each right after the one before. On a terminal a status\n"
     "line shows the state, the time heard (to the millisecond) and the length, a progress\n"
     "bar, the percentage, the file heard, bitrate, layer, sample rate and stereo mode. Keys:\n"
     "  space          pause / resume\n"
     "  left, right    seek 5 s back / forth\n"
     "  n, p           the next / the previous file\n"
     "  +, -           volume up / down by 10 %\n"
     "  q              stop\n"
     "Elsewhere it prints plain lines. It ends when the last file has played.\n"
     "\n"
     "  -d, --device N  play on sound device N (raved3 devices lists them)\n"
     "  -g, --gapless   drop the encoder's delay and padding (as recorded by LAME): with it,\n"
     "                  the files follow one another with no gap at all\n"
     "  -v, --verbose   show the engine's messages at the end\n"
     "  --replaygain=MODE\n"
     "                  level the file by its ReplayGain (from its tag, or LAME's record):\n"
     "                  track, album or off (the default)\n"
     "  --replaygain-preamp=DB\n"
     "                  the gain of files without ReplayGain values, -175 to +18 (default 0)\n"
     "\n"
     "SDL picks the sound system; SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw plays into\n"
     "a file instead. Exit status: 0 when played or stopped, 1 on an error.\n",
     kPlayOptions, 0, SIZE_MAX, play},
    {"convert", "IN.mp3 OUT.wav [-g] [-v]", "convert an MP3 file into a WAV file",
     "Shows a progress bar on a terminal and a final line with the duration, the size, the\n"
     "time taken and the speed. The written file is checked; a missing or incomplete one is\n"
     "an error (exit status 1) with the cause.\n"
     "\n"
     "  -g, --gapless   write exactly the samples that were encoded: the encoder's delay and\n"
     "                  padding (as recorded by LAME) dropped\n"
     "  -v, --verbose   show the engine's messages at the end\n",
     kConvertOptions, 2, 2, convert},
    {"info",
     "FILE",
     "show the stream's facts and the ID3 tag",
     "Layer, bitrate, VBR, sample rate, mode, length and size from the control, the\n"
     "encoder's delay and padding where it recorded them (gapless), the ID3 tag's\n"
     "fields and cover picture, and the ReplayGain values where the file has them.\n"
     "Needs no sound device.\n",
     {},
     1,
     1,
     info},
    {"devices",
     "",
     "list the sound devices",
     "The number of output devices and their names, numbered for play --device.\n",
     {},
     0,
     0,
     devices},
    {"decode",
     "[OPTIONS] FILE...",
     "run the player core with its own options",
     "Everything after decode goes to the player core (raved3 decode --help lists it).\n"
     "Example: raved3 decode -o wav:out.wav song.mp3\n",
     {},
     0,
     0,
     nullptr},
    {"about",
     "",
     "show the About box",
     "Shows the control's About window until Exit is pressed; without a display it prints\n"
     "the same texts. RAVED3_URL_OPENER names a program to open the two addresses with,\n"
     "instead of the desktop's browser and mail program.\n",
     {},
     0,
     0,
     about},
};

// Exact match on the name, first match wins; nullptr for any other word, which main reports as an
// unknown command.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

// The call is padded to 32 columns so the summaries line up; a longer call pushes its summary to
// the right rather than being cut.
void print_usage(FILE* out) {
  std::fputs("Usage: raved3 COMMAND [ARGUMENTS]\n\nCommands:\n", out);
  for (const Command& command : kCommands) {
    const std::string call = std::string(command.name) + " " + command.synopsis;
    std::fprintf(out, "  %-32s %s\n", call.c_str(), command.summary);
  }
  std::fputs(
      "\n"
      "  --help, -h                       this text; raved3 COMMAND --help for a command\n"
      "  --version, -V                    the version and the component's title\n"
      "\n"
      "Without FILE, play plays a short demo tune that ships with the program.\n",
      out);
}

// %.*s prints the string_view by its size. A period is added after the summary, and details
// supplies its own final newline.
void print_help(const Command& command) {
  std::printf("Usage: raved3 %.*s %s\n%s.\n\n%s", int(command.name.size()), command.name.data(),
              command.synopsis, command.summary, command.details);
}

// The control is made only to ask its name; the loop is never run.
int print_version() {
  EventLoop loop;
  RAVED3 control(loop);
  std::printf("raved3 %s (%s)\n", kProgramVersion, control.ControlName().c_str());
  return 0;
}

// "-g" matches gapless by its letter, but "-gv" matches nothing: short options are not grouped, so
// it is reported as unknown.
const OptionForm* find_option(const Command& command, std::string_view word) {
  for (const OptionForm& form : command.options) {
    if (word.starts_with("--") && word.substr(2) == form.name) return &form;
    if (word.size() == 2 && word[0] == '-' && word[1] == form.letter && form.letter) return &form;
  }
  return nullptr;
}

// Options anywhere among the operands; "--" ends them; "--name=value" and "--name value".
bool parse(const Command& command, std::span<char*> words, Arguments& args, bool& help) {
  bool options_end = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    // A lone "-" is an operand, like every word after "--" and every word not starting with "-".
    if (options_end || word == "-" || !word.starts_with("-")) {
      args.operands.emplace_back(word);
    } else if (word == "--") {
      options_end = true;
    } else if (word == "--help" || word == "-h") {
      help = true;
    } else {
      std::string_view value;
      const std::size_t equals = word.find('=');
      // Only long forms split at "=": "--device=3" becomes the word "--device" with the value "3",
      // while "-d=3" is looked up whole and fails.
      const bool inline_value = word.starts_with("--") && equals != std::string_view::npos;
      if (inline_value) {
        value = word.substr(equals + 1);
        word = word.substr(0, equals);
      }
      const OptionForm* form = find_option(command, word);
      // A value given with "=" to an option that takes none, such as "--gapless=yes", is refused
      // as unknown.
      if (form == nullptr || (inline_value && !form->takes_value)) {
        // command.name.data() relies on the names in kCommands being string literals, so they end
        // in a null character.
        std::fprintf(stderr, "raved3 %s: unknown option '%s'\n", command.name.data(), words[i]);
        return false;
      }
      // The next word is taken as the value even when it begins with "-", so "--device -1" gives
      // -1.
      if (form->takes_value && !inline_value) {
        if (i + 1 == words.size()) {
          std::fprintf(stderr, "raved3 %s: %s wants a value\n", command.name.data(), words[i]);
          return false;
        }
        value = words[++i];
      }
      // A repeated option keeps its last value; a flag is stored with an empty string.
      args.options[std::string(form->name)] = std::string(value);
    }
  }
  return true;
}

// The player sees its own command line: a program name, then exactly what followed.
int decode(std::span<char*> words) {
  // argv[0] points into this local string, so it must outlive player.run. The count passed
  // excludes the terminating nullptr.
  std::string name = "raved3 decode";
  std::vector<char*> argv{name.data()};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back(nullptr);
  engine::StdioSink sink;
  engine::StandalonePlayer player(sink);
  return player.run(int(argv.size() - 1), argv.data());
}

int run_command(const Command& command, std::span<char*> words) {
  // decode gets the raw words, so "raved3 decode --help" reaches the player core rather than
  // print_help.
  if (command.run == nullptr) return decode(words);
  Arguments args;
  bool help = false;
  // Usage errors exit with 2; failures inside a command exit with 1.
  if (!parse(command, words, args, help)) return 2;
  if (help) {
    print_help(command);
    return 0;
  }
  const std::size_t count = args.operands.size();
  if (count < command.min_operands || count > command.max_operands) {
    std::fprintf(stderr, "Usage: raved3 %s %s\n(raved3 %s --help tells more)\n",
                 command.name.data(), command.synopsis, command.name.data());
    return 2;
  }
  // An exception that escapes a command is reported under the command's name, and the status
  // becomes 1 instead of the program ending uncaught.
  try {
    return command.run(args);
  } catch (const ControlError& e) {
    complain(command.name, e.what());
  } catch (const std::exception& e) {
    complain(command.name, e.what());
  }
  return 1;
}

// A program ended by a signal dies of it, once everything is put back, so that the shell
// that started it knows (a script stops at Ctrl-C too).
void end_as_signalled() {
  // Nothing happens unless termination_signal reports a caught signal. Restoring the default
  // action before raising makes the process end by that signal rather than enter the handler
  // again.
  if (const int signal_number = termination_signal(); signal_number != 0) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  // Without a command the usage goes to stderr with status 2; asked for with --help it goes to
  // stdout with status 0.
  if (argc < 2) {
    print_usage(stderr);
    return 2;
  }
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    // "raved3 help play" shows play's help. An unknown or missing name falls back to the general
    // usage, still with status 0.
    if (argc > 2 && find_command(argv[2]) != nullptr) {
      print_help(*find_command(argv[2]));
    } else {
      print_usage(stdout);
    }
    return 0;
  }
  if (first == "--version" || first == "-V") return print_version();
  if (const Command* command = find_command(first)) {
    // argv + 2 skips the program name and the command name.
    const int status = run_command(*command, std::span<char*>(argv + 2, std::size_t(argc - 2)));
    // Called after run_command has returned, so the command's objects are destroyed first and
    // whatever they set up is undone before the process dies of the signal.
    end_as_signalled();
    return status;
  }
  std::fprintf(stderr, "raved3: unknown command '%s' (raved3 --help lists them)\n", argv[1]);
  return 2;
}

}  // namespace raved3::app

// The namespaced main is an ordinary function; this global one is the entry point and only
// forwards to it.
int main(int argc, char* argv[]) { return raved3::app::main(argc, argv); }
