// PUCLIB.dll for the Windows tests: the thirteen exports of the camera
// library, each handing its call to the virtual camera of the simulated
// scene. Built as the camera maker's DLL is used: loaded at run time from the
// program's folder and called through the exports' names only.
//
// Built a second time without PUC_DecodeDataMultiThread
// (TAVRISK_PUCLIB_WITHOUT_DECODE), for the loader's missing-export path.
#include "camera/puc_library.h"
#include "sim/virtual_devices.h"

#define PUCLIB_EXPORT extern "C" __declspec(dllexport)

namespace {

const PucLibrary& Camera() { return VirtualPucLibrary(); }

}  // namespace

PUCLIB_EXPORT PucResult PUC_Initialize() { return Camera().PUC_Initialize(); }

PUCLIB_EXPORT PucResult PUC_DetectDevice2(PucDetectParams* params, PucDetectResult* result) {
  return Camera().PUC_DetectDevice2(params, result);
}

PUCLIB_EXPORT PucResult PUC_OpenDevice2(std::uint32_t index, PucHandle* handle) {
  return Camera().PUC_OpenDevice2(index, handle);
}

PUCLIB_EXPORT PucResult PUC_SetResolution(PucHandle handle, std::uint32_t width,
                                          std::uint32_t height) {
  return Camera().PUC_SetResolution(handle, width, height);
}

PUCLIB_EXPORT PucResult PUC_SetFramerateShutter(PucHandle handle, std::uint32_t framesPerSecond,
                                                std::uint32_t shutter) {
  return Camera().PUC_SetFramerateShutter(handle, framesPerSecond, shutter);
}

PUCLIB_EXPORT PucResult PUC_GetResolution(PucHandle handle, std::uint32_t* width,
                                          std::uint32_t* height) {
  return Camera().PUC_GetResolution(handle, width, height);
}

PUCLIB_EXPORT PucResult PUC_GetQuantization2(PucHandle handle, PucQuantization* quantization) {
  return Camera().PUC_GetQuantization2(handle, quantization);
}

PUCLIB_EXPORT PucResult PUC_GetXferDataSize(PucHandle handle, std::uint32_t* size) {
  return Camera().PUC_GetXferDataSize(handle, size);
}

PUCLIB_EXPORT PucResult PUC_SetRingBufferCount(PucHandle handle, std::uint32_t count) {
  return Camera().PUC_SetRingBufferCount(handle, count);
}

PUCLIB_EXPORT PucResult PUC_BeginXferData(PucHandle handle, PucTransferCallback callback,
                                          void* user) {
  return Camera().PUC_BeginXferData(handle, callback, user);
}

PUCLIB_EXPORT PucResult PUC_EndXferData(PucHandle handle) {
  return Camera().PUC_EndXferData(handle);
}

PUCLIB_EXPORT PucResult PUC_CloseDevice(PucHandle handle) {
  return Camera().PUC_CloseDevice(handle);
}

#if !defined(TAVRISK_PUCLIB_WITHOUT_DECODE)
PUCLIB_EXPORT PucResult PUC_DecodeDataMultiThread(std::uint8_t* pixels, std::uint32_t left,
                                                  std::uint32_t top, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t lineBytes,
                                                  const std::uint8_t* data,
                                                  const PucQuantization* quantization,
                                                  std::uint32_t threadCount) {
  return Camera().PUC_DecodeDataMultiThread(pixels, left, top, width, height, lineBytes, data,
                                            quantization, threadCount);
}
#endif
