// bare_decode IN.mp3 OUT.wav: the least a conversion can cost. A plain libmad loop that
// rounds to 16 bits and writes a WAV file, with nothing of the player around it; its bytes
// match `raved3 decode -d -o wav:OUT.wav IN.mp3`, so bench/run can compare both.
#include <mad.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kBlock = 40000;             // the player's input buffer size
constexpr unsigned long kXingMagic = 0x58696E67;  // "Xing"

std::int32_t round16(mad_fixed_t x) {
  std::int64_t v = std::int64_t(x) + 0x1000;
  if (v > 0x0FFFFFFF) v = 0x0FFFFFFF;
  if (v < -0x10000000) v = -0x10000000;
  return std::int32_t(v) >> 13;
}

void put_u16(unsigned char* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

void put_u32(unsigned char* p, std::uint32_t v) {
  put_u16(p, v);
  put_u16(p + 2, v >> 16);
}

std::uint32_t size_field(std::uint64_t n) {
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(n);
}

void wav_header(unsigned char* h, unsigned channels, unsigned rate, std::uint64_t data_bytes) {
  const unsigned align = 2 * channels;
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, size_field(36 + data_bytes));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, channels);
  put_u32(h + 24, rate);
  put_u32(h + 28, rate * align);
  put_u16(h + 32, align);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, size_field(data_bytes));
}

// A VBR file's first frame carries a Xing header in its ancillary data; the player drops
// such a frame (it is silence), so the reference must too. Only a header whose flagged
// fields all fit counts, as in the player.
bool is_xing(const mad_stream& stream) {
  mad_bitptr ptr = stream.anc_ptr;
  unsigned long bits = stream.anc_bitlen;
  if (bits < 64 || mad_bit_read(&ptr, 32) != kXingMagic) return false;
  const unsigned long flags = mad_bit_read(&ptr, 32);
  unsigned long need = 0;
  if (flags & 0x1) need += 32;
  if (flags & 0x2) need += 32;
  if (flags & 0x4) need += 800;
  if (flags & 0x8) need += 32;
  return bits - 64 >= need;
}

// Length of an ID3v2 or ID3v1 tag starting at p, 0 if there is none: the player skips
// tags met in the stream instead of letting libmad hunt for sync words inside them.
std::size_t tag_length(const unsigned char* p, std::size_t n) {
  if (n >= 10 && std::memcmp(p, "ID3", 3) == 0 && p[3] != 0xFF && p[4] != 0xFF && p[6] < 0x80 &&
      p[7] < 0x80 && p[8] < 0x80 && p[9] < 0x80)
    return 10 +
           (std::size_t(p[6]) << 21 | std::size_t(p[7]) << 14 | std::size_t(p[8]) << 7 | p[9]) +
           ((p[5] & 0x10) ? 10 : 0);
  if (n >= 3 && std::memcmp(p, "TAG", 3) == 0) return 128;
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_decode IN.mp3 OUT.wav\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  unsigned char header[44];
  wav_header(header, 2, 44100, 0);  // rewritten at the end with the real figures
  std::fwrite(header, 1, sizeof header, out);

  std::vector<unsigned char> buffer(kBlock + MAD_BUFFER_GUARD);
  std::vector<unsigned char> pcm_bytes(1152 * 2 * 2);
  mad_stream stream;
  mad_frame frame;
  mad_synth synth;
  mad_stream_init(&stream);
  mad_frame_init(&frame);
  mad_synth_init(&synth);

  std::size_t length = 0;
  bool eof = false;
  unsigned channels = 0, rate = 0;  // the file's format, fixed by the first played frame
  std::uint64_t data_bytes = 0;
  unsigned long counted = 0, mute_at = 0;  // frames seen, as the player counts them
  bool write_failed = false;

  while (!eof) {
    if (stream.next_frame != nullptr) {
      length = std::size_t(stream.bufend - stream.next_frame);
      std::memmove(buffer.data(), stream.next_frame, length);
      if (length >= kBlock) length = 0;  // a whole block without a frame: drop it
    }
    const std::size_t got = std::fread(buffer.data() + length, 1, kBlock - length, in);
    if (got == 0) {
      if (std::ferror(in)) {
        std::perror(argv[1]);
        return 1;
      }
      // The guard lets libmad finish the last frame.
      eof = true;
      std::memset(buffer.data() + length, 0, MAD_BUFFER_GUARD);
      length += MAD_BUFFER_GUARD;
    } else {
      length += got;
    }
    mad_stream_buffer(&stream, buffer.data(), length);

    for (;;) {
      if (mad_header_decode(&frame.header, &stream) == -1) {
        if (!MAD_RECOVERABLE(stream.error)) break;
        if (stream.error == MAD_ERROR_LOSTSYNC)
          if (const std::size_t tag =
                  tag_length(stream.this_frame, std::size_t(stream.bufend - stream.this_frame)))
            mad_stream_skip(&stream, tag);
        continue;
      }
      if (counted != 0) ++counted;
      if (mad_frame_decode(&frame, &stream) == -1) {
        if (!MAD_RECOVERABLE(stream.error)) break;
        if (stream.error != MAD_ERROR_BADCRC) continue;
        // A bad CRC plays the frame as decoded, unless the frame before was bad too.
        if (counted == mute_at) mad_frame_mute(&frame);
        mute_at = counted + 1;
      }
      if (counted == 0) {
        if (is_xing(stream)) continue;
        counted = 1;
      }
      mad_synth_frame(&synth, &frame);

      const mad_pcm& pcm = synth.pcm;
      const mad_fixed_t* left = pcm.samples[0];
      const mad_fixed_t* right = pcm.samples[1];
      unsigned n = 2;
      if (pcm.channels == 1 || frame.header.mode == MAD_MODE_DUAL_CHANNEL) n = 1;
      if (channels == 0) {
        channels = n;
        rate = pcm.samplerate;
      }
      if (n == 1) right = left;
      if (pcm.samplerate != rate)
        std::fprintf(stderr, "bare_decode: sample rate changes to %u Hz; not resampled\n",
                     pcm.samplerate);

      unsigned char* p = pcm_bytes.data();
      for (unsigned i = 0; i < pcm.length; ++i) {
        put_u16(p, std::uint32_t(round16(left[i])));
        p += 2;
        if (channels == 2) {
          put_u16(p, std::uint32_t(round16(right[i])));
          p += 2;
        }
      }
      const std::size_t size = std::size_t(p - pcm_bytes.data());
      if (std::fwrite(pcm_bytes.data(), 1, size, out) != size) write_failed = true;
      data_bytes += size;
    }
    if (stream.error != MAD_ERROR_BUFLEN) break;
  }

  mad_synth_finish(&synth);
  mad_frame_finish(&frame);
  mad_stream_finish(&stream);
  std::fclose(in);

  if (channels == 0) {  // nothing played: the player's default format
    channels = 2;
    rate = 44100;
  }
  wav_header(header, channels, rate, data_bytes);
  if (std::fseek(out, 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, out) != 44)
    write_failed = true;
  if (std::fclose(out) != 0 || write_failed) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
