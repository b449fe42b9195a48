// The play list and the libmad decode loop: input, headers, filters, errors, status.
#include <fcntl.h>
#include <id3tag.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "control/player_state.hpp"
#include "player.hpp"

namespace raved3::engine {

namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kXingMagic = 0x58696E67;  // "Xing"
// Flag bits of the Xing header; each set bit means its field follows the magic and the flag word,
// in this order.
constexpr int XING_FRAMES = 0x1, XING_BYTES = 0x2, XING_TOC = 0x4, XING_SCALE = 0x8;

Player& player_of(void* data) { return *static_cast<Player*>(data); }

// Whole seconds as libmad counts them, the fraction dropped.
long whole_seconds(mad_timer_t timer) { return mad_timer_count(timer, MAD_UNITS_SECONDS); }

// Copies the decoder's figures into the shared player_state for another reader; each field is
// stored on its own, so a reader can see fields from two successive calls.
void publish(const PlayerStats& stats) {
  PlayerState& ps = player_state;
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
}

// " HH:MM:SS" of a timer, the blank a '-' when it is negative.
std::string time_text(mad_timer_t timer) {
  const bool negative = mad_timer_sign(timer) < 0;
  if (negative) mad_timer_negate(&timer);
  char text[48];
  // Hours do not wrap, e.g. 3725 seconds gives " 01:02:05" and 90000 seconds " 25:00:00".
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
  // MS and intensity stereo flags combine; with neither set the frame is plain left/right coded.
  return ms && is ? " (MS+I)" : ms ? " (MS)" : is ? " (I)" : " (LR)";
}

bool quiet_status = false;  // -q and -Q keep status lines off the screen

// The Xing header of a VBR file lives in the ancillary data of its first frame.
bool read_xing(const mad_stream& stream, XingHeader& xing) {
  mad_bitptr ptr = stream.anc_ptr;
  unsigned long bits = stream.anc_bitlen;
  xing.flags = 0;
  // The magic and the flag word take the first 64 bits; less ancillary data than that cannot hold
  // a Xing header.
  if (bits < 64 || mad_bit_read(&ptr, 32) != kXingMagic) return false;
  const std::uint32_t flags = std::uint32_t(mad_bit_read(&ptr, 32));
  bits -= 64;
  // Absent fields are skipped and read nothing; a present field that needs more bits than remain
  // fails the whole header.
  auto field = [&](int flag, unsigned long width, auto&& read) {
    if (!(flags & std::uint32_t(flag))) return true;
    if (bits < width) return false;
    read();
    bits -= width;
    return true;
  };
  const bool fits =
      field(XING_FRAMES, 32, [&] { xing.frames = std::uint32_t(mad_bit_read(&ptr, 32)); }) &&
      field(XING_BYTES, 32, [&] { xing.bytes = std::uint32_t(mad_bit_read(&ptr, 32)); }) &&
      field(XING_TOC, 800,
            [&] {
              // One byte per entry of xing.toc, so the 800 bits checked above must match its size.
              for (auto& entry : xing.toc) entry = std::uint8_t(mad_bit_read(&ptr, 8));
            }) &&
      field(XING_SCALE, 32, [&] { xing.scale = std::uint32_t(mad_bit_read(&ptr, 32)); });
  if (!fits) return false;
  // Flags are set only once every flagged field fitted, so a cut-short header leaves flags at 0
  // and callers see no fields.
  xing.flags = flags;
  return true;
}

// The absolute figures restart with each file (decode_file clears them); the global ones run
// across the whole session.
void count_frame(PlayerStats& stats, const mad_header& header) {
  ++stats.absolute_framecount;
  ++stats.global_framecount;
  mad_timer_add(&stats.absolute_timer, header.duration);
  mad_timer_add(&stats.global_timer, header.duration);
}

// With OPT_SKIP, frames whose global time is still before global_start are not played.
bool before_start(const Player& player) {
  return (player.options & OPT_SKIP) &&
         mad_timer_compare(player.stats.global_timer, player.global_start) < 0;
}

// With OPT_TIMED, decoding stops once the global time passes global_stop.
bool past_stop(const Player& player) {
  return (player.options & OPT_TIMED) &&
         mad_timer_compare(player.stats.global_timer, player.global_stop) > 0;
}

// Any exception (a failed allocation, say) ends this file as a failure: it must never
// unwind through libmad's C frames.
template <class Body>
mad_flow guarded(const char* where, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    report_error("decode", "%s: %s", where, e.what());
  } catch (...) {
    report_error("decode", "%s: unexpected failure", where);
  }
  return MAD_FLOW_BREAK;
}

