#pragma once
// The simulated scene behind --simulate: a box that is knocked every few
// seconds, a fan that runs all the time and a little noise on every
// microphone, seen by a virtual 16-microphone array and a virtual 1,000 fps
// camera. Everything is a fixed function of scene time (seconds since the
// scene started), so the scene is the same on every run, and the truth below
// tells tests where and when each sound was made.
//
// Clocks: scene time 0 is NowSeconds() == startTime. Audio sample m of the
// scene is captured at startTime + m / 48,000 and camera frame n (sequence
// number (kSceneFirstSequence + n) mod 65,536) at startTime + n / 1,000.
//
// Thread safety: the scene is built once (PrepareScene or StartScene, from
// any thread), started once (StartScene) and never changed afterwards; every
// thread may read what StartScene returns without a lock.

#include <cstdint>

#include "imaging/array_geometry.h"
#include "sim/scene_picture.h"
#include "sim/scene_sound.h"

constexpr int kSceneSampleRate = 48000;
constexpr int kSceneFramesPerSecond = 1000;
// Sequence number of camera frame 0; it wraps to 0 at frame 5,000 (5 s).
constexpr std::uint16_t kSceneFirstSequence = 65536 - 5000;

// A sound source: where it is in the picture and the map, how far away.
struct SceneSource {
  int pixelX = 0;      // picture pixel (800 x 600) of the source
  int pixelY = 0;
  int cellColumn = 0;  // the map cell whose centre is that pixel
  int cellRow = 0;
  double distance = 0.0;  // metres from the array (sound takes distance / 343 s)
  Direction direction{0.0, 0.0, 1.0};  // unit direction of the pinhole model
};

// The scene's ground truth. Scene times are seconds after startTime.
struct SceneTruth {
  double startTime = 0.0;  // NowSeconds of scene time 0; 0 in SceneLayout()
  SceneSource knock;       // the knocked box: impulsive sounds
  SceneSource fan;         // the fan: continuous sound
  double firstKnock = 0.0;   // scene time of the first knock at the box, seconds
  double knockPeriod = 0.0;  // seconds from one knock to the next, for ever
  double knockPeakLevel = 0.0;  // dBFS: peak sample magnitude of a knock at the array
  double fanLevel = 0.0;        // dBFS: mean square of the fan over the 16 channels
  double noiseLevel = 0.0;      // dBFS: independent noise on each microphone
  std::uint16_t firstSequence = kSceneFirstSequence;  // sequence number of frame 0
  int damagedPeriod = 0;        // one damaged camera frame in every damagedPeriod
};

// The scene's layout with startTime 0: what every run has in common, its
// directions through a camera of the given focal length (pixels). Pure;
// any thread.
SceneTruth SceneLayout(double focalPixels = kFocalLengthPixels);

// The focal length of the virtual camera, whose picture the scene's sources
// are placed in (the GbE-2's by default). Main thread, before anything
// builds or starts the scene; later calls change nothing.
void SetSceneFocalLength(double focalPixels);

// The scene with its sound and pictures made ready. Written once, by the
// first StartScene (and PrepareScene), before any caller can see it; read
// without a lock by every thread afterwards.
struct Scene {
  SceneTruth truth;
  SceneSound sound;
  ScenePictures pictures;
};

// Builds the scene's sound and pictures (about a quarter of a second), once,
// without starting its clock. Any thread.
void PrepareScene();

// The virtual camera's transfer size: room for the longest code of a camera
// frame, rounded up to a multiple of 4,096 bytes (8,192 for this scene);
// prepares the scene if needed. Any thread.
std::uint32_t SceneFrameBytes();

// Starts the scene on the first call: builds it if PrepareScene has not, sets
// its start to NowSeconds() and logs one line that starts with "simulate:"
// and gives the truth. Later calls return the same running scene. The
// virtual devices call it when they begin to deliver (the array's
// BeginSession, the camera's PUC_BeginXferData), so both share one start.
// Any thread.
const Scene& StartScene();

// The truth of the running scene; starts the scene on the first call. Any
// thread.
const SceneTruth& SimulatedSceneTruth();

// NowSeconds of knock number j (0, 1, 2, ...) at the box, and of its arrival
// at the array's centre, distance / 343 s later.
double KnockEventTime(const SceneTruth& truth, int j);
double KnockArrivalTime(const SceneTruth& truth, int j);

// NowSeconds at which camera frame n is captured.
double SceneFrameTime(const SceneTruth& truth, std::int64_t frame);

// The scene frame that carries sequence number `sequence` and was captured
// nearest to NowSeconds `nearTime` (a receive time will do: it lies within a
// few milliseconds of the capture).
std::int64_t SceneFrameOfSequence(const SceneTruth& truth, std::uint16_t sequence, double nearTime);
