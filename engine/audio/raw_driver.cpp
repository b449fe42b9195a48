// Headerless PCM: unsigned 8-bit or signed 16/24/32-bit in the machine's byte order.
#include "file_drivers.hpp"

namespace raved3::engine {

// The packer is cleared, so play fails until config has run for this output.
DriverStatus RawPcmDriver::init(const char* path) {
  packer_ = nullptr;
  return file_.open(path);
}

DriverStatus RawPcmDriver::config(OutputFormat& format) {
  // Rounds down to whole bytes. For example, 20 becomes 16, 7 becomes 0 and then 16, 40 becomes
  // 32, and a negative depth becomes 16.
  int bits = format.bit_depth > 0 ? format.bit_depth / 8 * 8 : 0;
  if (bits == 0) bits = 16;
  if (bits > 32) bits = 32;
  format.bit_depth = bits;
  // 8 bits is packed unsigned, and the 32-bit packer stores 24 significant bits above a zero low
  // byte.
  packer_ = bits == 8 ? pack_u8 : bits == 16 ? pack_s16le : bits == 24 ? pack_s24le : pack_s32le;
  return DriverStatus::success();
}

DriverStatus RawPcmDriver::play(const PlayRequest& request) {
  // Reported as a failed fwrite with errno 0, so it carries no system reason.
  if (packer_ == nullptr) return DriverStatus::system("fwrite", 0);  // no format to pack to
  return pack_and_write(packer_, request, dither_,
                        [&](const std::uint8_t* bytes, std::size_t size, std::int32_t) {
                          return file_.write(bytes, size);
                        });
}

DriverStatus RawPcmDriver::finish() {
  packer_ = nullptr;
  return file_.close();
}

}  // namespace raved3::engine
