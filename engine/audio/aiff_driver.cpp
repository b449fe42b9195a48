// Audio IFF: big-endian samples; the frame count, SSND and FORM sizes patched at finish.
#include "file_drivers.hpp"

namespace raved3::engine {

namespace {

constexpr auto BE = Endian::kBig;
constexpr std::int64_t kCommChunkBytes = 26;  // "COMM", its size and its 18-byte body

// The sample rate as an 80-bit IEEE 754 extended number, as AIFF stores it.
void put_extended_rate(HeaderBytes& h, std::uint32_t rate) {
  std::uint8_t bytes[10] = {};
  if (rate != 0) {
    int e = 31;
    while (!(rate & (1u << e))) --e;
    const std::uint32_t exponent = 16383u + std::uint32_t(e);
    const std::uint64_t mantissa = std::uint64_t(rate) << (63 - e);
    bytes[0] = std::uint8_t(exponent >> 8);
    bytes[1] = std::uint8_t(exponent);
    for (int i = 0; i < 8; ++i) bytes[2 + i] = std::uint8_t(mantissa >> (56 - 8 * i));
  }
  h.bytes(bytes, sizeof bytes);
}

}  // namespace

HeaderBytes AiffDriver::lead() const {
  return HeaderBytes().tag("FORM").u32(kUnknownSize, BE).tag("AIFF");
}

Packer AiffDriver::packer_for(int bits) const {
  if (bits <= 8) return pack_s8;
  if (bits <= 16) return pack_s16be;
  if (bits <= 24) return pack_s24be;
  return pack_s32be;
}

HeaderBytes AiffDriver::format_header(const OutputFormat& f) const {
  HeaderBytes h;
  h.tag("COMM").u32(18, BE).u16(std::uint32_t(f.channels), BE).u32(kUnknownSize, BE);
  h.u16(std::uint32_t(f.bit_depth), BE);
  put_extended_rate(h, std::uint32_t(f.sample_rate));
  h.tag("SSND").u32(kUnknownSize, BE).u32(0, BE).u32(0, BE);  // offset and block size 0
  return h;
}

std::size_t AiffDriver::size_patches(SizePatch (&patches)[kMaxPatches]) const {
  const std::uint32_t block = frame_bytes();
  std::size_t n = 0;
  if (format_offset_ != -1) {  // else a stream that cannot tell its position: the FORM patch fails
    patches[n++] = {format_offset_ + 10, size_field(block != 0 ? data_bytes_ / block : 0), BE};
    patches[n++] = {format_offset_ + kCommChunkBytes + 4, size_field(8 + data_bytes_), BE};
  }
  patches[n++] = {4, size_field(file_bytes() - 8), BE};
  return n;
}

}  // namespace raved3::engine
