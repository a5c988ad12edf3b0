// The virtual camera of the simulated scene: a camera library whose one
// camera films the scene at 1,000 frames per second from a transfer thread
// of its own.
//
// Frame n of the scene is taken at start + n / 1,000 s and reaches the
// program a transfer delay later (0.2 to 3 ms, most often under 1 ms), never
// before the frame ahead of it. The transfer thread keeps one frame's code
// and puts each frame's code together from the scene's prepared codes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "diag/platform.h"
#include "diag/thread_start.h"
#include "sim/frame_codec.h"
#include "sim/scene.h"
#include "sim/virtual_devices.h"

namespace {

constexpr PucResult kOutOfOrder = -1;  // call out of order or unknown handle
constexpr PucResult kBadArgument = -2;
constexpr PucResult kBusy = -3;
constexpr PucResult kNoThread = -4;

constexpr std::uint32_t kWidth = kScenePictureWidth;
constexpr std::uint32_t kHeight = kScenePictureHeight;
constexpr std::uint32_t kFramesPerSecond = kSceneFramesPerSecond;
constexpr std::uint32_t kShortestShutter = 1000000;  // 1 us
constexpr std::uint32_t kDefaultRingFrames = 64;
constexpr std::uint32_t kMostRingFrames = 4096;
constexpr double kLeastDelay = 0.2e-3;  // s
constexpr double kMostDelay = 3.0e-3;   // s
// The longest single sleep of the transfer thread, so that an end request
// is seen soon.
constexpr double kLongestSleep = 0.005;  // s

// The one camera. Device operations come from the program's main thread;
// the mutex guards every field but `stopRequested`, which the transfer
// thread polls.
struct VirtualCamera {
  std::mutex mutex;
  bool initialized = false;
  bool detected = false;
  bool open = false;
  bool transferring = false;
  std::uint32_t shutter = 1000;
  std::uint32_t ringFrames = kDefaultRingFrames;
  std::thread thread;
  std::atomic<bool> stopRequested{false};
};

VirtualCamera& TheCamera() {
  // Never destroyed: a transfer left running at exit must not meet a
  // destroyed thread object.
  static VirtualCamera* camera = new VirtualCamera;
  return *camera;
}

std::uint64_t Mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Uniform(std::uint64_t key) {  // [0, 1)
  return static_cast<double>(Mix(key) >> 11) * (1.0 / 9007199254740992.0);
}

// Transfer delay of frame n: from 0.2 ms, mostly short, at most 3 ms.
double TransferDelay(std::int64_t n) {
  const double u = Uniform(0xD1A7000000000000ull ^ static_cast<std::uint64_t>(n));
  return kLeastDelay + (kMostDelay - kLeastDelay) * u * u;
}

// One damaged frame in every `period` frames, at a random place in each;
// never one of the first frames of a knock, which a clip of it must show.
bool IsDamaged(const SceneTruth& truth, std::int64_t n) {
  const int period = truth.damagedPeriod;
  if (period <= 0) return false;
  const int reaction = KnockReaction(truth, n);
  if (reaction >= 0 && reaction < 3) return false;
  const std::int64_t group = n / period;
  const std::int64_t place = static_cast<std::int64_t>(
      Mix(0xDA3A9E0000000000ull ^ static_cast<std::uint64_t>(group)) % static_cast<std::uint64_t>(period));
  return n % period == place;
}

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The transfer thread: one callback per frame, at the frame's receive time,
// until an end is requested.
void Transfer(VirtualCamera* camera, PucTransferCallback callback, void* user,
              std::uint32_t ringFrames) {
  const Scene& scene = StartScene();
  const SceneTruth& truth = scene.truth;
  std::vector<std::uint8_t> code(SceneFrameBytes());
  // The first frame taken after the transfer begins.
  std::int64_t n =
      static_cast<std::int64_t>(std::floor((NowSeconds() - truth.startTime) * kFramesPerSecond)) + 1;
  double lastReceive = 0.0;
  while (!camera->stopRequested.load()) {
    double receive = std::max(SceneFrameTime(truth, n) + TransferDelay(n), lastReceive);
    double now = NowSeconds();
    if (now < receive) {
      SleepSeconds(std::min(receive - now, kLongestSleep));
      continue;
    }
    // Frames wait in the library's ring while the program is slow to take
    // them; when more than the ring holds are waiting, the oldest are lost.
    const std::int64_t newest =
        static_cast<std::int64_t>(std::floor((now - truth.startTime) * kFramesPerSecond));
    if (newest - n >= static_cast<std::int64_t>(ringFrames)) {
      n = newest - ringFrames + 1;
      receive = std::max(SceneFrameTime(truth, n) + TransferDelay(n), lastReceive);
      if (now < receive) continue;
    }

    const std::uint32_t size = ComposeSceneFrame(scene.pictures, truth, n, code.data());
    PucTransferRecord record;
    record.data = code.data();
    record.dataSize = size;
    record.sequence = static_cast<std::uint16_t>((truth.firstSequence + n) & 0xFFFF);
    record.damaged = 0;
    if (IsDamaged(truth, n)) {
      // A frame cut short on the wire.
      record.damaged = 1;
      record.dataSize = static_cast<std::uint32_t>(Uniform(static_cast<std::uint64_t>(n)) * size);
    }
    callback(&record, user);
    lastReceive = receive;
    ++n;
  }
}

// Bytes of one frame's transfer data: room for the longest frame.
std::uint32_t TransferSize() { return SceneFrameBytes(); }

bool IsOpenHandle(PucHandle handle) {
  VirtualCamera& c = TheCamera();
  return handle == &c && c.open;
}

PucResult Initialize() {
  VirtualCamera& c = TheCamera();
  PrepareScene();  // the scene's clock starts with the transfer
  std::lock_guard<std::mutex> lock(c.mutex);
  c.initialized = true;
  return 0;
}

PucResult DetectDevice(PucDetectParams* params, PucDetectResult* result) {
  VirtualCamera& c = TheCamera();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.initialized) return kOutOfOrder;
  if (params == nullptr || result == nullptr || params->request != 2) return kBadArgument;
  result->cameraCount = 1;
  c.detected = true;
  return 0;
}

