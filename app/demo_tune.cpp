// Writes the demo tune that `raved3 play` plays without a file: a short melody over a bass
// line, synthesized note by note into a 44100 Hz stereo WAV file that the build encodes.
//
// Usage: raved3-demo-tune OUT.wav
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr double kBeat = 0.2;  // seconds: 300 beats a minute

struct Note {
  int key;    // MIDI key number; 0 is a rest
  int beats;  // length
};

// A four-bar tune in C major (about 6.4 s): a rising figure and its answer, home at the end.
constexpr Note kMelody[] = {
    {72, 2}, {76, 2}, {79, 2}, {84, 2}, {83, 1}, {81, 1}, {79, 2}, {76, 4},
    {77, 2}, {81, 2}, {79, 2}, {76, 2}, {74, 1}, {77, 1}, {76, 2}, {72, 4},
};
constexpr Note kBass[] = {{48, 8}, {45, 8}, {41, 4}, {43, 4}, {48, 8}};

// Overtones of the lead voice, strongest first: a soft, organ-like tone.
constexpr std::array<double, 4> kHarmonics = {1.0, 0.35, 0.15, 0.06};

double frequency(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

// A quick attack and an exponential fall, so that repeated notes are heard as separate.
double envelope(double t, double length) {
  const double attack = std::min(1.0, t / 0.01);
  const double release = std::min(1.0, (length - t) / 0.03);
  return attack * std::max(0.0, release) * std::exp(-2.5 * t);
}

std::size_t total_frames(const Note* notes, std::size_t count) {
  int beats = 0;
  for (std::size_t i = 0; i < count; ++i) beats += notes[i].beats;
  return std::size_t(beats * kBeat * kRate);
}

// Adds one voice into a stereo mix, panned by left/right weights.
void add_voice(std::vector<double>& mix, const Note* notes, std::size_t count, double volume,
               double left, double right) {
  std::size_t start = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const double length = notes[n].beats * kBeat;
    const auto frames = std::size_t(length * kRate);
    if (notes[n].key != 0) {
      const double f = frequency(notes[n].key);
      for (std::size_t i = 0; i < frames && 2 * (start + i) + 1 < mix.size(); ++i) {
        const double t = double(i) / kRate;
        double sample = 0;
        for (std::size_t h = 0; h < kHarmonics.size(); ++h)
          sample += kHarmonics[h] * std::sin(2 * std::numbers::pi * f * double(h + 1) * t);
        sample *= volume * envelope(t, length);
        mix[2 * (start + i)] += sample * left;
        mix[2 * (start + i) + 1] += sample * right;
      }
    }
    start += frames;
  }
}

void put16(std::ofstream& out, std::uint16_t value) {
  const char bytes[2] = {char(value & 0xFF), char(value >> 8)};
  out.write(bytes, 2);
}

void put32(std::ofstream& out, std::uint32_t value) {
  put16(out, std::uint16_t(value & 0xFFFF));
  put16(out, std::uint16_t(value >> 16));
}

bool write_wav(const char* path, const std::vector<double>& mix) {
  std::ofstream out(path, std::ios::binary);
  const auto data_bytes = std::uint32_t(mix.size() * 2);
  out.write("RIFF", 4);
  put32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 2);
  put32(out, kRate);
  put32(out, kRate * 4);
  put16(out, 4);
  put16(out, 16);
  out.write("data", 4);
  put32(out, data_bytes);
  for (double sample : mix)
    put16(out, std::uint16_t(std::int16_t(std::lround(std::clamp(sample, -1.0, 1.0) * 32000))));
  return bool(out);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.wav\n", argv[0]);
    return 2;
  }
  const std::size_t melody_frames = total_frames(kMelody, std::size(kMelody));
  std::vector<double> mix(2 * melody_frames, 0.0);
  add_voice(mix, kMelody, std::size(kMelody), 0.45, 0.8, 0.6);
  add_voice(mix, kBass, std::size(kBass), 0.35, 0.6, 0.8);
  if (!write_wav(argv[1], mix)) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
