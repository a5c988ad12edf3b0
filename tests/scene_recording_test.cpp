// Recordings of known scenes: each microphone hears each path with the
// delay and gain the geometry gives, to a small fraction of a sample, the
// sensor noise sits where it is asked to, and sources that should not be
// related are not.
#include "sim/scene_recording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;
constexpr int kChannels = kSrpChannels;

std::vector<float> Make(const SceneRecordingSpec& spec) {
  std::vector<float> frames;
  std::string reason;
  EXPECT_TRUE(MakeSceneRecording(spec, frames, reason)) << reason;
  return frames;
}

std::size_t Frames(const std::vector<float>& rec) { return rec.size() / kChannels; }

double ChannelRms(const std::vector<float>& rec, int k) {
  double sum = 0.0;
  for (std::size_t n = 0; n < Frames(rec); ++n)
    sum += static_cast<double>(rec[n * kChannels + k]) * rec[n * kChannels + k];
  return std::sqrt(sum / static_cast<double>(Frames(rec)));
}

// Where a test puts its source: a map cell's plane wave or a point.
struct Placement {
  const char* name;
  bool isPoint;
  int column;
  int row;
  ScenePoint point;
  bool floor;
};

const Placement kPlacements[] = {
    {"top left cell", false, 0, 0, {}, false},
    {"bottom right cell", false, 39, 29, {}, false},
    {"cell 26,11", false, 26, 11, {}, false},
    {"point 2 m straight ahead", true, 0, 0, {0.0, 0.0, 2.0}, false},
    {"point up left, 3 m", true, 0, 0, {-0.6, -0.4, 2.9}, false},
    {"point down right, 1.9 m", true, 0, 0, {0.5, 0.3, 1.8}, false},
    {"point over the floor", true, 0, 0, {0.3, -0.2, 2.5}, true},
};

SceneRecordingSpec SpecFor(const Placement& p, SceneSignal signal, double seconds) {
  SceneRecordingSpec spec;
  spec.seconds = seconds;
  spec.sensorNoise = false;
  spec.floorReflection = p.floor;
  RecordedSource s;
  s.signal = signal;
  s.seed = 7;
  s.isPoint = p.isPoint;
  s.direction = CellDirection(p.column, p.row);
  s.position = p.point;
  spec.sources.push_back(s);
  return spec;
}

struct Arrival {
  double delay;  // s
  double gain;
};

// The paths to microphone k as the geometry gives them, written out from
// the physics rather than taken from the code under test.
std::vector<Arrival> ExpectedArrivals(const Placement& p, const SceneRecordingSpec& spec, int k) {
  const double mx = kMicPositions[k].x;
  const double my = kMicPositions[k].y;
  if (!p.isPoint) {
    const Direction u = CellDirection(p.column, p.row);
    return {{-(u.x * mx + u.y * my) / 343.0, 1.0}};
  }
  const ScenePoint& s = p.point;
  const double centre = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
  const double direct = std::sqrt((s.x - mx) * (s.x - mx) + (s.y - my) * (s.y - my) + s.z * s.z);
  std::vector<Arrival> paths = {{direct / 343.0, centre / direct}};
  if (p.floor) {
    const double imageY = 2.0 * spec.floorBelow - s.y;
    const double image = std::sqrt((s.x - mx) * (s.x - mx) + (imageY - my) * (imageY - my) + s.z * s.z);
    paths.push_back({image / 343.0, spec.reflectionFactor * centre / image});
  }
  return paths;
}

// A 3 kHz tone over a whole number of periods: its amplitude and phase at
// microphone k, as A sin(wt + phase).
void TonePhase(const std::vector<float>& rec, int k, double& amplitude, double& phase) {
  const double w = 2.0 * kPi * 3000.0 / kRate;
  double a = 0.0;
  double b = 0.0;
  for (std::size_t n = 0; n < Frames(rec); ++n) {
    a += rec[n * kChannels + k] * std::sin(w * static_cast<double>(n));
    b += rec[n * kChannels + k] * std::cos(w * static_cast<double>(n));
  }
  a *= 2.0 / static_cast<double>(Frames(rec));
  b *= 2.0 / static_cast<double>(Frames(rec));
  amplitude = std::hypot(a, b);
  phase = std::atan2(b, a);
}

