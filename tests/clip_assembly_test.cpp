#include "replay/clip_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_capture.h"
#include "camera/camera.h"
#include "diag/platform.h"
#include "imaging/array_geometry.h"
#include "imaging/srp.h"
#include "sim/tone_source.h"
#include "support/scripted_puc.h"
#include "support/stdout_capture.h"

namespace {

using Strings = std::vector<std::string>;

constexpr int kChannels = 16;
constexpr std::int64_t kTrigger = 40000;
// What the live loop waits for before it assembles: half a second and 3,008
// frames after the trigger.
constexpr std::int64_t kTotal48k = kTrigger + 24000 + 3008;

// Audio for the ring: frames of 16 interleaved channels, silent unless set.
struct Signal {
  explicit Signal(std::int64_t frames) : samples(static_cast<std::size_t>(frames) * kChannels) {}
  std::int64_t Frames() const { return static_cast<std::int64_t>(samples.size()) / kChannels; }
  // Sets every channel of frame index to v: the mono signal is then v.
  void Set(std::int64_t index, float v) {
    for (int ch = 0; ch < kChannels; ++ch) At(index, ch) = v;
  }
  float& At(std::int64_t index, int ch) {
    return samples[static_cast<std::size_t>(index) * kChannels + static_cast<std::size_t>(ch)];
  }
  std::vector<float> samples;
};

// Appends the signal in two packets, the second starting at frame `split`
// and captured at `anchorTime`: frame `split` is then the ring's anchor.
void Feed(AudioRing& ring, const Signal& signal, std::int64_t split, double anchorTime) {
  ring.AppendPacket(signal.samples.data(), static_cast<std::uint32_t>(split), kChannels, false,
                    anchorTime - static_cast<double>(split) / 48000.0);
  ring.AppendPacket(signal.samples.data() + split * kChannels,
                    static_cast<std::uint32_t>(signal.Frames() - split), kChannels, false, anchorTime);
}

// One camera frame of 64 bytes whose first four bytes hold its unwrapped
// sequence number, so that a clip frame can be traced back to it.
void Receive(Camera& camera, std::int64_t sequence) {
  std::uint8_t data[64] = {};
  const std::uint32_t s = static_cast<std::uint32_t>(sequence);
  std::memcpy(data, &s, sizeof s);
  PucTransferRecord record{data, sizeof data, static_cast<std::uint16_t>(sequence & 0xFFFF), 0};
  Camera::OnXferData(&record, &camera);
}

std::uint32_t FrameSequence(const std::vector<std::uint8_t>& frame) {
  std::uint32_t s = 0;
  std::memcpy(&s, frame.data(), sizeof s);
  return s;
}

// Places every history slot exactly on the frame time model: receive time =
// sequence / 1000 plus a transfer delay, the least of which is 0, so the
// frame time base is 0 and frame s lies at s / 1000 s.
void PlaceHistory(Camera& camera) {
  std::lock_guard<std::mutex> lock(camera.mutex);
  for (std::size_t k = 0; k < camera.ringFill; ++k) {
    const double delay = (k % 7) * 0.0003;  // 0 .. 1.8 ms of jitter
    camera.ringTimes[k] = static_cast<double>(camera.ringSeqs[k]) / 1000.0 + delay;
  }
}

// The number between "sound at sample " and " (" of the assembly's line.
long long SoundSampleOf(const Strings& messages) {
  for (const std::string& m : messages) {
    const std::string head = "replay: sound at sample ";
    if (m.compare(0, head.size(), head) == 0) return std::stoll(m.substr(head.size()));
  }
  return -1;
}

// "YYYYMMDD_HHMMSS".
bool IsFileStamp(const std::string& stamp) {
  if (stamp.size() != 15 || stamp[8] != '_') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
  }
  return true;
}

// The fields of the assembly's log line; `whole` is true when the line is
// exactly what its format gives for them.
struct AssemblyLine {
  long long sample = -1;
  double level = 0.0;
  int peakX = 0;
  int peakY = 0;
  std::size_t frames = 0;
  double first = 0.0;
  double last = 0.0;
  bool whole = false;
};

