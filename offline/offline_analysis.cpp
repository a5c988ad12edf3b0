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
#include "imaging/render_map.h"
#include "imaging/srp.h"
#include "export/clip_side.h"
#include "offline/map_data.h"
#include "offline/offline_input.h"
#include "replay/map_caption.h"

namespace {

constexpr int kLowestBandHz = 100;

}  // namespace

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

int ReadOfflineBlock(const std::string& path, const ClipSide& side, bool raw, double leadSeconds,
                     OfflineBlock& block, std::string& problem, std::string& warning) {
  block = OfflineBlock();
  OfflineReader reader;
  if (!OpenOfflineReader(path, raw, reader, problem)) return 1;
  if (!ScanOfflineInput(reader, block.scan, problem, warning)) {
    CloseOfflineReader(reader);
    return 1;
  }
  block.rate = reader.rate;
  block.soundFile = reader.soundFile;
  // A saved clip's own audio: the block its map was made from.
  std::uint64_t start = OfflineBlockStart(block.scan);
  if (reader.soundFile && side.found && side.blockKnown &&
      static_cast<std::uint64_t>(side.mapBlockStart) + kSrpBlockFrames <= block.scan.frames) {
    start = static_cast<std::uint64_t>(side.mapBlockStart);
    block.fromSide = true;
    block.mirror = side.mirror;
    block.flip = side.flip;
    block.focalPixels = side.focalPixels;
    block.bandFromSide = side.hasBand;
    block.band = side.band;
  }
  block.blockStart = start;
  block.leadFrames = OfflineLeadFrames(leadSeconds, block.rate, start);
  const std::uint64_t frames = block.leadFrames + kSrpBlockFrames;
  block.samples.assign(static_cast<std::size_t>(frames) * kSrpChannels, 0.0f);
  const bool ok = ReadOfflineFramesAt(reader, start - block.leadFrames, block.samples.data(), frames, problem);
  CloseOfflineReader(reader);
  return ok ? 0 : 1;
}

std::string OfflineOutputFolder(const OfflineSettings& settings) {
  return settings.outFolder.empty() ? LogFolder : settings.outFolder;
}

std::string OfflineOutputStem(const OfflineSettings& settings, const std::string& input,
                              const std::string& suffix) {
  std::string name = FileNameOfPath(input);
  // "burst.raw" -> "burst", "a.b.wav" -> "a.b"; ".hidden" keeps its name.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return OfflineOutputFolder(settings) + kPathSeparator + name + suffix;
}

void ChooseMapMethod(Srp& srp, const OfflineSettings& settings, const ClipSide& side) {
  const bool fromSide = side.found && side.method != nullptr;
  srp.method = settings.methodGiven || !fromSide ? settings.method : side.method;
  srp.averageSeconds = settings.averageGiven || !fromSide ? settings.averageSeconds : side.averageSeconds;
  srp.exponent = settings.exponentGiven || !fromSide ? settings.exponent : side.exponent;
}

