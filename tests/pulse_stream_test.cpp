// The default sound device on a PulseAudio server: a stream of the device's own there
// rather than SDL's. Each test starts a private server (its own runtime folder, a null
// sink and nothing else) and records what the sink plays from its monitor with parec.
// The server is PulseAudio, or PipeWire's PulseAudio service with RAVED3_TEST_SOUND_SERVER
// =pipewire (support/sound_server.hpp); without it installed the tests are skipped.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "control/engine.hpp"
#include "platform/waveout.hpp"
#include "support/fixtures.hpp"
#include "support/sound_server.hpp"

namespace raved3::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using test::SoundServer;
using test::TempDir;

constexpr int kRate = 44100;
constexpr std::size_t kFrameBytes = 4;  // 16-bit stereo

// 16-bit stereo that is never silent: every frame differs from zero.
Bytes content(std::size_t frames, int salt) {
  Bytes b(frames * kFrameBytes);
  std::uint32_t x = 0x9E3779B9u * std::uint32_t(salt + 1);
  for (std::size_t i = 0; i < b.size(); i += 2) {
    x = x * 1664525u + 1013904223u;
    const auto sample = std::int16_t(int(x >> 20) % 4000 + 1000);  // 1000 .. 4999
    b[i] = std::uint8_t(sample);
    b[i + 1] = std::uint8_t(std::uint16_t(sample) >> 8);
  }
  return b;
}

// A 1 kHz tone at a fixed amplitude.
Bytes tone(std::size_t frames, double amplitude) {
  Bytes b(frames * kFrameBytes);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto sample = std::int16_t(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * double(f) / kRate)));
    for (int c = 0; c < 2; ++c) {
      b[f * kFrameBytes + std::size_t(c) * 2] = std::uint8_t(sample);
      b[f * kFrameBytes + std::size_t(c) * 2 + 1] = std::uint8_t(std::uint16_t(sample) >> 8);
    }
  }
  return b;
}

Bytes without_silence(const Bytes& pcm) {
  Bytes kept;
  for (std::size_t at = 0; at + kFrameBytes <= pcm.size(); at += kFrameBytes)
    if (pcm[at] | pcm[at + 1] | pcm[at + 2] | pcm[at + 3])
      kept.insert(kept.end(), pcm.begin() + long(at), pcm.begin() + long(at + kFrameBytes));
  return kept;
}

// Whether played holds sent, in order and to its last byte. A stream that starts on an idle
// sink reaches its monitor some 20 ms late (the sink plays it from its next period on, and
// the monitor never sees what the sink rewound): up to 50 ms of sent's start may be missing.
::testing::AssertionResult holds_all_of(const Bytes& played, const Bytes& sent) {
  const std::size_t probe = sent.size() / 2;
  const auto found = std::search(played.begin(), played.end(), sent.begin() + long(probe),
                                 sent.begin() + long(probe + 4096));
  if (found == played.end()) return ::testing::AssertionFailure() << "the middle was not played";
  const long start = long(found - played.begin()) - long(probe);  // where sent[0] would be
  const std::size_t missing = start < 0 ? std::size_t(-start) : 0;
  if (missing > kRate / 20 * kFrameBytes)
    return ::testing::AssertionFailure() << missing / kFrameBytes << " frames of the start missing";
  for (std::size_t i = missing; i < sent.size(); ++i)
    if (std::size_t(start + long(i)) >= played.size() || played[std::size_t(start + long(i))] != sent[i])
      return ::testing::AssertionFailure() << "differs at byte " << i << " of " << sent.size();
  return ::testing::AssertionSuccess();
}

// Where the longest run of silent frames in pcm starts and ends, in bytes.
std::pair<std::size_t, std::size_t> longest_silence(const Bytes& pcm) {
  std::pair<std::size_t, std::size_t> longest{0, 0};
  std::size_t run_start = 0;
  for (std::size_t at = 0; at + kFrameBytes <= pcm.size(); at += kFrameBytes) {
    if (pcm[at] | pcm[at + 1] | pcm[at + 2] | pcm[at + 3]) {
      run_start = at + kFrameBytes;
    } else if (at + kFrameBytes - run_start > longest.second - longest.first) {
      longest = {run_start, at + kFrameBytes};
    }
  }
  return longest;
}

