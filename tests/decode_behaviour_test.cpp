// Decode behaviours of the player core, seen from outside: what a session writes through
// its driver, what it prints and what it publishes in its PlayerState, for Xing headers, ID3
// tags, CRC errors, channel selection, start and stop times, fade-in, gain, format
// negotiation and resampling, hold, close and seek requests, the play list's failures and
// how a session ends.
//
// Most tests run a TestPlayer in this process on MP3 files encoded from synthesized tones
// and compare its WAV output (16 bits, -d rounding, so decoding is deterministic) with a
// plain decode of the same file. The negotiation, lead-in and control tests call the
// player's routines directly on a Player whose driver records every request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mad.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/output_driver.hpp"
#include "player/player.hpp"
#include "support/fixtures.hpp"

namespace {

namespace eng = raved3::engine;
using namespace raved3::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using eng::fixed_t;
using eng::Outcome;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t kFrame = 1152;  // samples of an MPEG-1 Layer II or III frame

// ---------------------------------------------------------------------------------------
// Fixture media, encoded once per process. A few seconds each: long enough for the
// behaviour, short enough to keep the binary quick.

TempDir& media_dir() {
  static TempDir dir;
  return dir;
}

const std::string& media(const std::string& name) {
  static std::map<std::string, std::string> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  const std::string path = media_dir().file(name);
  if (name == "stereo44.mp3")  // left 440 Hz, right 1000 Hz, true stereo, no Info frame
    encode_lame(tone(44100, 2, 2.0, 440, 1000), path, "-b 128 -m s -t");
  else if (name == "mono44.mp3")
    encode_lame(tone(44100, 1, 1.5, 660, 0), path, "-b 64 -t");
  else if (name == "stereo44.mp2")
    encode_twolame(tone(44100, 2, 2.0, 440, 1000), path, "-b 192");
  else if (name == "other44.mp2")  // another pair of tones, so the two cannot be confused
    encode_twolame(tone(44100, 2, 2.0, 550, 1320), path, "-b 192");
  else if (name == "dual44.mp2")  // two programmes: 440 Hz first, 1000 Hz second
    encode_twolame(tone(44100, 2, 1.0, 440, 1000), path, "-m d -b 256");
  else if (name == "vbr44.mp3")  // lame writes a Xing frame first in VBR mode
    encode_lame(tone(44100, 2, 2.5, 440, 1000), path, "-V 4");
  else if (name == "crc44.mp3")
    encode_lame(tone(44100, 2, 1.5, 440, 1000), path, "-b 128 -m s -t -p");
  else if (name == "long44.mp3")  // noise: no two stretches decode alike
    encode_lame(noise(44100, 2, 10.0, 0.3, 7), path, "-b 128 -t");
  else if (name == "fade44.mp3")
    encode_lame(tone(44100, 1, 3.0, 1000, 0), path, "-b 64 -t");
  else if (name == "rate22.mp3")
    encode_lame(tone(22050, 2, 1.0, 1000, 1000), path, "-b 64 -t");
  else if (name == "rate48.mp3")
    encode_lame(tone(48000, 2, 0.5, 440, 1000), path, "-b 128 -t");
  else if (name == "rate8.mp3")  // MPEG-2.5: 576 samples a frame
    encode_lame(tone(8000, 2, 1.0, 500, 500), path, "-b 24 -t");
  else if (name == "mono8.mp3")
    encode_lame(tone(8000, 1, 1.0, 500, 0), path, "-b 16 -t");
  else
    ADD_FAILURE() << "no medium named " << name;
  return made.emplace(name, path).first->second;
}

// A scratch directory for outputs and edited copies, shared by the whole run.
std::string scratch(const std::string& stem) {
  static TempDir dir;
  static int serial = 0;
  return dir.file(std::to_string(++serial) + "-" + stem);
}

// ---------------------------------------------------------------------------------------
// Audio read back from a WAV file.

struct Audio {
  int channels = 0, rate = 0;
  std::vector<std::int16_t> samples;  // interleaved

  std::size_t frames() const { return channels ? samples.size() / std::size_t(channels) : 0; }
  std::int16_t at(std::size_t frame, int channel) const {
    return samples[frame * std::size_t(channels) + std::size_t(channel)];
  }
  // RMS of one channel over [first, first + count) frames, as a fraction of full scale.
  double rms(int channel, std::size_t first, std::size_t count) const {
    double sum = 0;
    const std::size_t end = std::min(frames(), first + count);
    if (end <= first) return 0;
    for (std::size_t f = first; f < end; ++f) sum += double(at(f, channel)) * at(f, channel);
    return std::sqrt(sum / double(end - first)) / 32768.0;
  }
  // Frequency of the dominant tone from the rising zero crossings of one channel.
  double frequency(int channel, std::size_t first, std::size_t count) const {
    const std::size_t end = std::min(frames(), first + count);
    if (end <= first + 1) return 0;
    int crossings = 0;
    for (std::size_t f = first + 1; f < end; ++f)
      if (at(f - 1, channel) < 0 && at(f, channel) >= 0) ++crossings;
    return crossings * double(rate) / double(end - first);
  }
  bool silent(std::size_t first, std::size_t count) const {
    for (std::size_t f = first; f < first + count && f < frames(); ++f)
      for (int c = 0; c < channels; ++c)
        if (at(f, c) != 0) return false;
    return true;
  }
};

Audio read_audio(const std::string& path) {
  Audio audio;
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << "no output written to " << path;
    return audio;
  }
  const Wav wav = read_wav(path);
  EXPECT_EQ(wav.bits, 16) << path;
  audio.channels = wav.channels;
  audio.rate = wav.rate;
  audio.samples = wav.samples16();
  return audio;
}

// Frames [first, first + count) of channel a of x against channel b of y, which start at
// frame offset_y in y. Answers the first differing frame (or the first one missing from
// either), or -1 when all agree.
long first_difference(const Audio& x, int a, std::size_t first, std::size_t count, const Audio& y,
                      int b, std::size_t offset_y) {
  for (std::size_t f = first; f < first + count; ++f) {
    const std::size_t g = f - first + offset_y;
    if (f >= x.frames() || g >= y.frames() || x.at(f, a) != y.at(g, b)) return long(f);
  }
  return -1;
}

// Whole-signal equality, channel by channel.
void expect_same_audio(const Audio& actual, const Audio& expected, const std::string& what) {
  ASSERT_EQ(actual.channels, expected.channels) << what;
  ASSERT_EQ(actual.rate, expected.rate) << what;
  ASSERT_EQ(actual.frames(), expected.frames()) << what;
  for (int c = 0; c < actual.channels; ++c)
    EXPECT_EQ(first_difference(actual, c, 0, actual.frames(), expected, c, 0), -1)
        << what << ", channel " << c;
}

// ---------------------------------------------------------------------------------------
// Running the player.

struct Converted {
  RunResult run;
  Audio audio;
  std::string path;
  std::unique_ptr<TestPlayer> player;  // what it published, how it ended

  const eng::PlayerState& state() const { return player->state(); }
  const eng::SessionResult& result() const { return player->result(); }
};