AssemblyLine ParseAssemblyLine(const std::string& line) {
  const char* format =
      "replay: sound at sample %lld (%.1f dBFS, peak pixel (%d, %d)), %zu frames from %.3f to "
      "%.3f s";
  AssemblyLine a;
  if (std::sscanf(line.c_str(),
                  "replay: sound at sample %lld (%lf dBFS, peak pixel (%d, %d)), %zu frames from %lf "
                  "to %lf s",
                  &a.sample, &a.level, &a.peakX, &a.peakY, &a.frames, &a.first, &a.last) != 7) {
    return a;
  }
  char again[256];
  std::snprintf(again, sizeof again, format, a.sample, a.level, a.peakX, a.peakY, a.frames, a.first,
                a.last);
  a.whole = line == again;
  return a;
}

class ClipAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // OpenCV's parallel loops run on TBB here, whose synchronisation
    // ThreadSanitizer does not see: every beamformer call would be reported
    // as a race. One thread keeps the reports to our own code.
    cv::setNumThreads(1);
#endif
    ResetScriptedPuc();
    audio.sampleRate = 48000;
    StdoutCapture quiet;
    srp.Init(48000);
    ASSERT_TRUE(camera.Open(1000));
  }
  void TearDown() override { ResetScriptedPuc(); }

  Strings Assemble(Clip& clip, std::int64_t trigger, bool cameraOk = true) {
    StdoutCapture capture;
    AssembleClip(clip, audio, srp, camera, cameraOk, trigger);
    return capture.Messages();
  }

  AudioCapture audio;
  Srp srp;
  Camera camera{ScriptedPucLibrary()};
};

TEST_F(ClipAssemblyTest, PeakSearchRangeAndTies) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, float>> clicks;  // offset from the trigger, value
    std::int64_t peak;                                   // expected, offset from the trigger
  };
  const Case cases[] = {
      {"first index of the range", {{-240, 1.0f}, {0, 0.5f}}, -240},
      {"just before the range", {{-241, 1.0f}, {10, 0.5f}}, 10},
      {"last index of the range", {{959, -1.0f}, {0, 0.5f}}, 959},
      {"just after the range", {{960, 1.0f}, {-5, 0.5f}}, -5},
      {"equal magnitudes: the earlier", {{100, 0.5f}, {50, -0.5f}}, 50},
      {"silence keeps the trigger point", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioCapture fresh;
    fresh.sampleRate = 48000;
    Signal signal(kTotal48k);
    for (auto [offset, value] : c.clicks) signal.Set(kTrigger + offset, value);
    Feed(fresh.ring, signal, 1000, 5.0);
    Clip clip;
    StdoutCapture capture;
    AssembleClip(clip, fresh, srp, camera, false, kTrigger);
    EXPECT_EQ(SoundSampleOf(capture.Messages()), kTrigger + c.peak);
    // The excerpt is centred on the peak sample, whatever lies around it.
    ASSERT_EQ(clip.audio.size(), 48000u);
    float peakValue = 0.0f;
    for (auto [offset, value] : c.clicks) {
      if (offset == c.peak) peakValue = value;
    }
    EXPECT_NEAR(clip.audio[24000], peakValue, 1e-4f);
  }
}

TEST_F(ClipAssemblyTest, MonoExcerptAndSixtySampleColumnsAt48kHz) {
  Signal signal(kTotal48k);
  // The sound: channel k holds k / 8, so the mono sample is their mean,
  // 0.9375; a 16-fold sum taken as the mono value would read 15.
  for (int ch = 0; ch < kChannels; ++ch) signal.At(kTrigger, ch) = ch / 8.0f;
  // Excerpt sample 600 opens column 10; sample 1259 closes column 20.
  const std::int64_t lo = kTrigger - 24000;
  signal.Set(lo + 600, 0.75f);
  signal.Set(lo + 20 * 60 + 59, -0.375f);
  // Outside the excerpt but inside the window: louder than the sound, and
  // it brings the window's mean to exactly 0, so the values stay exact.
  signal.Set(kTrigger - 25000, -(0.9375f + 0.75f - 0.375f));
  Feed(audio.ring, signal, 1000, 5.0);

  Clip clip;
  Assemble(clip, kTrigger, false);
  ASSERT_EQ(clip.audio.size(), 48000u);
  EXPECT_EQ(clip.sampleRate, 48000);
  EXPECT_EQ(clip.audio[24000], 0.9375f);
  EXPECT_EQ(clip.audio[600], 0.75f);
  EXPECT_EQ(clip.audio[1259], -0.375f);

  // norm is the excerpt's own peak, 0.9375; the louder sample outside it
  // does not count.
  ASSERT_EQ(clip.waveMin.size(), 800u);
  ASSERT_EQ(clip.waveMax.size(), 800u);
  EXPECT_EQ(clip.waveMax[400], 1.0f);
  EXPECT_EQ(clip.waveMax[10], 0.75f / 0.9375f);
  EXPECT_EQ(clip.waveMax[9], 0.0f);
  EXPECT_EQ(clip.waveMin[20], -0.375f / 0.9375f);
  EXPECT_EQ(clip.waveMin[21], 0.0f);
  for (std::size_t k = 0; k < 800; ++k) {
    if (k == 10 || k == 400 || k == 20) continue;
    EXPECT_EQ(clip.waveMax[k], 0.0f) << k;
    EXPECT_EQ(clip.waveMin[k], 0.0f) << k;
  }
}