double level_db(const Bytes& pcm, std::size_t from, std::size_t to) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t at = from & ~std::size_t(1); at + 2 <= to; at += 2, ++n) {
    const auto s = std::int16_t(pcm[at] | pcm[at + 1] << 8);
    sum += double(s) * s;
  }
  return 10 * std::log10(sum / double(n));
}

bool sdl_audio_thread_running() {
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (test::read_text(task.path().string() + "/comm").rfind("SDLAudio", 0) == 0) return true;
  return false;
}

// A 16-bit stereo device opened on the default device, with each buffer's done counted.
class PulseDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.missing().empty()) GTEST_SKIP() << server_.missing();
    ASSERT_EQ(open(), kWaveOk);
  }
  void TearDown() override {
    if (handle_ != 0) {
      wave_reset(handle_);
      wave_close(handle_);
    }
  }

  static void on_device(WaveHandle, WaveMessage message, std::uintptr_t done, WaveHeader*) {
    if (message == kWaveDone) ++*reinterpret_cast<std::atomic<int>*>(done);
  }

  WaveHeader& queue(Bytes& data) {
    WaveHeader& header = headers_.emplace_back();
    header.data = data.data();
    header.length = std::uint32_t(data.size());
    EXPECT_EQ(wave_prepare(handle_, &header), kWaveOk);
    EXPECT_EQ(wave_write(handle_, &header), kWaveOk);
    return header;
  }
  bool all_done(int count, Clock::duration within) {
    return test::wait_until([&] { return done_ >= count; }, within);
  }
  WaveResult open() {
    WaveFormat format;
    format.channels = 2;
    format.samples_per_sec = kRate;
    format.bits_per_sample = 16;
    format.block_align = 4;
    format.avg_bytes_per_sec = 4 * kRate;
    return wave_open(&handle_, kWaveDefaultDevice, format, on_device,
                     reinterpret_cast<std::uintptr_t>(&done_));
  }
  WaveResult close() {
    const WaveResult result = wave_close(handle_);
    if (result == kWaveOk) handle_ = 0;
    return result;
  }

  SoundServer server_;
  WaveHandle handle_ = 0;
  std::atomic<int> done_{0};
  std::deque<WaveHeader> headers_;
};

TEST_F(PulseDevice, PlaysEveryBufferInOrderToItsLastByteBeforeTheCloseReturns) {
  SoundServer::Recording recording(server_);
  Bytes first = content(kRate / 2, 1), second = content(kRate / 3, 2), third = content(777, 3);
  queue(first);
  queue(second);
  queue(third);
  EXPECT_FALSE(sdl_audio_thread_running());
  ASSERT_TRUE(all_done(3, 5s));
  EXPECT_EQ(close(), kWaveOk);  // returns once the server has played it all
  const Bytes played = recording.stop();
  Bytes sent = first;
  sent.insert(sent.end(), second.begin(), second.end());
  sent.insert(sent.end(), third.begin(), third.end());
  EXPECT_TRUE(holds_all_of(without_silence(played), sent));
}

TEST_F(PulseDevice, ClosingRefusesWhileBuffersAreQueued) {
  Bytes data = content(kRate, 1);
  queue(data);
  EXPECT_EQ(close(), kWaveStillPlaying);
  EXPECT_EQ(wave_reset(handle_), kWaveOk);
  EXPECT_EQ(done_, 1);
  EXPECT_EQ(close(), kWaveOk);
}

