/*
 * Checks the table of camera functions used when there is no camera library, first slot by slot,
 * then through a real Camera, then by calling the device functions directly. The search itself
 * runs and reports zero cameras, so Camera::Open returns false and the later calls on that Camera
 * must cope with a null handle. Device functions report failure by a non-zero result and leave
 * their output arguments as they were.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "camera/puc_library.h"
#include "support/stdout_capture.h"

namespace {

// Every slot of a table is filled: callers never test for null.
void ExpectNoNullSlot(const PucLibrary& library) {
  const void* slots[] = {
      reinterpret_cast<const void*>(library.PUC_Initialize),
      reinterpret_cast<const void*>(library.PUC_DetectDevice2),
      reinterpret_cast<const void*>(library.PUC_OpenDevice2),
      reinterpret_cast<const void*>(library.PUC_SetResolution),
      reinterpret_cast<const void*>(library.PUC_SetFramerateShutter),
      reinterpret_cast<const void*>(library.PUC_GetResolution),
      reinterpret_cast<const void*>(library.PUC_GetQuantization2),
      reinterpret_cast<const void*>(library.PUC_GetXferDataSize),
      reinterpret_cast<const void*>(library.PUC_SetRingBufferCount),
      reinterpret_cast<const void*>(library.PUC_BeginXferData),
      reinterpret_cast<const void*>(library.PUC_EndXferData),
      reinterpret_cast<const void*>(library.PUC_CloseDevice),
      reinterpret_cast<const void*>(library.PUC_DecodeDataMultiThread),
  };
  // Ties the list above to the struct: with 8-byte pointers, 13 entries make 104 bytes. A slot
  // added to PucLibrary but not listed here stops the build.
  static_assert(sizeof slots / sizeof slots[0] * sizeof(void*) == sizeof(PucLibrary),
                "every slot of the table is checked");
  for (const void* slot : slots) EXPECT_NE(slot, nullptr);
}

TEST(NoCameraLibraryTest, EverySlotIsFilled) {
  ExpectNoNullSlot(NoCameraPucLibrary());
  ExpectNoNullSlot(PlatformPucLibrary());
}

TEST(NoCameraLibraryTest, LiveModeLogsTheSearchAndGoesOnWithoutCamera) {
  Camera camera;  // the platform's library
  StdoutCapture capture;
  EXPECT_FALSE(camera.Open(1000));
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"PUC_Initialize: 0", "PUC_DetectDevice2: 0, 0 camera(s)"}));
  EXPECT_EQ(camera.handle, nullptr);
  // Start, Stop, Close and DecodeFrame all run after the failed Open, so each has to manage
  // without a device and without logging.
  EXPECT_FALSE(camera.Start());
  camera.Stop();
  camera.Close();
  std::vector<std::uint8_t> data(16);
  std::vector<std::uint8_t> pixels(800 * 600);
  EXPECT_FALSE(camera.DecodeFrame(data.data(), data.size(), pixels.data(), pixels.size(), 4));
  // Nothing else was logged: no transfer line, no total line.
  EXPECT_EQ(capture.Messages().size(), 2u);
}

TEST(NoCameraLibraryTest, DeviceOperationsFailWithoutTouchingTheirArguments) {
  const PucLibrary& library = NoCameraPucLibrary();
  PucHandle handle = nullptr;
  EXPECT_NE(library.PUC_OpenDevice2(0, &handle), 0);
  EXPECT_EQ(handle, nullptr);

  // A non-null handle with no device behind it, so the failures below don't depend on a null
  // handle.
  PucHandle some = &handle;
  std::uint32_t width = 11;
  std::uint32_t height = 12;
  std::uint32_t size = 13;
  PucQuantization quantization;
  // A known byte pattern makes a write visible, even one that only clears the struct; its first
  // and last bytes are compared at the end.
  std::memset(&quantization, 0x77, sizeof quantization);
  EXPECT_NE(library.PUC_SetResolution(some, 800, 600), 0);
  EXPECT_NE(library.PUC_SetFramerateShutter(some, 1000, 1000), 0);
  EXPECT_NE(library.PUC_GetResolution(some, &width, &height), 0);
  EXPECT_NE(library.PUC_GetQuantization2(some, &quantization), 0);
  EXPECT_NE(library.PUC_GetXferDataSize(some, &size), 0);
  EXPECT_NE(library.PUC_SetRingBufferCount(some, 64), 0);
  EXPECT_NE(library.PUC_BeginXferData(some, &Camera::OnXferData, nullptr), 0);
  EXPECT_NE(library.PUC_EndXferData(some), 0);
  EXPECT_NE(library.PUC_CloseDevice(some), 0);
  std::uint8_t data[16] = {};
  std::vector<std::uint8_t> pixels(8 * 2, 0x55);
  EXPECT_NE(library.PUC_DecodeDataMultiThread(pixels.data(), 0, 0, 8, 2, 8, data, &quantization, 4),
            0);
  // The distinct starting values 11, 12 and 13 would reveal an output that was zeroed or swapped.
  EXPECT_EQ(width, 11u);
  EXPECT_EQ(height, 12u);
  EXPECT_EQ(size, 13u);
  EXPECT_EQ(quantization.bytes[0], 0x77);
  EXPECT_EQ(quantization.bytes[127], 0x77);
  EXPECT_EQ(pixels, std::vector<std::uint8_t>(16, 0x55));
}

}  // namespace
