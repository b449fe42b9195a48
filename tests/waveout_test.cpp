// The sound device: the wave-out layer over SDL2 audio and the wave-out driver on top of
// it. SDL's "disk" driver plays in real time into a file, which is what the tests listen
// to; its "dummy" driver is a device that plays nowhere. SDL_DISKAUDIODELAY shortens
// the disk driver's pause per callback where timing does not matter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/output_driver.hpp"
#include "audio/sample_convert.hpp"
#include "audio/waveout_driver.hpp"
#include "control/player_state.hpp"
#include "platform/auto_reset_event.hpp"
#include "platform/waveout.hpp"
#include "player/player.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace raved3::engine {
namespace {

using namespace std::chrono_literals;
using platform::WaveHandle;
using platform::WaveHeader;
using platform::WaveResult;
using test::disk_audio;
using test::dummy_audio;
using test::ScopedEnv;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Environment and processes

// The built raved3 program with extra environment variables; output captured.
test::RunResult run_raved3(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra_env) {
  test::EnvChanges env(extra_env.begin(), extra_env.end());
  std::vector<std::string> argv{"raved3"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::spawn(RAVED3_PROGRAM, argv, env);
}

// ---------------------------------------------------------------------------------------
// Audio content and what the device received

// Interleaved 16-bit samples that are never 0, so that silence can be told apart.
std::vector<std::int16_t> content16(std::size_t frames, int channels, int salt) {
  std::vector<std::int16_t> v(frames * std::size_t(channels));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = std::int16_t(100 + (i * 7 + std::size_t(salt) * 1013) % 20000);
  return v;
}

Bytes le16_bytes(const std::vector<std::int16_t>& samples) {
  Bytes b;
  for (std::int16_t s : samples) {
    b.push_back(std::uint8_t(s));
    b.push_back(std::uint8_t(std::uint16_t(s) >> 8));
  }
  return b;
}

// The sample units of bytes that are not silence, in order.
Bytes strip_silence(const Bytes& bytes, std::size_t sample_bytes, std::uint8_t silence) {
  Bytes kept;
  for (std::size_t at = 0; at + sample_bytes <= bytes.size(); at += sample_bytes) {
    const auto first = bytes.begin() + long(at), last = first + long(sample_bytes);
    if (std::any_of(first, last, [&](std::uint8_t b) { return b != silence; }))
      kept.insert(kept.end(), first, last);
  }
  return kept;
}

// The longest run of zero bytes strictly between the first and the last other byte.
std::size_t longest_inner_silence(const Bytes& bytes) {
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](auto b) { return b != 0; });
  const auto last = std::find_if(bytes.rbegin(), bytes.rend(), [](auto b) { return b != 0; });
  std::size_t longest = 0, run = 0;
  for (auto it = first; it != bytes.end() && it < last.base(); ++it) {
    run = *it == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// ---------------------------------------------------------------------------------------
// Driving the driver the way the player does

struct Block {
  std::vector<fixed_t> left, right;  // right empty for mono
  std::int32_t frames() const { return std::int32_t(left.size()); }
};

// 16-bit values as 4.28 samples that round back to exactly those values.
Block block16(const std::int16_t* interleaved, std::size_t frames, int channels) {
  Block b;
  for (std::size_t i = 0; i < frames; ++i) {
    b.left.push_back(fixed_t(interleaved[i * std::size_t(channels)]) * (1 << 13));
    if (channels == 2) b.right.push_back(fixed_t(interleaved[i * 2 + 1]) * (1 << 13));
  }
  return b;
}

int send_init() {
  DriverRequest r;
  request_init(r, kDriverInit);
  return audio_waveout(r);
}

int send_config(int channels, int rate, int bits, DriverRequest* answer = nullptr) {
  DriverRequest r;
  request_init(r, kDriverConfig);
  r.channels = channels;
  r.sample_rate = rate;
  r.bit_depth = bits;
  const int result = audio_waveout(r);
  if (answer != nullptr) *answer = r;
  return result;
}

int send_play(const Block& block) {
  DriverRequest r;
  request_init(r, kDriverPlay);
  r.sample_count = block.frames();
  r.samples[0] = block.left.data();
  r.samples[1] = block.right.empty() ? nullptr : block.right.data();
  r.quantize_mode = kQuantizeRound;
  return audio_waveout(r);
}

int send_stop(bool discard) {
  DriverRequest r;
  request_init(r, kDriverStop);
  r.discard = discard;
  return audio_waveout(r);
}

int send_finish() {
  DriverRequest r;
  request_init(r, kDriverFinish);
  return audio_waveout(r);
}

std::string error_text() { return driver_error_text ? driver_error_text : "(none)"; }

// Plays interleaved 16-bit content in blocks of block_frames; the first failure stops it.
int play16(const std::vector<std::int16_t>& content, int channels, std::size_t block_frames) {
  const std::size_t frames = content.size() / std::size_t(channels);
  for (std::size_t at = 0; at < frames; at += block_frames) {
    const Block b = block16(content.data() + at * std::size_t(channels),
                            std::min(block_frames, frames - at), channels);
    if (send_play(b) != 0) return -1;
  }
  return 0;
}

// The lengths of the buffers submitted while it lives.
class WriteLog {
 public:
  WriteLog() {
    lengths().clear();
    platform::wave_watch_writes([](const WaveHeader& h) {
      const std::lock_guard lock(mutex());
      lengths().push_back(h.length);
    });
  }
  ~WriteLog() { platform::wave_watch_writes(nullptr); }
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;
  std::vector<std::uint32_t> get() const {
    const std::lock_guard lock(mutex());
    return lengths();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::uint32_t>& lengths() {
    static std::vector<std::uint32_t> v;
    return v;
  }
};

class SetWaveoutDevice {
 public:
  explicit SetWaveoutDevice(int device) { player_state.waveout.store(device); }
  ~SetWaveoutDevice() { player_state.waveout.store(-1); }
};

// ---------------------------------------------------------------------------------------
// The wave-out layer

// Collects the notifications of a device opened by a test.
struct Notifications {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WaveHeader*> done;
  int opened = 0, closed = 0;

  static void callback(WaveHandle, platform::WaveMessage message, std::uintptr_t instance,
                       WaveHeader* header) {
    auto& self = *reinterpret_cast<Notifications*>(instance);
    {
      const std::lock_guard lock(self.mutex);
      if (message == platform::kWaveDone) self.done.push_back(header);
      if (message == platform::kWaveOpened) ++self.opened;
      if (message == platform::kWaveClosed) ++self.closed;
    }
    self.changed.notify_all();
  }
  bool wait_done(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done.size() >= count; });
  }
  std::size_t done_count() {
    const std::lock_guard lock(mutex);
    return done.size();
  }
};

platform::WaveFormat pcm_format(int channels, int rate, int bits) {
  platform::WaveFormat f;
  f.channels = std::uint16_t(channels);
  f.samples_per_sec = std::uint32_t(rate);
  f.bits_per_sample = std::uint16_t(bits);
  f.block_align = std::uint16_t(channels * bits / 8);
  f.avg_bytes_per_sec = f.block_align * f.samples_per_sec;
  return f;
}

TEST(WaveLayer, BuffersPlayWholeInTheOrderTheyWereWritten) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  Notifications notes;
  std::vector<Bytes> data;
  for (int salt : {1, 2, 3}) data.push_back(le16_bytes(content16(9000 + 1000 * salt, 2, salt)));
  {
    const ScopedEnv env = disk_audio(capture, 5);
    WaveHandle device = 0;
    ASSERT_EQ(
        platform::wave_open(&device, platform::kWaveDefaultDevice, pcm_format(2, 44100, 16),
                            Notifications::callback, reinterpret_cast<std::uintptr_t>(&notes)),
        platform::kWaveOk);
    WaveHeader headers[3];
    for (int i = 0; i < 3; ++i) {
      headers[i].data = data[std::size_t(i)].data();
      headers[i].length = std::uint32_t(data[std::size_t(i)].size());
      ASSERT_EQ(platform::wave_prepare(device, &headers[i]), platform::kWaveOk);
      ASSERT_EQ(platform::wave_write(device, &headers[i]), platform::kWaveOk);
    }
    ASSERT_TRUE(notes.wait_done(3, 5s)) << notes.done_count() << " of 3 buffers done";
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(notes.done[std::size_t(i)], &headers[i])
          << "buffer " << i << " finished out of turn";
      EXPECT_EQ(headers[i].flags & platform::kHeaderInQueue, 0u);
      EXPECT_NE(headers[i].flags & platform::kHeaderDone, 0u);
      EXPECT_EQ(platform::wave_unprepare(device, &headers[i]), platform::kWaveOk);
    }
    EXPECT_EQ(platform::wave_close(device), platform::kWaveOk);
    EXPECT_EQ(notes.opened, 1);
    EXPECT_EQ(notes.closed, 1);
  }
  Bytes expected;
  for (const Bytes& d : data) expected.insert(expected.end(), d.begin(), d.end());
  EXPECT_EQ(strip_silence(test::read_file(capture), 2, 0), expected);
}

