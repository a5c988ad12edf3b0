// The virtual camera's library table, called directly: the order of calls,
// the arguments it refuses, its transfer thread and its decoder.
#include "sim/virtual_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "diag/platform.h"
#include "sim/frame_codec.h"
#include "sim/scene.h"
#include "support/codec_bound.h"

namespace {

const PucLibrary& Lib() { return VirtualPucLibrary(); }

// Share of frames that a busy machine may make the transfer lose (see
// sim_devices_test.cpp).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kLossAllowed = 0.10;
#else
constexpr double kLossAllowed = 0.02;
#endif

void Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// What the transfer callback saw.
struct Received {
  std::uint16_t sequence;
  std::uint8_t damaged;
  std::uint32_t dataSize;
  double time;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Received> frames;  // guarded by mutex
  std::vector<std::uint8_t> copy;  // the first good frame's data, guarded by mutex
  int stallAt = -1;               // the call that sleeps stallMilliseconds
  int stallMilliseconds = 0;
  PucHandle handle = nullptr;     // when set, the first call tries to end the transfer
  std::atomic<PucResult> endFromCallback{12345};

  static void Callback(const PucTransferRecord* record, void* user) {
    Recorder* r = static_cast<Recorder*>(user);
    const double now = NowSeconds();
    int calls;
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      r->frames.push_back({record->sequence, record->damaged, record->dataSize, now});
      if (r->copy.empty() && record->damaged == 0) r->copy.assign(record->data, record->data + record->dataSize);
      calls = static_cast<int>(r->frames.size());
    }
    if (calls == 1 && r->handle != nullptr) r->endFromCallback = Lib().PUC_EndXferData(r->handle);
    if (calls == r->stallAt) Sleep(r->stallMilliseconds);
  }

  std::vector<Received> Frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }

  // Waits up to `seconds` for more than n frames; a busy machine may give
  // the camera's thread its first turn late.
  bool WaitForMoreThan(std::size_t n, double seconds) {
    const double end = NowSeconds() + seconds;
    while (Count() <= n) {
      if (NowSeconds() > end) return false;
      Sleep(5);
    }
    return true;
  }
};

class VirtualCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Lib().PUC_Initialize(), 0);
    PucDetectParams params = {};
    params.request = 2;
    PucDetectResult result = {};
    ASSERT_EQ(Lib().PUC_DetectDevice2(&params, &result), 0);
    ASSERT_EQ(result.cameraCount, 1u);
    ASSERT_EQ(Lib().PUC_OpenDevice2(0, &handle), 0);
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override {
    if (handle != nullptr) {
      EXPECT_EQ(Lib().PUC_CloseDevice(handle), 0);
    }
  }
  PucHandle handle = nullptr;
};

TEST_F(VirtualCameraTest, ReportsTheSceneCameraAndItsFormat) {
  std::uint32_t width = 0, height = 0, size = 0;
  EXPECT_EQ(Lib().PUC_GetResolution(handle, &width, &height), 0);
  EXPECT_EQ(width, 800u);
  EXPECT_EQ(height, 600u);
  EXPECT_EQ(Lib().PUC_GetXferDataSize(handle, &size), 0);
  EXPECT_EQ(size, SceneFrameBytes());
  EXPECT_LE(size, 120000u);  // at most a quarter of the raw 480,000 bytes
  PucQuantization q = {};
  EXPECT_EQ(Lib().PUC_GetQuantization2(handle, &q), 0);
  std::uint32_t codeWidth = 0, codeHeight = 0, capacity = 0;
  EXPECT_TRUE(ReadFrameFormat(q.bytes, &codeWidth, &codeHeight, &capacity));
  EXPECT_EQ(codeWidth, 800u);
  EXPECT_EQ(codeHeight, 600u);
  EXPECT_EQ(capacity, size);

  // Another size is refused and changes nothing.
  EXPECT_NE(Lib().PUC_SetResolution(handle, 640, 480), 0);
  EXPECT_EQ(Lib().PUC_SetResolution(handle, 800, 600), 0);
  EXPECT_EQ(Lib().PUC_GetResolution(handle, &width, &height), 0);
  EXPECT_EQ(width, 800u);
  EXPECT_EQ(height, 600u);
}

TEST_F(VirtualCameraTest, OneCameraOneHandle) {
  PucHandle second = nullptr;
  EXPECT_EQ(Lib().PUC_OpenDevice2(0, &second), -3);  // already open
  EXPECT_EQ(Lib().PUC_OpenDevice2(1, &second), -2);  // there is one camera
  EXPECT_EQ(second, nullptr);
  PucDetectParams params = {};
  params.request = 1;
  PucDetectResult result = {};
  EXPECT_EQ(Lib().PUC_DetectDevice2(&params, &result), -2);

  int other = 0;
  std::uint32_t size = 0;
  EXPECT_EQ(Lib().PUC_GetXferDataSize(&other, &size), -1);  // not our handle
  EXPECT_EQ(Lib().PUC_CloseDevice(&other), -1);
  EXPECT_EQ(Lib().PUC_CloseDevice(handle), 0);
  EXPECT_EQ(Lib().PUC_CloseDevice(handle), -1);  // closed: the handle is dead
  EXPECT_EQ(Lib().PUC_GetXferDataSize(handle, &size), -1);
  EXPECT_EQ(Lib().PUC_OpenDevice2(0, &handle), 0);  // and opens again
}