// A session with -d and a WAV output; options go before the operands. before may place
// requests in the player's state first.
Converted convert(const std::vector<std::string>& options, const std::vector<std::string>& operands,
                  const std::function<void(eng::PlayerState&)>& before = nullptr) {
  Converted c;
  c.path = scratch("out.wav");
  c.player = std::make_unique<TestPlayer>();
  if (before) before(c.player->state());
  std::vector<std::string> args{"raved3", "-d"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("-o");
  args.push_back(c.path);
  args.insert(args.end(), operands.begin(), operands.end());
  c.run = c.player->run(args);
  if (std::filesystem::exists(c.path)) c.audio = read_audio(c.path);
  return c;
}

// The plain decode of a medium with the given options, made once.
const Audio& reference(const std::string& medium, const std::vector<std::string>& options = {}) {
  static std::map<std::string, Audio> made;
  std::string key = medium;
  for (const auto& option : options) key += " " + option;
  if (auto it = made.find(key); it != made.end()) return it->second;
  std::vector<std::string> quiet{"-q"};
  quiet.insert(quiet.end(), options.begin(), options.end());
  Converted c = convert(quiet, {media(medium)});
  EXPECT_EQ(c.run.status, 0) << key << "\n" << c.run.err;
  return made.emplace(key, std::move(c.audio)).first->second;
}

// The diagnostic lines that hold prefix, each from the prefix on.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines_of(text))
    if (const auto at = line.find(prefix); at != std::string::npos)
      found.push_back(line.substr(at));
  return found;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::int32_t published(const eng::PlayerState::Field& field) { return eng::load(field); }

// A session on a thread of its own, for the tests that act while it runs: they place
// requests in its state. One still running at the end is closed, never left behind.
class RunningSession {
 public:
  explicit RunningSession(std::vector<std::string> args,
                          const std::function<void(eng::PlayerState&)>& before = nullptr) {
    if (before) before(player_.state());
    run_ = std::async(std::launch::async,
                      [this, args = std::move(args)] { return player_.run(args); });
  }
  ~RunningSession() {
    if (!run_.valid()) return;
    request(eng::kRequestClose);
    run_.wait();
  }
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

  eng::PlayerState& state() { return player_.state(); }
  void request(std::int32_t request) { eng::store(state().controlplayer, request); }
  void seek(std::int64_t offset) { eng::store(state().seek, offset); }
  // Until the first frame has been played: from the next one on, a pending hold holds.
  bool wait_first_frame() {
    return wait_until(
        [this] {
          return published(state().play_framecount) >= 1 && published(state().bitrate) != 0;
        },
        30s);
  }
  bool ended() { return run_.wait_for(0s) == std::future_status::ready; }
  bool ends_within(Clock::duration timeout) {
    return run_.wait_for(timeout) == std::future_status::ready;
  }
  // The session's end; one that does not come within a generous time is forced by a close.
  RunResult finish() {
    if (!ends_within(60s)) request(eng::kRequestClose);
    return run_.get();
  }
  const eng::SessionResult& result() const { return player_.result(); }

 private:
  TestPlayer player_;
  std::future<RunResult> run_;
};

// A session's transport requests, as a hold pending from the start.
void hold(eng::PlayerState& state) { eng::store(state.controlplayer, eng::kRequestHold); }

// ---------------------------------------------------------------------------------------
// Tag building, for files edited by the tests.

// An ID3v2.3 tag with a title frame, padded to exactly total bytes.
std::vector<std::uint8_t> id3v2_tag(std::size_t total, const std::string& title) {
  const std::uint32_t size = std::uint32_t(total - 10);
  const std::uint32_t body = std::uint32_t(title.size() + 1);  // encoding byte, then text
  EXPECT_GE(total, 21 + title.size());
  std::vector<std::uint8_t> tag(total, 0);
  std::size_t at = 0;
  auto put = [&](std::uint8_t byte) { tag[at++] = byte; };
  // "ID3", version 2.3, no flags, then the size in four 7-bit groups
  for (int byte : std::initializer_list<int>{'I', 'D', '3', 3, 0, 0}) put(std::uint8_t(byte));
  for (int shift = 21; shift >= 0; shift -= 7) put(std::uint8_t((size >> shift) & 0x7F));
  for (char c : std::string("TIT2")) put(std::uint8_t(c));
  for (int shift = 24; shift >= 0; shift -= 8) put(std::uint8_t(body >> shift));
  at += 3;  // no flags, ISO-8859-1
  for (char c : title) put(std::uint8_t(c));
  return tag;
}

std::vector<std::uint8_t> id3v1_tag(const std::string& title) {
  std::vector<std::uint8_t> tag(128, 0);
  std::memcpy(tag.data(), "TAG", 3);
  std::memcpy(tag.data() + 3, title.data(), std::min<std::size_t>(title.size(), 30));
  tag[127] = 255;  // no genre
  return tag;
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------------------
// A driver that records every request, for the tests that call the player's routines.

enum class Op { kInit, kConfig, kPlay, kStop, kFinish };

struct Recorded {
  Op op = Op::kInit;
  // config: what was asked and what was answered
  std::int32_t asked_channels = 0, asked_rate = 0, asked_depth = 0;
  std::int32_t channels = 0, rate = 0, depth = 0;
  // play
  std::int32_t count = 0;
  const fixed_t* pointer[2] = {nullptr, nullptr};
  std::vector<fixed_t> left{}, right{};
  std::int32_t quantize_mode = -1;
  bool has_stats = false;
  // stop
  bool discard = false;
  Clock::time_point when{};
};

constexpr const char* kRefusal = "test driver refused";

// Answers config with the format it is set to and fails the one operation it is told to,
// as a device may. Tests read its record from another thread while a routine runs.
class RecordingDriver : public eng::OutputDriver {
 public:
  std::int32_t channels = 0, rate = 0, depth = 16;  // config answers; 0 keeps what was asked
  std::optional<Op> failing;

  eng::DriverStatus init(const char*) override { return record({.op = Op::kInit}); }
  eng::DriverStatus config(eng::OutputFormat& format) override {
    Recorded r{.op = Op::kConfig,
               .asked_channels = format.channels,
               .asked_rate = format.sample_rate,
               .asked_depth = format.bit_depth};
    if (channels) format.channels = channels;
    if (rate) format.sample_rate = rate;
    if (depth) format.bit_depth = depth;
    r.channels = format.channels;
    r.rate = format.sample_rate;
    r.depth = format.bit_depth;
    return record(std::move(r));
  }
  eng::DriverStatus play(const eng::PlayRequest& request) override {
    Recorded r{.op = Op::kPlay, .count = request.sample_count};
    r.quantize_mode = request.quantize_mode;
    r.has_stats = request.stats != nullptr;
    for (int c = 0; c < 2; ++c) r.pointer[c] = request.samples[c];
    if (request.samples[0])
      r.left.assign(request.samples[0], request.samples[0] + request.sample_count);
    if (request.samples[1])
      r.right.assign(request.samples[1], request.samples[1] + request.sample_count);
    return record(std::move(r));
  }
  eng::DriverStatus stop(bool discard) override {
    return record({.op = Op::kStop, .discard = discard});
  }
  eng::DriverStatus finish() override { return record({.op = Op::kFinish}); }

  std::vector<Recorded> of(Op op) const {
    const std::lock_guard lock(mutex_);
    std::vector<Recorded> found;
    for (const auto& r : requests_)
      if (r.op == op) found.push_back(r);
    return found;
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return requests_.size();
  }
  std::int64_t played_samples() const {
    std::int64_t total = 0;
    for (const auto& play : of(Op::kPlay)) total += play.count;
    return total;
  }

 private:
  eng::DriverStatus record(Recorded r) {
    r.when = Clock::now();
    const std::lock_guard lock(mutex_);
    const bool fails = failing == r.op;
    requests_.push_back(std::move(r));
    return fails ? eng::DriverStatus::failure(kRefusal) : eng::DriverStatus::success();
  }

  mutable std::mutex mutex_;
  std::vector<Recorded> requests_;
};

// A Player as play_session leaves it once the driver is made, the driver a recording one.
class DirectPlayer : public ::testing::Test {
 protected:
  DirectPlayer() {
    auto owned = std::make_unique<RecordingDriver>();
    driver = owned.get();
    player.output.driver = std::move(owned);
    player.output.path = "recorder";
  }
  std::string err() const { return around.sink.err(); }

  Surroundings around;
  eng::Player player{around.environment()};
  RecordingDriver* driver = nullptr;
};

struct Block {
  mad_header header;
  mad_pcm pcm;
};

// One decoded frame as libmad hands it over: a ramp in the first channel and its
// negation in the second, so that a swapped or duplicated channel shows.
std::unique_ptr<Block> make_block(unsigned rate, int channels, int length, mad_mode mode,
                                  unsigned header_rate = 0) {
  auto b = std::make_unique<Block>();
  mad_header_init(&b->header);
  b->header.layer = MAD_LAYER_III;
  b->header.mode = mode;
  b->header.bitrate = 128000;
  b->header.samplerate = header_rate ? header_rate : rate;
  mad_timer_set(&b->header.duration, 0, unsigned(length), rate);
  b->pcm.samplerate = rate;
  b->pcm.channels = static_cast<unsigned short>(channels);
  b->pcm.length = static_cast<unsigned short>(length);
  for (int i = 0; i < length; ++i) {
    b->pcm.samples[0][i] = fixed_t((i % 200) * (eng::kFixedOne / 400));
    b->pcm.samples[1][i] = -b->pcm.samples[0][i];
  }
  return b;
}

// =======================================================================================
// Xing header

TEST(XingHeader, FrameCountGivesTheTotalTimeAndTheXingFrameIsNeitherPlayedNorCounted) {
  const std::string vbr = media("vbr44.mp3");
  const auto bytes = read_file(vbr);
  const auto frames = mpeg_frames(bytes);
  ASSERT_GT(frames.size(), 50u);

  // The header sits after the side information of the first frame.
  const std::string magic = "Xing";
  const auto found = std::search(bytes.begin(), bytes.begin() + long(frames[0].length),
                                 magic.begin(), magic.end());
  ASSERT_NE(found, bytes.begin() + long(frames[0].length)) << "lame wrote no Xing frame";
  const std::size_t xing = std::size_t(found - bytes.begin());
  ASSERT_TRUE(be32(bytes, xing + 4) & 0x1) << "no frame count in the Xing header";
  const std::uint32_t xing_frames = be32(bytes, xing + 8);

  // The same stream with the magic spoiled: every frame is an ordinary frame.
  auto spoiled_bytes = bytes;
  spoiled_bytes[xing + 3] = 'h';
  const std::string spoiled = scratch("spoiled-xing.mp3");
  write_file(spoiled, spoiled_bytes);

  const Converted with_xing = convert({}, {vbr});
  ASSERT_EQ(with_xing.run.status, 0) << with_xing.run.err;
  const Converted plain = convert({}, {spoiled});
  ASSERT_EQ(plain.run.status, 0) << plain.run.err;

  const eng::PlayerState& told = with_xing.state();
  EXPECT_EQ(published(told.total_time), std::int32_t(std::uint64_t(xing_frames) * kFrame / 44100));
  EXPECT_GT(published(told.total_time), 0);
  EXPECT_EQ(published(told.total_bytes), std::int32_t(bytes.size() - frames[0].length));
  EXPECT_EQ(published(plain.state().total_time), 0) << "no Xing header, no total time";
  EXPECT_EQ(published(plain.state().total_bytes), std::int32_t(bytes.size()));

  EXPECT_EQ(published(plain.state().play_framecount), std::int32_t(frames.size()));
  EXPECT_EQ(published(told.play_framecount), std::int32_t(frames.size()) - 1);
  EXPECT_EQ(published(told.absolute_framecount), std::int32_t(frames.size()) - 1);
  EXPECT_EQ(summary_of(with_xing.run.err).frames, frames.size() - 1);

  // Played as an ordinary frame, the Xing frame is one frame of silence in front of
  // exactly the same audio.
  ASSERT_EQ(plain.audio.frames(), with_xing.audio.frames() + kFrame);
  EXPECT_TRUE(plain.audio.silent(0, kFrame));
  for (int c = 0; c < 2; ++c)
    EXPECT_EQ(
        first_difference(with_xing.audio, c, 0, with_xing.audio.frames(), plain.audio, c, kFrame),
        -1);
}

// =======================================================================================
// ID3 tags

struct TagCase {
  const char* name;
  std::size_t leading;  // ID3v2 tag before the first frame, 0 for none
  std::size_t inside;   // ID3v2 tag between two copies of the stream, 0 for none
  bool trailing_v1;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class Tags : public DirectPlayer, public ::testing::WithParamInterface<TagCase> {};

// Sizes past MPEG_BUFSZ make the skip span input refills.
INSTANTIATE_TEST_SUITE_P(
    Placements, Tags,
    ::testing::Values(TagCase{"leading", 1000, 0, false},
                      TagCase{"leading_larger_than_input_buffer", 60000, 0, false},
                      TagCase{"inside", 0, 1000, false},
                      TagCase{"inside_larger_than_input_buffer", 0, 60000, false},
                      TagCase{"trailing_v1", 0, 0, true}, TagCase{"everywhere", 2000, 3000, true}),
    CaseName());

TEST_P(Tags, AreSkippedAndLeaveTheirBytesOutOfTheTotal) {
  const TagCase& c = GetParam();
  const auto stream = read_file(media("stereo44.mp3"));
  const std::size_t stream_frames = mpeg_frames(stream).size();
  std::vector<std::uint8_t> file;
  if (c.leading) append(file, id3v2_tag(c.leading, "Leading"));
  append(file, stream);
  if (c.inside) {
    append(file, id3v2_tag(c.inside, "Inside"));
    append(file, stream);
  }
  if (c.trailing_v1) append(file, id3v1_tag("Trailing"));
  const std::string path = scratch(std::string(c.name) + ".mp3");
  write_file(path, file);

  ASSERT_EQ(eng::play_file(player, path.c_str()), 0) << err();

  const std::size_t tags = c.leading + c.inside + (c.trailing_v1 ? 128 : 0);
  const std::size_t copies = c.inside ? 2 : 1;
  EXPECT_EQ(player.stats.total_bytes, file.size() - tags);
  EXPECT_EQ(player.stats.play_framecount, copies * stream_frames);
  EXPECT_EQ(driver->played_samples(), std::int64_t(copies * stream_frames * kFrame));
  EXPECT_THAT(lines_with(err(), "error:"), ::testing::IsEmpty());
}

TEST(TagSkipping, LeadingTagIsNotPlayedAndThePublishedSizeExcludesIt) {
  const auto stream = read_file(media("stereo44.mp3"));
  auto file = id3v2_tag(4096, "Leading");
  append(file, stream);
  const std::string path = scratch("leading.mp3");
  write_file(path, file);

  const Converted c = convert({"-q"}, {path});
  ASSERT_EQ(c.run.status, 0) << c.run.err;
  EXPECT_EQ(published(c.state().total_bytes), std::int32_t(stream.size()));
  expect_same_audio(c.audio, reference("stereo44.mp3"), "tagged file");
}

// =======================================================================================
// CRC errors

struct CrcCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::size_t> bad;       // frames (from 0) whose CRC is spoiled
  std::vector<std::size_t> reported;  // frame numbers in the "error: frame N" messages
  std::vector<std::size_t> muted;
  bool ignored = false;  // -i: the CRC is not checked at all
};

void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class CrcErrors : public ::testing::TestWithParam<CrcCase> {};

// The number in a message is the file's frame count when the error is met: frame k is
// counted as k + 1 once its header is read.
INSTANTIATE_TEST_SUITE_P(
    Runs, CrcErrors,
    ::testing::Values(CrcCase{"one", {}, {10}, {11}, {}},
                      CrcCase{"two_in_a_row", {}, {10, 11}, {11, 12}, {11}},
                      CrcCase{"three_in_a_row", {}, {10, 11, 12}, {11, 12, 13}, {11, 12}},
                      CrcCase{"two_apart", {}, {10, 12}, {11, 13}, {}},
                      CrcCase{"ignored", {"-i"}, {10, 11}, {}, {}, true},
                      CrcCase{"very_quiet_still_mutes", {"-Q"}, {10, 11}, {}, {11}}),
    CaseName());

TEST_P(CrcErrors, SecondBadFrameInARowIsMutedAndEachIsReportedOnce) {
  const CrcCase& c = GetParam();
  auto bytes = read_file(media("crc44.mp3"));
  const auto frames = mpeg_frames(bytes);
  ASSERT_GT(frames.size(), 20u);
  for (std::size_t k : c.bad) {
    ASSERT_TRUE(frames[k].crc) << "lame -p wrote frame " << k << " without a CRC";
    bytes[frames[k].offset + 4] ^= 0xFF;  // the stored CRC word follows the header
  }
  const std::string path = scratch(std::string(c.name) + ".mp3");
  write_file(path, bytes);

  const Converted out = convert(c.options, {path});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  std::vector<std::string> expected_messages;
  for (std::size_t n : c.reported)
    expected_messages.push_back("error: frame " + std::to_string(n) + ": CRC check failed");
  EXPECT_EQ(lines_with(out.run.err, "error:"), expected_messages);

  const Audio& ref = reference("crc44.mp3");
  ASSERT_EQ(out.audio.frames(), ref.frames());
  ASSERT_EQ(out.audio.channels, 2);
  if (c.ignored) {
    expect_same_audio(out.audio, ref, "CRC not checked");
    return;
  }
  auto listed = [](const std::vector<std::size_t>& list, std::size_t k) {
    return std::find(list.begin(), list.end(), k) != list.end();
  };
  // Damage reaches from the first bad frame to the frame after the last, which still
  // overlaps its predecessor. Everything else is the plain decode, sample for sample.
  const std::size_t ringing = 512;  // synthesis hears the 16 slots before, 32 samples each
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const std::size_t at = k * kFrame;
    if (listed(c.muted, k)) {
      EXPECT_TRUE(out.audio.silent(at + ringing, kFrame - ringing)) << "frame " << k;
      EXPECT_GT(ref.rms(0, at + ringing, kFrame - ringing), 0.1) << "frame " << k;
    } else if (listed(c.bad, k)) {
      // Played as it is: libmad leaves a Layer III frame whose CRC fails undecoded, so
      // it carries the previous frame's subband samples once more.
      EXPECT_GT(out.audio.rms(0, at + ringing, kFrame - ringing), 0.1) << "frame " << k;
      for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(first_difference(out.audio, ch, at + ringing, kFrame - ringing, out.audio, ch,
                                   at - kFrame + ringing),
                  -1)
            << "frame " << k << " channel " << ch;
    } else if (k < c.bad.front() || k > c.bad.back() + 1) {
      for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(first_difference(out.audio, ch, at, kFrame, ref, ch, at), -1)
            << "frame " << k << " channel " << ch;
    }
  }
}

// =======================================================================================
// Channel selection

enum Content { kFirst, kSecond, kMix };

struct ChannelCase {
  const char* name;
  const char* medium;
  std::vector<std::string> options;
  std::vector<Content> channels;  // each output channel, from the stereo reference
  int dual_messages;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelSelection : public ::testing::TestWithParam<ChannelCase> {};

INSTANTIATE_TEST_SUITE_P(
    Selections, ChannelSelection,
    ::testing::Values(ChannelCase{"stereo_default", "stereo44.mp3", {}, {kFirst, kSecond}, 0},
                      ChannelCase{"stereo_left", "stereo44.mp3", {"-1"}, {kFirst}, 0},
                      ChannelCase{"stereo_right", "stereo44.mp3", {"-2"}, {kSecond}, 0},
                      ChannelCase{"stereo_mix", "stereo44.mp3", {"-m"}, {kMix}, 0},
                      ChannelCase{"stereo_forced", "stereo44.mp3", {"-S"}, {kFirst, kSecond}, 0},
                      ChannelCase{"mono_default", "mono44.mp3", {}, {kFirst}, 0},
                      ChannelCase{"mono_mix", "mono44.mp3", {"-m"}, {kFirst}, 0},
                      ChannelCase{"mono_left", "mono44.mp3", {"-1"}, {kFirst}, 0},
                      ChannelCase{"mono_right", "mono44.mp3", {"-2"}, {kFirst}, 0},
                      ChannelCase{"mono_as_stereo", "mono44.mp3", {"-S"}, {kFirst, kFirst}, 0},
                      ChannelCase{"dual_default", "dual44.mp2", {}, {kFirst}, 1},
                      ChannelCase{"dual_default_quiet", "dual44.mp2", {"-q"}, {kFirst}, 1},
                      ChannelCase{"dual_default_very_quiet", "dual44.mp2", {"-Q"}, {kFirst}, 0},
                      ChannelCase{"dual_left", "dual44.mp2", {"-1"}, {kFirst}, 0},
                      ChannelCase{"dual_right", "dual44.mp2", {"-2"}, {kSecond}, 0},
                      ChannelCase{"dual_mix", "dual44.mp2", {"-m"}, {kMix}, 0},
                      ChannelCase{"dual_both", "dual44.mp2", {"-S"}, {kFirst, kSecond}, 0}),
    CaseName());

TEST_P(ChannelSelection, WritesTheSelectedChannels) {
  const ChannelCase& c = GetParam();
  const bool mono_source = std::string(c.medium) == "mono44.mp3";
  // Both channels of the stream, as decoded without any selection.
  const Audio& ref = reference(
      c.medium, mono_source ? std::vector<std::string>{} : std::vector<std::string>{"-S"});
  const Converted out = convert(c.options, {media(c.medium)});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  ASSERT_EQ(out.audio.channels, int(c.channels.size()));
  ASSERT_EQ(out.audio.frames(), ref.frames());
  for (std::size_t ch = 0; ch < c.channels.size(); ++ch) {
    if (c.channels[ch] == kMix) {
      // Mixing happens before synthesis: the mean of the two channels, give or take the
      // rounding of either.
      int worst = 0;
      for (std::size_t f = 0; f < ref.frames(); ++f) {
        const double mean = (double(ref.at(f, 0)) + ref.at(f, 1)) / 2;
        worst = std::max(worst, int(std::lround(std::fabs(out.audio.at(f, int(ch)) - mean))));
      }
      EXPECT_LE(worst, 2);
      EXPECT_GT(out.audio.rms(int(ch), 0, out.audio.frames()), 0.1);
    } else {
      EXPECT_EQ(first_difference(out.audio, int(ch), 0, ref.frames(), ref,
                                 c.channels[ch] == kFirst ? 0 : 1, 0),
                -1)
          << "output channel " << ch;
    }
  }
  EXPECT_EQ(occurrences(out.run.err, "output: no channel selected for dual channel; using first"),
            c.dual_messages);
}

TEST(DualChannel, MessageComesOncePerSessionAcrossFiles) {
  const std::string dual = media("dual44.mp2");
  const Audio& ref = reference("dual44.mp2", {"-S"});
  const Converted out = convert({}, {dual, dual});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  EXPECT_EQ(occurrences(out.run.err, "no channel selected for dual channel"), 1) << out.run.err;
  ASSERT_EQ(out.audio.channels, 1);
  ASSERT_EQ(out.audio.frames(), 2 * ref.frames());
  EXPECT_EQ(first_difference(out.audio, 0, 0, ref.frames(), ref, 0, 0), -1);
  EXPECT_EQ(first_difference(out.audio, 0, ref.frames(), ref.frames(), ref, 0, 0), -1);
}

// =======================================================================================
// Start time: lead-in silence and skipping

struct LeadInCase {
  const char* name;
  const char* start;
  std::size_t silence;  // frames at 44100 Hz
};

void PrintTo(const LeadInCase& c, std::ostream* os) { *os << c.name; }

class LeadIn : public ::testing::TestWithParam<LeadInCase> {};

INSTANTIATE_TEST_SUITE_P(Starts, LeadIn,
                         ::testing::Values(LeadInCase{"two_seconds", "-2", 88200},
                                           LeadInCase{"half_second", "-0.5", 22050},
                                           LeadInCase{"third_of_a_second", "-1/3", 14700},
                                           LeadInCase{"ten_milliseconds", "-0.01", 441}),
                         CaseName());

TEST_P(LeadIn, NegativeStartPlaysExactlyThatMuchSilenceFirst) {
  const LeadInCase& c = GetParam();
  const Audio& ref = reference("stereo44.mp3");
  const Converted out = convert({"-s", c.start}, {media("stereo44.mp3")});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  ASSERT_EQ(out.audio.rate, 44100);
  ASSERT_EQ(out.audio.frames(), c.silence + ref.frames());
  EXPECT_TRUE(out.audio.silent(0, c.silence));
  for (int ch = 0; ch < 2; ++ch)
    EXPECT_EQ(first_difference(out.audio, ch, c.silence, ref.frames(), ref, ch, 0), -1);
}

struct SilenceCase {
  const char* name;
  std::int32_t driver_rate, driver_channels;
  long numerator, denominator;  // seconds of lead-in; negative as -s gives it
  std::int32_t block;           // samples of every request but the last
  std::int64_t samples;         // in all
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class Silence : public DirectPlayer, public ::testing::WithParamInterface<SilenceCase> {};

INSTANTIATE_TEST_SUITE_P(
    Drivers, Silence,
    ::testing::Values(SilenceCase{"cd_rate", 44100, 2, -2, 1, 3456, 88200},
                      SilenceCase{"fixed_at_48000", 48000, 2, -2, 1, 3456, 96000},
                      SilenceCase{"mono_8000", 8000, 1, -1, 1, 3456, 8000},
                      // Rates outside libmad's own timer units, short blocks included.
                      SilenceCase{"slow_device", 2000, 2, -3, 2, 2000, 3000},
                      SilenceCase{"device_at_96000", 96000, 2, -2, 1, 3456, 192000},
                      SilenceCase{"positive_duration", 44100, 2, 1, 2, 3456, 22050}),
    CaseName());

TEST_P(Silence, ComesInBlocksOfAtMost3456SamplesAtTheDriversRate) {
  const SilenceCase& c = GetParam();
  driver->rate = c.driver_rate;
  driver->channels = c.driver_channels;
  player.output.quantize_mode = eng::kQuantizeRound;  // as with -d
  mad_timer_t duration;
  mad_timer_set(&duration, 0, std::labs(c.numerator), unsigned(c.denominator));
  if (c.numerator < 0) mad_timer_negate(&duration);
  player.stats.global_timer = duration;

  ASSERT_EQ(eng::play_silence(player, duration, "lead-in"), 0) << err();

  const auto configs = driver->of(Op::kConfig);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].asked_channels, 2);
  EXPECT_EQ(configs[0].asked_rate, 44100);
  EXPECT_EQ(player.output.rate_in, unsigned(c.driver_rate));
  EXPECT_EQ(player.output.rate_out, unsigned(c.driver_rate));
  EXPECT_EQ(player.output.channels_in, c.driver_channels);
  EXPECT_EQ(player.output.channels_out, c.driver_channels);

  const auto plays = driver->of(Op::kPlay);
  ASSERT_FALSE(plays.empty());
  std::int64_t total = 0;
  for (std::size_t i = 0; i < plays.size(); ++i) {
    const auto& play = plays[i];
    if (i + 1 < plays.size()) {
      EXPECT_EQ(play.count, c.block) << "request " << i;
    } else {
      EXPECT_LE(play.count, c.block) << "last request";
    }
    EXPECT_GT(play.count, 0);
    EXPECT_EQ(play.pointer[1] != nullptr, c.driver_channels == 2);
    EXPECT_TRUE(std::all_of(play.left.begin(), play.left.end(), [](fixed_t x) { return x == 0; }));
    EXPECT_TRUE(
        std::all_of(play.right.begin(), play.right.end(), [](fixed_t x) { return x == 0; }));
    EXPECT_TRUE(play.has_stats);
    EXPECT_EQ(play.quantize_mode, 0);
    total += play.count;
  }
  EXPECT_EQ(total, c.samples);
  // The global timer counts the lead-in: from the negative start up to zero.
  if (c.numerator < 0) {
    EXPECT_EQ(mad_timer_sign(player.stats.global_timer), 0);
  }
}

// A real driver that fails: the full disk is met within the lead-in's first writes.
TEST(LeadInFailure, FullDiskFailsTheSessionBeforeAnyFileIsPlayed) {
  TestPlayer player;
  const RunResult run =
      player.run({"raved3", "-s", "-2", "-o", "wav:/dev/full", media("stereo44.mp3")});
  EXPECT_EQ(run.status, 4) << describe(run);
  // Said when the first write fails (finishing the file fails after it too).
  const auto said = lines_with(run.err, "audio: ");
  ASSERT_FALSE(said.empty()) << run.err;
  EXPECT_EQ(said.front(), "audio: /dev/full: fwrite: No space left on device");
  EXPECT_THAT(run.err, Not(HasSubstr("frames decoded")));
  EXPECT_EQ(published(player.state().play_framecount), 0);
  EXPECT_EQ(player.result().outcome, Outcome::kOutputFailed);
  EXPECT_EQ(player.result().text, "/dev/full: fwrite: No space left on device");
}

// A driver that refuses the format or a block: the routine ends at once, says what the
// driver said, and the session's result is that failure.
struct DriverFailureCase {
  const char* name;
  Op failing;
  bool lead_in;  // play_silence, else on_output of one frame
  const char* id;
};

void PrintTo(const DriverFailureCase& c, std::ostream* os) { *os << c.name; }

class DriverFailure : public DirectPlayer,
                      public ::testing::WithParamInterface<DriverFailureCase> {};

INSTANTIATE_TEST_SUITE_P(
    Refusals, DriverFailure,
    ::testing::Values(DriverFailureCase{"lead_in_format", Op::kConfig, true, "audio"},
                      DriverFailureCase{"lead_in_block", Op::kPlay, true, "audio"},
                      DriverFailureCase{"frame_format", Op::kConfig, false, "output"},
                      DriverFailureCase{"frame_block", Op::kPlay, false, "output"}),
    CaseName());

TEST_P(DriverFailure, EndsTheRoutineWithTheDriversTextAsTheSessionsResult) {
  const DriverFailureCase& c = GetParam();
  driver->failing = c.failing;
  bool failed = false;
  if (c.lead_in) {
    mad_timer_t second;
    mad_timer_set(&second, 1, 0, 1);
    failed = eng::play_silence(player, second, "lead-in") == -1;
  } else {
    const auto block = make_block(44100, 2, 1152, MAD_MODE_STEREO);
    failed = eng::on_output(player, block->header, block->pcm) == MAD_FLOW_BREAK;
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(lines_of(err()), std::vector<std::string>{std::string(c.id) + ": " + kRefusal});
  EXPECT_EQ(driver->of(Op::kPlay).size(), c.failing == Op::kPlay ? 1u : 0u);
  EXPECT_EQ(player.stats.play_framecount, 0u);
  EXPECT_EQ(mad_timer_sign(player.stats.play_timer), 0);
  EXPECT_EQ(player.result.outcome, Outcome::kOutputFailed);
  EXPECT_EQ(player.result.text, kRefusal);
}

struct WindowCase {
  const char* name;
  std::vector<std::string> options;
  int files;   // operands: one or two 2 s Layer II files
  long start;  // samples of -s, 0 for none
  long time;   // samples of -t, 0 for none
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class PlayWindow : public ::testing::TestWithParam<WindowCase> {};

// Layer II keeps no bit reservoir, so the first frame played after a skip decodes as in
// the plain decode and the window can be measured to the frame.
INSTANTIATE_TEST_SUITE_P(
    Windows, PlayWindow,
    ::testing::Values(WindowCase{"start_at_one_second", {"-s", "1"}, 1, 44100, 0},
                      WindowCase{"start_past_the_first_file", {"-s", "3"}, 2, 132300, 0},
                      WindowCase{"stop_after_one_second", {"-t", "1"}, 1, 0, 44100},
                      WindowCase{"stop_ends_the_play_list", {"-t", "1"}, 2, 0, 44100},
                      WindowCase{"start_and_stop", {"-s", "0.5", "-t", "1"}, 1, 22050, 44100}),
    CaseName());

TEST_P(PlayWindow, StartCutsTheBeginningAndTimeCutsTheEndWithinAFrame) {
  const WindowCase& c = GetParam();
  std::vector<std::string> operands{media("stereo44.mp2")};
  Audio plain = reference("stereo44.mp2");  // the operands decoded one after the other
  if (c.files > 1) {
    operands.push_back(media("other44.mp2"));
    const Audio& second = reference("other44.mp2");
    plain.samples.insert(plain.samples.end(), second.samples.begin(), second.samples.end());
  }
  const Converted out = convert(c.options, operands);
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  ASSERT_GE(out.audio.frames(), 2 * kFrame);

  // Where the output begins in the plain decode: its second frame is matched (the first
  // lacks the synthesis history of the frames skipped before it).
  long skipped = -1;
  for (std::size_t k = 0; skipped < 0 && (k + 2) * kFrame <= plain.frames(); ++k)
    if (first_difference(out.audio, 0, kFrame, kFrame, plain, 0, (k + 1) * kFrame) == -1 &&
        first_difference(out.audio, 1, kFrame, kFrame, plain, 1, (k + 1) * kFrame) == -1)
      skipped = long(k * kFrame);
  ASSERT_GE(skipped, 0) << "the output is not a stretch of the plain decode";
  const long frame = long(kFrame);
  // Frames are skipped while they end before the start time: the first one played holds it.
  EXPECT_GT(skipped, c.start - frame);
  EXPECT_LE(skipped, c.start);
  if (c.start == 0) {
    for (int ch = 0; ch < 2; ++ch)
      EXPECT_EQ(first_difference(out.audio, ch, 0, kFrame, plain, ch, 0), -1);
  }
  const std::size_t rest = out.audio.frames() - kFrame;
  for (int ch = 0; ch < 2; ++ch)
    EXPECT_EQ(
        first_difference(out.audio, ch, kFrame, rest, plain, ch, std::size_t(skipped) + kFrame),
        -1);

  const long played = long(out.audio.frames());
  if (c.time == 0) {
    EXPECT_EQ(played, long(plain.frames()) - skipped) << "plays on to the end";
  } else {
    // A frame that begins before the stop time is played whole; the next is not.
    EXPECT_GE(played, c.time);
    EXPECT_LT(played, c.time + frame);
  }
  if (c.files > 1 && c.time != 0) {
    EXPECT_EQ(occurrences(out.run.err, ">> "), 1) << "the second file never starts";
  }
}

// =======================================================================================
// Fade-in and gain

TEST(FadeIn, RampsFromSilenceToFullLevelOverTheFadeTime) {
  const Audio& ref = reference("fade44.mp3");
  const Converted out = convert({"--fade-in=1"}, {media("fade44.mp3")});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  ASSERT_EQ(out.audio.frames(), ref.frames());
  const std::size_t tenth = 4410;

  EXPECT_LT(out.audio.rms(0, 0, tenth), 0.15 * ref.rms(0, 0, tenth));
  // The gain grows linearly: its RMS over a window is about its value in the middle.
  double previous = 0;
  for (int w = 1; w < 10; ++w) {
    const double ratio =
        out.audio.rms(0, std::size_t(w) * tenth, tenth) / ref.rms(0, std::size_t(w) * tenth, tenth);
    EXPECT_NEAR(ratio, (w + 0.5) / 10, 0.05) << "window " << w;
    EXPECT_GT(ratio, previous) << "window " << w;
    previous = ratio;
  }
  // Past the frame where the fade ends (and the one after, which still hears it through
  // the synthesis filter) the audio is untouched.
  const std::size_t untouched = (44100 / kFrame + 2) * kFrame;
  EXPECT_EQ(first_difference(out.audio, 0, untouched, ref.frames() - untouched, ref, 0, untouched),
            -1);
}

TEST(FadeIn, GainIsAppliedBeforeTheFade) {
  const Audio& ref = reference("fade44.mp3");
  const Converted out = convert({"--fade-in=1", "-a", "-6"}, {media("fade44.mp3")});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  const std::size_t tenth = 4410;
  EXPECT_NEAR(out.audio.rms(0, 5 * tenth, tenth) / ref.rms(0, 5 * tenth, tenth), 0.55 * 0.501,
              0.04);
  EXPECT_NEAR(out.audio.rms(0, 20 * tenth, 5 * tenth) / ref.rms(0, 20 * tenth, 5 * tenth), 0.501,
              0.01);
}

struct ShortFadeCase {
  const char* name;
  const char* time;
  bool untouched;  // shorter than one subband slot (32 samples): nothing to ramp
};

void PrintTo(const ShortFadeCase& c, std::ostream* os) { *os << c.name; }

class ShortFade : public ::testing::TestWithParam<ShortFadeCase> {};

INSTANTIATE_TEST_SUITE_P(Times, ShortFade,
                         ::testing::Values(ShortFadeCase{"below_one_sample", "1/100000", true},
                                           ShortFadeCase{"one_sample", "1/44100", true},
                                           ShortFadeCase{"four_samples", "0:00.0001", true},
                                           ShortFadeCase{"thirty_samples", "0.0007", true},
                                           ShortFadeCase{"forty_four_samples", "0.001", false}),
                         CaseName());

TEST_P(ShortFade, VeryShortFadePlaysTheWholeFile) {
  const ShortFadeCase& c = GetParam();
  const Audio& ref = reference("fade44.mp3");
  const Converted out = convert({std::string("--fade-in=") + c.time}, {media("fade44.mp3")});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  ASSERT_EQ(out.audio.frames(), ref.frames());
  if (c.untouched) {
    expect_same_audio(out.audio, ref, c.name);
  } else {  // one slot ramped: the file is itself from the next frame but one
    const std::size_t later = 2 * kFrame;
    EXPECT_EQ(first_difference(out.audio, 0, later, ref.frames() - later, ref, 0, later), -1);
  }
}

TEST(Gain, MinusSixDecibelsHalvesTheLevel) {
  const Audio& ref = reference("stereo44.mp3");
  const Converted out = convert({"-a", "-6"}, {media("stereo44.mp3")});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  ASSERT_EQ(out.audio.frames(), ref.frames());
  for (int ch = 0; ch < 2; ++ch)
    EXPECT_NEAR(out.audio.rms(ch, 0, ref.frames()) / ref.rms(ch, 0, ref.frames()), 0.5012, 0.01);
  const Summary plain = summary_of(convert({}, {media("stereo44.mp3")}).run.err);
  const Summary quieter = summary_of(out.run.err);
  ASSERT_TRUE(plain.found && quieter.found);
  EXPECT_NEAR(std::stod(quieter.decibels) - std::stod(plain.decibels), -6.0, 0.15);
}

// =======================================================================================
// Summary line

TEST(SummaryLine, ReportsFramesTimePeakAndClippingOfAKnownTone) {
  const Audio& ref = reference("stereo44.mp3");
  const Converted out = convert({}, {media("stereo44.mp3")});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  const Summary s = summary_of(out.run.err);
  ASSERT_TRUE(s.found) << out.run.err;
  EXPECT_EQ(s.frames, ref.frames() / kFrame);
  const double seconds = double(ref.frames()) / 44100;
  EXPECT_LE(s.seconds, seconds);
  EXPECT_GT(s.seconds, seconds - 0.1);
  EXPECT_NEAR(std::stod(s.decibels), -6.0, 0.5) << "the tone's amplitude is one half";
  EXPECT_EQ(s.clipped, 0u);
  EXPECT_EQ(occurrences(out.run.err, "frames decoded"), 1);
}

TEST(SummaryLine, CountsClippedSamplesAndThePeakBeyondFullScale) {
  const Converted out = convert({"-a", "+12"}, {media("stereo44.mp3")});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  const Summary s = summary_of(out.run.err);
  ASSERT_TRUE(s.found) << out.run.err;
  EXPECT_GT(s.clipped, 1000u);
  EXPECT_NEAR(std::stod(s.decibels), +6.0, 0.5) << "a half-scale tone amplified four times";
  EXPECT_EQ(*std::max_element(out.audio.samples.begin(), out.audio.samples.end()), 32767);
  EXPECT_EQ(*std::min_element(out.audio.samples.begin(), out.audio.samples.end()), -32768);
}

TEST(SummaryLine, QuietSuppressesIt) {
  const Converted out = convert({"-q"}, {media("stereo44.mp3")});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  EXPECT_THAT(out.run.err, Not(HasSubstr("frames decoded")));
  EXPECT_EQ(out.audio.frames(), reference("stereo44.mp3").frames());
}

// =======================================================================================
// Output format negotiation, straight through on_output

enum Second { kNone, kSame, kOwn };

const mad_mode kStereo = MAD_MODE_STEREO, kMono = MAD_MODE_SINGLE_CHANNEL,
               kDual = MAD_MODE_DUAL_CHANNEL;

struct FormatCase {
  const char* name;
  struct {
    unsigned rate;
    int channels, length;
    mad_mode mode;
  } pcm;
  struct {
    int select = eng::CHANNEL_DEFAULT, verbosity = 0, depth_in = 0;
    unsigned header_rate = 0;  // 0: the PCM's rate; else decoding at half rate
  } player;
  struct {
    std::int32_t channels = 0, rate = 0;  // 0: as asked
  } driver;
  struct {
    mad_flow flow = MAD_FLOW_CONTINUE;
    Second second = kOwn;
    std::int32_t min_count = 0, max_count = 0;  // samples in the play request; 0: the PCM's
    bool first_is_right = false;                // the first channel sent is the PCM's second
  } expect;
  std::vector<std::string> messages;  // the "output:" lines, in order
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class OutputFormat : public DirectPlayer, public ::testing::WithParamInterface<FormatCase> {};

const auto kBreak = MAD_FLOW_BREAK;

INSTANTIATE_TEST_SUITE_P(
    Negotiations, OutputFormat,
    ::testing::Values(
        FormatCase{"as_asked", {44100, 2, 1152, kStereo}, {}, {}, {}, {}},
        FormatCase{"mono_forced_to_stereo",
                   {44100, 1, 1152, kMono},
                   {},
                   {2, 0},
                   {.second = kSame},
                   {"output: mono output not available; forcing stereo"}},
        FormatCase{"stereo_forced_to_mono",
                   {44100, 2, 1152, kStereo},
                   {},
                   {1, 0},
                   {.second = kNone},
                   {"output: stereo output not available; using first channel (use -m to mix)"}},
        FormatCase{"mono_as_stereo",
                   {44100, 1, 1152, kMono},
                   {.select = eng::CHANNEL_STEREO},
                   {},
                   {.second = kSame},
                   {}},
        FormatCase{"left_only",
                   {44100, 2, 1152, kStereo},
                   {.select = eng::CHANNEL_LEFT},
                   {},
                   {.second = kNone},
                   {}},
        FormatCase{"right_only",
                   {44100, 2, 1152, kStereo},
                   {.select = eng::CHANNEL_RIGHT},
                   {},
                   {.second = kNone, .first_is_right = true},
                   {}},
        FormatCase{"dual_first_channel",
                   {44100, 2, 1152, kDual},
                   {},
                   {},
                   {.second = kNone},
                   {"output: no channel selected for dual channel; using first"}},
        FormatCase{"dual_very_quiet",
                   {44100, 2, 1152, kDual},
                   {.verbosity = -2},
                   {},
                   {.second = kNone},
                   {}},
        FormatCase{"near_rate_below",
                   {48000, 2, 1152, kStereo},
                   {},
                   {0, 45121},
                   {},
                   {"output: sample frequency 48000 Hz not available; closest 45121 Hz"}},
        FormatCase{"near_rate_above",
                   {48000, 2, 1152, kStereo},
                   {},
                   {0, 50879},
                   {},
                   {"output: sample frequency 48000 Hz not available; closest 50879 Hz"}},
        FormatCase{"six_percent_below",
                   {48000, 2, 1152, kStereo},
                   {},
                   {0, 45120},
                   {.flow = kBreak},
                   {"output: sample frequency 48000 Hz not available; closest 45120 Hz",
                    "output: cannot resample 48000 Hz to 45120 Hz"}},
        FormatCase{"six_percent_above",
                   {48000, 2, 1152, kStereo},
                   {},
                   {0, 50880},
                   {.flow = kBreak},
                   {"output: sample frequency 48000 Hz not available; closest 50880 Hz",
                    "output: cannot resample 48000 Hz to 50880 Hz"}},
        FormatCase{"unsupported_rate",
                   {7000, 2, 1152, kStereo},
                   {},
                   {0, 44100},
                   {.flow = kBreak},
                   {"output: sample frequency 7000 Hz not available; closest 44100 Hz",
                    "output: cannot resample 7000 Hz to 44100 Hz"}},
        FormatCase{"double_rate",
                   {22050, 2, 576, kStereo},
                   {},
                   {0, 44100},
                   {.min_count = 1150, .max_count = 1153},
                   {"output: sample frequency 22050 Hz not available; closest 44100 Hz",
                    "output: resampling 22050 Hz to 44100 Hz"}},
        FormatCase{"six_times_a_full_frame",
                   {8000, 2, 1152, kStereo},
                   {},
                   {0, 48000},
                   {.min_count = 6906, .max_count = 6913},
                   {"output: sample frequency 8000 Hz not available; closest 48000 Hz",
                    "output: resampling 8000 Hz to 48000 Hz"}},
        FormatCase{"six_times_mono_forced_to_stereo",
                   {8000, 1, 576, kMono},
                   {},
                   {2, 48000},
                   {.second = kSame, .min_count = 3450, .max_count = 3457},
                   {"output: mono output not available; forcing stereo",
                    "output: sample frequency 8000 Hz not available; closest 48000 Hz",
                    "output: resampling 8000 Hz to 48000 Hz"}},
        FormatCase{"down_to_a_sixth",
                   {48000, 2, 1152, kStereo},
                   {},
                   {0, 8000},
                   {.min_count = 191, .max_count = 193},
                   {"output: sample frequency 48000 Hz not available; closest 8000 Hz",
                    "output: resampling 48000 Hz to 8000 Hz"}},
        FormatCase{"quiet_keeps_warnings",
                   {22050, 2, 576, kStereo},
                   {.verbosity = -1},
                   {0, 44100},
                   {.min_count = 1150, .max_count = 1153},
                   {"output: resampling 22050 Hz to 44100 Hz"}},
        FormatCase{"very_quiet_says_nothing",
                   {22050, 2, 576, kStereo},
                   {.verbosity = -2, .depth_in = 12},
                   {1, 44100},
                   {.second = kNone, .min_count = 1150, .max_count = 1153},
                   {}},
        FormatCase{"depth_refused",
                   {44100, 2, 1152, kStereo},
                   {.depth_in = 12},
                   {},
                   {},
                   {"output: bit depth 12 not available; using 16"}},
        FormatCase{"half_rate_decoding_verbose",
                   {22050, 2, 576, kStereo},
                   {.verbosity = 1, .header_rate = 44100},
                   {},
                   {},
                   {"output: using output sample frequency 22050 Hz"}}),
    CaseName());

TEST_P(OutputFormat, NegotiatesWithTheDriverAndSaysWhatItSubstitutes) {
  const FormatCase& c = GetParam();
  driver->channels = c.driver.channels;
  driver->rate = c.driver.rate;
  player.verbosity = c.player.verbosity;
  player.output.select = c.player.select;
  player.output.depth_in = c.player.depth_in;
  const auto block =
      make_block(c.pcm.rate, c.pcm.channels, c.pcm.length, c.pcm.mode, c.player.header_rate);

  const mad_flow flow = eng::on_output(player, block->header, block->pcm);

  EXPECT_EQ(flow, c.expect.flow);
  EXPECT_EQ(lines_with(err(), "output: "), c.messages) << err();
  const auto configs = driver->of(Op::kConfig);
  ASSERT_EQ(configs.size(), 1u);
  const int select = c.player.select;
  const bool one_channel = c.pcm.channels == 1
                               ? select != eng::CHANNEL_STEREO
                               : select == eng::CHANNEL_LEFT || select == eng::CHANNEL_RIGHT ||
                                     (c.pcm.mode == kDual && select == eng::CHANNEL_DEFAULT);
  EXPECT_EQ(configs[0].asked_channels, one_channel ? 1 : 2);
  EXPECT_EQ(configs[0].asked_rate, std::int32_t(c.pcm.rate));
  EXPECT_EQ(configs[0].asked_depth, c.player.depth_in);
  // The dual-channel choice is made once, whatever is said about it.
  if (c.pcm.mode == kDual && select == eng::CHANNEL_DEFAULT) {
    EXPECT_EQ(player.output.select, eng::CHANNEL_FIRST);
  }

  const auto plays = driver->of(Op::kPlay);
  if (c.expect.flow != MAD_FLOW_CONTINUE) {
    EXPECT_TRUE(plays.empty());
    EXPECT_TRUE(player.output.resample_buffer.empty()) << "kept for rates it cannot serve";
    EXPECT_EQ(player.stats.play_framecount, 0u);
    return;
  }
  ASSERT_EQ(plays.size(), 1u);
  const auto& play = plays[0];
  const bool resampled = c.expect.min_count != 0;
  EXPECT_GE(play.count, resampled ? c.expect.min_count : c.pcm.length);
  EXPECT_LE(play.count, resampled ? c.expect.max_count : c.pcm.length);
  EXPECT_EQ(player.stats.play_framecount, 1u);
  EXPECT_EQ(player.output.resample_buffer.empty(), !resampled);
  switch (c.expect.second) {
    case kNone: EXPECT_EQ(play.pointer[1], nullptr); break;
    case kSame: EXPECT_EQ(play.pointer[1], play.pointer[0]); break;
    case kOwn:
      EXPECT_NE(play.pointer[1], nullptr);
      EXPECT_NE(play.pointer[1], play.pointer[0]);
      break;
  }
  if (!resampled) {
    // Unresampled blocks go to the driver as libmad left them.
    EXPECT_EQ(play.pointer[0], block->pcm.samples[c.expect.first_is_right ? 1 : 0]);
    if (c.expect.second == kOwn) {
      EXPECT_EQ(play.pointer[1], block->pcm.samples[1]);
    }
  } else {
    // Resampled blocks stay within the ramp's range, channel by channel.
    const auto [lo, hi] = std::minmax_element(play.left.begin(), play.left.end());
    EXPECT_GE(*lo, 0);
    EXPECT_LE(*hi, block->pcm.samples[0][199]);
    if (c.expect.second == kOwn) {
      const auto [rlo, rhi] = std::minmax_element(play.right.begin(), play.right.end());
      EXPECT_LE(*rhi, 0);
      EXPECT_GE(*rlo, block->pcm.samples[1][199]);
    }
  }
}

using OutputNegotiation = DirectPlayer;

TEST_F(OutputNegotiation, ReconfiguresOnlyWhenTheStreamChangesAndResamplesOnlyWhileNeeded) {
  driver->rate = 44100;  // a driver fixed at one rate, like a WAV file
  const auto cd = make_block(44100, 2, 1152, kStereo);
  const auto half = make_block(22050, 2, 576, kStereo);
  EXPECT_EQ(eng::on_output(player, cd->header, cd->pcm), MAD_FLOW_CONTINUE);
  EXPECT_EQ(eng::on_output(player, cd->header, cd->pcm), MAD_FLOW_CONTINUE);
  EXPECT_EQ(driver->of(Op::kConfig).size(), 1u);
  EXPECT_TRUE(player.output.resample_buffer.empty());

  EXPECT_EQ(eng::on_output(player, half->header, half->pcm), MAD_FLOW_CONTINUE);
  EXPECT_EQ(eng::on_output(player, half->header, half->pcm), MAD_FLOW_CONTINUE);
  EXPECT_EQ(driver->of(Op::kConfig).size(), 2u);
  EXPECT_FALSE(player.output.resample_buffer.empty());

  EXPECT_EQ(eng::on_output(player, cd->header, cd->pcm), MAD_FLOW_CONTINUE);
  EXPECT_EQ(driver->of(Op::kConfig).size(), 3u);
  EXPECT_TRUE(player.output.resample_buffer.empty());

  const auto plays = driver->of(Op::kPlay);
  ASSERT_EQ(plays.size(), 5u);
  EXPECT_EQ(plays[0].count, 1152);
  EXPECT_EQ(plays[4].count, 1152);
  // Resampled blocks hold twice their input. The first of a run stops at its last input
  // sample: what lies between that and the next block's first comes with the next block.
  EXPECT_EQ(plays[2].count, (576 - 1) * 2);
  EXPECT_EQ(plays[3].count, 576 * 2);
  EXPECT_EQ(player.stats.play_framecount, 5u);
  EXPECT_EQ(occurrences(err(), "resampling 22050 Hz to 44100 Hz"), 1);
}

TEST_F(OutputNegotiation, DualChannelMessageComesOnceAndTheChoiceSticks) {
  const auto dual = make_block(44100, 2, 1152, kDual);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(eng::on_output(player, dual->header, dual->pcm), MAD_FLOW_CONTINUE);
  EXPECT_EQ(occurrences(err(), "no channel selected for dual channel; using first"), 1);
  EXPECT_EQ(player.output.select, eng::CHANNEL_FIRST);
  for (const auto& play : driver->of(Op::kPlay)) {
    EXPECT_EQ(play.pointer[0], dual->pcm.samples[0]);
    EXPECT_EQ(play.pointer[1], nullptr);
  }
}

// =======================================================================================
// Resampling in a session whose WAV file has its format fixed by the first operand

struct ResampleCase {
  const char* name;
  const char* first;
  const char* second;
  int rate;     // the file's rate, the first operand's
  double tone;  // the second operand's frequency
  bool mono_second;
};

void PrintTo(const ResampleCase& c, std::ostream* os) { *os << c.name; }

class Resampling : public ::testing::TestWithParam<ResampleCase> {};

INSTANTIATE_TEST_SUITE_P(
    Sessions, Resampling,
    ::testing::Values(
        ResampleCase{"half_rate_up", "stereo44.mp3", "rate22.mp3", 44100, 1000, false},
        ResampleCase{"mpeg25_8000_up_to_48000", "rate48.mp3", "rate8.mp3", 48000, 500, false},
        ResampleCase{"mono_8000_up_to_stereo_48000", "rate48.mp3", "mono8.mp3", 48000, 500, true},
        ResampleCase{"down_to_8000", "rate8.mp3", "stereo44.mp3", 8000, 440, false}),
    CaseName());

TEST_P(Resampling, LaterOperandIsResampledToTheFilesRate) {
  const ResampleCase& c = GetParam();
  const Audio& first = reference(c.first);
  const Audio& second = reference(c.second);
  const int second_rate = second.rate;
  const Converted out = convert({}, {media(c.first), media(c.second)});
  ASSERT_EQ(out.run.status, 0) << out.run.err;
  ASSERT_EQ(out.audio.rate, c.rate);
  ASSERT_EQ(out.audio.channels, 2);

  const std::string rates = std::to_string(second_rate) + " Hz";
  EXPECT_EQ(
      occurrences(out.run.err, "output: sample frequency " + rates + " not available; closest " +
                                   std::to_string(c.rate) + " Hz"),
      1)
      << out.run.err;
  EXPECT_EQ(occurrences(out.run.err,
                        "output: resampling " + rates + " to " + std::to_string(c.rate) + " Hz"),
            1);
  EXPECT_EQ(occurrences(out.run.err, "output: mono output not available; forcing stereo"),
            c.mono_second ? 1 : 0);

  // The first operand is written as it decodes.
  ASSERT_GE(out.audio.frames(), first.frames());
  for (int ch = 0; ch < 2; ++ch)
    EXPECT_EQ(first_difference(out.audio, ch, 0, first.frames(), first, ch, 0), -1);

  // The second has its length scaled by the ratio of the rates, its tone unchanged.
  const double ratio = double(c.rate) / second_rate;
  const std::size_t rest = out.audio.frames() - first.frames();
  EXPECT_NEAR(double(rest), double(second.frames()) * ratio, ratio + 2);
  const std::size_t settled = first.frames() + rest / 4;
  EXPECT_NEAR(out.audio.frequency(0, settled, rest / 2), c.tone, c.tone * 0.02);
  EXPECT_GT(out.audio.rms(0, settled, rest / 2), 0.2);
  if (c.mono_second) {
    EXPECT_EQ(first_difference(out.audio, 1, first.frames(), rest, out.audio, 0, first.frames()),
              -1);
  }
}

// =======================================================================================
// Hold and close requests through the control filter

struct ReleaseCase {
  const char* name;
  std::int32_t release;  // placed once the session has held for a while
  bool closes;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class HoldAndClose : public ::testing::TestWithParam<ReleaseCase> {};

// Any value but hold and close plays on.
INSTANTIATE_TEST_SUITE_P(Releases, HoldAndClose,
                         ::testing::Values(ReleaseCase{"close", eng::kRequestClose, true},
                                           ReleaseCase{"play", eng::kRequestPlay, false},
                                           ReleaseCase{"other_value", 7, false}),
                         CaseName());

TEST_P(HoldAndClose, HoldPlaysExactlyOneFrameUntilReleasedOrClosed) {
  const ReleaseCase& c = GetParam();
  const std::string out = scratch("held.wav");
  const std::string input = media("stereo44.mp3");
  RunningSession session({"raved3", "-d", "--tty-control", "-o", out, input}, hold);
  ASSERT_TRUE(session.wait_first_frame());
  std::this_thread::sleep_for(400ms);  // a held session stays where it is
  EXPECT_EQ(published(session.state().play_framecount), 1);
  EXPECT_FALSE(session.ended());

  const auto released = Clock::now();
  session.request(c.release);
  // The hold loop looks again every 100 ms; a loaded machine may take longer.
  ASSERT_TRUE(session.ends_within(20s));
  EXPECT_LT(Clock::now() - released, 5s);
  const RunResult run = session.finish();
  EXPECT_EQ(run.status, 0) << run.err;

  const Audio& ref = reference("stereo44.mp3");
  if (c.closes) {
    EXPECT_EQ(session.result().outcome, Outcome::kClosed);
    EXPECT_EQ(session.result().text, input + ": closed by the host");
    const Summary summary = summary_of(run.err);
    ASSERT_TRUE(summary.found) << run.err;
    EXPECT_EQ(summary.frames, 1u);
    const Audio audio = read_audio(out);
    ASSERT_EQ(audio.frames(), kFrame);
    for (int ch = 0; ch < 2; ++ch)
      EXPECT_EQ(first_difference(audio, ch, 0, kFrame, ref, ch, 0), -1);
  } else {
    EXPECT_EQ(session.result().outcome, Outcome::kFinished) << session.result().text;
    expect_same_audio(read_audio(out), ref, "resumed session");
  }
}

TEST(ControlValues, AreIgnoredWhereTheyDoNotApply) {
  struct Case {
    const char* name;
    std::int32_t control;
    bool tty_control;
  };
  // A conversion (-o without --tty-control) has no control filter; with it, values other
  // than hold and close mean play.
  for (const Case& c : {Case{"conversion_hold", eng::kRequestHold, false},
                        Case{"conversion_close", eng::kRequestClose, false},
                        Case{"other_value", 3, true}, Case{"negative_value", -1, true}}) {
    SCOPED_TRACE(c.name);
    const Converted out = convert(
        c.tty_control ? std::vector<std::string>{"--tty-control"} : std::vector<std::string>{},
        {media("stereo44.mp3")},
        [&c](eng::PlayerState& state) { eng::store(state.controlplayer, c.control); });
    EXPECT_EQ(out.run.status, 0) << out.run.err;
    EXPECT_EQ(out.result().outcome, Outcome::kFinished);
    expect_same_audio(out.audio, reference("stereo44.mp3"), c.name);
  }
}

// A Player inside a file whose first frame has been played.
class ControlFilter : public DirectPlayer {
 protected:
  ControlFilter() {
    player.input.path = "playing.mp3";
    player.stats.bitrate = 128;
  }
  void request(std::int32_t value) { eng::store(around.state.controlplayer, value); }
  // Places value once the driver has been stopped count times, from another thread.
  std::thread request_after_stops(std::size_t count, std::int32_t value) {
    return std::thread([this, count, value] {
      wait_until([&] { return driver->of(Op::kStop).size() >= count; }, 30s);
      request(value);
    });
  }
  mad_flow filter() { return eng::control_filter(player, &frame); }
  mad_frame frame{};
};

struct RequestCase {
  std::int32_t value;
  mad_flow flow;
};

class ControlRequests : public ControlFilter, public ::testing::WithParamInterface<RequestCase> {};

// A close stops the driver with a discard; what is neither hold nor close plays on.
INSTANTIATE_TEST_SUITE_P(Values, ControlRequests,
                         ::testing::Values(RequestCase{eng::kRequestClose, MAD_FLOW_STOP},
                                           RequestCase{eng::kRequestPlay, MAD_FLOW_CONTINUE},
                                           RequestCase{3, MAD_FLOW_CONTINUE},
                                           RequestCase{4, MAD_FLOW_CONTINUE},
                                           RequestCase{-1, MAD_FLOW_CONTINUE},
                                           RequestCase{1000, MAD_FLOW_CONTINUE}));

TEST_P(ControlRequests, CloseStopsWithDiscardAndOtherValuesPlayOn) {
  const RequestCase& c = GetParam();
  request(c.value);
  EXPECT_EQ(filter(), c.flow);
  const bool closes = c.flow == MAD_FLOW_STOP;
  EXPECT_EQ(player.control, closes ? eng::CONTROL_STOP : eng::CONTROL_DEFAULT);
  EXPECT_EQ(player.closed, closes);
  const auto stops = driver->of(Op::kStop);
  EXPECT_EQ(driver->count(), stops.size()) << "nothing but stops";
  ASSERT_EQ(stops.size(), closes ? 1u : 0u);
  if (closes) {
    EXPECT_TRUE(stops[0].discard);
  }
}

TEST_F(ControlFilter, HoldStopsWithoutDiscardEvery100MsUntilReleased) {
  request(eng::kRequestHold);
  std::thread release = request_after_stops(4, eng::kRequestPlay);
  const auto start = Clock::now();
  const mad_flow flow = filter();
  const auto held = Clock::now() - start;
  release.join();

  EXPECT_EQ(flow, MAD_FLOW_CONTINUE);
  EXPECT_EQ(player.control, eng::CONTROL_DEFAULT);
  EXPECT_GE(held, 300ms) << "four stops, 100 ms apart";
  const auto stops = driver->of(Op::kStop);
  ASSERT_GE(stops.size(), 4u);
  for (std::size_t i = 0; i < stops.size(); ++i) {
    EXPECT_FALSE(stops[i].discard);
    if (i > 0) {
      EXPECT_GE(stops[i].when - stops[i - 1].when, 90ms) << "stop " << i;
    }
  }
  EXPECT_EQ(driver->count(), stops.size());
}

TEST_F(ControlFilter, CloseWhileHoldingEndsTheHoldWithADiscardingStop) {
  request(eng::kRequestHold);
  std::thread close_it = request_after_stops(2, eng::kRequestClose);
  const mad_flow flow = filter();
  close_it.join();
  EXPECT_EQ(flow, MAD_FLOW_STOP);
  EXPECT_EQ(player.control, eng::CONTROL_STOP);
  const auto stops = driver->of(Op::kStop);
  ASSERT_GE(stops.size(), 3u);
  for (std::size_t i = 0; i + 1 < stops.size(); ++i) EXPECT_FALSE(stops[i].discard);
  EXPECT_TRUE(stops.back().discard);
}

TEST_F(ControlFilter, HoldWaitsForTheFilesFirstPlayedFrame) {
  player.stats.bitrate = 0;  // nothing of this file played yet
  request(eng::kRequestHold);
  // A filter that held after all would stop the driver at once: the stop lets it go.
  std::atomic<bool> returned{false};
  std::thread watchdog([&] {
    wait_until([&] { return returned || driver->count() > 0; }, 30s);
    request(eng::kRequestPlay);
  });
  const mad_flow flow = filter();
  returned = true;
  watchdog.join();
  EXPECT_EQ(flow, MAD_FLOW_CONTINUE);
  EXPECT_EQ(driver->count(), 0u) << "held before the first frame";
  EXPECT_EQ(published(around.state.bitrate), 0);
}

// =======================================================================================
// Seek requests

class SeekRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = media("long44.mp3");
    bytes = read_file(path);
    frames = mpeg_frames(bytes);
    ASSERT_GT(bytes.size(), 3 * eng::MPEG_BUFSZ);
    out = scratch("seek.wav");
  }
  // Whole frames that lie in [from, to) of the file.
  std::size_t frames_within(std::size_t from, std::size_t to) const {
    return std::size_t(std::count_if(frames.begin(), frames.end(), [&](const FrameHeader& f) {
      return f.offset >= from && f.offset + f.length <= to;
    }));
  }
  // A session of the long file that holds after its first frame; seek is pending from
  // the start (0: none).
  std::unique_ptr<RunningSession> start_held(std::int64_t seek = 0) {
    auto session = std::make_unique<RunningSession>(
        std::vector<std::string>{"raved3", "-q", "-d", "--tty-control", "-o", out, path},
        [seek](eng::PlayerState& state) {
          hold(state);
          eng::store(state.seek, seek);
        });
    EXPECT_TRUE(session->wait_first_frame());
    return session;
  }
  // Lets the session play on to its end: it wrote about frames frames, the last seconds of
  // them those of the file's end (the decoder has long recovered from the jump by then).
  void expect_played_to_the_end(RunningSession& session, double expected_frames) {
    session.request(eng::kRequestPlay);
    ASSERT_TRUE(session.ends_within(60s));
    const RunResult run = session.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(published(session.state().seek), 0) << "the request taken is cleared";

    const Audio audio = read_audio(out);
    EXPECT_NEAR(double(audio.frames()) / kFrame, expected_frames, 3);
    const Audio& ref = reference("long44.mp3");
    const std::size_t tail = 50 * kFrame;
    ASSERT_GE(audio.frames(), tail);
    for (int ch = 0; ch < 2; ++ch)
      EXPECT_EQ(
          first_difference(audio, ch, audio.frames() - tail, tail, ref, ch, ref.frames() - tail),
          -1);
  }

  std::string path, out;
  std::vector<std::uint8_t> bytes;
  std::vector<FrameHeader> frames;
};

TEST_F(SeekRequest, PendingAtTheStartIsTakenAtTheFirstReadAfterAWait) {
  const std::size_t offset = 50000;
  // The file as if it began at the offset: the decoder must see exactly these bytes.
  const std::string tail_path = scratch("tail.mp3");
  write_file(tail_path, std::vector<std::uint8_t>(bytes.begin() + long(offset), bytes.end()));
  const Converted tail = convert({"-q"}, {tail_path});
  ASSERT_EQ(tail.run.status, 0) << tail.run.err;

  const auto start = Clock::now();
  const Converted seeked = convert({"-q"}, {path}, [offset](eng::PlayerState& state) {
    eng::store(state.seek, std::int64_t(offset));
  });
  const auto elapsed = Clock::now() - start;
  ASSERT_EQ(seeked.run.status, 0) << seeked.run.err;
  EXPECT_GE(elapsed, 500ms);
  EXPECT_EQ(published(seeked.state().seek), 0);
  EXPECT_EQ(published(seeked.state().posicao), std::int32_t(bytes.size()));
  expect_same_audio(seeked.audio, tail.audio, "decoded from the offset");
}

TEST_F(SeekRequest, PlacedWhileHeldWaitsForTheNextRefill) {
  const std::size_t target = 100000;
  const auto session = start_held();
  const std::int32_t position_held = published(session->state().posicao);
  session->seek(std::int64_t(target));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(published(session->state().seek), std::int32_t(target))
      << "nothing reads the request while holding";
  EXPECT_EQ(published(session->state().posicao), std::int32_t(eng::MPEG_BUFSZ));
  EXPECT_EQ(position_held, std::int32_t(eng::MPEG_BUFSZ)) << "one full read so far";

  // The first buffer's frames, then the file from the target on.
  expect_played_to_the_end(
      *session, double(frames_within(0, eng::MPEG_BUFSZ) + frames_within(target, bytes.size())));
}

TEST_F(SeekRequest, NewerRequestDuringTheWaitWins) {
  const std::size_t first = 60000, second = 120000;
  const auto session = start_held();
  session->seek(std::int64_t(first));
  session->request(eng::kRequestPlay);
  // The first buffer decodes; the refill after it then sits in its 500 ms wait for the
  // request to settle, and the frame count stands still at the buffer's frames.
  const auto buffered = std::int32_t(frames_within(0, eng::MPEG_BUFSZ));
  const bool in_wait =
      wait_until([&] { return published(session->state().play_framecount) >= buffered - 1; }, 30s);
  const std::int32_t position_in_wait = published(session->state().posicao);
  session->seek(std::int64_t(second));
  ASSERT_TRUE(in_wait);
  EXPECT_EQ(position_in_wait, std::int32_t(eng::MPEG_BUFSZ)) << "the wait was already over";

  const double kept = double(frames_within(0, eng::MPEG_BUFSZ));
  expect_played_to_the_end(*session, kept + double(frames_within(second, bytes.size())));
}

TEST_F(SeekRequest, RequestPlacedAfterTheClearStaysPending) {
  const std::size_t first = 20000, second = 110000;
  const auto session = start_held(std::int64_t(first));
  EXPECT_EQ(published(session->state().seek), 0)
      << "the first request was taken before the first frame";
  EXPECT_EQ(published(session->state().posicao), std::int32_t(first + eng::MPEG_BUFSZ));
  session->seek(std::int64_t(second));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(published(session->state().seek), std::int32_t(second));

  expect_played_to_the_end(*session, double(frames_within(first, first + eng::MPEG_BUFSZ) +
                                            frames_within(second, bytes.size())));
}

// =======================================================================================
// Play list failures

TEST(PlayList, AnOperandThatCannotBeReadFailsAloneAndTheOthersStillPlay) {
  struct Case {
    std::string operand, said;
  };
  const std::string missing = scratch("missing.mp3");
  for (const Case& c : {Case{missing, missing + ": No such file or directory"},
                        Case{"-", "stdin: is a tty"}}) {  // standard input is never read
    SCOPED_TRACE(c.operand);
    const Converted out = convert({}, {c.operand, media("stereo44.mp3")});
    EXPECT_EQ(out.run.status, 4);
    EXPECT_THAT(lines_of(out.run.err), ::testing::Contains(c.said));
    expect_same_audio(out.audio, reference("stereo44.mp3"), "the other operand");
    EXPECT_EQ(occurrences(out.run.err, "frames decoded"), 1);
    EXPECT_EQ(out.result().outcome, Outcome::kInputFailed);
    EXPECT_EQ(out.result().text, c.said);
  }
}

TEST(PlayList, UnknownOutputTypeFallsBackToTheSoundDevice) {
  for (const std::string& file : {scratch("x.wav"), scratch("x.xyz")}) {
    const std::string destination = file.ends_with(".wav") ? "foo:" + file : file;
    SCOPED_TRACE(destination);
    TestPlayer player;
    // A device number no machine has, so that the fallback fails here as on a build
    // machine without sound: whether the build has no device support or finds no such
    // device.
    eng::store(player.state().waveout, 9999);
    const RunResult run = player.run({"raved3", "-o", destination, media("stereo44.mp3")});
    EXPECT_EQ(run.status, 4);
    EXPECT_THAT(run.err,
                HasSubstr("raved3: unknown output format type for \"" + destination + "\""));
    EXPECT_THAT(lines_with(run.err, ": no sound device"), ::testing::SizeIs(1)) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("frames decoded")));
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is written for an unknown type";
    EXPECT_EQ(player.result().outcome, Outcome::kOutputFailed);
  }
}

// =======================================================================================
// How a session ends: its result, the outcome and the text its host shows

// "{name}" in text replaced by the path of that name.
std::string expand(std::string text, const std::map<std::string, std::string>& paths) {
  for (const auto& [name, path] : paths)
    for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;)
      text.replace(at, name.size() + 2, path);
  return text;
}

