/*
 * Drives one camera through a table of library functions. Open configures the device and allocates
 * the buffers, Start begins the transfer, and from then on OnXferData stores each undamaged frame,
 * still encoded, as the latest picture and in a ring of past ones. A reader takes a copy with
 * CopyLatestIfNew and turns it into pixels with DecodeFrame, which works on the caller's copy
 * without the lock. The mutex guards the buffers and counters that the callback shares with the
 * readers.
 */
#include "camera/camera.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "diag/log.h"
#include "diag/platform.h"

Camera::Camera(const PucLibrary& library) : library(&library) {}

// The transfer ends before the device is closed, because the callback holds a raw pointer to this
// object.
Camera::~Camera() {
  if (transferring) library->PUC_EndXferData(handle);
  transferring = false;
  if (handle != nullptr) library->PUC_CloseDevice(handle);
  handle = nullptr;
}

// A failure after the device was opened leaves the handle set, for Close or the destructor to
// release. `opened` is set only at the very end, so Start refuses after a failed first Open.
bool Camera::Open(std::uint32_t shutter) {
  PucResult r = library->PUC_Initialize();
  LogPrint("PUC_Initialize: %d", r);
  if (r != 0) return false;

  PucDetectParams params;
  std::memset(&params, 0, sizeof params);
  params.request = 2;
  PucDetectResult found;
  std::memset(&found, 0, sizeof found);
  r = library->PUC_DetectDevice2(&params, &found);
  LogPrint("PUC_DetectDevice2: %d, %u camera(s)", r, found.cameraCount);
  if (r != 0 || found.cameraCount == 0) return false;

  r = library->PUC_OpenDevice2(0, &handle);
  LogPrint("PUC_OpenDevice2: %d", r);
  if (r != 0) return false;

  // A refusal here is only logged: the size read back further down decides.
  r = library->PUC_SetResolution(handle, kCameraWidth, kCameraHeight);
  LogPrint("PUC_SetResolution(%u, %u): %d", kCameraWidth, kCameraHeight, r);

  r = library->PUC_SetFramerateShutter(handle, kCameraFramesPerSecond, shutter);
  LogPrint("PUC_SetFramerateShutter(%u, %u): %d", kCameraFramesPerSecond, shutter, r);
  if (r != 0) {
    refusal = name + " refused shutter " + std::to_string(shutter) + " (code " + std::to_string(r) + ")";
    LogPrint("%s", refusal.c_str());
    return false;
  }

  library->PUC_GetResolution(handle, &width, &height);
  // Every picture of the program is 800 x 600: a narrower camera picture
  // would be sheared into it, a larger one refused by every decode.
  if (width != kCameraWidth || height != kCameraHeight) {
    LogPrint("%s: picture size %ux%u, not %ux%u", name.c_str(), width, height, kCameraWidth,
             kCameraHeight);
    refusal = name + " gives " + std::to_string(width) + " x " + std::to_string(height) + " pictures, not " +
              std::to_string(kCameraWidth) + " x " + std::to_string(kCameraHeight);
    return false;
  }
  library->PUC_GetQuantization2(handle, &quantization);
  library->PUC_GetXferDataSize(handle, &xferSize);
  // Rounds the line length up to a multiple of 4: 800 stays 800, 801 would become 804.
  lineBytes = (width + 3u) & ~3u;

  if (historyFrames < 1) historyFrames = 1;
  const double historyMegabytes =
      static_cast<double>(xferSize) * historyFrames / 1048576.0;
  bool allocated = true;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // 2,100 frames of a raw 800 x 600 picture are a gigabyte: a machine that
    // cannot give that much runs on without the camera instead of dying here.
    try {
      latest.assign(xferSize, 0);
      ring.assign(historyFrames, std::vector<std::uint8_t>(xferSize, 0));
      ringTimes.assign(historyFrames, 0.0);
      ringSeqs.assign(historyFrames, 0);
    } catch (const std::bad_alloc&) {
      // Swapping with an empty vector gives the memory back, where clear() would keep the
      // capacity. All four are emptied, whichever allocation failed.
      std::vector<std::uint8_t>().swap(latest);
      std::vector<std::vector<std::uint8_t>>().swap(ring);
      std::vector<double>().swap(ringTimes);
      std::vector<std::int64_t>().swap(ringSeqs);
      allocated = false;
    }
  }
  if (!allocated) {
    LogPrint("%s: cannot allocate the frame history (%.0f MB)", name.c_str(), historyMegabytes);
    return false;
  }

  if (name == "GbE-2") {
    LogPrint("GbE-2: %ux%u, %u fps, shutter 1/%u, ring %d frames (%.0f MB)", width, height,
             kCameraFramesPerSecond, shutter, historyFrames, historyMegabytes);
  } else {
    LogPrint("%s: %ux%u, latency %.0f ms, ring %d frames (%.0f MB)", name.c_str(), width, height,
             latencySeconds * 1000.0, historyFrames, historyMegabytes);
  }
  opened = true;
  return true;
}

