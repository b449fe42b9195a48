// The session's command line: options, time and decibel grammars, help and usage.
#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "player.hpp"

namespace raved3::engine {

namespace {

constexpr const char* kVersion = "1.02";
constexpr const char* kFadeInDefault = "0:05";

// Long-only options get codes outside the range of characters.
enum LongOption : int {
  // Numbering starts at 256 so these codes can never equal a short option character or the 1, '?'
  // and ':' values that getopt_long also returns.
  kOptDownsample = 256,
  kOptFadeIn,
  kOptTtyControl,
  kOptNoTtyControl,
  kOptLicense,
  kOptAuthor,
  kOptGapless,
  kOptJobs,
  kOptReplayGain,
  kOptReplayGainPreamp,
};

// '-' hands every operand back in order, as option 1, whatever POSIXLY_CORRECT says, so that
// options may follow operands in every host; ':' reports a missing argument apart, so that
// the messages can be told here rather than by getopt on the process's standard error.
constexpr const char* kShortOptions = "-:vqQio:b:da:12mSs:t:zr::Vh";

// Both --attenuate and --amplify return 'a', so the sign of the decibel value alone decides the
// direction. The all-null entry at the end is what getopt_long, long_option_named and
// report_refused each stop on.
const option kLongOptions[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"very-quiet", no_argument, nullptr, 'Q'},
    {"downsample", no_argument, nullptr, kOptDownsample},
    {"ignore-crc", no_argument, nullptr, 'i'},
    {"output", required_argument, nullptr, 'o'},
    {"bit-depth", required_argument, nullptr, 'b'},
    {"no-dither", no_argument, nullptr, 'd'},
    {"fade-in", optional_argument, nullptr, kOptFadeIn},
    {"attenuate", required_argument, nullptr, 'a'},
    {"amplify", required_argument, nullptr, 'a'},
    {"left", no_argument, nullptr, '1'},
    {"right", no_argument, nullptr, '2'},
    {"mono", no_argument, nullptr, 'm'},
    {"stereo", no_argument, nullptr, 'S'},
    {"start", required_argument, nullptr, 's'},
    {"time", required_argument, nullptr, 't'},
    {"shuffle", no_argument, nullptr, 'z'},
    {"repeat", optional_argument, nullptr, 'r'},
    {"tty-control", no_argument, nullptr, kOptTtyControl},
    {"no-tty-control", no_argument, nullptr, kOptNoTtyControl},
    {"version", no_argument, nullptr, 'V'},
    {"license", no_argument, nullptr, kOptLicense},
    {"author", no_argument, nullptr, kOptAuthor},
    {"gapless", no_argument, nullptr, kOptGapless},
    {"jobs", required_argument, nullptr, kOptJobs},
    {"replaygain", required_argument, nullptr, kOptReplayGain},
    {"replaygain-preamp", required_argument, nullptr, kOptReplayGainPreamp},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A null names marks a section title, which show_usage prints on its own line after a blank one.
struct HelpLine {
  const char* names;  // null: a section title in text
  const char* text;
};

// Each text is used as a format with kFadeInDefault as its only argument, so a text may hold at
// most one %s, and a literal percent sign must be written %%.
constexpr HelpLine kHelp[] = {
    {nullptr, "Verbosity:"},
    {"-v, --verbose", "show status while decoding"},
    {"-q, --quiet", "be quiet but show warnings"},
    {"-Q, --very-quiet", "be quiet and do not show warnings"},
    {nullptr, "Decoding:"},
    {"    --downsample", "reduce output sample rate 2:1"},
    {"-i, --ignore-crc", "ignore CRC errors"},
    {"    --gapless", "trim the encoder's delay and padding (LAME tag)"},
    {"    --jobs=N", "decode on N threads when converting (default: one per processor)"},
    {nullptr, "Audio output:"},
    {"-o, --output=[TYPE:]PATH", "send output to PATH with format TYPE (see below)"},
    {"-b, --bit-depth=DEPTH", "request DEPTH bits per sample"},
    {"-d, --no-dither", "do not dither output PCM samples"},
    {"    --fade-in[=DURATION]", "fade-in songs over DURATION (default %s)"},
    {"-a, --attenuate=DECIBELS", "attenuate signal by DECIBELS (-)"},
    {"-a, --amplify=DECIBELS", "amplify signal by DECIBELS (+)"},
    {"    --replaygain=MODE", "level files by their ReplayGain: off, track or album"},
    {"    --replaygain-preamp=DB", "gain for files without ReplayGain values (default 0)"},
    {nullptr, "Channel selection:"},
    {"-1, --left", "output first (left) channel only"},
    {"-2, --right", "output second (right) channel only"},
    {"-m, --mono", "mix left and right channels for monaural output"},
    {"-S, --stereo", "force stereo output"},
    {nullptr, "Playback:"},
    {"-s, --start=TIME", "skip to begin at TIME (HH:MM:SS.DDD)"},
    {"-t, --time=DURATION", "play only for DURATION (HH:MM:SS.DDD)"},
    {"-z, --shuffle", "randomize file list"},
    {"-r, --repeat[=MAX]", "play files MAX times, or indefinitely"},
    {"    --tty-control", "enable keyboard controls"},
    {"    --no-tty-control", "disable keyboard controls"},
    {nullptr, "Miscellaneous:"},
    {"-V, --version", "display version number and exit"},
    {"    --license", "show copyright/license message and exit"},
    {"-h, --help", "display this help and exit"},
};

constexpr const char* kFormats[] = {
    "cdda    CD audio, 16-bit 44100 Hz stereo PCM (*.cdr, *.cda)",
    "aiff    Audio IFF, [16-bit] PCM (*.aif, *.aiff)",
    "wave    Microsoft RIFF/WAVE, [16-bit] PCM (*.wav)",
    "snd     Sun/NeXT audio, 8-bit ISDN mu-law (*.au, *.snd)",
    "raw     binary [16-bit] host-endian linear PCM",
    "null    no output (decode only)",
};

// The leading decimal integer of a text, 0 when there is none, clamped to int.
int leading_integer(const char* text) {
  // strtol stops at the first non-digit, so "4x" gives 4 and "x" gives 0. Callers treat results
  // below 1 as invalid.
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int(value);
}

// Reads an unsigned decimal run; answers false on overflow. No digits reads as 0.
bool read_number(const char*& p, unsigned long& value) {
  // The check runs before each further digit: a run whose value already exceeds 1000000000 fails.
  // On failure p is left inside the run, and callers then give up.
  value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    if (value > 1000000000ul) return false;  // far beyond any sensible time
    value = value * 10 + unsigned(*p++ - '0');
  }
  return true;
}

bool is_decimal_point(char c) {
  // Besides '.', the current C locale's separator is accepted, so under a comma locale "1,5" also
  // reads as one and a half seconds.
  const char* point = std::localeconv()->decimal_point;
  return c == '.' || (point != nullptr && point[0] != '\0' && c == point[0]);
}

// One term: [sign] H:M:S... [.digits | /denominator].
bool parse_term(const char*& p, mad_timer_t& term) {
  bool negative = false;
  // The sign covers the whole term and is applied last, through mad_timer_negate.
  if (*p == '+' || *p == '-') negative = *p++ == '-';

  // A term needs digits: an empty text, a lone sign or "1:-5" is no time at all.
  unsigned long seconds = 0;
  const char* number = p;
  if (!read_number(p, seconds)) return false;
  bool has_digits = p != number;
  // Each colon shifts the total by 60: "1:02:03" goes 1, 62, 3723 seconds. A group is not limited
  // to 59, so "1:75" is 135 seconds.
  while (*p == ':') {
    if (!has_digits) return false;
    number = ++p;
    unsigned long next = 0;
    // Refusing totals past 100000000 before multiplying by 60 keeps the product within range.
    if (!read_number(p, next) || p == number || seconds > 100000000ul) return false;
    seconds = seconds * 60 + next;
  }

  unsigned long numerator = 0, denominator = 1;
  // A fraction becomes numerator over a power of ten: "2.5" gives seconds 2, numerator 5,
  // denominator 10.
  if (is_decimal_point(*p)) {
    ++p;
    // Digits past the ninth are below a nanosecond: read and dropped.
    for (int digits = 0; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
      has_digits = true;
      // After nine digits the denominator is 10^9 and stays there.
      if (digits >= 9) continue;
      numerator = numerator * 10 + unsigned(*p - '0');
      denominator *= 10;
    }
  } else if (*p == '/') {
    ++p;
    unsigned long d = 0;
    const char* start = p;
    if (!has_digits || !read_number(p, d) || p == start || d == 0) return false;
    numerator = seconds;
    denominator = d;
    seconds = 0;
  }
  // This rejects a lone "." as well as terms with no digits at all; ".5" passes because the
  // fraction supplied digits.
  if (!has_digits) return false;

  mad_timer_set(&term, seconds, numerator, denominator);
  if (negative) mad_timer_negate(&term);
  return true;
}

// Parses a time option's text; warns and answers false when it cannot be used.
bool time_option(Diagnostics& diagnostics, const char* text, const char* name, bool positive,
                 mad_timer_t& value) {
  // The caller's value is written only on success, so a refused option leaves any earlier setting
  // in place.
  mad_timer_t timer;
  if (!parse_time(text, timer)) {
    diagnostics.warn("invalid %s specification \"%s\"", name, text);
    return false;
  }
  // Zero counts as not positive; the start time passes positive=false and so also takes negative
  // values.
  if (positive && mad_timer_sign(timer) <= 0) {
    diagnostics.warn("%s must be positive", name);
    return false;
  }
  value = timer;
  return true;
}

void set_output(Player& player, const char* argument, bool tty_control_given) {
  // A second -o warns and then still replaces the first destination.
  if (player.output.path != nullptr)
    player.diagnostics.warn("multiple output destinations not supported");
  const char* path = argument;
  // find_output_driver may move path past a TYPE: prefix. When it reports no driver, the whole
  // argument is kept as the path.
  player.output.driver_kind = find_output_driver(&path);
  player.output.path = player.output.driver_kind ? path : argument;
  if (!player.output.driver_kind)
    player.diagnostics.warn("unknown output format type for \"%s\"", argument);
  // An -o switches keyboard control off unless --tty-control or --no-tty-control came earlier.
  // Either of them given later still sets the flag itself.
  if (!tty_control_given) player.options &= ~OPT_TTY_CONTROL;
}

// The long option a "--name[=value]" argument names: an exact match, else the first one
// the name abbreviates; null for none.
const option* long_option_named(std::string_view name) {
  // An exact name wins over an earlier entry it merely prefixes. Otherwise the first prefix in
  // table order is taken: "t" gives --time before --tty-control.
  const option* first = nullptr;
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    const std::string_view candidate = o->name;
    if (candidate == name) return o;
    if (first == nullptr && candidate.starts_with(name)) first = o;
  }
  return first;
}

