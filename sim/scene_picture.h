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
// reference for tests). The camera's transfer thread instead keeps a frame's
// code (sim/frame_codec.h) and rewrites only the parts that change (the fan,
// the box, the digits) from codes made once by MakeScenePictures; the
// regions are aligned to the codec's blocks and do not overlap, so the
// result is exactly the code of the rendered picture.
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

// Codes of the picture's parts, made once.
struct ScenePictures {
  std::vector<std::uint8_t> background;  // code of the picture with everything at rest
  std::vector<std::uint8_t> fan;         // kFanPhases codes of the fan's region
  std::vector<std::uint8_t> box;         // rest, then the kKnockReactionFrames reaction frames
  std::vector<std::uint8_t> digits;      // the ten digits, each a code of one digit cell
};

// Frames after the latest knock at camera frame `frame`: 0 in the frame
// taken at the knock, up to kKnockReactionFrames - 1; -1 when the box is at
// rest. Pure.
int KnockReaction(const SceneTruth& layout, std::int64_t frame);

// Draws camera frame `frame` (scene frame index, >= 0) into pixels, 800 x 600
// with rows `pitch` bytes apart. Pure; any thread.
void RenderScenePicture(const SceneTruth& layout, std::int64_t frame, std::uint8_t* pixels,
                        int pitch);

// Renders and encodes the parts (a few hundred milliseconds' worth of
// pictures, about 40 ms).
ScenePictures MakeScenePictures(const SceneTruth& layout);

// Writes the code of camera frame `frame` into code (FrameCodeBytes(800,
// 600) bytes). With `holdsFrame` the buffer already holds the code of some
// frame of this scene and only the moving parts are written; otherwise the
// whole code is. Allocates nothing.
void ComposeSceneFrame(const ScenePictures& pictures, const SceneTruth& layout,
                       std::int64_t frame, bool holdsFrame, std::uint8_t* code);
