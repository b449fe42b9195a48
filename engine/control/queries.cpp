// Position, length and stream queries, and the two seek requests. Integer arithmetic on
// 32-bit values with truncating divisions, as callers have always seen these numbers.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "queries.hpp"

namespace raved3::engine {

namespace {

// Below this many bytes of audio the elapsed time keeps following the decode timer after a
// percentage seek: the figures callers have always been given for short files.
constexpr std::int32_t kRebaseMinimumBytes = 500000;

bool session_active(const PlayerState& s) { return load(s.status) == 1; }

std::int32_t while_active(const PlayerState& s, const PlayerState::Field& field) {
  return session_active(s) ? load(field) : 0;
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
std::int32_t session_status(const PlayerState& s) {
  return s.status.load(std::memory_order_acquire);
}
std::int32_t stream_bitrate(const PlayerState& s) { return while_active(s, s.bitrate); }
std::int32_t stream_layer(const PlayerState& s) { return while_active(s, s.layer); }
std::int32_t stream_samplerate(const PlayerState& s) { return while_active(s, s.samplerate); }
std::int32_t audio_bytes(const PlayerState& s) { return while_active(s, s.total_bytes); }
std::int32_t file_position(const PlayerState& s) { return while_active(s, s.posicao); }
std::int32_t stream_mode(const PlayerState& s) { return load(s.mode); }

std::int32_t has_xing_length(const PlayerState& s) {
  return session_active(s) && load(s.total_time) != 0 ? 1 : 0;
}

std::int32_t length_milliseconds(const PlayerState& s) {
  if (!session_active(s)) return 0;
  // A gapless session knows its file's length exactly, from its encoder's record.
  if (const std::int32_t exact = load(s.exact_length); exact != 0) return exact;
  const auto bytes = std::uint32_t(load(s.total_bytes));
  const auto rate = std::uint32_t(load(s.bitrate));
  if (bytes == 0 || rate == 0) return 0;
  if (const std::int32_t xing = load(s.total_time); xing != 0)
    return saturate(std::int64_t(xing) * 1000);  // a forged header can claim years
  const std::uint32_t per_ms = rate / 8;         // kbit/s over 8: bytes per millisecond
  return per_ms == 0 ? 0 : saturate(bytes / per_ms);
}

std::int32_t length_seconds(const PlayerState& s) { return length_milliseconds(s) / 1000; }

std::int32_t write_length(const PlayerState& s, char* buffer) {
  return write_time(buffer, length_milliseconds(s) / 1000);
}

std::int32_t position_seconds(const PlayerState& s) {
  if (!session_active(s)) return 0;
  const auto position = std::uint32_t(load(s.posicao));
  const auto rate = std::uint32_t(load(s.bitrate));
  if (position == 0 || rate / 8 == 0) return 0;
  return std::int32_t(position / (rate / 8) / 1000);
}

// The decode timer, or after a percentage seek the decode timer rebased onto the file
// position, so the elapsed time follows the jump.
std::int32_t elapsed_seconds(const PlayerState& s, QueryRebase& rebase) {
  if (!session_active(s)) return 0;
  const std::int32_t nsecs = load(s.nsecs);
  if (load(s.pospor) == 0 || has_xing_length(s) == 1 || audio_bytes(s) < kRebaseMinimumBytes)
    return nsecs;
  if (const std::int32_t position = position_seconds(s); position != rebase.lastsegpos) {
    if (nsecs > position) {
      rebase.segoffset = saturate(std::int64_t(nsecs) - position + 1);
      rebase.lastsegpos = position;
    } else if (nsecs < position) {
      rebase.segoffset = saturate(std::int64_t(nsecs) - position);
      rebase.lastsegpos = position;
    }
  }
  const std::int64_t elapsed = std::int64_t(nsecs) - rebase.segoffset - 2;
  return elapsed < 0 ? 0 : saturate(elapsed);
}

std::int32_t write_elapsed(const PlayerState& s, QueryRebase& rebase, char* buffer) {
  return write_time(buffer, elapsed_seconds(s, rebase));
}

std::int32_t elapsed_percent(const PlayerState& s, QueryRebase& rebase) {
  const std::int32_t length = length_seconds(s);
  const std::int32_t elapsed = elapsed_seconds(s, rebase);
  if (length == 0) return 0;
  const double share = std::trunc(100.0 / length * double(std::uint32_t(elapsed)));
  return share > 100 ? 100 : std::int32_t(share);
}

void request_seek(PlayerState& s, std::int32_t offset) { store(s.seek, offset); }

// Offset 0 means "no request", so the start of the file is asked for as byte 1.
std::int32_t request_seek_percent(PlayerState& s, std::int32_t percent) {
  const std::int32_t bytes = audio_bytes(s);
  store(s.pospor, 1);
  if (percent == 0 || percent == 1) {
    store(s.seek, 1);
    return bytes;
  }
  const double offset = std::trunc(bytes * 0.01 * double(std::uint32_t(percent)));
  const std::int32_t request = offset >= 2147483647.0 ? INT32_MAX : std::int32_t(offset);
  store(s.seek, request);
  return request;
}

}  // namespace raved3::engine
