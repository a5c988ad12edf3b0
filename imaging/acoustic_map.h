#pragma once
// The acoustic map's grid over the 800 x 600 picture.

#include <opencv2/core.hpp>

#include "imaging/array_geometry.h"

// The picture pixel at the centre of map cell (column, row):
// (20 column + 10, 20 row + 10).
cv::Point MapCellToPixel(int column, int row);
