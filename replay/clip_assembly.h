#pragma once
// Clip assembly: turns a trigger into a Clip.

#include <cstdint>

#include "audio/audio_capture.h"
#include "camera/camera.h"
#include "imaging/srp.h"
#include "replay/clip.h"

// Takes about one second of audio around triggerSample (an absolute frame
// index) from the capture's ring, finds the loudest mono sample near it,
// computes that moment's map and level with srp by its map method (an
// averaging method from the window's audio before the moment, on a copy of
// srp; otherwise srp's live map is put back afterwards), summarises the
// waveform for the timeline and, when cameraOk, copies every history frame
// within 0.503 s of the sound with its time relative to it. Fills clip in place and logs one "replay:" line. When the
// ring no longer (or not yet) holds the window, logs "replay: audio is not
// available" and leaves clip as it was.
// Requires: TotalFrames() >= triggerSample + rate / 2 + 3008. Main thread;
// takes the ring's lock (for the copy and the anchor) and the camera's mutex
// (to choose the frames and, after making their buffers, to copy them), each
// briefly and never two at once.
void AssembleClip(Clip& clip, AudioCapture& audio, Srp& srp, Camera& camera, bool cameraOk,
                  std::int64_t triggerSample);
