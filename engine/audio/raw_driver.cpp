// Headerless little-endian PCM.
#include "file_output.hpp"

namespace raved3::engine {

namespace {

struct RawState {
  OutputFile file;
  Packer packer = nullptr;
} raw_state;

int raw_config(RawState& s, DriverRequest& r) {
  int bits = r.bit_depth > 0 ? r.bit_depth / 8 * 8 : 0;
  if (bits == 0) bits = 16;
  if (bits > 32) bits = 32;
  r.bit_depth = bits;
  s.packer = bits == 8 ? pack_u8 : bits == 16 ? pack_s16le : bits == 24 ? pack_s24le : pack_s32le;
  return 0;
}

int raw_play(RawState& s, const DriverRequest& r) {
  if (s.packer == nullptr) {
    driver_error_text = ":fwrite";
    return -1;
  }
  const bool ok =
      pack_and_write(s.packer, r, [&](const std::uint8_t* bytes, std::size_t size, std::int32_t) {
        return s.file.write(bytes, size);
      });
  return ok ? 0 : -1;
}

}  // namespace

int audio_rawpcm(DriverRequest& request) {
  driver_error_text = nullptr;
  RawState& s = raw_state;
  switch (request.command) {
    case kDriverInit: s.packer = nullptr; return s.file.open(request.path) ? 0 : -1;
    case kDriverConfig: return raw_config(s, request);
    case kDriverPlay: return raw_play(s, request);
    case kDriverStop: return 0;
    case kDriverFinish: s.packer = nullptr; return s.file.close() ? 0 : -1;
    default: return 0;
  }
}

}  // namespace raved3::engine