TEST_F(ClipAssemblyTest, SilentWindowLosesItsOffset) {
  Signal signal(kTotal48k);
  std::fill(signal.samples.begin(), signal.samples.end(), 0.25f);
  Feed(audio.ring, signal, 1000, 5.0);
  Clip clip;
  Strings log = Assemble(clip, kTrigger, false);
  EXPECT_EQ(SoundSampleOf(log), kTrigger);
  ASSERT_EQ(clip.audio.size(), 48000u);
  for (float a : clip.audio) ASSERT_EQ(a, 0.0f);
  for (std::size_t k = 0; k < 800; ++k) {
    ASSERT_EQ(clip.waveMin[k], 0.0f);
    ASSERT_EQ(clip.waveMax[k], 0.0f);
  }
  EXPECT_TRUE(clip.valid);
}

TEST_F(ClipAssemblyTest, OtherRatesShapeTheWindowAndTheColumns) {
  struct Case {
    int deviceRate;  // as the capture reports it
    int rate;        // what the clip uses
    std::size_t excerpt;
    std::int64_t column1Start;  // excerpt sample at which timeline column 1 begins
  };
  for (Case c : {Case{0, 48000, 48000, 60}, Case{44100, 44100, 44100, 55},
                 Case{-5, 48000, 48000, 60}}) {
    SCOPED_TRACE(c.deviceRate);
    AudioCapture capture;
    capture.sampleRate = c.deviceRate;
    const std::int64_t half = c.rate / 2;
    Signal signal(kTrigger + half + 3008);
    signal.Set(kTrigger, 1.0f);
    signal.Set(kTrigger - half + c.column1Start, 0.5f);
    signal.Set(kTrigger - half - 1000, -1.5f);  // zero mean, outside the excerpt
    Feed(capture.ring, signal, 1000, 5.0);
    Clip clip;
    StdoutCapture quiet;
    AssembleClip(clip, capture, srp, camera, false, kTrigger);
    EXPECT_EQ(clip.sampleRate, c.rate);
    ASSERT_EQ(clip.audio.size(), c.excerpt);
    EXPECT_EQ(clip.audio[static_cast<std::size_t>(half)], 1.0f);
    EXPECT_EQ(clip.waveMax[0], 0.0f);
    EXPECT_EQ(clip.waveMax[1], 0.5f);
  }
}

