// One file through the libmad decoder: opening it, its tags, the input buffer and the five
// decoder callbacks (input, header, filter, output, error).
#include <fcntl.h>
#include <id3tag.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <deque>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "gapless.hpp"
#include "parallel_decode.hpp"
#include "player.hpp"
#include "tag_data.hpp"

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
  trim.known = true;
  trim.delay = trim.skip;
  trim.exact = trim.keep;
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
    off_t position;
    do {
      if (take_seek_request(player)) in.moved = true;
      got = read(in.fd, in.data.data() + in.length, MPEG_BUFSZ - in.length);
      position = lseek(in.fd, 0, SEEK_CUR);
      store(player.env.state.posicao, std::int64_t(position));
    } while (got < 0 && errno == EINTR);

    if (got < 0) {
      player.fail(Outcome::kInputFailed, player.diagnostics.report_error("input", ":read"));
      return MAD_FLOW_BREAK;
    }
    // The bytes in the buffer run up to the file's position (a seek breaks that: moved).
    in.data_offset = std::uint64_t(position) - in.length - std::uint64_t(got > 0 ? got : 0);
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
        player.input.header_frame = true;
        if (size <= stats.total_bytes) stats.total_bytes -= size;
        return MAD_FLOW_IGNORE;  // not played, not counted
      }
      count_frame(stats, frame->header);
      if (before_start(player)) return MAD_FLOW_IGNORE;
    }
    for (const FilterNode& node : player.output.filters) {
      if (node.pure && player.input.parallel) continue;  // run by the worker
      const mad_flow flow = node.function(player, frame);
      if (flow != MAD_FLOW_CONTINUE) return flow;
    }
    return MAD_FLOW_CONTINUE;
  });
}

mad_flow on_output_callback(Player& player, const mad_header& header, const PcmView& pcm) {
  return guarded(&player, "output", [&](Player& player) { return on_output(player, header, pcm); });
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
      if (stats.global_framecount == stats.mute_frame) {
        mad_frame_mute(frame);
        player.input.muted = true;
      }
      stats.mute_frame = stats.global_framecount + 1;
      return MAD_FLOW_IGNORE;
    }
    return MAD_FLOW_CONTINUE;
  });
}

// libmad's synchronous decoder loop, callback for callback, with the decoding of each frame
// either done here or taken from the workers of a ParallelDecode. Everything else (the
// framing, the header, error, filter and output handling, the messages and statistics)
// happens here, in stream order, by the same code either way.
class DecodeLoop {
 public:
  DecodeLoop(Player& player, int options)
      : player_(player),
        options_(options),
        frame_(std::make_unique<mad_frame>()),
        synth_(std::make_unique<mad_synth>()) {
    mad_stream_init(&stream_);
    mad_frame_init(frame_.get());
    mad_synth_init(synth_.get());
    mad_stream_options(&stream_, options_);
  }
  ~DecodeLoop() {
    parallel_.reset();
    player_.input.parallel = false;
    mad_synth_finish(synth_.get());
    mad_frame_finish(frame_.get());
    mad_stream_finish(&stream_);
  }
  DecodeLoop(const DecodeLoop&) = delete;
  DecodeLoop& operator=(const DecodeLoop&) = delete;

  // Starts the workers. The first frames are still decoded here, so that no worker's
  // warm-up reaches back to the file's first frame (a Xing frame, say, is decoded but not
  // played).
  void share_out(int jobs, std::uint64_t file_size) {
    jobs_ = jobs;
    file_size_ = file_size;
    start_workers(kParallelFrom);
  }

