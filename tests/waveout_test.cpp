// The sound device: the wave-out layer over SDL2 audio and the sound-device driver on top of
// it. SDL's "disk" driver plays in real time into a file, which is what the tests listen
// to; its "dummy" driver is a device that plays nowhere. SDL_DISKAUDIODELAY shortens
// the disk driver's pause per callback where timing does not matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/output_driver.hpp"
#include "audio/resampler.hpp"
#include "audio/sample_convert.hpp"
#include "audio/waveout_driver.hpp"
#include "platform/auto_reset_event.hpp"
#include "platform/waveout.hpp"
#include "state/player_state.hpp"
#include "support/fixtures.hpp"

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
using Block = test::SampleBlock;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Every driver operation that goes well is compared with this status, and play16 answers it once
// all its blocks were taken; a failure is compared with DriverStatus::failure and its text.
const DriverStatus kSuccess = DriverStatus::success();

// ---------------------------------------------------------------------------------------
// Audio content and what the device received

// Interleaved 16-bit samples that are never 0, so that silence can be told apart.
std::vector<std::int16_t> content16(std::size_t frames, int channels, int salt) {
  // Holds one value for each sample of each channel, interleaved; 3 frames of stereo make 6
  // values, left and right in turn.
  std::vector<std::int16_t> v(frames * std::size_t(channels));
  // Values run from 100 to 20099, inside the 16-bit range and never 0, so strip_silence keeps each
  // one; the salt shifts the run so that two contents differ: salt 1 starts at 100 + 1013 = 1113,
  // then 1120, 1127.
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = std::int16_t(100 + (i * 7 + std::size_t(salt) * 1013) % 20000);
  return v;
}

// Little-endian, low byte first, the same layout the capture is compared in; 1113 (0x459) becomes
// 0x59, 0x04.
Bytes le16_bytes(const std::vector<std::int16_t>& samples) {
  Bytes b;
  for (std::int16_t s : samples) {
    b.push_back(std::uint8_t(s));
    // The shift is made on the unsigned value, so a negative sample gives its high
    // two's-complement byte: -1 gives 0xFF, 0xFF.
    b.push_back(std::uint8_t(std::uint16_t(s) >> 8));
  }
  return b;
}

// The sample units of bytes that are not silence, in order.
Bytes strip_silence(const Bytes& bytes, std::size_t sample_bytes, std::uint8_t silence) {
  Bytes kept;
  // Walks whole units only: a trailing part shorter than sample_bytes is dropped, and a unit is
  // judged as a whole, so a 16-bit sample whose low byte alone is 0 is kept.
  for (std::size_t at = 0; at + sample_bytes <= bytes.size(); at += sample_bytes) {
    const auto first = bytes.begin() + long(at), last = first + long(sample_bytes);
    // A unit goes only when every byte equals silence; for 8-bit unsigned audio the tests pass
    // 0x80, the value the device plays while it has nothing to play.
    if (std::any_of(first, last, [&](std::uint8_t b) { return b != silence; }))
      kept.insert(kept.end(), first, last);
  }
  return kept;
}

// ---------------------------------------------------------------------------------------
// Driving the driver the way the player does

// 16-bit values as 4.28 samples that round back to exactly those values.
Block block16(const std::int16_t* interleaved, std::size_t frames, int channels) {
  Block b;
  for (std::size_t i = 0; i < frames; ++i) {
    // Multiplying by 2^13 moves bit 15 of a sample to bit 28, the unit of 4.28 fixed point: -32768
    // becomes exactly -1.0 and 32767 just under 1.0, which kQuantizeRound turns back into the same
    // 16-bit value.
    b.left.push_back(fixed_t(interleaved[i * std::size_t(channels)]) * (1 << 13));
    // Mono fills only the left channel; stereo takes every second interleaved value for the right,
    // so frame i reads values 2i and 2i+1.
    if (channels == 2) b.right.push_back(fixed_t(interleaved[i * 2 + 1]) * (1 << 13));
  }
  return b;
}

// A sound-device driver with a context of its own, as a session of the player has.
struct DeviceSession : test::SessionContext {
  // Built from the session context's own driver_context(), and held by pointer so that a test can
  // destroy the driver alone while the context, with its published handle, lives on to be checked.
  std::unique_ptr<SoundDeviceDriver> driver = std::make_unique<SoundDeviceDriver>(driver_context());

  DriverStatus init() { return driver->init(nullptr); }

  // The driver receives the format by reference and may change it; the changed format is handed
  // back through answer, which is how the tests see the bit depth the device was opened with.
  DriverStatus config(int channels, int rate, int bits, OutputFormat* answer = nullptr) {
    OutputFormat format{channels, rate, bits};
    DriverStatus status = driver->config(format);
    if (answer != nullptr) *answer = format;
    return status;
  }

  // Rounding quantization is what makes block16's values arrive at a 16-bit device unchanged, so
  // captures compare byte for byte.
  DriverStatus play(const Block& block) { return driver->play(block.request(kQuantizeRound)); }

  // Plays interleaved 16-bit content in blocks of block_frames; the first failure stops it.
  DriverStatus play16(const std::vector<std::int16_t>& content, int channels,
                      std::size_t block_frames) {
    // Frames are counted from the interleaved size; a partial frame at the end would be ignored.
    const std::size_t frames = content.size() / std::size_t(channels);
    // The last block takes what remains: 4410 frames in blocks of 1152 play as 1152, 1152, 1152
    // and 954.
    for (std::size_t at = 0; at < frames; at += block_frames) {
      const Block b = block16(content.data() + at * std::size_t(channels),
                              std::min(block_frames, frames - at), channels);
      // The first failing block ends the loop and its status is answered; later blocks are never
      // played.
      if (DriverStatus status = play(b); !status.ok()) return status;
    }
    return kSuccess;
  }

  // With discard false the device holds its queued audio and the next play resumes it; with true
  // the queued and the packed audio are dropped, as the driver tests below show.
  DriverStatus stop(bool discard) { return driver->stop(discard); }
  DriverStatus finish() { return driver->finish(); }
  // Reads the handle the driver published in the session context; 0 means no device is published.
  WaveHandle handle() const { return published.load(); }
};

// The lengths of the buffers submitted while it lives.
class WriteLog {
 public:
  // The watcher captures nothing and reaches the log through static storage, so one WriteLog at a
  // time should live; a second would share and clear the same vector.
  WriteLog() {
    // Cleared before the watcher goes in, so lengths left by an earlier log never count in this
    // one.
    lengths().clear();
    // The watcher receives each header as it is written and keeps only its length, under the same
    // mutex that get takes.
    platform::wave_watch_writes([](const WaveHeader& h) {
      const std::lock_guard lock(mutex());
      lengths().push_back(h.length);
    });
  }
  // Removed on destruction so that later writes stop touching the vector.
  ~WriteLog() { platform::wave_watch_writes(nullptr); }
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;
  // Answers a copy taken under the lock, so the caller may read it while writes go on.
  std::vector<std::uint32_t> get() const {
    const std::lock_guard lock(mutex());
    return lengths();
  }

 private:
  // Function-local statics, created on first use and shared by every WriteLog.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::uint32_t>& lengths() {
    static std::vector<std::uint32_t> v;
    return v;
  }
};

// The host's calls on the device a session published.
struct HostCall {
  const char* name;
  // Each call takes the atomic where a session publishes its device, not a handle, so it acts on
  // whatever that atomic holds at the moment of the call.
  WaveResult (*call)(const std::atomic<WaveHandle>&);
};
// Three calls: the random test picks among them by index, and the host-call tests loop over them.
constexpr HostCall kHostCalls[] = {
    {"pause", pause_device}, {"restart", restart_device}, {"reset", reset_device}};

// ---------------------------------------------------------------------------------------
// The wave-out layer

// Collects the notifications of a device opened by a test.
struct Notifications {
  // Guards done, opened and closed, which the device callback changes from the device's side.
  std::mutex mutex;
  std::condition_variable changed;
  // Header pointers in the order they were finished, compared with the addresses of the written
  // headers to show the order.
  std::vector<WaveHeader*> done;
  int opened = 0, closed = 0;

  // Registered with wave_open together with this object's address as instance; the object must
  // outlive the device, since every notification is written into it.
  static void callback(WaveHandle, platform::WaveMessage message, std::uintptr_t instance,
                       WaveHeader* header) {
    // Turns the instance number back into the Notifications whose address was passed to wave_open.
    auto& self = *reinterpret_cast<Notifications*>(instance);
    {
      const std::lock_guard lock(self.mutex);
      if (message == platform::kWaveDone) self.done.push_back(header);
      if (message == platform::kWaveOpened) ++self.opened;
      if (message == platform::kWaveClosed) ++self.closed;
    }
    // Notified after the lock is released, so a waiter that wakes can take the mutex at once.
    self.changed.notify_all();
  }
  // Answers true once at least count buffers are done, false when the timeout passes first.
  bool wait_done(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done.size() >= count; });
  }
  std::size_t done_count() {
    const std::lock_guard lock(mutex);
    return done.size();
  }
};