// Takes a pending seek request: waits so that a burst of requests settles, then moves
// to the newest offset. The request is cleared only if nobody placed a newer one.
void take_seek_request(Player& player) {
  // A seek of 0 means no request.
  if (load(player_state.seek) == 0) return;
  // Half a second of settling before the newest offset is read.
  std::this_thread::sleep_for(milliseconds(500));
  std::int32_t offset = load(player_state.seek);
  // A negative offset moves nothing but is still cleared below.
  if (offset >= 0) lseek(player.input.fd, off_t(offset), SEEK_SET);  // 0: cleared, the start
  // Clears only if the value is still the one acted on; a request placed during the sleep or the
  // lseek survives for the next read.
  player_state.seek.compare_exchange_strong(offset, 0, std::memory_order_relaxed);
}

mad_flow on_input(void* data, mad_stream* stream) {
  return guarded("input", [&] {
    Player& player = player_of(data);
    auto& in = player.input;
    // eof was set by the last read, which already handed libmad its final bytes and guard.
    if (in.eof) return MAD_FLOW_STOP;

    if (stream->next_frame != nullptr) {
      // Bytes from next_frame to the end of the buffered data are the frame libmad has not
      // finished; they move to the front and the read appends after them.
      in.length = unsigned(in.data.data() + in.length - stream->next_frame);
      std::memmove(in.data.data(), stream->next_frame, in.length);
      // Bytes libmad could not use in a whole buffer cannot be decoded: drop them so
      // the next read has room.
      if (in.length >= MPEG_BUFSZ) in.length = 0;
    }

    ssize_t got;
    do {
      // Checked before every read attempt, retries after EINTR included.
      take_seek_request(player);
      got = read(in.fd, in.data.data() + in.length, MPEG_BUFSZ - in.length);
      // posicao gets the descriptor's position after each read, whatever it returned.
      store(player_state.posicao, std::int64_t(lseek(in.fd, 0, SEEK_CUR)));
    } while (got < 0 && errno == EINTR);

    if (got < 0) {
      report_error("input", ":read");
      return MAD_FLOW_BREAK;
    }
    if (got == 0) {
      in.eof = 1;
      // At end of file MAD_BUFFER_GUARD zero bytes follow the data, so libmad can decode the last
      // frame; the buffer was sized MPEG_BUFSZ plus that guard for this.
      std::memset(in.data.data() + in.length, 0, MAD_BUFFER_GUARD);
      in.length += MAD_BUFFER_GUARD;
    } else {
      in.length += unsigned(got);
    }
    mad_stream_buffer(stream, in.data.data(), in.length);
    return MAD_FLOW_CONTINUE;
  });
}

mad_flow on_header(void* data, const mad_header* header) {
  Player& player = player_of(data);
  if (past_stop(player)) return MAD_FLOW_STOP;
  if (session_aborted()) {
    // CONTROL_STOP makes play_list end the session after this file.
    player.control = CONTROL_STOP;  // and the rest of the play list with it
    return MAD_FLOW_STOP;
  }
  // The first frame of a file is counted in on_filter instead, because it may be a Xing frame that
  // must not be counted; after an ignored Xing frame the count is still 0 and the next frame is
  // handled the same way.
  if (player.stats.absolute_framecount != 0) {
    count_frame(player.stats, *header);
    if (before_start(player)) return MAD_FLOW_IGNORE;
  }
  return MAD_FLOW_CONTINUE;
}

mad_flow on_filter(void* data, const mad_stream* stream, mad_frame* frame) {
  return guarded("filter", [&] {
    Player& player = player_of(data);
    PlayerStats& stats = player.stats;
    if (stats.absolute_framecount == 0) {
      // A Xing header is looked for only while no frame of this file has been counted.
      if (read_xing(*stream, player.input.xing)) {
        if (player.input.xing.flags & XING_FRAMES) {
          stats.total_time = frame->header.duration;
          // Total time is the Xing frame's duration times the frame count the header gives.
          mad_timer_multiply(&stats.total_time, long(player.input.xing.frames));
        }
        const auto size = std::uint64_t(stream->next_frame - stream->this_frame);
        // The Xing frame's bytes are no audio; the subtraction is skipped if it would go below
        // zero.
        if (size <= stats.total_bytes) stats.total_bytes -= size;
        return MAD_FLOW_IGNORE;  // not played, not counted
      }
      count_frame(stats, frame->header);
      if (before_start(player)) return MAD_FLOW_IGNORE;
    }
    // Filters run in order; the first that does not answer MAD_FLOW_CONTINUE decides the frame's
    // flow and the rest are not run.
    for (const FilterNode& node : player.output.filters) {
      const mad_flow flow = node.function(node.data, frame);
      if (flow != MAD_FLOW_CONTINUE) return flow;
    }
    return MAD_FLOW_CONTINUE;
  });
}

