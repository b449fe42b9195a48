// The arithmetic of the position, length and stream queries and of the two seek requests.
// Each case writes the published fields of player_state directly (a real file cannot
// produce a 61-hour length or a forged Xing count) and calls the query behind the command.
//
// "seconds" keeps two values of its own for the life of the engine (the position seconds
// and the offset of its last rebase); the cases that depend on them first bring them to a
// known state with known_rebase_state().
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "control/commands.hpp"
#include "control/player_state.hpp"

namespace raved3::engine {
namespace {

constexpr std::int32_t kMax = INT32_MAX;

// The fields a case publishes; all others read 0.
struct Fields {
  std::int32_t status = 1;
  std::int32_t bitrate = 0;  // kbit/s
  std::int32_t total_bytes = 0;
  std::int32_t total_time = 0;  // seconds of a Xing length, 0 for none
  std::int32_t posicao = 0;
  std::int32_t nsecs = 0;
  std::int32_t pospor = 0;
  std::int32_t layer = 0;
  std::int32_t samplerate = 0;
  std::int32_t mode = 0;
  std::int32_t seek = 0;
};

void publish(const Fields& f) {
  PlayerState& ps = player_state;
  store(ps.status, f.status);
  store(ps.bitrate, f.bitrate);
  store(ps.total_bytes, f.total_bytes);
  store(ps.total_time, f.total_time);
  store(ps.posicao, f.posicao);
  store(ps.nsecs, f.nsecs);
  store(ps.pospor, f.pospor);
  store(ps.layer, f.layer);
  store(ps.samplerate, f.samplerate);
  store(ps.mode, f.mode);
  store(ps.seek, f.seek);
}

// 128 kbit/s is 16 bytes per millisecond: the file offset of a given second.
constexpr std::int32_t at_128k(std::int32_t seconds) { return seconds * 16000; }

// Brings the rebase values of "seconds" to position seconds 8 and offset 93, whatever
// they were: the first step may find its position already current, the second cannot.
void known_rebase_state() {
  for (const std::int32_t position : {7, 8}) {
    publish({.bitrate = 128,
             .total_bytes = 4000000,
             .posicao = at_128k(position),
             .nsecs = 100,
             .pospor = 1});
    query_seconds();
  }
  ASSERT_EQ(query_seconds(), 100 - 93 - 2);
}

// A 32-byte output buffer with guard bytes behind it.
struct GuardedBuffer {
  static constexpr unsigned char kFill = 0xA5;
  char bytes[48];
  GuardedBuffer() { std::memset(bytes, kFill, sizeof bytes); }
  char* data() { return bytes; }
  std::string text() const { return std::string(bytes, strnlen(bytes, 32)); }
  // Nothing written past the first `limit` bytes.
  bool untouched_from(std::size_t limit) const {
    for (std::size_t i = limit; i < sizeof bytes; ++i)
      if (static_cast<unsigned char>(bytes[i]) != kFill) return false;
    return true;
  }
};

class EngineQueries : public ::testing::Test {
 protected:
  void SetUp() override { publish({.status = 0}); }
  void TearDown() override { publish({.status = 0}); }
};

TEST_F(EngineQueries, StreamPropertiesAreThePublishedFieldsDuringASession) {
  publish({.bitrate = 128,
           .total_bytes = 4000000,
           .total_time = 205,
           .posicao = at_128k(125),
           .nsecs = 61,
           .layer = 2,
           .samplerate = 44100,
           .mode = 1});
  const struct {
    const char* name;
    std::int32_t (*query)();
    std::int32_t expected;
  } cases[] = {
      {"bstatus", query_bstatus, 1},
      {"bitrate", query_bitrate, 128},
      {"layer", query_layer, 2},
      {"samplerate", query_samplerate, 44100},
      {"totalbytes", query_totalbytes, 4000000},
      {"posicao", query_posicao, 2000000},
      {"mode", query_mode, 1},
      {"vbr", query_vbr, 1},
      {"getlenmp3", query_getlenmp3, 205000},
      {"getlengs", query_getlengs, 205},
      {"segposicao", query_segposicao, 125},
      {"seconds", query_seconds, 61},  // no percentage seek: the decode timer
      {"getsecpor", query_getsecpor, 29},
  };
  for (const auto& c : cases) EXPECT_EQ(c.query(), c.expected) << c.name;
}

// Between sessions the fields keep the last stream's values; only "mode" shows them.
TEST_F(EngineQueries, WithoutASessionEveryQueryAnswersZeroExceptMode) {
  publish({.status = 0,
           .bitrate = 128,
           .total_bytes = 4000000,
           .posicao = at_128k(125),
           .nsecs = 130,
           .pospor = 1,
           .layer = 1,
           .samplerate = 48000,
           .mode = 3,
           .seek = 12345});
  const struct {
    const char* name;
    std::int32_t (*query)();
    std::int32_t expected;
  } cases[] = {
      {"bstatus", query_bstatus, 0},
      {"bitrate", query_bitrate, 0},
      {"layer", query_layer, 0},
      {"samplerate", query_samplerate, 0},
      {"totalbytes", query_totalbytes, 0},
      {"posicao", query_posicao, 0},
      {"mode", query_mode, 3},
      {"vbr", query_vbr, 0},
      {"getlenmp3", query_getlenmp3, 0},
      {"getlengs", query_getlengs, 0},
      {"segposicao", query_segposicao, 0},
      {"seconds", query_seconds, 0},
      {"getsecpor", query_getsecpor, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.query(), c.expected) << c.name;

  for (auto* write : {query_gettimeplay, query_getlenstring}) {
    GuardedBuffer buffer;
    EXPECT_EQ(write(buffer.data()), 15);
    EXPECT_EQ(buffer.text(), "00:00:00");
  }

  // No bytes to take a share of: the request is 0, which also withdraws the pending one.
  EXPECT_EQ(seek_percent(50), 0);
  EXPECT_EQ(load(player_state.seek), 0);
}

TEST_F(EngineQueries, LengthComesFromTheXingCountOrFromBytesAndBitrate) {
  const struct {
    const char* what;
    std::int32_t bitrate, total_bytes, total_time;  // kbit/s, bytes, Xing seconds
    std::int32_t milliseconds, seconds;
    const char* text;
    std::int32_t vbr;
  } cases[] = {
      {"4,000,000 bytes at 128 kbit/s", 128, 4000000, 0, 250000, 250, "00:04:10", 0},
      {"kbit/s over 8 truncates: 135 counts 16 bytes per ms", 135, 4000000, 0, 250000, 250,
       "00:04:10", 0},
      {"Xing 205 s at 128 kbit/s", 128, 4000000, 205, 205000, 205, "00:03:25", 1},
      {"Xing 205 s at 320 kbit/s", 320, 4000000, 205, 205000, 205, "00:03:25", 1},
      {"Xing 205 s at 8 kbit/s", 8, 100, 205, 205000, 205, "00:03:25", 1},
      {"no bitrate yet, even with a Xing length", 0, 4000000, 205, 0, 0, "00:00:00", 1},
      {"no audio bytes", 128, 0, 0, 0, 0, "00:00:00", 0},
      {"below 8 kbit/s there are no bytes per ms", 7, 4000000, 0, 0, 0, "00:00:00", 0},
      {"61 hours: the hour field is taken modulo 60", 8, 61 * 3600 * 1000, 0, 219600000, 219600,
       "01:00:00", 0},
      {"61 hours, 1 minute, 1 second from a Xing length", 128, 4000000, 219661, 219661000, 219661,
       "01:01:01", 1},
      {"a forged Xing count whose milliseconds overflow saturates", 128, 4000000, 3000000, kMax,
       kMax / 1000, "56:31:23", 1},
      {"the largest Xing length saturates too", 128, 4000000, kMax, kMax, kMax / 1000, "56:31:23",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish({.bitrate = c.bitrate, .total_bytes = c.total_bytes, .total_time = c.total_time});
    EXPECT_EQ(query_getlenmp3(), c.milliseconds);
    EXPECT_EQ(query_getlengs(), c.seconds);
    EXPECT_EQ(query_vbr(), c.vbr);
    GuardedBuffer buffer;
    EXPECT_EQ(query_getlenstring(buffer.data()), 15);
    EXPECT_EQ(buffer.text(), c.text);
    EXPECT_TRUE(buffer.untouched_from(9)) << "more than the 8 characters and the terminator";
  }
}

TEST_F(EngineQueries, ElapsedPercentageRoundsTowardZeroAndStopsAt100) {
  const struct {
    const char* what;
    std::int32_t length_seconds;  // at 128 kbit/s, without a Xing length
    std::int32_t elapsed;
    std::int32_t percent;
  } cases[] = {
      {"half of 250 s", 250, 125, 50},
      {"all of 3 s", 3, 3, 100},
      {"all of 97 s: 100.0 / 97 x 97 falls just short", 97, 97, 99},
      {"beyond the length", 250, 300, 100},
      {"nothing elapsed", 250, 0, 0},
      {"no length", 0, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish({.bitrate = 128, .total_bytes = at_128k(c.length_seconds), .nsecs = c.elapsed});
    ASSERT_EQ(query_getlengs(), c.length_seconds);
    EXPECT_EQ(query_getsecpor(), c.percent);
  }
}

TEST_F(EngineQueries, PositionSecondsTruncateEachDivision) {
  const struct {
    const char* what;
    Fields fields;
    std::int32_t seconds;
  } cases[] = {
      {"2,000,000 bytes at 128 kbit/s", {.bitrate = 128, .posicao = 2000000}, 125},
      {"one byte short of a second", {.bitrate = 128, .posicao = 15999}, 0},
      {"135 kbit/s counts 16 bytes per ms", {.bitrate = 135, .posicao = 2000000}, 125},
      {"no position yet", {.bitrate = 128, .posicao = 0}, 0},
      {"no bitrate yet", {.bitrate = 0, .posicao = 2000000}, 0},
      {"below 8 kbit/s", {.bitrate = 7, .posicao = 2000000}, 0},
      {"no session", {.status = 0, .bitrate = 128, .posicao = 2000000}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.fields);
    EXPECT_EQ(query_segposicao(), c.seconds);
  }
}

// After a percentage seek in a constant-bitrate file of at least 500000 bytes, the elapsed
// time follows the file position: the steps run in order, each from the previous state.
TEST_F(EngineQueries, SecondsFollowThePositionAfterAPercentageSeek) {
  known_rebase_state();
  const struct {
    const char* what;
    std::int32_t nsecs, position_seconds, seconds;
  } steps[] = {
      {"the decode timer behind the position: S - 2", 10, 125, 123},
      {"the timer advances, the position stays: no rebase", 12, 125, 125},
      {"between rebases the timer alone advances", 13, 125, 126},
      {"seeking backwards, the timer ahead: S - 3", 200, 50, 47},
      {"the same position again keeps the offset", 230, 50, 77},
      {"never below zero", 0, 1, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    publish({.bitrate = 128,
             .total_bytes = 4000000,
             .posicao = at_128k(step.position_seconds),
             .nsecs = step.nsecs,
             .pospor = 1});
    ASSERT_EQ(query_segposicao(), step.position_seconds);
    EXPECT_EQ(query_seconds(), step.seconds);
  }
}

// The decode timer at 10 s and the position at 125 s throughout.
TEST_F(EngineQueries, SecondsIsTheDecodeTimerUnlessAPercentageSeekRebasesIt) {
  const struct {
    const char* what;
    std::int32_t status, total_bytes, total_time, pospor;
    std::int32_t seconds;
  } cases[] = {
      {"no percentage seek in this session", 1, 4000000, 0, 0, 10},
      {"a file under 500000 bytes", 1, 499999, 0, 1, 10},
      {"a Xing file", 1, 4000000, 205, 1, 10},
      {"500000 bytes exactly is rebased", 1, 500000, 0, 1, 123},
      {"a file of 4,000,000 bytes is rebased", 1, 4000000, 0, 1, 123},
      {"no session", 0, 4000000, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    known_rebase_state();
    publish({.status = c.status,
             .bitrate = 128,
             .total_bytes = c.total_bytes,
             .total_time = c.total_time,
             .posicao = at_128k(125),
             .nsecs = 10,
             .pospor = c.pospor});
    EXPECT_EQ(query_seconds(), c.seconds);
  }
}

TEST_F(EngineQueries, ElapsedTimeStringHasTwoDigitsPerField) {
  const struct {
    Fields fields;
    const char* text;
  } cases[] = {
      {{.nsecs = 0}, "00:00:00"},
      {{.nsecs = 3723}, "01:02:03"},
      {{.nsecs = 61 * 3600 + 61}, "01:01:01"},
      {{.status = 0, .nsecs = 3723}, "00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    publish(c.fields);
    GuardedBuffer buffer;
    EXPECT_EQ(query_gettimeplay(buffer.data()), 15);
    EXPECT_EQ(buffer.text(), c.text);
    EXPECT_TRUE(buffer.untouched_from(9));
  }
}

TEST_F(EngineQueries, PercentageSeekPlacesARequestAtAShareOfTheAudioBytes) {
  const struct {
    const char* what;
    std::int32_t status, total_bytes, percent;
    std::int32_t result, seek;
  } cases[] = {
      {"0 % asks for byte 1 and answers the size", 1, 4000000, 0, 4000000, 1},
      {"1 % the same", 1, 4000000, 1, 4000000, 1},
      {"50 %", 1, 4000000, 50, 2000000, 2000000},
      {"100 %", 1, 4000000, 100, 4000000, 4000000},
      {"above 100 % lies beyond the end", 1, 4000000, 150, 6000000, 6000000},
      {"an offset past the 32-bit range saturates", 1, 2000000000, 150, kMax, kMax},
      {"a negative percentage taken as unsigned saturates", 1, 4000000, -1, kMax, kMax},
      {"the most negative percentage saturates", 1, 4000000, INT32_MIN, kMax, kMax},
      {"no session: 50 % stores 0", 0, 4000000, 50, 0, 0},
      {"no session: 0 % still asks for byte 1", 0, 4000000, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish({.status = c.status, .bitrate = 128, .total_bytes = c.total_bytes, .seek = 777});
    EXPECT_EQ(seek_percent(c.percent), c.result);
    EXPECT_EQ(load(player_state.seek), c.seek);
    EXPECT_EQ(load(player_state.pospor), 1);
  }
}

TEST_F(EngineQueries, FileSeekStoresTheOffsetAndLeavesThePercentageFlag) {
  const struct {
    const char* what;
    std::int32_t status, pospor, offset;
  } cases[] = {
      {"during a session", 1, 0, 100000},
      {"without a session", 0, 0, 100000},
      {"0 withdraws a request", 1, 0, 0},
      {"after a percentage seek", 1, 1, 250000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish({.status = c.status, .pospor = c.pospor, .seek = 777});
    EXPECT_EQ(seek_file(c.offset), 0);
    EXPECT_EQ(load(player_state.seek), c.offset);
    EXPECT_EQ(load(player_state.pospor), c.pospor);
  }
}

}  // namespace
}  // namespace raved3::engine
