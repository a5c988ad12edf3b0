#include "export/clip_audio.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sndfile.h>
#include <sys/stat.h>

#include "imaging/array_geometry.h"

namespace {

constexpr int kChannels = kSrpChannels;
// What a RIFF WAV can hold: beyond this the header's sizes would overflow.
constexpr double kRiffLimitBytes = 4294967295.0 - 1024.0;

double FieldOfViewDegrees(int pixels, double focalPixels) {
  return 2.0 * std::atan(pixels / 2.0 / focalPixels) * 180.0 / 3.14159265358979323846;
}

// The number after "\"key\":" in text, or false.
bool FindNumber(const std::string& text, const char* key, double& value) {
  const std::string needle = std::string("\"") + key + "\":";
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return false;
  const char* p = text.c_str() + at + needle.size();
  while (*p == ' ') ++p;
  if (std::strncmp(p, "true", 4) == 0) {
    value = 1.0;
    return true;
  }
  if (std::strncmp(p, "false", 5) == 0) {
    value = 0.0;
    return true;
  }
  char* end = nullptr;
  value = std::strtod(p, &end);
  return end != p;
}

// The text in quotes after "\"key\":" in text (no escapes), or false.
bool FindText(const std::string& text, const char* key, std::string& value) {
  const std::string needle = std::string("\"") + key + "\":";
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return false;
  std::size_t p = text.find_first_not_of(' ', at + needle.size());
  if (p == std::string::npos || text[p] != '"') return false;
  const std::size_t end = text.find('"', p + 1);
  if (end == std::string::npos) return false;
  value = text.substr(p + 1, end - p - 1);
  return true;
}

}  // namespace

bool WriteClipAudio16(const std::string& path, const Clip& clip, std::string& reason) {
  const sf_count_t frames = static_cast<sf_count_t>(clip.audio16.size() / kChannels);
  const double bytes = static_cast<double>(frames) * kChannels * sizeof(float);
  SF_INFO info{};
  info.samplerate = clip.sampleRate;
  info.channels = kChannels;
  info.format = (bytes > kRiffLimitBytes ? SF_FORMAT_RF64 : SF_FORMAT_WAVEX) | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    reason = sf_strerror(nullptr);
    return false;
  }
  // Samples go out as they are: the file is the recording, not a rendering.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
  const sf_count_t written = sf_writef_float(file, clip.audio16.data(), frames);
  bool ok = written == frames;
  if (!ok) reason = sf_strerror(file);
  sf_write_sync(file);
  if (sf_close(file) != 0 && ok) {
    reason = "the close failed";
    ok = false;
  }
  return ok;
}

std::string ClipSideText(const Clip& clip, const std::string& audioName, double videoOffsetMs) {
  char text[2048];
  std::snprintf(text, sizeof text,
                "{\n"
                "  \"audio\": \"%s\",\n"
                "  \"channels\": %d,\n"
                "  \"sampleRate\": %d,\n"
                "  \"frames\": %lld,\n"
                "  \"soundFrame\": %lld,\n"
                "  \"mapBlockStart\": %lld,\n"
                "  \"mapBlockFrames\": %d,\n"
                "  \"bandLowHz\": %d,\n"
                "  \"bandHighHz\": %d,\n"
                "  \"mirror\": %s,\n"
                "  \"flip\": %s,\n"
                "  \"fieldOfViewDegrees\": [%.2f, %.2f],\n"
                "  \"focalLengthPixels\": %.6f,\n"
                "  \"videoOffsetMs\": %.0f,\n"
                "  \"level\": %.2f,\n"
                "  \"peakPixel\": [%d, %d],\n"
                "  \"mapMethod\": \"%s\",\n"
                "  \"averageSeconds\": %.3f,\n"
                "  \"exponent\": %d,\n"
                "  \"replayMaps\": \"%s\",\n"
                "  \"replayWindowFrames\": %d\n"
                "}\n",
                audioName.c_str(), kChannels, clip.sampleRate,
                static_cast<long long>(clip.audio16.size() / kChannels),
                static_cast<long long>(clip.soundFrame), static_cast<long long>(clip.mapBlockStart),
                2048, clip.band.low, clip.band.high, clip.mirror ? "true" : "false",
                clip.flip ? "true" : "false", FieldOfViewDegrees(kPictureWidth, clip.focalPixels),
                FieldOfViewDegrees(kPictureHeight, clip.focalPixels), clip.focalPixels, videoOffsetMs, clip.level, clip.peakX,
                clip.peakY, clip.method->name, clip.averageSeconds, clip.exponent,
                clip.mapPerFrame ? "frame" : "one", clip.replayWindowFrames);
  return text;
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (!ok) reason = std::strerror(errno != 0 ? errno : ENOSPC);
  if (std::fclose(file) != 0 && ok) {
    reason = std::strerror(errno);
    ok = false;
  }
  return ok;
}

ClipSide ReadClipSide(const std::string& audioPath) {
  ClipSide side;
  const std::string suffix = "_16ch.wav";
  if (audioPath.size() <= suffix.size() ||
      audioPath.compare(audioPath.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return side;
  }
  const std::string sidePath = audioPath.substr(0, audioPath.size() - suffix.size()) + ".json";
  // Only a regular file is read: opening a FIFO or a device of that name
  // would wait for ever (or read without end).
  struct stat st;
  if (stat(sidePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return side;
  std::FILE* file = std::fopen(sidePath.c_str(), "rb");
  if (file == nullptr) return side;
  std::string text;
  char buffer[1024];
  std::size_t got = 0;
  while (text.size() < 65536 && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
  }
  std::fclose(file);
  double start = 0.0;
  double mirror = 0.0;
  double flip = 0.0;
  if (!FindNumber(text, "mapBlockStart", start) || !FindNumber(text, "mirror", mirror) ||
      !FindNumber(text, "flip", flip) || !(start >= 0.0 && start < 9e15)) {
    return side;
  }
  side.found = true;
  side.mapBlockStart = static_cast<long long>(start);
  side.mirror = mirror != 0.0;
  side.flip = flip != 0.0;
  // The band the clip's map was made over (key B, --band).
  double low = 0.0;
  double high = 0.0;
  if (FindNumber(text, "bandLowHz", low) && FindNumber(text, "bandHighHz", high) && low >= 0.0 &&
      low < high && high <= 1e6) {
    side.hasBand = true;
    side.band.low = static_cast<int>(low);
    side.band.high = static_cast<int>(high);
  }
  // The lens the clip's map was made for; older side files have none.
  double focal = 0.0;
  if (FindNumber(text, "focalLengthPixels", focal) && focal > 1.0 && focal < 1e6) side.focalPixels = focal;
  // The map method and its settings; a method this program does not know,
  // or settings outside what it would write, are not taken.
  std::string method;
  if (FindText(text, "mapMethod", method)) side.method = FindMapMethod(method);
  double average = 0.0;
  if (FindNumber(text, "averageSeconds", average) && average >= kMinAverageSeconds &&
      average <= kMaxAverageSeconds) {
    side.averageSeconds = average;
  }
  double exponent = 0.0;
  if (FindNumber(text, "exponent", exponent) && exponent == std::floor(exponent) &&
      exponent >= kMinExponent && exponent <= kMaxExponent) {
    side.exponent = static_cast<int>(exponent);
  }
  return side;
}
