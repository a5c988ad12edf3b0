#pragma once
// UMA-16 capture: finds the microphone array among the capture devices, opens
// it in its shared-mode mix format and, from a thread of its own, appends
// every packet to the ring with its capture time.
//
// Thread safety: the main thread calls Start and Stop; the capture thread runs
// Run and is the only writer of ring, deviceName, sampleRate and
// channelCount. Those three are written before status becomes 1 and never
// after, so a reader that saw Start return true reads them without a lock.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "audio/audio_ring.h"
#include "audio/capture_platform.h"

class AudioCapture {
 public:
  // Friendly-name substrings that pick the array, tested in this order,
  // case-sensitive.
  static constexpr const char* kMatchNames[3] = {"MCHStreamer", "UMA16", "UMA-16"};
  static constexpr int kRequiredChannels = 16;
  static constexpr int kRequiredBits = 32;
  static constexpr int64_t kBufferDuration = 200000;  // 100-ns units: 20 ms
  static constexpr uint32_t kWaitMilliseconds = 100;
  static constexpr int kStartChecks = 500;           // Start waits at most 500 x 10 ms
  static constexpr int kStartCheckMilliseconds = 10;
  static constexpr uint32_t kNameBytes = 256;        // friendly name, UTF-8, with terminator

  // Empty name, zero rate and channels, no thread, status 0. The capture
  // thread will use platform, which must outlive this object.
  explicit AudioCapture(const CapturePlatform& platform = DefaultCapturePlatform());
  // Stops and joins the capture thread if the owner has not.
  ~AudioCapture();

  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Launches the capture thread and waits, checking every 10 ms for at most
  // 500 checks, for it to report. Returns true when the capture runs; false
  // when it failed or did not report in time (the thread may still be
  // working; Stop joins it). Requires: called once. Main thread.
  bool Start();

  // Asks the capture thread to end and joins it: within about 100 ms plus the
  // packets already waiting. Does nothing when no thread was started. Main
  // thread.
  void Stop();

  // The capture thread's body: device choice, format check, stream set-up,
  // packet loop until Stop. Sets status to 1 once packets can flow, or to -1
  // on failure; logs what it saw. Capture thread only.
  void Run();

  // Friendly name (UTF-8) of the chosen device; empty until chosen.
  std::string deviceName;
  // The mix format's sample rate in Hz and channel count; 0 until read.
  int32_t sampleRate = 0;
  int32_t channelCount = 0;
  // Set by Stop with an atomic exchange; polled by the capture thread once
  // per wake-up.
  std::atomic<bool> stopRequested{false};
  // Start-up report: 0 starting, 1 running (also after a stop), -1 failed.
  // Written by the capture thread, read by Start.
  std::atomic<int32_t> status{0};
  // The samples. Written by the capture thread only; read with the ring's
  // own operations from the main thread.
  AudioRing ring;

 private:
  // Steps of Run: choose the endpoint, read and check its format, open and
  // start the stream. False on any failure, after the log line it calls for;
  // whatever was created is left in *endpoint and *client for Run to release.
  bool OpenStream(void* session, void** endpoint, void** client);
  // Drains packets into the ring on every wake-up until Stop.
  void CaptureLoop(void* session, void* client);

  std::thread thread;  // joinable from Start until Stop
  const CapturePlatform* platform;
};
