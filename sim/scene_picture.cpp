#include "sim/scene_picture.h"

#include <algorithm>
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
};

// The moving parts. Their regions are block-aligned and do not overlap, and
// each part draws only inside its region.
constexpr int kFanX = 610, kFanY = 170;  // centre: the fan's sound comes from here
constexpr Region kFanRegion = {540, 100, 680, 240};
constexpr int kBoxLeft = 208, kBoxRight = 292, kBoxTop = 360, kBoxBottom = 420;  // at rest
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

// The wall lit from below, the skirting board, the floor. The shade steps
// once per row of codec blocks (4 pixels), too little to see, so that the
// wall's blocks are flat and its rows' codes short.
int WallGrey(int y) {
  y -= y % kCodeBlockSize;
  if (y < 436) return static_cast<int>(92.0 + 36.0 * y / 436.0 + 0.5);
  if (y < 444) return 58;
  return static_cast<int>(74.0 + 18.0 * (y - 444) / 156.0 + 0.5);
}

// Everything that never moves. The moving parts' regions show the wall (the
// fan's region also shows the wall around the fan).
void DrawStatic(const Canvas& canvas) {
  for (int y = 0; y < kHeight; ++y) canvas.Fill(0, y, kWidth, y + 1, WallGrey(y));
  // A window: frame, bright panes, cross bars.
  // (Edges on multiples of 4 pixels keep the codec's blocks flat.)
  canvas.Fill(40, 60, 200, 220, 70);
  canvas.Fill(48, 68, 192, 212, 186);
  canvas.Fill(116, 68, 124, 212, 70);
  canvas.Fill(48, 136, 192, 144, 70);
  // The table under the box.
  canvas.Fill(148, 420, 352, 432, 150);
  canvas.Fill(160, 432, 172, 556, 105);
  canvas.Fill(328, 432, 340, 556, 105);
  // The fan's stand, below its region.
  canvas.Fill(604, 240, 616, 548, 64);
  canvas.Fill(564, 548, 656, 560, 60);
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
  canvas.Fill(kBoxLeft + 4, top + 4, kBoxRight - 4, bottom - 4, face);
  canvas.Fill(kBoxLeft + 8, top + 16, kBoxRight - 8, top + 24, face - 30);
}

void DrawDigit(const Canvas& canvas, int digit, int x0, int y0) {
  canvas.Fill(x0, y0, x0 + kDigitWidth, y0 + kDigitHeight, 0);
  DrawChar(canvas, static_cast<char>('0' + digit), x0 + 3, y0 + 2, kDigitScale, 255);
}