TEST(WaveLayer, QueueRulesAndClosedHandles) {
  const ScopedEnv env = dummy_audio();
  Notifications notes;
  WaveHandle device = 0;
  ASSERT_EQ(platform::wave_open(&device, platform::kWaveDefaultDevice, pcm_format(1, 8000, 8),
                                Notifications::callback, reinterpret_cast<std::uintptr_t>(&notes)),
            platform::kWaveOk);
  Bytes data(8000, 0x90);
  WaveHeader header;
  header.data = data.data();
  header.length = std::uint32_t(data.size());

  EXPECT_EQ(platform::wave_write(device, &header), platform::kWaveUnprepared);
  ASSERT_EQ(platform::wave_pause(device), platform::kWaveOk);
  ASSERT_EQ(platform::wave_prepare(device, &header), platform::kWaveOk);
  ASSERT_EQ(platform::wave_write(device, &header), platform::kWaveOk);
  EXPECT_EQ(platform::wave_write(device, &header), platform::kWaveStillPlaying);
  EXPECT_EQ(platform::wave_unprepare(device, &header), platform::kWaveStillPlaying);
  EXPECT_EQ(platform::wave_close(device), platform::kWaveStillPlaying);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(notes.done_count(), 0u) << "a paused device finished a buffer";

  // Reset hands the buffer back at once, on this thread; the device stays paused.
  ASSERT_EQ(platform::wave_reset(device), platform::kWaveOk);
  EXPECT_EQ(notes.done_count(), 1u);
  EXPECT_NE(header.flags & platform::kHeaderDone, 0u);
  EXPECT_EQ(platform::wave_unprepare(device, &header), platform::kWaveOk);
  EXPECT_EQ(platform::wave_close(device), platform::kWaveOk);

  // A closed handle is never used again; every call on it is a harmless refusal.
  EXPECT_EQ(platform::wave_pause(device), platform::kWaveInvalidHandle);
  EXPECT_EQ(platform::wave_restart(device), platform::kWaveInvalidHandle);
  EXPECT_EQ(platform::wave_reset(device), platform::kWaveInvalidHandle);
  EXPECT_EQ(platform::wave_prepare(device, &header), platform::kWaveInvalidHandle);
  EXPECT_EQ(platform::wave_write(device, &header), platform::kWaveInvalidHandle);
  EXPECT_EQ(platform::wave_close(device), platform::kWaveInvalidHandle);
  EXPECT_EQ(platform::wave_pause(0), platform::kWaveInvalidHandle);
  WaveHandle next = 0;
  ASSERT_EQ(
      platform::wave_open(&next, platform::kWaveDefaultDevice, pcm_format(1, 8000, 8), nullptr, 0),
      platform::kWaveOk);
  EXPECT_NE(next, device);
  EXPECT_EQ(platform::wave_close(next), platform::kWaveOk);
}

