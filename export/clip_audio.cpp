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

namespace {

enum class Field { kAbsent, kGood, kBad };

// Where the value of "\"key\":" starts in text (blanks skipped), or null.
const char* FieldValue(const std::string& text, const char* key) {
  const std::string needle = std::string("\"") + key + "\":";
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return nullptr;
  const char* p = text.c_str() + at + needle.size();
  while (*p == ' ') ++p;
  return p;
}

// The number of the field: kBad when it is there but not a finite number
// (true and false are not numbers here).
Field NumberField(const std::string& text, const char* key, double& value) {
  const char* p = FieldValue(text, key);
  if (p == nullptr) return Field::kAbsent;
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  if (end == p || !std::isfinite(v)) return Field::kBad;
  value = v;
  return Field::kGood;
}

Field BoolField(const std::string& text, const char* key, bool& value) {
  const char* p = FieldValue(text, key);
  if (p == nullptr) return Field::kAbsent;
  if (std::strncmp(p, "true", 4) == 0 || std::strncmp(p, "false", 5) == 0) {
    value = *p == 't';
    return Field::kGood;
  }
  return Field::kBad;
}

// The text in quotes of the field (no escapes), or false.
bool FindText(const std::string& text, const char* key, std::string& value) {
  const char* p = FieldValue(text, key);
  if (p == nullptr || *p != '"') return false;
  const char* end = std::strchr(p + 1, '"');
  if (end == nullptr) return false;
  value.assign(p + 1, end);
  return true;
}

// The field's text as it stands in the file, for a message.
std::string FieldText(const std::string& text, const char* key) {
  const char* p = FieldValue(text, key);
  if (p == nullptr) return "";
  return std::string(p, std::strcspn(p, ",\n}"));
}

bool Whole(double v) { return v == std::floor(v); }

}  // namespace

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
  const Field block = NumberField(text, "mapBlockStart", start);
  if (block == Field::kAbsent) return side;  // not a clip's side file
  side.found = true;
  side.path = sidePath;
  auto bad = [&](const char* key, const char* what) {
    side.problems.push_back(std::string(key) + " is " + FieldText(text, key) + ", " + what);
  };
  if (block == Field::kGood && start >= 0.0 && start < 9e15 && Whole(start)) {
    side.blockKnown = true;
    side.mapBlockStart = static_cast<long long>(start);
  } else {
    bad("mapBlockStart", "not a frame of the recording");
  }
  if (BoolField(text, "mirror", side.mirror) == Field::kBad) bad("mirror", "not true or false");
  if (BoolField(text, "flip", side.flip) == Field::kBad) bad("flip", "not true or false");
  // The band the clip's map was made over (key B, --band): within 100 Hz
  // and half the highest rate.
  double low = 0.0;
  double high = 0.0;
  const Field lowField = NumberField(text, "bandLowHz", low);
  const Field highField = NumberField(text, "bandHighHz", high);
  if (lowField != Field::kAbsent || highField != Field::kAbsent) {
    if (lowField == Field::kGood && highField == Field::kGood && Whole(low) && Whole(high) && low >= 100.0 &&
        low < high && high <= 96000.0) {
      side.hasBand = true;
      side.band.low = static_cast<int>(low);
      side.band.high = static_cast<int>(high);
    } else {
      bad("bandLowHz", ("with bandHighHz " + FieldText(text, "bandHighHz") + " not a band of 100 to 96000 Hz").c_str());
    }
  }
  // The lens the clip's map was made for (--fov 1 to 170); older side files
  // have none.
  double focal = 0.0;
  const Field focalField = NumberField(text, "focalLengthPixels", focal);
  if (focalField == Field::kGood && focal >= FocalLengthForFov(170.0) && focal <= FocalLengthForFov(1.0)) {
    side.focalPixels = focal;
  } else if (focalField != Field::kAbsent) {
    bad("focalLengthPixels", "not the lens of a field of view of 1 to 170 degrees");
  }
  // The map method and its settings.
  std::string method;
  if (FindText(text, "mapMethod", method)) {
    side.method = FindMapMethod(method);
    if (side.method == nullptr) bad("mapMethod", "not a map method of this program");
  }
  double average = 0.0;
  const Field averageField = NumberField(text, "averageSeconds", average);
  if (averageField == Field::kGood && average >= kMinAverageSeconds && average <= kMaxAverageSeconds) {
    side.averageSeconds = average;
  } else if (averageField != Field::kAbsent) {
    bad("averageSeconds", "not within 0.02 to 60 s");
  }
  double exponent = 0.0;
  const Field exponentField = NumberField(text, "exponent", exponent);
  if (exponentField == Field::kGood && Whole(exponent) && exponent >= kMinExponent && exponent <= kMaxExponent) {
    side.exponent = static_cast<int>(exponent);
  } else if (exponentField != Field::kAbsent) {
    bad("exponent", "not a whole number from 1 to 64");
  }
  return side;
}
