#include "imaging/render_map.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "imaging/acoustic_map.h"

namespace {

// Scratch pictures of one drawing: allocating these 4 MB anew on every call
// cost more than the drawing (page faults), so they are kept for the next
// call. Not thread_local: with mingw-w64's emulated thread-local storage the
// storage of a thread_local object is freed before its destructor runs at
// thread exit (GCC bug 80816), and a save job's thread crashed on its way
// out. Instead a drawing borrows a set from a shared shelf and puts it back;
// there are as many sets as drawings ever ran at the same time (two or three).
struct Scratch {
  cv::Mat norm;
  cv::Mat up;
  cv::Mat grey;
  cv::Mat colour;
};

std::mutex shelfMutex;
std::vector<std::unique_ptr<Scratch>> shelf;

std::unique_ptr<Scratch> BorrowScratch() {
  std::lock_guard<std::mutex> lock(shelfMutex);
  if (shelf.empty()) return std::make_unique<Scratch>();
  std::unique_ptr<Scratch> s = std::move(shelf.back());
  shelf.pop_back();
  return s;
}

void ReturnScratch(std::unique_ptr<Scratch> s) {
  std::lock_guard<std::mutex> lock(shelfMutex);
  shelf.push_back(std::move(s));
}

}  // namespace

void RenderAcousticMap(cv::Mat& picture, const cv::Mat& map) {
  double lo = 0.0;
  double hi = 0.0;
  cv::Point peak;
  cv::minMaxLoc(map, &lo, &hi, nullptr, &peak);

  std::unique_ptr<Scratch> scratch = BorrowScratch();
  cv::Mat& norm = scratch->norm;
  cv::Mat& up = scratch->up;
  cv::Mat& grey = scratch->grey;
  cv::Mat& colour = scratch->colour;
  norm.create(map.size(), CV_32FC1);
  const double range = hi - lo + 1e-12;
  for (int r = 0; r < map.rows; ++r) {
    const float* m = map.ptr<float>(r);
    float* o = norm.ptr<float>(r);
    for (int c = 0; c < map.cols; ++c) o[c] = static_cast<float>((m[c] - lo) / range);
  }
  cv::pow(norm, 3.0, norm);
  cv::resize(norm, up, cv::Size(kPictureWidth, kPictureHeight), 0, 0, cv::INTER_CUBIC);
  up.convertTo(grey, CV_8U, 255.0, 0.0);
  cv::applyColorMap(grey, colour, cv::COLORMAP_JET);

  for (int y = 0; y < kPictureHeight; ++y) {
    const float* u = up.ptr<float>(y);
    const cv::Vec3b* c = colour.ptr<cv::Vec3b>(y);
    cv::Vec3b* p = picture.ptr<cv::Vec3b>(y);
    for (int x = 0; x < kPictureWidth; ++x) {
      const float t = (u[x] - 0.3f) / 0.7f;
      const float a = 0.6f * std::min(std::max(t, 0.0f), 1.0f);
      if (a <= 0.0f) continue;  // blending with 0 leaves the pixel as it is
      for (int ch = 0; ch < 3; ++ch) {
        p[x][ch] = static_cast<unsigned char>(p[x][ch] * (1.0f - a) + c[x][ch] * a);
      }
    }
  }

  cv::drawMarker(picture, MapCellToPixel(peak.x, peak.y), cv::Scalar(255, 255, 255),
                 cv::MARKER_CROSS, 40, 2, cv::LINE_AA);
  ReturnScratch(std::move(scratch));
}
