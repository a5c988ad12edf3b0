#pragma once
// Offline analysis of a recording: a standard sound file with 16 channels
// (WAV, RF64, W64, FLAC, CAF ...) at its own rate, or raw little-endian
// float32, 16 interleaved channels, no header, taken to be 48 kHz.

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
  bool mapData = false;            // also write the maps as <picture or video stem>_maps.csv
  int hop = 1024;                  // the video's audio frames from one map to the next
  int windowFrames = 0;            // the video's window: 0 the block's Hann, else its newest frames
};

// Sets srp's map method, average and exponent from the settings, or from a
// saved clip's side file where it names them and the user gave none.
void ChooseMapMethod(Srp& srp, const OfflineSettings& settings, const ClipSide& side);

// Analyses the 2,048-frame block around the loudest sample, writes the map
// over a dark-grey picture as logs/offline_<stamp>.png and logs one summary
// line; a recording of digital silence gets the plain picture and a line
// that says there is no sound, and samples beyond full scale are counted in
// a line of their own. Returns 0 once the summary is logged (whether or not the picture was
// written), 1 when the file cannot be opened or holds fewer than 2,048 frames.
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

// What the first pass over a recording found. Samples that are not finite
// numbers count as 0 there and in the analysed block.
struct OfflineScan {
  std::uint64_t frames = 0;         // whole frames scanned
  std::uint32_t loudestBits = 0;    // bits of the largest finite |sample| (0: digital silence)
  std::uint64_t loudestFrame = 0;   // the first frame that holds it
  std::uint64_t overFullScale = 0;  // finite samples with |x| > 1
  std::uint64_t notFinite = 0;      // NaN and infinities
};

// Scans `frames` whole frames (16 floats each, as their bit patterns) that
// follow those already scanned: a recording may be scanned in pieces of any
// size with the same result.
void ScanFrames(OfflineScan& scan, const std::uint32_t* sampleBits, std::size_t frames);

// The first frame of the analysed 2,048-frame block: 1,024 frames before the
// first frame that holds the largest absolute sample, kept within the
// recording. Requires: scan.frames >= 2,048.
std::uint64_t OfflineBlockStart(const OfflineScan& scan);
// The same for a recording held in memory. Requires: frames >= 2,048 and
// samples.size() >= 16 frames.
std::size_t OfflineBlockStart(const std::vector<float>& samples, std::size_t frames);

// Reads the recording in two passes through a fixed buffer of 256 KB,
// whatever its size: the first finds the loudest frame and the counts, the
// second reads the 2,048 frames of the block into `block` (32,768 floats,
// non-finite samples as 0), preceded by up to leadSeconds of the recording
// before it in whole 1,024-frame hops (*leadFrames says how many frames;
// an averaging map method's history). Returns 0, or 1 with the log line that says why
// in `problem`: the file cannot be opened (with the system's reason), is not
// a regular file, holds fewer than 2,048 frames, or cannot be read back.
// A read error part-way through the first pass ends the recording there
// (with a line in `warning`).
int ReadOfflineBlock(const std::string& path, OfflineScan& scan, std::vector<float>& block,
                     std::string& problem, std::string& warning, double leadSeconds = 0.0,
                     std::uint64_t* leadFrames = nullptr);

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

// What ReadOfflineInput found beside the samples.
struct OfflineInput {
  int rate = 48000;
  bool soundFile = false;   // read through the sound file library
  bool fromSide = false;    // the block and orientation come from a clip's side file
  std::uint64_t blockStart = 0;  // first frame of the analysed block
  std::uint64_t leadFrames = 0;  // frames read before it
  bool mirror = false;
  bool flip = false;
  double focalPixels = kFocalLengthPixels;  // the lens of a clip's map (--fov)
  bool bandFromSide = false;  // the band of a clip's map (key B, --band)
  FrequencyBand band = kFullBand;
};

// ReadOfflineBlock for any offline input: a file with a recognised sound
// file header (unless settings.raw) is read through the sound file library,
// any other as raw float32. Same results and problems as ReadOfflineBlock,
// and for sound files also the channel count, the rate and damage. A sound
// file's block is the one its side file (ReadClipSide(path), read by the
// caller) names, when it names one within the recording.
int ReadOfflineInput(const std::string& path, const ClipSide& side, bool raw, OfflineScan& scan,
                     std::vector<float>& block, OfflineInput& input, std::string& problem,
                     std::string& warning, double leadSeconds = 0.0);