mad_flow on_output_callback(void* data, const mad_header* header, mad_pcm* pcm) {
  return guarded("output", [&] { return on_output(player_of(data), *header, *pcm); });
}

// Whether length bytes, of which available are in the input buffer, run past the end of
// the file.
bool runs_past_end(const Player& player, std::size_t available, std::size_t length) {
  struct stat st {};
  const off_t position = lseek(player.input.fd, 0, SEEK_CUR);
  // If the size or the position cannot be read, the tag is taken not to run past the end.
  if (fstat(player.input.fd, &st) != 0 || position < 0) return false;
  // Bytes the file still holds after the read position, 0 if the position is already at or past
  // its size.
  const auto rest = std::uint64_t(st.st_size > position ? st.st_size - position : 0);
  return rest + available < length;
}

// A tag met inside the stream, parsed where it lies or read in from the file.
id3_tag* read_tag_data(mad_stream& stream, long size, Player& player) {
  const auto available = std::size_t(stream.bufend - stream.this_frame);
  const auto length = std::size_t(size);
  // A tag wholly inside the buffer is parsed in place and skipped over.
  if (length <= available) {
    id3_tag* tag = id3_tag_parse(stream.this_frame, length);
    mad_stream_skip(&stream, length);
    return tag;
  }

  // Never allocate more than the file can still deliver.
  if (runs_past_end(player, available, length)) {
    mad_stream_skip(&stream, available);
    report_error("id3", "EOF while reading tag data");
    return nullptr;
  }

  // Tag length can come from the file, so the allocation must not throw; a failure is reported and
  // the tag dropped.
  std::unique_ptr<id3_byte_t[]> buffer(new (std::nothrow) id3_byte_t[length]);
  if (!buffer) {
    report_error("id3", "not enough memory to allocate tag data buffer");
    return nullptr;
  }
  // The buffered part is copied first, then the rest is read straight from the descriptor, past
  // the input buffer.
  std::memcpy(buffer.get(), stream.this_frame, available);
  mad_stream_skip(&stream, available);
  for (std::size_t have = available; have < length;) {
    const ssize_t got = read(player.input.fd, buffer.get() + have, length - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      report_error("id3", ":read");
      return nullptr;
    }
    if (got == 0) {
      report_error("id3", "EOF while reading tag data");
      return nullptr;
    }
    have += std::size_t(got);
  }
  // The buffer is freed on return, whatever id3_tag_parse yields.
  return id3_tag_parse(buffer.get(), length);
}

mad_flow on_error(void* data, mad_stream* stream, mad_frame* frame) {
  return guarded("error", [&] {
    Player& player = player_of(data);
    PlayerStats& stats = player.stats;

    if (stream->error == MAD_ERROR_LOSTSYNC) {
      // A positive result means an ID3 tag of that many bytes starts where sync was lost.
      const long size =
          id3_tag_query(stream->this_frame, id3_length_t(stream->bufend - stream->this_frame));
      if (size > 0) {
        // Tags in the stream are shown only when asked for, e.g. because show_file_tags could not
        // read the file's own tags.
        if (player.verbosity >= 0 && (player.options & OPT_STREAM_TAGS)) {
          if (id3_tag* tag = read_tag_data(*stream, size, player)) {
            show_tag(tag);
            id3_tag_delete(tag);
          }
        } else {
          // Skipped all the same: what lies under a damaged tag is no audio to trust.
          if (player.verbosity >= -1 &&
              runs_past_end(player, std::size_t(stream->bufend - stream->this_frame),
                            std::size_t(size)))
            report_error("id3", "EOF while reading tag data");
          mad_stream_skip(stream, std::size_t(size));
        }
        // The tag's bytes are no audio, so they leave total_bytes, if that does not take it below
        // zero.
        if (std::uint64_t(size) <= stats.total_bytes) stats.total_bytes -= std::uint64_t(size);
        return MAD_FLOW_CONTINUE;
      }
    }
    // A bad data pointer is passed over silently.
    if (stream->error == MAD_ERROR_BADDATAPTR) return MAD_FLOW_CONTINUE;

    // Lost sync is reported only before end of file, other errors only while synced, and at most
    // one error per frame: error_frame remembers the frame last reported.
    if (player.verbosity >= -1 &&
        ((stream->error == MAD_ERROR_LOSTSYNC && !player.input.eof) || stream->sync) &&
        long(stats.global_framecount) != stats.error_frame) {
      report_error("error", "frame %lu: %s", stats.absolute_framecount,
                   mad_stream_errorstr(stream));
      stats.error_frame = long(stats.global_framecount);
    }

    if (stream->error == MAD_ERROR_BADCRC) {
      // A second bad frame in a row is muted rather than played as decoded.
      if (stats.global_framecount == stats.mute_frame) mad_frame_mute(frame);
      stats.mute_frame = stats.global_framecount + 1;
      return MAD_FLOW_IGNORE;
    }
    return MAD_FLOW_CONTINUE;
  });
}

