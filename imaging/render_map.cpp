#include "imaging/render_map.h"

#include <algorithm>
#include <cstring>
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
//
// A set also remembers the map that it last coloured: the live view draws
// the same map over several pictures between two maps, and a save job draws
// its clip's one map over a hundred frames, so the colouring is done once
// per map and only the blending once per picture.
struct Scratch {
  cv::Mat norm;
  cv::Mat up;
  cv::Mat grey;
  cv::Mat colour;
  std::vector<float> map;  // the map that up and colour were made from
  // Per picture row, the columns first .. last - 1 outside which the
  // overlay's opacity is 0: the blend passes over those columns only.
  std::vector<int> first;
  std::vector<int> last;
};

// Opacity of the overlay at an upsampled value.
inline float Opacity(float u) {
  const float t = (u - 0.3f) / 0.7f;
  return 0.6f * std::min(std::max(t, 0.0f), 1.0f);
}

bool SameMap(const Scratch& s, const cv::Mat& map) {
  return map.isContinuous() && s.map.size() == map.total() &&
         std::memcmp(s.map.data(), map.ptr<float>(), s.map.size() * sizeof(float)) == 0;
}

void Colour(Scratch& s, const cv::Mat& map, double lo, double hi) {
  s.norm.create(map.size(), CV_32FC1);
  const double range = hi - lo + 1e-12;
  for (int r = 0; r < map.rows; ++r) {
    const float* m = map.ptr<float>(r);
    float* o = s.norm.ptr<float>(r);
    for (int c = 0; c < map.cols; ++c) o[c] = static_cast<float>((m[c] - lo) / range);
  }
  cv::pow(s.norm, 3.0, s.norm);
  cv::resize(s.norm, s.up, cv::Size(kPictureWidth, kPictureHeight), 0, 0, cv::INTER_CUBIC);
  s.up.convertTo(s.grey, CV_8U, 255.0, 0.0);
  cv::applyColorMap(s.grey, s.colour, cv::COLORMAP_JET);
  s.first.assign(kPictureHeight, 0);
  s.last.assign(kPictureHeight, 0);
  for (int y = 0; y < kPictureHeight; ++y) {
    const float* u = s.up.ptr<float>(y);
    int x0 = 0;
    while (x0 < kPictureWidth && Opacity(u[x0]) <= 0.0f) ++x0;
    int x1 = kPictureWidth;
    while (x1 > x0 && Opacity(u[x1 - 1]) <= 0.0f) --x1;
    s.first[static_cast<std::size_t>(y)] = x0;
    s.last[static_cast<std::size_t>(y)] = x1;
  }
  // Remembered only when it can be compared again; a map in a region of a
  // larger matrix is simply coloured every time.
  if (map.isContinuous()) {
    s.map.assign(map.ptr<float>(), map.ptr<float>() + map.total());
  } else {
    s.map.clear();
  }
}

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
  // A flat map has no source: no colour, and no cross on its first cell.
  if (!(hi > lo)) return;

  std::unique_ptr<Scratch> scratch = BorrowScratch();
  if (!SameMap(*scratch, map)) Colour(*scratch, map, lo, hi);
  const Scratch& sc = *scratch;
  for (int y = 0; y < kPictureHeight; ++y) {
    const float* u = sc.up.ptr<float>(y);
    const cv::Vec3b* c = sc.colour.ptr<cv::Vec3b>(y);
    cv::Vec3b* p = picture.ptr<cv::Vec3b>(y);
    const int x1 = sc.last[static_cast<std::size_t>(y)];
    for (int x = sc.first[static_cast<std::size_t>(y)]; x < x1; ++x) {
      const float a = Opacity(u[x]);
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
