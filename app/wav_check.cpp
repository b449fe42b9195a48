/*
 * Checks that a written file is a complete RIFF WAVE file. It stats the file, reads the 12-byte
 * header, then walks the chunks until it reaches the data chunk. The format chunk fills in
 * channels, sample rate and bits, and the data chunk's stated size is compared with the bytes left
 * in the file. Every failure returns through fail, carrying the facts gathered so far and a
 * message; WavCheck::seconds turns those facts into a duration.
 */
#include "wav_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace raved3::app {

namespace {

// Sizes past 4 GiB are written as this value (they saturate instead of wrapping).
constexpr std::uint32_t kSaturated = 0xFFFFFFFF;
constexpr std::uint64_t kHeaderBytes = 12;  // "RIFF", size, "WAVE"

// Least significant byte first: the bytes 01 00 00 00 give 1.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

// A stored size agrees with the actual one, or saturated at its 32-bit limit.
bool size_matches(std::uint32_t stored, std::uint64_t actual) {
  // A stored 0xFFFFFFFF matches any actual size at or above that value.
  return stored == actual || (stored == kSaturated && actual >= kSaturated);
}

WavCheck fail(WavCheck check, std::string problem) {
  check.ok = false;
  check.problem = std::move(problem);
  return check;
}

}  // namespace

double WavCheck::seconds() const {
  // Bits are rounded up to whole bytes: 2 channels of 24 bits make 6-byte frames.
  const std::uint64_t frame = std::uint64_t(channels) * std::uint64_t((bits + 7) / 8);
  // Zero channels, bits or rate give 0 seconds instead of a division by zero.
  if (frame == 0 || sample_rate == 0) return 0;
  // A partial frame at the end is dropped: 176400 bytes of 4-byte frames at 44100 Hz is 1 second.
  return double(data_bytes / frame) / sample_rate;
}

WavCheck check_wav(const std::string& path) {
  WavCheck check;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return fail(check, errno == ENOENT ? "no file was written" : std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(check, "not a regular file");
  check.file_bytes = std::uint64_t(st.st_size);
  if (check.file_bytes == 0) return fail(check, "the file is empty");

  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(check, std::strerror(errno));
  unsigned char head[kHeaderBytes];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head))
    return fail(check, "the file ends inside the RIFF header");
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return fail(check, "no RIFF WAVE header");
  // The RIFF size counts everything after its own first 8 bytes, so a 1000-byte file must store
  // 992.
  if (!size_matches(le32(head + 4), check.file_bytes - 8))
    return fail(check, "the RIFF size (" + std::to_string(le32(head + 4)) +
                           ") does not match the file size (" + std::to_string(check.file_bytes) +
                           " bytes); incomplete file");

  bool have_format = false;
  // offset is the file position just past what has been read; the data check measures the
  // remaining bytes from it.
  std::uint64_t offset = kHeaderBytes;
  for (;;) {
    unsigned char chunk[8];
    if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk))
      return fail(check, have_format ? "no data chunk" : "no format chunk");
    const std::uint32_t size = le32(chunk + 4);
    offset += sizeof chunk;
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return fail(check, "the data chunk comes before the format chunk");
      const std::uint64_t held = check.file_bytes - offset;
      // An odd size followed by its one pad byte is accepted: a size of 7 with 8 bytes left
      // passes.
      if (!size_matches(size, held) && !(size % 2 == 1 && size + 1 == held))
        return fail(check, "the data size (" + std::to_string(size) +
                               ") does not match the bytes after the header (" +
                               std::to_string(held) + "); incomplete file");
      // A saturated size is replaced by the real count of bytes left.
      check.data_bytes = size == kSaturated ? held : size;
      check.ok = true;
      return check;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char format[16];
      // Only the first 16 bytes are read: channels at offset 2, rate at 4 and bits at 14.
      if (size < sizeof format || !in.read(reinterpret_cast<char*>(format), sizeof format))
        return fail(check, "the format chunk is cut short");
      check.channels = le16(format + 2);
      check.sample_rate = int(le32(format + 4));
      check.bits = le16(format + 14);
      have_format = true;
      // Skips the rest of the chunk plus one pad byte when its size is odd, since chunks are
      // padded to an even length.
      in.seekg(std::streamoff(size - sizeof format + size % 2), std::ios::cur);
    } else {
      in.seekg(std::streamoff(size + size % 2), std::ios::cur);
    }
    // The running offset advances by the padded size, so held is measured from where the data
    // chunk really starts.
    offset += size + size % 2;
  }
}

}  // namespace raved3::app
