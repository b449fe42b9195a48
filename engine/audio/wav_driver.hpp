// State of the file drivers that keep counters, visible to the tests.
#pragma once

#include <cstdint>

#include "file_output.hpp"

namespace raved3::engine {

struct WavState {
  OutputFile file;
  std::uint64_t riff_length = 0;        // bytes after the RIFF size field
  std::int64_t data_chunk_offset = -1;  // offset of the "data" chunk header; -1 until written
  std::uint64_t data_length = 0;        // sample bytes written
  std::int32_t channels = 0, rate = 0, bits = 0;  // bits 0: not configured yet
  Packer packer = nullptr;
};
extern WavState wav_state;

struct AifState {
  OutputFile file;
  std::uint64_t form_length = 0;  // bytes after the FORM size field
  std::uint64_t ssnd_length = 0;  // SSND chunk body: 8 + sample bytes
  std::uint64_t frames = 0;       // sample frames written
  std::int64_t comm_offset = -1;  // offset of the COMM chunk; -1 until written
  std::int64_t ssnd_offset = -1;  // offset of the SSND chunk; -1 until written
  std::int32_t channels = 0, rate = 0, bits = 0;
  Packer packer = nullptr;
};
extern AifState aif_state;

struct AuState {
  OutputFile file;
  std::uint64_t data_length = 0;
  std::int32_t channels = 0, rate = 0;
  bool configured = false;
};
extern AuState au_state;

}  // namespace raved3::engine