TEST_F(ClipAssemblyTest, MapIsTheSoundsBlockAloneAndTheLiveMapCarriesOn) {
  // A broadband plane wave from map cell (30, 20) over the search range and
  // every block that a peak in it can start.
  const Direction from = CellDirection(30, 20);
  const ToneSource source = MakeToneSource(11, 128, 300.0, 12000.0, 0.1);
  Signal signal(kTotal48k);
  for (std::int64_t i = kTrigger - 1024; i < kTrigger + 2560; ++i) {
    for (int ch = 0; ch < kChannels; ++ch) {
      signal.At(i, ch) = static_cast<float>(
          ToneSourceValue(source, static_cast<double>(i) / 48000.0 - MicDelaySeconds(from, ch)));
    }
  }
  Feed(audio.ring, signal, 1000, 5.0);

  // Whatever the live map holds must survive the assembly.
  for (std::size_t i = 0; i < srp.map.size(); ++i) srp.map[i] = static_cast<float>(i % 97) / 96.0f;
  const std::vector<float> live = srp.map;

  Clip clip;
  Strings log = Assemble(clip, kTrigger, false);
  const long long sound = SoundSampleOf(log);
  ASSERT_GE(sound, kTrigger - 240);
  ASSERT_LT(sound, kTrigger + 960);
  EXPECT_EQ(srp.map, live);

  // The map and level are those of the 2,048 frames from 512 before the
  // sound, with nothing of the old map blended in.
  Srp reference;
  {
    StdoutCapture quiet;
    reference.Init(48000);
  }
  std::vector<float> block(kSrpBlockFrames * kChannels);
  ASSERT_TRUE(audio.ring.CopyRange(sound - 512, kSrpBlockFrames, block.data()));
  const double level = reference.Process(block.data(), 0.0);
  EXPECT_EQ(clip.level, level);
  ASSERT_EQ(clip.map.rows, 30);
  ASSERT_EQ(clip.map.cols, 40);
  ASSERT_EQ(clip.map.type(), CV_32FC1);
  EXPECT_EQ(cv::norm(clip.map, reference.CopyMap(), cv::NORM_INF), 0.0);

  // The peak pixel is the centre of the source's cell.
  EXPECT_EQ(clip.peakX, 610);
  EXPECT_EQ(clip.peakY, 410);
  EXPECT_GT(clip.level, -30.0);

  // The clip keeps its whole 16-channel window, and where the sound and the
  // map's block lie in it: that block is the one above, sample for sample.
  ASSERT_EQ(clip.audio16.size() % kChannels, 0u);
  const std::int64_t windowFrames = static_cast<std::int64_t>(clip.audio16.size() / kChannels);
  std::vector<float> window(clip.audio16.size());
  ASSERT_TRUE(audio.ring.CopyRange(sound - clip.soundFrame, static_cast<int>(windowFrames), window.data()));
  EXPECT_EQ(clip.audio16, window);
  EXPECT_EQ(clip.mapBlockStart, clip.soundFrame - 512);
  EXPECT_TRUE(std::equal(block.begin(), block.end(),
                         clip.audio16.begin() + clip.mapBlockStart * kChannels));
  EXPECT_FALSE(clip.mirror);
  EXPECT_FALSE(clip.flip);
}

// A clip keeps the band its map was made over: the live beamformer's at
// the time of the sound, so the replay and the saved video can name it.
TEST_F(ClipAssemblyTest, ClipKeepsTheBandOfItsMap) {
  const Direction from = CellDirection(9, 4);
  const ToneSource source = MakeToneSource(12, 128, 300.0, 12000.0, 0.1);
  Signal signal(kTotal48k);
  for (std::int64_t i = kTrigger - 1024; i < kTrigger + 2560; ++i) {
    for (int ch = 0; ch < kChannels; ++ch) {
      signal.At(i, ch) = static_cast<float>(
          ToneSourceValue(source, static_cast<double>(i) / 48000.0 - MicDelaySeconds(from, ch)));
    }
  }
  Feed(audio.ring, signal, 1000, 5.0);
  const FrequencyBand band{2000, 5000};
  Srp reference;
  {
    StdoutCapture quiet;
    srp.band = band;
    srp.Init(48000);
    reference.band = band;
    reference.Init(48000);
  }

  Clip clip;
  const long long sound = SoundSampleOf(Assemble(clip, kTrigger, false));
  EXPECT_EQ(clip.band.low, 2000);
  EXPECT_EQ(clip.band.high, 5000);
  std::vector<float> block(kSrpBlockFrames * kChannels);
  ASSERT_TRUE(audio.ring.CopyRange(sound - 512, kSrpBlockFrames, block.data()));
  reference.Process(block.data(), 0.0);
  EXPECT_EQ(cv::norm(clip.map, reference.CopyMap(), cv::NORM_INF), 0.0);
  EXPECT_EQ(clip.peakX, 190);
  EXPECT_EQ(clip.peakY, 90);
}

