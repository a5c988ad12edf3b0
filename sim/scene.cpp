#include "sim/scene.h"

#include <cmath>

#include "diag/log.h"
#include "diag/platform.h"

namespace {

SceneSource MakeSource(int column, int row, double distance, double focalPixels) {
  SceneSource s;
  s.cellColumn = column;
  s.cellRow = row;
  s.pixelX = 20 * column + 10;
  s.pixelY = 20 * row + 10;
  s.distance = distance;
  s.direction = CellDirection(column, row, focalPixels);
  return s;
}

// Set before the scene is built, read once when it is built.
double sceneFocalPixels = kFocalLengthPixels;

// The scene is never freed: the virtual devices' threads may read it until
// the very end of the process.
Scene* BuiltScene() {
  static Scene* const scene = [] {
    Scene* s = new Scene;
    s->truth = SceneLayout(sceneFocalPixels);
    s->sound = MakeSceneSound(s->truth);
    s->pictures = MakeScenePictures(s->truth);
    return s;
  }();
  return scene;
}

// Runs once: the clock starts now, and the truth goes to the log.
const Scene* Start() {
  Scene* scene = BuiltScene();
  SceneTruth& t = scene->truth;
  t.startTime = NowSeconds();
  LogPrint("simulate: scene starts at %.6f s; knock at pixel (%d, %d) = cell (%d, %d), %.2f m, "
           "first at %.6f s (scene %.3f s), then every %.3f s, peak %.1f dBFS; fan at pixel "
           "(%d, %d) = cell (%d, %d), %.2f m, %.1f dBFS; noise %.1f dBFS; camera sequence %u at "
           "scene 0, one damaged frame in %d",
           t.startTime, t.knock.pixelX, t.knock.pixelY, t.knock.cellColumn, t.knock.cellRow,
           t.knock.distance, KnockEventTime(t, 0), t.firstKnock, t.knockPeriod, t.knockPeakLevel,
           t.fan.pixelX, t.fan.pixelY, t.fan.cellColumn, t.fan.cellRow, t.fan.distance, t.fanLevel,
           t.noiseLevel, static_cast<unsigned>(t.firstSequence), t.damagedPeriod);
  return scene;
}

}  // namespace

SceneTruth SceneLayout(double focalPixels) {
  SceneTruth t;
  t.startTime = 0.0;
  // The box stands on a table left of the centre, 3 m away; the fan is up
  // on the right, 2 m away.
  t.knock = MakeSource(12, 19, 3.0, focalPixels);
  t.fan = MakeSource(30, 8, 2.0, focalPixels);
  // The live program's automation presses T 3 s after its loop starts, which
  // is up to a few seconds after the scene starts (the camera's set-up comes
  // in between, slow under the sanitizers). The first knock comes well after
  // that: a knock before it would put the loop into replay, where T does
  // nothing. The sound trigger's hold-off is 2 s.
  t.firstKnock = 8.0;
  t.knockPeriod = 4.0;
  t.knockPeakLevel = -9.0;
  // Below -45 dBFS, so that the fan alone never passes the trigger's
  // threshold + 10 dB, even against the trigger's start-up background; above
  // -55 dBFS, so that the live map shows it.
  t.fanLevel = -50.5;
  t.noiseLevel = -70.0;
  t.firstSequence = kSceneFirstSequence;
  t.damagedPeriod = 500;
  return t;
}

void SetSceneFocalLength(double focalPixels) { sceneFocalPixels = focalPixels; }

void PrepareScene() { BuiltScene(); }

// Only the pictures are read: Start writes the truth, not them.
std::uint32_t SceneFrameBytes() {
  const std::uint32_t most = BuiltScene()->pictures.mostFrameBytes;
  return (most + 4095) / 4096 * 4096;  // a round buffer size
}

const Scene& StartScene() {
  // Everything written by Start happens before any caller reads the scene.
  static const Scene* const scene = Start();
  return *scene;
}

const SceneTruth& SimulatedSceneTruth() { return StartScene().truth; }

double KnockEventTime(const SceneTruth& truth, int j) {
  return truth.startTime + truth.firstKnock + j * truth.knockPeriod;
}

double KnockArrivalTime(const SceneTruth& truth, int j) {
  return KnockEventTime(truth, j) + truth.knock.distance / kSpeedOfSound;
}

double SceneFrameTime(const SceneTruth& truth, std::int64_t frame) {
  return truth.startTime + static_cast<double>(frame) / kSceneFramesPerSecond;
}

std::int64_t SceneFrameOfSequence(const SceneTruth& truth, std::uint16_t sequence, double nearTime) {
  const double estimate = (nearTime - truth.startTime) * kSceneFramesPerSecond;
  const std::int64_t offset = (sequence - truth.firstSequence) & 0xFFFF;  // frame mod 65,536
  // The frame n = offset + 65,536 w nearest to the estimate.
  const double w = std::round((estimate - static_cast<double>(offset)) / 65536.0);
  return offset + static_cast<std::int64_t>(w) * 65536;
}
