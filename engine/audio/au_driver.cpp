// Sun/NeXT audio output: 8-bit mu-law behind a 24-byte header.
#include "wav_driver.hpp"

namespace raved3::engine {

AuState au_state;

namespace {

constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;
constexpr std::uint32_t kEncodingMulaw = 1;
constexpr auto BE = Endian::kBig;

int au_init(AuState& s, const char* path) {
  if (!s.file.open(path)) return -1;
  s.data_length = 0;
  s.channels = s.rate = 0;
  s.configured = false;
  return 0;
}

int au_config(AuState& s, DriverRequest& r) {
  if (!s.configured) {
    HeaderBytes h;
    h.u32(0x2e736e64, BE).u32(24, BE).u32(kUnknownSize, BE).u32(kEncodingMulaw, BE);
    h.u32(std::uint32_t(r.sample_rate), BE).u32(std::uint32_t(r.channels), BE);
    if (!s.file.write(h)) return -1;
    s.channels = r.channels;
    s.rate = r.sample_rate;
    s.configured = true;
  }
  r.channels = s.channels;
  r.sample_rate = s.rate;
  r.bit_depth = 8;  // mu-law, whatever was asked for
  return 0;
}

int au_play(AuState& s, const DriverRequest& r) {
  if (!s.configured) {
    driver_error_text = ":fwrite";
    return -1;
  }
  const std::size_t channels = r.samples[1] != nullptr ? 2 : 1;
  const bool ok = pack_and_write(
      pack_mulaw, r, [&](const std::uint8_t* bytes, std::size_t, std::int32_t frames) {
        const std::size_t items = s.file.write_items(bytes, channels, std::size_t(frames));
        s.data_length += items * channels;
        return items == std::size_t(frames);
      });
  return ok ? 0 : -1;
}

int au_finish(AuState& s) {
  FirstFailure outcome;
  if (!s.configured) {
    DriverRequest r;
    request_init(r, kDriverConfig);
    r.channels = 2;
    r.sample_rate = 44100;
    r.bit_depth = 16;
    outcome.check(au_config(s, r) == 0);
  }
  // The size tells what reached the file, also after a failed write.
  const bool size_known = !outcome.failed();
  if (size_known) {
    const auto block = std::uint32_t(s.channels > 0 ? s.channels : 1);
    outcome.check(s.file.settle(24, s.data_length, block, false));
    outcome.check(s.file.patch_u32(8, size_field(s.data_length), BE));
  }
  outcome.check(s.file.close());
  s.configured = false;
  return outcome.result();
}

}  // namespace

int audio_au(DriverRequest& request) {
  driver_error_text = nullptr;
  AuState& s = au_state;
  switch (request.command) {
    case kDriverInit: return au_init(s, request.path);
    case kDriverConfig: return au_config(s, request);
    case kDriverPlay: return au_play(s, request);
    case kDriverStop: return 0;
    case kDriverFinish: return au_finish(s);
    default: return 0;
  }
}

}  // namespace raved3::engine
