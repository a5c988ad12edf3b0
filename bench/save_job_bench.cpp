// A save job's speed: decode (2 threads), brighten, compose and encode every
// frame of a 1,000-frame clip, plus its WAV. Target: the whole clip in at
// most 8 s on the development machine (125 frames per second). The decoder
// here is the benchmark camera's plain one; the virtual camera's costs more.
//
// The job composes (and converts to YUV) on a second thread while its own
// thread encodes, so its time is at best the encoder's: BM_Mpeg4WriterAlone
// gives that floor, our MPEG-4 writer encoding 1,000 ready YUV pictures of
// the same clip. BM_VideoWriterAlone is the video library's FFmpeg writer
// on the same canvases, which converts and encodes on one thread: the floor
// of a job that writes through it.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "bench_camera.h"
#include "camera/camera.h"
#include "export/mpeg4_writer.h"
#include "export/save_job.h"
#include "replay/clip.h"
#include "replay/map_track.h"
#include "replay/replay_view.h"

namespace {

std::shared_ptr<Clip> ThousandFrameClip() {
  auto clip = std::make_shared<Clip>();
  clip->valid = true;
  for (int i = 0; i < 1000; ++i) {
    clip->frames.emplace_back(bench::kFrameBytes, static_cast<std::uint8_t>(i));
    clip->frameTimes.push_back(-0.4995 + i / 1000.0);
  }
  clip->map.create(30, 40, CV_32FC1);
  for (int r = 0; r < 30; ++r) {
    for (int c = 0; c < 40; ++c) {
      clip->map.at<float>(r, c) =
          static_cast<float>(std::exp(-((c - 30) * (c - 30) + (r - 20) * (r - 20)) / 18.0));
    }
  }
  clip->peakX = 610;
  clip->peakY = 410;
  clip->waveMin.resize(800);
  clip->waveMax.resize(800);
  for (int k = 0; k < 800; ++k) {
    clip->waveMax[static_cast<std::size_t>(k)] =
        static_cast<float>(std::exp(-std::abs(k - 400) / 40.0));
    clip->waveMin[static_cast<std::size_t>(k)] = -clip->waveMax[static_cast<std::size_t>(k)];
  }
  for (int n = 0; n < 48000; ++n) {
    clip->audio.push_back(static_cast<float>(std::sin(n * 0.05) * std::exp(-std::abs(n - 24000) / 2000.0)));
  }
  clip->sampleRate = 48000;
  clip->stamp = "20240105_090307";
  return clip;
}

// The clip with a map for every millisecond (as the replay's map per frame
// makes them): a source that moves across the picture.
void GiveMapPerFrame(Clip& clip) {
  auto track = std::make_shared<ClipMapTrack>();
  track->firstTime = -0.5;
  track->count = 1001;
  track->maps.resize(static_cast<std::size_t>(track->count) * kMapCells);
  for (int i = 0; i < track->count; ++i) {
    const double column = 5.0 + 30.0 * i / track->count;
    for (int r = 0; r < 30; ++r) {
      for (int c = 0; c < 40; ++c) {
        track->maps[static_cast<std::size_t>(i) * kMapCells + static_cast<std::size_t>(r * 40 + c)] =
            static_cast<float>(std::exp(-((c - column) * (c - column) + (r - 15) * (r - 15)) / 18.0));
      }
    }
  }
  track->levels.assign(static_cast<std::size_t>(track->count), -20.0f);
  track->peakLevels.assign(static_cast<std::size_t>(track->count), -22.0f);
  track->madeCount = track->count;
  clip.track = track;
  clip.mapPerFrame = true;
  clip.mapThreshold = -55.0;
}

// Arg 0: the clip's one map near the sound; 1: a map for every frame.
void BM_SaveJob1000Frames(benchmark::State& state) {
  Camera camera(bench::Library());
  char folder[] = "/tmp/tavrisk_save_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::fflush(stdout);
  const int saved = dup(1);  // the job's log lines go to /dev/null
  std::FILE* null = std::fopen("/dev/null", "w");
  dup2(fileno(null), 1);
  std::fclose(null);
  const bool opened = camera.Open(1000);
  SaveState save;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<Clip> clip = ThousandFrameClip();
    if (state.range(0) == 1) GiveMapPerFrame(*clip);
    save.busy = true;
    save.framesDone = 0;
    save.framesTotal = 1000;
    state.ResumeTiming();
    SaveJobInFolder(folder, std::move(clip), camera, 0.0, 1.5, save);
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  if (!opened || save.framesDone != 1000) {
    state.SkipWithError(("the job did not write 1,000 frames: " + save.resultText).c_str());
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1000.0, benchmark::Counter::kIsRate);
  if (std::system((std::string("rm -rf '") + folder + "'").c_str()) != 0) {
    state.SetLabel("temporary folder left behind");
  }
}
BENCHMARK(BM_SaveJob1000Frames)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

constexpr int kCanvases = 30;

// 30 canvases composed from the clip's first 30 frames.
std::vector<cv::Mat> BenchCanvases(Camera& camera, const Clip& clip) {
  std::vector<cv::Mat> canvases(kCanvases);
  cv::Mat decoded(600, 800, CV_8UC1);
  cv::Mat bright;
  for (int i = 0; i < kCanvases; ++i) {
    const std::vector<std::uint8_t>& frame = clip.frames[static_cast<std::size_t>(i)];
    camera.DecodeFrame(frame.data(), frame.size(), decoded.data, decoded.total(), 2);
    decoded.convertTo(bright, CV_8U, 1.5, -18.0);
    ComposeReplay(canvases[static_cast<std::size_t>(i)], bright, clip,
                  clip.frameTimes[static_cast<std::size_t>(i)], "frame", "status", "help", false);
  }
  return canvases;
}

// Writes 1,000 frames (MPEG-4, 30 fps, 800 x 760) to a file in a temporary
// folder once per iteration: prepare turns the 30 canvases into the
// writer's pictures beforehand, write(path, pictures, reason) writes them
// in turn. The CPU column is the writing thread's.
template <typename Prepare, typename Write>
void WriterBench(benchmark::State& state, Prepare prepare, Write write) {
  Camera camera(bench::Library());
  char folder[] = "/tmp/tavrisk_writer_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr || !camera.Open(1000)) {
    state.SkipWithError("no temporary folder or camera");
    return;
  }
  std::shared_ptr<Clip> clip = ThousandFrameClip();
  const std::vector<cv::Mat> pictures = prepare(BenchCanvases(camera, *clip));
  const std::string path = std::string(folder) + "/writer.mp4";
  bool written = true;
  std::string reason;
  for (auto _ : state) written = written && write(path, pictures, reason);
  if (!written) state.SkipWithError(("the writer failed: " + reason).c_str());
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1000.0, benchmark::Counter::kIsRate);
  if (std::system((std::string("rm -rf '") + folder + "'").c_str()) != 0) {
    state.SetLabel("temporary folder left behind");
  }
}