// Decodes the open file to the end, or until a callback stops it; 0 on success, -1 on any failure.
int decode_file(Player& player) {
  struct stat st {};
  if (fstat(player.input.fd, &st) == -1) {
    report_error("decode", ":fstat");
    return -1;
  }
  PlayerStats& stats = player.stats;
  // A size of 0 or below counts as 0 bytes.
  stats.total_bytes = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
  stats.total_time = mad_timer_zero;
  player.input.xing = XingHeader{};

  try {
    // The buffer holds MPEG_BUFSZ bytes of input plus the zero guard on_input appends at end of
    // file.
    player.input.data.assign(MPEG_BUFSZ + MAD_BUFFER_GUARD, 0);
  } catch (const std::bad_alloc&) {
    report_error("decode", "not enough memory to allocate input buffer");
    return -1;
  }
  player.input.length = 0;
  player.input.eof = 0;

  // Only per-file figures are reset; the global timer and frame count carry on across the play
  // list.
  stats.absolute_timer = stats.play_timer = mad_timer_zero;
  stats.absolute_framecount = stats.play_framecount = 0;
  stats.vbr = 0;
  stats.bitrate = 0;
  stats.vbr_frames = stats.vbr_rate = 0;
  stats.audio = OutputStats{};
  // -1 matches no frame, so the first error is always reportable.
  stats.error_frame = -1;

  mad_decoder decoder;
  mad_decoder_init(&decoder, &player, on_input, on_header, on_filter,
                   player.output.driver ? on_output_callback : nullptr, on_error, nullptr);
  int options = 0;
  if (player.options & OPT_DOWNSAMPLE) options |= MAD_OPTION_HALFSAMPLERATE;
  if (player.options & OPT_IGNORE_CRC) options |= MAD_OPTION_IGNORECRC;
  mad_decoder_options(&decoder, options);
  const int result = mad_decoder_run(&decoder, MAD_DECODER_MODE_SYNC);
  mad_decoder_finish(&decoder);

  player.input.data.clear();
  player.input.data.shrink_to_fit();
  // Any nonzero result of mad_decoder_run counts as failure.
  return result == 0 ? 0 : -1;
}

// The file's own tags, read through a descriptor of its own so that the decoding
// position stays where it is.
void show_file_tags(Player& player) {
  // A fresh descriptor; on any failure the stream's tags are shown instead through
  // OPT_STREAM_TAGS.
  const int fd = open(player.input.path, O_RDONLY | O_CLOEXEC);
  id3_file* file = fd >= 0 ? id3_file_fdopen(fd, ID3_FILE_MODE_READONLY) : nullptr;
  if (file == nullptr) {
    if (fd >= 0) close(fd);
    player.options |= OPT_STREAM_TAGS;
    return;
  }
  show_tag(id3_file_tag(file));
  id3_file_close(file);
}

