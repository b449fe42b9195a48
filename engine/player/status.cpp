// The statistics of a session: the status line, the summary line of a file, and their
// publication into the PlayerState the host reads.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "player.hpp"

namespace raved3::engine {

namespace {

// Whole seconds only, for both the published timers and show_status's once-a-second redraw test.
long whole_seconds(mad_timer_t timer) { return mad_timer_count(timer, MAD_UNITS_SECONDS); }

// show_status calls this on every call, so the host sees fresh statistics even when no line is
// drawn.
void publish(PlayerState& ps, const PlayerStats& stats) {
  store(ps.nsecs, stats.nsecs);
  store(ps.vbr_rate, std::int64_t(stats.vbr_rate));
  store(ps.vbr_frames, std::int64_t(stats.vbr_frames));
  store(ps.bitrate, stats.bitrate);
  store(ps.vbr, stats.vbr);
  store(ps.mute_frame, std::int64_t(stats.mute_frame));
  store(ps.error_frame, stats.error_frame);
  store(ps.play_framecount, std::int64_t(stats.play_framecount));
  store(ps.absolute_framecount, std::int64_t(stats.absolute_framecount));
  store(ps.global_framecount, std::int64_t(stats.global_framecount));
  store(ps.play_timer, whole_seconds(stats.play_timer));
  store(ps.absolute_timer, whole_seconds(stats.absolute_timer));
  store(ps.global_timer, whole_seconds(stats.global_timer));
  store(ps.total_time, whole_seconds(stats.total_time));
  store(ps.total_bytes, std::int64_t(stats.total_bytes));
  store(ps.exact_length, std::int64_t(stats.exact_ms));
}

// " HH:MM:SS" of a timer, the blank a '-' when it is negative.
std::string time_text(mad_timer_t timer) {
  const bool negative = mad_timer_sign(timer) < 0;
  // The sign is printed separately and the counts use the positive value. Example: 3725 s gives "
  // 01:02:05" and -5 s gives "-00:00:05". Hours are not wrapped.
  if (negative) mad_timer_negate(&timer);
  char text[48];
  std::snprintf(text, sizeof text, "%c%02lu:%02u:%02u", negative ? '-' : ' ',
                (unsigned long)mad_timer_count(timer, MAD_UNITS_HOURS),
                unsigned(mad_timer_count(timer, MAD_UNITS_MINUTES) % 60),
                unsigned(mad_timer_count(timer, MAD_UNITS_SECONDS) % 60));
  return text;
}

const char* layer_name(mad_layer layer) {
  switch (layer) {
    case MAD_LAYER_I: return "I";
    case MAD_LAYER_II: return "II";
    default: return "III";
  }
}

const char* mode_name(mad_mode mode) {
  switch (mode) {
    case MAD_MODE_SINGLE_CHANNEL: return "single channel";
    case MAD_MODE_DUAL_CHANNEL: return "dual channel";
    case MAD_MODE_JOINT_STEREO: return "joint stereo";
    default: return "stereo";
  }
}

const char* joint_coding(const mad_header& header) {
  if (header.mode != MAD_MODE_JOINT_STEREO) return "";
  const bool ms = header.flags & MAD_FLAG_MS_STEREO, is = header.flags & MAD_FLAG_I_STEREO;
  // "(LR)" marks joint stereo with neither flag set.
  return ms && is ? " (MS+I)" : ms ? " (MS)" : is ? " (I)" : " (LR)";
}

}  // namespace

void show_status(Player& player, const mad_header* header, const char* label, bool force) {
  PlayerStats& stats = player.stats;
  PlayerState& shared = player.env.state;
  if (header != nullptr) {
    const unsigned k = unsigned(header->bitrate / 1000);
    stats.vbr_rate += k;
    stats.vbr_frames += 1;
    // The VBR score gains 128 on each bitrate change and loses 1 on each repeat, within [0, 512].
    // One change keeps the file shown as VBR for 128 more frames at that rate.
    stats.vbr += (stats.bitrate != 0 && stats.bitrate != k) ? 128 : -1;
    if (stats.vbr < 0) stats.vbr = 0;
    if (stats.vbr > 512) stats.vbr = 512;
    stats.bitrate = k;
    // The layer is published counting from 0.
    store(shared.layer, int(header->layer) - 1);
    store(shared.samplerate, header->samplerate);
    store(shared.mode, int(header->mode));
  }

  const long seconds = whole_seconds(stats.global_timer);
  // A line is drawn when the whole second changes, when no status line is open, or when forced.
  if (seconds != stats.nsecs || !player.diagnostics.status_line_open() || force) {
    stats.nsecs = seconds;
    // -q and -Q keep status lines off the screen; the statistics are still published.
    if (player.verbosity >= 0) {
      Diagnostics& diagnostics = player.diagnostics;
      const char* shown = label != nullptr ? label : stats.label;
      // A status line of a session under the control reaches no one: the log keeps only
      // complete lines. This runs for every frame, so it is not even formatted there. (A
      // label that ends in a newline makes a complete line, which the log keeps.)
      const bool whole_line =
          shown != nullptr && shown[0] != '\0' && shown[std::strlen(shown) - 1] == '\n';
      // The time is formatted only when the line will actually be written.
      const std::string time =
          diagnostics.status_lines_kept() || whole_line ? time_text(stats.global_timer) : "";
      if (!diagnostics.status_lines_kept() && !whole_line) {
        diagnostics.status_line_skipped();
      } else if (shown != nullptr) {
        diagnostics.message("%s %s", time.c_str(), shown);
      } else if (header != nullptr) {
        const bool vbr = stats.vbr != 0;
        const unsigned long average =
            vbr ? ((stats.vbr_rate * 2) / stats.vbr_frames + 1) / 2 : stats.bitrate;
        diagnostics.message("%s Layer %s, %s%lu kbps%s, %u Hz, %s%s, %s", time.c_str(),
                            layer_name(header->layer), vbr ? "VBR (avg " : "", average,
                            vbr ? ")" : "", header->samplerate, mode_name(header->mode),
                            joint_coding(*header),
                            (header->flags & MAD_FLAG_PROTECTION) ? "CRC" : "no CRC");
      } else {
        diagnostics.message("%s", time.c_str());
      }
    }
    // A forced label stays for later calls without one; any unforced redraw clears it.
    if (label != nullptr || stats.label != nullptr) stats.label = force ? label : nullptr;
  }
  publish(shared, stats);
}

std::string summary_line(const PlayerStats& stats) {
  mad_timer_t t = stats.play_timer;
  char time[64];
  std::snprintf(time, sizeof time, "%lu:%02u:%02u.%1u",
                (unsigned long)mad_timer_count(t, MAD_UNITS_HOURS),
                unsigned(mad_timer_count(t, MAD_UNITS_MINUTES) % 60),
                unsigned(mad_timer_count(t, MAD_UNITS_SECONDS) % 60),
                unsigned(mad_timer_fraction(t, MAD_UNITS_DECISECONDS)));
  // The '.' becomes the locale's decimal point only when that point is a single character.
  if (const char* point = std::localeconv()->decimal_point; point && point[0] && point[1] == 0)
    if (char* dot = std::strchr(time, '.')) *dot = point[0];

  // With overshoot, the peak is kFixedOne plus the overshoot rather than the recorded peak.
  const double peak = stats.audio.overshoot != 0 ? double(kFixedOne) + stats.audio.overshoot
                                                 : double(stats.audio.peak);
  char db[32];
  // A peak of 268435456 prints "+0.0" and half of it "-6.0"; a zero peak prints "-inf" instead of
  // taking the log of 0.
  if (peak > 0)
    std::snprintf(db, sizeof db, "%+.1f", 20 * std::log10(peak / 268435456.0));
  else
    std::snprintf(db, sizeof db, "-inf");
  return format_string("%lu frames decoded (%s), %s dB peak amplitude, %lu clipped samples\n",
                       stats.play_framecount, time, db, (unsigned long)stats.audio.clipped);
}

}  // namespace raved3::engine
