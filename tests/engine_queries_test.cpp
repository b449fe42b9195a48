// The arithmetic of the position, length and stream queries and of the two seek requests.
// Each case writes the published fields of a PlayerState of its own (a real file cannot
// produce a 61-hour length or a forged Xing count) and calls the query behind the command.
//
// The elapsed-time queries also read and move a QueryRebase (the position seconds and the
// offset of the last rebase), which lives as long as the engine; the cases that depend on it
// start from one they build.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "control/queries.hpp"
#include "state/player_state.hpp"
#include "support/fixtures.hpp"

namespace raved3::engine {
namespace {

using test::GuardedBuffer;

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

// 128 kbit/s is 16 bytes per millisecond: the file offset of a given second.
constexpr std::int32_t at_128k(std::int32_t seconds) { return seconds * 16000; }

// A rebase left by an earlier seek: position seconds 8, offset 93.
constexpr QueryRebase kEarlierRebase{.lastsegpos = 8, .segoffset = 93};

// Every query behind a command that answers a number, under the command's name.
using Query = std::int32_t (*)(const PlayerState&, QueryRebase&);
struct NamedQuery {
  const char* command;
  Query ask;
};
const NamedQuery kQueries[] = {
    {"bstatus", [](const PlayerState& s, QueryRebase&) { return session_status(s); }},
    {"bitrate", [](const PlayerState& s, QueryRebase&) { return stream_bitrate(s); }},
    {"layer", [](const PlayerState& s, QueryRebase&) { return stream_layer(s); }},
    {"samplerate", [](const PlayerState& s, QueryRebase&) { return stream_samplerate(s); }},
    {"totalbytes", [](const PlayerState& s, QueryRebase&) { return audio_bytes(s); }},
    {"posicao", [](const PlayerState& s, QueryRebase&) { return file_position(s); }},
    {"mode", [](const PlayerState& s, QueryRebase&) { return stream_mode(s); }},
    {"vbr", [](const PlayerState& s, QueryRebase&) { return has_xing_length(s); }},
    {"getlenmp3", [](const PlayerState& s, QueryRebase&) { return length_milliseconds(s); }},
    {"getlengs", [](const PlayerState& s, QueryRebase&) { return length_seconds(s); }},
    {"segposicao", [](const PlayerState& s, QueryRebase&) { return position_seconds(s); }},
    {"seconds", [](const PlayerState& s, QueryRebase& r) { return elapsed_seconds(s, r); }},
    {"getsecpor", [](const PlayerState& s, QueryRebase& r) { return elapsed_percent(s, r); }},
};

class EngineQueries : public ::testing::Test {
 protected:
  void publish(const Fields& f) {
    store(state.status, f.status);
    store(state.bitrate, f.bitrate);
    store(state.total_bytes, f.total_bytes);
    store(state.total_time, f.total_time);
    store(state.posicao, f.posicao);
    store(state.nsecs, f.nsecs);
    store(state.pospor, f.pospor);
    store(state.layer, f.layer);
    store(state.samplerate, f.samplerate);
    store(state.mode, f.mode);
    store(state.seek, f.seek);
  }

  PlayerState state;
  QueryRebase rebase;
};

// Between sessions the fields keep the last stream's values; only "mode" shows them.
TEST_F(EngineQueries, EveryQueryDuringASessionAndBetweenSessions) {
  const struct {
    const char* what;
    Fields fields;
    std::int32_t expected[std::size(kQueries)];  // in the order of kQueries
  } cases[] = {
      {"during a session",
       {.bitrate = 128,
        .total_bytes = 4000000,
        .total_time = 205,
        .posicao = at_128k(125),
        .nsecs = 61,
        .layer = 2,
        .samplerate = 44100,
        .mode = 1},
       // no percentage seek: "seconds" is the decode timer
       {1, 128, 2, 44100, 4000000, 2000000, 1, 1, 205000, 205, 125, 61, 29}},
      {"between sessions",
       {.status = 0,
        .bitrate = 128,
        .total_bytes = 4000000,
        .posicao = at_128k(125),
        .nsecs = 130,
        .pospor = 1,
        .layer = 1,
        .samplerate = 48000,
        .mode = 3,
        .seek = 12345},
       {0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.fields);
    for (std::size_t i = 0; i < std::size(kQueries); ++i)
      EXPECT_EQ(kQueries[i].ask(state, rebase), c.expected[i]) << kQueries[i].command;
  }

  // Still between sessions: both time strings are zero.
  GuardedBuffer elapsed, length;
  EXPECT_EQ(write_elapsed(state, rebase, elapsed.data()), 15);
  EXPECT_EQ(write_length(state, length.data()), 15);
  EXPECT_EQ(elapsed.text(), "00:00:00");
  EXPECT_EQ(length.text(), "00:00:00");

  // No bytes to take a share of: the request is 0, which also withdraws the pending one.
  EXPECT_EQ(request_seek_percent(state, 50), 0);
  EXPECT_EQ(load(state.seek), 0);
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
    EXPECT_EQ(length_milliseconds(state), c.milliseconds);
    EXPECT_EQ(length_seconds(state), c.seconds);
    EXPECT_EQ(has_xing_length(state), c.vbr);
    GuardedBuffer buffer;
    EXPECT_EQ(write_length(state, buffer.data()), 15);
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
    ASSERT_EQ(length_seconds(state), c.length_seconds);
    EXPECT_EQ(elapsed_percent(state, rebase), c.percent);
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
    EXPECT_EQ(position_seconds(state), c.seconds);
  }
}

// After a percentage seek in a constant-bitrate file of at least 500000 bytes, the elapsed
// time follows the file position: the steps run in order, each from the rebase the previous
// one left, the first from a fresh engine's.
TEST_F(EngineQueries, SecondsFollowThePositionAfterAPercentageSeek) {
  const struct {
    const char* what;
    std::int32_t nsecs, position_seconds, seconds;
  } steps[] = {
      {"the first rebase, the timer ahead: S - 3", 100, 7, 4},
      {"a new position rebases again", 100, 8, 5},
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
    ASSERT_EQ(position_seconds(state), step.position_seconds);
    EXPECT_EQ(elapsed_seconds(state, rebase), step.seconds);
  }
}

// The decode timer at 10 s and the position at 125 s throughout, after an earlier rebase.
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
    rebase = kEarlierRebase;
    publish({.status = c.status,
             .bitrate = 128,
             .total_bytes = c.total_bytes,
             .total_time = c.total_time,
             .posicao = at_128k(125),
             .nsecs = 10,
             .pospor = c.pospor});
    EXPECT_EQ(elapsed_seconds(state, rebase), c.seconds);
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
    EXPECT_EQ(write_elapsed(state, rebase, buffer.data()), 15);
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
    EXPECT_EQ(request_seek_percent(state, c.percent), c.result);
    EXPECT_EQ(load(state.seek), c.seek);
    EXPECT_EQ(load(state.pospor), 1);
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
    request_seek(state, c.offset);
    EXPECT_EQ(load(state.seek), c.offset);
    EXPECT_EQ(load(state.pospor), c.pospor);
  }
}

}  // namespace
}  // namespace raved3::engine
