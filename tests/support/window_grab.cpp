#include "support/window_grab.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace {

// The XWD file header: 25 big-endian 32-bit fields, then the window name.
enum XwdField {
  kHeaderSize = 0,
  kPixmapWidth = 4,
  kPixmapHeight = 5,
  kByteOrder = 7,
  kBitsPerPixel = 11,
  kBytesPerLine = 12,
  kColourCount = 19,
  kFieldCount = 25,
};

std::uint32_t Field(const std::vector<unsigned char>& d, int i) {
  const unsigned char* p = d.data() + 4 * i;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

cv::Mat GrabWindow(const XDisplay& display, const std::string& window, const std::string& scratchFile) {
  if (RunOnDisplay(display, "xwd -silent -id " + window + " -out '" + scratchFile + "'") != 0) return {};
  std::ifstream in(scratchFile, std::ios::binary);
  const std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() < 4 * kFieldCount) return {};
  const std::size_t width = Field(d, kPixmapWidth), height = Field(d, kPixmapHeight);
  const std::size_t bits = Field(d, kBitsPerPixel), stride = Field(d, kBytesPerLine);
  // Colour map entries are 12 bytes each; the pixels follow them.
  const std::size_t start = Field(d, kHeaderSize) + 12 * std::size_t{Field(d, kColourCount)};
  // TrueColor pixels, blue in the lowest byte, least significant byte first.
  if ((bits != 24 && bits != 32) || Field(d, kByteOrder) != 0 || stride < width * bits / 8 ||
      d.size() < start + stride * height) {
    return {};
  }
  // Blue, green, red from the lowest byte up: a BGR picture as it stands,
  // with a fourth byte per pixel at 32 bits.
  const cv::Mat pixels(static_cast<int>(height), static_cast<int>(width), bits == 32 ? CV_8UC4 : CV_8UC3,
                       const_cast<unsigned char*>(d.data() + start), stride);
  cv::Mat picture;
  if (bits == 32) {
    cv::cvtColor(pixels, picture, cv::COLOR_BGRA2BGR);
  } else {
    pixels.copyTo(picture);
  }
  return picture;
}