PucResult OpenDevice(std::uint32_t index, PucHandle* handle) {
  VirtualCamera& c = TheCamera();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.detected) return kOutOfOrder;
  if (index != 0 || handle == nullptr) return kBadArgument;
  if (c.open) return kBusy;
  c.open = true;
  c.shutter = 1000;
  c.ringFrames = kDefaultRingFrames;
  *handle = &c;
  return 0;
}

PucResult SetResolution(PucHandle handle, std::uint32_t width, std::uint32_t height) {
  std::lock_guard<std::mutex> lock(TheCamera().mutex);
  if (!IsOpenHandle(handle)) return kOutOfOrder;
  return width == kWidth && height == kHeight ? 0 : kBadArgument;
}

PucResult SetFramerateShutter(PucHandle handle, std::uint32_t framesPerSecond,
                              std::uint32_t shutter) {
  VirtualCamera& c = TheCamera();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!IsOpenHandle(handle)) return kOutOfOrder;
  if (c.transferring) return kBusy;
  // An exposure longer than the frame period is impossible.
  if (framesPerSecond != kFramesPerSecond || shutter < framesPerSecond ||
      shutter > kShortestShutter) {
    return kBadArgument;
  }
  c.shutter = shutter;
  return 0;
}

PucResult GetResolution(PucHandle handle, std::uint32_t* width, std::uint32_t* height) {
  std::lock_guard<std::mutex> lock(TheCamera().mutex);
  if (!IsOpenHandle(handle)) return kOutOfOrder;
  if (width == nullptr || height == nullptr) return kBadArgument;
  *width = kWidth;
  *height = kHeight;
  return 0;
}