TEST(SceneRecordingTest, ToneReachesEachMicrophoneWithItsDelayAndGain) {
  const double w = 2.0 * kPi * 3000.0;
  for (const Placement& p : kPlacements) {
    if (p.floor) continue;  // one path per microphone: its phase is its delay
    SCOPED_TRACE(p.name);
    const SceneRecordingSpec spec = SpecFor(p, SceneSignal::kTone, 1.0);
    const std::vector<float> rec = Make(spec);
    ASSERT_EQ(Frames(rec), static_cast<std::size_t>(kRate));
    for (int k = 0; k < kChannels; ++k) {
      const Arrival expected = ExpectedArrivals(p, spec, k)[0];
      double amplitude = 0.0;
      double phase = 0.0;
      TonePhase(rec, k, amplitude, phase);
      // The source's tone is sin(wt) at the source; k hears sin(w(t - delay)).
      const double offSamples = std::remainder(phase + w * expected.delay, 2.0 * kPi) / w * kRate;
      EXPECT_NEAR(offSamples, 0.0, 1e-4) << "microphone " << k;
      EXPECT_NEAR(amplitude / (spec.sourceRms * std::sqrt(2.0) * expected.gain), 1.0, 1e-4)
          << "microphone " << k;
    }
  }
}

// Band-limited interpolation of x at fractional sample position t, with a
// Blackman-windowed sinc of 48 zero crossings a side: an independent way to
// delay, good to about 1e-6 of a signal below 10 kHz at 48 kHz.
double Interpolate(const std::vector<float>& rec, int k, double t) {
  const int half = 48;
  const long base = static_cast<long>(std::floor(t));
  double sum = 0.0;
  for (long n = base - half + 1; n <= base + half; ++n) {
    const double x = t - static_cast<double>(n);
    const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
    const double v = x / half;
    const double window = 0.42 + 0.5 * std::cos(kPi * v) + 0.08 * std::cos(2.0 * kPi * v);
    sum += rec[static_cast<std::size_t>(n) * kChannels + k] * sinc * window;
  }
  return sum;
}

TEST(SceneRecordingTest, BroadbandSumsEachPathDelayedAndScaled) {
  // Straight ahead every microphone hears the source itself, undelayed: the
  // reference every other placement's microphones are built from.
  Placement ahead = kPlacements[0];
  SceneRecordingSpec referenceSpec = SpecFor(ahead, SceneSignal::kBroadband, 1.0);
  referenceSpec.sources[0].direction = Direction{0.0, 0.0, 1.0};
  const std::vector<float> reference = Make(referenceSpec);
  EXPECT_NEAR(ChannelRms(reference, 0) / referenceSpec.sourceRms, 1.0, 0.01);
  for (const Placement& p : kPlacements) {
    SCOPED_TRACE(p.name);
    const SceneRecordingSpec spec = SpecFor(p, SceneSignal::kBroadband, 1.0);
    const std::vector<float> rec = Make(spec);
    for (int k = 0; k < kChannels; ++k) {
      const std::vector<Arrival> paths = ExpectedArrivals(p, spec, k);
      double error = 0.0;
      double power = 0.0;
      for (std::size_t n = 4000; n + 1000 < Frames(rec); n += 5) {
        double expected = 0.0;
        for (const Arrival& a : paths) {
          expected += a.gain * Interpolate(reference, 0, static_cast<double>(n) - a.delay * kRate);
        }
        const double got = rec[n * kChannels + k];
        error += (got - expected) * (got - expected);
        power += expected * expected;
      }
      // 1e-4 of the signal is what a timing error of 1.5e-4 samples, or a
      // gain 1e-4 off, leaves.
      EXPECT_LT(std::sqrt(error / power), 1e-4) << "microphone " << k;
    }
  }
}

