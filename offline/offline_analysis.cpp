#include "offline/offline_analysis.h"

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
#include "offline/input_file.h"

namespace {

constexpr int kSampleRate = 48000;
constexpr std::size_t kFrameBytes = kSrpChannels * sizeof(float);
// The fixed read buffer: 4,096 frames, 256 KB, one read call each. Small
// enough to stay in the processor cache between the read and the scan.
constexpr std::size_t kBufferFrames = 4096;

constexpr std::uint32_t kAbsMask = 0x7FFFFFFFu;
constexpr std::uint32_t kInfinityBits = 0x7F800000u;  // |x| at or above: not finite
constexpr std::uint32_t kOneBits = 0x3F800000u;       // 1.0f

std::string Text(const char* format, const std::string& path, const std::string& reason) {
  char line[1024];
  std::snprintf(line, sizeof line, format, path.c_str(), reason.c_str());
  return line;
}

}  // namespace

void ScanFrames(OfflineScan& scan, const std::uint32_t* bits, std::size_t frames) {
  // Positive floats order like their bit patterns, so the loop works on
  // integers and the compiler can vectorise it. Pieces of at most 2^28
  // samples keep the 32-bit counters exact.
  constexpr std::size_t kPiece = std::size_t(1) << 28;
  const std::size_t total = frames * kSrpChannels;
  for (std::size_t begin = 0; begin < total; begin += kPiece) {
    const std::size_t n = std::min(kPiece, total - begin);
    const std::uint32_t* p = bits + begin;
    // The usual piece lies within full scale: its largest magnitude is all
    // there is to know, and that loop is the cheapest.
    // One running maximum per channel: 16 independent lanes keep the
    // processor busy where a single maximum would wait on itself. Signed,
    // as magnitudes fit in 31 bits and a signed maximum is what the
    // baseline x86-64 vector instructions (SSE2) do without emulation.
    std::int32_t lanes[kSrpChannels] = {};
    for (std::size_t i = 0; i < n; i += kSrpChannels) {
      for (int k = 0; k < kSrpChannels; ++k) {
        lanes[k] = std::max(lanes[k], static_cast<std::int32_t>(p[i + k] & kAbsMask));
      }
    }
    std::uint32_t loudest = 0;
    for (std::int32_t v : lanes) loudest = std::max(loudest, static_cast<std::uint32_t>(v));
    if (loudest > kOneBits) {
      // Samples beyond full scale or not finite: count them, and take the
      // largest finite magnitude. Branch-free, so that it vectorises too.
      loudest = 0;
      std::uint32_t over = 0;
      std::uint32_t bad = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = p[i] & kAbsMask;
        const std::uint32_t finite = static_cast<std::uint32_t>(a < kInfinityBits);
        over += static_cast<std::uint32_t>(a > kOneBits) & finite;
        bad += 1u - finite;
        loudest = std::max(loudest, a & (0u - finite));
      }
      scan.overFullScale += over;
      scan.notFinite += bad;
    }
    // Only a strictly larger value moves the loudest frame: ties keep the
    // earlier one, also across pieces.
    if (loudest > scan.loudestBits) {
      std::size_t i = 0;
      while ((p[i] & kAbsMask) != loudest) ++i;
      scan.loudestBits = loudest;
      scan.loudestFrame = scan.frames + (begin + i) / kSrpChannels;
    }
  }
  scan.frames += frames;
}

std::uint64_t OfflineBlockStart(const OfflineScan& scan) {
  const std::uint64_t a = scan.loudestFrame;
  const std::uint64_t start = a >= 1025 ? a - 1024 : 0;
  return std::min<std::uint64_t>(start, scan.frames - kSrpBlockFrames);
}

std::size_t OfflineBlockStart(const std::vector<float>& samples, std::size_t frames) {
  std::vector<std::uint32_t> bits(frames * kSrpChannels);
  std::memcpy(bits.data(), samples.data(), bits.size() * sizeof(float));
  OfflineScan scan;
  ScanFrames(scan, bits.data(), frames);
  return static_cast<std::size_t>(OfflineBlockStart(scan));
}