bool Camera::Start() {
  if (!opened || transferring) return false;
  library->PUC_SetRingBufferCount(handle, kCameraLibraryRingFrames);
  // The library gets `this` as the user pointer, so the object must stay at its address until the
  // transfer ends.
  PucResult r = library->PUC_BeginXferData(handle, &Camera::OnXferData, this);
  LogPrint("PUC_BeginXferData: %d", r);
  transferring = r == 0;
  return transferring;
}

void Camera::OnXferData(const PucTransferRecord* record, void* user) {
  if (record == nullptr || record->data == nullptr || user == nullptr) return;
  Camera& camera = *static_cast<Camera*>(user);
  // Taken before the lock, so that waiting for a reader does not make the frame look later than it
  // was.
  const double received = NowSeconds();

  std::lock_guard<std::mutex> lock(camera.mutex);
  // Counted with a wrap instead of signed overflow: 2^31 frames are 25 days.
  camera.receivedCount =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(camera.receivedCount) + 1u);

  const std::uint16_t sequence = record->sequence;
  // Negative means no frame yet: the first number is taken as it is. After that, going from 65,534
  // to 1 adds 3, and a repeated number adds 0.
  if (camera.seqExtended < 0) {
    camera.seqExtended = sequence;
  } else {
    // Every step counts forward modulo 65,536: a wrap adds 1, lost frames
    // add their number.
    camera.seqExtended += static_cast<std::uint16_t>(sequence - camera.lastSeq);
  }
  // Updated for damaged frames too: their step is already in seqExtended and would otherwise be
  // added again with the next frame.
  camera.lastSeq = sequence;

  // A damaged frame is counted but leaves the buffers and newFrameCount alone, so readers keep the
  // last good picture.
  if (record->damaged != 0) {
    camera.damagedCount =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(camera.damagedCount) + 1u);
    return;
  }

  // Longer data is cut to the frame size; shorter data overwrites only the
  // front of the buffer.
  const std::size_t length = std::min<std::size_t>(
      {static_cast<std::size_t>(camera.xferSize), record->dataSize, camera.latest.size()});
  if (length > 0) std::memcpy(camera.latest.data(), record->data, length);
  camera.newFrameCount += 1;

  if (!camera.ring.empty()) {
    const std::size_t slot = static_cast<std::size_t>(camera.ringWrite);
    if (length > 0) std::memcpy(camera.ring[slot].data(), record->data, length);
    camera.ringTimes[slot] = received;
    camera.ringSeqs[slot] = camera.seqExtended;
    // With 2,100 slots, slot 2,099 is followed by slot 0. Once ringFill has reached the ring size,
    // the next slot to write holds the oldest frame.
    camera.ringWrite = (camera.ringWrite + 1) % camera.ring.size();
    camera.ringFill = std::min<std::uint64_t>(camera.ring.size(), camera.ringFill + 1);
  }
}

// Each reader keeps its own `lastSeen`, so several can poll independently. A slow reader gets only
// the newest frame and misses those in between.
bool Camera::CopyLatestIfNew(std::vector<std::uint8_t>& destination, std::uint64_t& lastSeen) {
  std::lock_guard<std::mutex> lock(mutex);
  if (newFrameCount == lastSeen) return false;
  if (destination.size() != latest.size()) destination.resize(latest.size());
  if (!latest.empty()) std::memcpy(destination.data(), latest.data(), latest.size());
  lastSeen = newFrameCount;
  return true;
}

bool Camera::DecodeFrame(const std::uint8_t* data, std::size_t dataBytes, std::uint8_t* pixels,
                         std::size_t pixelBytes, int threadCount) const {
  if (data == nullptr || pixels == nullptr || width == 0 || height == 0) return false;
  if (dataBytes < xferSize) return false;
  // The first test also keeps lineBytes from being 0 in the division, as width is not 0 here. For
  // 800 x 600, 480,000 bytes give 600 lines and pass; 479,999 give 599 and fail.
  if (lineBytes < width || pixelBytes / lineBytes < height) return false;
  const PucResult r = library->PUC_DecodeDataMultiThread(
      pixels, 0, 0, width, height, lineBytes, data, &quantization,
      static_cast<std::uint32_t>(threadCount));
  return r == 0;
}

void Camera::Stop() {
  if (!transferring) return;
  // Called without the mutex, so that a callback waiting for it can still finish.
  library->PUC_EndXferData(handle);
  transferring = false;
  std::int32_t received = 0;
  std::int32_t damaged = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    received = receivedCount;
    damaged = damagedCount;
  }
  LogPrint("%s total: received %ld, damaged %ld", name.c_str(), static_cast<long>(received),
           static_cast<long>(damaged));
}

// Can be called repeatedly or without a device. The buffers are kept, so the last frame can still
// be copied afterwards.
void Camera::Close() {
  if (transferring) library->PUC_EndXferData(handle);
  transferring = false;
  if (handle != nullptr) library->PUC_CloseDevice(handle);
  handle = nullptr;
  opened = false;
}