// block_align is the bytes of one frame: 2 channels of 16 bits give 4, so avg_bytes_per_sec at
// 44100 Hz is 176400; mono 8-bit at 8000 Hz gives 1 and 8000.
platform::WaveFormat pcm_format(int channels, int rate, int bits) {
  platform::WaveFormat f;
  f.channels = std::uint16_t(channels);
  f.samples_per_sec = std::uint32_t(rate);
  f.bits_per_sample = std::uint16_t(bits);
  f.block_align = std::uint16_t(channels * bits / 8);
  f.avg_bytes_per_sec = f.block_align * f.samples_per_sec;
  return f;
}

// Three buffers of 10000, 11000 and 12000 stereo frames (40000, 44000 and 48000 bytes) go in one
// after another; what the disk driver wrote must be all of them, whole and in that order.
TEST(WaveLayer, BuffersPlayWholeInTheOrderTheyWereWritten) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  Notifications notes;
  std::vector<Bytes> data;
  // Different salts give each buffer its own content, so a swapped or repeated buffer shows in the
  // comparison.
  for (int salt : {1, 2, 3}) data.push_back(le16_bytes(content16(9000 + 1000 * salt, 2, salt)));
  {
    const ScopedEnv env = disk_audio(capture, 5);
    WaveHandle device = 0;
    ASSERT_EQ(
        platform::wave_open(&device, platform::kWaveDefaultDevice, pcm_format(2, 44100, 16),
                            Notifications::callback, reinterpret_cast<std::uintptr_t>(&notes)),
        platform::kWaveOk);
    // The device keeps pointers to these headers while they are queued, which is why they stay in
    // place until they are unprepared.
    WaveHeader headers[3];
    for (int i = 0; i < 3; ++i) {
      headers[i].data = data[std::size_t(i)].data();
      headers[i].length = std::uint32_t(data[std::size_t(i)].size());
      // Each buffer is prepared before it is written; a write of an unprepared header is refused,
      // as the next test shows.
      ASSERT_EQ(platform::wave_prepare(device, &headers[i]), platform::kWaveOk);
      ASSERT_EQ(platform::wave_write(device, &headers[i]), platform::kWaveOk);
    }
    ASSERT_TRUE(notes.wait_done(3, 5s)) << notes.done_count() << " of 3 buffers done";
    // Finished buffers are handed back in the order they were written, by the addresses of their
    // own headers.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(notes.done[std::size_t(i)], &headers[i])
          << "buffer " << i << " finished out of turn";
      // A finished header has left the queue and carries the done flag; only then does unprepare
      // succeed.
      EXPECT_EQ(headers[i].flags & platform::kHeaderInQueue, 0u);
      EXPECT_NE(headers[i].flags & platform::kHeaderDone, 0u);
      EXPECT_EQ(platform::wave_unprepare(device, &headers[i]), platform::kWaveOk);
    }
    EXPECT_EQ(platform::wave_close(device), platform::kWaveOk);
    // Exactly one open and one close notification for the one device opened and closed.
    EXPECT_EQ(notes.opened, 1);
    EXPECT_EQ(notes.closed, 1);
  }
  // The written bytes in order; the comparison strips the silence the device played before,
  // between or after them.
  Bytes expected;
  for (const Bytes& d : data) expected.insert(expected.end(), d.begin(), d.end());
  EXPECT_EQ(strip_silence(test::read_file(capture), 2, 0), expected);
}

// Closing a handle with buffers queued is refused, a paused device finishes nothing, a reset hands
// buffers back, and handles are never reused.
TEST(WaveLayer, QueueRulesAndClosedHandles) {
  const ScopedEnv env = dummy_audio();
  Notifications notes;
  WaveHandle device = 0;
  ASSERT_EQ(platform::wave_open(&device, platform::kWaveDefaultDevice, pcm_format(1, 8000, 8),
                                Notifications::callback, reinterpret_cast<std::uintptr_t>(&notes)),
            platform::kWaveOk);
  // At 8000 Hz mono 8-bit, 8000 bytes are one second of sound; 0x90 differs from the unsigned
  // silence 0x80.
  Bytes data(8000, 0x90);
  WaveHeader header;
  header.data = data.data();
  header.length = std::uint32_t(data.size());

  // Written before any prepare, the header is refused with kWaveUnprepared and nothing is queued.
  EXPECT_EQ(platform::wave_write(device, &header), platform::kWaveUnprepared);
  // Paused first, so the buffer written next stays queued and the still-playing refusals below can
  // be seen.
  ASSERT_EQ(platform::wave_pause(device), platform::kWaveOk);
  ASSERT_EQ(platform::wave_prepare(device, &header), platform::kWaveOk);
  ASSERT_EQ(platform::wave_write(device, &header), platform::kWaveOk);
  // The same header written again while queued is refused; so are its unprepare and closing the
  // device.
  EXPECT_EQ(platform::wave_write(device, &header), platform::kWaveStillPlaying);
  EXPECT_EQ(platform::wave_unprepare(device, &header), platform::kWaveStillPlaying);
  EXPECT_EQ(platform::wave_close(device), platform::kWaveStillPlaying);
  // Long enough for the device to have taken a fifth of the one-second buffer if the pause had not
  // held.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(notes.done_count(), 0u) << "a paused device finished a buffer";

  // Reset hands the buffer back at once, on this thread; the device stays paused.
  ASSERT_EQ(platform::wave_reset(device), platform::kWaveOk);
  // Counted right after wave_reset returns, without waiting: the done notification came within the
  // call.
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
  // A device opened with no callback and instance 0 is accepted.
  WaveHandle next = 0;
  ASSERT_EQ(
      platform::wave_open(&next, platform::kWaveDefaultDevice, pcm_format(1, 8000, 8), nullptr, 0),
      platform::kWaveOk);
  // The new device gets another handle value, so the closed one cannot reach it.
  EXPECT_NE(next, device);
  EXPECT_EQ(platform::wave_close(next), platform::kWaveOk);
}

// The time a device still sounds, once told that no buffer follows: the queued audio it has
// not taken yet, then two of its periods, which SDL plays out as it closes. It shrinks as the
// device plays, is -1 while more may follow or the device is paused, and is refused for a
// closed handle.
TEST(WaveLayer, TimeLeftIsTheQueuedAudioAndTheDevicesLastPeriods) {
  TempDir dir;
  const ScopedEnv env = disk_audio(dir.file("capture.raw"));
  Notifications notes;
  WaveHandle device = 0;
  ASSERT_EQ(platform::wave_open(&device, platform::kWaveDefaultDevice, pcm_format(2, 44100, 16),
                                Notifications::callback, reinterpret_cast<std::uintptr_t>(&notes)),
            platform::kWaveOk);
  // Right after the open, with nothing queued and no end declared, the answer is -1.
  std::int32_t left = 0;
  ASSERT_EQ(platform::wave_time_left(device, &left), platform::kWaveOk);
  EXPECT_EQ(left, -1) << "more may follow";

  // Paused before the writes, so none of the 1.5 s queued below plays while the answers are
  // checked.
  ASSERT_EQ(platform::wave_pause(device), platform::kWaveOk);
  // One second (44100 frames) and half a second (22050 frames) of stereo, 1500 ms in all, the
  // number the checks below start from.
  Bytes data[2] = {le16_bytes(content16(44100, 2, 1)), le16_bytes(content16(22050, 2, 2))};
  WaveHeader headers[2];
  for (int i = 0; i < 2; ++i) {
    headers[i].data = data[i].data();
    headers[i].length = std::uint32_t(data[i].size());
    ASSERT_EQ(platform::wave_prepare(device, &headers[i]), platform::kWaveOk);
    ASSERT_EQ(platform::wave_write(device, &headers[i]), platform::kWaveOk);
  }
  ASSERT_EQ(platform::wave_time_left(device, &left), platform::kWaveOk);
  EXPECT_EQ(left, -1) << "more may follow";
  // The end of the stream is declared, but the device is still paused, so the answer stays -1.
  ASSERT_EQ(platform::wave_end_of_stream(device), platform::kWaveOk);
  ASSERT_EQ(platform::wave_time_left(device, &left), platform::kWaveOk);
  EXPECT_EQ(left, -1) << "a paused device never ends";

  ASSERT_EQ(platform::wave_restart(device), platform::kWaveOk);
  const auto started = Clock::now();
  std::int32_t at_start = 0, later = 0, closing = 0;
  // Taken right after the restart: about the full 1500 ms plus the closing periods.
  ASSERT_EQ(platform::wave_time_left(device, &at_start), platform::kWaveOk);
  // After 600 ms of playing, later should have dropped by about the time measured in played.
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(platform::wave_time_left(device, &later), platform::kWaveOk);
  const auto played = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  ASSERT_TRUE(notes.wait_done(2, 5s));
  // Both buffers are done, so only the device's last periods are left to sound.
  ASSERT_EQ(platform::wave_time_left(device, &closing), platform::kWaveOk);
  // With nothing queued, only the device's last periods: at most about 50 ms each on the
  // disk driver.
  EXPECT_GT(closing, 0);
  EXPECT_LE(closing, 100);
  // The device takes a period at a time: within one period (and a loaded machine's lag) of
  // what the clock says.
  EXPECT_LE(at_start, 1500 + closing);
  // A period at most under what the queue holds: with closing 46, at_start lies between 1446 and
  // 1546.
  EXPECT_GE(at_start, 1500 + closing - 100);
  // With closing 46 and played 605, later should be within 150 ms of 1500 + 46 - 605 = 941.
  EXPECT_NEAR(later, 1500 + closing - played.count(), 150) << "after " << played.count() << " ms";

  // A null place for the answer is refused with kWaveInvalidParameter.
  EXPECT_EQ(platform::wave_time_left(device, nullptr), platform::kWaveInvalidParameter);
  for (WaveHeader& header : headers)
    ASSERT_EQ(platform::wave_unprepare(device, &header), platform::kWaveOk);
  ASSERT_EQ(platform::wave_close(device), platform::kWaveOk);
  // Once closed, the handle is refused by wave_time_left and wave_end_of_stream alike.
  EXPECT_EQ(platform::wave_time_left(device, &left), platform::kWaveInvalidHandle);
  EXPECT_EQ(platform::wave_end_of_stream(device), platform::kWaveInvalidHandle);
}

