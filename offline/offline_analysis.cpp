#include "offline/offline_analysis.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "diag/log.h"
#include "diag/new_file.h"
#include "diag/platform.h"
#include "diag/stamps.h"
#include "imaging/render_map.h"
#include "imaging/srp.h"

namespace {

constexpr std::size_t kReadUnit = 4096;  // floats per read
constexpr int kSampleRate = 48000;

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

// Reads the whole file as floats (whole floats only). A read error ends the
// data where it happened.
std::vector<float> ReadSamples(std::FILE* file) {
  std::vector<float> samples;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    long size = std::ftell(file);
    if (size > 0) samples.reserve(static_cast<std::size_t>(size) / sizeof(float));
    std::fseek(file, 0, SEEK_SET);
  }
  std::vector<unsigned char> bytes(kReadUnit * sizeof(float));
  std::size_t carried = 0;  // bytes of a float split across two reads
  for (;;) {
    std::size_t got = std::fread(bytes.data() + carried, 1, bytes.size() - carried, file);
    if (got == 0) break;
    std::size_t have = carried + got;
    std::size_t whole = have / sizeof(float);
    if (whole > 0) {
      std::size_t old = samples.size();
      samples.resize(old + whole);
      // The file is little-endian like every platform the program runs on.
      std::memcpy(samples.data() + old, bytes.data(), whole * sizeof(float));
    }
    carried = have - whole * sizeof(float);
    std::memmove(bytes.data(), bytes.data() + whole * sizeof(float), carried);
  }
  return samples;
}

}  // namespace

std::size_t OfflineBlockStart(const std::vector<float>& samples, std::size_t frames) {
  float loudest = 0.0f;
  std::size_t a = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    for (int k = 0; k < kSrpChannels; ++k) {
      const float v = std::fabs(samples[f * kSrpChannels + k]);
      if (v > loudest) {  // only a larger value moves it: ties keep the earlier frame
        loudest = v;
        a = f;
      }
    }
  }
  const std::size_t start = a >= 1025 ? a - 1024 : 0;
  return std::min(start, frames - kSrpBlockFrames);
}

// Writes the picture as a new file logs/offline_<stamp>.png, or the next
// free _2, _3 ... name when another run of the same second has that one.
// False with the path tried and the reason when it could not be written.
static bool WriteOfflinePicture(const cv::Mat& picture, std::string& out, std::string& reason) {
  char stamp[64];
  FormatFileStamp(ReadLocalTime(), stamp);
  const std::string stem = LogFolder + kPathSeparator + "offline_" + stamp;
  out = stem + ".png";
  std::vector<uchar> png;
  try {
    if (!cv::imencode(".png", picture, png)) {
      reason = "PNG encoding failed";
      return false;
    }
  } catch (const cv::Exception& e) {
    reason = e.err;
    return false;
  }
  return WriteFreeFile(stem, ".png", png.data(), png.size(), out, reason);
}

int RunOfflineAnalysis(const std::string& path) {
  // A folder is not a recording; on some systems fopen accepts one and every
  // read then fails.
  std::FILE* file = IsFolder(path) ? nullptr : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    LogPrint("offline: cannot open %s", path.c_str());
    return 1;
  }
  std::vector<float> samples = ReadSamples(file);
  std::fclose(file);

  const std::size_t frames = samples.size() / kSrpChannels;
  if (frames < static_cast<std::size_t>(kSrpBlockFrames)) {
    LogPrint("offline: too short");
    return 1;
  }

  // Samples that are not numbers (NaN, infinities) would turn the level and
  // the whole map into NaN: they count as silence.
  std::size_t bad = 0;
  for (float& s : samples) {
    if (!std::isfinite(s)) {
      s = 0.0f;
      ++bad;
    }
  }
  if (bad > 0) LogPrint("offline: %zu samples are not finite numbers and count as 0", bad);

  const std::size_t start = OfflineBlockStart(samples, frames);

  Srp srp;
  srp.Init(kSampleRate);
  const double level = srp.Process(samples.data() + start * kSrpChannels, 0.0);
  cv::Mat map = srp.CopyMap();
  cv::Point peak;
  cv::minMaxLoc(map, nullptr, nullptr, nullptr, &peak);

  cv::Mat picture(kPictureHeight, kPictureWidth, CV_8UC3, cv::Scalar(60, 60, 60));
  RenderAcousticMap(picture, map);

  std::string out;
  std::string reason;
  const bool written = WriteOfflinePicture(picture, out, reason);
  const cv::Point pixel = MapCellToPixel(peak.x, peak.y);
  if (!written) {
    LogPrint("offline %s: level %.1f dBFS, peak cell (%d, %d) = pixel (%d, %d), picture not written: "
             "%s (%s)",
             path.c_str(), level, peak.x, peak.y, pixel.x, pixel.y, out.c_str(), reason.c_str());
    return 1;
  }
  LogPrint("offline %s: level %.1f dBFS, peak cell (%d, %d) = pixel (%d, %d), saved %s",
           path.c_str(), level, peak.x, peak.y, pixel.x, pixel.y, out.c_str());
  return 0;
}
