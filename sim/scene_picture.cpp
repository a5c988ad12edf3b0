#include "sim/scene_picture.h"

#include <cmath>
#include <cstring>

#include "sim/frame_codec.h"
#include "sim/scene.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kWidth = kScenePictureWidth;
constexpr int kHeight = kScenePictureHeight;
constexpr int kBlocksPerRow = kWidth / kCodeBlockSize;

// A rectangle of whole codec blocks: x0 <= x < x1, y0 <= y < y1 in pixels.
struct Region {
  int x0, y0, x1, y1;
  int BlockColumns() const { return (x1 - x0) / kCodeBlockSize; }
  int BlockRows() const { return (y1 - y0) / kCodeBlockSize; }
  std::size_t CodeBytes() const {
    return static_cast<std::size_t>(BlockColumns()) * BlockRows() * kCodeBytesPerBlock;
  }
};

// The moving parts. Their regions are block-aligned and do not overlap, and
// each part draws only inside its region.
constexpr int kFanX = 610, kFanY = 170;  // centre: the fan's sound comes from here
constexpr Region kFanRegion = {540, 100, 680, 240};
constexpr int kBoxLeft = 210, kBoxRight = 290, kBoxTop = 360, kBoxBottom = 420;  // at rest
constexpr int kBoxMaxLift = 12;
constexpr Region kBoxRegion = {200, 340, 300, 420};
// The sequence number: five digit cells of 20 x 24 pixels in a black label.
constexpr Region kLabel = {8, 8, 116, 40};
constexpr int kDigitCount = 5;
constexpr int kDigitX = 12, kDigitY = 12, kDigitWidth = 20, kDigitHeight = 24;
constexpr int kDigitScale = 3;
constexpr Region DigitRegion(int i) {
  return Region{kDigitX + kDigitWidth * i, kDigitY, kDigitX + kDigitWidth * (i + 1),
                kDigitY + kDigitHeight};
}

// A 5 x 7 font: one byte per row, bit 4 the leftmost column.
struct Glyph {
  char c;
  std::uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
};

struct Canvas {
  std::uint8_t* pixels;
  int pitch;
  void Set(int x, int y, int grey) const {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
    pixels[static_cast<std::size_t>(y) * pitch + x] =
        static_cast<std::uint8_t>(grey < 0 ? 0 : grey > 255 ? 255 : grey);
  }
  void Fill(int x0, int y0, int x1, int y1, int grey) const {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) Set(x, y, grey);
    }
  }
};

void DrawChar(const Canvas& canvas, char c, int x0, int y0, int scale, int grey) {
  for (const Glyph& g : kFont) {
    if (g.c != c) continue;
    for (int r = 0; r < 7; ++r) {
      for (int col = 0; col < 5; ++col) {
        if ((g.rows[r] >> (4 - col)) & 1) {
          canvas.Fill(x0 + col * scale, y0 + r * scale, x0 + (col + 1) * scale, y0 + (r + 1) * scale,
                      grey);
        }
      }
    }
  }
}

int WallGrey(int y) {
  if (y < 436) return static_cast<int>(92.0 + 36.0 * y / 436.0 + 0.5);  // lit from below
  if (y < 444) return 58;                                               // skirting board
  return static_cast<int>(74.0 + 18.0 * (y - 444) / 156.0 + 0.5);       // floor
}

// Everything that never moves. The moving parts' regions show the wall (the
// fan's region also shows the wall around the fan).
void DrawStatic(const Canvas& canvas) {
  for (int y = 0; y < kHeight; ++y) canvas.Fill(0, y, kWidth, y + 1, WallGrey(y));
  // A window: frame, bright panes, cross bars.
  canvas.Fill(40, 60, 200, 220, 70);
  canvas.Fill(48, 68, 192, 212, 186);
  canvas.Fill(117, 68, 123, 212, 70);
  canvas.Fill(48, 137, 192, 143, 70);
  // The table under the box.
  canvas.Fill(150, 420, 350, 432, 150);
  canvas.Fill(162, 432, 174, 556, 105);
  canvas.Fill(326, 432, 338, 556, 105);
  // The fan's stand, below its region.
  canvas.Fill(606, 240, 614, 548, 64);
  canvas.Fill(566, 548, 654, 560, 60);
  // The label of the sequence number, and a caption on the floor.
  canvas.Fill(kLabel.x0, kLabel.y0, kLabel.x1, kLabel.y1, 0);
  const char* caption = "SIMULATED";
  for (int i = 0; caption[i] != '\0'; ++i) DrawChar(canvas, caption[i], 16 + 12 * i, 572, 2, 160);
}

