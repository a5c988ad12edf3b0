#include "audio/audio_capture.h"

#include <chrono>
#include <cstring>

#include "diag/log.h"
#include "diag/platform.h"
#include "diag/thread_start.h"

namespace {

bool IsArrayName(const char* name) {
  for (const char* match : AudioCapture::kMatchNames) {
    if (std::strstr(name, match) != nullptr) return true;
  }
  return false;
}

}  // namespace

AudioCapture::AudioCapture(const CapturePlatform& platform) : platform(&platform) {}

AudioCapture::~AudioCapture() { Stop(); }

bool AudioCapture::Start() {
  thread = StartThread(&AudioCapture::Run, this);
  // The sleeps also end at the five seconds they add up to: on a busy
  // machine each sleep overruns, and 500 of them took twice as long.
  const double deadline = NowSeconds() + kStartChecks * kStartCheckMilliseconds / 1000.0;
  for (int i = 0; status.load() == 0 && i < kStartChecks && NowSeconds() < deadline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStartCheckMilliseconds));
  }
  return status.load() == 1;
}

void AudioCapture::Stop() {
  stopRequested.exchange(true);
  if (thread.joinable()) thread.join();
}

void AudioCapture::Run() {
  const CapturePlatform& p = *platform;
  void* session = nullptr;
  void* endpoint = nullptr;
  void* client = nullptr;
  if (p.BeginSession(p.context, &session) != 0) session = nullptr;

  if (session != nullptr && OpenStream(session, &endpoint, &client)) {
    status.exchange(1);
    CaptureLoop(session, client);
  } else {
    status.exchange(-1);
  }

  if (client != nullptr) {
    p.StopStream(client);
    p.ReleaseClient(client);
  }
  if (endpoint != nullptr) p.ReleaseEndpoint(endpoint);
  if (session != nullptr) p.EndSession(session);
}

bool AudioCapture::OpenStream(void* session, void** endpoint, void** client) {
  const CapturePlatform& p = *platform;
  uint32_t count = 0;
  if (p.ListEndpoints(session, &count) != 0) return false;

  // Every endpoint up to the chosen one is logged, so a failed search shows
  // what was there.
  for (uint32_t i = 0; i < count && *endpoint == nullptr; ++i) {
    void* candidate = nullptr;
    if (p.GetEndpoint(session, i, &candidate) != 0 || candidate == nullptr) continue;
    char name[kNameBytes];
    std::memset(name, 0, sizeof name);
    p.GetFriendlyName(candidate, name, sizeof name);
    name[sizeof name - 1] = '\0';
    LogPrint("audio capture device %u: %s", i, name);
    if (IsArrayName(name)) {
      *endpoint = candidate;
      deviceName = name;
    } else {
      p.ReleaseEndpoint(candidate);
    }
  }
  p.ReleaseEndpointList(session);
  if (*endpoint == nullptr) {
    LogPrint("audio: UMA-16 (MCHStreamer) was not found");
    return false;
  }

  if (p.Activate(*endpoint, client) != 0 || *client == nullptr) return false;
  CaptureFormat format;
  if (p.GetMixFormat(*client, &format) != 0) return false;
  sampleRate = format.sampleRate;
  channelCount = format.channelCount;
  LogPrint("audio: %s, %d Hz, %d ch, %d bit (format tag 0x%04x)", deviceName.c_str(), sampleRate,
           channelCount, format.bitsPerSample, format.formatTag);
  // The tag is not looked at: shared mode delivers 32-bit samples as float.
  if (channelCount < kRequiredChannels || format.bitsPerSample != kRequiredBits) {
    LogPrint("audio: need %d ch float32", kRequiredChannels);
    return false;
  }

  // Two seconds of the device's rate, so that a clip's window fits at any
  // rate; sized before the first packet arrives.
  if (!ring.SizeForRate(sampleRate)) {
    LogPrint("audio: cannot hold two seconds at %d Hz, the ring keeps %lld frames", sampleRate,
             static_cast<long long>(ring.CapacityFrames()));
  }

  int32_t result = p.Initialize(*client, kBufferDuration, 0);
  if (result != 0) {
    LogPrint("audio: Initialize failed 0x%08lx",
             static_cast<unsigned long>(static_cast<uint32_t>(result)));
    return false;
  }
  p.SetEventHandle(*client, session);
  if (p.GetCaptureClient(*client) != 0) return false;
  return p.StartStream(*client) == 0;
}

void AudioCapture::CaptureLoop(void* session, void* client) {
  const CapturePlatform& p = *platform;
  while (!stopRequested.load()) {
    p.WaitForData(session, client, kWaitMilliseconds);
    uint32_t frames = 0;
    if (p.GetNextPacketSize(client, &frames) != 0) continue;
    while (frames != 0) {
      CapturePacket packet;
      // A failed fetch leaves the packet for the next wake-up.
      if (p.GetBuffer(client, &packet) != 0) break;
      double time;
      if (packet.counterPosition != 0 && (packet.flags & kCaptureTimestampError) == 0) {
        time = static_cast<double>(packet.counterPosition) * 1e-7;
      } else {
        time = NowSeconds() - static_cast<double>(packet.frames) / sampleRate;
      }
      // A packet without data is stored as silence rather than read through
      // a null pointer. Discontinuities are stored like any other packet:
      // nothing fills the gap.
      bool silent = (packet.flags & kCaptureSilent) != 0 || packet.data == nullptr;
      ring.AppendPacket(packet.data, packet.frames, channelCount, silent, time);
      p.ReleaseBuffer(client, packet.frames);
      if (p.GetNextPacketSize(client, &frames) != 0) break;
    }
  }
}