TEST_F(PulseDevice, APauseSilencesTheSinkAndTheRestartGoesOnWithNothingLost) {
  SoundServer::Recording recording(server_);
  Bytes data = content(kRate * 3 / 2, 4);
  queue(data);
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(wave_pause(handle_), kWaveOk);
  std::this_thread::sleep_for(100ms);  // the pause is heard at once; the monitor lags
  const std::size_t at_pause = recording.bytes().size();
  std::this_thread::sleep_for(500ms);
  const Bytes paused = recording.bytes();
  EXPECT_EQ(done_, 0);
  ASSERT_GT(paused.size(), at_pause + kRate / 4 * kFrameBytes);  // the sink went on recording
  EXPECT_TRUE(without_silence(Bytes(paused.begin() + long(at_pause), paused.end())).empty())
      << "sound during the pause";
  ASSERT_EQ(wave_restart(handle_), kWaveOk);
  ASSERT_TRUE(all_done(1, 5s));
  ASSERT_EQ(close(), kWaveOk);
  // Where the sound stopped for the pause and where it went on, in data. The sink's monitor
  // shows what the sink mixed, not what it played after taking some back: the part the
  // sink had mixed when the stream was corked shows twice, and at the restart, as at the
  // start, the first milliseconds may not show. Anything the stream itself lost or played
  // twice would be more than that. (What a busy machine's late sink breaks elsewhere in the
  // sound is the first test's business.)
  const Bytes played = recording.stop();
  const auto [gap, gap_end] = longest_silence(played);
  const Bytes before = without_silence(Bytes(played.begin(), played.begin() + long(gap)));
  const Bytes after = without_silence(Bytes(played.begin() + long(gap_end), played.end()));
  constexpr std::size_t kProbe = 4096;
  ASSERT_GE(before.size(), kProbe);
  ASSERT_GE(after.size(), kProbe);
  const auto stopped = std::search(data.begin(), data.end(), before.end() - kProbe, before.end());
  const auto resumed = std::search(data.begin(), data.end(), after.begin(), after.begin() + kProbe);
  ASSERT_TRUE(stopped != data.end() && resumed != data.end()) << "played what was not sent";
  const std::size_t paused_at = std::size_t(stopped - data.begin()) + kProbe;
  const std::size_t resumed_at = std::size_t(resumed - data.begin());
  EXPECT_LE(std::max(resumed_at, paused_at) - std::min(resumed_at, paused_at),
            kRate / 20 * kFrameBytes)
      << "paused after byte " << paused_at << ", went on from byte " << resumed_at;
  EXPECT_TRUE(std::equal(data.end() - kProbe, data.end(), after.end() - kProbe))
      << "the end was not played";
}

TEST_F(PulseDevice, AResetReturnsEveryBufferAndDropsWhatTheServerHolds) {
  SoundServer::Recording recording(server_);
  Bytes first = content(kRate, 5), second = content(kRate, 6);
  queue(first);
  queue(second);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(wave_reset(handle_), kWaveOk);
  EXPECT_EQ(done_, 2);
  const auto start = Clock::now();
  ASSERT_EQ(close(), kWaveOk);
  EXPECT_LT(Clock::now() - start, 150ms) << "the close played what the reset dropped";
  const Bytes played = without_silence(recording.stop());
  EXPECT_LT(played.size(), std::size_t(kRate) * 6 / 10 * kFrameBytes);
}

TEST_F(PulseDevice, AQuarterVolumeIsTwelveDecibelsDownAtTheSink) {
  SoundServer::Recording recording(server_);
  Bytes loud = tone(kRate, 8000);
  queue(loud);
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(wave_set_volume(handle_, 25), kWaveOk);
  std::uint32_t volume = 0;
  EXPECT_EQ(wave_get_volume(handle_, &volume), kWaveOk);
  EXPECT_EQ(volume, 25u);
  Bytes quiet = tone(kRate, 8000);
  queue(quiet);
  ASSERT_TRUE(all_done(2, 5s));
  ASSERT_EQ(close(), kWaveOk);
  const Bytes played = without_silence(recording.stop());
  const std::size_t second = kRate * kFrameBytes;
  ASSERT_GT(played.size(), 2 * second - second / 10);
  // The first 0.4 s at full volume, the last 0.5 s at a quarter.
  const double full = level_db(played, second / 10, second / 2);
  const double quarter = level_db(played, played.size() - second / 2, played.size());
  EXPECT_NEAR(quarter - full, 20 * std::log10(0.25), 0.1);
}