int ReadOfflineBlock(const std::string& path, OfflineScan& scan, std::vector<float>& block,
                     std::string& problem, std::string& warning) {
  InputFile file;
  std::string reason;
  if (!OpenInputFile(path, file, reason)) {
    problem = Text("offline: cannot open %s: %s", path, reason);
    return 1;
  }

  // Pass 1: whole frames through the buffer; a frame split between two reads
  // is carried to the buffer's start. The bytes after the last whole frame
  // are ignored.
  std::vector<std::uint32_t> buffer(kBufferFrames * kSrpChannels);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  const std::size_t capacity = buffer.size() * sizeof(std::uint32_t);
  std::size_t carried = 0;
  std::uint64_t bytesRead = 0;
  scan = OfflineScan();
  for (;;) {
    const long long got = ReadInputFile(file, bytes + carried, capacity - carried, reason);
    if (got < 0) {
      char line[1024];
      std::snprintf(line, sizeof line,
                    "offline: read error after %llu bytes of %s (%s): the rest is not analysed",
                    static_cast<unsigned long long>(bytesRead), path.c_str(), reason.c_str());
      warning = line;
      break;
    }
    if (got == 0) break;
    bytesRead += static_cast<std::uint64_t>(got);
    const std::size_t have = carried + static_cast<std::size_t>(got);
    const std::size_t frames = have / kFrameBytes;
    ScanFrames(scan, buffer.data(), frames);
    carried = have - frames * kFrameBytes;
    std::memmove(bytes, bytes + frames * kFrameBytes, carried);
  }
  if (scan.frames < static_cast<std::uint64_t>(kSrpBlockFrames)) {
    CloseInputFile(file);
    problem = "offline: too short";
    return 1;
  }

  // Pass 2: the block.
  const std::uint64_t start = OfflineBlockStart(scan);
  const std::size_t blockBytes = static_cast<std::size_t>(kSrpBlockFrames) * kFrameBytes;
  std::size_t done = 0;
  bool ok = SeekInputFile(file, start * kFrameBytes);
  if (!ok) reason = "cannot go back to the loudest block";
  while (ok && done < blockBytes) {
    const long long got = ReadInputFile(file, bytes + done, blockBytes - done, reason);
    if (got <= 0) {
      if (got == 0) reason = "the file became shorter while it was read";
      ok = false;
    } else {
      done += static_cast<std::size_t>(got);
    }
  }
  CloseInputFile(file);
  if (!ok) {
    problem = Text("offline: cannot read %s: %s", path, reason);
    return 1;
  }
  block.resize(static_cast<std::size_t>(kSrpBlockFrames) * kSrpChannels);
  for (std::size_t i = 0; i < block.size(); ++i) {
    // The file is little-endian like every platform the program runs on.
    const std::uint32_t b = buffer[i];
    float v;
    std::memcpy(&v, &b, sizeof v);
    block[i] = (b & kAbsMask) < kInfinityBits ? v : 0.0f;
  }
  return 0;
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
  OfflineScan scan;
  std::vector<float> block;
  std::string problem;
  std::string warning;
  const int result = ReadOfflineBlock(path, scan, block, problem, warning);
  if (!warning.empty()) LogPrint("%s", warning.c_str());
  if (result != 0) {
    LogPrint("%s", problem.c_str());
    return result;
  }
  // Samples that are not numbers (NaN, infinities) would turn the level and
  // the whole map into NaN: they count as silence.
  if (scan.notFinite > 0) {
    LogPrint("offline: %llu samples are not finite numbers and count as 0",
             static_cast<unsigned long long>(scan.notFinite));
  }
  // Beyond full scale: a clipped or wrongly scaled recording. It is analysed
  // all the same, but its level is not a true dBFS figure.
  if (scan.overFullScale > 0) {
    LogPrint("offline: %llu samples exceed full scale (|x| > 1)",
             static_cast<unsigned long long>(scan.overFullScale));
  }
  const bool silence = scan.loudestBits == 0;

  Srp srp;
  srp.Init(kSampleRate);
  const double level = srp.Process(block.data(), 0.0);
  cv::Mat map = srp.CopyMap();
  cv::Point peak;
  cv::minMaxLoc(map, nullptr, nullptr, nullptr, &peak);

  cv::Mat picture(kPictureHeight, kPictureWidth, CV_8UC3, cv::Scalar(60, 60, 60));
  // A flat map has no source; its first cell would be marked as the peak.
  if (!silence) RenderAcousticMap(picture, map);

  std::string out;
  std::string reason;
  const bool written = WriteOfflinePicture(picture, out, reason);
  if (silence) {
    if (!written) {
      LogPrint("offline %s: level %.1f dBFS, no sound (every sample is 0), picture not written: %s (%s)",
               path.c_str(), level, out.c_str(), reason.c_str());
      return 1;
    }
    LogPrint("offline %s: level %.1f dBFS, no sound (every sample is 0), saved %s", path.c_str(), level,
             out.c_str());
    return 0;
  }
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