TEST(WaveLayer, DevicesAreCountedAndNamed) {
  const ScopedEnv env = dummy_audio();
  EXPECT_EQ(platform::wave_device_count(), 1u);
  char name[platform::kDeviceNameSize];
  ASSERT_EQ(platform::wave_device_name(0, name), platform::kWaveOk);
  EXPECT_STREQ(name, "System audio output device");
  ASSERT_EQ(platform::wave_device_name(platform::kWaveDefaultDevice, name), platform::kWaveOk);
  EXPECT_STRNE(name, "");
  EXPECT_EQ(platform::wave_device_name(1, name), platform::kWaveBadDeviceId);
  EXPECT_EQ(platform::wave_device_name(-2, name), platform::kWaveBadDeviceId);

  const ScopedEnv none{{"SDL_AUDIODRIVER", "no-such-driver"}};
  EXPECT_EQ(platform::wave_device_count(), 0u);
  EXPECT_EQ(platform::wave_device_name(0, name), platform::kWaveNoDriver);
}

TEST(WaveLayer, DeviceNamesAreCutTo31BytesAtACharacterBoundary) {
  struct Case {
    std::string name, expected;
  };
  const std::string a31(31, 'a');
  const Case cases[] = {
      {"Speakers", "Speakers"},
      {a31, a31},
      {a31 + "bcd", a31},
      {std::string(30, 'a') + "\xC3\xA9", std::string(30, 'a')},  // 'é' would be split
      {std::string(29, 'a') + "\xC3\xA9!", std::string(29, 'a') + "\xC3\xA9"},
      {std::string(29, 'a') + "\xE2\x82\xAC", std::string(29, 'a')},  // '€'
  };
  for (const Case& c : cases) {
    char out[platform::kDeviceNameSize];
    platform::cut_device_name(c.name.c_str(), out);
    EXPECT_EQ(std::string(out), c.expected) << "name of " << c.name.size() << " bytes";
  }
}

TEST(WaveLayer, EveryResultHasItsOwnText) {
  const WaveResult results[] = {platform::kWaveOk,
                                platform::kWaveError,
                                platform::kWaveBadDeviceId,
                                platform::kWaveInvalidHandle,
                                platform::kWaveNoDriver,
                                platform::kWaveNoMemory,
                                platform::kWaveInvalidParameter,
                                platform::kWaveBadFormat,
                                platform::kWaveStillPlaying,
                                platform::kWaveUnprepared};
  std::vector<std::string> texts;
  for (WaveResult r : results) {
    char text[256] = "unchanged";
    ASSERT_EQ(platform::wave_error_text(r, text, sizeof text), platform::kWaveOk) << r;
    EXPECT_NE(std::string(text), "unchanged") << r;
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), text) == texts.end()) << text;
    texts.push_back(text);
  }
  char text[8];
  EXPECT_EQ(platform::wave_error_text(12345, text, sizeof text), platform::kWaveBadErrorNumber);
  EXPECT_EQ(platform::wave_error_text(platform::kWaveOk, nullptr, 10),
            platform::kWaveInvalidParameter);
  ASSERT_EQ(platform::wave_error_text(platform::kWaveStillPlaying, text, sizeof text),
            platform::kWaveOk);
  EXPECT_EQ(std::strlen(text), sizeof text - 1) << "a long text is cut to the area";
}