// A desktop's server may remember a program's volume and give it to the program's next
// stream (WirePlumber does, under PipeWire): a device plays at its own volume all the same.
TEST_F(PulseDevice, ANewDevicePlaysAtItsOwnVolumeNotTheOneTheServerRemembers) {
  ASSERT_EQ(wave_set_volume(handle_, 25), kWaveOk);
  Bytes before = tone(kRate / 2, 8000);
  queue(before);
  ASSERT_TRUE(all_done(1, 5s));
  ASSERT_EQ(close(), kWaveOk);
  std::this_thread::sleep_for(500ms);  // time enough for the server to note it
  SoundServer::Recording recording(server_);
  ASSERT_EQ(open(), kWaveOk);
  Bytes loud = tone(kRate, 8000);
  queue(loud);
  ASSERT_TRUE(all_done(2, 5s));
  ASSERT_EQ(close(), kWaveOk);
  const Bytes played = without_silence(recording.stop());
  const std::size_t second = kRate * kFrameBytes;
  ASSERT_GT(played.size(), second - second / 10);
  // A sine of amplitude 8000 at full volume: 8000² / 2 on average.
  EXPECT_NEAR(level_db(played, second / 10, played.size() - second / 10),
              10 * std::log10(8000.0 * 8000 / 2), 0.1);
}

TEST_F(PulseDevice, AServerThatGoesAwayEndsTheQueueAndFailsTheNextWrite) {
  Bytes data = content(kRate * 2, 7);
  queue(data);
  std::this_thread::sleep_for(200ms);
  server_.kill_server();
  EXPECT_TRUE(all_done(1, 3s)) << "the queue waits for a server that is gone";
  Bytes more = content(kRate / 10, 8);
  WaveHeader header;
  header.data = more.data();
  header.length = std::uint32_t(more.size());
  ASSERT_EQ(wave_prepare(handle_, &header), kWaveOk);
  EXPECT_EQ(wave_write(handle_, &header), kWaveError);
  char text[256];
  ASSERT_EQ(wave_error_text(kWaveError, text, sizeof text), kWaveOk);
  EXPECT_STREQ(text, "sound device failure (PulseAudio: the device stopped working)");
  EXPECT_EQ(wave_unprepare(handle_, &header), kWaveOk);
  EXPECT_EQ(close(), kWaveOk);
}

// Where a desktop session runs the server nothing names it: clients look in the session's
// runtime folder, and SDL, left to choose, takes its pulseaudio driver ahead of its pipewire
// one (SDL 2.26), so that on PipeWire too the default device is the stream of its own.
class PulseSession : public PulseDevice {
 protected:
  test::ScopedEnv session_{{"PULSE_SERVER", std::nullopt},
                           {"SDL_AUDIODRIVER", std::nullopt},
                           {"DISPLAY", std::nullopt},
                           {"XDG_RUNTIME_DIR", server_.runtime_dir()}};
};

TEST_F(PulseSession, TheDefaultDeviceIsAStreamOfItsOwnThere) {
  SoundServer::Recording recording(server_);
  Bytes data = content(kRate / 2, 9);
  queue(data);
  EXPECT_FALSE(sdl_audio_thread_running());
  ASSERT_TRUE(all_done(1, 5s));
  EXPECT_EQ(close(), kWaveOk);
  EXPECT_TRUE(holds_all_of(without_silence(recording.stop()), data));
}

// The whole program: a file played to its end on the server sounds as its conversion reads.
TEST(PulsePlayer, PlaysAFileToItsLastSampleAndEnds) {
  SoundServer server;
  if (!server.missing().empty()) GTEST_SKIP() << server.missing();
  const std::string input = test::fixture("layer3_stereo");
  const std::string raw = server.file("decoded.raw");
  ASSERT_EQ(test::run_program({"decode", "-Q", "-o", "raw:" + raw, input}).status, 0);
  SoundServer::Recording recording(server);
  const test::RunResult run = test::run_program({"decode", "-Q", input});
  ASSERT_EQ(run.status, 0) << test::describe(run);
  // Silent frames of the file itself go with the sink's; compare what sounds.
  EXPECT_TRUE(holds_all_of(without_silence(recording.stop()), without_silence(test::read_file(raw))));
}

