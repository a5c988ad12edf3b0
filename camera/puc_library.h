#pragma once
// The camera library table: the thirteen PUC_ operations of the INFINICAM
// GbE-2's library and the records they exchange, as a struct of plain
// function pointers. `Camera` (camera/camera.h) is the only caller.
//
// A backend fills one PucLibrary that lives for the whole process:
//   - PUCLIB.dll, the camera maker's library, loaded at run time on Windows;
//     each slot is the DLL's export of the same name, called directly, so the
//     signatures and record layouts below are the binary interface and must
//     not change;
//   - the "no camera" library (camera/puc_none.cpp), the platform's library
//     where no camera library exists;
//   - the virtual camera of the simulated scene;
//   - scripted tables in the tests.
// No slot is ever null: a backend that cannot do a thing returns a non-zero
// result.
//
// Results: every operation returns a 32-bit result, 0 for success, anything
// else a failure; the program logs it as a signed number and does not
// interpret it further.
//
// Threads: the device operations (PUC_Initialize ... PUC_BeginXferData,
// PUC_EndXferData, PUC_CloseDevice) are called from the program's main thread
// only, one at a time. PUC_DecodeDataMultiThread is called between
// PUC_OpenDevice2 and PUC_CloseDevice from the main thread and from a save
// job thread, possibly at the same moment, so it must keep no state of its
// own between calls. The transfer callback is called on a thread of the
// backend's own (see PUC_BeginXferData).
//
// Call order within one run: PUC_Initialize, PUC_DetectDevice2,
// PUC_OpenDevice2, PUC_SetResolution, PUC_SetFramerateShutter,
// PUC_GetResolution, PUC_GetQuantization2, PUC_GetXferDataSize,
// PUC_SetRingBufferCount, PUC_BeginXferData; at the end PUC_EndXferData, then
// PUC_CloseDevice. The sequence stops at the first failure that the program
// cannot go on from, and PUC_CloseDevice is called whenever PUC_OpenDevice2
// wrote a handle, even if a later step failed. The library is never shut
// down.

#include <cstddef>
#include <cstdint>

// The records carry an 8-byte data pointer; the program is built for 64-bit
// targets only.
static_assert(sizeof(void*) == 8, "the camera library's records assume 64-bit pointers");

// Result of every operation: 0 success, anything else failure.
using PucResult = std::int32_t;

// A device handle, pointer-sized. nullptr (0) means none.
using PucHandle = void*;

// Input of PUC_DetectDevice2: 32 bytes, all zero but for `request`, which the
// program sets to 2.
struct PucDetectParams {
  std::uint32_t request;
  std::uint8_t reserved[28];
};
static_assert(sizeof(PucDetectParams) == 32, "detection parameter record is 32 bytes");
static_assert(offsetof(PucDetectParams, request) == 0, "request is the first field");

// Output of PUC_DetectDevice2: 196 bytes, zeroed by the caller. The library
// writes the number of cameras found into `cameraCount`; the rest is the
// library's own business.
struct PucDetectResult {
  std::uint32_t cameraCount;
  std::uint8_t rest[192];
};
static_assert(sizeof(PucDetectResult) == 196, "detection result record is 196 bytes");
static_assert(offsetof(PucDetectResult, cameraCount) == 0, "camera count is the first field");

// The 128-byte block that PUC_GetQuantization2 fills and every
// PUC_DecodeDataMultiThread call gets back. Its content is the library's.
struct PucQuantization {
  std::uint8_t bytes[128];
};
static_assert(sizeof(PucQuantization) == 128, "quantization block is 128 bytes");

// What the transfer callback receives for one camera frame. The record and
// the data it points to are valid only during the callback; the program
// copies what it keeps.
struct PucTransferRecord {
  // The frame's transfer data; the format is the library's and only
  // PUC_DecodeDataMultiThread understands it.
  std::uint8_t* data;
  // Bytes at `data`. Normally the value of PUC_GetXferDataSize; the program
  // copies no more than that and accepts less.
  std::uint32_t dataSize;
  // One step per camera frame, wrapping from 65,535 to 0. A gap means frames
  // that were lost before they reached the program.
  std::uint16_t sequence;
  // Non-zero for a frame that is unusable; its data is not looked at.
  std::uint8_t damaged;
};
static_assert(offsetof(PucTransferRecord, data) == 0, "data pointer at offset 0");
static_assert(offsetof(PucTransferRecord, dataSize) == 8, "data size at offset 8");
static_assert(offsetof(PucTransferRecord, sequence) == 12, "sequence number at offset 12");
static_assert(offsetof(PucTransferRecord, damaged) == 14, "damaged flag at offset 14");
static_assert(sizeof(PucTransferRecord) == 16, "transfer record is 16 bytes");

// The transfer callback: the record of one frame and the user pointer given
// to PUC_BeginXferData. Called once per camera frame on the backend's
// transfer thread, never on two threads at once. It may block briefly on the
// program's camera lock.
using PucTransferCallback = void (*)(const PucTransferRecord* record, void* user);