TEST(AutoResetEvent, OneSetLetsOneWaitThrough) {
  platform::AutoResetEvent event;
  using Wait = platform::AutoResetEvent::Wait;
  EXPECT_EQ(event.wait_for(10ms), Wait::kTimeout);
  event.set();
  event.set();  // not counted: still one
  EXPECT_EQ(event.wait_for(10ms), Wait::kSignalled);
  EXPECT_EQ(event.wait_for(10ms), Wait::kTimeout);
  event.set();
  event.clear();
  EXPECT_EQ(event.wait_for(10ms), Wait::kTimeout);

  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    event.set();
  });
  EXPECT_EQ(event.wait(), Wait::kSignalled);
  setter.join();
}

// ---------------------------------------------------------------------------------------
// The driver

struct FormatCase {
  int bits, channels, rate;
  friend void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.bits << "-bit " << c.channels << " ch " << c.rate << " Hz";
  }
};

class DriverFormats : public testing::TestWithParam<FormatCase> {};

// What reaches SDL for each depth: 8-bit unsigned, 16-bit, and 24- and 32-bit samples as
// 32 bits (the packers give 24 significant bits; SDL has no packed 24-bit format).
TEST_P(DriverFormats, SamplesReachTheDeviceInItsLayout) {
  const FormatCase& c = GetParam();
  const int quantized = std::min(c.bits, 24);
  const std::int32_t range = (1 << (quantized - 1)) - 1;
  const std::size_t frames = std::size_t(c.rate) / 2;
  Block block;
  Bytes expected;
  for (std::size_t i = 0; i < frames * std::size_t(c.channels); ++i) {
    std::int32_t v = std::int32_t((i * 7919) % std::size_t(2 * range)) - range;
    if (v == 0) v = 1;
    (c.channels == 2 && i % 2 ? block.right : block.left).push_back(v * (1 << (29 - quantized)));
    const auto u = std::uint32_t(v);
    if (c.bits == 8) expected.push_back(std::uint8_t(u ^ 0x80));
    if (c.bits == 16) expected.insert(expected.end(), {std::uint8_t(u), std::uint8_t(u >> 8)});
    if (c.bits >= 24)
      expected.insert(expected.end(),
                      {0, std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16)});
  }

  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  {
    const ScopedEnv env = disk_audio(capture, 5);
    ASSERT_EQ(send_init(), 0);
    DriverRequest answer;
    ASSERT_EQ(send_config(c.channels, c.rate, c.bits, &answer), 0) << error_text();
    EXPECT_EQ(answer.bit_depth, c.bits);
    EXPECT_EQ(answer.channels, c.channels);
    EXPECT_EQ(answer.sample_rate, c.rate);
    EXPECT_EQ(send_play(block), 0) << error_text();
    EXPECT_EQ(send_finish(), 0) << error_text();
  }
  const std::size_t device_bytes = c.bits == 24 ? 4 : std::size_t(c.bits) / 8;
  const Bytes played =
      strip_silence(test::read_file(capture), device_bytes, c.bits == 8 ? 0x80 : 0);
  EXPECT_EQ(played.size(), expected.size());
  EXPECT_TRUE(played == expected) << "the device did not receive the packed samples";
}

INSTANTIATE_TEST_SUITE_P(Depths, DriverFormats,
                         testing::Values(FormatCase{8, 1, 22050}, FormatCase{16, 2, 44100},
                                         FormatCase{24, 2, 48000}, FormatCase{32, 1, 32000}));

TEST(WaveoutDriver, BitDepthIsRoundedToWhatTheDeviceTakes) {
  const ScopedEnv env = dummy_audio();
  const std::pair<int, int> cases[] = {{0, 16},  {1, 16},  {7, 16},  {8, 8},   {12, 8}, {16, 16},
                                       {20, 16}, {24, 24}, {32, 32}, {33, 32}, {40, 32}};
  ASSERT_EQ(send_init(), 0);
  for (const auto& [asked, given] : cases) {
    DriverRequest answer;
    ASSERT_EQ(send_config(2, 44100, asked, &answer), 0) << asked << ": " << error_text();
    EXPECT_EQ(answer.bit_depth, given) << "asked for " << asked;
    EXPECT_EQ(answer.channels, 2);
    EXPECT_EQ(answer.sample_rate, 44100);
  }
  EXPECT_EQ(send_finish(), 0) << error_text();
}

struct OpenFailure {
  const char* what;
  const char* audio_driver;
  int device;
  int channels;
  std::optional<WaveResult> injected;
  const char* text_start;
  friend void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.what; }
};

class FailingOpen : public testing::TestWithParam<OpenFailure> {};

