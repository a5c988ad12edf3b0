#pragma once
// The picture of the simulated scene as the virtual camera sees it, 800 x 600
// grey: a wall with a window, a table with the box that is knocked, a fan on
// a stand, and the frame's sequence number in the top-left corner.
//
// Motion: the fan's three blades turn 2.5 degrees a frame (about 7 turns a
// second), so slow motion shows them move. When the box is knocked it
// flashes white in the frame taken at the moment of the knock and fades over
// the next frames while it jumps up and falls back; after 40 frames (40 ms)
// it is at rest again.
//
// Two ways to a frame. RenderScenePicture draws it pixel by pixel (slow; the
// reference for tests). The camera's transfer thread instead puts each
// frame's code (sim/frame_codec.h) together from codes made once by
// MakeScenePictures: the code of every row of blocks, split where the moving
// parts (the fan, the box, each digit) begin and end, and the code of every
// state of every moving part. The parts' regions are aligned to the codec's
// blocks and do not overlap, so the frame decodes exactly to the picture
// that RenderScenePicture's code decodes to.
//
// Thread safety: ScenePictures does not change after MakeScenePictures; the
// functions are pure apart from writing their output. Any thread.

#include <cstdint>
#include <vector>

struct SceneTruth;

constexpr int kScenePictureWidth = 800;
constexpr int kScenePictureHeight = 600;
constexpr int kFanPhases = 48;             // blade positions, 2.5 degrees apart
constexpr int kKnockReactionFrames = 40;   // frames from the knock until rest

// Codes of the picture's parts, made once by MakeScenePictures and only read
// afterwards.
struct ScenePictures {
  struct Span {
    std::uint32_t offset = 0;  // into `pool`
    std::uint32_t length = 0;
  };
  // One piece of a block row's code: a still run of blocks, or the row of a
  // moving part in its current state.
  struct Segment {
    int part = -1;  // -1: `still`; else index into `parts`
    Span still;
  };
  struct Part {
    int firstRow = 0;  // block rows firstRow .. firstRow + rows - 1
    int rows = 0;
    int states = 0;
    std::vector<Span> spans;  // state * rows + row within the part
  };
  std::vector<std::uint8_t> pool;
  std::vector<std::vector<Segment>> rows;  // each block row, left to right
  std::vector<Part> parts;                 // the fan, the box, the five digits
  std::uint32_t mostFrameBytes = 0;        // the longest code a frame can have
};

// Frames after the latest knock at camera frame `frame`: 0 in the frame
// taken at the knock, up to kKnockReactionFrames - 1; -1 when the box is at
// rest. Pure.
int KnockReaction(const SceneTruth& layout, std::int64_t frame);

// Draws camera frame `frame` (scene frame index, >= 0) into pixels, 800 x 600
// with rows `pitch` bytes apart. Pure; any thread.
void RenderScenePicture(const SceneTruth& layout, std::int64_t frame, std::uint8_t* pixels,
                        int pitch);

// Renders and encodes the parts (about 40 ms). Any thread.
ScenePictures MakeScenePictures(const SceneTruth& layout);

// Writes the code of camera frame `frame` into code, which has room for
// pictures.mostFrameBytes, and returns its length. Allocates nothing.
std::uint32_t ComposeSceneFrame(const ScenePictures& pictures, const SceneTruth& layout,
                                std::int64_t frame, std::uint8_t* code);