TEST_F(VirtualCameraTest, AcceptsShuttersFromTheFramePeriodDown) {
  struct Case {
    std::uint32_t fps;
    std::uint32_t shutter;
    bool accepted;
  };
  const Case cases[] = {
      {1000, 1000, true},   {1000, 2000, true},     {1000, 1000000, true},
      {1000, 0, false},     {1000, 999, false},     {1000, 1000001, false},
      {500, 1000, false},   {2000, 2000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lib().PUC_SetFramerateShutter(handle, c.fps, c.shutter) == 0, c.accepted)
        << c.fps << " fps, 1/" << c.shutter;
  }
  EXPECT_NE(Lib().PUC_SetRingBufferCount(handle, 0), 0);
  EXPECT_NE(Lib().PUC_SetRingBufferCount(handle, 100000), 0);
  EXPECT_EQ(Lib().PUC_SetRingBufferCount(handle, 64), 0);
}

TEST_F(VirtualCameraTest, DeliversEveryFrameInOrderAfterItsTransferDelay) {
  Recorder recorder;
  EXPECT_EQ(Lib().PUC_BeginXferData(handle, nullptr, &recorder), -2);
  ASSERT_EQ(Lib().PUC_BeginXferData(handle, Recorder::Callback, &recorder), 0);
  EXPECT_EQ(Lib().PUC_BeginXferData(handle, Recorder::Callback, &recorder), -3);
  EXPECT_EQ(Lib().PUC_SetFramerateShutter(handle, 1000, 1000), -3);  // not while transferring
  Sleep(400);
  ASSERT_EQ(Lib().PUC_EndXferData(handle), 0);
  const std::vector<Received> frames = recorder.Frames();
  Sleep(30);
  EXPECT_EQ(recorder.Frames().size(), frames.size());  // nothing after the end
  EXPECT_EQ(Lib().PUC_EndXferData(handle), -1);

  ASSERT_GT(frames.size(), 300u);
  EXPECT_LT(frames.size(), 420u);
  const SceneTruth& truth = SimulatedSceneTruth();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Received& f = frames[i];
    const std::int64_t n = SceneFrameOfSequence(truth, f.sequence, f.time);
    EXPECT_GE(f.time - SceneFrameTime(truth, n), 0.0002) << "frame " << n;
    EXPECT_LE(f.dataSize, SceneFrameBytes()) << "frame " << n;
    if (f.damaged == 0) {
      EXPECT_GT(f.dataSize, 600u) << "frame " << n;  // the row table and the rows
    }
    if (i == 0) continue;
    // In order, one step a frame (a busy machine may lose a few).
    const int step = static_cast<std::uint16_t>(f.sequence - frames[i - 1].sequence);
    EXPECT_GE(step, 1) << "frame " << n;
    EXPECT_LT(step, 100) << "frame " << n;
    EXPECT_GE(f.time, frames[i - 1].time);
  }
  int steps = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) steps += static_cast<std::uint16_t>(frames[i].sequence - frames[i - 1].sequence);
  EXPECT_GE(static_cast<double>(frames.size() - 1) / steps, 1.0 - kLossAllowed);

  // The data decodes to the scene's picture of that frame.
  std::vector<std::uint8_t> copy;
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    copy = recorder.copy;
  }
  ASSERT_GT(copy.size(), 600u);
  copy.resize(SceneFrameBytes(), 0);  // as the program keeps it: the transfer size
  PucQuantization q = {};
  ASSERT_EQ(Lib().PUC_GetQuantization2(handle, &q), 0);
  std::vector<std::uint8_t> decoded(800 * 600), rendered(800 * 600);
  ASSERT_EQ(Lib().PUC_DecodeDataMultiThread(decoded.data(), 0, 0, 800, 600, 800, copy.data(), &q, 4), 0);
  const Received& firstGood = frames[frames[0].damaged ? 1 : 0];
  RenderScenePicture(truth, SceneFrameOfSequence(truth, firstGood.sequence, firstGood.time), rendered.data(), 800);
  const CodecComparison c = CompareWithCodecBound(rendered.data(), 800, decoded.data(), 800, 800, 600);
  EXPECT_EQ(c.pixelsOutsideRange, 0);
  EXPECT_EQ(c.twoValueBlocksWrong, 0);
}

