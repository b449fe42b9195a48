/*
 * Reads the record that LAME-style encoders put in an extension of a Xing or Info frame: the frame
 * count, the encoder's delay and padding, the peak and two ReplayGain fields. xing_offset finds
 * where the Xing or Info header starts. The frame overload checks its name and flags, skips the
 * optional fields to reach the extension, and accepts it only when its CRC matches. The path
 * overload skips any ID3v2 tag, finds the first frame header with libmad, and hands that frame's
 * bytes to the frame overload.
 */
#include "gapless.hpp"

#include <fcntl.h>
#include <id3tag.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace raved3::engine {

namespace {

constexpr std::uint32_t kXingFrames = 0x1, kXingBytes = 0x2, kXingToc = 0x4, kXingScale = 0x8;
constexpr std::size_t kExtensionBytes = 36;  // LAME's: encoder, gains, flags, delay, ..., CRC
constexpr std::size_t kPeakAt = 11;          // 32 bits, 9.23 fixed point
constexpr std::size_t kGainsAt = 15;         // two 16-bit ReplayGain fields
constexpr std::size_t kDelayAt = 21;         // 12 bits of delay, then 12 bits of padding
constexpr std::size_t kCrcAt = 34;

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// CRC-16 with the polynomial 0x8005, bits taken lowest first, from 0: the extension's own.
std::uint16_t crc16(const unsigned char* bytes, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    // 0xA001 is 0x8005 with its bits reversed, the form for taking bits lowest first.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
  }
  return crc;
}

// LAME before 3.95 measured its gains against 83 dB rather than 89 dB.
bool gain_against_83_db(const unsigned char* version) {
  if (std::memcmp(version, "LAME3.", 6) != 0) return false;
  unsigned minor = 0;
  // Up to three digits after "LAME3.": "LAME3.90." gives 90 and "LAME3.100" gives 100.
  for (std::size_t i = 6; i < 9 && version[i] >= '0' && version[i] <= '9'; ++i)
    minor = minor * 10 + unsigned(version[i] - '0');
  return version[6] >= '0' && version[6] <= '9' && minor < 95;
}

// A ReplayGain field: 3 bits naming it (1 track, 2 album), 3 bits of originator (0: unset),
// a sign bit and 9 bits of tenths of a dB.
void read_gain_field(const unsigned char* field, double offset_db, EncoderGap& gap) {
  const unsigned bits = unsigned(field[0]) << 8 | field[1];
  const unsigned name = bits >> 13, originator = (bits >> 10) & 7;
  // Originator 0 leaves the gain unset.
  if (originator == 0) return;
  const double tenths = bits & 0x1FF;
  // Example: bits 0x2C1E give name 1, originator 3, sign clear and 30 tenths, so the track gain is
  // +3.0 dB plus offset_db.
  const double db = ((bits & 0x200) ? -tenths : tenths) / 10 + offset_db;
  if (name == 1) gap.track_gain_db = db;
  if (name == 2) gap.album_gain_db = db;
}

}  // namespace

std::uint64_t EncoderGap::exact_samples() const {
  const std::uint64_t total = std::uint64_t(frames) * samples_per_frame;
  const std::uint64_t gaps = std::uint64_t(delay) + padding;
  // Clamped at 0 when the delay and padding exceed the frames' samples. 100 frames of 1152 with a
  // delay of 576 and padding of 1000 give 115200 - 1576 = 113624.
  return total > gaps ? total - gaps : 0;
}

std::size_t xing_offset(const mad_header& header) {
  if (header.layer != MAD_LAYER_III) return 0;
  const bool mono = header.mode == MAD_MODE_SINGLE_CHANNEL;
  const bool lsf = header.flags & MAD_FLAG_LSF_EXT;
  const std::size_t side_info = lsf ? (mono ? 9 : 17) : (mono ? 17 : 32);
  // 4 bytes of header and 2 more for a CRC: an MPEG-1 stereo frame without a CRC puts the Xing
  // header at byte 36.
  return 4 + ((header.flags & MAD_FLAG_PROTECTION) ? 2 : 0) + side_info;
}

