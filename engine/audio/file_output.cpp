#include "file_output.hpp"

#include <cerrno>
#include <cstring>

namespace raved3::engine {

HeaderBytes& HeaderBytes::tag(std::string_view four_cc) {
  return bytes(reinterpret_cast<const std::uint8_t*>(four_cc.data()), four_cc.size());
}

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

HeaderBytes& HeaderBytes::bytes(const std::uint8_t* data, std::size_t count) {
  if (count > sizeof bytes_ - size_) count = sizeof bytes_ - size_;  // headers are short
  std::memcpy(bytes_ + size_, data, count);
  size_ += count;
  return *this;
}

bool OutputFile::open(const char* path) {
  close();
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    stream_ = stdout;
    is_stdout_ = true;
    return true;
  }
  stream_ = std::fopen(path, "wb");
  if (stream_ == nullptr) {
    driver_error_text = ":";
    return false;
  }
  is_stdout_ = false;
  return true;
}

bool OutputFile::write(const void* data, std::size_t size) {
  if (stream_ == nullptr || std::fwrite(data, 1, size, stream_) != size) {
    driver_error_text = ":fwrite";
    return false;
  }
  return true;
}

std::size_t OutputFile::write_items(const void* data, std::size_t item_size, std::size_t count) {
  const std::size_t items = stream_ ? std::fwrite(data, item_size, count, stream_) : 0;
  if (items != count) driver_error_text = ":fwrite";
  return items;
}

bool OutputFile::put_zero() {
  if (stream_ == nullptr || std::fputc(0, stream_) == EOF) {
    driver_error_text = ":fputc";
    return false;
  }
  return true;
}

std::int64_t OutputFile::position() {
  return stream_ != nullptr ? std::int64_t(ftello(stream_)) : -1;
}

bool OutputFile::patch_u32(std::int64_t offset, std::uint32_t value, Endian order) {
  if (stream_ == nullptr || fseeko(stream_, off_t(offset), SEEK_SET) != 0) {
    driver_error_text = ":fseek";
    return false;
  }
  if (!write(HeaderBytes().u32(value, order))) return false;
  if (fseeko(stream_, 0, SEEK_END) != 0) {
    driver_error_text = ":fseek";
    return false;
  }
  return true;
}

bool OutputFile::close() {
  if (stream_ == nullptr) return true;
  std::FILE* stream = stream_;
  stream_ = nullptr;
  const bool ok = is_stdout_ ? std::fflush(stream) == 0 : std::fclose(stream) == 0;
  if (!ok) driver_error_text = ":fclose";
  return ok;
}

int file_bit_depth(int requested) {
  if (requested <= 0) return 16;
  return requested > 32 ? 32 : requested;
}

}  // namespace raved3::engine
