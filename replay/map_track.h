#pragma once
// The maps of a clip along its audio, for the replay's map per camera frame:
// one map per millisecond of audio time across the clip's second, each from
// the window of the clip's 16-channel audio that ends at that moment, so that
// the frame shown at a moment has the map of the sound that had reached the
// array by then (the A/V offset moves frames against moments, and so maps
// with the audio). Made a few at a time (ContinueMapTrack), so that the
// replay starts at once and shows the nearest map made so far.
//
// Thread safety: made and read by the main thread; once complete it never
// changes again and may be shared with a save job's copy of the clip.

#include <memory>
#include <vector>

#include "imaging/srp.h"

struct Clip;

constexpr int kDefaultReplayWindowFrames = 512;
constexpr int kMinReplayWindowFrames = 256;
constexpr int kMaxReplayWindowFrames = 2048;

struct ClipMapTrack {
  double firstTime = 0.0;  // s from the sound: the moment of map 0
  double step = 0.001;     // s from one map's moment to the next
  int count = 0;
  int windowFrames = kDefaultReplayWindowFrames;
  std::vector<float> maps;        // count x 1,200, each peak-normalised
  std::vector<float> levels;      // dBFS of each map's window
  std::vector<float> peakLevels;  // dBFS of each map's peak direction
  int madeCount = 0;              // maps 0 .. madeCount - 1 are made
  double seconds = 0.0;           // spent making them
  Srp srp;                        // the clip's beamformer with the short window; let go when complete
};

// A track of the clip's maps (its audio, rate, band, mirror, flip, lens and
// map method; an averaging method maps each window alone) with windows of
// windowFrames; none made yet. Null when the clip has no audio.
std::shared_ptr<ClipMapTrack> StartMapTrack(const Clip& clip, int windowFrames);

// Makes maps in time order until `seconds` have passed (at least one) or all
// are made; true once the track is complete. A complete track is left as it
// is.
bool ContinueMapTrack(ClipMapTrack& track, const Clip& clip, double seconds);

inline bool MapTrackComplete(const ClipMapTrack& track) { return track.madeCount == track.count; }

// The made map nearest to moment t (s from the sound), the later one on a
// tie; -1 when none is made yet.
int NearestTrackMap(const ClipMapTrack& track, double t);

// Whether map i's level is at or above threshold and its peak lies on cell
// (column, row).
bool TrackMapOnCell(const ClipMapTrack& track, int i, int column, int row, double threshold);

// The first map, in time order, whose peak lies on cell (column, row) and
// whose level is at or above threshold; -1 when there is none.
int FirstTrackMapAt(const ClipMapTrack& track, int column, int row, double threshold);