// Our writer alone, on the canvases' YUV pictures.
void BM_Mpeg4WriterAlone(benchmark::State& state) {
  auto toYuv = [](const std::vector<cv::Mat>& canvases) {
    std::vector<cv::Mat> pictures(canvases.size());
    YuvConverter converter;
    for (std::size_t i = 0; i < canvases.size(); ++i) converter.Convert(canvases[i], pictures[i]);
    return pictures;
  };
  WriterBench(state, toYuv, [](const std::string& path, const std::vector<cv::Mat>& pictures,
                               std::string& reason) {
    Mpeg4Writer writer;
    if (!writer.Open(path, cv::Size(kCanvasWidth, kCanvasHeight), 30.0, reason)) return false;
    for (int i = 0; i < 1000; ++i) {
      if (!writer.Write(pictures[static_cast<std::size_t>(i % kCanvases)], reason)) return false;
    }
    return writer.Close(reason);
  });
}
BENCHMARK(BM_Mpeg4WriterAlone)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// The video library's FFmpeg writer alone, on the canvases themselves.
void BM_VideoWriterAlone(benchmark::State& state) {
  auto same = [](const std::vector<cv::Mat>& canvases) { return canvases; };
  WriterBench(state, same, [](const std::string& path, const std::vector<cv::Mat>& canvases,
                              std::string& reason) {
    cv::VideoWriter writer;
    writer.open(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0,
                cv::Size(kCanvasWidth, kCanvasHeight), true);
    if (!writer.isOpened()) {
      reason = "the FFmpeg writer did not open";
      return false;
    }
    for (int i = 0; i < 1000; ++i) writer.write(canvases[static_cast<std::size_t>(i % kCanvases)]);
    writer.release();
    return true;
  });
}
BENCHMARK(BM_VideoWriterAlone)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
