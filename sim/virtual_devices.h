#pragma once
// The virtual devices of the simulated scene (sim/scene.h): a 16-microphone
// array behind the audio capture table and a 1,000 fps camera behind the
// camera library table. The live loop picks them with --simulate:
//   AudioCapture capture(TheOptions.simulate ? VirtualCapturePlatform() : DefaultCapturePlatform());
//   Camera camera(TheOptions.simulate ? VirtualPucLibrary() : PlatformPucLibrary());
// The first device that begins to deliver (the array's BeginSession, the
// camera's PUC_BeginXferData) starts the scene's clock, so both share one
// scene start; PUC_Initialize prepares the scene without starting it.

#include "audio/capture_platform.h"
#include "camera/puc_library.h"

// The virtual array: one capture endpoint, "Microphones (UMA-16 virtual
// array, simulated scene)", with a mix format of 48,000 Hz, 16 channels of
// 32-bit float (format tag 0xFFFE). Once started, a packet of 480 frames
// (10 ms) becomes ready as the scene's clock passes its last frame; its
// counterPosition is the capture time of its first frame (NowSeconds * 1e7).
// WaitForData sleeps until the next packet is ready. The engine keeps ten
// times the requested buffer duration (200 ms for AudioCapture's 20 ms):
// packets older than that are lost, and the next packet is flagged as a
// discontinuity. Results are Core Audio's HRESULTs (as int32_t). Lives for
// the whole process; used as the capture table says (each session on one
// thread), several sessions at once are allowed.
const CapturePlatform& VirtualCapturePlatform();

// The virtual camera: one camera, 800 x 600 at 1,000 frames per second; the
// shutter denominator must lie within 1,000 .. 1,000,000. Its own transfer
// thread calls the callback for each frame at the frame's capture time plus a
// transfer delay of 0.2 to 3 ms, in order; frames are numbered from the
// scene's start, so sequence numbers wrap at scene time 5 s. One frame in
// 500 is flagged damaged. When the callback holds the thread up for longer
// than the library's ring (PUC_SetRingBufferCount, 64 frames by default),
// the oldest frames are lost, as on the wire. Transfer data: the codec of
// sim/frame_codec.h, a few kilobytes a frame (each frame's dataSize is its
// own length); the transfer size (PUC_GetXferDataSize) is room for the
// longest, 8,192 bytes; the quantization block names the format. PUC_DecodeDataMultiThread keeps no state and may run on any
// number of threads at once. Results: 0 success, -1 call out of order or
// unknown handle, -2 bad argument, -3 device busy, -4 the transfer thread
// could not start. Lives for the whole process.
const PucLibrary& VirtualPucLibrary();
