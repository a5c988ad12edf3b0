// The cost of a webcam's or a video file's pictures: fitting a 1280 x 720
// colour frame into the 800 x 600 grey picture (scaling and grey
// conversion, on the source's own thread), and the live view's decode of a
// fitted picture (a copy, on the main thread). "core_pct_30fps" is the share
// of one core that 30 such frames a second take; the target for the whole
// is under 5 %. OpenCV runs on one thread here so that the CPU time is all
// of the work (its worker threads are not counted otherwise), and CPU time
// rather than real time is reported: the cost, not the machine's load.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "picture/picture_source.h"

namespace {

// time per frame x 30 frames, in percent of a second.
benchmark::Counter CoreShareAt30Fps() {
  return benchmark::Counter(1.0 / 3000.0, benchmark::Counter::kIsIterationInvariantRate |
                                              benchmark::Counter::kInvert);
}

// A frame with detail everywhere, like a camera's, rather than a flat one.
cv::Mat CameraLikeFrame(int width, int height) {
  cv::Mat frame(height, width, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(frame, frame, cv::Size(5, 5), 1.5);
  return frame;
}

void BM_FitToPicture(benchmark::State& state) {
  const cv::Mat frame = CameraLikeFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  cv::Mat picture(600, 800, CV_8UC1), scratch;
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  for (auto _ : state) {
    FitToPicture(frame, picture, scratch);
    benchmark::DoNotOptimize(picture.data);
  }
  cv::setNumThreads(threads);
  state.counters["core_pct_30fps"] = CoreShareAt30Fps();
}
BENCHMARK(BM_FitToPicture)->Args({1280, 720})->Args({1920, 1080})->Args({640, 480});

// The main thread's part: Camera::DecodeFrame of a fitted picture through
// the source's table.
void BM_DecodeFittedPicture(benchmark::State& state) {
  PictureSourceSpec spec;
  ParsePictureSource("video:unused.mp4", spec);
  const PucLibrary& library = PictureSourcePucLibrary(spec);
  std::vector<std::uint8_t> data(800 * 600, 77), pixels(800 * 600);
  PucQuantization quantization{};
  for (auto _ : state) {
    library.PUC_DecodeDataMultiThread(pixels.data(), 0, 0, 800, 600, 800, data.data(), &quantization, 4);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.counters["core_pct_30fps"] = CoreShareAt30Fps();
}
BENCHMARK(BM_DecodeFittedPicture);

}  // namespace