// The paths the cases name: a good file, a missing one, a directory, a file of bytes in
// which no frame header can begin (no 0xFF), a destination and a missing directory.
const std::map<std::string, std::string>& outcome_paths() {
  static const std::map<std::string, std::string> paths = [] {
    const std::string folder = scratch("folder.mp3");
    std::filesystem::create_directory(folder);
    const std::string noise_path = write_noise(scratch("noise.mp3"), 65536, 12345);
    return std::map<std::string, std::string>{{"good", media("stereo44.mp3")},
                                              {"missing", scratch("absent.mp3")},
                                              {"folder", folder},
                                              {"noise", noise_path},
                                              {"out", scratch("outcome.wav")},
                                              {"nowhere", scratch("nowhere")}};
  }();
  return paths;
}

struct OutcomeCase {
  const char* name;
  std::vector<std::string> args;  // after the program name; {name} stands for a path
  std::int32_t request;           // placed before the run
  int status;
  Outcome outcome;
  std::string text;  // "{summary}": the summary line the run printed
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class Outcomes : public ::testing::TestWithParam<OutcomeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Sessions, Outcomes,
    ::testing::Values(
        OutcomeCase{
            "finished", {"-o", "wav:{out}", "{good}"}, 0, 0, Outcome::kFinished, "{summary}"},
        OutcomeCase{"missing_input",
                    {"-o", "wav:{out}", "{missing}"},
                    0,
                    4,
                    Outcome::kInputFailed,
                    "{missing}: No such file or directory"},
        OutcomeCase{"directory",
                    {"-o", "wav:{out}", "{folder}"},
                    0,
                    4,
                    Outcome::kInputFailed,
                    "{folder}: Is a directory"},
        OutcomeCase{"no_frames",
                    {"-o", "wav:{out}", "{noise}"},
                    0,
                    0,
                    Outcome::kNoAudio,
                    "{noise}: no MPEG audio frames found"},
        OutcomeCase{"full_disk",
                    {"-o", "wav:/dev/full", "{good}"},
                    0,
                    4,
                    Outcome::kOutputFailed,
                    "/dev/full: fwrite: No space left on device"},
        OutcomeCase{"missing_output_directory",
                    {"-o", "wav:{nowhere}/out.wav", "{good}"},
                    0,
                    4,
                    Outcome::kOutputFailed,
                    "{nowhere}/out.wav: No such file or directory"},
        OutcomeCase{"closed",
                    {"--tty-control", "-o", "wav:{out}", "{good}"},
                    eng::kRequestClose,
                    0,
                    Outcome::kClosed,
                    "{good}: closed by the host"},
        // In a play list the first failure is the one told.
        OutcomeCase{"first_of_two_input_failures",
                    {"-o", "wav:{out}", "{missing}", "{folder}"},
                    0,
                    4,
                    Outcome::kInputFailed,
                    "{missing}: No such file or directory"},
        OutcomeCase{"input_failure_before_a_full_disk",
                    {"-o", "wav:/dev/full", "{missing}", "{good}"},
                    0,
                    4,
                    Outcome::kInputFailed,
                    "{missing}: No such file or directory"}),
    CaseName());