TEST_P(FailingOpen, LeavesTheDeviceClosedAndAnswersWithAText) {
  const OpenFailure& c = GetParam();
  // An open device first, so that the failed config must also have closed it.
  const ScopedEnv env = dummy_audio();
  ASSERT_EQ(send_init(), 0);
  ASSERT_EQ(send_config(2, 44100, 16), 0) << error_text();
  const WaveHandle before = published_device_handle.load();
  ASSERT_NE(before, 0u);

  const ScopedEnv driver{{"SDL_AUDIODRIVER", c.audio_driver}};
  const SetWaveoutDevice device(c.device);
  if (c.injected) platform::wave_fail_next(platform::WaveCall::kOpen, *c.injected);
  DriverRequest answer;
  EXPECT_EQ(send_config(c.channels, 22050, 12, &answer), -1);
  EXPECT_EQ(error_text().rfind(c.text_start, 0), 0u) << error_text();
  EXPECT_EQ(answer.channels, c.channels);
  EXPECT_EQ(answer.sample_rate, 22050);
  EXPECT_EQ(answer.bit_depth, 12) << "the request is left as it was sent";
  EXPECT_EQ(published_device_handle.load(), 0u);
  EXPECT_EQ(platform::wave_pause(before), platform::kWaveInvalidHandle) << "still open";
  EXPECT_EQ(send_play(block16(content16(100, 2, 1).data(), 100, 2)), -1);
  EXPECT_EQ(send_finish(), 0) << error_text();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailingOpen,
    testing::Values(OpenFailure{"no usable SDL driver", "no-such-driver", -1, 2, std::nullopt,
                                "no sound device available (SDL: "},
                    OpenFailure{"device number out of range", "dummy", 3, 2, std::nullopt,
                                "no sound device with that number"},
                    OpenFailure{"no channels", "dummy", -1, 0, std::nullopt,
                                "sample format not supported by the sound device"},
                    OpenFailure{"out of memory", "dummy", 0, 2, platform::kWaveNoMemory,
                                "not enough memory for the sound device"}),
    [](const testing::TestParamInfo<OpenFailure>& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(WaveoutDriver, TheDeviceNumberIsReadAtEveryOpen) {
  const ScopedEnv env = dummy_audio();
  ASSERT_EQ(send_init(), 0);
  {
    const SetWaveoutDevice device(0);
    EXPECT_EQ(send_config(2, 44100, 16), 0) << error_text();
  }
  {
    const SetWaveoutDevice device(1);
    EXPECT_EQ(send_config(2, 44100, 16), -1);
    EXPECT_EQ(error_text(), "no sound device with that number");
  }
  EXPECT_EQ(send_config(2, 44100, 16), 0) << error_text();
  EXPECT_EQ(send_finish(), 0) << error_text();
}

TEST(WaveoutDriver, FinishWithoutConfigOnlyClosesTheEvents) {
  const ScopedEnv env{{"SDL_AUDIODRIVER", "no-such-driver"}};  // any open would fail
  ASSERT_EQ(send_init(), 0);
  EXPECT_EQ(send_finish(), 0) << error_text();
  EXPECT_EQ(published_device_handle.load(), 0u);
  // The events are gone now: a second finish has nothing to close.
  EXPECT_EQ(send_finish(), -1);
  EXPECT_EQ(error_text(), "failed to close synchronization object");
  ASSERT_EQ(send_init(), 0);
  EXPECT_EQ(send_finish(), 0) << error_text();
}

TEST(WaveoutDriver, ConfigWithTheSameFormatDrainsClosesAndReopens) {
  TempDir dir;
  const std::string first = dir.file("first.raw"), second = dir.file("second.raw");
  const auto before = content16(22050, 2, 1);  // half a second: never submitted by play
  const auto after = content16(11025, 2, 2);
  WaveHandle first_handle = 0;
  {
    const ScopedEnv env = disk_audio(first, 5);
    ASSERT_EQ(send_init(), 0);
    ASSERT_EQ(send_config(2, 44100, 16), 0) << error_text();
    first_handle = published_device_handle.load();
    ASSERT_EQ(play16(before, 2, 1152), 0) << error_text();
  }
  {
    const ScopedEnv env = disk_audio(second, 5);
    ASSERT_EQ(send_config(2, 44100, 16), 0) << error_text();
    const WaveHandle second_handle = published_device_handle.load();
    EXPECT_NE(second_handle, 0u);
    EXPECT_NE(second_handle, first_handle);
    EXPECT_EQ(platform::wave_pause(first_handle), platform::kWaveInvalidHandle)
        << "the first device is still open";
    // The first device played everything before it was closed.
    EXPECT_EQ(strip_silence(test::read_file(first), 2, 0), le16_bytes(before));
    ASSERT_EQ(play16(after, 2, 1152), 0) << error_text();
    EXPECT_EQ(send_finish(), 0) << error_text();
  }
  EXPECT_EQ(strip_silence(test::read_file(second), 2, 0), le16_bytes(after));
  EXPECT_EQ(published_device_handle.load(), 0u);
}

TEST(WaveoutDriver, StopWithoutDiscardHoldsTheAudioAndPlayResumesIt) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  const auto first = content16(66150, 2, 1);  // 1.5 s: buffer 0 goes to the device
  const auto second = content16(22050, 2, 2);
  {
    const ScopedEnv env = disk_audio(capture);  // real time
    ASSERT_EQ(send_init(), 0);
    ASSERT_EQ(send_config(2, 44100, 16), 0) << error_text();
    ASSERT_EQ(play16(first, 2, 1152), 0) << error_text();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(send_stop(false), 0) << error_text();
    EXPECT_EQ(send_stop(false), 0) << "a second stop changes nothing";
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(play16(second, 2, 1152), 0) << error_text();
    EXPECT_EQ(send_finish(), 0) << error_text();
  }
  const Bytes captured = test::read_file(capture);
  Bytes expected = le16_bytes(first);
  const Bytes rest = le16_bytes(second);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_TRUE(strip_silence(captured, 2, 0) == expected) << "audio lost or reordered";
  // The device held for most of the 700 ms (at 176400 bytes a second).
  EXPECT_GT(longest_inner_silence(captured), std::size_t(176400 * 0.5));
}

TEST(WaveoutDriver, ResetWhilePausedReleasesTheSessionBlockedInItsWait) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  const ScopedEnv env = disk_audio(capture);
  const auto content = content16(44100 * 3, 2, 1);  // more than both buffers hold
  std::atomic<bool> close_requested{false};
  std::atomic<int> blocks_played{0};
  std::promise<void> opened, paused;
  struct Results {
    int init = -9, config = -9, play = -9, stop = -9, finish = -9;
  };
  auto session = std::async(std::launch::async, [&] {
    Results r;
    r.init = send_init();
    r.config = send_config(2, 44100, 16);
    opened.set_value();
    paused.get_future().wait();
    r.play = 0;
    for (std::size_t at = 0; at < 44100 * 3 && !close_requested; at += 1152) {
      if (send_play(block16(content.data() + at * 2, 1152, 2)) != 0) r.play = -1;
      ++blocks_played;
    }
    r.stop = send_stop(true);  // as the decode loop does on a close request
    r.finish = send_finish();
    return r;
  });

  opened.get_future().wait();
  EXPECT_EQ(waveout_pause(), platform::kWaveOk);
  paused.set_value();
  // The session packs both buffers, then waits for the first one, which never comes back.
  int blocked_at = -1;
  for (const auto until = Clock::now() + 5s; blocked_at < 0 && Clock::now() < until;) {
    const int before = blocks_played.load();
    std::this_thread::sleep_for(300ms);
    if (before > 0 && blocks_played.load() == before) blocked_at = before;
  }
  EXPECT_GT(blocked_at, 0) << "the session went on while the device was paused";
  EXPECT_LT(blocked_at, 44100 * 3 / 1152);
  EXPECT_EQ(session.wait_for(0s), std::future_status::timeout);

  close_requested = true;
  EXPECT_EQ(waveout_reset(), platform::kWaveOk);
  if (session.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "reset did not release the session";
    waveout_restart();
  }
  const Results r = session.get();
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.config, 0);
  EXPECT_EQ(r.play, 0);
  EXPECT_EQ(r.stop, 0);
  EXPECT_EQ(r.finish, 0);
  const Bytes captured = test::read_file(capture);
  EXPECT_TRUE(std::all_of(captured.begin(), captured.end(), [](auto b) { return b == 0; }))
      << "a paused device played audio";
}

