// One file through the libmad decoder: opening it, its tags, the input buffer and the five
// decoder callbacks (input, header, filter, output, error).
#include <fcntl.h>
#include <id3tag.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "gapless.hpp"
#include "player.hpp"

namespace raved3::engine {

namespace {

constexpr std::uint32_t kXingMagic = 0x58696E67;  // "Xing"
constexpr int XING_FRAMES = 0x1, XING_BYTES = 0x2, XING_TOC = 0x4, XING_SCALE = 0x8;

Player& player_of(void* data) { return *static_cast<Player*>(data); }

// The Xing header of a VBR file lives in the ancillary data of its first frame.
bool read_xing(const mad_stream& stream, XingHeader& xing) {
  mad_bitptr ptr = stream.anc_ptr;
  unsigned long bits = stream.anc_bitlen;
  xing.flags = 0;
  if (bits < 64 || mad_bit_read(&ptr, 32) != kXingMagic) return false;
  const std::uint32_t flags = std::uint32_t(mad_bit_read(&ptr, 32));
  bits -= 64;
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
              for (auto& entry : xing.toc) entry = std::uint8_t(mad_bit_read(&ptr, 8));
            }) &&
      field(XING_SCALE, 32, [&] { xing.scale = std::uint32_t(mad_bit_read(&ptr, 32)); });
  if (!fits) return false;
  xing.flags = flags;
  return true;
}

// Trims the file's output to the samples that were encoded: the encoder's delay and the
// decoder's own go first, and the padding after the last sample that was encoded.
void start_gapless(Player& player, const EncoderGap& gap, const mad_header& header) {
  auto& trim = player.input.gapless;
  trim.active = true;
  trim.skip = gap.skip();
  trim.keep = gap.exact_samples();
  if (header.samplerate != 0)
    player.stats.exact_ms = trim.keep * 1000 / header.samplerate;
  // At half the sample rate every count halves.
  if (player.options & OPT_DOWNSAMPLE) {
    trim.skip /= 2;
    trim.keep /= 2;
  }
}

void count_frame(PlayerStats& stats, const mad_header& header) {
  ++stats.absolute_framecount;
  ++stats.global_framecount;
  mad_timer_add(&stats.absolute_timer, header.duration);
  mad_timer_add(&stats.global_timer, header.duration);
}

bool before_start(const Player& player) {
  return (player.options & OPT_SKIP) &&
         mad_timer_compare(player.stats.global_timer, player.global_start) < 0;
}

// Any exception (a failed allocation, say) ends this file as a failure: it must never
// unwind through libmad's C frames.
template <class Body>
mad_flow guarded(void* data, const char* where, Body&& body) {
  Player& player = player_of(data);
  try {
    return body(player);
  } catch (const std::exception& e) {
    player.fail(Outcome::kEngineFailed,
                player.diagnostics.report_error("decode", "%s: %s", where, e.what()));
  } catch (...) {
    player.fail(Outcome::kEngineFailed,
                player.diagnostics.report_error("decode", "%s: unexpected failure", where));
  }
  return MAD_FLOW_BREAK;
}