TEST_P(Outcomes, EachRunRecordsHowItEnded) {
  const OutcomeCase& c = GetParam();
  const auto& paths = outcome_paths();
  std::vector<std::string> args{"raved3"};
  for (const std::string& arg : c.args) args.push_back(expand(arg, paths));
  TestPlayer player;
  eng::store(player.state().controlplayer, c.request);
  const RunResult run = player.run(args);

  EXPECT_EQ(run.status, c.status) << describe(run);
  const eng::SessionResult& result = player.result();
  EXPECT_EQ(result.outcome, c.outcome) << result.text;
  if (c.text == "{summary}") {
    const auto summaries = lines_of(run.err);
    const auto summary = std::find_if(summaries.begin(), summaries.end(), [](const auto& line) {
      return line.find(" frames decoded (") != std::string::npos;
    });
    ASSERT_NE(summary, summaries.end()) << run.err;
    EXPECT_EQ(result.text, *summary);
    EXPECT_TRUE(summary_of(result.text).found) << result.text;
  } else {
    EXPECT_EQ(result.text, expand(c.text, paths));
  }
  // A failure's text is the report the run printed, without its id.
  if (c.outcome == Outcome::kInputFailed || c.outcome == Outcome::kOutputFailed) {
    const auto lines = lines_of(run.err);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line == result.text || line.ends_with(": " + result.text);
    })) << run.err;
  }
}