// The fan with its blades turned by phase * 2.5 degrees; draws inside its
// region only.
void DrawFan(const Canvas& canvas, int phase) {
  const double turn = 2.5 * phase;
  for (int y = kFanRegion.y0; y < kFanRegion.y1; ++y) {
    for (int x = kFanRegion.x0; x < kFanRegion.x1; ++x) {
      const double dx = x + 0.5 - kFanX;
      const double dy = y + 0.5 - kFanY;
      const double r = std::sqrt(dx * dx + dy * dy);
      if (r >= 70.0) continue;
      int grey;
      if (r >= 64.0) {
        grey = 72;  // housing
      } else if (r < 4.0) {
        grey = 120;  // axle
      } else if (r < 13.0) {
        grey = 205;  // hub
      } else {
        grey = 38;  // the dark inside
        const double angle = std::atan2(dy, dx) * 180.0 / kPi;
        const double halfWidth = 8.0 + 14.0 * (r - 13.0) / 47.0;
        for (int b = 0; b < 3 && r <= 60.0; ++b) {
          double d = std::fmod(angle - turn - 120.0 * b, 360.0);
          if (d < -180.0) d += 360.0;
          if (d > 180.0) d -= 360.0;
          if (std::fabs(d) < halfWidth) grey = 178;
        }
        if (std::fabs(r - 30.0) < 0.6 || std::fabs(r - 47.0) < 0.6) grey = 95;  // guard rings
      }
      canvas.Set(x, y, grey);
    }
  }
}

// The box, at rest (reaction -1) or `reaction` frames after a knock: it
// flashes white and fades while it jumps up and falls back. Draws its whole
// region.
void DrawBox(const Canvas& canvas, int reaction) {
  for (int y = kBoxRegion.y0; y < kBoxRegion.y1; ++y) {
    canvas.Fill(kBoxRegion.x0, y, kBoxRegion.x1, y + 1, WallGrey(y));
  }
  int lift = 0;
  int face = 120;
  if (reaction >= 0) {
    lift = static_cast<int>(std::lround(
        kBoxMaxLift * std::sin(kPi * (reaction + 1) / (kKnockReactionFrames + 1))));
    face = static_cast<int>(std::lround(120.0 + 135.0 * std::exp(-reaction / 5.0)));
  }
  const int top = kBoxTop - lift;
  const int bottom = kBoxBottom - lift;
  canvas.Fill(kBoxLeft, top, kBoxRight, bottom, 45);
  canvas.Fill(kBoxLeft + 3, top + 3, kBoxRight - 3, bottom - 3, face);
  canvas.Fill(kBoxLeft + 6, top + 18, kBoxRight - 6, top + 26, face - 30);
}

void DrawDigit(const Canvas& canvas, int digit, int x0, int y0) {
  canvas.Fill(x0, y0, x0 + kDigitWidth, y0 + kDigitHeight, 0);
  DrawChar(canvas, static_cast<char>('0' + digit), x0 + 3, y0 + 2, kDigitScale, 255);
}

int Sequence(const SceneTruth& layout, std::int64_t frame) {
  return static_cast<int>((layout.firstSequence + frame) & 0xFFFF);
}

// Copies a region's code (block rows one after another) into a frame's code,
// or out of it.
void PutRegion(const Region& region, const std::uint8_t* part, std::uint8_t* code) {
  const std::size_t rowBytes = static_cast<std::size_t>(region.BlockColumns()) * kCodeBytesPerBlock;
  for (int r = 0; r < region.BlockRows(); ++r) {
    const int by = region.y0 / kCodeBlockSize + r;
    std::memcpy(code + (static_cast<std::size_t>(by) * kBlocksPerRow + region.x0 / kCodeBlockSize) *
                           kCodeBytesPerBlock,
                part + r * rowBytes, rowBytes);
  }
}

void GetRegion(const Region& region, const std::uint8_t* code, std::uint8_t* part) {
  const std::size_t rowBytes = static_cast<std::size_t>(region.BlockColumns()) * kCodeBytesPerBlock;
  for (int r = 0; r < region.BlockRows(); ++r) {
    const int by = region.y0 / kCodeBlockSize + r;
    std::memcpy(part + r * rowBytes,
                code + (static_cast<std::size_t>(by) * kBlocksPerRow + region.x0 / kCodeBlockSize) *
                           kCodeBytesPerBlock,
                rowBytes);
  }
}

}  // namespace

