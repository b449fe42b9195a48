// What the file drivers share: the output stream, header fields in either byte order,
// size fields that saturate, and the patches of those fields at the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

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

// Standard output, or a file opened for binary writing. Every failing operation leaves
// the matching text in driver_error_text and answers false.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { close(); }

  // Null or "-" is standard output. Closes whatever was open before.
  bool open(const char* path);
  bool is_open() const { return stream_ != nullptr; }
  bool write(const void* data, std::size_t size);
  bool write(const HeaderBytes& header) { return write(header.data(), header.size()); }
  // fwrite of count items; answers the items written (":fwrite" when fewer).
  std::size_t write_items(const void* data, std::size_t item_size, std::size_t count);
  bool put_zero();  // ":fputc"
  std::int64_t position();
  // Rewrites a 32-bit field at offset from the start and returns to the end of the file.
  bool patch_u32(std::int64_t offset, std::uint32_t value, Endian order);
  // Counts what really reached a regular file: after a failed write stdio has dropped
  // what it held though fwrite had accepted it, and the kernel may have taken part of a
  // block. Flushes (":fwrite" when that fails); after a failure, cuts the file back to the
  // whole blocks it holds after data_start (an even number of bytes when even, so that no
  // pad byte is needed) and sets bytes to their count. Anything but a regular file is left
  // as it is.
  bool settle(std::int64_t data_start, std::uint64_t& bytes, std::uint32_t block, bool even);
  // Closes a file (":fclose"); standard output is only flushed and left open.
  bool close();

 private:
  std::FILE* stream_ = nullptr;
  bool is_stdout_ = false;
  bool write_failed_ = false;  // stdio may have dropped bytes it had accepted
};

// Packs a play request in passes of at most kPackFrames frames and hands each packed
// pass to write(bytes, size, frames); stops at the first pass write() refuses.
template <class Write>
bool pack_and_write(Packer packer, const DriverRequest& request, Write&& write) {
  std::uint8_t buffer[kPackBytes];
  const fixed_t* left = request.samples[0];
  const fixed_t* right = request.samples[1];
  for (std::int32_t done = 0; done < request.sample_count;) {
    const std::int32_t frames = std::min(request.sample_count - done, kPackFrames);
    const std::size_t size = packer(buffer, frames, left + done, right ? right + done : nullptr,
                                    request.quantize_mode, request.stats);
    if (size > 0 && !write(buffer, size, frames)) return false;
    done += frames;
  }
  return true;
}

// The outcome of a sequence of steps that all run: the first failure and its text win.
class FirstFailure {
 public:
  bool check(bool ok) {
    if (!ok && !failed_) {
      failed_ = true;
      text_ = driver_error_text;
    }
    return ok;
  }
  bool failed() const { return failed_; }
  int result() const {
    driver_error_text = text_;
    return failed_ ? -1 : 0;
  }

 private:
  bool failed_ = false;
  const char* text_ = nullptr;
};

// Bits a file format stores for a requested depth: 0 becomes 16, above 32 becomes 32.
int file_bit_depth(int requested);

}  // namespace raved3::engine
