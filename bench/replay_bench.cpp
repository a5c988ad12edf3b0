// The replay's two costs on the main thread: composing one replay frame with
// the heat map (target at most 4 ms), and assembling a clip at 48 kHz with
// 1,000 camera frames of 120,000 bytes (target at most 40 ms).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "audio/audio_capture.h"
#include "bench_camera.h"
#include "camera/camera.h"
#include "imaging/srp.h"
#include "replay/clip_assembly.h"
#include "replay/map_track.h"
#include "replay/replay_view.h"
#include "sim/tone_source.h"

namespace {

// Sends standard output (where every log line goes) to /dev/null while it
// lives, so that the timed loop's log lines neither cost a terminal's time
// nor bury the results.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved = dup(1);
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) {
      dup2(fileno(null), 1);
      std::fclose(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved >= 0) {
      dup2(saved, 1);
      close(saved);
    }
  }

 private:
  int saved = -1;
};

void BM_ComposeReplayWithMap(benchmark::State& state) {
  Clip clip;
  clip.valid = true;
  clip.map.create(30, 40, CV_32FC1);
  for (int r = 0; r < 30; ++r) {
    for (int c = 0; c < 40; ++c) {
      clip.map.at<float>(r, c) =
          static_cast<float>(std::exp(-((c - 30) * (c - 30) + (r - 20) * (r - 20)) / 18.0));
    }
  }
  clip.peakX = 610;
  clip.peakY = 410;
  clip.frameTimes.assign(1000, 0.0);
  clip.waveMin.resize(800);
  clip.waveMax.resize(800);
  for (int k = 0; k < 800; ++k) {
    clip.waveMax[static_cast<std::size_t>(k)] = static_cast<float>(std::exp(-std::abs(k - 400) / 40.0));
    clip.waveMin[static_cast<std::size_t>(k)] = -clip.waveMax[static_cast<std::size_t>(k)];
  }
  cv::Mat picture(600, 800, CV_8UC1);
  cv::randu(picture, 0, 255);
  cv::Mat canvas(760, 800, CV_8UC3);
  for (auto _ : state) {
    ComposeReplay(canvas, picture, clip, 0.002, "REPLAY 1/10",
                  "frame 503 / 1007   video offset +0 ms   sound -12.3 dBFS",
                  "Space: pause  Left/Right: 1 ms  1-5: speed (1x 1/10 1/30 1/100 1/1000)  S: save "
                  "video  N/Enter: next recording  , .: offset",
                  false);
    benchmark::DoNotOptimize(canvas.data);
  }
}
BENCHMARK(BM_ComposeReplayWithMap)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every map of a clip's map per frame: 1,001 maps of 512-frame windows over
// the clip's second at 48 kHz (target: at most 0.3 s on the two cores), with
// each map method.
void BM_MapTrackOfAClip(benchmark::State& state) {
  Clip clip;
  clip.sampleRate = 48000;
  clip.method = &kMapMethods[state.range(0)];
  const int frames = 48000 + 2 * 2048 + 2 * 2048;
  const ToneSource source = MakeToneSource(5, 128, 300.0, 12000.0, 0.1);
  const Direction u = CellDirection(27, 9);
  clip.audio16.resize(static_cast<std::size_t>(frames) * 16);
  for (int n = 0; n < frames; ++n) {
    for (int k = 0; k < 16; ++k) {
      clip.audio16[static_cast<std::size_t>(n) * 16 + static_cast<std::size_t>(k)] =
          static_cast<float>(ToneSourceValue(source, n / 48000.0 - MicDelaySeconds(u, k)));
    }
  }
  clip.soundFrame = frames / 2;
  QuietStdout quiet;
  for (auto _ : state) {
    std::shared_ptr<ClipMapTrack> track = StartMapTrack(clip, 512);
    ContinueMapTrack(*track, clip, 1e9);
    benchmark::DoNotOptimize(track->maps.data());
  }
  state.SetLabel(clip.method->name);
}
BENCHMARK(BM_MapTrackOfAClip)->DenseRange(0, kMapMethodCount - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AssembleClip48k1000Frames(benchmark::State& state) {
  // Audio: a knock from map cell (30, 20) at frame 40,000 over a little
  // noise; as much as the live loop has when it assembles.
  constexpr std::int64_t kTrigger = 40000;
  AudioCapture audio;
  audio.sampleRate = 48000;
  {
    const ToneSource knock = MakeToneSource(3, 64, 300.0, 12000.0, 0.3);
    NoiseGenerator noise = MakeNoiseGenerator(9);
    const Direction from = CellDirection(30, 20);
    const std::int64_t frames = kTrigger + 24000 + 3008;
    std::vector<float> samples(static_cast<std::size_t>(frames) * 16);
    for (std::int64_t i = 0; i < frames; ++i) {
      for (int ch = 0; ch < 16; ++ch) {
        const double t = (i - kTrigger) / 48000.0 - MicDelaySeconds(from, ch);
        const double envelope = t >= 0.0 ? std::exp(-t / 0.01) : 0.0;
        samples[static_cast<std::size_t>(i * 16 + ch)] =
            static_cast<float>(envelope * ToneSourceValue(knock, t) + 0.001 * NextGaussian(noise));
      }
    }
    audio.ring.AppendPacket(samples.data(), static_cast<std::uint32_t>(frames), 16, false, 10.0);
  }
  Srp srp;
  Camera camera(bench::Library());
  {
    QuietStdout quiet;
    srp.Init(48000);
    if (!camera.Open(1000)) {
      state.SkipWithError("camera did not open");
      return;
    }
  }
  // 1,000 frames in the history, all within half a second of the sound.
  std::vector<std::uint8_t> frame(bench::kFrameBytes, 0x40);
  for (int s = 0; s < 1000; ++s) {
    frame[0] = static_cast<std::uint8_t>(s);
    PucTransferRecord record{frame.data(), bench::kFrameBytes, static_cast<std::uint16_t>(s), 0};
    Camera::OnXferData(&record, &camera);
  }
  {
    // The sound (near frame 40,000 of the audio, captured at 10 s +
    // 40,000 / 48,000 s) lies between camera frames 499 and 500.
    std::lock_guard<std::mutex> lock(camera.mutex);
    const double soundTime = 10.0 + kTrigger / 48000.0;
    for (std::size_t k = 0; k < camera.ringFill; ++k) {
      camera.ringTimes[k] = soundTime - 0.4995 + static_cast<double>(camera.ringSeqs[k]) / 1000.0;
    }
  }
  // The live loop keeps one clip, so from the second sound on its frame
  // buffers are there already; the first assembly allocates them (Arg 1).
  const bool firstClip = state.range(0) == 1;
  Clip clip;
  std::size_t frames = 0;
  {
    QuietStdout quiet;
    AssembleClip(clip, audio, srp, camera, true, kTrigger);  // the beamformer's threads start
    for (auto _ : state) {
      if (firstClip) {
        state.PauseTiming();
        clip = Clip();
        state.ResumeTiming();
      }
      AssembleClip(clip, audio, srp, camera, true, kTrigger);
      frames = clip.frames.size();
    }
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_AssembleClip48k1000Frames)
    ->ArgName("first_clip")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
