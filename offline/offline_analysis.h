#pragma once
// Offline analysis of a recording: a standard sound file with 16 channels
// (WAV, RF64, W64, FLAC, CAF ...) at its own rate, or raw little-endian
// float32, 16 interleaved channels, no header, taken to be 48 kHz
// (offline/offline_input.h reads both).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "export/clip_side.h"
#include "imaging/array_geometry.h"
#include "imaging/frequency_band.h"
#include "imaging/map_method.h"
#include "imaging/srp.h"
#include "offline/offline_input.h"

// How a recording is read and analysed.
struct OfflineSettings {
  bool raw = false;                // read as raw float32 even with a header
  FrequencyBand band = kFullBand;  // the beamformer's band
  bool bandGiven = false;          // band chosen by the user, over a saved clip's own
  int mapRangeDb = 0;              // 0: the peak-normalised map; 3 ... 20: the dB display of that range
  // The map method and its settings; each one given by the user holds over
  // a saved clip's own.
  const MapMethod* method = &kMapMethods[0];
  bool methodGiven = false;
  double averageSeconds = kDefaultAverageSeconds;
  bool averageGiven = false;
  int exponent = kDefaultExponent;
  bool exponentGiven = false;
  bool mapData = false;            // also write the maps as <input stem>_maps.csv
  std::string outFolder;           // where the outputs go; "" for the logs folder
  bool thresholdGiven = false;     // maps whose block is below the threshold are not drawn
  double threshold = -55.0;        // dBFS
  int hop = 1024;                  // the video's audio frames from one map to the next
  int windowFrames = 0;            // the video's window: 0 the block's Hann, else its newest frames
};

// Sets srp's map method, average and exponent from the settings, or from a
// saved clip's side file where it names them and the user gave none.
void ChooseMapMethod(Srp& srp, const OfflineSettings& settings, const ClipSide& side);

// Analyses the 2,048-frame block around the loudest sample, writes the map
// over a dark-grey picture as <input stem>_map.png (or _map_2.png ...) in
// the output folder and logs one summary line; a recording of digital
// silence, and with a threshold given a block below it, get the plain
// picture and a line that says so, and samples beyond full scale are counted
// in a line of their own. Returns 0 once the summary is logged and the
// picture written, 1 when the file cannot be opened, is no sound file or
// holds fewer than 2,048 frames.
// Requires: LogOpen. Main thread.
// A sound file with another channel count than 16, a rate outside 16,000 to
// 192,000 Hz, a damaged or cut-off file and a band outside 100 Hz to half
// the rate end with 1 as well; the default band is cut at half the rate of
// a recording slower than 20,000 Hz. A "<base>_16ch.wav" file of a saved clip with
// its "<base>.json" side file is analysed at the clip's own block, mirror and
// flip, so that it gives the clip's map. A band other than the full one is
// named in the summary line. The picture names the file and the block's
// time, level, band and map method along its top (DrawMapCaption), and
// shows the map as a dB display with its colour bar when settings.mapRangeDb
// is above 0.
int RunOfflineAnalysis(const std::string& path, const OfflineSettings& settings = OfflineSettings());

// The first frame of the analysed 2,048-frame block: 1,024 frames before the
// first frame that holds the largest absolute sample, kept within the
// recording. Requires: scan.frames >= 2,048.
std::uint64_t OfflineBlockStart(const OfflineScan& scan);
// The same for a recording held in memory. Requires: frames >= 2,048 and
// samples.size() >= 16 frames.
std::size_t OfflineBlockStart(const std::vector<float>& samples, std::size_t frames);

// The frames of leadSeconds at rate in whole 1,024-frame hops, at most
// those before blockStart.
std::uint64_t OfflineLeadFrames(double leadSeconds, int rate, std::uint64_t blockStart);

// What the analysis of one file found: for the batch's table.
struct OfflineOutcome {
  int rate = 0;                  // 0 when the file could not be read
  std::uint64_t frames = 0;
  std::uint64_t loudestFrame = 0;
  double level = 0.0;            // dBFS of the analysed block
  bool silence = false;
  bool belowThreshold = false;   // a threshold was given and the block's level is below it
  cv::Point peakCell{-1, -1};
  cv::Point peakPixel{-1, -1};
  std::string picture;           // the written picture, "" when none
  std::string error;             // the failure's log line, "" on success
  bool interrupted = false;      // not analysed: a stop request came first
};

// RunOfflineAnalysis of one file, with what it found in outcome. Any thread:
// several files may be analysed at once (each with its own beamformer; the
// log and the picture names are safe to share).
int AnalyseOfflineFile(const std::string& path, const OfflineSettings& settings,
                       OfflineOutcome& outcome);

// The analysed block of a recording, and what was found on the way.
struct OfflineBlock {
  OfflineScan scan;              // the first pass over the whole recording
  int rate = 48000;
  bool soundFile = false;        // read through the sound file library
  bool fromSide = false;         // the block and orientation come from a clip's side file
  std::uint64_t blockStart = 0;  // first frame of the analysed block
  std::uint64_t leadFrames = 0;  // frames read before it
  std::vector<float> samples;    // the lead and the block, non-finite samples as 0
  bool mirror = false;
  bool flip = false;
  double focalPixels = kFocalLengthPixels;  // the lens of a clip's map (--fov)
  bool bandFromSide = false;  // the band of a clip's map (key B, --band)
  FrequencyBand band = kFullBand;
};

// Opens any offline input (raw float32 when raw) and reads it in two passes
// through a fixed buffer, whatever its size: the first scans it whole, the
// second reads the 2,048 frames of the block into block.samples, preceded by
// up to leadSeconds of the recording before it in whole 1,024-frame hops (an
// averaging map method's history). The block is the one around the loudest
// sample, or the one a sound file's side file (ReadClipSide(path), read by
// the caller) names when it lies within the recording. Returns 0, or 1 with
// the log line that says why in `problem` (offline/offline_input.h); a read
// error part-way through a raw file ends the recording there (with a line in
// `warning`).
int ReadOfflineBlock(const std::string& path, const ClipSide& side, bool raw, double leadSeconds,
                     OfflineBlock& block, std::string& problem, std::string& warning);

// Where every offline output goes: settings.outFolder, or the logs folder.
std::string OfflineOutputFolder(const OfflineSettings& settings);

// The output path without its extension for an input: the output folder,
// the input's file name without its extension, then `suffix`
// ("<out>/burst_map" for "in/burst.raw" and "_map").
std::string OfflineOutputStem(const OfflineSettings& settings, const std::string& input,
                              const std::string& suffix);