// =======================================================================================
// Where a session's text goes

// A verbose conversion of two files: a warning, tags, a status line per second, two frames
// that fail their CRC, and two summaries.
std::vector<std::string> chatty_conversion() {
  return {"raved3",
          "-v",
          "-b",
          "x",
          "-o",
          "wav:" + scratch("chatty.wav"),
          fixture("id3v2_start"),
          fixture("bad_crc_pair")};
}

// Every line a log of the run keeps (from the lines of err).
void expect_report_lines(const std::string& err) {
  EXPECT_THAT(err, HasSubstr("raved3: invalid bit depth \"x\"\n"));
  EXPECT_THAT(err, HasSubstr("\n     Title: "));
  EXPECT_EQ(lines_with(err, "error: frame ").size(), 2u) << err;
  EXPECT_EQ(lines_with(err, ">> ").size(), 2u) << err;
  EXPECT_EQ(occurrences(err, " frames decoded ("), 2) << err;
}

TEST(Streams, NothingReachesTheProcesssOwnOutputAndError) {
  RunResult run;
  std::string fd1, fd2;
  {
    FdCapture out(1), err(2);
    run = run_player(chatty_conversion());
    fd2 = err.text();
    fd1 = out.text();
  }
  EXPECT_EQ(fd1, "");
  EXPECT_EQ(fd2, "");
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_THAT(run.out, HasSubstr("argc 8 \n"));
  expect_report_lines(run.err);
}