// getopt_long's own complaint about the argument it refused, worded as it words it: the
// parser runs with its messages off, so that they reach the player's stream rather than
// the standard error of whatever process hosts the player.
void report_refused(Diagnostics& diagnostics, const char* program, int result, int optopt_value,
                    const char* argument, bool long_form) {
  // A short option is named by the character getopt_long left in optopt.
  if (!long_form) {
    if (result == ':')
      diagnostics.print(Stream::kErr, "%s: option requires an argument -- '%c'\n", program,
                        optopt_value);
    else
      diagnostics.print(Stream::kErr, "%s: invalid option -- '%c'\n", program, optopt_value);
    return;
  }
  // argument is the word getopt_long refused. The long form holds only when it starts with "--"
  // and has more after it, so skipping two characters is within it.
  const std::string_view text = argument + 2;  // after "--"
  const std::string_view name = text.substr(0, text.find('='));
  const option* named = long_option_named(name);
  // The leading ':' in kShortOptions makes getopt_long return ':' for a missing argument, kept
  // apart from '?'.
  if (result == ':') {
    diagnostics.print(Stream::kErr, "%s: option '--%s' requires an argument\n", program,
                      named->name);
    return;
  }
  // A nonzero optopt here is read as a known option given an "=value" it does not take.
  if (optopt_value != 0) {
    diagnostics.print(Stream::kErr, "%s: option '--%s' doesn't allow an argument\n", program,
                      named->name);
    return;
  }
  // No option name even begins with the text given.
  if (named == nullptr) {
    diagnostics.print(Stream::kErr, "%s: unrecognized option '--%.*s'\n", program, int(text.size()),
                      text.data());
    return;
  }
  // Ambiguous: every abbreviated option that would act otherwise than the first one.
  std::string line =
      std::string(program) + ": option '--" + std::string(text) + "' is ambiguous; possibilities:";
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    const bool matches = std::string_view(o->name).starts_with(name);
    const bool same_as_first = o != named && o->has_arg == named->has_arg &&
                               o->flag == named->flag && o->val == named->val;
    if (matches && !same_as_first) line += std::string(" '--") + o->name + "'";
  }
  diagnostics.write(Stream::kErr, line + "\n");
}

}  // namespace