void show_summary(const PlayerStats& stats) {
  mad_timer_t t = stats.play_timer;
  char time[64];
  // The time is built with '.' so the locale's decimal point can replace it below, only when that
  // point is a single character.
  std::snprintf(time, sizeof time, "%lu:%02u:%02u.%1u",
                (unsigned long)mad_timer_count(t, MAD_UNITS_HOURS),
                unsigned(mad_timer_count(t, MAD_UNITS_MINUTES) % 60),
                unsigned(mad_timer_count(t, MAD_UNITS_SECONDS) % 60),
                unsigned(mad_timer_fraction(t, MAD_UNITS_DECISECONDS)));
  if (const char* point = std::localeconv()->decimal_point; point && point[0] && point[1] == 0)
    if (char* dot = std::strchr(time, '.')) *dot = point[0];

  // When samples overshot full scale, the peak is full scale plus the overshoot, which can give a
  // positive dB figure.
  const double peak = stats.audio.overshoot != 0 ? double(kFixedOne) + stats.audio.overshoot
                                                 : double(stats.audio.peak);
  char db[32];
  if (peak > 0)
    std::snprintf(db, sizeof db, "%+.1f", 20 * std::log10(peak / 268435456.0));
  else
    std::snprintf(db, sizeof db, "-inf");
  message("%lu frames decoded (%s), %s dB peak amplitude, %lu clipped samples\n",
          stats.play_framecount, time, db, (unsigned long)stats.audio.clipped);
}

int play_file(Player& player, const char* path) {
  // "-" is refused with this message.
  if (std::strcmp(path, "-") == 0) {
    report_error(nullptr, "%s: %s", "stdin", "is a tty");
    return -1;
  }
  player.input.path = path;
  // Only regular files: a FIFO or a device has no size, no position and perhaps no end.
  // Opened non-blocking, so that a FIFO without a writer cannot hold the session.
  player.input.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (player.input.fd == -1) {
    report_path_error(nullptr, path);
    return -1;
  }
  struct stat st {};
  const int status = fstat(player.input.fd, &st);
  if (status != 0 || !S_ISREG(st.st_mode)) {
    // A directory fails with EISDIR so the report names the reason; other non-regular files get
    // "not a regular file".
    if (status == 0 && S_ISDIR(st.st_mode)) errno = EISDIR;
    if (status != 0 || S_ISDIR(st.st_mode))
      report_path_error(nullptr, path);
    else
      report_error(nullptr, "%s: %s", path, "not a regular file");
    close(player.input.fd);
    player.input.fd = -1;
    return -1;
  }
  fcntl(player.input.fd, F_SETFL, fcntl(player.input.fd, F_GETFL) & ~O_NONBLOCK);
  // Cleared for each file; show_file_tags sets it again when the file's tags cannot be read.
  player.options &= ~OPT_STREAM_TAGS;

  if (player.verbosity >= 0) {
    if (player.playlist.length > 1) message(">> %s\n", path);
    show_file_tags(player);
  }

  int result = decode_file(player);
  if (result == 0 && player.verbosity >= 0) show_summary(player.stats);

  // A close failure makes the file fail only if decoding itself succeeded, so the first error is
  // the one reported.
  if (close(player.input.fd) == -1 && result == 0) {
    report_path_error(nullptr, path);
    result = -1;
  }
  player.input.fd = -1;
  return result;
}

// Plays the list in passes until repeat runs out, every entry has failed, the stop time passes, or
// playback is stopped; -1 if any file failed.
int play_list(Player& player) {
  auto& list = player.playlist;
  int n = list.length;
  int result = 0;
  std::minstd_rand random(std::uint32_t(std::time(nullptr)));

  if (player.options & OPT_SHUFFLE)
    for (int i = 0; i < n; ++i) std::swap(list.entries[i], list.entries[random() % unsigned(n)]);

  for (;;) {
    if (n == 0) return result;
    // E.g. repeat 2 gives two passes and repeat 0 none: the value is tested, then decremented.
    if (player.repeat >= 0 && player.repeat-- == 0) return result;  // below 0: no end

    for (; list.current < list.length; ++list.current) {
      char*& entry = list.entries[list.current];
      if (entry == nullptr) continue;
      player.control = CONTROL_DEFAULT;
      if (play_file(player, entry) == -1) {
        --n;
        result = -1;
        // n counts entries still playable; when it reaches 0 the list ends.
        entry = nullptr;  // not tried again in later passes
      }
      if (past_stop(player)) {
        n = 0;
        break;
      }
      if (player.control == CONTROL_STOP) {
        n = 0;
        // Setting current to the end skips the rest of this pass.
        list.current = list.length;
        break;
      }
      if ((player.options & OPT_SHUFFLE) && player.repeat != 0 && list.current + 1 < list.length) {
        const int pick =
            int((random() % unsigned((list.length + 1) / 2) + unsigned(list.current) + 1) %
                unsigned(list.length));
        std::swap(list.entries[list.current + 1], list.entries[pick]);
      }
    }
    // Each later pass starts from the first entry.
    list.current = 0;
  }
}

}  // namespace

