#include "offline/offline_analysis.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "diag/log.h"
#include "diag/new_file.h"
#include "diag/platform.h"
#include "diag/stamps.h"
#include "imaging/srp.h"
#include "export/clip_side.h"
#include "offline/input_file.h"
#include "offline/map_data.h"
#include "offline/sound_file.h"
#include "replay/map_caption.h"

namespace {

constexpr int kSampleRate = 48000;  // of raw recordings
constexpr int kLowestRate = 16000;
constexpr int kHighestRate = 192000;
constexpr int kLowestBandHz = 100;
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

std::uint64_t OfflineLeadFrames(double leadSeconds, int rate, std::uint64_t blockStart) {
  constexpr std::uint64_t kHop = 1024;
  const std::uint64_t wanted = static_cast<std::uint64_t>(std::ceil(leadSeconds * rate / kHop)) * kHop;
  return std::min(wanted, blockStart / kHop * kHop);
}

int ReadOfflineBlock(const std::string& path, OfflineScan& scan, std::vector<float>& block,
                     std::string& problem, std::string& warning, double leadSeconds,
                     std::uint64_t* leadFrames) {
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

  // Pass 2: the block, and the lead before it, straight into `block`.
  const std::uint64_t blockStart = OfflineBlockStart(scan);
  const std::uint64_t lead = OfflineLeadFrames(leadSeconds, kSampleRate, blockStart);
  if (leadFrames != nullptr) *leadFrames = lead;
  const std::uint64_t start = blockStart - lead;
  block.resize(static_cast<std::size_t>(lead + kSrpBlockFrames) * kSrpChannels);
  unsigned char* into = reinterpret_cast<unsigned char*>(block.data());
  const std::size_t blockBytes = block.size() * sizeof(float);
  std::size_t done = 0;
  bool ok = SeekInputFile(file, start * kFrameBytes);
  if (!ok) reason = "cannot go back to the loudest block";
  while (ok && done < blockBytes) {
    const long long got = ReadInputFile(file, into + done, blockBytes - done, reason);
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
  for (float& v : block) {
    // The file is little-endian like every platform the program runs on.
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    if ((b & kAbsMask) >= kInfinityBits) v = 0.0f;
  }
  return 0;
}

namespace {

// The first bytes of path, for telling a sound file from a raw recording.
// False with the problem when the file cannot be opened (or is no regular
// file), in the words of the raw reader.
bool ReadFirstBytes(const std::string& path, unsigned char* first, std::size_t& got,
                    std::string& problem) {
  InputFile file;
  std::string reason;
  if (!OpenInputFile(path, file, reason)) {
    problem = Text("offline: cannot open %s: %s", path, reason);
    return false;
  }
  got = 0;
  while (got < 12) {
    const long long n = ReadInputFile(file, first + got, 12 - got, reason);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  CloseInputFile(file);
  return true;
}

int ReadSoundFileBlock(const std::string& path, const ClipSide& side, OfflineScan& scan,
                       std::vector<float>& block, OfflineInput& input, std::string& problem,
                       double leadSeconds) {
  SoundFileInfo info;
  std::string reason;
  SoundFileReader* file = OpenSoundFile(path, info, reason);
  if (file == nullptr) {
    problem = Text(reason.compare(0, 10, "cut short:") == 0 ? "offline: %s is damaged: %s"
                                                              : "offline: cannot read %s: %s",
                   path, reason);
    return 1;
  }
  char line[1024];
  if (info.channels != kSrpChannels) {
    std::snprintf(line, sizeof line, "offline: %s has %d channels; 16 are needed", path.c_str(),
                  info.channels);
    problem = line;
    CloseSoundFile(file);
    return 1;
  }
  if (info.rate < kLowestRate || info.rate > kHighestRate) {
    std::snprintf(line, sizeof line,
                  "offline: %s has a rate of %d Hz; 16000 to 192000 Hz are analysed", path.c_str(),
                  info.rate);
    problem = line;
    CloseSoundFile(file);
    return 1;
  }
  input.rate = info.rate;
  input.soundFile = true;

  // Pass 1, through the fixed buffer. A sound file states its length, so
  // one that ends early or cannot be decoded is damaged and not analysed.
  std::vector<float> samples(kBufferFrames * kSrpChannels);
  std::vector<std::uint32_t> bits(samples.size());
  scan = OfflineScan();
  for (;;) {
    const std::int64_t got = ReadSoundFrames(file, samples.data(), kBufferFrames, reason);
    if (got > 0) {
      std::memcpy(bits.data(), samples.data(), static_cast<std::size_t>(got) * kFrameBytes);
      ScanFrames(scan, bits.data(), static_cast<std::size_t>(got));
    }
    if (!reason.empty()) break;
    if (got < static_cast<std::int64_t>(kBufferFrames)) break;
  }
  if (reason.empty() && static_cast<std::int64_t>(scan.frames) < info.frames) {
    std::snprintf(line, sizeof line, "it ends after %llu of its %lld frames",
                  static_cast<unsigned long long>(scan.frames), static_cast<long long>(info.frames));
    reason = line;
  }
  if (!reason.empty()) {
    CloseSoundFile(file);
    problem = Text("offline: %s is damaged: %s", path, reason);
    return 1;
  }
  if (scan.frames < static_cast<std::uint64_t>(kSrpBlockFrames)) {
    CloseSoundFile(file);
    problem = "offline: too short";
    return 1;
  }

  // A saved clip's own audio: the block its map was made from.
  std::uint64_t start = OfflineBlockStart(scan);
  if (side.found && side.blockKnown &&
      static_cast<std::uint64_t>(side.mapBlockStart) + kSrpBlockFrames <= scan.frames) {
    start = static_cast<std::uint64_t>(side.mapBlockStart);
    input.fromSide = true;
    input.mirror = side.mirror;
    input.flip = side.flip;
    input.focalPixels = side.focalPixels;
    input.bandFromSide = side.hasBand;
    input.band = side.band;
  }

  input.blockStart = start;
  input.leadFrames = OfflineLeadFrames(leadSeconds, input.rate, start);
  const std::int64_t frames = static_cast<std::int64_t>(input.leadFrames) + kSrpBlockFrames;
  block.assign(static_cast<std::size_t>(frames) * kSrpChannels, 0.0f);
  const bool ok = SeekSoundFrame(file, static_cast<std::int64_t>(start - input.leadFrames)) &&
                  ReadSoundFrames(file, block.data(), frames, reason) == frames;
  CloseSoundFile(file);
  if (!ok) {
    problem = Text("offline: cannot read %s: %s", path,
                   reason.empty() ? std::string("cannot go back to the loudest block") : reason);
    return 1;
  }
  for (float& v : block) {
    if (!std::isfinite(v)) v = 0.0f;
  }
  return 0;
}

}  // namespace

int ReadOfflineInput(const std::string& path, const ClipSide& side, bool raw, OfflineScan& scan,
                     std::vector<float>& block, OfflineInput& input, std::string& problem,
                     std::string& warning, double leadSeconds) {
  input = OfflineInput();
  unsigned char first[12] = {};
  std::size_t got = 0;
  if (!ReadFirstBytes(path, first, got, problem)) return 1;
  if (!raw && HasSoundFileHeader(first, got)) {
    return ReadSoundFileBlock(path, side, scan, block, input, problem, leadSeconds);
  }
  input.rate = kSampleRate;
  const int result = ReadOfflineBlock(path, scan, block, problem, warning, leadSeconds, &input.leadFrames);
  if (result == 0) input.blockStart = OfflineBlockStart(scan);
  return result;
}

void ChooseMapMethod(Srp& srp, const OfflineSettings& settings, const ClipSide& side) {
  const bool fromSide = side.found && side.method != nullptr;
  srp.method = settings.methodGiven || !fromSide ? settings.method : side.method;
  srp.averageSeconds = settings.averageGiven || !fromSide ? settings.averageSeconds : side.averageSeconds;
  srp.exponent = settings.exponentGiven || !fromSide ? settings.exponent : side.exponent;
}

// Writes the picture as a new file logs/offline_<stamp>.png, or the next
// free _2, _3 ... name when another run of the same second has that one; it
// is written as partial_offline_<stamp>.png and renamed once whole. False
// with the path it was to have and the reason when it could not be written.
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

int AnalyseOfflineFile(const std::string& path, const OfflineSettings& settings,
                       OfflineOutcome& outcome) {
  outcome = OfflineOutcome();
  // Every failure's line goes to the log and into the outcome.
  auto fail = [&outcome](const std::string& line) {
    LogPrint("%s", line.c_str());
    outcome.error = line;
    return 1;
  };
  // The map method comes first: one that averages over time needs the
  // recording before the analysed block as well.
  Srp srp;
  const ClipSide side = ReadClipSide(path);
  // What is wrong with a damaged side file is said in one line, and the
  // command line's (or the default) value is used instead.
  if (!side.problems.empty()) LogPrint("offline: %s", ClipSideProblemText(side).c_str());
  ChooseMapMethod(srp, settings, side);
  const double leadSeconds = srp.method->averages ? std::min(3.0 * srp.averageSeconds, 10.0) : 0.0;
  OfflineScan scan;
  std::vector<float> block;
  OfflineInput input;
  std::string problem;
  std::string warning;
  const int result =
      ReadOfflineInput(path, side, settings.raw, scan, block, input, problem, warning, leadSeconds);
  if (!warning.empty()) LogPrint("%s", warning.c_str());
  if (result != 0) return fail(problem);
  outcome.rate = input.rate;
  outcome.frames = scan.frames;
  outcome.loudestFrame = scan.loudestFrame;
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

  // A saved clip's audio is mapped over the clip's own band unless the
  // command line names one: the same map as the clip's.
  FrequencyBand chosen = input.bandFromSide && !settings.bandGiven ? input.band : settings.band;
  // The default band of a slow recording ends where its spectrum does.
  // A band the user gave is taken as given, and refused below if it does
  // not fit.
  if (chosen == kFullBand && !settings.bandGiven && chosen.high > input.rate / 2) chosen.high = input.rate / 2;
  if (chosen.low < kLowestBandHz || chosen.high > input.rate / 2 || chosen.low >= chosen.high) {
    char line[1024];
    std::snprintf(line, sizeof line, "offline: the band %d-%d Hz is outside 100 to %d Hz (half of %s's rate)",
                  chosen.low, chosen.high, input.rate / 2, path.c_str());
    return fail(line);
  }
  if (side.found && side.blockKnown && input.soundFile && !input.fromSide) {
    LogPrint("offline: side file %s: mapBlockStart %lld lies beyond the recording's end; not used",
             side.path.c_str(), side.mapBlockStart);
  }
  if (input.fromSide) {
    LogPrint("offline: a saved clip's audio: block at frame %llu, mirror %d, flip %d, as the clip's map",
             static_cast<unsigned long long>(input.blockStart), input.mirror ? 1 : 0,
             input.flip ? 1 : 0);
  }
  const std::string band = BandSuffix(chosen);

  srp.band = chosen;
  srp.mirror = input.mirror;
  srp.flip = input.flip;
  srp.focalPixels = input.focalPixels;
  srp.Init(input.rate);
  const long long lead = static_cast<long long>(input.leadFrames);
  const double level = MapOfBlockAt(srp, block.data(), lead, lead);
  cv::Mat map = srp.CopyMap();
  const std::string method = srp.method == &kMapMethods[0] ? "" : ", " + srp.MethodText();
  cv::Point peak;
  cv::minMaxLoc(map, nullptr, nullptr, nullptr, &peak);
  outcome.level = level;
  outcome.silence = scan.loudestBits == 0;
  outcome.peakCell = peak;
  outcome.peakPixel = MapCellToPixel(peak.x, peak.y);

  cv::Mat picture(kPictureHeight, kPictureWidth, CV_8UC3, cv::Scalar(60, 60, 60));
  // A flat map has no source; its first cell would be marked as the peak.
  DrawMapDisplay(picture, silence ? cv::Mat() : map, settings.mapRangeDb, srp.PeakLevel(), srp.method->levels);
  // The picture says what it shows, as the live view's status line does.
  MapCaption caption;
  caption.file = path;
  caption.blockStart = static_cast<double>(input.blockStart) / input.rate;
  caption.blockEnd = static_cast<double>(input.blockStart + kSrpBlockFrames) / input.rate;
  caption.fileSeconds = static_cast<double>(scan.frames) / input.rate;
  caption.level = level;
  caption.silence = silence;
  caption.band = chosen;
  caption.method = srp.method == &kMapMethods[0] ? "" : srp.MethodText();
  DrawMapCaption(picture, caption);

  std::string out;
  std::string reason;
  const bool written = WriteOfflinePicture(picture, out, reason);
  if (written) outcome.picture = out;
  // The map as data, beside the picture (or where it would have been),
  // under a temporary name until it is whole.
  std::string mapData;
  if (settings.mapData) {
    MapDataFile data;
    std::string why;
    const double t = static_cast<double>(input.blockStart + kSrpBlockFrames) / input.rate;
    const std::string dataStem = MapDataStem(out) + "_maps";
    std::string dataPath = dataStem + ".csv";
    bool done = OpenMapData(data, PartialStem(MapDataStem(out)), why);
    if (done) {
      AppendMapData(data, t, srp.PeakLevel(), srp.map.data());
      done = CloseMapData(data, why);
    }
    if (done && !RenameToFreeName(data.path, dataStem, ".csv", dataPath)) {
      why = SystemReason(errno);
      std::remove(data.path.c_str());
      dataPath = dataStem + ".csv";
      done = false;
    }
    mapData = done ? ", map data " + dataPath : ", map data not written: " + dataPath + " (" + why + ")";
  }
  char line[2048];
  if (silence) {
    if (!written) {
      std::snprintf(line, sizeof line,
                    "offline %s: level %.1f dBFS%s, no sound (every sample is 0), picture not written: %s (%s)",
                    path.c_str(), level, band.c_str(), out.c_str(), reason.c_str());
      return fail(line);
    }
    LogPrint("offline %s: level %.1f dBFS%s%s, no sound (every sample is 0), saved %s%s", path.c_str(),
             level, band.c_str(), method.c_str(), out.c_str(), mapData.c_str());
    return 0;
  }
  const cv::Point pixel = MapCellToPixel(peak.x, peak.y);
  if (!written) {
    std::snprintf(line, sizeof line,
                  "offline %s: level %.1f dBFS%s, peak cell (%d, %d) = pixel (%d, %d), picture not written: "
                  "%s (%s)",
                  path.c_str(), level, band.c_str(), peak.x, peak.y, pixel.x, pixel.y, out.c_str(),
                  reason.c_str());
    return fail(line);
  }
  LogPrint("offline %s: level %.1f dBFS%s%s, peak cell (%d, %d) = pixel (%d, %d), saved %s%s",
           path.c_str(), level, band.c_str(), method.c_str(), peak.x, peak.y, pixel.x, pixel.y, out.c_str(),
           mapData.c_str());
  return 0;
}

int RunOfflineAnalysis(const std::string& path, const OfflineSettings& settings) {
  OfflineOutcome outcome;
  return AnalyseOfflineFile(path, settings, outcome);
}