TEST(WaveLayer, DevicesAreCountedAndNamed) {
  const ScopedEnv env = dummy_audio();
  // SDL's dummy driver shows one output device, numbered 0.
  EXPECT_EQ(platform::wave_device_count(), 1u);
  char name[platform::kDeviceNameSize];
  ASSERT_EQ(platform::wave_device_name(0, name), platform::kWaveOk);
  EXPECT_STREQ(name, "System audio output device");
  // kWaveDefaultDevice is accepted as a device number, and its name is not empty.
  ASSERT_EQ(platform::wave_device_name(platform::kWaveDefaultDevice, name), platform::kWaveOk);
  EXPECT_STRNE(name, "");
  // Only device 0 exists, so 1 is refused, and so is -2.
  EXPECT_EQ(platform::wave_device_name(1, name), platform::kWaveBadDeviceId);
  EXPECT_EQ(platform::wave_device_name(-2, name), platform::kWaveBadDeviceId);

  // With an SDL driver that cannot start, the count is 0 and a name asked for is refused with
  // kWaveNoDriver.
  const ScopedEnv none{{"SDL_AUDIODRIVER", "no-such-driver"}};
  EXPECT_EQ(platform::wave_device_count(), 0u);
  EXPECT_EQ(platform::wave_device_name(0, name), platform::kWaveNoDriver);
}

// At most 31 bytes are kept, and a UTF-8 character that would be cut is left out whole.
TEST(WaveLayer, DeviceNamesAreCutTo31BytesAtACharacterBoundary) {
  struct Case {
    std::string name, expected;
  };
  const std::string a31(31, 'a');
  // 'é' is 2 bytes and '€' 3: 30 'a' and 'é' make 32, so 'é' goes; 29 'a' and 'é' make 31, which
  // fits; 29 'a' and '€' make 32, so all of '€' goes.
  const Case cases[] = {
      {"Speakers", "Speakers"},
      {a31, a31},
      {a31 + "bcd", a31},
      {std::string(30, 'a') + "\xC3\xA9", std::string(30, 'a')},  // 'é' would be split
      {std::string(29, 'a') + "\xC3\xA9!", std::string(29, 'a') + "\xC3\xA9"},
      {std::string(29, 'a') + "\xE2\x82\xAC", std::string(29, 'a')},  // '€'
  };
  // The output area is kDeviceNameSize bytes, and cut_device_name writes a terminated string into
  // it.
  for (const Case& c : cases) {
    char out[platform::kDeviceNameSize];
    platform::cut_device_name(c.name.c_str(), out);
    EXPECT_EQ(std::string(out), c.expected) << "name of " << c.name.size() << " bytes";
  }
}

// Each result has a text, and each text differs from all the texts before it.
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
    // The text must replace "unchanged", so a call that answered kWaveOk without writing would
    // fail here.
    ASSERT_EQ(platform::wave_error_text(r, text, sizeof text), platform::kWaveOk) << r;
    EXPECT_NE(std::string(text), "unchanged") << r;
    // Each text is looked up among those already seen, so two results sharing one text fail.
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), text) == texts.end()) << text;
    texts.push_back(text);
  }
  char text[8];
  // An unknown result number is refused with kWaveBadErrorNumber, and a null area with
  // kWaveInvalidParameter.
  EXPECT_EQ(platform::wave_error_text(12345, text, sizeof text), platform::kWaveBadErrorNumber);
  EXPECT_EQ(platform::wave_error_text(platform::kWaveOk, nullptr, 10),
            platform::kWaveInvalidParameter);
  ASSERT_EQ(platform::wave_error_text(platform::kWaveStillPlaying, text, sizeof text),
            platform::kWaveOk);
  // An 8-byte area takes 7 characters and the terminator, so a longer text is cut to fit.
  EXPECT_EQ(std::strlen(text), sizeof text - 1) << "a long text is cut to the area";
}

// An event that lets one wait through per set, however many sets came before; clear drops a set no
// wait has taken.
TEST(AutoResetEvent, OneSetLetsOneWaitThrough) {
  platform::AutoResetEvent event;
  using Wait = platform::AutoResetEvent::Wait;
  // Nothing set yet, so a wait with a timeout answers kTimeout.
  EXPECT_EQ(event.wait_for(10ms), Wait::kTimeout);
  event.set();
  event.set();  // not counted: still one
  EXPECT_EQ(event.wait_for(10ms), Wait::kSignalled);
  EXPECT_EQ(event.wait_for(10ms), Wait::kTimeout);
  event.set();
  // The set before clear is dropped, so the next wait times out.
  event.clear();
  EXPECT_EQ(event.wait_for(10ms), Wait::kTimeout);

  // The set comes from another thread after 50 ms; wait without a timeout returns kSignalled once
  // it comes.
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
  // Names each instantiated case in the test output, for example "16-bit 2 ch 44100 Hz".
  friend void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.bits << "-bit " << c.channels << " ch " << c.rate << " Hz";
  }
};

class DriverFormats : public testing::TestWithParam<FormatCase> {};