// Skips the leading "-:", leaving the plain option letters without the in-order and
// silent-missing-argument settings.
const char* short_options() { return kShortOptions + 2; }
const option* long_options() { return kLongOptions; }

void show_version(Diagnostics& diagnostics, Stream stream) {
  diagnostics.print(stream, "raved3 %s - MPEG audio decoder and player engine (libmad %s)\n",
                    kVersion, mad_version);
}

// Both forms go to the error stream. The short form is the usage line plus a hint; the full form
// adds the option table and the output formats.
void show_usage(Diagnostics& diagnostics, bool full) {
  const char* program = diagnostics.program_name();
  std::string text = format_string("Usage: %s [OPTIONS] FILE [...]\n", program);
  if (!full) {
    text += format_string("Try `%s --help' for more information.\n", program);
    diagnostics.write(Stream::kErr, text);
    return;
  }
  text += "Decode and play MPEG audio FILE(s).\n";
  for (const HelpLine& line : kHelp) {
    if (line.names == nullptr) {
      text += format_string("\n%s\n", line.text);
      continue;
    }
    // Names are padded to 27 columns. A name of 27 or more characters gets one extra space so it
    // cannot run into its text.
    text += format_string("  %-27s", line.names);
    if (std::strlen(line.names) >= 27) text += ' ';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The texts are not literals, hence the suppressed warning. Texts without %s ignore the extra
    // argument.
    text += format_string(line.text, kFadeInDefault);
#pragma GCC diagnostic pop
    text += '\n';
  }
  text += "\nSupported output formats:\n";
  for (const char* format : kFormats) text += format_string("  %s\n", format);
  diagnostics.write(Stream::kErr, text);
}

