// The virtual devices of the simulated scene on Windows, run under Wine by
// the Linux test suite: two seconds through AudioCapture and Camera, where
// the thread, sleep and clock calls are Windows' own.
#include "sim/virtual_devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "camera/camera.h"
#include "diag/platform.h"
#include "sim/scene.h"

TEST(SimulatedDevicesWindowsTest, DeliverInRealTime) {
  Camera camera(VirtualPucLibrary());
  ASSERT_TRUE(camera.Open(1000));
  ASSERT_TRUE(camera.Start());
  AudioCapture capture(VirtualCapturePlatform());
  ASSERT_TRUE(capture.Start());
  EXPECT_EQ(capture.sampleRate, 48000);
  const double start = NowSeconds();
  const std::int64_t frames0 = capture.ring.TotalFrames();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double seconds = NowSeconds() - start;
  const std::int64_t frames = capture.ring.TotalFrames() - frames0;
  camera.Stop();
  capture.Stop();

  // Within a packet or two of real time; the camera within a few frames.
  EXPECT_NEAR(frames / seconds, 48000.0, 1500.0);
  std::vector<std::uint8_t> latest;
  std::uint64_t seen = 0;
  ASSERT_TRUE(camera.CopyLatestIfNew(latest, seen));
  std::int32_t received;
  std::int64_t lastSequence;
  double lastTime;
  {
    std::lock_guard<std::mutex> lock(camera.mutex);
    received = camera.receivedCount;
    const std::uint64_t newest = (camera.ringWrite + kCameraHistoryFrames - 1) % kCameraHistoryFrames;
    lastSequence = camera.ringSeqs[newest];  // the newest good frame, the one in `latest`
    lastTime = camera.ringTimes[newest];
  }
  EXPECT_GT(received, 1900);
  EXPECT_LT(received, 2300);

  // The newest frame decodes to the scene's picture of that frame.
  const SceneTruth& truth = SimulatedSceneTruth();
  std::vector<std::uint8_t> decoded(800 * 600), rendered(800 * 600);
  ASSERT_TRUE(camera.DecodeFrame(latest.data(), latest.size(), decoded.data(), decoded.size(), 4));
  const std::int64_t n = SceneFrameOfSequence(truth, static_cast<std::uint16_t>(lastSequence & 0xFFFF), lastTime);
  RenderScenePicture(truth, n, rendered.data(), 800);
  double error = 0.0;
  for (std::size_t i = 0; i < decoded.size(); ++i) error += std::abs(decoded[i] - rendered[i]);
  EXPECT_LT(error / decoded.size(), 0.1);  // the codec's few blocks of more than two greys
  camera.Close();
}