TEST_F(VirtualCameraTest, StalledCallbackLosesWhatTheLibraryRingCannotHold) {
  Recorder recorder;
  recorder.stallAt = 20;
  recorder.stallMilliseconds = 200;
  ASSERT_EQ(Lib().PUC_SetRingBufferCount(handle, 64), 0);
  ASSERT_EQ(Lib().PUC_BeginXferData(handle, Recorder::Callback, &recorder), 0);
  Sleep(400);
  ASSERT_EQ(Lib().PUC_EndXferData(handle), 0);
  const std::vector<Received> frames = recorder.Frames();
  ASSERT_GT(frames.size(), 100u);
  // Right after the stall a gap: about 200 frames were taken meanwhile, of
  // which the last 64 still waited in the ring and came at once, not 1 ms
  // apart.
  auto step = [&](std::size_t i) { return static_cast<std::uint16_t>(frames[i].sequence - frames[i - 1].sequence); };
  EXPECT_GE(step(20), 120);
  EXPECT_LE(step(20), 220);
  for (std::size_t i = 21; i < 20 + 64; ++i) EXPECT_EQ(step(i), 1) << i;
  EXPECT_LT(frames[20 + 63].time - frames[20].time, 0.040);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GE(step(i), 1) << i;  // in order
}

TEST_F(VirtualCameraTest, TransferCannotEndFromItsOwnCallbackAndCloseEndsIt) {
  Recorder recorder;
  recorder.handle = handle;
  ASSERT_EQ(Lib().PUC_BeginXferData(handle, Recorder::Callback, &recorder), 0);
  EXPECT_TRUE(recorder.WaitForMoreThan(20, 10.0));
  EXPECT_NE(recorder.endFromCallback.load(), 0);
  EXPECT_NE(recorder.endFromCallback.load(), 12345);  // it was called
  EXPECT_EQ(Lib().PUC_CloseDevice(handle), 0);  // ends the transfer first
  handle = nullptr;
  const std::size_t count = recorder.Frames().size();
  EXPECT_GT(count, 20u);
  Sleep(20);
  EXPECT_EQ(recorder.Frames().size(), count);
}

TEST_F(VirtualCameraTest, DecoderChecksItsArgumentsAndRunsOnManyThreadsAtOnce) {
  const SceneTruth layout = SceneLayout();
  std::vector<std::uint8_t> pixels(800 * 600);
  RenderScenePicture(layout, 4321, pixels.data(), 800);
  std::vector<std::uint8_t> code(SceneFrameBytes());
  ASSERT_GT(EncodeFrame(pixels.data(), 800, 800, 600, code.data(), code.size()), 0u);
  PucQuantization q = {};
  ASSERT_EQ(Lib().PUC_GetQuantization2(handle, &q), 0);
  PucQuantization foreign = {};

  std::vector<std::uint8_t> out(820 * 610, 0x33);
  struct Case {
    const char* name;
    std::uint32_t width, height, lineBytes;
    const PucQuantization* q;
  };
  const Case refused[] = {
      {"another format", 800, 600, 800, &foreign},
      {"another width", 640, 600, 800, &q},
      {"another height", 800, 480, 800, &q},
      {"rows shorter than the width", 800, 600, 796, &q},
      {"no quantization block", 800, 600, 800, nullptr},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Lib().PUC_DecodeDataMultiThread(out.data(), 0, 0, c.width, c.height, c.lineBytes, code.data(), c.q, 4), -2)
        << c.name;
  }
  // A column so far right that left + width wraps around 32 bits.
  EXPECT_EQ(Lib().PUC_DecodeDataMultiThread(out.data(), 0xFFFFFF00u, 0, 800, 600, 820, code.data(), &q, 4), -2);
  EXPECT_EQ(out, std::vector<std::uint8_t>(820 * 610, 0x33));

  // At column 8, row 4 of a wider picture: the rest stays as it was.
  ASSERT_EQ(Lib().PUC_DecodeDataMultiThread(out.data(), 8, 4, 800, 600, 820, code.data(), &q, 2), 0);
  std::vector<std::uint8_t> plain(800 * 600);
  ASSERT_EQ(Lib().PUC_DecodeDataMultiThread(plain.data(), 0, 0, 800, 600, 800, code.data(), &q, 1), 0);
  for (int y = 0; y < 610; ++y) {
    for (int x = 0; x < 820; ++x) {
      const bool inside = x >= 8 && x < 808 && y >= 4 && y < 604;
      const std::uint8_t want = inside ? plain[(y - 4) * 800 + (x - 8)] : 0x33;
      ASSERT_EQ(out[y * 820 + x], want) << x << ", " << y;
    }
  }

  // The live view and a save job decode at the same time.
  std::vector<std::uint8_t> a(800 * 600), b(800 * 600);
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) Lib().PUC_DecodeDataMultiThread(b.data(), 0, 0, 800, 600, 800, code.data(), &q, 2);
  });
  for (int i = 0; i < 20; ++i) Lib().PUC_DecodeDataMultiThread(a.data(), 0, 0, 800, 600, 800, code.data(), &q, 4);
  other.join();
  EXPECT_EQ(a, plain);
  EXPECT_EQ(b, plain);
}

}  // namespace