  // 0 at the end of the input or when a callback stopped, -1 on a failure.
  int run() {
    Player& player = player_;
    mad_frame* frame = frame_.get();
    for (;;) {
      mad_flow flow = on_input(&player, &stream_);
      if (player.input.moved) {
        // The frames decoded ahead are from where the file was.
        player.input.moved = false;
        if (!go_on_here(false)) return -1;
        // Where the output now lies in the file is found at the next frame decoded.
        relocate_ = player.env.position != nullptr;
      }
      if (flow == MAD_FLOW_STOP) return 0;
      if (flow == MAD_FLOW_BREAK) return -1;
      if (flow == MAD_FLOW_IGNORE) {
        if (stream_.error == MAD_ERROR_BUFLEN) continue;
        return -1;
      }

      for (;;) {
        if (mad_header_decode(&frame->header, &stream_) == -1) {
          if (!MAD_RECOVERABLE(stream_.error)) break;
          flow = on_error(&player, &stream_, frame);
          if (flow == MAD_FLOW_STOP) return 0;
          if (flow == MAD_FLOW_BREAK) return -1;
          continue;
        }
        if (warmup_left_ > 0) {
          // Decoded and synthesized for the state they leave, and dropped.
          --warmup_left_;
          if (mad_frame_decode(frame, &stream_) == 0)
            mad_synth_frame(synth_.get(), frame);
          else if (!MAD_RECOVERABLE(stream_.error))
            break;
          continue;
        }
        flow = on_header(&player, &frame->header);
        if (flow == MAD_FLOW_STOP) return 0;
        if (flow == MAD_FLOW_BREAK) return -1;
        if (flow == MAD_FLOW_IGNORE) {
          // Not decoded at all: the workers' frames that follow assumed it was.
          if (!go_on_here(false)) return -1;
          continue;
        }

        if (decode_frame() == -1) {
          if (!MAD_RECOVERABLE(stream_.error)) break;
          player.input.muted = false;
          flow = on_error(&player, &stream_, frame);
          current_.note.muted = player.input.muted;
          if (taken_ != nullptr && current_.note.muted != taken_->note.muted && !go_on_here(true))
            return -1;
          if (flow == MAD_FLOW_STOP) return 0;
          if (flow == MAD_FLOW_BREAK) return -1;
          if (flow != MAD_FLOW_IGNORE) {
            remember(current_);
            continue;
          }
        }

        flow = on_filter(&player, &stream_, frame);
        if (flow == MAD_FLOW_STOP) return 0;
        if (flow == MAD_FLOW_BREAK) return -1;
        if (player.input.position_target) {
          const Landing landing = seek_to(*player.input.position_target);
          player.input.position_target.reset();
          if (landing == Landing::kFailed) return -1;
          if (landing == Landing::kPastEnd) return 0;
          break;  // the input is read afresh from the frame the decoder starts at
        }
        if (flow == MAD_FLOW_IGNORE) {
          if (taken_ != nullptr && taken_->note.synthesized && !go_on_here(true)) return -1;
          remember(current_);
          continue;
        }

        const mad_header* header = &frame->header;
        PcmView pcm;
        if (taken_ != nullptr) {
          header = &taken_->header;
          pcm = taken_->pcm;
        } else {
          mad_synth_frame(synth_.get(), frame);
          pcm = view_of(synth_->pcm);
        }
        current_.note.synthesized = true;
        remember(current_);

        if (relocate_) relocate(current_.note.offset);
        if (player.output.driver) {
          flow = on_output_callback(player, *header, pcm);
          if (flow == MAD_FLOW_STOP) return 0;
          if (flow == MAD_FLOW_BREAK) return -1;
        }
      }
      if (stream_.error != MAD_ERROR_BUFLEN) return -1;
    }
  }

 private:
  // A frame of the file, for exact seeks: where it lies, what its warm-up needs, and the
  // decoded samples before it (the encoder's header frame not counted).
  struct IndexedFrame {
    RecentFrame frame;
    std::uint64_t first_sample = 0;
    std::uint32_t samples = 0;
    unsigned int samplerate = 0;
  };
  enum class Landing { kLanded, kPastEnd, kFailed };

  // Walks the file's frame headers once, as the scanner of a parallel conversion does.
  void build_index() {
    indexed_ = true;
    const std::atomic<bool> never{false};
    std::uint64_t samples = 0;
    bool first = true;
    walk_frames(
        player_.input.fd, options_,
        [&](const FrameNote& note, const mad_header& header) {
          const bool skip = first && player_.input.header_frame;
          first = false;
          if (skip) return true;
          std::uint32_t count = 32 * MAD_NSBSAMPLES(&header);
          unsigned int rate = header.samplerate;
          if (options_ & MAD_OPTION_HALFSAMPLERATE) {
            count /= 2;
            rate /= 2;
          }
          index_.push_back({recent_frame(note, header), samples, count, rate});
          samples += count;
          return true;
        },
        never);
  }

