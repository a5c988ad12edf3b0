#pragma once
// 16-channel recordings of scenes whose truth is known, for measuring how
// well a map method finds sources: plane waves from map cells, and point
// sources a few metres away with the floor's reflection, plus independent
// sensor noise at a chosen distance below the source.
//
// Every path reaches microphone k with its exact delay, fractional part
// included: the whole signal is delayed in the frequency domain, where a
// delay is a phase ramp, so the 10 kHz end of the band is as right as the
// low end. Sound files are read by the caller (the sound file library is
// not part of the OpenCV-free build); their samples come in here.
//
// Thread safety: pure functions of their arguments; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/array_geometry.h"

enum class SceneSignal {
  kBroadband,  // white noise band-limited to 800-10,000 Hz, like a fan's rush
  kHum,        // 1,200 Hz and its harmonics 2.4 to 6 kHz at falling levels
  kTone,       // a steady 3 kHz sine
  kSamples,    // the source's own mono samples, looped or played once
};

// A position in metres: x right, y down in the picture, z into the scene,
// the array's centre at the origin and its face in the plane z = 0.
struct ScenePoint {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct RecordedSource {
  SceneSignal signal = SceneSignal::kBroadband;
  // A plane wave from `direction` (a unit vector towards the source), or,
  // with isPoint, a spherical wave from `position`: each microphone hears it
  // distance / 343 s late, with amplitude falling as 1 / distance.
  bool isPoint = false;
  Direction direction = CellDirection(20, 15);
  ScenePoint position;
  std::uint32_t seed = 1;  // the broadband noise and the hum's phases
  // kSamples: a mono sound at samplesRate, resampled to the recording's
  // rate. It starts at the source at t = 0; loop repeats it to the end,
  // otherwise silence follows it.
  std::vector<float> samples;
  int samplesRate = 48000;
  bool loop = true;
};

struct SceneRecordingSpec {
  int sampleRate = 48000;
  double seconds = 4.0;
  std::vector<RecordedSource> sources;  // none: silence, sensor noise only
  // The root mean square of each source's direct sound at the array's
  // centre (full scale 1.0); for kSamples, that of the sound while it
  // plays, whatever its own level.
  double sourceRms = 0.1;
  // White noise on every microphone, independent of the others, noiseDbDown
  // below sourceRms (also when there is no source).
  bool sensorNoise = true;
  double noiseDbDown = 30.0;
  std::uint32_t noiseSeed = 1;
  // Point sources only: a floor at y = floorBelow mirrors each source; its
  // image sounds with reflectionFactor times the amplitude its distance
  // gives.
  bool floorReflection = false;
  double floorBelow = 1.2;
  double reflectionFactor = 0.7;
};

// Makes the recording: seconds * sampleRate frames of 16 interleaved floats
// in microphone order. False with the reason in `reason` when the spec
// cannot be made (a rate or length out of range, a point source not in
// front of the array, below the floor or farther than 34 m, an empty or
// silent sound).
bool MakeSceneRecording(const SceneRecordingSpec& spec, std::vector<float>& frames, std::string& reason);

struct SceneCell {
  int column = 0;
  int row = 0;
};

// The unit direction of a point from the array's centre. Requires: the
// point is not the origin.
Direction DirectionOf(const ScenePoint& p);

// The map cell whose direction (CellDirection) is nearest to u, and in
// degreesOff, when given, the angle between them: large for a direction
// outside the picture.
SceneCell NearestCell(const Direction& u, double* degreesOff = nullptr);