TEST(Streams, StatusLinesAreMarkedSoThatALogOfLinesCanLeaveThemOut) {
  TestPlayer player;
  ASSERT_EQ(player.run(chatty_conversion()).status, 0);

  // A status line: its time (a '-' before it while negative), then what is playing.
  const std::regex status_text(R"([ -]\d\d+:\d\d:\d\d( .*)?)");
  std::string log;
  int status_lines = 0;
  bool open = false;  // a status line is on the screen
  for (const auto& [stream, bytes, status] : player.sink().writes()) {
    if (stream != eng::Stream::kErr) continue;
    SCOPED_TRACE("\"" + bytes + "\"");
    if (!status) {
      EXPECT_FALSE(open) << "written onto the status line";
      EXPECT_EQ(bytes.find('\r'), std::string::npos);
      EXPECT_TRUE(bytes.ends_with('\n'));
      log += bytes;
    } else if (bytes == "\r") {
      open = true;
    } else if (bytes == "\n") {
      EXPECT_TRUE(open) << "a marked newline closes a status line";
      open = false;
    } else if (bytes.find_first_not_of(' ') != std::string::npos) {
      EXPECT_TRUE(std::regex_match(bytes, status_text));
      ++status_lines;
    }
  }
  EXPECT_GT(status_lines, 2);
  expect_report_lines(log);
  EXPECT_THAT(log, Not(HasSubstr(" Layer III")));
}

}  // namespace