// What reaches SDL for each depth: 8-bit unsigned, 16-bit, and 24- and 32-bit samples as
// 32 bits (the packers give 24 significant bits; SDL has no packed 24-bit format).
TEST_P(DriverFormats, SamplesReachTheDeviceInItsLayout) {
  // Each case packs half a second of known values, plays it and compares the capture with the
  // layout built alongside.
  const FormatCase& c = GetParam();
  // 32-bit output carries 24 significant bits, so values are made for 24 bits and the 32-bit
  // layout is built like the 24-bit one.
  const int quantized = std::min(c.bits, 24);
  // The largest value of the depth: 127 at 8 bits, 32767 at 16 and 8388607 at 24.
  const std::int32_t range = (1 << (quantized - 1)) - 1;
  const std::size_t frames = std::size_t(c.rate) / 2;
  Block block;
  Bytes expected;
  for (std::size_t i = 0; i < frames * std::size_t(c.channels); ++i) {
    // Values run over [-range, range-1]; stepping by 7919 spreads them across the whole range.
    std::int32_t v = std::int32_t((i * 7919) % std::size_t(2 * range)) - range;
    // Zero would be the device's silence at every depth (0x80 once unsigned at 8 bits) and would
    // be stripped, so it is played as 1; stereo values alternate, odd indexes to the right
    // channel.
    if (v == 0) v = 1;
    (c.channels == 2 && i % 2 ? block.right : block.left).push_back(v * (1 << (29 - quantized)));
    const auto u = std::uint32_t(v);
    // 8-bit is unsigned: flipping the top bit maps -127 (low byte 0x81) to 0x01 and 1 to 0x81.
    if (c.bits == 8) expected.push_back(std::uint8_t(u ^ 0x80));
    // 16-bit little-endian: low byte, then high byte.
    if (c.bits == 16) expected.insert(expected.end(), {std::uint8_t(u), std::uint8_t(u >> 8)});
    // 24 significant bits in a 32-bit sample, with a zero low byte: 1 becomes 00 01 00 00.
    if (c.bits >= 24)
      expected.insert(expected.end(),
                      {0, std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16)});
  }

  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  {
    // The device is finished and closed inside this block, so the capture read after it is
    // complete.
    const ScopedEnv env = disk_audio(capture, 5);
    DeviceSession d;
    ASSERT_EQ(d.init(), kSuccess);
    OutputFormat answer;
    ASSERT_EQ(d.config(c.channels, c.rate, c.bits, &answer), kSuccess);
    // For these four depths the device takes exactly what was asked, so the answer echoes the
    // request.
    EXPECT_EQ(answer.bit_depth, c.bits);
    EXPECT_EQ(answer.channels, c.channels);
    EXPECT_EQ(answer.sample_rate, c.rate);
    EXPECT_EQ(d.play(block), kSuccess);
    EXPECT_EQ(d.finish(), kSuccess);
  }
  // 24- and 32-bit samples both reach the device as 4 bytes; 8 and 16 bits as 1 and 2.
  const std::size_t device_bytes = c.bits == 24 ? 4 : std::size_t(c.bits) / 8;
  const Bytes played =
      strip_silence(test::read_file(capture), device_bytes, c.bits == 8 ? 0x80 : 0);
  // The sizes are compared first so that a short or long capture shows plainly before the byte
  // comparison.
  EXPECT_EQ(played.size(), expected.size());
  EXPECT_TRUE(played == expected) << "the device did not receive the packed samples";
}

INSTANTIATE_TEST_SUITE_P(Depths, DriverFormats,
                         testing::Values(FormatCase{8, 1, 22050}, FormatCase{16, 2, 44100},
                                         FormatCase{24, 2, 48000}, FormatCase{32, 1, 32000}));

// One device session is configured again for each asked depth, and the answer carries the depth
// opened.
TEST(WaveoutDriver, BitDepthIsRoundedToWhatTheDeviceTakes) {
  const ScopedEnv env = dummy_audio();
  // Below 8 bits gives 16, 8 and 12 give 8, 16 and 20 give 16, 24 gives 24, 32 and up give 32.
  const std::pair<int, int> cases[] = {{0, 16},  {1, 16},  {7, 16},  {8, 8},   {12, 8}, {16, 16},
                                       {20, 16}, {24, 24}, {32, 32}, {33, 32}, {40, 32}};
  DeviceSession d;
  ASSERT_EQ(d.init(), kSuccess);
  // Channels and rate are left as asked each time; only the depth changes.
  for (const auto& [asked, given] : cases) {
    OutputFormat answer;
    ASSERT_EQ(d.config(2, 44100, asked, &answer), kSuccess) << "asked for " << asked;
    EXPECT_EQ(answer.bit_depth, given) << "asked for " << asked;
    EXPECT_EQ(answer.channels, 2);
    EXPECT_EQ(answer.sample_rate, 44100);
  }
  EXPECT_EQ(d.finish(), kSuccess);
}

// One way for a config to fail: the SDL driver in use, the device number in PlayerState, the
// channels asked, a result forced on the next open, and the start of the expected text.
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

// A failed config closes the device that was open, withdraws its handle, and leaves the asked
// format untouched.
TEST_P(FailingOpen, LeavesTheDeviceClosedAndAnswersTheDeviceLayersText) {
  const OpenFailure& c = GetParam();
  // An open device first, so that the failed config must also have closed it.
  const ScopedEnv env = dummy_audio();
  // Opened once with the working dummy driver, so the failing config must also close what is open.
  DeviceSession d;
  ASSERT_EQ(d.init(), kSuccess);
  ASSERT_EQ(d.config(2, 44100, 16), kSuccess);
  // Kept so that, after the failed config, this handle can be shown to be closed.
  const WaveHandle before = d.handle();
  ASSERT_NE(before, 0u);

  // The SDL driver is changed only now, after the first device is open.
  const ScopedEnv driver("SDL_AUDIODRIVER", c.audio_driver);
  // The device number is read from the session's PlayerState at the next open.
  d.state.waveout.store(c.device);
  // Forces the result of the next open when the case asks for one.
  if (c.injected) platform::wave_fail_next(platform::WaveCall::kOpen, *c.injected);
  OutputFormat answer;
  // Asks for 12 bits, which a successful config would round to 8, so an unchanged 12 shows that a
  // failure leaves the request as sent.
  const DriverStatus status = d.config(c.channels, 22050, 12, &answer);
  EXPECT_EQ(status.code, DriverStatus::Code::kFailed);
  EXPECT_EQ(status.error, 0);
  // rfind at position 0 tests that the text starts with text_start; the rest may carry what SDL
  // said.
  EXPECT_EQ(status.text.rfind(c.text_start, 0), 0u) << status.text;
  EXPECT_EQ(answer.channels, c.channels);
  EXPECT_EQ(answer.sample_rate, 22050);
  EXPECT_EQ(answer.bit_depth, 12) << "the request is left as it was sent";
  // After the failure nothing is published, so the host's calls have nothing to reach.
  EXPECT_EQ(d.handle(), 0u);
  // The device opened first was closed by the failed config: its handle is refused.
  EXPECT_EQ(platform::wave_pause(before), platform::kWaveInvalidHandle) << "still open";
  // With no device open, play is refused with its own text rather than failing in the device
  // layer.
  EXPECT_EQ(d.play(block16(content16(100, 2, 1).data(), 100, 2)),
            DriverStatus::failure("the sound device is not open"));
  // Finish still succeeds after a failed config.
  EXPECT_EQ(d.finish(), kSuccess);
}

// No working SDL driver, a device number past the single dummy device, a request for 0 channels,
// and an out-of-memory result forced on device 0.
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
    test::CaseName());

// A device call that fails makes the operation that made it answer the device layer's
// text; the session goes on to finish, which closes the device (except when the close
// itself fails: then the driver closes it when it is destroyed).
struct DeviceFault {
  const char* what;
  platform::WaveCall call;
  WaveResult result;
  const char* step;  // the first operation that fails
  const char* text;
  friend void PrintTo(const DeviceFault& c, std::ostream* os) { *os << c.what; }
};

// The case's call is set back to kWaveOk afterwards, so a fault the case never triggered cannot
// fail another test.
class DeviceFaults : public testing::TestWithParam<DeviceFault> {
 protected:
  // Whatever the case did not consume must not reach the next one.
  void TearDown() override { platform::wave_fail_next(GetParam().call, platform::kWaveOk); }
};

// Runs a whole session, stopping at the first failing operation, and checks which operation
// failed, what it answered, that finish still closes, and that no device is left open.
TEST_P(DeviceFaults, TheFailingOperationAnswersTheDeviceLayersText) {
  const DeviceFault& c = GetParam();
  const ScopedEnv env = dummy_audio();
  // 8000 Hz mono 8-bit: a buffer goes to the device every 0.3 s or so, so that one second
  // submits, reclaims and submits again.
  const std::vector<std::int16_t> second = content16(8000, 1, 1);
  // 400 frames, 50 ms at 8000 Hz, the block used for the play after the pause.
  const Block block = block16(second.data(), 400, 1);
  // Held by pointer so the driver can be destroyed before the handle is checked.
  auto d = std::make_unique<DeviceSession>();
  // Keeps the name and status of the first operation that failed; later operations are skipped.
  std::optional<std::pair<std::string, DriverStatus>> first_failure;
  WaveHandle handle = 0;
  // Runs operation only while nothing has failed, and notes the first handle published, so that
  // after destruction that device can be checked for being closed.
  auto step = [&](const char* name, const std::function<DriverStatus()>& operation) {
    if (first_failure) return;
    if (DriverStatus status = operation(); !status.ok()) first_failure = {name, status};
    if (handle == 0) handle = d->handle();
  };
  // Set before init, so the fault comes on the first call of that kind the session makes.
  platform::wave_fail_next(c.call, c.result);
  step("init", [&] { return d->init(); });
  step("config", [&] { return d->config(1, 8000, 8); });
  step("play", [&] { return d->play16(second, 1, 400); });
  step("pause", [&] { return d->stop(false); });
  step("play after pause", [&] { return d->play(block); });
  step("stop and discard", [&] { return d->stop(true); });
  // Finish is always made, even after a failure, as the session goes on to finish.
  const DriverStatus finished = d->finish();
  // A fault that shows nowhere before is looked for in finish.
  if (!first_failure && !finished.ok()) first_failure = {"finish", finished};

  ASSERT_TRUE(first_failure.has_value()) << "the fault did not show";
  EXPECT_EQ(first_failure->first, c.step);
  EXPECT_EQ(first_failure->second, DriverStatus::failure(c.text));
  // Except when finish itself fails, the session recovers: finish succeeds and closes the device.
  if (std::string(c.step) != "finish") {
    EXPECT_EQ(finished, kSuccess);
  }
  // Destroying the session closes a device a failed close left open.
  d.reset();
  if (handle != 0) {
    EXPECT_EQ(platform::wave_pause(handle), platform::kWaveInvalidHandle) << "left open";
  }
}

