// A clip of the virtual scene's first knock, assembled from the real capture
// and camera: about a second of frames in time order, the map's peak on the
// knocked box, and the box's flash at -distance / 343 s on the clip's clock,
// where the sound left it: audio and video line up.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/audio_capture.h"
#include "camera/camera.h"
#include "diag/platform.h"
#include "imaging/srp.h"
#include "replay/clip_assembly.h"
#include "sim/scene.h"
#include "sim/virtual_devices.h"
#include "support/stdout_capture.h"


namespace {

TEST(ClipOfTheSceneTest, KnockClipLinesUpSoundAndPicture) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Instrumented, the camera callback cannot keep up with 1,000 frames a
  // second, and frames go missing: the timing is checked in the plain build.
  GTEST_SKIP() << "real-time frame rate needs the uninstrumented build";
#endif
  StdoutCapture quiet;
  AudioCapture audio(VirtualCapturePlatform());
  ASSERT_TRUE(audio.Start());
  Camera camera(VirtualPucLibrary());
  ASSERT_TRUE(camera.Open(1000));
  ASSERT_TRUE(camera.Start());
  Srp srp;
  srp.Init(audio.sampleRate);

  const SceneTruth& truth = SimulatedSceneTruth();
  const double arrival = KnockArrivalTime(truth, 0);
  // The live loop hands a trigger over once half a second and 3,008 frames
  // after it are in; wait a little longer than that.
  while (NowSeconds() < arrival + 0.7) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const AudioAnchor anchor = audio.ring.GetAnchor();
  const std::int64_t trigger =
      anchor.anchorIndex + std::llround((arrival - anchor.anchorTime) * audio.sampleRate);
  ASSERT_GE(audio.ring.TotalFrames(), trigger + 27008);

  Clip clip;
  AssembleClip(clip, audio, srp, camera, true, trigger);
  camera.Stop();
  audio.Stop();

  ASSERT_TRUE(clip.valid);
  EXPECT_GE(clip.frames.size(), 950u);
  EXPECT_LE(clip.frames.size(), 1007u);
  for (std::size_t i = 1; i < clip.frameTimes.size(); ++i) {
    ASSERT_LT(clip.frameTimes[i - 1], clip.frameTimes[i]) << i;
  }
  EXPECT_LE(std::abs((clip.peakX - 10) / 20 - truth.knock.cellColumn), 1) << clip.peakX;
  EXPECT_LE(std::abs((clip.peakY - 10) / 20 - truth.knock.cellRow), 1) << clip.peakY;

  // The first frame in which the box's face flashes white.
  std::vector<std::uint8_t> pixels(800 * 600);
  const std::size_t face = static_cast<std::size_t>(truth.knock.pixelY + 10) * 800 + truth.knock.pixelX;
  int flash = -1;
  for (std::size_t i = 0; i < clip.frames.size() && flash < 0; ++i) {
    if (std::fabs(clip.frameTimes[i]) > 0.1) continue;
    ASSERT_TRUE(camera.DecodeFrame(clip.frames[i].data(), clip.frames[i].size(), pixels.data(),
                                   pixels.size(), 2));
    if (pixels[face] > 200) flash = static_cast<int>(i);
  }
  camera.Close();
  ASSERT_GE(flash, 0) << "no frame shows the knock";
  EXPECT_NEAR(clip.frameTimes[flash], -truth.knock.distance / kSpeedOfSound, 0.001);
}

}  // namespace
