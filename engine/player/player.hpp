// The player core: one session per call of player_main, decoding with libmad and writing
// through one output driver. Whoever runs it (the engine's session, `raved3 decode`, a
// test) gives it a PlayerEnvironment; the player keeps nothing anywhere else.
#pragma once

#include <mad.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/output_driver.hpp"
#include "audio/resampler.hpp"
#include "diagnostics.hpp"
#include "frame_decoder.hpp"
#include "platform/waveout.hpp"
#include "state/playback_position.hpp"
#include "replaygain.hpp"
#include "state/player_state.hpp"
#include "transport.hpp"

struct id3_tag;

namespace raved3::engine {

enum PlayerOption : int {
  OPT_SHUFFLE = 0x0001,
  OPT_DOWNSAMPLE = 0x0002,
  OPT_IGNORE_CRC = 0x0004,
  OPT_SKIP = 0x0010,
  OPT_TIMED = 0x0020,
  OPT_TTY_CONTROL = 0x0040,
  OPT_STREAM_TAGS = 0x0080,
  OPT_FADE_IN = 0x0100,
  OPT_GAPLESS = 0x0200,  // --gapless, or the host's request: trim the encoder's delay and padding
};

enum PlayerControl : int { CONTROL_DEFAULT = 0, CONTROL_STOP = 4 };

enum ChannelSelect : int {
  CHANNEL_FIRST = -1,
  CHANNEL_DEFAULT = 0,
  CHANNEL_LEFT = 1,
  CHANNEL_RIGHT = 2,
  CHANNEL_MONO = 3,
  CHANNEL_STEREO = 4,
};

inline constexpr std::size_t MPEG_BUFSZ = 40000;
// The output's fade into the sound after an exact seek is 10 ms long; this marks one that is
// due before the output's rate is known.
inline constexpr std::uint32_t kFadeDue = UINT32_MAX;

// How a session ended, as its host learns it. The numbers cross the engine's command entry.
enum class Outcome : std::int32_t {
  kNone = 0,          // no session has ended yet
  kFinished = 1,      // played or converted to the end of its input
  kClosed = 2,        // closed by the host
  kAborted = 3,       // told to end whatever it did
  kInputFailed = 4,   // the input could not be opened or read
  kNoAudio = 5,       // the input holds no MPEG audio frame
  kOutputFailed = 6,  // the sound device or the destination file failed
  kEngineFailed = 7,  // the session could not run (no thread, no memory)
};

// The outcome and the text the player printed about it (the file and the cause).
struct SessionResult {
  Outcome outcome = Outcome::kNone;
  std::string text;
};

struct XingHeader {
  std::uint32_t flags = 0;  // 0x1 frames, 0x2 bytes, 0x4 toc, 0x8 scale; 0: none
  std::uint32_t frames = 0;
  std::uint32_t bytes = 0;
  std::uint8_t toc[100] = {};
  std::uint32_t scale = 0;
};

struct PlayerStats {
  int show = 0;
  const char* label = nullptr;  // shown instead of the stream description next time
  std::uint64_t total_bytes = 0;
  mad_timer_t total_time = mad_timer_zero;
  mad_timer_t global_timer = mad_timer_zero;
  mad_timer_t absolute_timer = mad_timer_zero;
  mad_timer_t play_timer = mad_timer_zero;
  unsigned long global_framecount = 0;
  unsigned long absolute_framecount = 0;
  unsigned long play_framecount = 0;
  long error_frame = -1;
  unsigned long mute_frame = 0;
  int vbr = 0;
  unsigned int bitrate = 0;
  unsigned long vbr_frames = 0;
  unsigned long vbr_rate = 0;
  long nsecs = 0;
  std::uint64_t exact_ms = 0;  // the file's exact length (gapless), 0 unknown
  OutputStats audio;
};

struct Player;
using FilterFunction = mad_flow (*)(Player& player, mad_frame* frame);

// One filter of the chain that works on every decoded frame before synthesis.
struct FilterNode {
  FilterFunction function = nullptr;
  // Changes nothing but the frame's own subband samples and header, the same wherever the
  // frame lies in the stream: a worker of a parallel conversion can run it.
  bool pure = false;
};

// What a player is given by whoever runs it.
struct PlayerEnvironment {
  MessageSink& sink;                                    // its standard output and error
  Transport& transport;                                 // the host's requests
  PlayerState& state;                                   // where the statistics are published
  DitherStates& dither;                                 // the drivers' dither records
  std::atomic<platform::WaveHandle>& published_device;  // the sound device, for the host
  PlaybackPosition* position = nullptr;  // where the output's marks go, when someone asks
};

struct Player {
  explicit Player(const PlayerEnvironment& environment)
      : env(environment), diagnostics(environment.sink) {
    for (auto& channel : output.gain_table)
      for (fixed_t& factor : channel) factor = kFixedOne;
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  PlayerEnvironment env;
  Diagnostics diagnostics;

  int verbosity = 0;
  int options = 0;
  int repeat = 1;
  int control = CONTROL_DEFAULT;
  int jobs = 0;  // decoding threads of a conversion (--jobs); 0: one per processor

  struct {
    std::vector<char*> entries;
    int length = 0;
    int current = 0;
  } playlist;

  mad_timer_t global_start = mad_timer_zero;
  mad_timer_t global_stop = mad_timer_zero;
  mad_timer_t fade_in = mad_timer_zero;

  struct {
    const char* path = nullptr;
    int fd = -1;
    std::vector<unsigned char> data;  // MPEG_BUFSZ bytes while a file is decoded
    unsigned int length = 0;
    int eof = 0;
    std::uint64_t data_offset = 0;  // where data[0] lies in the file (until a seek moves it)
    bool moved = false;             // a seek request moved the file position
    bool muted = false;             // the error handler muted the frame just decoded
    bool parallel = false;          // the frame came decoded from a worker, pure filters run
    XingHeader xing;
    // Gapless trimming of the file's decoded output, in its samples; an exact seek trims
    // the same way.
    struct {
      bool active = false;
      std::uint64_t skip = 0;  // still to drop before the first sample kept
      std::uint64_t keep = 0;  // still to keep; what follows is the encoder's padding
      // The file's own: what the encoder's record says (halved when downsampling).
      bool known = false;
      std::uint64_t delay = 0;  // decoded samples before the first encoded one
      std::uint64_t exact = 0;  // the encoded samples
    } gapless;
    bool header_frame = false;  // the first frame was the encoder's header, not audio
    // An exact seek taken from the host, which the decode loop carries out next.
    std::optional<PositionRequest> position_target;
  } input;

  struct {
    int quantize_mode = kQuantizeDither;
    fixed_t gain = kFixedOne;
    fixed_t gain_table[2][32];        // one factor per channel and subband
    std::vector<FilterNode> filters;  // in the order they run
    int channels_in = 0, channels_out = 0;
    int select = CHANNEL_DEFAULT;
    unsigned int rate_in = 0, rate_out = 0;
    int depth_in = 0, depth_out = 0;
    const char* path = nullptr;
    std::optional<DriverKind> driver_kind;  // chosen by -o, else the sound device
    std::unique_ptr<OutputDriver> driver;   // made when the session starts
    ResampleState resample[2];
    std::vector<fixed_t> resample_buffer;  // two areas of kResampleAreaSamples
    // The running count of frames given to the driver, and the file's sample (the encoded
    // audio's, gapless) that the next output begins with: what the position marks map.
    std::int64_t frames_sent = 0;
    std::int64_t file_sample = 0;
    bool mark_due = true;    // a file, a seek or a format begins with the next output
    std::uint32_t entry = 0;  // 0: the session's own files; else the queued file's number
    std::uint64_t seek_serial = 0;  // the latest exact seek taken
    // The fade into the sound after an exact seek: samples done of how many.
    std::uint32_t fade_done = 0, fade_length = 0;
    std::vector<fixed_t> fade_buffer;  // two channels of a frame's samples
  } output;

  PlayerStats stats;

  // Levelling by the files' ReplayGain (--replaygain, or the host's request).
  struct {
    ReplayGainMode mode = ReplayGainMode::kOff;
    fixed_t preamp = kFixedOne;  // the factor for files without values
    bool mode_given = false;     // by an option: the host's request does not replace them
    bool preamp_given = false;
  } replaygain;

  // How the session is ending: the first failure wins over a close or an abort, which win
  // over a plain end.
  SessionResult result;
  bool closed = false;       // the host closed the session
  bool aborted = false;      // the host aborted it
  bool any_audio = false;    // some file yielded a frame
  bool any_decoded = false;  // some file was decoded to its end
  std::uint64_t shared_frames = 0;  // frames that workers decoded (tests and benchmarks ask)

  // Records a failure of the session (the first one counts) and passes its text on.
  void fail(Outcome outcome, std::string text);
};

// Session entry: argv[0] is the program name, the rest options and file operands. Answers
// 0, or 4 when something failed; the session's result is left in player.result.
int player_main(Player& player, int argc, char* argv[]);

// Options (options.cpp)
// The option table as getopt_long reads it: the short options (without the "-:" the parser
// puts before them) and the long ones, ending in an entry of nulls.
const char* short_options();
const struct option* long_options();
// Fills the player from the options and answers the file operands.
std::vector<char*> parse_options(int argc, char* argv[], Player& player);
bool parse_time(const char* text, mad_timer_t& timer);
fixed_t parse_decibels(Diagnostics& diagnostics, const char* text);
// A gain in dB as a 4.28 factor on the amplitude; past about +18 dB the largest one.
fixed_t decibels_factor(double db);
void show_usage(Diagnostics& diagnostics, bool full);
// The one-line version banner.
void show_version(Diagnostics& diagnostics, Stream stream);

// The play list (player_main.cpp)
int play_session(Player& player, int count, char* operands[]);
// Whether a -t limit has passed.
bool past_stop(const Player& player);
// Settles how the player ended when nothing failed: closed, aborted, no audio or finished.
void settle_result(Player& player);

// Input (input.cpp): one file through the libmad decoder.
int play_file(Player& player, const char* path);

// The decoding threads a conversion uses by default: the processors this process may run on.
int default_jobs();

// Status (status.cpp)
void show_status(Player& player, const mad_header* header, const char* label, bool force);
// The summary line of a file: frames, time, peak, clipping.
std::string summary_line(const PlayerStats& stats);

// Transport (transport.cpp): hold and close, once per frame; a pending seek, at a refill.
mad_flow control_filter(Player& player, mad_frame* frame);
// Answers whether the file position moved.
bool take_seek_request(Player& player);

// Output set-up (output_setup.cpp)
int setup_filters(Player& player);
void free_filters(Player& player);
// The gain of the file about to play: the session's gain (-a) times its ReplayGain factor.
void set_file_gain(Player& player, double replaygain_factor);
mad_flow on_output(Player& player, const mad_header& header, const PcmView& pcm);
inline mad_flow on_output(Player& player, const mad_header& header, const mad_pcm& pcm) {
  return on_output(player, header, view_of(pcm));
}
int play_silence(Player& player, mad_timer_t duration, const char* label);

// Tag display (tag_display.cpp)
void show_tag(Diagnostics& diagnostics, const id3_tag* tag);

}  // namespace raved3::engine