// A forced unprepare failure shows in play, where played buffers are taken back; a forced restart
// failure shows in the play after the pause, and a forced reset failure in the stop that discards.
INSTANTIATE_TEST_SUITE_P(
    Calls, DeviceFaults,
    testing::Values(DeviceFault{"open", platform::WaveCall::kOpen, platform::kWaveNoMemory,
                                "config", "not enough memory for the sound device"},
                    DeviceFault{"prepare", platform::WaveCall::kPrepare,
                                platform::kWaveInvalidParameter, "play",
                                "invalid parameter for the sound device"},
                    DeviceFault{"write", platform::WaveCall::kWrite, platform::kWaveNoMemory,
                                "play", "not enough memory for the sound device"},
                    DeviceFault{"unprepare", platform::WaveCall::kUnprepare,
                                platform::kWaveStillPlaying, "play",
                                "buffers are still playing on the sound device"},
                    DeviceFault{"pause", platform::WaveCall::kPause, platform::kWaveError, "pause",
                                "sound device failure"},
                    DeviceFault{"restart", platform::WaveCall::kRestart, platform::kWaveError,
                                "play after pause", "sound device failure"},
                    DeviceFault{"reset", platform::WaveCall::kReset, platform::kWaveInvalidHandle,
                                "stop and discard", "the sound device is not open"},
                    DeviceFault{"close", platform::WaveCall::kClose, platform::kWaveError, "finish",
                                "sound device failure"}),
    test::CaseName());

// The device number comes from the session's own PlayerState, read at every open: a change
// applies from the next config, and the device already open plays on.
TEST(WaveoutDriver, ReadsTheDeviceNumberFromItsContextAtEveryOpen) {
  // SDL's dummy driver has one device, so number 1 does not exist.
  const ScopedEnv env = dummy_audio();  // one device: number 0
  DeviceSession first, second;
  first.state.waveout.store(0);
  second.state.waveout.store(1);
  ASSERT_EQ(first.init(), kSuccess);
  ASSERT_EQ(second.init(), kSuccess);
  EXPECT_EQ(first.config(2, 44100, 16), kSuccess);
  // Each session reads its own state: the second asked for 1 and fails, while the first, with 0,
  // opened.
  EXPECT_EQ(second.config(2, 44100, 16), DriverStatus::failure("no sound device with that number"))
      << "the other session's choice was used";
  // A session whose config failed still finishes with success.
  EXPECT_EQ(second.finish(), kSuccess);

  const WaveHandle opened = first.handle();
  ASSERT_NE(opened, 0u);
  // The number changes while the device is open; the open device keeps playing.
  first.state.waveout.store(1);
  EXPECT_EQ(first.play16(content16(4410, 2, 1), 2, 1152), kSuccess) << "the open device";
  EXPECT_EQ(first.handle(), opened);
  // The next config reads 1, fails, and closes the device that was open.
  EXPECT_EQ(first.config(2, 44100, 16), DriverStatus::failure("no sound device with that number"));
  EXPECT_EQ(first.handle(), 0u);
  EXPECT_EQ(platform::wave_pause(opened), platform::kWaveInvalidHandle);
  // With kDefaultDevice stored, the next config opens again.
  first.state.waveout.store(kDefaultDevice);
  EXPECT_EQ(first.config(2, 44100, 16), kSuccess);
  EXPECT_NE(first.handle(), 0u);
  EXPECT_EQ(first.finish(), kSuccess);
}

// The open device is published in the session's own context, where the host's pause,
// resume and reset find it; with nothing published there, or a device closed meanwhile,
// they answer that no device is open. (SDL's dummy driver opens one device at a time, so
// the two sessions take turns.)
TEST(WaveoutDriver, PublishesItsDeviceInItsOwnContextForTheHostsCalls) {
  // Each session publishes in its own context, so host calls on one never reach the other's
  // device.
  const ScopedEnv env = dummy_audio();
  DeviceSession one, other;
  ASSERT_EQ(one.init(), kSuccess);
  ASSERT_EQ(other.init(), kSuccess);
  // Before any config nothing is published: each host call is refused, and time left is -1.
  for (const HostCall& c : kHostCalls)
    EXPECT_EQ(c.call(one.published), platform::kWaveInvalidHandle) << c.name << ", nothing open";
  EXPECT_EQ(device_time_left(one.published), -1) << "nothing open";

  ASSERT_EQ(one.config(2, 44100, 16), kSuccess);
  const WaveHandle first = one.handle();
  ASSERT_NE(first, 0u);
  // The handle appears only in the context of the session that opened it.
  EXPECT_EQ(other.handle(), 0u) << "published in the other session's context";
  for (const HostCall& c : kHostCalls) {
    EXPECT_EQ(c.call(one.published), platform::kWaveOk) << c.name;
    EXPECT_EQ(c.call(other.published), platform::kWaveInvalidHandle) << c.name << ", other";
  }
  // A device that still takes buffers has no end in sight, nor has a paused one.
  EXPECT_EQ(device_time_left(one.published), -1);
  // A paused device also answers -1, and a context with nothing published does too.
  ASSERT_EQ(pause_device(one.published), platform::kWaveOk);
  EXPECT_EQ(device_time_left(one.published), -1) << "paused";
  EXPECT_EQ(device_time_left(other.published), -1) << "other";
  ASSERT_EQ(restart_device(one.published), platform::kWaveOk);
  // Finish withdraws the handle as it closes the device.
  ASSERT_EQ(one.finish(), kSuccess);
  EXPECT_EQ(one.handle(), 0u) << "finish left the closed device published";

  // The other session opens only now, after the first finished.
  ASSERT_EQ(other.config(1, 22050, 8), kSuccess);
  ASSERT_NE(other.handle(), 0u);
  // A new device never gets the handle of one that was closed.
  EXPECT_NE(other.handle(), first) << "a handle was used twice";
  // An atomic that still holds the closed handle, as a context might between a close and the
  // withdrawal.
  const std::atomic<WaveHandle> stale{first};
  for (const HostCall& c : kHostCalls) {
    EXPECT_EQ(c.call(one.published), platform::kWaveInvalidHandle) << c.name << ", finished";
    EXPECT_EQ(c.call(stale), platform::kWaveInvalidHandle) << c.name << ", closed meanwhile";
    EXPECT_EQ(c.call(other.published), platform::kWaveOk) << c.name << ", other";
  }
  // A handle still published after its device closed: the session is closing it.
  EXPECT_EQ(device_time_left(stale), 0) << "closed meanwhile";
  // Finishing the other session withdraws its handle too.
  EXPECT_EQ(other.finish(), kSuccess);
  EXPECT_EQ(other.handle(), 0u);
}

// A driver destroyed while its device is open (a session that never finished, a close that
// failed) resets and closes it, so that no notification reaches its buffers once they are
// gone, and withdraws the published handle.
struct OpenAtDestruction {
  const char* what;
  double seconds;     // played before (real time: the buffers are still queued)
  bool paused;        // stop without discard after playing
  bool finish_fails;  // a finish whose close fails
  friend void PrintTo(const OpenAtDestruction& c, std::ostream* os) { *os << c.what; }
};

// Each case leaves the device open in another state before the driver alone is destroyed.
class DestroyedWhileOpen : public testing::TestWithParam<OpenAtDestruction> {};

