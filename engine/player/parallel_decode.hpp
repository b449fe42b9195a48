// A file's frames decoded on several threads, handed to the decode loop in stream order.
//
// A scanner walks the file's frame headers as the decode loop does (the same reads, the same
// resynchronisation, the same tags skipped) and cuts the frames it finds into pieces. Workers
// decode the pieces, each with a FrameDecoder of its own that starts kWarmupFrames frames
// before its piece and drops what those give. The decode loop takes the frames one after
// another and checks that each is the one it found itself; everything that depends on order
// stays with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_decoder.hpp"

namespace raved3::engine {

struct Player;

// Walks the frames of the file behind fd as the decode loop finds them, without decoding
// them: the same reads of MPEG_BUFSZ bytes, the guard of zeros after the last, libmad's
// header decoder with its resynchronisation, and the ID3 tags met in the stream skipped
// whole. found is given each frame (and its header) in turn and answers whether to go on. The walk ends at
// a free-format frame (libmad finds a free bit rate by looking ahead in its buffer), at a
// read error, and soon after stop is set.
void walk_frames(int fd, int options,
                 const std::function<bool(const FrameNote&, const mad_header&)>& found,
                 const std::atomic<bool>& stop);

// A frame the scanner or the decode loop has passed, with the bytes of Layer III main data
// it carries: what decides how far back a worker's warm-up must reach. No warm-up is longer
// than kMaxWarmupFrames; a stream whose reservoir reaches back further (frames of a few bytes
// of main data each) is left to the decode loop from there on.
inline constexpr std::size_t kMaxWarmupFrames = 256;
struct RecentFrame {
  FrameNote note;
  std::uint32_t main_data = 0;  // bytes after the header and side information (Layer III)
  bool layer3 = false;
};
RecentFrame recent_frame(const FrameNote& note, const mad_header& header);

// How many of the frames before a frame (recent, oldest first) a decoder must decode first to
// give that frame exactly: at least kWarmupFrames, and for Layer III so many more that the
// two frames just before it find all of their main data in the bit reservoir. 0 when recent
// is too short to tell; with from_start, recent holds every frame before it and all of them
// will do.
std::size_t warmup_frames(const std::deque<RecentFrame>& recent, bool from_start);

// One frame as a worker decoded it.
struct DecodedFrame {
  FrameNote note;
  mad_header header;  // after the pure filters
  PcmView pcm;        // valid until the next frame is taken
  // For the first frame of a piece (else null): the frames its worker started from, and its
  // decoder's state after them and after the piece's last frame.
  const std::vector<FrameNote>* warmup = nullptr;
  const DecoderState* start = nullptr;
  const DecoderState* end = nullptr;
};

class ParallelDecode {
 public:
  // Decodes the frames of the file behind fd from the first_frame-th on (counting from 0 the
  // frames the decode loop passes to the frame decoder) with jobs workers. options are
  // libmad's.
  ParallelDecode(Player& player, int fd, std::uint64_t file_size, int jobs, int options,
                 std::uint64_t first_frame);
  // Stops the threads at once and waits for them.
  ~ParallelDecode();
  ParallelDecode(const ParallelDecode&) = delete;
  ParallelDecode& operator=(const ParallelDecode&) = delete;

  // The next frame in stream order, waiting for it; null when no more will come (the end of
  // the frames the scanner found, a free-format frame, a read error).
  const DecodedFrame* next();

  // Pieces cut so far, for tests that check a file was really shared out.
  std::uint64_t pieces() const { return pieces_.load(); }

 private:
  enum class State { kFree, kScanned, kDecoding, kDecoded };
  struct Piece {
    State state = State::kFree;
    std::vector<FrameNote> warmup;
    std::vector<FrameNote> frames;
    std::vector<DecodedFrame> decoded;
    std::vector<fixed_t> samples;
    std::vector<unsigned char> window;  // the worker's file bytes
    DecoderState start, end;
  };

  void scan();
  void work();
  void decode_piece(Piece& piece, FrameDecoder& decoder);
  // Hands a cut piece to the workers, waiting for room in the window; false when stopped.
  bool publish(std::vector<FrameNote>& warmup, std::vector<FrameNote>& frames);

  Player& player_;
  const int fd_;
  const std::uint64_t file_size_;
  const int jobs_;
  const int options_;
  const std::uint64_t first_frame_;

  std::mutex mutex_;
  std::condition_variable room_;     // the scanner waits for a free piece
  std::condition_variable work_;     // workers wait for a scanned one
  std::condition_variable decoded_;  // the decode loop waits for the next one
  std::vector<Piece> window_;        // piece n in window_[n % size]
  std::uint64_t scanned_ = 0;        // pieces cut
  std::uint64_t taken_ = 0;          // pieces a worker took
  std::uint64_t reading_ = 0;        // the piece the decode loop reads
  std::size_t read_index_ = 0;       // its next frame
  bool reading_started_ = false;
  bool scan_ended_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> pieces_{0};

  std::vector<std::thread> threads_;
};

}  // namespace raved3::engine
