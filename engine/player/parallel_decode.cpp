// The scanner, the workers and the window of pieces between them and the decode loop.
#include "parallel_decode.hpp"

#include <id3tag.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "player.hpp"

namespace raved3::engine {

namespace {

// Frames decoded ahead of the decode loop at most, all pieces together: about 9 KiB of PCM
// each, so the window stays under 7 MiB whatever the file's length. No piece is longer
// than kMaxWarmupFrames, which the decode loop keeps notes of.
constexpr std::uint64_t kWindowFrames = 768;
constexpr std::uint64_t kMinPieceFrames = 8;
constexpr std::uint64_t kMaxPieceFrames = 256;
static_assert(kMaxPieceFrames <= kMaxWarmupFrames);
// A frame of 128 kbit/s at 44100 Hz, to guess a file's frame count from its size.
constexpr std::uint64_t kTypicalFrameBytes = 417;
// Pieces per worker a file is cut into at least, so that the workers finish together.
constexpr std::uint64_t kPiecesPerWorker = 8;

// Pieces short enough that every worker has one and the decode loop another in the window.
std::uint64_t piece_frames(std::uint64_t file_size, int jobs) {
  const std::uint64_t frames = file_size / kTypicalFrameBytes;
  const std::uint64_t largest =
      std::max(kMinPieceFrames, std::min(kMaxPieceFrames, kWindowFrames / (std::uint64_t(jobs) + 1)));
  return std::clamp<std::uint64_t>(frames / (std::uint64_t(jobs) * kPiecesPerWorker),
                                   kMinPieceFrames, largest);
}

}  // namespace

ParallelDecode::ParallelDecode(Player& player, int fd, std::uint64_t file_size, int jobs,
                               int options, std::uint64_t first_frame)
    : player_(player),
      fd_(fd),
      file_size_(file_size),
      jobs_(jobs),
      options_(options),
      first_frame_(first_frame) {
  const std::uint64_t frames = piece_frames(file_size_, jobs_);
  window_.resize(std::size_t(
      std::clamp<std::uint64_t>(kWindowFrames / frames, 2, 2 * std::uint64_t(jobs_) + 2)));
  try {
    threads_.emplace_back(&ParallelDecode::scan, this);
    for (int i = 0; i < jobs_; ++i) threads_.emplace_back(&ParallelDecode::work, this);
  } catch (...) {
    stop_ = true;
    {
      const std::lock_guard lock(mutex_);
      scan_ended_ = true;
    }
    room_.notify_all();
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    throw;
  }
}

ParallelDecode::~ParallelDecode() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  work_.notify_all();
  decoded_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool ParallelDecode::publish(std::vector<FrameNote>& warmup, std::vector<FrameNote>& frames) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return stop_ || scanned_ - reading_ < window_.size(); });
  if (stop_) return false;
  Piece& piece = window_[scanned_ % window_.size()];
  piece.warmup.swap(warmup);
  piece.frames.swap(frames);
  piece.state = State::kScanned;
  ++scanned_;
  pieces_ = scanned_;
  lock.unlock();
  work_.notify_one();
  frames.clear();
  return true;
}