TEST_P(DestroyedWhileOpen, TheDeviceIsClosedAndWithdrawn) {
  const OpenAtDestruction& c = GetParam();
  TempDir dir;
  const ScopedEnv env = disk_audio(dir.file("capture.raw"));
  // Held by pointer so that only its driver can be destroyed, while the context and its published
  // handle stay to be checked.
  auto d = std::make_unique<DeviceSession>();
  ASSERT_EQ(d->init(), kSuccess);
  ASSERT_EQ(d->config(2, 44100, 16), kSuccess);
  // 2.5 s of stereo at 44100 Hz, 110250 frames, more than the disk driver plays before the
  // destruction.
  const auto frames = std::size_t(44100 * c.seconds);
  ASSERT_EQ(d->play16(content16(frames, 2, 1), 2, 1152), kSuccess);
  if (c.paused) {
    ASSERT_EQ(d->stop(false), kSuccess);
  }
  // A close forced to fail leaves the device open and published after finish.
  if (c.finish_fails) {
    platform::wave_fail_next(platform::WaveCall::kClose, platform::kWaveError);
    ASSERT_EQ(d->finish(), DriverStatus::failure("sound device failure"));
  }
  const WaveHandle handle = d->handle();
  ASSERT_NE(handle, 0u) << "the device is not published";
  // The device is still reachable through the published handle before the destruction.
  EXPECT_EQ(pause_device(d->published), platform::kWaveOk) << "the host can still reach it";

  // Destroying the driver must reset and close the device and withdraw the handle it published.
  d->driver.reset();
  EXPECT_EQ(d->handle(), 0u) << "the closed device is still published";
  EXPECT_EQ(platform::wave_pause(handle), platform::kWaveInvalidHandle) << "still open";
  std::this_thread::sleep_for(100ms);  // the audio thread runs on without the buffers
}

INSTANTIATE_TEST_SUITE_P(
    States, DestroyedWhileOpen,
    testing::Values(OpenAtDestruction{"configured", 0, false, false},
                    OpenAtDestruction{"buffers queued", 2.5, false, false},
                    OpenAtDestruction{"paused with buffers queued", 2.5, true, false},
                    OpenAtDestruction{"after a failed close", 0.5, false, true}),
    test::CaseName());

// With no SDL driver that could start, the success of init and finish shows that neither opens a
// device.
TEST(WaveoutDriver, FinishWithoutConfigOnlyClosesTheEvents) {
  const ScopedEnv env("SDL_AUDIODRIVER", "no-such-driver");  // any open would fail
  DeviceSession d;
  ASSERT_EQ(d.init(), kSuccess);
  EXPECT_EQ(d.finish(), kSuccess);
  EXPECT_EQ(d.handle(), 0u);
  // The events are gone now: a second finish has nothing to close.
  EXPECT_EQ(d.finish(), DriverStatus::failure("failed to close synchronization object"));
  // A new init makes the events again, and a finish after it succeeds.
  ASSERT_EQ(d.init(), kSuccess);
  EXPECT_EQ(d.finish(), kSuccess);
}

// A config with the format already open first lets the device play out what it holds, then closes
// it and opens a new device.
TEST(WaveoutDriver, ConfigWithTheSameFormatDrainsClosesAndReopens) {
  TempDir dir;
  const std::string first = dir.file("first.raw"), second = dir.file("second.raw");
  const auto before = content16(22050, 2, 1);  // half a second: never submitted by play
  const auto after = content16(11025, 2, 2);
  DeviceSession d;
  WaveHandle first_handle = 0;
  {
    // The first device writes to one file and the second to another, so each capture shows what
    // its own device played.
    const ScopedEnv env = disk_audio(first, 5);
    ASSERT_EQ(d.init(), kSuccess);
    ASSERT_EQ(d.config(2, 44100, 16), kSuccess);
    first_handle = d.handle();
    // Half a second stays in the buffer being packed, which the second config must send before
    // closing.
    ASSERT_EQ(d.play16(before, 2, 1152), kSuccess);
  }
  {
    const ScopedEnv env = disk_audio(second, 5);
    // Asks the same format again while a different capture file is set, so the reopened device
    // writes there.
    ASSERT_EQ(d.config(2, 44100, 16), kSuccess);
    const WaveHandle second_handle = d.handle();
    EXPECT_NE(second_handle, 0u);
    EXPECT_NE(second_handle, first_handle);
    EXPECT_EQ(platform::wave_pause(first_handle), platform::kWaveInvalidHandle)
        << "the first device is still open";
    // The first device played everything before it was closed.
    EXPECT_EQ(strip_silence(test::read_file(first), 2, 0), le16_bytes(before));
    // The reopened device plays normally and its content reaches the second file alone.
    ASSERT_EQ(d.play16(after, 2, 1152), kSuccess);
    EXPECT_EQ(d.finish(), kSuccess);
  }
  // Nothing of the first content appears in the second capture.
  EXPECT_EQ(strip_silence(test::read_file(second), 2, 0), le16_bytes(after));
  EXPECT_EQ(d.handle(), 0u);
}

// A stop without discard pauses the device with its audio kept; the next play resumes it, with
// nothing lost or reordered.
TEST(WaveoutDriver, StopWithoutDiscardHoldsTheAudioAndPlayResumesIt) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  const auto first = content16(66150, 2, 1);  // 1.5 s: buffer 0 goes to the device
  const auto second = content16(22050, 2, 2);
  {
    // The disk driver plays in real time here, so the pause shows as silence in the capture.
    const ScopedEnv env = disk_audio(capture);  // real time
    DeviceSession d;
    ASSERT_EQ(d.init(), kSuccess);
    ASSERT_EQ(d.config(2, 44100, 16), kSuccess);
    ASSERT_EQ(d.play16(first, 2, 1152), kSuccess);
    std::this_thread::sleep_for(300ms);
    // After 300 ms of playing, the device is paused with the rest of the first buffer still
    // queued.
    ASSERT_EQ(d.stop(false), kSuccess);
    EXPECT_EQ(d.stop(false), kSuccess) << "a second stop changes nothing";
    // 700 ms held; the longest silence inside the capture below must show most of it.
    std::this_thread::sleep_for(700ms);
    // Play resumes the paused device and queues the second content after the first.
    ASSERT_EQ(d.play16(second, 2, 1152), kSuccess);
    EXPECT_EQ(d.finish(), kSuccess);
  }
  const Bytes captured = test::read_file(capture);
  // Everything played, in order: the first content whole, then the second.
  Bytes expected = le16_bytes(first);
  const Bytes rest = le16_bytes(second);
  expected.insert(expected.end(), rest.begin(), rest.end());
  // 0.5 s at 176400 bytes a second, 88200 bytes of silence or more inside the capture, shows that
  // the device held.
  EXPECT_TRUE(strip_silence(captured, 2, 0) == expected) << "audio lost or reordered";
  // The device held for most of the 700 ms (at 176400 bytes a second).
  EXPECT_GT(test::longest_inner_silence(captured, 1), std::size_t(176400 * 0.5));
}

// A session blocked waiting for a buffer on a paused device is released by the host's reset and
// ends normally.
TEST(WaveoutDriver, ResetWhilePausedReleasesTheSessionBlockedInItsWait) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  const ScopedEnv env = disk_audio(capture);
  // Three seconds of stereo, more than both buffers hold, so packing has to wait for a buffer to
  // come back.
  const auto content = content16(44100 * 3, 2, 1);  // more than both buffers hold
  DeviceSession d;
  // Set by the test thread before the reset, so the session's loop ends after the play that was
  // blocked returns.
  std::atomic<bool> close_requested{false};
  std::atomic<int> blocks_played{0};
  // opened tells the test the device is configured; paused tells the session the device was paused
  // and it may play.
  std::promise<void> opened, paused;
  struct Results {
    DriverStatus init, config, play, stop, finish;
  };
  // The session runs on its own thread, as the player's decode loop does, so the test thread can
  // act as the host.
  auto session = std::async(std::launch::async, [&] {
    Results r;
    r.init = d.init();
    r.config = d.config(2, 44100, 16);
    opened.set_value();
    // The session plays only after the host paused the device, so no audio can reach the device
    // before the pause.
    paused.get_future().wait();
    // 1152 frames a block; the loop ends at the content's end or as soon as a close is asked for.
    for (std::size_t at = 0; at < 44100 * 3 && !close_requested; at += 1152) {
      if (DriverStatus status = d.play(block16(content.data() + at * 2, 1152, 2)); !status.ok())
        r.play = status;
      ++blocks_played;
    }
    // Discards what is queued before finishing, as after a close request.
    r.stop = d.stop(true);  // as the decode loop does on a close request
    r.finish = d.finish();
    return r;
  });

  opened.get_future().wait();
  // The host pauses through the published handle, as it would from its own thread.
  EXPECT_EQ(pause_device(d.published), platform::kWaveOk);
  paused.set_value();
  // The session packs both buffers, then waits for the first one, which never comes back.
  int blocked_at = -1;
  // Every 300 ms the count of played blocks is compared; a count that did not move shows the
  // session blocked.
  for (const auto until = Clock::now() + 5s; blocked_at < 0 && Clock::now() < until;) {
    const int before = blocks_played.load();
    std::this_thread::sleep_for(300ms);
    // before must be above 0 so that a session that has not started yet is not taken for a blocked
    // one.
    if (before > 0 && blocks_played.load() == before) blocked_at = before;
  }
  EXPECT_GT(blocked_at, 0) << "the session went on while the device was paused";
  // 3 s at 1152 frames a block are 114 whole blocks; a blocked session stopped before all of them.
  EXPECT_LT(blocked_at, 44100 * 3 / 1152);
  // The session has not returned while blocked.
  EXPECT_EQ(session.wait_for(0s), std::future_status::timeout);

  // The close is asked for before the reset so the loop ends after the blocked play returns.
  close_requested = true;
  // The reset hands the queued buffers back, which ends the session's wait.
  EXPECT_EQ(reset_device(d.published), platform::kWaveOk);
  if (session.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "reset did not release the session";
    // Restarting the device lets the session end if the reset did not, so the future can still be
    // collected.
    restart_device(d.published);
  }
  const Results r = session.get();
  EXPECT_EQ(r.init, kSuccess);
  EXPECT_EQ(r.config, kSuccess);
  EXPECT_EQ(r.play, kSuccess);
  EXPECT_EQ(r.stop, kSuccess);
  EXPECT_EQ(r.finish, kSuccess);
  const Bytes captured = test::read_file(capture);
  // The device was paused from the start, so everything it wrote must be silence.
  EXPECT_TRUE(std::all_of(captured.begin(), captured.end(), [](auto b) { return b == 0; }))
      << "a paused device played audio";
}

