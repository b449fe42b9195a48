// The file drivers: WAV, AIFF and Sun audio share one "header at init, sizes patched at
// finish" base; raw PCM, CD audio and the null driver stand on their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_output.hpp"
#include "output_driver.hpp"

namespace raved3::engine {

// A sound file whose header goes out ahead of the samples with placeholder sizes, and whose
// size fields are patched at finish from what really reached the file. The format is fixed
// by the first config; later ones answer it unchanged, and the player adapts the stream to
// it. A file that never got a config still gets a whole header, for 2 channels at 44100 Hz.
class SoundFileDriver : public OutputDriver {
 public:
  explicit SoundFileDriver(DitherStates& dither) : dither_(dither) {}

  DriverStatus init(const char* path) final;
  DriverStatus config(OutputFormat& format) final;
  DriverStatus play(const PlayRequest& request) final;
  DriverStatus stop(bool) final { return DriverStatus::success(); }
  DriverStatus finish() final;

 protected:
  // A size field of the header, as it is patched at finish.
  struct SizePatch {
    std::int64_t offset;
    std::uint32_t value;
    Endian order;
  };
  static constexpr std::size_t kMaxPatches = 3;
  // The size fields hold this until finish knows better.
  static constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;

  // What each format fills in. The lead goes out at init, the format header (every chunk up
  // to the samples) at the first config, starting at format_offset_.
  virtual HeaderBytes lead() const = 0;
  virtual int bits_for(int requested) const { return file_bit_depth(requested); }
  virtual Packer packer_for(int bits) const = 0;
  virtual HeaderBytes format_header(const OutputFormat& format) const = 0;
  // Chunks of odd length end in a pad byte that the data size does not count.
  virtual bool pads_to_even() const { return true; }
  // The size fields, in the order they are patched; each is patched only if the ones
  // before it were. Answers how many it filled in.
  virtual std::size_t size_patches(SizePatch (&patches)[kMaxPatches]) const = 0;

  // Bytes of the whole file: lead, format header, samples and pad.
  std::uint64_t file_bytes() const { return lead_bytes_ + format_bytes_ + data_bytes_ + pad_; }
  std::uint32_t frame_bytes() const {
    return std::uint32_t((format_.bit_depth + 7) / 8 * format_.channels);
  }

  OutputFormat format_{};            // bit_depth 0: not configured yet
  std::int64_t format_offset_ = -1;  // where the format header starts; -1 until written
  std::uint64_t data_bytes_ = 0;     // sample bytes written
  std::uint64_t pad_ = 0;            // the pad byte after odd sample data

 private:
  DitherStates& dither_;
  OutputFile file_;
  Packer packer_ = nullptr;
  std::uint64_t lead_bytes_ = 0;
  std::uint64_t format_bytes_ = 0;
};

class WavDriver : public SoundFileDriver {
 public:
  using SoundFileDriver::SoundFileDriver;

 protected:
  HeaderBytes lead() const override;
  Packer packer_for(int bits) const override;
  HeaderBytes format_header(const OutputFormat& format) const override;
  std::size_t size_patches(SizePatch (&patches)[kMaxPatches]) const override;
};

class AiffDriver : public SoundFileDriver {
 public:
  using SoundFileDriver::SoundFileDriver;

 protected:
  HeaderBytes lead() const override;
  Packer packer_for(int bits) const override;
  HeaderBytes format_header(const OutputFormat& format) const override;
  std::size_t size_patches(SizePatch (&patches)[kMaxPatches]) const override;
};

// Sun/NeXT audio: 8-bit mu-law whatever depth is asked for.
class SunAudioDriver : public SoundFileDriver {
 public:
  using SoundFileDriver::SoundFileDriver;

 protected:
  HeaderBytes lead() const override { return {}; }
  int bits_for(int) const override { return 8; }
  Packer packer_for(int) const override { return pack_mulaw; }
  HeaderBytes format_header(const OutputFormat& format) const override;
  bool pads_to_even() const override { return false; }
  std::size_t size_patches(SizePatch (&patches)[kMaxPatches]) const override;
};

// Headerless PCM in the machine's byte order.
class RawPcmDriver : public OutputDriver {
 public:
  explicit RawPcmDriver(DitherStates& dither) : dither_(dither) {}
  DriverStatus init(const char* path) override;
  DriverStatus config(OutputFormat& format) override;
  DriverStatus play(const PlayRequest& request) override;
  DriverStatus stop(bool) override { return DriverStatus::success(); }
  DriverStatus finish() override;

 private:
  DitherStates& dither_;
  OutputFile file_;
  Packer packer_ = nullptr;
};

// CD audio: 16-bit big-endian stereo at 44100 Hz, padded to whole 2352-byte sectors.
class CdAudioDriver : public OutputDriver {
 public:
  explicit CdAudioDriver(DitherStates& dither) : dither_(dither) {}
  DriverStatus init(const char* path) override;
  DriverStatus config(OutputFormat& format) override;
  DriverStatus play(const PlayRequest& request) override;
  DriverStatus stop(bool) override { return DriverStatus::success(); }
  DriverStatus finish() override;

 private:
  DitherStates& dither_;
  OutputFile file_;
  std::int32_t samplecount_ = 0;  // frames of the current sector, 0 to 587
  std::uint64_t bytes_ = 0;       // bytes written
};

// Decodes without output: only the peak statistics of the raw samples are kept.
class DiscardDriver : public OutputDriver {
 public:
  DriverStatus init(const char*) override { return DriverStatus::success(); }
  DriverStatus config(OutputFormat&) override { return DriverStatus::success(); }
  DriverStatus play(const PlayRequest& request) override;
  DriverStatus stop(bool) override { return DriverStatus::success(); }
  DriverStatus finish() override { return DriverStatus::success(); }
};

}  // namespace raved3::engine
