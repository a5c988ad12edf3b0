/*
 * Fills a live loop with two seconds of repeatable 16-channel sound and marks its scripted camera
 * as not working, so that no device is needed.
 */
#include "support/quiet_loop.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "support/scripted_puc.h"
#include "support/stdout_capture.h"

void PrepareQuietLoop(LiveLoop& loop) {
#if defined(__SANITIZE_THREAD__)
  // OpenCV's parallel loops run on TBB, whose hand-overs ThreadSanitizer
  // does not see: the beamformer runs on the calling thread here.
  cv::setNumThreads(1);
#endif
  constexpr int kRate = 48000;
  StdoutCapture quiet;
  loop.audio = std::make_unique<AudioCapture>();
  loop.audio->sampleRate = kRate;
  loop.sampleRate = kRate;
  loop.audioOk = true;
  loop.camera = std::make_unique<Camera>(ScriptedPucLibrary());
  loop.cameraOk = false;
  loop.srp.Init(kRate);
  std::vector<float> frames(static_cast<std::size_t>(2 * kRate) * 16);
  // The fixed seed gives the same noise in each run, within 0.0005 of zero.
  std::uint32_t noise = 99u;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    frames[i] = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.001f;
    // i / 16 is the frame number, so the ten frames 60,000 to 60,009, from 1.25 s on, are raised
    // on all 16 channels.
    if (i / 16 >= 60000 && i / 16 < 60010) frames[i] += 0.5f;
  }
  loop.audio->ring.AppendPacket(frames.data(), 2 * kRate, 16, false, 1.0);
}
