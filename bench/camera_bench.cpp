// The transfer callback's cost for one 120,000-byte frame (the most that a
// frame of the virtual camera takes): two copies under the camera's lock and
// no allocation. Allocations are counted by replacing operator new in this
// program and reported per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "camera/camera.h"
#include "diag/log.h"

namespace {

std::atomic<std::uint64_t> Allocations{0};

constexpr std::uint32_t kFrameBytes = 120000;

// A library whose camera opens at 800 x 600 with 120,000-byte frames.
PucResult Ok() { return 0; }
PucResult Detect(PucDetectParams*, PucDetectResult* result) {
  result->cameraCount = 1;
  return 0;
}
PucResult OpenDevice(std::uint32_t, PucHandle* handle) {
  static int device;
  *handle = &device;
  return 0;
}
PucResult SetSize(PucHandle, std::uint32_t, std::uint32_t) { return 0; }
PucResult GetResolution(PucHandle, std::uint32_t* width, std::uint32_t* height) {
  *width = 800;
  *height = 600;
  return 0;
}
PucResult GetQuantization(PucHandle, PucQuantization*) { return 0; }
PucResult GetXferDataSize(PucHandle, std::uint32_t* size) {
  *size = kFrameBytes;
  return 0;
}
PucResult SetCount(PucHandle, std::uint32_t) { return 0; }
PucResult Begin(PucHandle, PucTransferCallback, void*) { return 0; }
PucResult HandleOnly(PucHandle) { return 0; }
PucResult Decode(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t, const std::uint8_t*, const PucQuantization*, std::uint32_t) {
  return 0;
}

PucLibrary BenchLibrary() {
  PucLibrary library;
  library.PUC_Initialize = Ok;
  library.PUC_DetectDevice2 = Detect;
  library.PUC_OpenDevice2 = OpenDevice;
  library.PUC_SetResolution = SetSize;
  library.PUC_SetFramerateShutter = SetSize;
  library.PUC_GetResolution = GetResolution;
  library.PUC_GetQuantization2 = GetQuantization;
  library.PUC_GetXferDataSize = GetXferDataSize;
  library.PUC_SetRingBufferCount = SetCount;
  library.PUC_BeginXferData = Begin;
  library.PUC_EndXferData = HandleOnly;
  library.PUC_CloseDevice = HandleOnly;
  library.PUC_DecodeDataMultiThread = Decode;
  return library;
}

void BM_OnXferData120000(benchmark::State& state) {
  static const PucLibrary library = BenchLibrary();
  Camera camera(library);
  const std::uint64_t beforeOpen = Allocations.load();
  if (!camera.Open(1000) || !camera.Start()) {
    state.SkipWithError("camera did not open");
    return;
  }
  std::vector<std::uint8_t> frame(kFrameBytes, 0x5a);
  PucTransferRecord record{frame.data(), kFrameBytes, 0, 0};
  // Open's own buffers, to show that the count sees allocations at all.
  state.counters["allocs_in_open"] =
      benchmark::Counter(static_cast<double>(Allocations.load() - beforeOpen));
  const std::uint64_t allocationsBefore = Allocations.load();
  for (auto _ : state) {
    Camera::OnXferData(&record, &camera);
    record.sequence = static_cast<std::uint16_t>(record.sequence + 1);
    benchmark::ClobberMemory();
  }
  const std::uint64_t allocations = Allocations.load() - allocationsBefore;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameBytes);
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  camera.Stop();
  camera.Close();
}
BENCHMARK(BM_OnXferData120000);

}  // namespace

void* operator new(std::size_t size) {
  Allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The pair of the operator new above; the compiler cannot see that they
// belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