// A file that is quiet for its first 5 seconds and loud for its last 5: a seek from the one
// into the other is heard where the sink's level rises.
const std::string& quiet_then_loud() {
  static TempDir dir;
  static const std::string path = [] {
    test::Pcm pcm = test::noise(kRate, 2, 5.0, 0.01, 3);
    const test::Pcm loud = test::mix(test::tone(kRate, 2, 5.0, 440, 440, 0.4), test::noise(kRate, 2, 5.0, 0.1, 4));
    pcm.samples.insert(pcm.samples.end(), loud.samples.begin(), loud.samples.end());
    const std::string mp3 = dir.file("quiet-then-loud.mp3");
    test::encode_lame(pcm, mp3, "-b 192 --cbr");
    return mp3;
  }();
  return path;
}

// The first frame from byte from on whose left sample is loud, in frames from from.
std::optional<std::size_t> loud_from(const Bytes& pcm, std::size_t from) {
  for (std::size_t at = from - from % kFrameBytes; at + kFrameBytes <= pcm.size(); at += kFrameBytes)
    if (std::abs(std::int16_t(pcm[at] | pcm[at + 1] << 8)) > 8000) return (at - from) / kFrameBytes;
  return std::nullopt;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// An exact seek is heard at the sink within 100 ms of the call (the median of ten), and the
// engine's position is what the sink has played, within 20 ms: the latest sound recorded is
// found in the file's own decoding (rounded, so the sink's bytes are the decoder's).
TEST(PulseSeek, IsHeardAtOnceAndThePositionIsWhatTheSinkPlayed) {
  SoundServer server;
  if (!server.missing().empty()) GTEST_SKIP() << server.missing();
  const std::string raw = server.file("reference.raw");
  ASSERT_EQ(test::run_program({"decode", "-Q", "-d", "-o", "raw:" + raw, quiet_then_loud()}).status, 0);
  const Bytes reference = test::read_file(raw);
  engine::Engine engine;
  SoundServer::Recording recording(server);
  engine.start_session(quiet_then_loud().c_str(), "-q", "-d", "x", 4);
  ASSERT_TRUE(test::wait_until([&] { return engine.position_ms() > 300; }));
  std::vector<double> latencies, errors;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(engine.seek_to_position(1000 + 300 * i, false), 1);
    std::this_thread::sleep_for(300ms);
    const std::size_t asked = recording.size();
    const std::int64_t target = 5500 + 300 * i;
    ASSERT_EQ(engine.seek_to_position(target, false), 1);
    // The target, or already a little past it: the new sound can be heard within 15 ms.
    EXPECT_NEAR(engine.position_ms(), target, 30);
    std::this_thread::sleep_for(400ms);
    const std::int32_t position = engine.position_ms();
    const std::size_t recorded_now = recording.size();
    Bytes recorded = recording.bytes();
    recorded.resize(std::min(recorded.size(), recorded_now));
    const std::optional<std::size_t> heard = loud_from(recorded, asked);
    ASSERT_TRUE(heard) << "the seek was not heard";
    latencies.push_back(double(*heard) * 1000 / kRate);
    constexpr std::size_t kProbe = 4096;
    const std::size_t end = recorded.size() - recorded.size() % kFrameBytes;
    const auto found = std::search(reference.begin(), reference.end(), recorded.begin() + long(end - kProbe),
                                   recorded.begin() + long(end));
    ASSERT_TRUE(found != reference.end()) << "the sink played what the file does not hold";
    const double played = double(std::size_t(found - reference.begin()) + kProbe) / kFrameBytes * 1000 / kRate;
    errors.push_back(std::abs(position - played));
  }
  engine.close();
  ASSERT_TRUE(test::wait_until([&] { return engine::session_status(engine.state) == 0; }));
  std::string figures;
  for (std::size_t i = 0; i < latencies.size(); ++i)
    figures += std::to_string(int(latencies[i])) + "/" + std::to_string(int(errors[i])) + " ";
  std::printf("seek heard after / position error (ms): %s\n", figures.c_str());
  EXPECT_LT(median(latencies), 100) << "ms from the call to the sound, / position error: " << figures;
  EXPECT_LT(median(errors), 20) << figures;
  // A machine under load delays the recorder now and then.
  EXPECT_LT(*std::max_element(errors.begin(), errors.end()), 100) << figures;
}

}  // namespace
}  // namespace raved3::platform