void walk_frames(int fd, int options,
                 const std::function<bool(const FrameNote&, const mad_header&)>& found,
                 const std::atomic<bool>& stop) {
  mad_stream stream;
  mad_header header;
  mad_stream_init(&stream);
  mad_stream_options(&stream, options);
  std::vector<unsigned char> data(MPEG_BUFSZ + MAD_BUFFER_GUARD);
  unsigned int length = 0;
  std::uint64_t position = 0;
  bool eof = false, going = true;

  do {
    if (eof || stop) break;
    if (stream.next_frame != nullptr) {
      length -= unsigned(stream.next_frame - data.data());
      std::memmove(data.data(), stream.next_frame, length);
      if (length >= MPEG_BUFSZ) length = 0;
    }
    ssize_t got;
    do {
      got = pread(fd, data.data() + length, MPEG_BUFSZ - length, off_t(position));
    } while (got < 0 && errno == EINTR);
    if (got < 0) break;
    const std::uint64_t data_offset = position - length;
    position += std::uint64_t(got);
    if (got == 0) {
      eof = true;
      std::memset(data.data() + length, 0, MAD_BUFFER_GUARD);
      length += MAD_BUFFER_GUARD;
    } else {
      length += unsigned(got);
    }
    mad_stream_buffer(&stream, data.data(), length);

    while (going) {
      if (mad_header_decode(&header, &stream) == -1) {
        if (!MAD_RECOVERABLE(stream.error)) break;
        if (stream.error == MAD_ERROR_LOSTSYNC) {
          const long size =
              id3_tag_query(stream.this_frame, id3_length_t(stream.bufend - stream.this_frame));
          if (size > 0) mad_stream_skip(&stream, std::size_t(size));
        }
        continue;
      }
      going = !(header.flags & MAD_FLAG_FREEFORMAT) &&
              found({data_offset + std::uint64_t(stream.this_frame - data.data()),
                     std::uint32_t(stream.next_frame - stream.this_frame)},
                    header);
    }
  } while (going && stream.error == MAD_ERROR_BUFLEN);
  mad_stream_finish(&stream);
}

RecentFrame recent_frame(const FrameNote& note, const mad_header& header) {
  RecentFrame frame{note};
  if (header.layer != MAD_LAYER_III) return frame;
  frame.layer3 = true;
  const bool lsf = header.flags & MAD_FLAG_LSF_EXT;
  const bool mono = header.mode == MAD_MODE_SINGLE_CHANNEL;
  const std::uint32_t side_info = lsf ? (mono ? 9 : 17) : (mono ? 17 : 32);
  const std::uint32_t overhead = 4 + ((header.flags & MAD_FLAG_PROTECTION) ? 2 : 0) + side_info;
  frame.main_data = note.length > overhead ? note.length - overhead : 0;
  return frame;
}

// The decode loop checks where the warm-up led all the same.
std::size_t warmup_frames(const std::deque<RecentFrame>& recent, bool from_start) {
  constexpr std::uint32_t kReservoirReach = 511;  // main_data_begin's largest value
  constexpr std::size_t kDecodedRight = 2;        // the overlap and the filter memory
  std::size_t take = 0;
  std::uint64_t main_data = 0;
  bool layer3 = false;
  while (take < recent.size()) {
    if (take >= kWarmupFrames && (!layer3 || main_data >= kReservoirReach)) return take;
    const RecentFrame& frame = recent[recent.size() - 1 - take];
    layer3 = layer3 || frame.layer3;
    if (take >= kDecodedRight) main_data += frame.main_data;
    ++take;
  }
  return from_start ? take : 0;
}

// Cuts the frames into pieces, each with the frames before it that its worker starts from.
void ParallelDecode::scan() {
  // The first pieces are short, so that the loop waits little for the first one.
  const std::uint64_t largest = piece_frames(file_size_, jobs_);
  std::uint64_t piece_size = std::min(largest, 2 * kMinPieceFrames);
  std::deque<RecentFrame> recent;
  std::vector<FrameNote> warmup, frames;
  std::uint64_t count = 0;
  walk_frames(
      fd_, options_,
      [&](const FrameNote& note, const mad_header& header) {
        if (count >= first_frame_) {
          if (frames.empty()) {
            const std::size_t take = warmup_frames(recent, count == recent.size());
            if (take == 0) return false;
            warmup.clear();
            for (std::size_t i = recent.size() - take; i < recent.size(); ++i)
              warmup.push_back(recent[i].note);
          }
          frames.push_back(note);
          if (frames.size() == piece_size) {
            if (!publish(warmup, frames)) return false;
            piece_size = std::min(largest, 2 * piece_size);
          }
        }
        ++count;
        // A stream whose reservoir reaches back further (frames of a few bytes of main data
        // each) is left to the decode loop from there on.
        if (recent.size() == kMaxWarmupFrames) recent.pop_front();
        recent.push_back(recent_frame(note, header));
        return !stop_;
      },
      stop_);

  if (!frames.empty() && !stop_) publish(warmup, frames);
  {
    const std::lock_guard lock(mutex_);
    scan_ended_ = true;
  }
  work_.notify_all();
  decoded_.notify_all();
}