TEST_F(ClipAssemblyTest, FramesWithinHalfASecondAndThreeMilliseconds) {
  // Frames 0 .. 1,100 at s / 1000 s; the sound at frame `split` of the audio,
  // which is the anchor, so the sound lies exactly at the anchor's time.
  for (std::int64_t s = 0; s <= 1100; ++s) Receive(camera, s);
  PlaceHistory(camera);
  struct Case {
    double soundTime;
    std::uint32_t first;  // first and last sequence taken
    std::uint32_t last;
  };
  // At 0.503 s the frames at exactly -0.503 and +0.503 s are taken, the one
  // at +0.504 is not; at 0.504 s the frame at -0.504 s is left out.
  for (Case c : {Case{0.503, 0, 1006}, Case{0.504, 1, 1007}}) {
    SCOPED_TRACE(c.soundTime);
    AudioCapture capture;
    capture.sampleRate = 48000;
    Signal signal(kTotal48k);
    signal.Set(kTrigger, 1.0f);
    Feed(capture.ring, signal, kTrigger, c.soundTime);
    Clip clip;
    StdoutCapture log;
    AssembleClip(clip, capture, srp, camera, true, kTrigger);

    ASSERT_EQ(clip.frames.size(), c.last - c.first + 1);
    ASSERT_EQ(clip.frameTimes.size(), clip.frames.size());
    EXPECT_EQ(clip.frameTimes.front(), c.first / 1000.0 - c.soundTime);
    EXPECT_EQ(clip.frameTimes.back(), c.last / 1000.0 - c.soundTime);
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      ASSERT_EQ(FrameSequence(clip.frames[i]), c.first + i) << i;
      ASSERT_EQ(clip.frames[i].size(), 64u);
      if (i > 0) {
        ASSERT_NEAR(clip.frameTimes[i] - clip.frameTimes[i - 1], 0.001, 1e-9) << i;
      }
    }
    const Strings messages = log.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const AssemblyLine line = ParseAssemblyLine(messages[0]);
    EXPECT_TRUE(line.whole) << messages[0];
    EXPECT_EQ(line.sample, kTrigger);
    EXPECT_NEAR(line.level, clip.level, 0.05);
    EXPECT_EQ(line.frames, clip.frames.size());
    EXPECT_EQ(line.first, -0.503);
    EXPECT_EQ(line.last, 0.503);
  }
}

TEST_F(ClipAssemblyTest, WrappedHistoryComesOutInTimeOrderWithItsGaps) {
  // 3,000 frames through the 2,100 slots, from raw sequence 64,000 on, so
  // the raw numbers wrap at 65,536; frames 66,000 .. 66,002 are lost.
  for (std::int64_t s = 64000; s < 67000; ++s) {
    if (s >= 66000 && s <= 66002) continue;
    Receive(camera, s);
  }
  PlaceHistory(camera);
  {
    std::lock_guard<std::mutex> lock(camera.mutex);
    ASSERT_EQ(camera.ringFill, 2100u);
    ASSERT_NE(camera.ringWrite, 0u);  // the oldest slot is not slot 0
  }
  // The sound at 66.1003 s: frames 65,598 .. 66,603 less the three lost
  // ones, from both sides of the slot where the history wraps.
  Signal signal(kTotal48k);
  signal.Set(kTrigger, 1.0f);
  Feed(audio.ring, signal, kTrigger, 66.1003);
  Clip clip;
  Assemble(clip, kTrigger);

  ASSERT_EQ(clip.frames.size(), 1006u - 3u);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t s = 65598; s <= 66603; ++s) {
    if (s < 66000 || s > 66002) expected.push_back(s);
  }
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    ASSERT_EQ(FrameSequence(clip.frames[i]), expected[i]) << i;
    ASSERT_NEAR(clip.frameTimes[i], expected[i] / 1000.0 - 66.1003, 1e-9) << i;
    if (i > 0) {
      ASSERT_LT(clip.frameTimes[i - 1], clip.frameTimes[i]) << i;
    }
  }
}

