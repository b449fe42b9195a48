// CD audio: 16-bit big-endian stereo at 44100 Hz, padded to whole 2352-byte sectors.
#include "file_drivers.hpp"

namespace raved3::engine {

namespace {

constexpr std::int32_t kSectorFrames = 588;  // CD_FRAMESZ: frames per sector
constexpr std::size_t kFrameBytes = 4;

}  // namespace

DriverStatus CdAudioDriver::init(const char* path) {
  samplecount_ = 0;
  bytes_ = 0;
  return file_.open(path);
}

DriverStatus CdAudioDriver::config(OutputFormat& format) {
  format = {2, 44100, 16};
  return DriverStatus::success();
}

DriverStatus CdAudioDriver::play(const PlayRequest& request) {
  // The format is always stereo; a mono block is written to both channels.
  PlayRequest stereo = request;
  if (stereo.samples[1] == nullptr) stereo.samples[1] = stereo.samples[0];
  return pack_and_write(pack_s16be, stereo, dither_,
                        [&](const std::uint8_t* bytes, std::size_t, std::int32_t frames) {
                          DriverStatus status;
                          const std::size_t items =
                              file_.write_items(bytes, kFrameBytes, std::size_t(frames), status);
                          samplecount_ =
                              std::int32_t((std::size_t(samplecount_) + items) % kSectorFrames);
                          bytes_ += items * kFrameBytes;
                          return status;
                        });
}

DriverStatus CdAudioDriver::finish() {
  FirstFailure outcome;
  // The sector is completed after what reached the file, also after a failed write.
  outcome.check(file_.settle(0, bytes_, kFrameBytes, false));
  samplecount_ = std::int32_t(bytes_ / kFrameBytes % kSectorFrames);
  if (samplecount_ != 0) {
    const std::uint8_t zeros[kSectorFrames * kFrameBytes] = {};
    const std::size_t missing = std::size_t(kSectorFrames - samplecount_);
    DriverStatus status;
    file_.write_items(zeros, kFrameBytes, missing, status);
    outcome.check(std::move(status));
    samplecount_ = 0;
  }
  outcome.check(file_.close());
  return outcome.result();
}

}  // namespace raved3::engine
