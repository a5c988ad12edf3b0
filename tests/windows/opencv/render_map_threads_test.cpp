// Maps drawn on many short-lived threads, as save jobs do, while another
// thread keeps allocating. With mingw-w64's emulated thread-local storage a
// thread_local picture's storage is freed before its destructor runs at
// thread exit, and the allocator hands it out again: the program crashed on
// a thread's way out, or a drawing came out wrong.
#include "imaging/render_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

cv::Mat Map() {
  cv::Mat map(30, 40, CV_32FC1);
  for (int r = 0; r < map.rows; ++r) {
    for (int c = 0; c < map.cols; ++c) map.at<float>(r, c) = static_cast<float>((r * 7 + c * 3) % 11);
  }
  return map;
}

cv::Mat Picture() { return cv::Mat(600, 800, CV_8UC3, cv::Scalar(40, 80, 120)); }

TEST(RenderMapThreadsTest, ShortLivedThreadsDrawAlikeAndExitCleanly) {
  const cv::Mat map = Map();
  cv::Mat expected = Picture();
  RenderAcousticMap(expected, map);

  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    std::vector<std::unique_ptr<unsigned char[]>> blocks(256);
    std::size_t i = 0;
    while (!stop.load()) {
      // Small blocks like a thread's thread-local storage (a cv::Mat is 96
      // bytes), filled so that storage freed too early is overwritten.
      const std::size_t size = 16 + 16 * (i % 16);
      blocks[i % blocks.size()].reset(new unsigned char[size]);
      std::fill_n(blocks[i % blocks.size()].get(), size, static_cast<unsigned char>(0xA5 + i));
      ++i;
    }
  });

  constexpr int kThreads = 40;
  std::vector<int> wrongPixels(kThreads, -1);
  for (int t = 0; t < kThreads; ++t) {
    std::thread drawer([&, t] {
      cv::Mat picture = Picture();
      RenderAcousticMap(picture, map);
      cv::Mat diff;
      cv::absdiff(picture, expected, diff);
      wrongPixels[t] = cv::countNonZero(diff.reshape(1));
    });
    drawer.join();
  }
  stop = true;
  churn.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrongPixels[t], 0) << "thread " << t;
}

}  // namespace
