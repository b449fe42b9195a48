// RIFF WAVE: linear PCM, little-endian, the RIFF and data sizes patched at finish.
#include "file_drivers.hpp"

namespace raved3::engine {

namespace {

constexpr auto LE = Endian::kLittle;
constexpr std::int64_t kFmtChunkBytes = 24;  // "fmt ", its size and its 16-byte body

}  // namespace

HeaderBytes WavDriver::lead() const {
  return HeaderBytes().tag("RIFF").u32(kUnknownSize, LE).tag("WAVE");
}

Packer WavDriver::packer_for(int bits) const {
  if (bits <= 8) return pack_u8;
  if (bits <= 16) return pack_s16le;
  if (bits <= 24) return pack_s24le;
  return pack_s32le;
}

HeaderBytes WavDriver::format_header(const OutputFormat& f) const {
  const std::uint32_t align = std::uint32_t((f.bit_depth + 7) / 8 * f.channels);
  HeaderBytes h;
  h.tag("fmt ").u32(16, LE).u16(1, LE).u16(std::uint32_t(f.channels), LE);
  h.u32(std::uint32_t(f.sample_rate), LE).u32(std::uint32_t(f.sample_rate) * align, LE);
  h.u16(align, LE).u16(std::uint32_t(f.bit_depth), LE);
  h.tag("data").u32(kUnknownSize, LE);
  return h;
}

std::size_t WavDriver::size_patches(SizePatch (&patches)[kMaxPatches]) const {
  std::size_t n = 0;
  if (format_offset_ != -1)  // else a stream that cannot tell its position: the RIFF patch fails
    patches[n++] = {format_offset_ + kFmtChunkBytes + 4, size_field(data_bytes_), LE};
  patches[n++] = {4, size_field(file_bytes() - 8), LE};
  return n;
}

}  // namespace raved3::engine
