// Offline map video and batch throughput on this machine's cores, and the
// map video's parts one by one.
// Video: audio seconds per wall second for a 10-second 48 kHz recording
// (aim: at least 20x real time). Batch: files per second for 2-second files.
// Both write into the logs folder beside the benchmark (removed afterwards
// is not needed: the names are fresh each run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "diag/log.h"
#include "export/mpeg4_writer.h"
#include "export/save_job.h"
#include "imaging/render_map.h"
#include "imaging/srp.h"
#include "offline/offline_batch.h"
#include "offline/offline_video.h"
#include "replay/canvas_text.h"
#include "replay/replay_view.h"
#include "sim/burst_recording.h"

namespace {

std::string MakeRecording(const std::string& name, double seconds, int column) {
  BurstRecordingSpec spec;
  spec.seconds = seconds;
  spec.burstAt = 0.1;
  spec.burstLength = seconds - 0.2;
  spec.direction = CellDirection(column, 15);
  const std::string path = "/tmp/tavrisk_bench_" + name + ".raw";
  WriteRawRecording(path, MakeBurstRecording(spec));
  return path;
}

void BM_OfflineVideo(benchmark::State& state) {
  LogOpen();
  const double seconds = 10.0;
  const std::string path = MakeRecording("video", seconds, 20);
  for (auto _ : state) {
    if (RunOfflineVideo(path, OfflineSettings(), "") != 0) state.SkipWithError("video failed");
  }
  state.counters["audio_s_per_wall_s"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::remove(path.c_str());
}
BENCHMARK(BM_OfflineVideo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The parts of one map video frame on one core, to see what bounds the
// whole: the beamformer's map of one hop, the frame drawn over it, and the
// encoder writing a drawn frame (frames per second of each).
void BM_MapVideoBeamformer(benchmark::State& state) {
  BurstRecordingSpec spec;
  spec.burstAt = 0.1;
  spec.burstLength = 0.8;
  const std::vector<float> audio = MakeBurstRecording(spec);
  Srp srp;
  srp.Init(48000);
  std::size_t hop = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(srp.Process(audio.data() + hop * 1024 * 16, 0.0));
    hop = (hop + 1) % 40;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MapVideoBeamformer)->Unit(benchmark::kMillisecond)->UseRealTime();

cv::Mat DrawnFrame(const cv::Mat& base, const cv::Mat& map) {
  cv::Mat canvas = base.clone();
  cv::Mat area = canvas(cv::Rect(0, 0, kPictureWidth, kPictureHeight));
  RenderAcousticMap(area, map);
  DrawCanvasText(canvas, "t 1.000 s / 10.000 s   level -20.0 dBFS", cv::Point(10, 28), 0.7,
                 cv::Scalar(255, 255, 255), 2);
  return canvas;
}

cv::Mat TypicalMap() {
  BurstRecordingSpec spec;
  spec.burstAt = 0.02;
  spec.burstLength = 0.04;
  const std::vector<float> audio = MakeBurstRecording(spec);
  Srp srp;
  srp.Init(48000);
  srp.Process(audio.data(), 0.0);
  return srp.CopyMap();
}

void BM_MapVideoDrawFrame(benchmark::State& state) {
  const cv::Mat base(kCanvasHeight, kCanvasWidth, CV_8UC3, cv::Scalar(60, 60, 60));
  const cv::Mat map = TypicalMap();
  cv::Mat canvas(kCanvasHeight, kCanvasWidth, CV_8UC3);
  for (auto _ : state) {
    base.copyTo(canvas);
    cv::Mat area = canvas(cv::Rect(0, 0, kPictureWidth, kPictureHeight));
    RenderAcousticMap(area, map);
    DrawCanvasText(canvas, "t 1.000 s / 10.000 s   level -20.0 dBFS", cv::Point(10, 28), 0.7,
                   cv::Scalar(255, 255, 255), 2);
    benchmark::DoNotOptimize(canvas.data);
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MapVideoDrawFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MapVideoEncoder(benchmark::State& state) {
  const cv::Mat base(kCanvasHeight, kCanvasWidth, CV_8UC3, cv::Scalar(60, 60, 60));
  const cv::Mat frame = DrawnFrame(base, TypicalMap());
  VideoOut video;
  std::string path, reason;
  if (!OpenVideoByWriterAttempts("/tmp/tavrisk_bench_encoder", cv::Size(kCanvasWidth, kCanvasHeight), video,
                                 path, reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  // The frame as the writer takes it: our writer's is the YUV picture,
  // converted on the drawing threads in a real video.
  cv::Mat taken = frame;
  YuvConverter converter;
  if (video.TakesYuv() && !converter.Convert(frame, taken)) {
    state.SkipWithError("colour conversion failed");
    return;
  }
  for (auto _ : state) {
    if (!WriteVideoOut(video, taken, reason)) {
      state.SkipWithError(reason.c_str());
      break;
    }
  }
  CloseVideoOut(video, reason);
  std::remove(path.c_str());
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MapVideoEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

void BM_OfflineBatch(benchmark::State& state) {
  LogOpen();
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) files.push_back(MakeRecording("batch" + std::to_string(i), 2.0, 5 + 4 * i));
  for (auto _ : state) {
    if (RunOfflineBatch(files, OfflineSettings()) != 0) state.SkipWithError("batch failed");
  }
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(files.size() * state.iterations()), benchmark::Counter::kIsRate);
  for (const std::string& f : files) std::remove(f.c_str());
}
BENCHMARK(BM_OfflineBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