// Updates bitrate figures from a frame header, if given, and redraws the status line when due; it
// always publishes the figures at the end.
void show_status(PlayerStats& stats, const mad_header* header, const char* label, bool force) {
  if (header != nullptr) {
    const unsigned k = unsigned(header->bitrate / 1000);
    stats.vbr_rate += k;
    stats.vbr_frames += 1;
    // A bitrate change adds 128 and a steady frame takes 1, held within 0 to 512, so a file stays
    // VBR for at least 128 steady frames after any change.
    stats.vbr += (stats.bitrate != 0 && stats.bitrate != k) ? 128 : -1;
    if (stats.vbr < 0) stats.vbr = 0;
    if (stats.vbr > 512) stats.vbr = 512;
    stats.bitrate = k;
    store(player_state.layer, int(header->layer) - 1);
    store(player_state.samplerate, header->samplerate);
    store(player_state.mode, int(header->mode));
  }

  const long seconds = whole_seconds(stats.global_timer);
  // Redraws when the whole second changes, when no status line is open, or when forced.
  if (seconds != stats.nsecs || !status_line_open() || force) {
    stats.nsecs = seconds;
    if (!quiet_status) {
      const std::string time = time_text(stats.global_timer);
      if (label != nullptr || stats.label != nullptr) {
        message("%s %s", time.c_str(), label != nullptr ? label : stats.label);
      } else if (header != nullptr) {
        const bool vbr = stats.vbr != 0;
        const unsigned long average =
            vbr ? ((stats.vbr_rate * 2) / stats.vbr_frames + 1) / 2 : stats.bitrate;
        message("%s Layer %s, %s%lu kbps%s, %u Hz, %s%s, %s", time.c_str(),
                layer_name(header->layer), vbr ? "VBR (avg " : "", average, vbr ? ")" : "",
                header->samplerate, mode_name(header->mode), joint_coding(*header),
                (header->flags & MAD_FLAG_PROTECTION) ? "CRC" : "no CRC");
      } else {
        message("%s", time.c_str());
      }
    }
    // A forced label stays in stats.label and returns on the next redraw, which then clears it.
    if (label != nullptr || stats.label != nullptr) stats.label = force ? label : nullptr;
  }
  publish(stats);
}

// A filter that shows the file name and obeys controlplayer: 1 pauses, 2 stops.
mad_flow control_filter(void* data, mad_frame*) {
  Player& player = player_of(data);
  show_status(player.stats, nullptr, player.input.path, true);

  if (load(player_state.controlplayer) == 1) {
    DriverRequest request;
    // While paused, the driver is sent a stop that keeps its samples every 100 ms, as long as
    // player_state.bitrate is nonzero.
    while (load(player_state.controlplayer) == 1 && load(player_state.bitrate) != 0) {
      request_init(request, kDriverStop);
      request.discard = false;
      player.output.driver(request);
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  if (load(player_state.controlplayer) == 2) {
    // Stop ends the whole play list, and the driver discards what it holds.
    player.control = CONTROL_STOP;
    DriverRequest request;
    request_init(request, kDriverStop);
    request.discard = true;
    player.output.driver(request);
    return MAD_FLOW_STOP;
  }
  return MAD_FLOW_CONTINUE;
}

// Sets up filters and the driver, plays any lead-in and the list, then finishes the driver; -1 on
// any failure.
int play_session(Player& player, int count, char* operands[]) {
  quiet_status = player.verbosity < 0;
  player.playlist.entries.assign(operands, operands + count);
  player.playlist.length = count;
  player.playlist.current = 0;

  if (setup_filters(player) == -1) {
    report_error("filter", "not enough memory to allocate filters");
    return -1;
  }

  DriverRequest request;
  request_init(request, kDriverInit);
  request.path = player.output.path;
  if (player.output.driver(request) == -1) {
    report_driver_error("audio", player.output.path ? player.output.path : "-");
    return -1;
  }

  int result = 0;
  // A negative start time is played as silence first, and the global timer starts there so it
  // reaches 0 at the list's start.
  if ((player.options & OPT_SKIP) && mad_timer_sign(player.global_start) < 0) {
    player.stats.global_timer = player.global_start;
    result = play_silence(player, player.global_start, "lead-in");
  }
  if (result == 0) result = play_list(player);

  request_init(request, kDriverFinish);
  // A failure here makes the whole session fail, whatever the play list returned.
  if (player.output.driver(request) == -1) {
    report_driver_error("audio", player.output.path);
    return -1;
  }
  return result;
}

}  // namespace raved3::engine
