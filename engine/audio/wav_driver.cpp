// RIFF WAVE output, written front to back with the two sizes patched at finish.
#include "wav_driver.hpp"

namespace raved3::engine {

WavState wav_state;

namespace {

constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;
constexpr auto LE = Endian::kLittle;

Packer packer_for(int bits) {
  if (bits <= 8) return pack_u8;
  if (bits <= 16) return pack_s16le;
  if (bits <= 24) return pack_s24le;
  return pack_s32le;
}

int wav_init(WavState& s, const char* path) {
  if (!s.file.open(path)) return -1;
  s.riff_length = 4;
  s.data_length = 0;
  s.data_chunk_offset = -1;
  s.channels = s.rate = s.bits = 0;
  s.packer = nullptr;
  if (!s.file.write(HeaderBytes().tag("RIFF").u32(kUnknownSize, LE).tag("WAVE"))) return -1;
  return 0;
}

int wav_config(WavState& s, DriverRequest& r) {
  if (s.bits != 0) {  // the format of a file never changes
    r.channels = s.channels;
    r.sample_rate = s.rate;
    r.bit_depth = s.bits;
    return 0;
  }
  const int bits = file_bit_depth(r.bit_depth);
  const std::uint32_t align = std::uint32_t((bits + 7) / 8 * r.channels);
  HeaderBytes fmt;
  fmt.tag("fmt ").u32(16, LE).u16(1, LE).u16(std::uint32_t(r.channels), LE);
  fmt.u32(std::uint32_t(r.sample_rate), LE).u32(std::uint32_t(r.sample_rate) * align, LE);
  fmt.u16(align, LE).u16(std::uint32_t(bits), LE);
  if (!s.file.write(fmt)) return -1;
  s.riff_length += fmt.size();

  s.data_chunk_offset = s.file.position();
  if (!s.file.write(HeaderBytes().tag("data").u32(kUnknownSize, LE))) return -1;
  s.riff_length += 8;
  s.data_length = 0;

  r.bit_depth = bits;
  s.packer = packer_for(bits);
  s.channels = r.channels;
  s.rate = r.sample_rate;
  s.bits = bits;
  return 0;
}

int wav_play(WavState& s, const DriverRequest& r) {
  if (s.packer == nullptr) {  // play before config: nothing to pack with
    driver_error_text = ":fwrite";
    return -1;
  }
  const bool ok =
      pack_and_write(s.packer, r, [&](const std::uint8_t* bytes, std::size_t size, std::int32_t) {
        if (!s.file.write(bytes, size)) return false;
        s.riff_length += size;
        s.data_length += size;
        return true;
      });
  return ok ? 0 : -1;
}

int wav_finish(WavState& s) {
  FirstFailure outcome;
  if (s.bits == 0) {  // even a session that played nothing leaves a complete header
    DriverRequest r;
    request_init(r, kDriverConfig);
    r.channels = 2;
    r.sample_rate = 44100;
    outcome.check(wav_config(s, r) == 0);
  }
  // The sizes tell what reached the file, also after a failed write.
  bool sizes_known = !outcome.failed();
  if (s.data_chunk_offset != -1) {
    std::uint64_t held = s.data_length;
    const auto block = std::uint32_t((s.bits + 7) / 8 * s.channels);
    outcome.check(s.file.settle(s.data_chunk_offset + 8, held, block, true));
    s.riff_length -= s.data_length - held;
    s.data_length = held;
  }
  if (s.data_length % 2 != 0) {
    sizes_known = outcome.check(s.file.put_zero()) && sizes_known;
    s.riff_length += 1;
  }
  if (sizes_known && s.data_chunk_offset != -1)
    sizes_known =
        outcome.check(s.file.patch_u32(s.data_chunk_offset + 4, size_field(s.data_length), LE));
  if (sizes_known) outcome.check(s.file.patch_u32(4, size_field(s.riff_length), LE));
  outcome.check(s.file.close());
  s.bits = 0;
  s.packer = nullptr;
  return outcome.result();
}

}  // namespace

int audio_wave(DriverRequest& request) {
  driver_error_text = nullptr;
  WavState& s = wav_state;
  switch (request.command) {
    case kDriverInit: return wav_init(s, request.path);
    case kDriverConfig: return wav_config(s, request);
    case kDriverPlay: return wav_play(s, request);
    case kDriverStop: return 0;
    case kDriverFinish: return wav_finish(s);
    default: return 0;
  }
}

}  // namespace raved3::engine
