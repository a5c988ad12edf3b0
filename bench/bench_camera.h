#pragma once
// A camera library for the benchmarks of clip assembly and the save job: one
// camera at 800 x 600 with 120,000-byte frames (the most a frame of the
// virtual camera takes), and a decoder that writes a plain picture from the
// frame's first bytes (row r has the value data[r % 64] + r). It costs about
// what writing 480,000 bytes costs; the virtual camera's decoder costs more.

#include <cstdint>
#include <cstring>

#include "camera/camera.h"

namespace bench {

constexpr std::uint32_t kFrameBytes = 120000;

inline PucResult Ok() { return 0; }
inline PucResult Detect(PucDetectParams*, PucDetectResult* result) {
  result->cameraCount = 1;
  return 0;
}
inline PucResult OpenDevice(std::uint32_t, PucHandle* handle) {
  static int device;
  *handle = &device;
  return 0;
}
inline PucResult SetSize(PucHandle, std::uint32_t, std::uint32_t) { return 0; }
inline PucResult GetResolution(PucHandle, std::uint32_t* width, std::uint32_t* height) {
  *width = 800;
  *height = 600;
  return 0;
}
inline PucResult GetQuantization(PucHandle, PucQuantization*) { return 0; }
inline PucResult GetXferDataSize(PucHandle, std::uint32_t* size) {
  *size = kFrameBytes;
  return 0;
}
inline PucResult SetCount(PucHandle, std::uint32_t) { return 0; }
inline PucResult Begin(PucHandle, PucTransferCallback, void*) { return 0; }
inline PucResult HandleOnly(PucHandle) { return 0; }
inline PucResult Decode(std::uint8_t* pixels, std::uint32_t, std::uint32_t, std::uint32_t width,
                        std::uint32_t height, std::uint32_t lineBytes, const std::uint8_t* data,
                        const PucQuantization*, std::uint32_t) {
  for (std::uint32_t r = 0; r < height; ++r) {
    std::memset(pixels + r * lineBytes, static_cast<std::uint8_t>(data[r % 64] + r), width);
  }
  return 0;
}

inline const PucLibrary& Library() {
  static const PucLibrary library = [] {
    PucLibrary l;
    l.PUC_Initialize = Ok;
    l.PUC_DetectDevice2 = Detect;
    l.PUC_OpenDevice2 = OpenDevice;
    l.PUC_SetResolution = SetSize;
    l.PUC_SetFramerateShutter = SetSize;
    l.PUC_GetResolution = GetResolution;
    l.PUC_GetQuantization2 = GetQuantization;
    l.PUC_GetXferDataSize = GetXferDataSize;
    l.PUC_SetRingBufferCount = SetCount;
    l.PUC_BeginXferData = Begin;
    l.PUC_EndXferData = HandleOnly;
    l.PUC_CloseDevice = HandleOnly;
    l.PUC_DecodeDataMultiThread = Decode;
    return l;
  }();
  return library;
}

}  // namespace bench
