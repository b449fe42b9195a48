// CD audio: 16-bit big-endian stereo at 44100 Hz, padded to whole 2352-byte sectors.
#include "file_output.hpp"

namespace raved3::engine {

namespace {

constexpr std::int32_t CD_FRAMESZ = 588;  // frames per sector
constexpr std::size_t kFrameBytes = 4;

struct CddaState {
  OutputFile file;
  std::int32_t samplecount = 0;  // frames of the current sector, 0 to 587
  std::uint64_t bytes = 0;       // bytes written
} cdda_state;

int cdda_play(CddaState& s, DriverRequest r) {
  // The format is always stereo; a mono block is written to both channels.
  if (r.samples[1] == nullptr) r.samples[1] = r.samples[0];
  const bool ok = pack_and_write(
      pack_s16be, r, [&](const std::uint8_t* bytes, std::size_t, std::int32_t frames) {
        const std::size_t items = s.file.write_items(bytes, kFrameBytes, std::size_t(frames));
        s.samplecount = std::int32_t((std::size_t(s.samplecount) + items) % CD_FRAMESZ);
        s.bytes += items * kFrameBytes;
        return items == std::size_t(frames);
      });
  return ok ? 0 : -1;
}

int cdda_finish(CddaState& s) {
  FirstFailure outcome;
  // The sector is completed after what reached the file, also after a failed write.
  outcome.check(s.file.settle(0, s.bytes, kFrameBytes, false));
  s.samplecount = std::int32_t(s.bytes / kFrameBytes % CD_FRAMESZ);
  if (s.samplecount != 0) {
    const std::uint8_t zeros[CD_FRAMESZ * kFrameBytes] = {};
    const std::size_t missing = std::size_t(CD_FRAMESZ - s.samplecount);
    outcome.check(s.file.write_items(zeros, kFrameBytes, missing) == missing);
    s.samplecount = 0;
  }
  outcome.check(s.file.close());
  return outcome.result();
}

}  // namespace

int audio_cdda(DriverRequest& request) {
  driver_error_text = nullptr;
  CddaState& s = cdda_state;
  switch (request.command) {
    case kDriverInit:
      s.samplecount = 0;
      s.bytes = 0;
      return s.file.open(request.path) ? 0 : -1;
    case kDriverConfig:
      request.channels = 2;
      request.sample_rate = 44100;
      request.bit_depth = 16;
      return 0;
    case kDriverPlay: return cdda_play(s, request);
    case kDriverStop: return 0;
    case kDriverFinish: return cdda_finish(s);
    default: return 0;
  }
}

}  // namespace raved3::engine