  // Starts the decoder the warm-up before the frame that holds the target, so that the
  // frames from there on come out as from a decoder that ran from the start, and trims the
  // samples before the target. What the output still holds is dropped.
  Landing seek_to(const PositionRequest& request) {
    Player& player = player_;
    parallel_.reset();
    player.input.parallel = false;
    taken_ = nullptr;
    player.output.seek_serial = request.serial;
    player.output.mark_due = true;
    relocate_ = false;  // this seek places the output itself
    if (player.output.driver) {
      if (DriverStatus status = player.output.driver->drop(); !status.ok()) {
        player.fail(Outcome::kOutputFailed,
                    player.diagnostics.report_driver_error("output", status, player.output.path));
        return Landing::kFailed;
      }
    }
    if (!indexed_) build_index();
    if (index_.empty() || request.value < 0) return Landing::kPastEnd;

    auto& trim = player.input.gapless;
    const std::uint64_t rate = index_.front().samplerate;
    const auto target = std::uint64_t(request.in_samples ? request.value
                                                         : request.value * std::int64_t(rate) / 1000);
    const std::uint64_t decoded = target + (trim.known ? trim.delay : 0);
    const IndexedFrame& last = index_.back();
    if ((trim.known && target >= trim.exact) || decoded >= last.first_sample + last.samples)
      return Landing::kPastEnd;
    const auto landing = std::size_t(
        std::upper_bound(index_.begin(), index_.end(), decoded,
                         [](std::uint64_t sample, const IndexedFrame& f) { return sample < f.first_sample; }) -
        index_.begin() - 1);

    std::deque<RecentFrame> before;
    for (std::size_t i = landing > kMaxWarmupFrames ? landing - kMaxWarmupFrames : 0; i < landing; ++i)
      before.push_back(index_[i].frame);
    std::size_t warmup = warmup_frames(before, before.size() == landing);
    if (warmup == 0) warmup = landing;  // a reservoir reaching back further: from the start
    const std::size_t start = landing - warmup;

    if (lseek(player.input.fd, off_t(index_[start].frame.note.offset), SEEK_SET) == -1) {
      player.fail(Outcome::kInputFailed, player.diagnostics.report_error("input", ":lseek"));
      return Landing::kFailed;
    }
    // A decoder that has seen nothing, at a frame's first byte.
    mad_synth_finish(synth_.get());
    mad_frame_finish(frame_.get());
    mad_stream_finish(&stream_);
    mad_stream_init(&stream_);
    mad_frame_init(frame_.get());
    mad_synth_init(synth_.get());
    mad_stream_options(&stream_, options_);
    stream_.error = MAD_ERROR_BUFLEN;
    player.input.length = 0;
    player.input.eof = 0;
    warmup_left_ = warmup;

    trim.active = true;
    trim.skip = decoded - index_[landing].first_sample;
    trim.keep = trim.known ? trim.exact - target : UINT64_MAX;
    player.output.file_sample = std::int64_t(target);
    player.output.fade_done = 0;
    player.output.fade_length = kFadeDue;
    return Landing::kLanded;
  }

  // After a seek by byte offset, for each frame about to be played until one is a frame of
  // the file: where the decoder resumed. What it decodes before (the buffer's rest joined to
  // the bytes read at the offset) is no frame of the file and plays on the mark before. From
  // that frame on the position counts its samples, and gapless trimming keeps the encoded
  // ones: the padding is not played after a seek forwards, nor the end cut after one back.
  void relocate(std::uint64_t offset) {
    if (!indexed_) build_index();
    const auto frame = std::lower_bound(index_.begin(), index_.end(), offset,
                                        [](const IndexedFrame& f, std::uint64_t at) { return f.frame.note.offset < at; });
    if (frame == index_.end() || frame->frame.note.offset != offset) return;
    relocate_ = false;
    auto& trim = player_.input.gapless;
    std::uint64_t sample = frame->first_sample;
    if (trim.known) {
      const std::uint64_t from = std::max(sample, trim.delay);
      trim.active = true;
      trim.skip = from - sample;
      trim.keep = trim.delay + trim.exact > from ? trim.delay + trim.exact - from : 0;
      sample = from - trim.delay;
    }
    player_.output.file_sample = std::int64_t(sample);
    player_.output.mark_due = true;
  }

  std::vector<IndexedFrame> index_;
  bool indexed_ = false;
  bool relocate_ = false;
  std::size_t warmup_left_ = 0;

  // The frame the loop counts from when it starts to take the workers' frames.
  static constexpr std::uint64_t kParallelFrom = kWarmupFrames + 1;
  // After a piece whose warm-up did not reach the right state (damaged frames in it), this
  // loop decodes so many frames itself before new workers take over, at most so often.
  static constexpr std::uint64_t kRestartAfter = 64;
  static constexpr int kMaxRestarts = 8;

  // Workers whose frames this loop takes from frame first on.
  void start_workers(std::uint64_t first) {
    parallel_from_ = first;
    try {
      parallel_ = std::make_unique<ParallelDecode>(player_, player_.input.fd, file_size_, jobs_,
                                                   options_, first);
    } catch (const std::exception&) {
      parallel_.reset();  // no threads: this loop decodes it all
    }
  }
  // Frames noted: more than a piece and its warm-up.
  static constexpr std::size_t kHistoryFrames = 2 * kMaxWarmupFrames;