int Sequence(const SceneTruth& layout, std::int64_t frame) {
  return static_cast<int>((layout.firstSequence + frame) & 0xFFFF);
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
  std::vector<std::uint8_t> still(static_cast<std::size_t>(kWidth) * kHeight);
  std::vector<std::uint8_t> pixels(still.size());
  const Canvas canvas{pixels.data(), kWidth};
  DrawStatic(Canvas{still.data(), kWidth});
  std::vector<std::uint8_t> run(RunCodeBytes(kBlocksPerRow));

  // Encodes blocks [bx0, bx1) of block row `by` of `from` into the pool.
  auto encode = [&](const std::vector<std::uint8_t>& from, int by, int bx0, int bx1) {
    const std::size_t n =
        EncodeBlockRun(from.data() + static_cast<std::size_t>(by) * kCodeBlockSize * kWidth +
                           static_cast<std::size_t>(bx0) * kCodeBlockSize,
                       kWidth, bx1 - bx0, run.data());
    ScenePictures::Span span{static_cast<std::uint32_t>(p.pool.size()), static_cast<std::uint32_t>(n)};
    p.pool.insert(p.pool.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
    return span;
  };

  // The moving parts, each state drawn over the still picture.
  struct Moving {
    Region region;
    int states;
    void (*draw)(const Canvas&, const Region&, int state);
  };
  std::vector<Moving> moving;
  moving.push_back({kFanRegion, kFanPhases, [](const Canvas& c, const Region&, int s) { DrawFan(c, s); }});
  moving.push_back({kBoxRegion, kKnockReactionFrames + 1,
                    [](const Canvas& c, const Region&, int s) { DrawBox(c, s - 1); }});
  for (int i = 0; i < kDigitCount; ++i) {
    moving.push_back({DigitRegion(i), 10, [](const Canvas& c, const Region& r, int s) { DrawDigit(c, s, r.x0, r.y0); }});
  }
  for (const Moving& m : moving) {
    ScenePictures::Part part;
    part.firstRow = m.region.y0 / kCodeBlockSize;
    part.rows = m.region.BlockRows();
    part.states = m.states;
    for (int state = 0; state < m.states; ++state) {
      pixels = still;
      m.draw(canvas, m.region, state);
      for (int r = 0; r < part.rows; ++r) {
        part.spans.push_back(encode(pixels, part.firstRow + r, m.region.x0 / kCodeBlockSize,
                                    m.region.x1 / kCodeBlockSize));
      }
    }
    p.parts.push_back(part);
  }

  // Each block row: still runs between the moving parts that cross it. The
  // longest frame takes every part's longest row code.
  std::size_t most = FrameCodeHeaderBytes(kHeight);
  p.rows.resize(kHeight / kCodeBlockSize);
  for (int by = 0; by < kHeight / kCodeBlockSize; ++by) {
    int bx = 0;
    for (;;) {
      int next = -1;  // the leftmost part in this row from bx on
      for (std::size_t i = 0; i < moving.size(); ++i) {
        const Region& r = moving[i].region;
        const bool inRow = by >= r.y0 / kCodeBlockSize && by < r.y1 / kCodeBlockSize;
        if (inRow && r.x0 / kCodeBlockSize >= bx &&
            (next < 0 || r.x0 < moving[static_cast<std::size_t>(next)].region.x0)) {
          next = static_cast<int>(i);
        }
      }
      const int end = next < 0 ? kBlocksPerRow : moving[static_cast<std::size_t>(next)].region.x0 / kCodeBlockSize;
      if (end > bx) {
        ScenePictures::Segment still_;
        still_.still = encode(still, by, bx, end);
        most += still_.still.length;
        p.rows[by].push_back(still_);
      }
      if (next < 0) break;
      const ScenePictures::Part& part = p.parts[static_cast<std::size_t>(next)];
      std::uint32_t longest = 0;
      for (int state = 0; state < part.states; ++state) {
        longest = std::max(longest, part.spans[static_cast<std::size_t>(state * part.rows + by - part.firstRow)].length);
      }
      most += longest;
      ScenePictures::Segment segment;
      segment.part = next;
      p.rows[by].push_back(segment);
      bx = moving[static_cast<std::size_t>(next)].region.x1 / kCodeBlockSize;
    }
  }
  p.mostFrameBytes = static_cast<std::uint32_t>(most);
  return p;
}

std::uint32_t ComposeSceneFrame(const ScenePictures& p, const SceneTruth& layout,
                                std::int64_t frame, std::uint8_t* code) {
  // The state of each moving part, in the order of MakeScenePictures.
  int states[2 + kDigitCount];
  states[0] = static_cast<int>(frame % kFanPhases);
  states[1] = KnockReaction(layout, frame) + 1;
  int sequence = Sequence(layout, frame);
  for (int i = kDigitCount - 1; i >= 0; --i, sequence /= 10) states[2 + i] = sequence % 10;

  std::uint32_t size = static_cast<std::uint32_t>(FrameCodeHeaderBytes(kHeight));
  for (std::size_t by = 0; by < p.rows.size(); ++by) {
    for (int i = 0; i < 4; ++i) code[4 * by + i] = static_cast<std::uint8_t>(size >> (8 * i));
    for (const ScenePictures::Segment& segment : p.rows[by]) {
      ScenePictures::Span span = segment.still;
      if (segment.part >= 0) {
        const ScenePictures::Part& part = p.parts[static_cast<std::size_t>(segment.part)];
        span = part.spans[static_cast<std::size_t>(states[segment.part] * part.rows +
                                                   static_cast<int>(by) - part.firstRow)];
      }
      std::memcpy(code + size, p.pool.data() + span.offset, span.length);
      size += span.length;
    }
  }
  return size;
}