// Writes the picture as a new file <stem>.png, or the next free _2, _3 ...
// name when another file (of another input of the same name, or another
// run) has that one; it is written as partial_<name> and renamed once whole.
// False with the path it was to have and the reason when it could not be
// written.
static bool WriteOfflinePicture(const cv::Mat& picture, const std::string& stem, std::string& out,
                                std::string& reason) {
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
  OfflineBlock input;
  std::string problem;
  std::string warning;
  const int result = ReadOfflineBlock(path, side, settings.raw, leadSeconds, input, problem, warning);
  if (!warning.empty()) LogPrint("%s", warning.c_str());
  if (result != 0) return fail(problem);
  const OfflineScan& scan = input.scan;
  outcome.rate = input.rate;
  outcome.frames = scan.frames;
  outcome.loudestFrame = scan.loudestFrame;
  // Samples that are not numbers (NaN, infinities) would turn the level and
  // the whole map into NaN: they count as silence.
  if (scan.notFinite > 0) {
    LogPrint("offline: %s: %llu samples are not finite numbers and count as 0", path.c_str(),
             static_cast<unsigned long long>(scan.notFinite));
  }
  // Beyond full scale: a clipped or wrongly scaled recording. It is analysed
  // all the same, but its level is not a true dBFS figure.
  if (scan.overFullScale > 0) {
    LogPrint("offline: %s: %llu samples exceed full scale (|x| > 1)", path.c_str(),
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
    LogPrint("offline: %s: a saved clip's audio: block at frame %llu, mirror %d, flip %d, as the clip's map",
             path.c_str(), static_cast<unsigned long long>(input.blockStart), input.mirror ? 1 : 0,
             input.flip ? 1 : 0);
  }
  const std::string band = BandSuffix(chosen);

  srp.band = chosen;
  srp.mirror = input.mirror;
  srp.flip = input.flip;
  srp.focalPixels = input.focalPixels;
  srp.Init(input.rate);
  const long long lead = static_cast<long long>(input.leadFrames);
  const double level = MapOfBlockAt(srp, input.samples.data(), lead, lead);
  cv::Mat map = srp.CopyMap();
  const std::string method = srp.method == &kMapMethods[0] ? "" : ", " + srp.MethodText();
  cv::Point peak;
  cv::minMaxLoc(map, nullptr, nullptr, nullptr, &peak);
  // A block below the threshold the user gave is drawn as the live view
  // would draw it: without a map.
  const bool below = !silence && settings.thresholdGiven && level < settings.threshold;
  outcome.level = level;
  outcome.silence = silence;
  outcome.belowThreshold = below;
  outcome.peakCell = peak;
  outcome.peakPixel = MapCellToPixel(peak.x, peak.y);

  cv::Mat picture(kPictureHeight, kPictureWidth, CV_8UC3, cv::Scalar(60, 60, 60));
  // A flat map has no source; its first cell would be marked as the peak.
  DrawMapDisplay(picture, silence || below ? cv::Mat() : map, settings.mapRangeDb, srp.PeakLevel(),
                 srp.method->levels);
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
  const bool written = WriteOfflinePicture(picture, OfflineOutputStem(settings, path, "_map"), out, reason);
  if (written) outcome.picture = out;
  // The map as data, in the same folder, under a temporary name until it is
  // whole.
  std::string mapData;
  if (settings.mapData) {
    MapDataFile data;
    std::string why;
    const double t = static_cast<double>(input.blockStart + kSrpBlockFrames) / input.rate;
    const std::string inputStem = OfflineOutputStem(settings, path, "");
    const std::string dataStem = inputStem + "_maps";
    std::string dataPath = dataStem + ".csv";
    bool done = OpenMapData(data, PartialStem(inputStem), why);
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
  // What the picture shows: no map for silence or a quiet block, else the
  // peak.
  char shown[256];
  if (silence) {
    std::snprintf(shown, sizeof shown, "level %.1f dBFS%s%s, no sound (every sample is 0)", level, band.c_str(),
                  method.c_str());
  } else if (below) {
    std::snprintf(shown, sizeof shown, "level %.1f dBFS below the threshold %g dBFS%s%s, no map drawn", level,
                  settings.threshold, band.c_str(), method.c_str());
  } else {
    const cv::Point pixel = MapCellToPixel(peak.x, peak.y);
    std::snprintf(shown, sizeof shown, "level %.1f dBFS%s%s, peak cell (%d, %d) = pixel (%d, %d)", level,
                  band.c_str(), method.c_str(), peak.x, peak.y, pixel.x, pixel.y);
  }
  if (!written) {
    std::snprintf(line, sizeof line, "offline %s: %s, picture not written: %s (%s)", path.c_str(), shown,
                  out.c_str(), reason.c_str());
    return fail(line);
  }
  LogPrint("offline %s: %s, saved %s%s", path.c_str(), shown, out.c_str(), mapData.c_str());
  return 0;
}

int RunOfflineAnalysis(const std::string& path, const OfflineSettings& settings) {
  OfflineOutcome outcome;
  return AnalyseOfflineFile(path, settings, outcome);
}