  // libmad's frame decoding of the frame whose header was just decoded: 0, or -1 with the
  // stream's error set, as mad_frame_decode answers.
  int decode_frame() {
    const auto& in = player_.input;
    current_ = recent_frame({in.data_offset + std::uint64_t(stream_.this_frame - in.data.data()),
                             std::uint32_t(stream_.next_frame - stream_.this_frame)},
                            frame_->header);
    taken_ = nullptr;
    if (parallel_ && frames_ >= parallel_from_) {
      // The file's first frame that reaches the filters is looked at whole (a Xing frame?):
      // until one has, this loop decodes.
      if (player_.stats.absolute_framecount == 0)
        go_on_here(false);
      else
        take_decoded();
    }
    if (taken_ != nullptr) {
      current_.note.error = taken_->note.error;
      stream_.sync = taken_->note.in_sync ? 1 : 0;
      if (current_.note.error == MAD_ERROR_NONE) return 0;
      stream_.error = mad_error(current_.note.error);
      stream_.anc_bitlen = 0;
      if (!MAD_RECOVERABLE(stream_.error)) stream_.next_frame = stream_.this_frame;
      return -1;
    }
    const int result = mad_frame_decode(frame_.get(), &stream_);
    current_.note.error = result == 0 ? MAD_ERROR_NONE : stream_.error;
    return result;
  }

  // The workers' next frame, when it is the one this loop found; else they stop and this
  // loop decodes from here on.
  void take_decoded() {
    const DecodedFrame* decoded = parallel_->next();
    bool same = decoded != nullptr && decoded->note.offset == current_.note.offset &&
                decoded->note.length == current_.note.length;
    if (decoded != nullptr && decoded->start != nullptr) {
      // A piece begins. Where this loop's decoder would be now: its own state, or the state
      // the previous piece's worker ended in.
      base_ = player_.input.parallel ? std::move(next_base_)
                                     : DecoderState::of(stream_, *frame_, *synth_);
      base_frame_ = frames_;
      // The frames its worker started from must be the ones before it here, and its
      // warm-up must have brought its decoder exactly there.
      const std::vector<FrameNote>& warmup = *decoded->warmup;
      const std::vector<RecentFrame> before = recent();
      same = same && warmup.size() <= before.size() &&
             std::equal(warmup.begin(), warmup.end(), before.end() - std::ptrdiff_t(warmup.size()),
                        [](const FrameNote& a, const RecentFrame& b) {
                          return a.offset == b.note.offset && a.length == b.note.length;
                        }) &&
             *decoded->start == base_;
      if (same) next_base_ = *decoded->end;
      if (!same && decoded->note.offset == current_.note.offset && restarts_ < kMaxRestarts) {
        // The frames are the ones found here, but the warm-up fell short: new workers take
        // over a little further on.
        go_on_here(false);
        ++restarts_;
        start_workers(frames_ + kRestartAfter);
        return;
      }
    }
    if (!same) {
      go_on_here(false);
      return;
    }
    taken_ = decoded;
    player_.input.parallel = true;
    ++player_.shared_frames;
  }

  // Stops the workers and, when frames came from them, brings this loop's decoder to where
  // it would be: from the state at the start of the workers' current piece, the frames since
  // are decoded again as they were. With current, the frame whose header was just decoded is
  // decoded too (and muted as the error handler said). False when the file cannot be read
  // again.
  bool go_on_here(bool current) {
    const bool behind = player_.input.parallel;
    parallel_.reset();
    player_.input.parallel = false;
    taken_ = nullptr;
    if (!behind) return true;

    const std::vector<RecentFrame> before = recent();
    std::vector<FrameNote> notes;
    for (std::size_t i = before.size() - std::size_t(frames_ - base_frame_); i < before.size(); ++i)
      notes.push_back(before[i].note);
    std::vector<unsigned char> window;
    if (!notes.empty() &&
        !read_window(player_.input.fd, notes.front().offset,
                     notes.back().offset + notes.back().length, window)) {
      player_.fail(Outcome::kInputFailed, player_.diagnostics.report_error("input", ":read"));
      return false;
    }
    FrameDecoder decoder(player_, options_);
    decoder.replay(notes, window, notes.empty() ? 0 : notes.front().offset, &base_);
    decoder.hand_over(stream_, *frame_, *synth_);
    if (current) {
      mad_frame_decode(frame_.get(), &stream_);
      if (current_.note.muted) mad_frame_mute(frame_.get());
    }
    return true;
  }