struct PucLibrary {
  // Prepares the library. Returns 0 when it can be used. The Windows loader
  // also loads PUCLIB.dll here and fails when the DLL or one of its thirteen
  // exports is missing.
  PucResult (*PUC_Initialize)();

  // Searches for cameras. `params` is the 32-byte record above (request = 2,
  // the rest zero); `result` is a zeroed 196-byte record in which the library
  // writes the number of cameras found. The program goes on only when the
  // result is 0 and cameraCount is above 0.
  PucResult (*PUC_DetectDevice2)(PucDetectParams* params, PucDetectResult* result);

  // Opens camera number `index` of the last search (the program passes 0, the
  // first camera found) and writes its handle to *handle. Returns 0 with a
  // non-null handle written.
  PucResult (*PUC_OpenDevice2)(std::uint32_t index, PucHandle* handle);

  // Asks for a picture size (the program asks for 800 x 600). The program
  // logs the result and goes on whatever it is; PUC_GetResolution tells what
  // the camera really uses.
  PucResult (*PUC_SetResolution)(PucHandle handle, std::uint32_t width, std::uint32_t height);

  // Sets the frame rate (the program passes 1000, frames per second) and the
  // shutter time as a denominator: `shutter` 1000 means 1/1000 s. The value
  // comes unchecked from the command line and may be 0 or anything else; a
  // backend that cannot use it returns non-zero. The program gives up on the
  // camera when the result is not 0.
  PucResult (*PUC_SetFramerateShutter)(PucHandle handle, std::uint32_t framesPerSecond,
                                       std::uint32_t shutter);

  // Writes the picture size in use to *width and *height. The result is not
  // looked at; on failure the two values are left as they were (0).
  PucResult (*PUC_GetResolution)(PucHandle handle, std::uint32_t* width, std::uint32_t* height);

  // Fills the 128-byte block that the decoder needs. The result is not looked
  // at.
  PucResult (*PUC_GetQuantization2)(PucHandle handle, PucQuantization* quantization);

  // Writes to *size the number of bytes of one frame's transfer data, the
  // size of every frame buffer the program allocates (the program keeps
  // 2,100 + 1 of them). The result is not looked at.
  PucResult (*PUC_GetXferDataSize)(PucHandle handle, std::uint32_t* size);

  // Sets the number of frames the library buffers internally (the program
  // passes 64). The result is not looked at.
  PucResult (*PUC_SetRingBufferCount)(PucHandle handle, std::uint32_t count);

  // Starts the transfer. From then on the backend calls `callback` with
  // `user` once for each frame, on a thread of its own, until
  // PUC_EndXferData returns. Returns 0 when the transfer runs; on failure no
  // callback call is made.
  PucResult (*PUC_BeginXferData)(PucHandle handle, PucTransferCallback callback, void* user);

  // Ends the transfer. When it returns, no callback call is running and none
  // follows.
  PucResult (*PUC_EndXferData)(PucHandle handle);

  // Releases the device; the handle is not used afterwards.
  PucResult (*PUC_CloseDevice)(PucHandle handle);

  // Decodes one frame's transfer data into 8-bit grey pixels: `width` x
  // `height` pixels are written starting at column `left`, row `top` (the
  // program passes 0, 0) of `pixels`, rows `lineBytes` apart (lineBytes is
  // width rounded up to a multiple of 4); the bytes between the end of a row
  // and the next row are not written. `data` holds PUC_GetXferDataSize bytes
  // as delivered to the callback, `quantization` is the block of
  // PUC_GetQuantization2, `threadCount` the number of threads the decoder may
  // use (4 or 2). Called from two threads at once at times; it must be safe
  // for that.
  PucResult (*PUC_DecodeDataMultiThread)(std::uint8_t* pixels, std::uint32_t left,
                                         std::uint32_t top, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t lineBytes,
                                         const std::uint8_t* data,
                                         const PucQuantization* quantization,
                                         std::uint32_t threadCount);
};

// What the Windows loader's PUC_Initialize returns when PUCLIB.dll cannot be
// loaded from the program's folder (missing, or not a 64-bit DLL), and when
// the DLL lacks one of the thirteen exports. Before a successful
// PUC_Initialize, every other operation of that table returns
// kPucLibraryNotLoaded.
constexpr PucResult kPucLibraryNotLoaded = -1001;
constexpr PucResult kPucExportMissing = -1002;

// The library that the platform provides: PUCLIB.dll on Windows, the "no
// camera" library elsewhere. Lives for the whole process; callable from any
// thread.
const PucLibrary& PlatformPucLibrary();

// A library for machines without the camera: PUC_Initialize and
// PUC_DetectDevice2 succeed, the search finds no camera, and every other
// operation fails without touching its arguments. Lives for the whole
// process.
const PucLibrary& NoCameraPucLibrary();
