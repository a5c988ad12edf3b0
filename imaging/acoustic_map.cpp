/*
 * Scales map cell centres linearly to picture pixels.
 */
#include "imaging/acoustic_map.h"

cv::Point MapCellToPixel(int column, int row) {
  // Adding 0.5 reaches the cell's middle: column 39 gives 790.
  double x = (column + 0.5) * kPictureWidth / kMapColumns;
  double y = (row + 0.5) * kPictureHeight / kMapRows;
  return cv::Point(static_cast<int>(x), static_cast<int>(y));
}