TEST_F(ClipAssemblyTest, FramesArrivingMeanwhileKeepEachFrameWithItsTime) {
  // The camera delivers in real time, 1,000 frames a second with every 50th
  // damaged, while clips are assembled: each clip frame must come with its
  // own time. A frame's bytes all hold its sequence number's low byte, so
  // two neighbours' bytes differ by their distance in milliseconds.
  TheScript().threadFrames = 4000;
  TheScript().threadDamagedEvery = 50;
  {
    StdoutCapture quiet;
    ASSERT_TRUE(camera.Start());
  }
  ASSERT_TRUE(WaitForThreadDelivered(1300, 10.0));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A sound 0.6 s ago: its frames are in the history and stay there for
    // well over a second.
    AudioCapture capture;
    capture.sampleRate = 48000;
    Signal signal(kTotal48k);
    signal.Set(kTrigger, 1.0f);
    Feed(capture.ring, signal, kTrigger, NowSeconds() - 0.6);
    Clip clip;
    {
      StdoutCapture quiet;
      AssembleClip(clip, capture, srp, camera, true, kTrigger);
    }
    ASSERT_EQ(clip.frames.size(), clip.frameTimes.size());
    EXPECT_GT(clip.frames.size(), 900u);
    for (std::size_t i = 1; i < clip.frames.size(); ++i) {
      const double step = clip.frameTimes[i] - clip.frameTimes[i - 1];
      const int milliseconds = static_cast<int>(std::lround(step * 1000.0));
      ASSERT_NEAR(step, milliseconds / 1000.0, 1e-9) << i;
      ASSERT_GE(milliseconds, 1) << i;
      ASSERT_EQ((clip.frames[i][0] - clip.frames[i - 1][0] + 256) % 256, milliseconds % 256) << i;
      ASSERT_EQ(clip.frames[i].front(), clip.frames[i].back()) << i;
    }
    EXPECT_LE(std::fabs(clip.frameTimes.front()), 0.503);
    EXPECT_LE(std::fabs(clip.frameTimes.back()), 0.503);
  }
  StdoutCapture quiet;
  camera.Stop();
}

TEST_F(ClipAssemblyTest, WithoutCameraFramesTheRestIsAssembled) {
  Signal signal(kTotal48k);
  signal.Set(kTrigger, 1.0f);
  signal.Set(kTrigger - 25000, -1.0f);
  Feed(audio.ring, signal, kTrigger, 0.7);
  for (std::int64_t s = 0; s <= 1100; ++s) Receive(camera, s);
  PlaceHistory(camera);

  Camera unopened(ScriptedPucLibrary());  // its history has no slots
  Camera quiet(ScriptedPucLibrary());     // opened, but no frame came
  {
    StdoutCapture capture;
    ASSERT_TRUE(quiet.Open(1000));
  }
  struct Case {
    const char* what;
    Camera* camera;
    bool cameraOk;
  };
  for (Case c : {Case{"camera not available", &camera, false},
                 Case{"camera never opened", &unopened, true},
                 Case{"no frame arrived", &quiet, true}}) {
    SCOPED_TRACE(c.what);
    Clip clip;
    clip.frames.assign(3, std::vector<std::uint8_t>(64, 1));  // an older clip's frames
    clip.frameTimes = {-0.1, 0.0, 0.1};
    StdoutCapture capture;
    AssembleClip(clip, audio, srp, *c.camera, c.cameraOk, kTrigger);
    EXPECT_TRUE(clip.frames.empty());
    EXPECT_TRUE(clip.frameTimes.empty());
    EXPECT_EQ(clip.map.size(), cv::Size(40, 30));
    EXPECT_EQ(clip.waveMax.size(), 800u);
    EXPECT_EQ(clip.waveMax[400], 1.0f);
    EXPECT_EQ(clip.audio.size(), 48000u);
    EXPECT_GT(clip.level, -120.0);
    const Strings messages = capture.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const AssemblyLine line = ParseAssemblyLine(messages[0]);
    EXPECT_TRUE(line.whole) << messages[0];
    EXPECT_EQ(line.sample, 40000);
    EXPECT_EQ(line.peakX, clip.peakX);
    EXPECT_EQ(line.peakY, clip.peakY);
    EXPECT_NE(messages[0].find(", 0 frames from 0.000 to 0.000 s"), std::string::npos) << messages[0];
  }
}

