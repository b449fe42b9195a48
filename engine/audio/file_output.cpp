/*
 * Implements the stdio output that the file drivers share: header fields assembled in memory in
 * either byte order, writes that remember any failure, 32-bit size fields patched in place, and a
 * recount of what really reached a file after an error. The HeaderBytes builders chain, and each
 * appends through bytes. OutputFile holds one stream. Any failed write sets write_failed_, which
 * makes settle cut the file back to whole blocks. patch_u32 and settle both seek back to the end
 * afterwards, so that later writes append.
 */
#include "file_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace raved3::engine {

// The tag's bytes go out as they are, with no terminator; a tag of other than four bytes is not
// padded to four.
HeaderBytes& HeaderBytes::tag(std::string_view four_cc) {
  return bytes(reinterpret_cast<const std::uint8_t*>(four_cc.data()), four_cc.size());
}

// Only the low 16 bits of value are kept: 0x1234 gives 34 12 little-endian and 12 34 big-endian.
HeaderBytes& HeaderBytes::u16(std::uint32_t value, Endian order) {
  const std::uint8_t le[2] = {std::uint8_t(value), std::uint8_t(value >> 8)};
  const std::uint8_t be[2] = {le[1], le[0]};
  return bytes(order == Endian::kLittle ? le : be, 2);
}

HeaderBytes& HeaderBytes::u32(std::uint32_t value, Endian order) {
  const std::uint8_t le[4] = {std::uint8_t(value), std::uint8_t(value >> 8),
                              std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
  const std::uint8_t be[4] = {le[3], le[2], le[1], le[0]};
  return bytes(order == Endian::kLittle ? le : be, 4);
}

// Truncates without error at the 64-byte capacity: with 62 bytes held, a 4-byte field keeps only
// its first 2 bytes and size_ becomes 64.
HeaderBytes& HeaderBytes::bytes(const std::uint8_t* data, std::size_t count) {
  if (count > sizeof bytes_ - size_) count = sizeof bytes_ - size_;  // headers are short
  std::memcpy(bytes_ + size_, data, count);
  size_ += count;
  return *this;
}

DriverStatus OutputFile::open(const char* path) {
  close();
  write_failed_ = false;
  // Standard output is used as it is, and close only flushes it.
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    stream_ = stdout;
    is_stdout_ = true;
    return DriverStatus::success();
  }
  stream_ = std::fopen(path, "wb");
  // The empty operation name marks a failed open, so that the report names the path; errno is read
  // as the default argument, right after fopen.
  if (stream_ == nullptr) return DriverStatus::system("");
  is_stdout_ = false;
  return DriverStatus::success();
}

DriverStatus OutputFile::write(const void* data, std::size_t size) {
  if (stream_ == nullptr) return DriverStatus::system("fwrite", EBADF);  // never opened
  if (std::fwrite(data, 1, size, stream_) != size) {
    write_failed_ = true;
    return DriverStatus::system("fwrite");
  }
  return DriverStatus::success();
}

// status is assigned only on failure, so one status can gather the outcome of several calls; the
// count answered is the whole items that got through.
std::size_t OutputFile::write_items(const void* data, std::size_t item_size, std::size_t count,
                                    DriverStatus& status) {
  // Set so that DriverStatus::system below reports EBADF for a stream that was never opened.
  if (stream_ == nullptr) errno = EBADF;  // never opened
  const std::size_t items = stream_ ? std::fwrite(data, item_size, count, stream_) : 0;
  if (items != count) {
    status = DriverStatus::system("fwrite");
    write_failed_ = true;
  }
  return items;
}

DriverStatus OutputFile::put_zero() {
  if (stream_ == nullptr) return DriverStatus::system("fputc", EBADF);  // never opened
  if (std::fputc(0, stream_) == EOF) {
    write_failed_ = true;
    return DriverStatus::system("fputc");
  }
  return DriverStatus::success();
}

// Answers -1 when nothing is open, or when ftello fails.
std::int64_t OutputFile::position() {
  return stream_ != nullptr ? std::int64_t(ftello(stream_)) : -1;
}

DriverStatus OutputFile::patch_u32(std::int64_t offset, std::uint32_t value, Endian order) {
  if (stream_ == nullptr) return DriverStatus::system("fseek", EBADF);  // never opened
  if (fseeko(stream_, off_t(offset), SEEK_SET) != 0) return DriverStatus::system("fseek");
  if (DriverStatus status = write(HeaderBytes().u32(value, order)); !status.ok()) return status;
  // Going back to the end lets later writes append rather than overwrite the samples that follow
  // the field.
  if (fseeko(stream_, 0, SEEK_END) != 0) return DriverStatus::system("fseek");
  return DriverStatus::success();
}

DriverStatus OutputFile::settle(std::int64_t data_start, std::uint64_t& bytes, std::uint32_t block,
                                bool even) {
  // Without a stream, or for a pipe or terminal, nothing can be counted or truncated, so bytes
  // keeps the caller's count.
  if (stream_ == nullptr) return DriverStatus::success();
  const int fd = fileno(stream_);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return DriverStatus::success();
  const DriverStatus flushed =
      std::fflush(stream_) == 0 ? DriverStatus::success() : DriverStatus::system("fwrite");
  // Without a failure every byte counted is in the file.
  if ((flushed.ok() && !write_failed_) || fstat(fd, &st) != 0 || data_start < 0) return flushed;
  // The file holds our bytes in order, the first part of a block that failed included.
  const auto size = std::uint64_t(st.st_size), start = std::uint64_t(data_start);
  // With data_start 44, a size of 1050 and block 4: held is 1006, cut to 1004 by the block rule,
  // and the file is truncated to 1048.
  std::uint64_t held = size > start ? size - start : 0;
  if (block > 1) held -= held % block;
  // With 3-byte mono blocks and 1000 bytes held, held becomes 999, which is odd, so one more block
  // goes and 996 remain.
  if (even && held % 2 != 0) held -= block > 1 ? block : 1;  // odd: the blocks are odd
  // If truncation fails, bytes reports everything past data_start, the partial block included.
  if (size > start && ftruncate(fd, off_t(start + held)) != 0) held = size - start;
  bytes = held;
  // Clears the error indicator that the failed write left, then moves back to the end of the
  // shortened file.
  std::clearerr(stream_);
  fseeko(stream_, 0, SEEK_END);
  return flushed;
}

DriverStatus OutputFile::close() {
  if (stream_ == nullptr) return DriverStatus::success();
  std::FILE* stream = stream_;
  stream_ = nullptr;
  // stream_ is cleared before closing, so the destructor's close does not close the stream a
  // second time after a failure.
  const bool ok = is_stdout_ ? std::fflush(stream) == 0 : std::fclose(stream) == 0;
  return ok ? DriverStatus::success() : DriverStatus::system("fclose");
}

// Values of 1 to 32 pass through unchanged, even when they are not a multiple of 8; 12 stays 12.
int file_bit_depth(int requested) {
  if (requested <= 0) return 16;
  return requested > 32 ? 32 : requested;
}

}  // namespace raved3::engine
