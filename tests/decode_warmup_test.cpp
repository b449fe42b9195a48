// How many frames a decoder started in the middle of a stream must decode before its frames
// are exactly those of a decoder that ran from the start: the figure the workers of a
// parallel conversion rely on (kWarmupFrames). Measured on every fixture, from every frame,
// with the decoder the workers use.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "player/parallel_decode.hpp"
#include "player/player.hpp"
#include "support/fixtures.hpp"

namespace raved3::test {
namespace {

using engine::FrameDecoder;
using engine::FrameNote;
using engine::Player;

// What one frame gave: how it decoded and its samples.
struct Frame {
  int error = 0;
  bool muted = false, synthesized = false;
  unsigned rate = 0;
  std::vector<engine::fixed_t> samples;  // the channels one after the other
  bool operator==(const Frame&) const = default;
};

// A fixture's frames as the decode loop finds them, decoded by a FrameDecoder from any frame
// on, with the player's pure filters of the given options.
class Stream {
 public:
  Stream(const std::string& path, int mad_options, int select, engine::fixed_t gain)
      : player_({sink_, transport_, state_, dither_, device_}), mad_options_(mad_options) {
    player_.output.select = select;
    player_.output.gain = gain;
    EXPECT_EQ(engine::setup_filters(player_), 0);
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path;
    const std::atomic<bool> stop{false};
    engine::walk_frames(
        fd_, mad_options_,
        [&](const FrameNote& note, const mad_header&) {
          notes_.push_back(note);
          return true;
        },
        stop);
    if (!notes_.empty()) {
      EXPECT_TRUE(engine::read_window(fd_, 0, notes_.back().offset + notes_.back().length, bytes_));
    }
  }
  ~Stream() {
    engine::free_filters(player_);
    if (fd_ >= 0) close(fd_);
  }

  std::size_t frames() const { return notes_.size(); }

  // Frames [from, to) of a decoder that starts at frame start.
  std::vector<Frame> decode(std::size_t start, std::size_t from, std::size_t to) {
    FrameDecoder decoder(player_, mad_options_);
    std::vector<Frame> frames;
    bool bad_crc_before = false;
    for (std::size_t i = start; i < to; ++i) {
      FrameNote note = notes_[i];
      EXPECT_TRUE(decoder.decode_in_turn(note, bytes_.data() + note.offset,
                                         bytes_.data() + bytes_.size(), bad_crc_before));
      if (i < from) continue;
      Frame& frame = frames.emplace_back();
      frame.error = note.error;
      frame.muted = note.muted;
      frame.synthesized = note.synthesized;
      if (!note.synthesized) continue;
      const engine::PcmView pcm = decoder.pcm();
      frame.rate = pcm.samplerate;
      for (unsigned ch = 0; ch < pcm.channels; ++ch)
        frame.samples.insert(frame.samples.end(), pcm.samples[ch], pcm.samples[ch] + pcm.length);
    }
    return frames;
  }

 private:
  engine::DiscardSink sink_;
  engine::PlayerState state_;
  engine::StateTransport transport_{state_};
  engine::DitherStates dither_{};
  std::atomic<platform::WaveHandle> device_{0};
  Player player_;
  int mad_options_;
  int fd_ = -1;
  std::vector<FrameNote> notes_;
  std::vector<unsigned char> bytes_;
};

// Frames after the warm-up compared: once a decoder's state is the same, it stays so.
constexpr std::size_t kCompared = 4;

// The fewest warm-up frames with which every start gives the reference's frames, or
// kWarmupFrames + 1 when even kWarmupFrames do not.
std::size_t warmup_needed(Stream& stream) {
  const std::vector<Frame> reference = stream.decode(0, 0, stream.frames());
  for (std::size_t warmup = 0; warmup <= engine::kWarmupFrames; ++warmup) {
    bool all = true;
    for (std::size_t from = 1; all && from < stream.frames(); ++from) {
      const std::size_t start = from > warmup ? from - warmup : 0;
      const std::size_t to = std::min(stream.frames(), from + kCompared);
      all = stream.decode(start, from, to) ==
            std::vector<Frame>(reference.begin() + std::ptrdiff_t(from),
                               reference.begin() + std::ptrdiff_t(to));
    }
    if (all) return warmup;
  }
  return engine::kWarmupFrames + 1;
}

// The margin kept over the worst stream measured.
constexpr std::size_t kMargin = 2;

struct WarmupCase {
  const char* name;
  int mad_options;
  int select;
  engine::fixed_t gain;
  friend void PrintTo(const WarmupCase& c, std::ostream* os) { *os << c.name; }
};

class Warmup : public testing::TestWithParam<WarmupCase> {};

TEST_P(Warmup, EveryFixtureNeedsFewerFramesThanTheWorkersDecode) {
  const WarmupCase& c = GetParam();
  std::map<std::string, std::size_t> needed;
  std::size_t worst = 0;
  for (const std::string& name : fixture_names()) {
    Stream stream(fixture(name), c.mad_options, c.select, c.gain);
    if (stream.frames() < 2) continue;
    needed[name] = warmup_needed(stream);
    worst = std::max(worst, needed[name]);
  }
  std::string table;
  for (const auto& [name, frames] : needed) table += "  " + name + ": " + std::to_string(frames) + "\n";
  std::printf("warm-up frames needed (%s):\n%s", c.name, table.c_str());
  EXPECT_LE(worst + kMargin, engine::kWarmupFrames) << table;
  // A decoder from nothing is not already right: the figure measures something.
  EXPECT_GT(worst, 0u) << table;
}

INSTANTIATE_TEST_SUITE_P(
    Decoding, Warmup,
    testing::Values(WarmupCase{"plain", 0, engine::CHANNEL_DEFAULT, engine::kFixedOne},
                    WarmupCase{"mono_gain_downsample", MAD_OPTION_HALFSAMPLERATE,
                               engine::CHANNEL_MONO, engine::kFixedOne / 2},
                    WarmupCase{"ignore_crc", MAD_OPTION_IGNORECRC, engine::CHANNEL_DEFAULT,
                               engine::kFixedOne}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace raved3::test
