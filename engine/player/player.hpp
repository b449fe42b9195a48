// The player core: one session per call of player_main, decoding with libmad and
// writing through one output driver.
#pragma once

#include <mad.h>

#include <cstdint>
#include <vector>

#include "audio/output_driver.hpp"
#include "audio/resampler.hpp"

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

// The largest block a resampled frame can become: 1152 samples at a ratio of up to 6
// (8000 Hz to 48000 Hz), plus the samples carried over from the previous block.
inline constexpr std::int32_t kResampleAreaSamples = 1152 * 6 + 16;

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
  OutputStats audio;
};

using FilterFunction = mad_flow (*)(void* data, mad_frame* frame);

// One filter of the chain that works on every decoded frame before synthesis.
struct FilterNode {
  FilterFunction function = nullptr;
  void* data = nullptr;
};

struct Player {
  int verbosity = 0;
  int options = 0;
  int repeat = 1;
  int control = CONTROL_DEFAULT;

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
    XingHeader xing;
  } input;

  struct {
    int quantize_mode = 1;
    fixed_t gain = kFixedOne;
    std::vector<FilterNode> filters;  // in the order they run
    int channels_in = 0, channels_out = 0;
    int select = CHANNEL_DEFAULT;
    unsigned int rate_in = 0, rate_out = 0;
    int depth_in = 0, depth_out = 0;
    const char* path = nullptr;
    OutputDriver driver = nullptr;
    ResampleState resample[2];
    std::vector<fixed_t> resample_buffer;  // two areas of kResampleAreaSamples
  } output;

  PlayerStats stats;
};

// Session entry: argv[0] is the program name, the rest options and file operands.
int player_main(int argc, char* argv[]);
// True once the engine session running this player was told to end whatever it does, a
// conversion too ("babort"); never outside a session.
bool session_aborted();

// Options (options.cpp)
void parse_options(int argc, char* argv[], Player& player);
bool parse_time(const char* text, mad_timer_t& timer);
fixed_t parse_decibels(const char* text);
void show_usage(bool full);
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Decode loop (decode_loop.cpp)
int play_session(Player& player, int count, char* operands[]);
void show_status(PlayerStats& stats, const mad_header* header, const char* label, bool force);
mad_flow control_filter(void* data, mad_frame* frame);

// Output set-up (output_setup.cpp)
int setup_filters(Player& player);
void free_filters(Player& player);
mad_flow on_output(Player& player, const mad_header& header, const mad_pcm& pcm);
int play_silence(Player& player, mad_timer_t duration, const char* label);

// Tag display (tag_display.cpp)
void show_tag(const id3_tag* tag);

// Diagnostics (diagnostics.cpp), on standard error.
int message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report_error(const char* id, const char* format, ...) __attribute__((format(printf, 2, 3)));
// perror-style report of a failed operation on a path: "id: path: reason".
void report_path_error(const char* id, const char* path);
// Reports the failed driver command's driver_error_text; path names the output for ":".
void report_driver_error(const char* id, const char* path = nullptr);
bool status_line_open();
// Forgets an open status line; a new session starts with a clean line.
void reset_diagnostics();

}  // namespace raved3::engine