// A stop with discard drops the audio being packed, so finish neither plays it nor waits for it.
TEST(WaveoutDriver, StopWithDiscardThenFinishDoesNotPlayTheBlockBeingPacked) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  // 1.2 s of stereo at the value 1000, 105840 samples; 1000 marks this audio in the capture.
  const std::vector<std::int16_t> submitted(44100 * 2 * 12 / 10, 1000);  // 1.2 s
  const std::vector<std::int16_t> packed(44100 * 2 / 5, 7777);           // 0.2 s
  {
    const ScopedEnv env = disk_audio(capture);
    DeviceSession d;
    ASSERT_EQ(d.init(), kSuccess);
    ASSERT_EQ(d.config(2, 44100, 16), kSuccess);
    // The first buffer is sent to the device during these blocks.
    ASSERT_EQ(d.play16(submitted, 2, 1152), kSuccess);  // the first buffer goes out
    std::this_thread::sleep_for(300ms);
    // 0.2 s at the value 7777 goes into the buffer being packed and is not yet sent.
    ASSERT_EQ(d.play16(packed, 2, 1152), kSuccess);
    // Drops the queued audio and what is packed.
    EXPECT_EQ(d.stop(true), kSuccess);
    const auto start = Clock::now();
    EXPECT_EQ(d.finish(), kSuccess);
    // Finish returns quickly because nothing is left to play.
    EXPECT_LT(Clock::now() - start, 500ms) << "finish played the dropped audio";
  }
  const Bytes bytes = test::read_file(capture);
  std::vector<std::int16_t> played(bytes.size() / 2);
  for (std::size_t i = 0; i < played.size(); ++i)
    played[i] = std::int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  // The capture is read as 16-bit samples and the marker values are counted.
  const auto heard = std::count(played.begin(), played.end(), 1000);
  EXPECT_GT(heard, 0) << "the device played nothing before the stop";
  // About 300 ms of the 1.2 s played before the stop; fewer than half of the samples means the
  // rest was dropped.
  EXPECT_LT(heard, std::ptrdiff_t(submitted.size()) / 2) << "the queued audio was not dropped";
  // The packed 0.2 s never reached the device.
  EXPECT_EQ(std::count(played.begin(), played.end(), 7777), 0);
}

// A resampled block (8000 Hz to 48000 Hz) holds up to kResampleAreaSamples frames; at
// 32 bits stereo the buffer must be submitted before such a block no longer fits, and a
// block larger than a buffer continues in the next one.
TEST(WaveoutDriver, TheLargestBlocksNeverOverrunABuffer) {
  // Blocks of the largest resampled size at 32-bit stereo fill buffers to their limit, and a block
  // bigger than a buffer is split over several.
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  std::vector<Block> blocks;
  Bytes expected;
  // A running value, so that each frame in every block differs from its neighbours and any loss or
  // reordering shows.
  std::int32_t value = 1;
  auto add_block = [&](std::int32_t frames) {
    Block b;
    for (std::int32_t i = 0; i < frames; ++i, ++value) {
      // Values 1 to 8000000, within 24 bits, scaled by 2^5 to 4.28; the right channel gets the
      // negative value.
      b.left.push_back((value % 8000000 + 1) * (1 << 5));
      b.right.push_back(-(value % 8000000 + 1) * (1 << 5));
      // Each sample is expected as 4 bytes: a zero low byte and the 24 bits little-endian.
      for (std::int32_t v : {value % 8000000 + 1, -(value % 8000000 + 1)}) {
        const auto u = std::uint32_t(v);
        expected.insert(expected.end(),
                        {0, std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16)});
      }
    }
    blocks.push_back(std::move(b));
  };
  // Eight largest blocks, then a 100000-frame block, then one more largest block.
  for (int i = 0; i < 8; ++i) add_block(kResampleAreaSamples);
  add_block(100000);  // 800000 bytes: more than two buffers
  add_block(kResampleAreaSamples);

  // Records the length of each buffer written while the blocks play.
  const WriteLog log;
  {
    const ScopedEnv env = disk_audio(capture, 2);
    DeviceSession d;
    ASSERT_EQ(d.init(), kSuccess);
    // 48000 Hz, 2 channels, 32 bits: one second is 384000 bytes, the limit checked for each buffer
    // below.
    ASSERT_EQ(d.config(2, 48000, 32), kSuccess);
    for (const Block& b : blocks) ASSERT_EQ(d.play(b), kSuccess);
    ASSERT_EQ(d.finish(), kSuccess);
  }
  const std::vector<std::uint32_t> lengths = log.get();
  ASSERT_FALSE(lengths.empty());
  // No buffer is longer than one second of this format.
  for (std::uint32_t length : lengths) EXPECT_LE(length, 384000u);
  // Stripped in 4-byte units, the capture must equal every block in order.
  EXPECT_TRUE(strip_silence(test::read_file(capture), 4, 0) == expected)
      << "the device did not receive the blocks whole and in order";
}

// Mono 22050 Hz audio goes to the device in buffers just over one second counted as stereo, and
// all of it arrives.
TEST(WaveoutDriver, MonoAt22050HzIsSubmittedInBuffersOfAboutASecond) {
  TempDir dir;
  const std::string mp3 = dir.file("mono22050.mp3");
  test::encode_lame(test::tone(22050, 1, 3.0, 440, 440, 0.4), mp3, "-m m -b 32 --resample 22.05");
  // The player writes the same file to a WAV file, whose data size is the number of bytes expected
  // at the device.
  const test::RunResult reference =
      test::run_player({"raved3", "-q", "-d", "-o", "wav:" + dir.file("ref.wav"), mp3});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::size_t decoded = test::read_wav(dir.file("ref.wav")).data.size();

  // Records the lengths of the buffers the player writes to the dummy device.
  const WriteLog log;
  {
    const ScopedEnv env = dummy_audio();
    const test::RunResult run = test::run_player({"raved3", "-q", "-d", mp3});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // One second counted as stereo, less the largest block (two channels of
  // kResampleAreaSamples); frames of 576 samples, 1152 bytes.
  const std::uint32_t threshold = 22050 * 2 * 2 - 2 * std::uint32_t(kResampleAreaSamples) * 2;
  // Each buffer but the last is longer than the threshold and holds at most one 1152-byte frame
  // more.
  const std::vector<std::uint32_t> lengths = log.get();
  // Three seconds fill two buffers and part of a third, so at least three lengths.
  ASSERT_GE(lengths.size(), 3u) << "3 s of audio fill two buffers and part of a third";
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GT(lengths[i], threshold) << "buffer " << i;
    // A buffer longer than threshold + 1152 was held for a frame after it was full enough.
    EXPECT_LE(lengths[i], threshold + 1152) << "buffer " << i << " was held too long";
  }
  std::size_t total = 0;
  for (std::uint32_t length : lengths) total += length;
  // All buffer lengths together equal the decoded data, so nothing was lost or added.
  EXPECT_EQ(total, decoded);
}

