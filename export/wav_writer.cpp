#include "export/wav_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

void Put32(std::FILE* f, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

void Put16(std::FILE* f, std::uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  std::fwrite(b, 1, 2, f);
}

}  // namespace

bool WriteWav(const std::string& path, const std::vector<float>& samples, int sampleRate) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;

  float peak = 1e-9f;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  const float gain = 0.9f / peak;

  const std::uint32_t dataBytes = static_cast<std::uint32_t>(2 * samples.size());
  std::fwrite("RIFF", 1, 4, f);
  Put32(f, dataBytes + 36);
  std::fwrite("WAVEfmt ", 1, 8, f);
  Put32(f, 16);
  Put16(f, 1);
  Put16(f, 1);
  Put32(f, static_cast<std::uint32_t>(sampleRate));
  Put32(f, static_cast<std::uint32_t>(sampleRate) * 2);
  Put16(f, 2);
  Put16(f, 16);
  std::fwrite("data", 1, 4, f);
  Put32(f, dataBytes);

  for (float x : samples) {
    // Samples that are not numbers (NaN) write as silence rather than as
    // whatever the conversion of NaN to an integer gives.
    const float scaled = gain * x * 32767.0f;
    long v = std::isnan(scaled) ? 0 : std::lround(std::fmax(std::fmin(scaled, 40000.0f), -40000.0f));
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    Put16(f, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  // Every write above went through the stream's buffer; a failed one (a
  // full disk) leaves the stream's error flag, and the close writes the
  // rest of the buffer.
  const bool written = std::fflush(f) == 0 && std::ferror(f) == 0;
  const bool closed = std::fclose(f) == 0;
  return written && closed;
}
