// The replay's map per frame: maps along a clip's audio whose window ends
// at their moment, so that a sound shows on its cell from the moment it
// reaches the array, not before.
#include "replay/map_track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "replay/clip.h"
#include "sim/tone_source.h"

namespace {

constexpr int kRate = 48000;

// A clip's audio window (1 s and the margins) of quiet noise on every
// microphone and, from `arrival` s after the clip's sound frame, a click
// from cell (column, row): a 5 ms burst of broadband sound.
Clip ClickClip(int column, int row, double arrival, const MapMethod* method = &kMapMethods[0]) {
  Clip clip;
  clip.sampleRate = kRate;
  clip.method = method;
  const int frames = kRate + 4 * 2048;
  clip.soundFrame = frames / 2;
  clip.audio16.resize(static_cast<std::size_t>(frames) * kSrpChannels);
  const ToneSource click = MakeToneSource(3, 150, 1000.0, 9000.0, 0.3);
  NoiseGenerator noise = MakeNoiseGenerator(5);
  const Direction u = CellDirection(column, row);
  for (int n = 0; n < frames; ++n) {
    for (int k = 0; k < kSrpChannels; ++k) {
      // Seconds since the click reached this microphone.
      const double t = static_cast<double>(n - clip.soundFrame) / kRate - arrival - MicDelaySeconds(u, k);
      const double envelope = t >= 0.0 && t < 0.005 ? 1.0 : 0.0;
      clip.audio16[static_cast<std::size_t>(n) * kSrpChannels + static_cast<std::size_t>(k)] =
          static_cast<float>(envelope * ToneSourceValue(click, t) + 0.0005 * NextGaussian(noise));
    }
  }
  return clip;
}

// The threshold between the noise (about -66 dBFS) and the click.
constexpr double kThreshold = -45.0;

TEST(MapTrackTest, TheClickLightsItsCellJustAfterItArrives) {
  struct Case {
    int column;
    int row;
    double arrival;  // s from the clip's sound frame
    int window;
  };
  const Case cases[] = {{30, 8, 0.0, 512}, {6, 24, -0.0127, 512}, {20, 15, 0.0031, 256}, {12, 19, 0.0, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    const Clip clip = ClickClip(c.column, c.row, c.arrival);
    std::shared_ptr<ClipMapTrack> track = StartMapTrack(clip, c.window);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->count, 1001);
    EXPECT_TRUE(ContinueMapTrack(*track, clip, 1e9));
    const int first = FirstTrackMapAt(*track, c.column, c.row, kThreshold);
    ASSERT_GE(first, 0);
    const double lit = track->firstTime + first * track->step;
    // Not before the click reaches the array, and within 1.5 ms after: the
    // window ends at the map's moment, with a short taper.
    EXPECT_GE(lit, c.arrival);
    EXPECT_LE(lit, c.arrival + 0.0015);
    // Before the click the windows hold only noise, below the threshold.
    for (int i = 0; i < first; ++i) {
      if (track->firstTime + i * track->step < c.arrival - 0.0005) {
        ASSERT_LT(track->levels[static_cast<std::size_t>(i)], kThreshold) << i;
      }
    }
    // A window that still holds the click keeps it on its cell.
    const int inside = first + std::max(1, c.window / 48 / 2);
    const float* m = track->maps.data() + static_cast<std::size_t>(inside) * kMapCells;
    EXPECT_EQ(std::max_element(m, m + kMapCells) - m, c.row * kMapColumns + c.column);
  }
}

TEST(MapTrackTest, NearestMadeMapWhileTheyAreMade) {
  const Clip clip = ClickClip(30, 8, 0.0);
  std::shared_ptr<ClipMapTrack> track = StartMapTrack(clip, 512);
  EXPECT_EQ(NearestTrackMap(*track, 0.0), -1);
  // A tiny budget makes at least one map, in time order from the start.
  EXPECT_FALSE(ContinueMapTrack(*track, clip, 0.0));
  EXPECT_GE(track->madeCount, 1);
  const int made = track->madeCount;
  EXPECT_EQ(NearestTrackMap(*track, 0.4), made - 1);
  EXPECT_EQ(NearestTrackMap(*track, -0.5), 0);
  ContinueMapTrack(*track, clip, 1e9);
  EXPECT_TRUE(MapTrackComplete(*track));
  // Moments round to the nearest millisecond, within the clip's second.
  EXPECT_EQ(NearestTrackMap(*track, 0.0), 500);
  EXPECT_EQ(NearestTrackMap(*track, 0.0016), 502);
  EXPECT_EQ(NearestTrackMap(*track, -0.9), 0);
  EXPECT_EQ(NearestTrackMap(*track, 0.9), 1000);
  // A clip without audio has no track.
  Clip empty;
  EXPECT_EQ(StartMapTrack(empty, 512), nullptr);
}

// The averaging methods map each window alone: the click shows on its cell
// with them too.
TEST(MapTrackTest, AveragingMethodsMapEachWindowAlone) {
  for (const char* name : {"steady", "functional"}) {
    SCOPED_TRACE(name);
    const Clip clip = ClickClip(30, 8, 0.0, FindMapMethod(name));
    std::shared_ptr<ClipMapTrack> track = StartMapTrack(clip, 512);
    ASSERT_NE(track, nullptr);
    ContinueMapTrack(*track, clip, 1e9);
    const int first = FirstTrackMapAt(*track, 30, 8, kThreshold);
    ASSERT_GE(first, 0);
    const double lit = track->firstTime + first * track->step;
    EXPECT_GE(lit, 0.0);
    EXPECT_LE(lit, 0.0015);
  }
}

}  // namespace
