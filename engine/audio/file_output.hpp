// What the file drivers share: the output stream, header fields in either byte order,
// size fields that saturate, and the patches of those fields at the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "output_driver.hpp"
#include "sample_convert.hpp"

namespace raved3::engine {

// Frames one packing pass handles; larger play requests are packed in several passes.
inline constexpr std::int32_t kPackFrames = 3456;
// Two channels of 32-bit containers: the largest packed pass.
inline constexpr std::size_t kPackBytes = std::size_t(kPackFrames) * 2 * 4;

enum class Endian { kLittle, kBig };

// A 32-bit size field cannot say more than 0xFFFFFFFF; a larger count saturates there
// rather than wrapping into a small, wrong size.
constexpr std::uint32_t size_field(std::uint64_t count) {
  return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(count);
}

// A short list of header fields, built in memory and written in one go.
class HeaderBytes {
 public:
  HeaderBytes& tag(std::string_view four_cc);
  HeaderBytes& u16(std::uint32_t value, Endian order);
  HeaderBytes& u32(std::uint32_t value, Endian order);
  HeaderBytes& bytes(const std::uint8_t* data, std::size_t count);
  const std::uint8_t* data() const { return bytes_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t bytes_[64];
  std::size_t size_ = 0;
};

// Standard output, or a file opened for binary writing. Every failing operation answers
// the C library operation that failed ("fwrite"; "" for opening the path) with its errno.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { close(); }

  // Null or "-" is standard output. Closes whatever was open before.
  DriverStatus open(const char* path);
  bool is_open() const { return stream_ != nullptr; }
  DriverStatus write(const void* data, std::size_t size);
  DriverStatus write(const HeaderBytes& header) { return write(header.data(), header.size()); }
  // fwrite of count items; answers the items written, and sets status when fewer.
  std::size_t write_items(const void* data, std::size_t item_size, std::size_t count,
                          DriverStatus& status);
  DriverStatus put_zero();  // "fputc"
  std::int64_t position();
  // Rewrites a 32-bit field at offset from the start and returns to the end of the file.
  DriverStatus patch_u32(std::int64_t offset, std::uint32_t value, Endian order);
  // Counts what really reached a regular file: after a failed write stdio has dropped
  // what it held though fwrite had accepted it, and the kernel may have taken part of a
  // block. Flushes ("fwrite" when that fails); after a failure, cuts the file back to the
  // whole blocks it holds after data_start (an even number of bytes when even, so that no
  // pad byte is needed) and sets bytes to their count. Anything but a regular file is left
  // as it is.
  DriverStatus settle(std::int64_t data_start, std::uint64_t& bytes, std::uint32_t block,
                      bool even);
  // Closes a file ("fclose"); standard output is only flushed and left open.
  DriverStatus close();

 private:
  std::FILE* stream_ = nullptr;
  bool is_stdout_ = false;
  bool write_failed_ = false;  // stdio may have dropped bytes it had accepted
};

// Packs a play request in passes of at most kPackFrames frames and hands each packed
// pass to write(bytes, size, frames), which answers a status; stops at the first failure.
template <class Write>
DriverStatus pack_and_write(Packer packer, const PlayRequest& request, DitherStates& dither,
                            Write&& write) {
  std::uint8_t buffer[kPackBytes];
  const fixed_t* left = request.samples[0];
  const fixed_t* right = request.samples[1];
  for (std::int32_t done = 0; done < request.sample_count;) {
    const std::int32_t frames = std::min(request.sample_count - done, kPackFrames);
    const std::size_t size = packer(buffer, frames, left + done, right ? right + done : nullptr,
                                    request.quantize_mode, request.stats, dither);
    if (size > 0)
      if (DriverStatus status = write(buffer, size, frames); !status.ok()) return status;
    done += frames;
  }
  return DriverStatus::success();
}

// The outcome of a sequence of steps that all run: the first failure wins.
class FirstFailure {
 public:
  // Answers whether this step succeeded.
  bool check(DriverStatus status) {
    if (status.ok()) return true;
    if (first_.ok()) first_ = std::move(status);
    return false;
  }
  bool failed() const { return !first_.ok(); }
  DriverStatus result() const { return first_; }

 private:
  DriverStatus first_;
};

// Bits a file format stores for a requested depth: 0 becomes 16, above 32 becomes 32.
int file_bit_depth(int requested);

}  // namespace raved3::engine