TEST(SceneRecordingTest, SensorNoiseIsIndependentAndItsDistanceBelowTheSource) {
  struct Case {
    const char* name;
    int placement;  // in kPlacements, -1 for no source
    double dbDown;
  };
  const Case cases[] = {
      {"plane wave, 30 dB", 2, 30.0},   {"plane wave, 20 dB", 0, 20.0}, {"plane wave, 45 dB", 1, 45.0},
      {"point source, 30 dB", 4, 30.0}, {"silence, 30 dB", -1, 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneRecordingSpec quiet =
        SpecFor(kPlacements[c.placement < 0 ? 0 : c.placement], SceneSignal::kBroadband, 1.0);
    if (c.placement < 0) quiet.sources.clear();
    SceneRecordingSpec noisy = quiet;
    noisy.sensorNoise = true;
    noisy.noiseDbDown = c.dbDown;
    const std::vector<float> clean = Make(quiet);
    const std::vector<float> rec = Make(noisy);
    ASSERT_EQ(rec.size(), clean.size());
    std::vector<float> noise(rec.size());
    for (std::size_t i = 0; i < rec.size(); ++i) noise[i] = rec[i] - clean[i];
    // The source's level at the array: what the microphones hear of it.
    double sourcePower = 0.0;
    for (int k = 0; k < kChannels; ++k)
      sourcePower += ChannelRms(clean, k) * ChannelRms(clean, k) / kChannels;
    const double sourceLevel = c.placement < 0 ? quiet.sourceRms : std::sqrt(sourcePower);
    if (c.placement < 0) {
      EXPECT_EQ(ChannelRms(clean, 0), 0.0);
    } else {
      EXPECT_NEAR(20.0 * std::log10(sourceLevel / quiet.sourceRms), 0.0, 0.1);
    }
    for (int k = 0; k < kChannels; ++k) {
      EXPECT_NEAR(20.0 * std::log10(sourceLevel / ChannelRms(noise, k)), c.dbDown, 0.5) << "microphone " << k;
    }
    // Neighbours' noise and the source's sound share nothing.
    for (int k = 0; k + 1 < kChannels; ++k) {
      double cross = 0.0;
      double withSource = 0.0;
      for (std::size_t n = 0; n < Frames(rec); ++n) {
        cross += static_cast<double>(noise[n * kChannels + k]) * noise[n * kChannels + k + 1];
        withSource += static_cast<double>(noise[n * kChannels + k]) * clean[n * kChannels + k];
      }
      const double frames = static_cast<double>(Frames(rec));
      EXPECT_LT(std::fabs(cross / frames) / (ChannelRms(noise, k) * ChannelRms(noise, k + 1)), 0.02);
      if (c.placement >= 0) {
        EXPECT_LT(std::fabs(withSource / frames) / (ChannelRms(noise, k) * ChannelRms(clean, k)), 0.02);
      }
    }
  }
}

TEST(SceneRecordingTest, SourcesOfNearbySeedsAreIncoherent) {
  // The tool seeds its two sources n and n + 1; any two seeds must do.
  const std::uint32_t pairs[][2] = {{2, 3}, {2, 4}, {7, 9}, {1, 5}};
  for (const auto& seeds : pairs) {
    SCOPED_TRACE(::testing::Message() << "seeds " << seeds[0] << " and " << seeds[1]);
    std::vector<float> alone[2];
    for (int s = 0; s < 2; ++s) {
      SceneRecordingSpec spec = SpecFor(kPlacements[0], SceneSignal::kBroadband, 1.0);
      spec.sources[0].seed = seeds[s];
      spec.sources[0].direction = CellDirection(10 + 20 * s, 15);
      alone[s] = Make(spec);
    }
    const double norm =
        ChannelRms(alone[0], 0) * ChannelRms(alone[1], 0) * static_cast<double>(Frames(alone[0]) - 200);
    double worst = 0.0;
    for (int lag = -100; lag <= 100; ++lag) {
      double sum = 0.0;
      for (std::size_t n = 100; n + 100 < Frames(alone[0]); ++n) {
        sum += static_cast<double>(alone[0][n * kChannels]) * alone[1][(n + lag) * kChannels];
      }
      worst = std::max(worst, std::fabs(sum) / norm);
    }
    EXPECT_LT(worst, 0.05);  // chance reaches about 0.03 over these lags
  }
}

TEST(SceneRecordingTest, SoundsAreLoopedOrPlayedOnceAtTheSourceLevel) {
  // A quarter second of a rising chirp at the recording's rate, straight
  // ahead, so that each microphone hears exactly the scaled sound.
  std::vector<float> sound(12000);
  for (std::size_t i = 0; i < sound.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    sound[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * (1000.0 * t + 8000.0 * t * t)));
  }
  double soundRms = 0.0;
  for (float v : sound) soundRms += static_cast<double>(v) * v;
  soundRms = std::sqrt(soundRms / static_cast<double>(sound.size()));
  for (bool loop : {true, false}) {
    SCOPED_TRACE(loop ? "looped" : "once");
    SceneRecordingSpec spec = SpecFor(kPlacements[0], SceneSignal::kSamples, 1.0);
    spec.sources[0].direction = Direction{0.0, 0.0, 1.0};
    spec.sources[0].samples = sound;
    spec.sources[0].samplesRate = kRate;
    spec.sources[0].loop = loop;
    const std::vector<float> rec = Make(spec);
    const double scale = spec.sourceRms / soundRms;
    double worst = 0.0;
    for (std::size_t n = 0; n < Frames(rec); ++n) {
      const double expected = loop || n < sound.size() ? scale * sound[n % sound.size()] : 0.0;
      worst = std::max(worst, std::fabs(rec[n * kChannels + 5] - expected));
    }
    EXPECT_LT(worst, 1e-4 * spec.sourceRms);
  }
}