std::optional<EncoderGap> read_encoder_gap(const unsigned char* frame, std::size_t size,
                                           const mad_header& header) {
  const std::size_t at = xing_offset(header);
  // The eight bytes are the name and the flags word.
  if (at == 0 || at + 8 > size) return std::nullopt;
  const unsigned char* xing = frame + at;
  if (std::memcmp(xing, "Xing", 4) != 0 && std::memcmp(xing, "Info", 4) != 0) return std::nullopt;
  const std::uint32_t flags = be32(xing + 4);
  if (!(flags & kXingFrames)) return std::nullopt;  // no frame count, no exact length
  // Each field that is present adds 4 bytes, except the TOC, which adds 100. With all four flags
  // set, 112 bytes follow, so the extension starts at at + 120.
  const std::size_t fields = 4 * ((flags & kXingFrames ? 1 : 0) + (flags & kXingBytes ? 1 : 0) +
                                  (flags & kXingScale ? 1 : 0)) +
                             (flags & kXingToc ? 100 : 0);
  const std::size_t extension = at + 8 + fields;
  if (extension + kExtensionBytes > size) return std::nullopt;
  const unsigned char* tag = frame + extension;
  const auto stored_crc = std::uint16_t(tag[kCrcAt] << 8 | tag[kCrcAt + 1]);
  // The CRC covers the frame from its header up to the byte before the CRC field.
  if (crc16(frame, extension + kCrcAt) != stored_crc) return std::nullopt;  // damaged

  EncoderGap gap;
  gap.frames = be32(xing + 8);
  // Delay and padding share three bytes: 0x02 0x40 0x3A give a delay of 36 and padding of 58.
  gap.delay = std::uint32_t(tag[kDelayAt]) << 4 | tag[kDelayAt + 1] >> 4;
  gap.padding = std::uint32_t(tag[kDelayAt + 1] & 0x0F) << 8 | tag[kDelayAt + 2];
  gap.samples_per_frame = 32 * MAD_NSBSAMPLES(&header);
  // 1 << 23 is full scale in 9.23 fixed point.
  gap.peak = double(be32(tag + kPeakAt)) / (1 << 23);
  const double offset_db = gain_against_83_db(tag) ? 6 : 0;
  read_gain_field(tag + kGainsAt, offset_db, gap);
  read_gain_field(tag + kGainsAt + 2, offset_db, gap);
  return gap;
}

std::optional<EncoderGap> read_encoder_gap(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return std::nullopt;
  // A tag at the start may be large; the first frame follows it.
  std::vector<unsigned char> head(64 * 1024);
  const ssize_t got = read(fd, head.data(), head.size());
  std::size_t start = 0;
  if (got > 0) {
    const long tag = id3_tag_query(head.data(), id3_length_t(got));
    // When the tag reaches past the bytes read, reading starts again just after the tag.
    if (tag > 0 && std::size_t(tag) >= std::size_t(got)) {
      lseek(fd, tag, SEEK_SET);
      const ssize_t more = read(fd, head.data(), head.size());
      head.resize(more > 0 ? std::size_t(more) : 0);
    } else {
      head.resize(std::size_t(got));
      // When the tag ends inside the bytes read, the frame search starts after it.
      if (tag > 0) start = std::size_t(tag);
    }
  } else {
    head.clear();
  }
  close(fd);
  if (head.size() <= start) return std::nullopt;

  // libmad needs MAD_BUFFER_GUARD zero bytes after the data to decode a header near the end.
  head.resize(head.size() + MAD_BUFFER_GUARD, 0);
  mad_stream stream;
  mad_header header;
  mad_stream_init(&stream);
  mad_header_init(&header);
  mad_stream_buffer(&stream, head.data() + start, head.size() - start);
  std::optional<EncoderGap> gap;
  for (;;) {
    if (mad_header_decode(&header, &stream) == 0) {
      gap = read_encoder_gap(stream.this_frame, std::size_t(stream.next_frame - stream.this_frame),
                             header);
      break;
    }
    // Lost sync and the other recoverable errors make libmad search on; anything else, such as
    // running out of bytes, ends the search with no gap.
    if (!MAD_RECOVERABLE(stream.error)) break;
  }
  mad_header_finish(&header);
  mad_stream_finish(&stream);
  return gap;
}

}  // namespace raved3::engine