int KnockReaction(const SceneTruth& layout, std::int64_t frame) {
  const std::int64_t first = std::llround(layout.firstKnock * kSceneFramesPerSecond);
  const std::int64_t period = std::llround(layout.knockPeriod * kSceneFramesPerSecond);
  if (frame < first || period <= 0) return -1;
  const std::int64_t since = (frame - first) % period;
  return since < kKnockReactionFrames ? static_cast<int>(since) : -1;
}

void RenderScenePicture(const SceneTruth& layout, std::int64_t frame, std::uint8_t* pixels,
                        int pitch) {
  const Canvas canvas{pixels, pitch};
  DrawStatic(canvas);
  DrawFan(canvas, static_cast<int>(frame % kFanPhases));
  DrawBox(canvas, KnockReaction(layout, frame));
  int sequence = Sequence(layout, frame);
  for (int i = kDigitCount - 1; i >= 0; --i, sequence /= 10) {
    const Region cell = DigitRegion(i);
    DrawDigit(canvas, sequence % 10, cell.x0, cell.y0);
  }
}

ScenePictures MakeScenePictures(const SceneTruth&) {
  ScenePictures p;
  const std::size_t codeBytes = FrameCodeBytes(kWidth, kHeight);
  std::vector<std::uint8_t> still(static_cast<std::size_t>(kWidth) * kHeight);
  std::vector<std::uint8_t> pixels(still.size());
  std::vector<std::uint8_t> code(codeBytes);
  const Canvas stillCanvas{still.data(), kWidth};
  const Canvas canvas{pixels.data(), kWidth};
  DrawStatic(stillCanvas);

  // The background: everything at rest (the parts are rewritten per frame).
  pixels = still;
  DrawFan(canvas, 0);
  DrawBox(canvas, -1);
  p.background.resize(codeBytes);
  EncodeFrame(pixels.data(), kWidth, kWidth, kHeight, p.background.data());

  // Each part is drawn over the still picture and its region's code kept.
  // Only the region is encoded; the rest of `code` is not looked at.
  auto encodeRegion = [&](const Region& region, std::uint8_t* out) {
    for (int by = region.y0; by < region.y1; by += kCodeBlockSize) {
      for (int bx = region.x0; bx < region.x1; bx += kCodeBlockSize) {
        EncodeBlock(pixels.data() + static_cast<std::size_t>(by) * kWidth + bx, kWidth,
                    code.data() + (static_cast<std::size_t>(by / kCodeBlockSize) * kBlocksPerRow +
                                   bx / kCodeBlockSize) *
                                      kCodeBytesPerBlock);
      }
    }
    GetRegion(region, code.data(), out);
  };
  p.fan.resize(kFanRegion.CodeBytes() * kFanPhases);
  for (int phase = 0; phase < kFanPhases; ++phase) {
    pixels = still;
    DrawFan(canvas, phase);
    encodeRegion(kFanRegion, p.fan.data() + phase * kFanRegion.CodeBytes());
  }
  p.box.resize(kBoxRegion.CodeBytes() * (kKnockReactionFrames + 1));
  for (int state = 0; state <= kKnockReactionFrames; ++state) {
    pixels = still;
    DrawBox(canvas, state - 1);
    encodeRegion(kBoxRegion, p.box.data() + state * kBoxRegion.CodeBytes());
  }
  const Region cell = DigitRegion(0);
  p.digits.resize(cell.CodeBytes() * 10);
  for (int digit = 0; digit < 10; ++digit) {
    pixels = still;
    DrawDigit(canvas, digit, cell.x0, cell.y0);
    encodeRegion(cell, p.digits.data() + digit * cell.CodeBytes());
  }
  return p;
}

void ComposeSceneFrame(const ScenePictures& p, const SceneTruth& layout, std::int64_t frame,
                       bool holdsFrame, std::uint8_t* code) {
  if (!holdsFrame) std::memcpy(code, p.background.data(), p.background.size());
  PutRegion(kFanRegion, p.fan.data() + (frame % kFanPhases) * kFanRegion.CodeBytes(), code);
  const int state = KnockReaction(layout, frame) + 1;
  PutRegion(kBoxRegion, p.box.data() + state * kBoxRegion.CodeBytes(), code);
  int sequence = Sequence(layout, frame);
  for (int i = kDigitCount - 1; i >= 0; --i, sequence /= 10) {
    const Region cell = DigitRegion(i);
    PutRegion(cell, p.digits.data() + (sequence % 10) * cell.CodeBytes(), code);
  }
}