mad_flow on_input(void* data, mad_stream* stream) {
  return guarded(data, "input", [&](Player& player) {
    auto& in = player.input;
    if (in.eof) return MAD_FLOW_STOP;

    if (stream->next_frame != nullptr) {
      in.length = unsigned(in.data.data() + in.length - stream->next_frame);
      std::memmove(in.data.data(), stream->next_frame, in.length);
      // Bytes libmad could not use in a whole buffer cannot be decoded: drop them so
      // the next read has room.
      if (in.length >= MPEG_BUFSZ) in.length = 0;
    }

    ssize_t got;
    do {
      take_seek_request(player);
      got = read(in.fd, in.data.data() + in.length, MPEG_BUFSZ - in.length);
      store(player.env.state.posicao, std::int64_t(lseek(in.fd, 0, SEEK_CUR)));
    } while (got < 0 && errno == EINTR);

    if (got < 0) {
      player.fail(Outcome::kInputFailed, player.diagnostics.report_error("input", ":read"));
      return MAD_FLOW_BREAK;
    }
    if (got == 0) {
      in.eof = 1;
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
  if (player.env.transport.aborted()) {
    player.aborted = true;
    player.control = CONTROL_STOP;  // and the rest of the play list with it
    return MAD_FLOW_STOP;
  }
  if (player.stats.absolute_framecount != 0) {
    count_frame(player.stats, *header);
    if (before_start(player)) return MAD_FLOW_IGNORE;
  }
  return MAD_FLOW_CONTINUE;
}

mad_flow on_filter(void* data, const mad_stream* stream, mad_frame* frame) {
  return guarded(data, "filter", [&](Player& player) {
    PlayerStats& stats = player.stats;
    if (stats.absolute_framecount == 0) {
      const auto size = std::uint64_t(stream->next_frame - stream->this_frame);
      // Asked for, the encoder's record of its delay and padding (in a Xing frame, or in the
      // Info frame of a constant bitrate) makes that frame a header, not audio.
      const std::optional<EncoderGap> gap =
          (player.options & OPT_GAPLESS)
              ? read_encoder_gap(stream->this_frame, std::size_t(size), frame->header)
              : std::nullopt;
      if (read_xing(*stream, player.input.xing) || gap) {
        if (player.input.xing.flags & XING_FRAMES) {
          stats.total_time = frame->header.duration;
          mad_timer_multiply(&stats.total_time, long(player.input.xing.frames));
        }
        if (gap) start_gapless(player, *gap, frame->header);
        if (size <= stats.total_bytes) stats.total_bytes -= size;
        return MAD_FLOW_IGNORE;  // not played, not counted
      }
      count_frame(stats, frame->header);
      if (before_start(player)) return MAD_FLOW_IGNORE;
    }
    for (const FilterNode& node : player.output.filters) {
      const mad_flow flow = node.function(player, frame);
      if (flow != MAD_FLOW_CONTINUE) return flow;
    }
    return MAD_FLOW_CONTINUE;
  });
}

mad_flow on_output_callback(void* data, const mad_header* header, mad_pcm* pcm) {
  return guarded(data, "output", [&](Player& player) { return on_output(player, *header, *pcm); });
}

// Whether length bytes, of which available are in the input buffer, run past the end of
// the file.
bool runs_past_end(const Player& player, std::size_t available, std::size_t length) {
  struct stat st {};
  const off_t position = lseek(player.input.fd, 0, SEEK_CUR);
  if (fstat(player.input.fd, &st) != 0 || position < 0) return false;
  const auto rest = std::uint64_t(st.st_size > position ? st.st_size - position : 0);
  return rest + available < length;
}

// A tag met inside the stream, parsed where it lies or read in from the file.
id3_tag* read_tag_data(mad_stream& stream, long size, Player& player) {
  const auto available = std::size_t(stream.bufend - stream.this_frame);
  const auto length = std::size_t(size);
  if (length <= available) {
    id3_tag* tag = id3_tag_parse(stream.this_frame, length);
    mad_stream_skip(&stream, length);
    return tag;
  }

  Diagnostics& diagnostics = player.diagnostics;
  // Never allocate more than the file can still deliver.
  if (runs_past_end(player, available, length)) {
    mad_stream_skip(&stream, available);
    diagnostics.report_error("id3", "EOF while reading tag data");
    return nullptr;
  }

  std::unique_ptr<id3_byte_t[]> buffer(new (std::nothrow) id3_byte_t[length]);
  if (!buffer) {
    diagnostics.report_error("id3", "not enough memory to allocate tag data buffer");
    return nullptr;
  }
  std::memcpy(buffer.get(), stream.this_frame, available);
  mad_stream_skip(&stream, available);
  for (std::size_t have = available; have < length;) {
    const ssize_t got = read(player.input.fd, buffer.get() + have, length - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      diagnostics.report_error("id3", ":read");
      return nullptr;
    }
    if (got == 0) {
      diagnostics.report_error("id3", "EOF while reading tag data");
      return nullptr;
    }
    have += std::size_t(got);
  }
  return id3_tag_parse(buffer.get(), length);
}

mad_flow on_error(void* data, mad_stream* stream, mad_frame* frame) {
  return guarded(data, "error", [&](Player& player) {
    PlayerStats& stats = player.stats;
    Diagnostics& diagnostics = player.diagnostics;

    if (stream->error == MAD_ERROR_LOSTSYNC) {
      const long size =
          id3_tag_query(stream->this_frame, id3_length_t(stream->bufend - stream->this_frame));
      if (size > 0) {
        if (player.verbosity >= 0 && (player.options & OPT_STREAM_TAGS)) {
          if (id3_tag* tag = read_tag_data(*stream, size, player)) {
            show_tag(diagnostics, tag);
            id3_tag_delete(tag);
          }
        } else {
          // Skipped all the same: what lies under a damaged tag is no audio to trust.
          if (player.verbosity >= -1 &&
              runs_past_end(player, std::size_t(stream->bufend - stream->this_frame),
                            std::size_t(size)))
            diagnostics.report_error("id3", "EOF while reading tag data");
          mad_stream_skip(stream, std::size_t(size));
        }
        if (std::uint64_t(size) <= stats.total_bytes) stats.total_bytes -= std::uint64_t(size);
        return MAD_FLOW_CONTINUE;
      }
    }
    if (stream->error == MAD_ERROR_BADDATAPTR) return MAD_FLOW_CONTINUE;

    if (player.verbosity >= -1 &&
        ((stream->error == MAD_ERROR_LOSTSYNC && !player.input.eof) || stream->sync) &&
        long(stats.global_framecount) != stats.error_frame) {
      diagnostics.report_error("error", "frame %lu: %s", stats.absolute_framecount,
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

int decode_file(Player& player) {
  struct stat st {};
  if (fstat(player.input.fd, &st) == -1) {
    player.fail(Outcome::kInputFailed, player.diagnostics.report_error("decode", ":fstat"));
    return -1;
  }
  PlayerStats& stats = player.stats;
  stats.total_bytes = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
  stats.total_time = mad_timer_zero;
  player.input.xing = XingHeader{};
  player.input.gapless = {};
  stats.exact_ms = 0;

  try {
    player.input.data.assign(MPEG_BUFSZ + MAD_BUFFER_GUARD, 0);
  } catch (const std::bad_alloc&) {
    player.fail(
        Outcome::kEngineFailed,
        player.diagnostics.report_error("decode", "not enough memory to allocate input buffer"));
    return -1;
  }
  player.input.length = 0;
  player.input.eof = 0;

  stats.absolute_timer = stats.play_timer = mad_timer_zero;
  stats.absolute_framecount = stats.play_framecount = 0;
  stats.vbr = 0;
  stats.bitrate = 0;
  stats.vbr_frames = stats.vbr_rate = 0;
  stats.audio = OutputStats{};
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
  return result == 0 ? 0 : -1;
}

// The file's own tags, read through a descriptor of its own so that the decoding
// position stays where it is.
void show_file_tags(Player& player) {
  const int fd = open(player.input.path, O_RDONLY | O_CLOEXEC);
  id3_file* file = fd >= 0 ? id3_file_fdopen(fd, ID3_FILE_MODE_READONLY) : nullptr;
  if (file == nullptr) {
    if (fd >= 0) close(fd);
    player.options |= OPT_STREAM_TAGS;
    return;
  }
  show_tag(player.diagnostics, id3_file_tag(file));
  id3_file_close(file);
}

}  // namespace

int play_file(Player& player, const char* path) {
  Diagnostics& diagnostics = player.diagnostics;
  if (std::strcmp(path, "-") == 0) {
    player.fail(Outcome::kInputFailed,
                diagnostics.report_error(nullptr, "%s: %s", "stdin", "is a tty"));
    return -1;
  }
  player.input.path = path;
  // Only regular files: a FIFO or a device has no size, no position and perhaps no end.
  // Opened non-blocking, so that a FIFO without a writer cannot hold the session.
  player.input.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (player.input.fd == -1) {
    player.fail(Outcome::kInputFailed, diagnostics.report_path_error(nullptr, path));
    return -1;
  }
  struct stat st {};
  const int status = fstat(player.input.fd, &st);
  if (status != 0 || !S_ISREG(st.st_mode)) {
    if (status == 0 && S_ISDIR(st.st_mode)) errno = EISDIR;
    player.fail(Outcome::kInputFailed,
                status != 0 || S_ISDIR(st.st_mode)
                    ? diagnostics.report_path_error(nullptr, path)
                    : diagnostics.report_error(nullptr, "%s: %s", path, "not a regular file"));
    close(player.input.fd);
    player.input.fd = -1;
    return -1;
  }
  fcntl(player.input.fd, F_SETFL, fcntl(player.input.fd, F_GETFL) & ~O_NONBLOCK);
  player.options &= ~OPT_STREAM_TAGS;

  if (player.verbosity >= 0) {
    if (player.playlist.length > 1) diagnostics.message(">> %s\n", path);
    show_file_tags(player);
  }

  int result = decode_file(player);
  if (result == 0) {
    player.any_decoded = true;
    if (player.stats.absolute_framecount != 0) player.any_audio = true;
    if (player.verbosity >= 0) diagnostics.message("%s", summary_line(player.stats).c_str());
  } else {
    player.fail(Outcome::kInputFailed, std::string(path) + ": cannot be decoded");
  }

  if (close(player.input.fd) == -1 && result == 0) {
    player.fail(Outcome::kInputFailed, diagnostics.report_path_error(nullptr, path));
    result = -1;
  }
  player.input.fd = -1;
  return result;
}

}  // namespace raved3::engine
