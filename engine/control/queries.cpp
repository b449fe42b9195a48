// Position, length and stream queries, and the two seek requests. Integer arithmetic on
// 32-bit values with truncating divisions, as callers have always seen these numbers.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "commands.hpp"
#include "player_state.hpp"

namespace raved3::engine {

namespace {

// Values of the last rebase of "seconds" onto the file position; engine lifetime.
std::int32_t lastsegpos = 0;
std::int32_t segoffset = 0;

bool session_active() { return load(player_state.status) == 1; }

std::int32_t while_active(const PlayerState::Field& field) {
  return session_active() ? load(field) : 0;
}

std::int32_t saturate(std::int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return std::int32_t(value);
}

// "HH:MM:SS", every field two digits (the hours taken modulo 60 like the others).
std::int32_t write_time(char* buffer, std::int32_t seconds) {
  const auto total = std::uint32_t(seconds < 0 ? 0 : seconds);
  if (buffer != nullptr)
    std::snprintf(buffer, 9, "%02u:%02u:%02u", (total / 3600) % 60, (total / 60) % 60, total % 60);
  return 15;
}

}  // namespace

// Acquires what the session thread released with the fall of the status.
std::int32_t query_bstatus() { return player_state.status.load(std::memory_order_acquire); }
std::int32_t query_bitrate() { return while_active(player_state.bitrate); }
std::int32_t query_layer() { return while_active(player_state.layer); }
std::int32_t query_samplerate() { return while_active(player_state.samplerate); }
std::int32_t query_totalbytes() { return while_active(player_state.total_bytes); }
std::int32_t query_posicao() { return while_active(player_state.posicao); }
std::int32_t query_mode() { return load(player_state.mode); }

std::int32_t query_vbr() { return session_active() && load(player_state.total_time) != 0 ? 1 : 0; }

std::int32_t query_getlenmp3() {
  if (!session_active()) return 0;
  const auto bytes = std::uint32_t(load(player_state.total_bytes));
  const auto rate = std::uint32_t(load(player_state.bitrate));
  if (bytes == 0 || rate == 0) return 0;
  if (const std::int32_t xing = load(player_state.total_time); xing != 0)
    return saturate(std::int64_t(xing) * 1000);  // a forged header can claim years
  const std::uint32_t per_ms = rate / 8;         // kbit/s over 8: bytes per millisecond
  return per_ms == 0 ? 0 : saturate(bytes / per_ms);
}

std::int32_t query_getlengs() { return query_getlenmp3() / 1000; }

std::int32_t query_getlenstring(char* buffer) {
  return write_time(buffer, query_getlenmp3() / 1000);
}

std::int32_t query_segposicao() {
  if (!session_active()) return 0;
  const auto position = std::uint32_t(load(player_state.posicao));
  const auto rate = std::uint32_t(load(player_state.bitrate));
  if (position == 0 || rate / 8 == 0) return 0;
  return std::int32_t(position / (rate / 8) / 1000);
}

// The decode timer, or after a percentage seek the decode timer rebased onto the file
// position, so the elapsed time follows the jump.
std::int32_t query_seconds() {
  if (!session_active()) return 0;
  const std::int32_t nsecs = load(player_state.nsecs);
  if (load(player_state.pospor) == 0 || query_vbr() == 1 || query_totalbytes() < 500000)
    return nsecs;
  if (const std::int32_t position = query_segposicao(); position != lastsegpos) {
    if (nsecs > position) {
      segoffset = saturate(std::int64_t(nsecs) - position + 1);
      lastsegpos = position;
    } else if (nsecs < position) {
      segoffset = saturate(std::int64_t(nsecs) - position);
      lastsegpos = position;
    }
  }
  const std::int64_t elapsed = std::int64_t(nsecs) - segoffset - 2;
  return elapsed < 0 ? 0 : saturate(elapsed);
}

std::int32_t query_gettimeplay(char* buffer) { return write_time(buffer, query_seconds()); }

std::int32_t query_getsecpor() {
  const std::int32_t length = query_getlengs();
  const std::int32_t elapsed = query_seconds();
  if (length == 0) return 0;
  const double share = std::trunc(100.0 / length * double(std::uint32_t(elapsed)));
  return share > 100 ? 100 : std::int32_t(share);
}

std::int32_t seek_file(std::int32_t offset) {
  store(player_state.seek, offset);
  return 0;
}

// Offset 0 means "no request", so the start of the file is asked for as byte 1.
std::int32_t seek_percent(std::int32_t percent) {
  const std::int32_t bytes = query_totalbytes();
  store(player_state.pospor, 1);
  if (percent == 0 || percent == 1) {
    store(player_state.seek, 1);
    return bytes;
  }
  const double offset = std::trunc(bytes * 0.01 * double(std::uint32_t(percent)));
  const std::int32_t request = offset >= 2147483647.0 ? INT32_MAX : std::int32_t(offset);
  store(player_state.seek, request);
  return request;
}

}  // namespace raved3::engine