// A failed write loses only the buffer it sent; packing and playing go on with the other buffer.
TEST(WaveoutDriver, AFailedSubmissionLosesOnlyThatBuffer) {
  TempDir dir;
  const std::string capture = dir.file("capture.raw");
  const auto content = content16(44100 * 2, 2, 3);
  std::size_t failed_after_frames = 0;
  {
    const ScopedEnv env = disk_audio(capture, 5);
    DeviceSession d;
    ASSERT_EQ(d.init(), kSuccess);
    ASSERT_EQ(d.config(2, 44100, 16), kSuccess);
    // The next write fails with kWaveNoMemory, and only one failure is expected in the loop.
    platform::wave_fail_next(platform::WaveCall::kWrite, platform::kWaveNoMemory);
    // Two seconds of stereo in blocks of 1152 frames; the last block holds the remaining 648.
    for (std::size_t at = 0; at < 44100 * 2; at += 1152) {
      const std::size_t frames = std::min<std::size_t>(1152, 44100 * 2 - at);
      // A failure is reported by the play that sent the full buffer.
      if (DriverStatus status = d.play(block16(content.data() + at * 2, frames, 2)); !status.ok()) {
        // A second failure in the loop would mean the fault repeated.
        EXPECT_EQ(failed_after_frames, 0u) << "a second failure";
        EXPECT_EQ(status, DriverStatus::failure("not enough memory for the sound device"));
        // The frames packed so far, including this block, were in the lost buffer.
        failed_after_frames = at + frames;
      }
    }
    EXPECT_EQ(d.finish(), kSuccess);
  }
  // The forced write failure showed in some play.
  ASSERT_GT(failed_after_frames, 0u);
  // The packing went on in the other buffer.
  const Bytes all = le16_bytes(content);
  // The capture equals the content after the lost frames, 4 bytes per stereo frame, from that
  // point to the end.
  EXPECT_TRUE(strip_silence(test::read_file(capture), 2, 0) ==
              Bytes(all.begin() + long(failed_after_frames * 4), all.end()));
}

// ---------------------------------------------------------------------------------------
// Whole sessions

std::string two_second_mp3(const TempDir& dir) {
  // Two seconds of stereo tones at 440 and 660 Hz mixed with noise, encoded in stereo at 160 kbps.
  const std::string mp3 = dir.file("two_seconds.mp3");
  test::encode_lame(
      test::mix(test::tone(44100, 2, 2.0, 440, 660, 0.4), test::noise(44100, 2, 2.0, 0.05, 11)),
      mp3, "-m s -b 160");
  return mp3;
}

// The decoded audio reaches the device as one unbroken run, with only silence around it.
TEST(SoundDeviceSession, ADecodedFileReachesTheDeviceWhole) {
  TempDir dir;
  const std::string mp3 = two_second_mp3(dir);
  const std::string wav = dir.file("reference.wav"), capture = dir.file("capture.raw");

  // The same file decoded to WAV gives the bytes the device must receive.
  const test::Wav reference = test::decode_to_wav(mp3, wav, {"-d"});
  ASSERT_EQ(reference.bits, 16);
  // At least 1.9 s of 16-bit stereo at 44100 Hz, so the search compares a real run.
  ASSERT_GT(reference.data.size(), 44100u * 4 * 19 / 10);

  test::RunResult played;
  {
    // The decoding program plays through the disk driver in real time into the capture.
    const ScopedEnv env = disk_audio(capture);
    played = test::run_program({"decode", "-d", mp3});
  }
  ASSERT_EQ(played.status, 0) << played.err;
  const Bytes captured = test::read_file(capture);

  // One unbroken run of the decoded bytes, silence on either side.
  const auto at =
      std::search(captured.begin(), captured.end(),
                  std::boyer_moore_searcher(reference.data.begin(), reference.data.end()));
  // The whole decoded data must appear once, contiguously, in the capture.
  ASSERT_NE(at, captured.end()) << "the decoded audio is not in the " << captured.size()
                                << " captured bytes as one run";
  // Only zero bytes before the run.
  EXPECT_TRUE(std::all_of(captured.begin(), at, [](auto b) { return b == 0; }))
      << "something other than silence before the audio";
  // Only zero bytes after the run.
  EXPECT_TRUE(std::all_of(at + long(reference.data.size()), captured.end(), [](auto b) {
    return b == 0;
  })) << "something other than silence after the audio";
}

// With no sound device at all a session fails at its first config and says why: under
// "output" when the first frame configures the device, under "audio" for a lead-in.
TEST(SoundDeviceSession, WithoutAnySoundDeviceTheSessionFailsAndSaysSo) {
  // A session fails with status 4 and says once, on a line of its own, that no sound device is
  // available, under "output" or "audio".
  TempDir dir;
  const std::string empty_alsa_config = dir.file("asound.conf");
  // An empty ALSA configuration, so the ALSA driver finds no device.
  test::write_file(empty_alsa_config, {});
  const struct {
    const char* what;
    const char* audio_driver;
    std::optional<std::string> alsa_config;
  } cases[] = {
      {"an SDL driver that cannot start", "no-such-driver", std::nullopt},
      {"ALSA without any device", "alsa", empty_alsa_config},
  };
  const std::string file = test::fixture("layer3_stereo");
  for (const auto& c : cases) {
    // The SDL driver and the ALSA configuration path are set for each case.
    const ScopedEnv env{{"SDL_AUDIODRIVER", c.audio_driver}, {"ALSA_CONFIG_PATH", c.alsa_config}};
    // The plain decode configures the device at the first frame; "-s -1" makes the lead-in
    // configure it under "audio".
    for (const auto& [label, args] :
         {std::pair<std::string, std::vector<std::string>>{"output", {"decode", file}},
          {"audio", {"decode", "-s", "-1", file}}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + label);
      const test::RunResult run = test::run_program(args);
      // Status 4 is the failure answered when no device can be opened.
      EXPECT_EQ(run.status, 4);
      // The line starts with the label and the SDL text follows.
      const std::string line = label + ": no sound device available (SDL: ";
      const auto at = run.err.find(line);
      EXPECT_NE(at, std::string::npos) << run.err;
      // The message begins a line: at the start of the error output or right after a newline.
      EXPECT_TRUE(at == 0 || run.err[at - 1] == '\n') << run.err;
      // The message appears only once.
      EXPECT_EQ(run.err.find(line, at + 1), std::string::npos) << "said twice: " << run.err;
      // No decoding summary is printed after the failure.
      EXPECT_EQ(run.err.find("frames decoded"), std::string::npos) << run.err;
    }
  }
}

// The host's pause, resume and close act on the published handle from their own thread
// at any moment, while sessions open, play and close devices.
TEST(SoundDeviceSession, TransportCallsAtRandomMomentsAreHarmless) {
  // Two files played in one run, so devices are opened, closed and opened again during the run.
  const std::string files[] = {test::fixture("layer3_stereo"),
                               test::fixture("layer3_mpeg2_16000")};  // a reopen between them
  // The disk driver writes to /dev/null: the audio is discarded, only the device's behaviour
  // matters.
  const ScopedEnv env = disk_audio("/dev/null", 3);
  test::TestPlayer player;
  // The handle the player publishes, the one the host's calls read.
  const std::atomic<WaveHandle>& published = player.player().published_device;
  std::atomic<bool> done{false};
  std::vector<int> statuses;
  const auto deadline = Clock::now() + 3s;
  // Sessions run one after another for 3 s; the thread records each status.
  std::thread sessions([&] {
    while (Clock::now() < deadline)
      statuses.push_back(player.run({"raved3", "-q", files[0], files[1]}).status);
    done = true;
  });

  // A fixed seed gives the same sequence of calls and pauses each run; the timing still varies.
  std::mt19937 random(20240611);
  int opened = 0, refused = 0;
  while (!done) {
    // A random host call; kWaveOk counts as a call that reached an open device, anything else as
    // refused.
    const WaveResult r = kHostCalls[random() % std::size(kHostCalls)].call(published);
    (r == platform::kWaveOk ? opened : refused) += 1;
    // Waits up to 20 ms between calls.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
  }
  sessions.join();

  ASSERT_FALSE(statuses.empty());
  for (int status : statuses) EXPECT_EQ(status, 0);
  // At least two runs, so devices were opened and closed while the calls came.
  EXPECT_GE(statuses.size(), 2u) << "devices were opened and closed under the calls";
  EXPECT_GT(opened, 0) << "no call reached an open device";
  EXPECT_GT(refused, 0) << "no call came while no device was open";
  // After all sessions, nothing is left published.
  EXPECT_EQ(published.load(), 0u);
}

}  // namespace
}  // namespace raved3::engine
