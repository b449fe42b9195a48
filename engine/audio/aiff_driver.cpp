// Audio IFF output: big-endian samples, three sizes patched at finish.
#include "wav_driver.hpp"

namespace raved3::engine {

AifState aif_state;

namespace {

constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;
constexpr auto BE = Endian::kBig;

Packer packer_for(int bits) {
  if (bits <= 8) return pack_s8;
  if (bits <= 16) return pack_s16be;
  if (bits <= 24) return pack_s24be;
  return pack_s32be;
}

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

int aif_init(AifState& s, const char* path) {
  if (!s.file.open(path)) return -1;
  s.form_length = 4;
  s.ssnd_length = 0;
  s.frames = 0;
  s.comm_offset = s.ssnd_offset = -1;
  s.channels = s.rate = s.bits = 0;
  s.packer = nullptr;
  if (!s.file.write(HeaderBytes().tag("FORM").u32(kUnknownSize, BE).tag("AIFF"))) return -1;
  return 0;
}

int aif_config(AifState& s, DriverRequest& r) {
  if (s.bits != 0) {
    r.channels = s.channels;
    r.sample_rate = s.rate;
    r.bit_depth = s.bits;
    return 0;
  }
  const int bits = file_bit_depth(r.bit_depth);
  s.comm_offset = s.file.position();
  HeaderBytes comm;
  comm.tag("COMM").u32(18, BE).u16(std::uint32_t(r.channels), BE).u32(kUnknownSize, BE);
  comm.u16(std::uint32_t(bits), BE);
  put_extended_rate(comm, std::uint32_t(r.sample_rate));
  if (!s.file.write(comm)) return -1;
  s.form_length += comm.size();

  s.ssnd_offset = s.file.position();
  const HeaderBytes ssnd = HeaderBytes().tag("SSND").u32(kUnknownSize, BE).u32(0, BE).u32(0, BE);
  if (!s.file.write(ssnd)) return -1;
  s.form_length += ssnd.size();
  s.ssnd_length = 8;
  s.frames = 0;

  r.bit_depth = bits;
  s.packer = packer_for(bits);
  s.channels = r.channels;
  s.rate = r.sample_rate;
  s.bits = bits;
  return 0;
}

int aif_play(AifState& s, const DriverRequest& r) {
  if (s.packer == nullptr) {
    driver_error_text = ":fwrite";
    return -1;
  }
  const bool ok = pack_and_write(
      s.packer, r, [&](const std::uint8_t* bytes, std::size_t size, std::int32_t frames) {
        if (!s.file.write(bytes, size)) return false;
        s.frames += std::uint64_t(frames);
        s.form_length += size;
        s.ssnd_length += size;
        return true;
      });
  return ok ? 0 : -1;
}

int aif_finish(AifState& s) {
  FirstFailure outcome;
  if (s.bits == 0) {
    DriverRequest r;
    request_init(r, kDriverConfig);
    r.channels = 2;
    r.sample_rate = 44100;
    outcome.check(aif_config(s, r) == 0);
  }
  // The sizes tell what reached the file, also after a failed write.
  bool sizes_known = !outcome.failed();
  if (s.ssnd_offset != -1 && s.ssnd_length >= 8) {
    std::uint64_t held = s.ssnd_length - 8;
    const auto block = std::uint32_t((s.bits + 7) / 8 * s.channels);
    outcome.check(s.file.settle(s.ssnd_offset + 16, held, block, true));
    s.form_length -= s.ssnd_length - 8 - held;
    s.ssnd_length = 8 + held;
    if (block != 0) s.frames = held / block;
  }
  if (s.ssnd_length % 2 != 0) {
    sizes_known = outcome.check(s.file.put_zero()) && sizes_known;
    s.form_length += 1;
  }
  if (sizes_known && s.comm_offset != -1)
    sizes_known = outcome.check(s.file.patch_u32(s.comm_offset + 10, size_field(s.frames), BE));
  if (sizes_known && s.ssnd_offset != -1)
    sizes_known = outcome.check(s.file.patch_u32(s.ssnd_offset + 4, size_field(s.ssnd_length), BE));
  if (sizes_known) outcome.check(s.file.patch_u32(4, size_field(s.form_length), BE));
  outcome.check(s.file.close());
  s.bits = 0;
  s.packer = nullptr;
  return outcome.result();
}

}  // namespace

int audio_aif(DriverRequest& request) {
  driver_error_text = nullptr;
  AifState& s = aif_state;
  switch (request.command) {
    case kDriverInit: return aif_init(s, request.path);
    case kDriverConfig: return aif_config(s, request);
    case kDriverPlay: return aif_play(s, request);
    case kDriverStop: return 0;
    case kDriverFinish: return aif_finish(s);
    default: return 0;
  }
}

}  // namespace raved3::engine