// Terms are summed, so "1:00-0.5" is 59.5 s. Whitespace may surround the whole text but not sit
// between terms. On failure timer holds a partial sum and should not be used.
bool parse_time(const char* text, mad_timer_t& timer) {
  timer = mad_timer_zero;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // A '+' or '-' after a term starts the next term; parse_term consumes it as that term's sign.
  do {
    mad_timer_t term;
    if (!parse_term(p, term)) return false;
    mad_timer_add(&timer, term);
  } while (*p == '+' || *p == '-');
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

fixed_t parse_decibels(Diagnostics& diagnostics, const char* text) {
  char* end = nullptr;
  // strtod also reads forms such as "inf" and "nan", which the isfinite test below refuses.
  double db = std::strtod(text, &end);
  const char* p = end;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // An optional dB suffix in any case is accepted, with spaces around it: "-6 dB", "3db".
  if ((p[0] == 'd' || p[0] == 'D') && (p[1] == 'b' || p[1] == 'B')) p += 2;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // No number at all ("", "dB") is as invalid as trailing garbage.
  if (end == text || *p != '\0' || !std::isfinite(db)) {
    // The warning does not stop the value being used: "6x" still gives 6 dB, and a non-finite
    // value becomes 0 dB, a factor of 1.0.
    diagnostics.warn("invalid decibel specification \"%s\"", text);
    if (!std::isfinite(db)) db = 0;
  }
  // Out-of-range values are only warned about, not clamped. decibels_factor still caps the top
  // end.
  if (db < -175 || db > 18)
    diagnostics.warn("decibel value must be in the range %+d to %+d", -175, 18);
  return decibels_factor(db);
}

fixed_t decibels_factor(double db) {
  // Past about +18.06 dB the factor no longer fits 4.28 fixed point: keep the largest.
  const double gain = std::trunc(std::pow(10.0, db / 20) * 268435456.0 + 0.5);
  return gain >= 2147483647.0 ? fixed_t(2147483647) : fixed_t(gain);
}

// Options take effect in command-line order, so the last -v, -q or -Q, the last -a and the last
// channel option each win.
std::vector<char*> parse_options(int argc, char* argv[], Player& player) {
  Diagnostics& diagnostics = player.diagnostics;
  // The program name comes from argv[0] where there is one, so the messages read like getopt's
  // own.
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : diagnostics.program_name();
  std::vector<char*> operands;
  // The arguments from the parser's position on: when processing ends early, these alone
  // are the operands, not those met before.
  auto rest = [&] { return std::vector<char*>(argv + std::min(optind, argc), argv + argc); };

  // An optind of 0 makes glibc's getopt re-initialise its internal state, which persists between
  // sessions in one process. opterr 0 silences its own messages.
  optind = 0;  // a full reset of the parser, every session
  opterr = 0;
  bool tty_control_given = false;
  bool in_cluster = false;  // inside a run of short options such as -vd
  int opt;
  for (;;) {
    // Before the first call optind is 0, yet the word examined is argv[1].
    const int at = optind == 0 ? 1 : optind;
    // This is decided before the call, because getopt_long advances optind. A bare "--" is
    // excluded: it ends the options and names none.
    const bool long_form =
        !in_cluster && at < argc && std::strncmp(argv[at], "--", 2) == 0 && argv[at][2] != '\0';
    opt = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (opt == -1) break;
    // After a short option, an unchanged optind means getopt_long is still inside the same word,
    // as in "-vd". The next result then comes from this word, and argv[at] must not be taken for a
    // long option.
    in_cluster = !long_form && opt != 1 && optind == at;
    switch (opt) {
      // The leading '-' in kShortOptions hands back each operand as code 1, with the word in
      // optarg.
      case 1: operands.push_back(optarg); break;
      case 'v': player.verbosity = 1; break;
      case 'q': player.verbosity = -1; break;
      case 'Q': player.verbosity = -2; break;
      case kOptDownsample: player.options |= OPT_DOWNSAMPLE; break;
      case 'i': player.options |= OPT_IGNORE_CRC; break;
      case kOptGapless: player.options |= OPT_GAPLESS; break;
      case kOptReplayGain:
        if (const auto mode = replaygain_mode_named(optarg)) {
          player.replaygain.mode = *mode;
          player.replaygain.mode_given = true;
        } else {
          diagnostics.warn("invalid ReplayGain mode \"%s\" (off, track or album)", optarg);
        }
        break;
      case kOptReplayGainPreamp:
        player.replaygain.preamp = parse_decibels(diagnostics, optarg);
        player.replaygain.preamp_given = true;
        break;
      case kOptJobs:
        player.jobs = leading_integer(optarg);
        if (player.jobs < 1) {
          diagnostics.warn("invalid job count \"%s\"", optarg);
          // An invalid count is replaced by 0 rather than kept.
          player.jobs = 0;
        }
        break;
      case 'o': set_output(player, optarg, tty_control_given); break;
      case 'b':
        player.output.depth_in = leading_integer(optarg);
        // An invalid depth is warned about but still stored.
        if (player.output.depth_in < 1) diagnostics.warn("invalid bit depth \"%s\"", optarg);
        break;
      // -d selects rounding in place of dithering.
      case 'd': player.output.quantize_mode = kQuantizeRound; break;
      case kOptFadeIn:
        // Without "=DURATION" the default 0:05 applies. A separate word such as "--fade-in 3" is
        // not taken as the optional argument.
        if (time_option(diagnostics, optarg ? optarg : kFadeInDefault, "fade-in time", true,
                        player.fade_in))
          player.options |= OPT_FADE_IN;
        break;
      case 'a': player.output.gain = parse_decibels(diagnostics, optarg); break;
      case '1': player.output.select = CHANNEL_LEFT; break;
      case '2': player.output.select = CHANNEL_RIGHT; break;
      case 'm': player.output.select = CHANNEL_MONO; break;
      case 'S': player.output.select = CHANNEL_STEREO; break;
      case 's':
        if (time_option(diagnostics, optarg, "start time", false, player.global_start))
          player.options |= OPT_SKIP;
        break;
      case 't':
        if (time_option(diagnostics, optarg, "playing time", true, player.global_stop))
          player.options |= OPT_TIMED;
        break;
      case 'z': player.options |= OPT_SHUFFLE; break;
      case 'r':
        if (optarg == nullptr) {
          // -1 stands for indefinitely. A count must be attached, as in "-r3" or "--repeat=3".
          player.repeat = -1;
        } else {
          player.repeat = leading_integer(optarg);
          // An invalid count is warned about but kept.
          if (player.repeat < 1) diagnostics.warn("invalid repeat count \"%s\"", optarg);
        }
        break;
      case kOptTtyControl:
        player.options |= OPT_TTY_CONTROL;
        tty_control_given = true;
        break;
      case kOptNoTtyControl:
        player.options &= ~OPT_TTY_CONTROL;
        tty_control_given = true;
        break;
      case 'V':
        show_version(diagnostics, Stream::kOut);
        diagnostics.print(Stream::kErr, "`%s --license' for copyright and license information.\n",
                          diagnostics.program_name());
        diagnostics.print(Stream::kErr, "Build options: %s\n", mad_build);
        // Each early exit returns only the words after the parser's position. Operands collected
        // so far are dropped.
        return rest();
      case kOptLicense:
        diagnostics.write(
            Stream::kOut,
            "This program is free software; you can redistribute it and/or modify it under\n"
            "the terms of the GNU General Public License as published by the Free Software\n"
            "Foundation; either version 2 of the License, or (at your option) any later\n"
            "version. It comes WITHOUT ANY WARRANTY.\n");
        return rest();
      case kOptAuthor:
        diagnostics.write(Stream::kOut, "Written by the raved3 developers.\n");
        return rest();
      case 'h': show_usage(diagnostics, true); return rest();
      // This covers both '?' and ':' from getopt_long.
      default:  // an option getopt_long refused
        report_refused(diagnostics, program, opt, optopt, argv[at], long_form);
        show_usage(diagnostics, false);
        return rest();
    }
  }
  // Because every operand came back as code 1, only the words after "--" remain at optind once
  // parsing ends.
  const std::vector<char*> after_options = rest();  // what follows "--"
  operands.insert(operands.end(), after_options.begin(), after_options.end());
  // With no operands the short usage is shown, and the empty list is still returned.
  if (operands.empty()) show_usage(diagnostics, false);
  return operands;
}
}  // namespace raved3::engine