TEST_F(ClipAssemblyTest, AudioNotAvailableLeavesTheEarlierClip) {
  Signal signal(kTotal48k);
  signal.Set(kTrigger, 1.0f);
  Feed(audio.ring, signal, 1000, 5.0);
  const std::int64_t total = audio.ring.TotalFrames();

  Clip earlier;
  earlier.valid = true;
  earlier.frames.assign(2, std::vector<std::uint8_t>(64, 7));
  earlier.frameTimes = {-0.25, 0.25};
  earlier.waveMin.assign(800, -0.5f);
  earlier.waveMax.assign(800, 0.5f);
  earlier.map = cv::Mat(30, 40, CV_32FC1, cv::Scalar(0.25));
  earlier.peakX = 30;
  earlier.peakY = 50;
  earlier.level = -42.0;
  earlier.audio.assign(48000, 0.125f);
  earlier.sampleRate = 44100;
  earlier.stamp = "20240105_090307";
  const std::vector<float> live = srp.map;

  struct Case {
    const char* what;
    std::int64_t trigger;
  };
  const Case cases[] = {
      {"window starts before the first frame", 26047},
      {"window not yet arrived", total - 24000 - 2047},
      {"window already overwritten", 0},  // set below, after more audio
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    if (c.trigger == 0) {
      Signal more(60000);
      AudioRing& ring = audio.ring;
      ring.AppendPacket(more.samples.data(), 60000, kChannels, false, 7.0);
      c.trigger = ring.TotalFrames() - 96000 + 26048 - 1;  // window begins one frame too early
    }
    Clip clip = earlier;
    const Strings messages = Assemble(clip, c.trigger);
    EXPECT_EQ(messages, Strings{"replay: audio is not available"});
    EXPECT_TRUE(clip.valid);
    EXPECT_EQ(clip.frames, earlier.frames);
    EXPECT_EQ(clip.frameTimes, earlier.frameTimes);
    EXPECT_EQ(clip.waveMin, earlier.waveMin);
    EXPECT_EQ(clip.waveMax, earlier.waveMax);
    EXPECT_EQ(clip.map.data, earlier.map.data);
    EXPECT_EQ(clip.peakX, 30);
    EXPECT_EQ(clip.peakY, 50);
    EXPECT_EQ(clip.level, -42.0);
    EXPECT_EQ(clip.audio, earlier.audio);
    EXPECT_EQ(clip.sampleRate, 44100);
    EXPECT_EQ(clip.stamp, "20240105_090307");
    EXPECT_EQ(srp.map, live);
  }
  // One frame later the overwritten window is whole again: the bounds above
  // are the ring's edges, not guesses.
  Clip clip;
  Assemble(clip, audio.ring.TotalFrames() - 96000 + 26048);
  EXPECT_TRUE(clip.valid);
}

TEST_F(ClipAssemblyTest, ACopyKeepsItsFramesMapAndStampWhenTheClipIsReplaced) {
  for (std::int64_t s = 0; s <= 1100; ++s) Receive(camera, s);
  PlaceHistory(camera);
  // The sound at 0.5503 s: frames 48 .. 1,053.
  Signal signal(kTotal48k);
  signal.Set(kTrigger, 1.0f);
  Feed(audio.ring, signal, kTrigger, 0.5503);

  Clip clip;
  Assemble(clip, kTrigger);
  ASSERT_EQ(clip.frames.size(), 1006u);
  EXPECT_EQ(FrameSequence(clip.frames.front()), 48u);
  EXPECT_TRUE(clip.valid);
  EXPECT_TRUE(IsFileStamp(clip.stamp));
  const LocalTime now = ReadLocalTime();
  char today[16];
  std::snprintf(today, sizeof today, "%04d%02d%02d", now.year, now.month, now.day);
  EXPECT_EQ(clip.stamp.substr(0, 8), today);  // (fails only across midnight)

  const Clip copy = clip;
  const cv::Mat copyMap = copy.map.clone();
  const std::string copyStamp = copy.stamp;

  // The next sound, 0.15 s later in the history and with another shape:
  // frames 198 .. 1,100. The live clip's frame buffers are reused for it.
  Signal next(kTotal48k);
  next.Set(kTrigger + 100, -1.0f);
  for (int ch = 0; ch < kChannels; ch += 2) next.At(kTrigger + 101, ch) = 0.5f;
  AudioCapture later;
  later.sampleRate = 48000;
  Feed(later.ring, next, kTrigger + 100, 0.7003);
  clip.stamp = "changed";
  {
    StdoutCapture quiet;
    AssembleClip(clip, later, srp, camera, true, kTrigger);
  }
  ASSERT_EQ(clip.frames.size(), 903u);
  EXPECT_EQ(FrameSequence(clip.frames.front()), 198u);
  EXPECT_TRUE(IsFileStamp(clip.stamp));

  ASSERT_EQ(copy.frames.size(), 1006u);
  for (std::size_t i = 0; i < copy.frames.size(); ++i) {
    ASSERT_EQ(FrameSequence(copy.frames[i]), 48u + i) << i;
  }
  EXPECT_EQ(cv::norm(copy.map, copyMap, cv::NORM_INF), 0.0);
  EXPECT_NE(copy.map.data, clip.map.data);
  EXPECT_GT(cv::norm(copy.map, clip.map, cv::NORM_INF), 0.0);
  EXPECT_EQ(copy.stamp, copyStamp);
}

}  // namespace
