#pragma once
// The command-line settings. ParseOptions fills the one process-wide record
// before any other thread starts; afterwards it is read without a lock. Only
// `threshold` changes later (keys + and -, on the main thread).

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/frequency_band.h"
#include "imaging/map_method.h"
#include "picture/picture_source_spec.h"

struct Options {
  bool fullscreen = false;
  std::uint32_t shutter = 1000;  // 1/shutter s
  double threshold = -55.0;      // dBFS
  bool thresholdGiven = false;   // --threshold on the command line (offline draws no map below it)
  double runSeconds = 0.0;       // 0 or less: no automatic stop
  bool autoSaveTest = false;
  bool demoKnock = false;        // --demo-knock: the demo's run, see UsageText
  bool saveAll = false;          // --save-all: every sound's clip is saved without a key
  std::string offlinePath;       // empty: live mode; else the first of offlinePaths
  std::vector<std::string> offlinePaths;  // --offline FILE...: every file or folder given
  bool video = false;            // --video: the offline map over time as a video
  std::string picturePath;       // --picture PNG: the offline video's background
  bool raw = false;              // --raw: the offline file is raw float32 whatever its start
  std::string outFolder;         // --out DIR: the folder of every offline output ("" the logs folder)
  double pictureGain = 1.5;      // picture brightening; no option changes it
  bool simulate = false;         // virtual devices instead of the hardware
  FrequencyBand band;            // --band LO-HI: the beamformer's band at start
  bool bandGiven = false;        // --band was on the command line
  bool help = false;             // --help or -h: print the usage and end
  PictureSourceSpec camera;      // --camera: gbe2 (default), webcam[:N], video:PATH
  bool cameraGiven = false;      // --camera named; with --simulate it replaces the virtual camera
  double fov = 0.0;              // --fov DEG; 0: the camera's own (GbE-2's lens, 60 otherwise)
  double cameraLatencyMs = -1.0; // --camera-latency MS; below 0: the source's default
  // --method NAME: the map method at start (key K cycles them live).
  const MapMethod* method = &kMapMethods[0];
  bool methodGiven = false;
  double averageSeconds = kDefaultAverageSeconds;  // --average SECONDS
  bool averageGiven = false;
  int exponent = kDefaultExponent;                 // --exponent N
  bool exponentGiven = false;
  bool mapData = false;          // --map-data: with --offline, the maps as a CSV file too
  bool replayMapPerFrame = false;  // --replay-maps frame (one: the default)
  int replayWindow = 512;          // --replay-window FRAMES: the map per frame's window
  bool replayWindowGiven = false;
  int hop = 1024;                  // --hop FRAMES: the offline video's frames per map
  int mapRangeDb = 0;              // --db-range N: offline, the dB display of N dB (0: off)
};

extern Options TheOptions;

// Resets TheOptions to its defaults and reads argv[1..argc-1] into it.
// Returns false, with what is wrong in *problem (when given) and TheOptions
// at its defaults, for an unknown argument, a missing value, a value that is
// really the next option ("--..."), a number that is not wholly a finite
// number, a shutter that is not a whole number from 0 to 4294967295, a
// threshold outside -240 .. 240 dBFS, a field of view outside 1 .. 170
// degrees, a camera latency
// outside 0 .. 10,000 ms, a --camera that names no source, a --method that
// names no map method, an --average outside 0.02 .. 60 s, an --exponent that
// is not a whole number from 1 to 64, --map-data or --out without --offline, a
// --replay-maps other than one or frame, a --replay-window that is not a
// whole number from 256 to 2,048, or a --hop that is not a whole number from
// 1 to 2,048 (or without --video), or a --db-range that is not one of the
// live dB display's ranges (3, 6, 10, 20) or comes without --offline. A
// later option overrides an earlier one.
bool ParseOptions(int argc, const char* const* argv, std::string* problem = nullptr);

// The usage text printed for --help.
const char* UsageText();
