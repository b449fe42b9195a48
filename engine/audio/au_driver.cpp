// Sun/NeXT audio: 8-bit mu-law behind a 24-byte header; the data size patched at finish.
#include "file_drivers.hpp"

namespace raved3::engine {

namespace {

constexpr auto BE = Endian::kBig;
constexpr std::uint32_t kMagic = 0x2e736e64;  // ".snd"
constexpr std::uint32_t kEncodingMulaw = 1;

}  // namespace

HeaderBytes SunAudioDriver::format_header(const OutputFormat& f) const {
  HeaderBytes h;
  h.u32(kMagic, BE).u32(24, BE).u32(kUnknownSize, BE).u32(kEncodingMulaw, BE);
  h.u32(std::uint32_t(f.sample_rate), BE).u32(std::uint32_t(f.channels), BE);
  return h;
}

std::size_t SunAudioDriver::size_patches(SizePatch (&patches)[kMaxPatches]) const {
  patches[0] = {8, size_field(data_bytes_), BE};
  return 1;
}

}  // namespace raved3::engine