PucResult GetQuantization(PucHandle handle, PucQuantization* quantization) {
  std::lock_guard<std::mutex> lock(TheCamera().mutex);
  if (!IsOpenHandle(handle)) return kOutOfOrder;
  if (quantization == nullptr) return kBadArgument;
  WriteFrameFormat(kWidth, kHeight, TransferSize(), quantization->bytes);
  return 0;
}

PucResult GetXferDataSize(PucHandle handle, std::uint32_t* size) {
  std::lock_guard<std::mutex> lock(TheCamera().mutex);
  if (!IsOpenHandle(handle)) return kOutOfOrder;
  if (size == nullptr) return kBadArgument;
  *size = TransferSize();
  return 0;
}

PucResult SetRingBufferCount(PucHandle handle, std::uint32_t count) {
  VirtualCamera& c = TheCamera();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!IsOpenHandle(handle)) return kOutOfOrder;
  if (c.transferring) return kBusy;
  if (count == 0 || count > kMostRingFrames) return kBadArgument;
  c.ringFrames = count;
  return 0;
}

PucResult BeginXferData(PucHandle handle, PucTransferCallback callback, void* user) {
  VirtualCamera& c = TheCamera();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!IsOpenHandle(handle)) return kOutOfOrder;
  if (callback == nullptr) return kBadArgument;
  if (c.transferring) return kBusy;
  StartScene();
  c.stopRequested.store(false);
  try {
    c.thread = StartThread(Transfer, &c, callback, user, c.ringFrames);
  } catch (const std::system_error&) {
    return kNoThread;
  }
  c.transferring = true;
  return 0;
}

// Ends the transfer; the lock is not held while the thread is joined, as the
// callback may be waiting for the program's own lock.
PucResult EndTransfer(VirtualCamera& c) {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.transferring) return kOutOfOrder;
    // From inside the callback the thread cannot wait for itself.
    if (c.thread.get_id() == std::this_thread::get_id()) return kOutOfOrder;
    c.stopRequested.store(true);
    thread = std::move(c.thread);
    c.transferring = false;
  }
  thread.join();
  return 0;
}

PucResult EndXferData(PucHandle handle) {
  VirtualCamera& c = TheCamera();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!IsOpenHandle(handle)) return kOutOfOrder;
  }
  return EndTransfer(c);
}

PucResult CloseDevice(PucHandle handle) {
  VirtualCamera& c = TheCamera();
  bool transferring;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!IsOpenHandle(handle)) return kOutOfOrder;
    transferring = c.transferring;
  }
  if (transferring) {
    const PucResult r = EndTransfer(c);
    if (r != 0) return r;
  }
  std::lock_guard<std::mutex> lock(c.mutex);
  c.open = false;
  return 0;
}

// Stateless: needs neither the device nor the lock.
PucResult DecodeData(std::uint8_t* pixels, std::uint32_t left, std::uint32_t top,
                     std::uint32_t width, std::uint32_t height, std::uint32_t lineBytes,
                     const std::uint8_t* data, const PucQuantization* quantization,
                     std::uint32_t threadCount) {
  std::uint32_t codeWidth = 0;
  std::uint32_t codeHeight = 0;
  std::uint32_t capacity = 0;
  if (pixels == nullptr || data == nullptr || quantization == nullptr ||
      !ReadFrameFormat(quantization->bytes, &codeWidth, &codeHeight, &capacity)) {
    return kBadArgument;
  }
  if (width != codeWidth || height != codeHeight ||
      static_cast<std::uint64_t>(left) + width > lineBytes) {
    return kBadArgument;
  }
  std::uint8_t* first = pixels + static_cast<std::size_t>(top) * lineBytes + left;
  const int threads = static_cast<int>(std::min<std::uint32_t>(threadCount, 16));
  return DecodeFrame(first, lineBytes, static_cast<int>(width), static_cast<int>(height), data,
                     capacity, threads) == 0
             ? 0
             : kBadArgument;
}

PucLibrary MakeVirtualLibrary() {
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

const PucLibrary& VirtualPucLibrary() {
  static const PucLibrary library = MakeVirtualLibrary();
  return library;
}
