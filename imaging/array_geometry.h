#pragma once
// Where the microphones sit and where each map cell looks: the geometry that
// the beamformer, the virtual scene and the tests share. No OpenCV here, so
// that the OpenCV-free subsystems can use it too.

#include <cmath>

constexpr int kSrpChannels = 16;
constexpr int kMapColumns = 40;
constexpr int kMapRows = 30;
constexpr int kMapCells = kMapColumns * kMapRows;
constexpr int kPictureWidth = 800;
constexpr int kPictureHeight = 600;
constexpr double kSpeedOfSound = 343.0;                // m/s
// Focal length of the pinhole model in picture pixels: the GbE-2's lens,
// about 36.5 degrees across the 800-pixel picture.
constexpr double kFocalLengthPixels = 40000.0 / 33.0;

// Position of microphone k in metres: x right, y down in the picture, z into
// the scene; mirror and flip off. Seen in the picture, top row first:
// 8 9 6 7 / 10 11 4 5 / 12 13 2 3 / 14 15 0 1, with a 42 mm pitch.
struct MicPosition {
  double x;
  double y;
};
inline constexpr MicPosition kMicPositions[kSrpChannels] = {
    {+0.021, +0.063}, {+0.063, +0.063}, {+0.021, +0.021}, {+0.063, +0.021},
    {+0.021, -0.021}, {+0.063, -0.021}, {+0.021, -0.063}, {+0.063, -0.063},
    {-0.063, -0.063}, {-0.021, -0.063}, {-0.063, -0.021}, {-0.021, -0.021},
    {-0.063, +0.021}, {-0.021, +0.021}, {-0.063, +0.063}, {-0.021, +0.063},
};

struct Direction {
  double x;
  double y;
  double z;
};

// The focal length, in picture pixels, of a camera whose picture spans
// `degrees` horizontally (0 < degrees < 180).
inline double FocalLengthForFov(double degrees) {
  return (kPictureWidth / 2) / std::tan(degrees * 3.14159265358979323846 / 360.0);
}

// The horizontal field of view in degrees of a focal length in pixels.
inline double FovOfFocalLength(double focalPixels) {
  return 360.0 / 3.14159265358979323846 * std::atan((kPictureWidth / 2) / focalPixels);
}

// Unit viewing direction through picture pixel (px, py) of the pinhole model
// with the given focal length.
inline Direction PixelDirection(double px, double py, double focalPixels = kFocalLengthPixels) {
  const double a = (px - kPictureWidth / 2) / focalPixels;
  const double b = (py - kPictureHeight / 2) / focalPixels;
  const double n = std::sqrt(a * a + b * b + 1.0);
  return Direction{a / n, b / n, 1.0 / n};
}

// Unit viewing direction of the centre of map cell (column, row).
inline Direction CellDirection(int column, int row, double focalPixels = kFocalLengthPixels) {
  return PixelDirection((column + 0.5) * kPictureWidth / kMapColumns,
                        (row + 0.5) * kPictureHeight / kMapRows, focalPixels);
}

// Seconds by which microphone k hears a plane wave from direction u after
// the array's centre does: -(u . r_k) / c. Negative for microphones nearer
// to the source.
inline double MicDelaySeconds(const Direction& u, int k) {
  return -(u.x * kMicPositions[k].x + u.y * kMicPositions[k].y) / kSpeedOfSound;
}