TEST(SceneRecordingTest, NearestCellOfAPoint) {
  struct Case {
    const char* name;
    ScenePoint point;
    SceneCell cell;
    double maxDegreesOff;
  };
  const Direction d = CellDirection(26, 11);
  const Direction corner = CellDirection(0, 29);
  const Case cases[] = {
      {"on cell 26,11, 2.5 m", {2.5 * d.x, 2.5 * d.y, 2.5 * d.z}, {26, 11}, 1e-6},
      {"on the bottom left cell, 1.8 m", {1.8 * corner.x, 1.8 * corner.y, 1.8 * corner.z}, {0, 29}, 1e-6},
      // A cell is 0.94 degrees wide: 0.3 of one to the right stays in it.
      {"beside cell 26,11", {2.5 * d.x + 0.3 * 2.5 * 0.0165, 2.5 * d.y, 2.5 * d.z}, {26, 11}, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double off = -1.0;
    const SceneCell got = NearestCell(DirectionOf(c.point), &off);
    EXPECT_EQ(got.column, c.cell.column);
    EXPECT_EQ(got.row, c.cell.row);
    EXPECT_LE(off, c.maxDegreesOff);
    EXPECT_GE(off, 0.0);
  }
  // Far outside the picture: an edge cell, and the caller can tell.
  double off = 0.0;
  EXPECT_EQ(NearestCell(DirectionOf(ScenePoint{3.0, -0.1, 2.0}), &off).column, kMapColumns - 1);
  EXPECT_GT(off, 30.0);
}

TEST(SceneRecordingTest, RefusesWhatCannotBeMade) {
  struct Case {
    const char* name;
    void (*change)(SceneRecordingSpec&);
  };
  const Case cases[] = {
      {"no length", [](SceneRecordingSpec& s) { s.seconds = 0.0; }},
      {"rate too low", [](SceneRecordingSpec& s) { s.sampleRate = 1000; }},
      {"point behind the array",
       [](SceneRecordingSpec& s) {
         s.sources[0].isPoint = true;
         s.sources[0].position = {0.0, 0.0, -2.0};
       }},
      {"point 40 m away",
       [](SceneRecordingSpec& s) {
         s.sources[0].isPoint = true;
         s.sources[0].position = {0.0, 0.0, 40.0};
       }},
      {"point below the floor",
       [](SceneRecordingSpec& s) {
         s.floorReflection = true;
         s.sources[0].isPoint = true;
         s.sources[0].position = {0.0, 1.5, 2.0};
       }},
      {"no samples", [](SceneRecordingSpec& s) { s.sources[0].signal = SceneSignal::kSamples; }},
      {"silent samples",
       [](SceneRecordingSpec& s) {
         s.sources[0].signal = SceneSignal::kSamples;
         s.sources[0].samples.assign(1000, 0.0f);
       }},
      {"far too long", [](SceneRecordingSpec& s) { s.seconds = 3600.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneRecordingSpec spec = SpecFor(kPlacements[2], SceneSignal::kTone, 0.5);
    c.change(spec);
    std::vector<float> frames(5, 1.0f);
    std::string reason;
    EXPECT_FALSE(MakeSceneRecording(spec, frames, reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(frames.empty());
  }
}

}  // namespace