TEST(WaveoutDriver, StopWithDiscardThenFinishDoesNotPlayTheBlockBeingPacked) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  const std::vector<std::int16_t> submitted(44100 * 2 * 12 / 10, 1000);  // 1.2 s
  const std::vector<std::int16_t> packed(44100 * 2 / 5, 7777);           // 0.2 s
  {
    const ScopedEnv env = disk_audio(capture);
    ASSERT_EQ(send_init(), 0);
    ASSERT_EQ(send_config(2, 44100, 16), 0) << error_text();
    ASSERT_EQ(play16(submitted, 2, 1152), 0) << error_text();  // the first buffer goes out
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(play16(packed, 2, 1152), 0) << error_text();
    EXPECT_EQ(send_stop(true), 0) << error_text();
    const auto start = Clock::now();
    EXPECT_EQ(send_finish(), 0) << error_text();
    EXPECT_LT(Clock::now() - start, 500ms) << "finish played the dropped audio";
  }
  const Bytes bytes = test::read_file(capture);
  std::vector<std::int16_t> played(bytes.size() / 2);
  for (std::size_t i = 0; i < played.size(); ++i)
    played[i] = std::int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  const auto heard = std::count(played.begin(), played.end(), 1000);
  EXPECT_GT(heard, 0) << "the device played nothing before the stop";
  EXPECT_LT(heard, std::ptrdiff_t(submitted.size()) / 2) << "the queued audio was not dropped";
  EXPECT_EQ(std::count(played.begin(), played.end(), 7777), 0);
}

