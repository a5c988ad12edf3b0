#pragma once
// One captured sound event: the camera frames around it, its map and level,
// a one-second mono excerpt and the timeline's waveform summary.
//
// Thread safety: the live loop's clip belongs to the main thread; a save job
// works on its own copy (frames and lists are duplicated; the map's cells may
// be shared, since nothing writes into a clip's map after assembly).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "imaging/array_geometry.h"
#include "imaging/frequency_band.h"
#include "imaging/map_method.h"

struct ClipMapTrack;  // replay/map_track.h

struct Clip {
  bool valid = false;                          // assembled at least once
  std::vector<std::vector<std::uint8_t>> frames;  // raw transfer data, ascending time
  std::vector<double> frameTimes;              // s relative to the sound, one per frame
  std::vector<float> waveMin;                  // 800 timeline columns, -1..0
  std::vector<float> waveMax;                  // 800 timeline columns, 0..1
  cv::Mat map;                                 // 30 x 40 CV_32FC1 map of the sound
  int peakX = 0;                               // picture pixel of the map's peak cell
  int peakY = 0;
  double level = -120.0;                       // dBFS of the analysis block
  FrequencyBand band;                          // the band the map was made over
  // How the map was made, and the level of its peak direction (dBFS).
  const MapMethod* method = &kMapMethods[0];
  double averageSeconds = kDefaultAverageSeconds;
  int exponent = kDefaultExponent;
  double peakLevel = -120.0;
  std::vector<float> audio;                    // mono excerpt centred on the sound
  int sampleRate = 48000;
  // The whole audio window the clip was assembled from, 16 interleaved
  // channels in microphone order, and where in it the sound and the map's
  // block lie (frames from its start); the map was made with mirror and flip
  // as given.
  std::vector<float> audio16;
  std::int64_t soundFrame = 0;
  std::int64_t mapBlockStart = 0;
  bool mirror = false;
  bool flip = false;
  double focalPixels = kFocalLengthPixels;     // the lens the map was made for (--fov)
  std::string stamp;                           // "YYYYMMDD_HHMMSS" of the assembly
  // The sources as a saved video's caption names them ("virtual camera
  // 1,000 fps + virtual UMA-16"), set by the live loop; "" names them from
  // the camera alone.
  std::string source;
  // The replay's maps: the one map above (the default), or a map per camera
  // frame from the track (made while the replay runs; complete before a save
  // job gets a copy), drawn where its window's level is at or above
  // mapThreshold.
  bool mapPerFrame = false;
  std::shared_ptr<ClipMapTrack> track;
  double mapThreshold = -55.0;
  int replayWindowFrames = 512;  // the track's window, for the side file
};
