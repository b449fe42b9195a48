// The base of the WAV, AIFF and Sun audio drivers: header at init, sizes patched at finish.
#include "file_drivers.hpp"

namespace raved3::engine {

DriverStatus SoundFileDriver::init(const char* path) {
  format_ = {};
  format_offset_ = -1;
  data_bytes_ = pad_ = lead_bytes_ = format_bytes_ = 0;
  packer_ = nullptr;
  if (DriverStatus status = file_.open(path); !status.ok()) return status;
  const HeaderBytes header = lead();
  if (header.size() == 0) return DriverStatus::success();
  if (DriverStatus status = file_.write(header); !status.ok()) return status;
  lead_bytes_ = header.size();
  return DriverStatus::success();
}

DriverStatus SoundFileDriver::config(OutputFormat& format) {
  if (format_.bit_depth == 0) {
    OutputFormat chosen = format;
    chosen.bit_depth = bits_for(format.bit_depth);
    const HeaderBytes header = format_header(chosen);
    const std::int64_t offset = file_.position();
    if (DriverStatus status = file_.write(header); !status.ok()) return status;
    format_offset_ = offset;
    format_bytes_ = header.size();
    data_bytes_ = 0;
    packer_ = packer_for(chosen.bit_depth);
    format_ = chosen;
  }
  format = format_;  // the format of a file never changes
  return DriverStatus::success();
}

DriverStatus SoundFileDriver::play(const PlayRequest& request) {
  if (packer_ == nullptr) return DriverStatus::system("fwrite", 0);  // no format to pack to
  return pack_and_write(packer_, request, dither_,
                        [&](const std::uint8_t* bytes, std::size_t size, std::int32_t) {
                          DriverStatus status = file_.write(bytes, size);
                          if (status.ok()) data_bytes_ += size;
                          return status;
                        });
}

DriverStatus SoundFileDriver::finish() {
  FirstFailure outcome;
  if (format_.bit_depth == 0) {  // even a session that played nothing leaves a whole header
    OutputFormat format{2, 44100, 0};
    outcome.check(config(format));
  }
  // The sizes tell what reached the file, also after a failed write.
  bool sizes_known = !outcome.failed();
  if (format_offset_ != -1) {
    const std::int64_t data_start = format_offset_ + std::int64_t(format_bytes_);
    outcome.check(file_.settle(data_start, data_bytes_, frame_bytes(), pads_to_even()));
  }
  if (pads_to_even() && data_bytes_ % 2 != 0) {
    sizes_known = outcome.check(file_.put_zero()) && sizes_known;
    pad_ = 1;
  }
  if (sizes_known) {
    SizePatch patches[kMaxPatches];
    const std::size_t count = size_patches(patches);
    for (std::size_t i = 0; i < count && sizes_known; ++i)
      sizes_known =
          outcome.check(file_.patch_u32(patches[i].offset, patches[i].value, patches[i].order));
  }
  outcome.check(file_.close());
  format_ = {};
  packer_ = nullptr;
  return outcome.result();
}

}  // namespace raved3::engine
