// The camera library of a machine without the camera: it initialises, its
// search finds nothing, and everything that needs a device fails.
#include "camera/puc_library.h"

namespace {

// What every device operation of this library returns.
constexpr PucResult kNoDevice = -1;

PucResult Initialize() { return 0; }

// Success with a count of zero means "searched, found none", which a caller can tell apart from a
// failed search. The count is written even though callers zero the record, and a null record is
// accepted.
PucResult DetectDevice(PucDetectParams*, PucDetectResult* result) {
  if (result != nullptr) result->cameraCount = 0;
  return 0;
}

// The handle is left unwritten, so a caller that started from nullptr still holds no device to
// close.
PucResult OpenDevice(std::uint32_t, PucHandle*) { return kNoDevice; }
PucResult SetResolution(PucHandle, std::uint32_t, std::uint32_t) { return kNoDevice; }
PucResult SetFramerateShutter(PucHandle, std::uint32_t, std::uint32_t) { return kNoDevice; }
PucResult GetResolution(PucHandle, std::uint32_t*, std::uint32_t*) { return kNoDevice; }
PucResult GetQuantization(PucHandle, PucQuantization*) { return kNoDevice; }
PucResult GetXferDataSize(PucHandle, std::uint32_t*) { return kNoDevice; }
PucResult SetRingBufferCount(PucHandle, std::uint32_t) { return kNoDevice; }
// The callback is neither kept nor called, and no thread is started.
PucResult BeginXferData(PucHandle, PucTransferCallback, void*) { return kNoDevice; }
PucResult EndXferData(PucHandle) { return kNoDevice; }
PucResult CloseDevice(PucHandle) { return kNoDevice; }

PucResult DecodeData(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::uint32_t, const std::uint8_t*, const PucQuantization*, std::uint32_t) {
  return kNoDevice;
}

// `library` starts with indeterminate pointers, so every slot must be assigned here; a slot added
// to PucLibrary needs its own line, or calling it is undefined behaviour.
PucLibrary MakeNoCameraLibrary() {
  PucLibrary library;
  library.PUC_Initialize = Initialize;
  library.PUC_DetectDevice2 = DetectDevice;
  library.PUC_OpenDevice2 = OpenDevice;
  library.PUC_SetResolution = SetResolution;
  library.PUC_SetFramerateShutter = SetFramerateShutter;
  library.PUC_GetResolution = GetResolution;
  library.PUC_GetQuantization2 = GetQuantization;
  library.PUC_GetXferDataSize = GetXferDataSize;
  library.PUC_SetRingBufferCount = SetRingBufferCount;
  library.PUC_BeginXferData = BeginXferData;
  library.PUC_EndXferData = EndXferData;
  library.PUC_CloseDevice = CloseDevice;
  library.PUC_DecodeDataMultiThread = DecodeData;
  return library;
}

}  // namespace

const PucLibrary& NoCameraPucLibrary() {
  // Built on the first call, which C++ makes safe from several threads at once, and const
  // afterwards, so the returned reference can be shared without a lock.
  static const PucLibrary library = MakeNoCameraLibrary();
  return library;
}