  void remember(const RecentFrame& frame) {
    if (history_.size() < kHistoryFrames)
      history_.push_back(frame);
    else
      history_[frames_ % kHistoryFrames] = frame;
    ++frames_;
  }
  // The frames noted lately, oldest first.
  std::vector<RecentFrame> recent() const {
    std::vector<RecentFrame> frames;
    for (std::uint64_t i = frames_ - history_.size(); i < frames_; ++i)
      frames.push_back(history_[i % kHistoryFrames]);
    return frames;
  }

  Player& player_;
  const int options_;
  mad_stream stream_;
  std::unique_ptr<mad_frame> frame_;
  std::unique_ptr<mad_synth> synth_;
  std::unique_ptr<ParallelDecode> parallel_;
  const DecodedFrame* taken_ = nullptr;  // the workers' decoding of the current frame
  RecentFrame current_;  // the frame being decoded, and how
  // The exact decoder state before the workers' current piece, at frame base_frame_, and
  // the state its worker ended in.
  DecoderState base_, next_base_;
  std::uint64_t base_frame_ = 0;
  int jobs_ = 1;
  std::uint64_t file_size_ = 0;
  std::uint64_t parallel_from_ = kParallelFrom;
  int restarts_ = 0;
  std::vector<RecentFrame> history_;  // the last kHistoryFrames of them, a ring
  std::uint64_t frames_ = 0;  // frames that reached the frame decoder
};

// Whether workers can decode this session's frames exactly as the loop would: the filters
// before synthesis must not depend on where a frame lies (a fade-in does), every frame must
// be decoded (-s skips frames undecoded), and playback, which runs in real time and seeks,
// gains nothing.
// Shorter files decode sooner on one thread unless more were asked for: starting the
// workers and the warm-ups of their first, short pieces cost more than they save (about
// 6 s at 128 kbit/s; measured by raved3 decode on two processors, 5 s took 0.74 of one
// thread's time, 3 s 1.4 of it).
constexpr std::uint64_t kShareOutFromBytes = 96 * 1024;

bool can_share_out(const Player& player) {
  if (player.options & OPT_SKIP) return false;
  if (!player.output.driver_kind || *player.output.driver_kind == DriverKind::kSoundDevice)
    return false;
  return std::all_of(
      player.output.filters.begin(), player.output.filters.end(),
      [](const FilterNode& node) { return node.pure || node.function == control_filter; });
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
  player.input.header_frame = false;
  player.input.position_target.reset();
  player.output.file_sample = 0;
  player.output.mark_due = true;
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

  int options = 0;
  if (player.options & OPT_DOWNSAMPLE) options |= MAD_OPTION_HALFSAMPLERATE;
  if (player.options & OPT_IGNORE_CRC) options |= MAD_OPTION_IGNORECRC;
  player.input.moved = false;
  int result = -1;
  try {
    DecodeLoop loop(player, options);
    const bool counted = player.jobs <= 0;  // the processors, not a number asked for
    const int jobs = counted ? default_jobs() : player.jobs;
    if (jobs > 1 && can_share_out(player) && (!counted || stats.total_bytes >= kShareOutFromBytes))
      loop.share_out(jobs, stats.total_bytes);
    result = loop.run();
  } catch (const std::bad_alloc&) {
    result = -1;  // no room for the decoder's state
  }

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

// The file's ReplayGain into the gain filter, before any frame reaches it (the workers of a
// conversion start with the decode loop); -v tells what was found and applied.
void level_file(Player& player) {
  const auto mode = player.replaygain.mode;
  const ReplayGainInfo info = read_file_replaygain(player.input.path);
  const double factor =
      replaygain_factor(info, mode, double(player.replaygain.preamp) / double(kFixedOne));
  set_file_gain(player, factor);
  if (player.verbosity < 1) return;
  const double applied = factor > 0 ? 20 * std::log10(factor) : -HUGE_VAL;
  const GainValue* value = replaygain_value(info, mode);
  if (value == nullptr) {
    player.diagnostics.message("ReplayGain: none found: %+.2f dB\n", applied);
    return;
  }
  const std::string peak = value->peak > 0 ? format_string(", peak %.6f", value->peak) : "";
  player.diagnostics.message("ReplayGain: %s gain %+.2f dB (%s)%s: %+.2f dB\n",
                             value == &info.track ? "track" : "album", value->gain_db,
                             gain_source_name(value->source), peak.c_str(), applied);
}

}  // namespace

int default_jobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? int(count) : 1;
}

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
  player.env.transport.file_opened(path);

  if (player.verbosity >= 0) {
    if (player.playlist.length > 1) diagnostics.message(">> %s\n", path);
    show_file_tags(player);
  }
  if (player.replaygain.mode != ReplayGainMode::kOff) level_file(player);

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