void ParallelDecode::work() {
  std::unique_ptr<FrameDecoder> decoder;
  for (;;) {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return stop_ || taken_ < scanned_ || scan_ended_; });
    if (stop_ || taken_ == scanned_) return;
    Piece& piece = window_[taken_++ % window_.size()];
    piece.state = State::kDecoding;
    lock.unlock();

    try {
      if (!decoder) decoder = std::make_unique<FrameDecoder>(player_, options_);
      decode_piece(piece, *decoder);
    } catch (...) {
      piece.decoded.clear();  // the decode loop goes on by itself from here
    }

    lock.lock();
    piece.state = State::kDecoded;
    lock.unlock();
    decoded_.notify_all();
  }
}

// The frames of a piece, each as the decode loop treats it; the warm-up frames are decoded
// the same way and dropped. A piece ends early at a frame the decode loop would not go past.
void ParallelDecode::decode_piece(Piece& piece, FrameDecoder& decoder) {
  piece.decoded.clear();
  const FrameNote& last = piece.frames.back();
  const std::uint64_t first =
      piece.warmup.empty() ? piece.frames.front().offset : piece.warmup.front().offset;
  if (!read_window(fd_, first, last.offset + last.length, piece.window)) return;
  const unsigned char* end = piece.window.data() + piece.window.size();

  piece.samples.resize(piece.frames.size() * 2 * 1152);
  piece.decoded.reserve(piece.frames.size());
  std::size_t used = 0;
  decoder.reset();
  bool bad_crc_before = false;
  const std::size_t total = piece.warmup.size() + piece.frames.size();
  for (std::size_t i = 0; i < total && !stop_; ++i) {
    const bool kept = i >= piece.warmup.size();
    FrameNote note = kept ? piece.frames[i - piece.warmup.size()] : piece.warmup[i];
    if (i == piece.warmup.size()) piece.start = decoder.state();
    if (!decoder.decode_in_turn(note, piece.window.data() + (note.offset - first), end,
                                bad_crc_before))
      break;
    if (!kept) continue;

    DecodedFrame& frame = piece.decoded.emplace_back();
    frame.note = note;
    frame.header = decoder.header();
    if (note.synthesized) {
      const PcmView pcm = decoder.pcm();
      frame.pcm = pcm;
      frame.pcm.samples[1] = nullptr;
      for (unsigned ch = 0; ch < pcm.channels && ch < 2; ++ch) {
        fixed_t* to = piece.samples.data() + used;
        std::copy_n(pcm.samples[ch], pcm.length, to);
        frame.pcm.samples[ch] = to;
        used += pcm.length;
      }
    }
    if (note.error != MAD_ERROR_NONE && !MAD_RECOVERABLE(note.error)) break;
  }
  if (piece.decoded.size() == piece.frames.size()) piece.end = decoder.state();
  if (!piece.decoded.empty()) {
    piece.decoded.front().warmup = &piece.warmup;
    piece.decoded.front().start = &piece.start;
    piece.decoded.front().end = &piece.end;
  }
}

const DecodedFrame* ParallelDecode::next() {
  std::unique_lock lock(mutex_);
  if (reading_started_) {
    Piece& piece = window_[reading_ % window_.size()];
    if (read_index_ < piece.decoded.size()) return &piece.decoded[read_index_++];
    // A piece that ended early ends the frames that can come in order.
    if (piece.decoded.size() < piece.frames.size()) return nullptr;
    piece.state = State::kFree;
    ++reading_;
    read_index_ = 0;
    room_.notify_one();
  }
  reading_started_ = true;
  decoded_.wait(lock, [&] {
    return stop_ || window_[reading_ % window_.size()].state == State::kDecoded ||
           (scan_ended_ && reading_ == scanned_);
  });
  if (stop_ || reading_ == scanned_) return nullptr;
  Piece& piece = window_[reading_ % window_.size()];
  if (piece.decoded.empty()) return nullptr;
  read_index_ = 1;
  return &piece.decoded[0];
}

}  // namespace raved3::engine