// A resampled block (8000 Hz to 48000 Hz) holds up to kResampleAreaSamples frames; at
// 32 bits stereo the buffer must be submitted before such a block no longer fits, and a
// block larger than a buffer continues in the next one.
TEST(WaveoutDriver, TheLargestBlocksNeverOverrunABuffer) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  std::vector<Block> blocks;
  Bytes expected;
  std::int32_t value = 1;
  auto add_block = [&](std::int32_t frames) {
    Block b;
    for (std::int32_t i = 0; i < frames; ++i, ++value) {
      b.left.push_back((value % 8000000 + 1) * (1 << 5));
      b.right.push_back(-(value % 8000000 + 1) * (1 << 5));
      for (std::int32_t v : {value % 8000000 + 1, -(value % 8000000 + 1)}) {
        const auto u = std::uint32_t(v);
        expected.insert(expected.end(),
                        {0, std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16)});
      }
    }
    blocks.push_back(std::move(b));
  };
  for (int i = 0; i < 8; ++i) add_block(kResampleAreaSamples);
  add_block(100000);  // 800000 bytes: more than two buffers
  add_block(kResampleAreaSamples);

  const WriteLog log;
  {
    const ScopedEnv env = disk_audio(capture, 2);
    ASSERT_EQ(send_init(), 0);
    ASSERT_EQ(send_config(2, 48000, 32), 0) << error_text();
    for (const Block& b : blocks) ASSERT_EQ(send_play(b), 0) << error_text();
    ASSERT_EQ(send_finish(), 0) << error_text();
  }
  const std::vector<std::uint32_t> lengths = log.get();
  ASSERT_FALSE(lengths.empty());
  for (std::uint32_t length : lengths) EXPECT_LE(length, 384000u);
  EXPECT_TRUE(strip_silence(test::read_file(capture), 4, 0) == expected)
      << "the device did not receive the blocks whole and in order";
}

TEST(WaveoutDriver, MonoAt22050HzIsSubmittedInBuffersOfAboutASecond) {
  TempDir dir;
  const std::string mp3 = dir.file("mono22050.mp3");
  test::encode_lame(test::tone(22050, 1, 3.0, 440, 440, 0.4), mp3, "-m m -b 32 --resample 22.05");
  const test::RunResult reference =
      test::run_player({"raved3", "-q", "-d", "-o", "wav:" + dir.file("ref.wav"), mp3});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::size_t decoded = test::read_wav(dir.file("ref.wav")).data.size();

  const WriteLog log;
  {
    const ScopedEnv env = dummy_audio();
    const test::RunResult run = test::run_player({"raved3", "-q", "-d", mp3});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // One second counted as stereo, less the largest block (two channels of
  // kResampleAreaSamples); frames of 576 samples, 1152 bytes.
  const std::uint32_t threshold = 22050 * 2 * 2 - 2 * std::uint32_t(kResampleAreaSamples) * 2;
  const std::vector<std::uint32_t> lengths = log.get();
  ASSERT_GE(lengths.size(), 3u) << "3 s of audio fill two buffers and part of a third";
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GT(lengths[i], threshold) << "buffer " << i;
    EXPECT_LE(lengths[i], threshold + 1152) << "buffer " << i << " was held too long";
  }
  std::size_t total = 0;
  for (std::uint32_t length : lengths) total += length;
  EXPECT_EQ(total, decoded);
}

TEST(WaveoutDriver, AFailedSubmissionLosesOnlyThatBuffer) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  const auto content = content16(44100 * 2, 2, 3);
  std::size_t failed_after_frames = 0;
  {
    const ScopedEnv env = disk_audio(capture, 5);
    ASSERT_EQ(send_init(), 0);
    ASSERT_EQ(send_config(2, 44100, 16), 0) << error_text();
    platform::wave_fail_next(platform::WaveCall::kWrite, platform::kWaveNoMemory);
    for (std::size_t at = 0; at < 44100 * 2; at += 1152) {
      const std::size_t frames = std::min<std::size_t>(1152, 44100 * 2 - at);
      if (send_play(block16(content.data() + at * 2, frames, 2)) != 0) {
        EXPECT_EQ(failed_after_frames, 0u) << "a second failure";
        EXPECT_EQ(error_text(), "not enough memory for the sound device");
        failed_after_frames = at + frames;
      }
    }
    EXPECT_EQ(send_finish(), 0) << error_text();
  }
  ASSERT_GT(failed_after_frames, 0u);
  // The packing went on in the other buffer.
  const Bytes all = le16_bytes(content);
  EXPECT_TRUE(strip_silence(test::read_file(capture), 2, 0) ==
              Bytes(all.begin() + long(failed_after_frames * 4), all.end()));
}

TEST(WaveoutDriver, AFailedCloseFailsFinishAndKeepsTheHandlePublished) {
  const ScopedEnv env = dummy_audio();
  ASSERT_EQ(send_init(), 0);
  ASSERT_EQ(send_config(1, 8000, 8), 0) << error_text();
  ASSERT_EQ(play16(content16(800, 1, 1), 1, 400), 0) << error_text();
  platform::wave_fail_next(platform::WaveCall::kClose, platform::kWaveError);
  EXPECT_EQ(send_finish(), -1);
  EXPECT_EQ(error_text(), "sound device failure");
  // The device is still open and the host may still act on it.
  const WaveHandle still_open = published_device_handle.load();
  ASSERT_NE(still_open, 0u);
  EXPECT_EQ(waveout_pause(), platform::kWaveOk);
  EXPECT_EQ(platform::wave_close(still_open), platform::kWaveOk);
  EXPECT_EQ(waveout_restart(), platform::kWaveInvalidHandle);
  published_device_handle.store(0);
}

// ---------------------------------------------------------------------------------------
// Whole sessions

