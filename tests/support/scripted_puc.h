#pragma once
// A camera library table that tests drive. Each operation returns what the
// script says, reports the script's values and records its call with its
// arguments; PUC_BeginXferData can start a transfer thread that delivers
// generated frames in real time, as the camera's library does. The table's
// functions carry no context, so there is one script per process: call
// ResetScriptedPuc at the start of each test.
//
// Thread safety: the script is set on the test's thread before the camera
// uses the table. The call record and the decode record are guarded by a
// lock, so the transfer thread and decodes on several threads may run while
// the test reads them.

#include <cstdint>
#include <string>
#include <vector>

#include "camera/puc_library.h"

// The handle that PUC_OpenDevice2 writes (by default).
extern const PucHandle kScriptedHandle;

struct PucScript {
  // Result of each operation.
  PucResult initialize = 0;
  PucResult detect = 0;
  PucResult openDevice = 0;
  PucResult setResolution = 0;
  PucResult setFramerateShutter = 0;
  PucResult getResolution = 0;
  PucResult getQuantization = 0;
  PucResult getXferDataSize = 0;
  PucResult setRingBufferCount = 0;
  PucResult beginXfer = 0;
  PucResult endXfer = 0;
  PucResult closeDevice = 0;
  PucResult decode = 0;

  // What the operations report. The three getters write their values even
  // when their result is a failure, like a library that fills in defaults.
  std::uint32_t cameraCount = 1;
  PucHandle handle = kScriptedHandle;
  bool handleWrittenOnFailure = false;  // PUC_OpenDevice2 writes `handle` even when it fails
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  std::uint32_t xferSize = 64;
  std::uint8_t quantizationSeed = 0x40;  // byte k of the block is seed + k

  // The transfer thread of PUC_BeginXferData (none when threadFrames is 0):
  // frame i (0 .. threadFrames - 1) is delivered at start + i x
  // threadPeriod seconds with sequence number threadFirstSequence + i
  // (wrapping at 65,536) and xferSize bytes that all equal the sequence
  // number's low byte; it is damaged when threadDamagedEvery > 0 and
  // i % threadDamagedEvery == threadDamagedEvery - 1.
  int threadFrames = 0;
  double threadPeriod = 0.001;
  std::uint16_t threadFirstSequence = 0;
  int threadDamagedEvery = 0;
  // A camera that stops calling back for a while: the frames after frame
  // threadPauseAfter (none when negative) come threadPauseSeconds later.
  int threadPauseAfter = -1;
  double threadPauseSeconds = 0.0;
};

// One PUC_DecodeDataMultiThread call as the library saw it.
struct PucDecodeCall {
  std::uint8_t* pixels = nullptr;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t lineBytes = 0;
  const std::uint8_t* data = nullptr;
  PucQuantization quantization = {};
  std::uint32_t threadCount = 0;
};

// The script read by the table. Set its fields before the camera calls.
PucScript& TheScript();

// Ends a transfer thread still running, forgets every recorded call and
// restores the default script.
void ResetScriptedPuc();

// The table over the script.
const PucLibrary& ScriptedPucLibrary();

// Every call so far, in order, e.g. "PUC_SetFramerateShutter(H, 1000, 2000)",
// with "H" for the script's handle and "0" for a null one.
std::vector<std::string> ScriptedPucCalls();

// The records passed to the last PUC_DetectDevice2 call, as they came in.
PucDetectParams LastDetectParams();
PucDetectResult LastDetectResult();

// The callback and user pointer of the last PUC_BeginXferData call.
PucTransferCallback RegisteredCallback();
void* RegisteredUser();

// Calls the registered callback on the calling thread with a record made of
// these fields; returns false when no callback is registered.
bool DeliverFrame(std::uint16_t sequence, const std::uint8_t* data, std::uint32_t dataSize,
                  bool damaged);

// Frames the transfer thread has delivered so far; waits until at least
// `count` are delivered or `timeoutSeconds` have passed, and returns whether
// they were.
int ThreadDelivered();
bool WaitForThreadDelivered(int count, double timeoutSeconds);

// The decode calls so far and the last of them. The scripted decoder writes,
// for each row r of the picture, `width` bytes of value data[0] + r (modulo
// 256) at pixels + r x lineBytes, and nothing else.
int DecodeCount();
PucDecodeCall LastDecode();