std::string two_second_mp3(const TempDir& dir) {
  test::Pcm pcm = test::tone(44100, 2, 2.0, 440, 660, 0.4);
  const test::Pcm hiss = test::noise(44100, 2, 2.0, 0.05, 11);
  for (std::size_t i = 0; i < pcm.samples.size(); ++i)
    pcm.samples[i] = std::int16_t(pcm.samples[i] + hiss.samples[i]);
  const std::string mp3 = dir.file("two_seconds.mp3");
  test::encode_lame(pcm, mp3, "-m s -b 160");
  return mp3;
}

TEST(SoundDeviceSession, ADecodedFileReachesTheDeviceWhole) {
  TempDir dir;
  const std::string mp3 = two_second_mp3(dir);
  const std::string wav = dir.file("reference.wav"), capture = dir.file("capture.raw");

  const test::RunResult converted = test::run_program({"decode", "-d", "-o", "wav:" + wav, mp3});
  ASSERT_EQ(converted.status, 0) << converted.err;
  const test::Wav reference = test::read_wav(wav);
  ASSERT_EQ(reference.bits, 16);
  ASSERT_GT(reference.data.size(), 44100u * 4 * 19 / 10);

  const test::RunResult played = run_raved3(
      {"decode", "-d", mp3}, {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", capture}});
  ASSERT_EQ(played.status, 0) << played.err;
  const Bytes captured = test::read_file(capture);

  // One unbroken run of the decoded bytes, silence on either side.
  const auto at =
      std::search(captured.begin(), captured.end(),
                  std::boyer_moore_searcher(reference.data.begin(), reference.data.end()));
  ASSERT_NE(at, captured.end()) << "the decoded audio is not in the " << captured.size()
                                << " captured bytes as one run";
  EXPECT_TRUE(std::all_of(captured.begin(), at, [](auto b) { return b == 0; }))
      << "something other than silence before the audio";
  EXPECT_TRUE(std::all_of(at + long(reference.data.size()), captured.end(), [](auto b) {
    return b == 0;
  })) << "something other than silence after the audio";
}

struct NoDeviceCase {
  const char* what;
  std::map<std::string, std::string> env;
};

// With no sound device at all a session fails at its first config and says why: under
// "output" when the first frame configures the device, under "audio" for a lead-in.
TEST(SoundDeviceSession, WithoutAnySoundDeviceTheSessionFailsAndSaysSo) {
  TempDir dir;
  const std::string empty_alsa_config = dir.file("asound.conf");
  test::write_file(empty_alsa_config, {});
  const NoDeviceCase cases[] = {
      {"an SDL driver that cannot start", {{"SDL_AUDIODRIVER", "no-such-driver"}}},
      {"ALSA without any device",
       {{"SDL_AUDIODRIVER", "alsa"}, {"ALSA_CONFIG_PATH", empty_alsa_config}}},
  };
  const std::string file = test::fixture("layer3_stereo");
  for (const NoDeviceCase& c : cases) {
    for (const auto& [label, args] :
         {std::pair<std::string, std::vector<std::string>>{"output", {"decode", file}},
          {"audio", {"decode", "-s", "-1", file}}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + label);
      const test::RunResult run = run_raved3(args, c.env);
      EXPECT_EQ(run.status, 4);
      const std::string line = label + ": no sound device available (SDL: ";
      const auto at = run.err.find(line);
      EXPECT_NE(at, std::string::npos) << run.err;
      EXPECT_TRUE(at == 0 || run.err[at - 1] == '\n') << run.err;
      EXPECT_EQ(run.err.find(line, at + 1), std::string::npos) << "said twice: " << run.err;
      EXPECT_EQ(run.err.find("frames decoded"), std::string::npos) << run.err;
    }
  }
}

// The host's pause, resume and close act on the published handle from their own thread
// at any moment, while sessions open, play and close devices.
TEST(SoundDeviceSession, TransportCallsAtRandomMomentsAreHarmless) {
  const std::string files[] = {test::fixture("layer3_stereo"),
                               test::fixture("layer3_mpeg2_16000")};  // a reopen between them
  const ScopedEnv env = disk_audio("/dev/null", 3);
  std::atomic<bool> done{false};
  std::vector<int> statuses;
  const auto deadline = Clock::now() + 3s;
  std::thread sessions([&] {
    while (Clock::now() < deadline)
      statuses.push_back(test::run_player({"raved3", "-q", files[0], files[1]}).status);
    done = true;
  });

  std::mt19937 random(20240611);
  int opened = 0, refused = 0;
  while (!done) {
    const WaveResult r = std::array{waveout_pause, waveout_restart, waveout_reset}[random() % 3]();
    (r == platform::kWaveOk ? opened : refused) += 1;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
  }
  sessions.join();

  ASSERT_FALSE(statuses.empty());
  for (int status : statuses) EXPECT_EQ(status, 0);
  EXPECT_GE(statuses.size(), 2u) << "devices were opened and closed under the calls";
  EXPECT_GT(opened, 0) << "no call reached an open device";
  EXPECT_GT(refused, 0) << "no call came while no device was open";
  EXPECT_EQ(published_device_handle.load(), 0u);
}

}  // namespace
}  // namespace raved3::engine
