// The virtual microphone array of the simulated scene: a capture platform
// whose one endpoint plays the scene's sound in real time.
//
// There is no engine thread: a packet is ready once NowSeconds has passed the
// capture time of its last frame, and it is synthesised when it is fetched.
// Packet p holds scene samples 240 p .. 240 p + 239, captured from
// start + p / 200 s. Packets of 5 ms rather than Core Audio's usual 10, so
// that a sound reaches the ring, and the live map, sooner; the buffer holds
// as much time as before.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "diag/platform.h"
#include "sim/scene.h"
#include "sim/virtual_devices.h"

namespace {

constexpr char kEndpointName[] = "Microphones (UMA-16 virtual array, simulated scene)";
constexpr int kChannels = 16;
constexpr int kPacketsPerSecond = 200;
constexpr int kPacketFrames = kSceneSampleRate / kPacketsPerSecond;  // 5 ms
constexpr int64_t kPacketUnits = 10000000 / kPacketsPerSecond;       // 5 ms in 100-ns units
constexpr int kBufferFactor = 10;

// Core Audio's results, as the Core Audio backend passes them on.
constexpr int32_t Hresult(uint32_t value) { return static_cast<int32_t>(value); }
const int32_t kInvalidArg = Hresult(0x80070057);          // E_INVALIDARG
const int32_t kPointer = Hresult(0x80004003);             // E_POINTER
const int32_t kNotInitialized = Hresult(0x88890001);      // AUDCLNT_E_NOT_INITIALIZED
const int32_t kAlreadyInitialized = Hresult(0x88890002);  // AUDCLNT_E_ALREADY_INITIALIZED
const int32_t kNotStopped = Hresult(0x88890005);          // AUDCLNT_E_NOT_STOPPED
const int32_t kOutOfOrder = Hresult(0x88890007);          // AUDCLNT_E_OUT_OF_ORDER
const int32_t kBufferError = Hresult(0x88890018);         // AUDCLNT_E_BUFFER_ERROR: no packet waiting
const int32_t kNotFound = Hresult(0x80070490);            // E_NOTFOUND

struct VirtualSession {
  const Scene* scene;
  bool listed = false;
};

struct VirtualEndpoint {
  const Scene* scene;
};

struct VirtualClient {
  const Scene* scene;
  bool haveFormat = false;
  bool initialized = false;
  bool haveCaptureClient = false;
  bool started = false;
  int64_t bufferPackets = 0;  // packets the engine keeps
  int64_t firstPacket = 0;    // the stream's first packet
  int64_t nextPacket = 0;     // the packet that GetBuffer hands out next
  bool held = false;          // GetBuffer handed a packet out, not yet released
  uint32_t pendingFlags = 0;  // flags of the next packet
  std::vector<float> buffer;  // one packet
};

double PacketStart(const Scene& scene, int64_t packet) {
  return scene.truth.startTime + static_cast<double>(packet) / kPacketsPerSecond;
}

// The newest packet whose last frame has been captured by `now`.
int64_t NewestReadyPacket(const Scene& scene, double now) {
  int64_t p = static_cast<int64_t>(std::floor((now - scene.truth.startTime) * kPacketsPerSecond)) - 1;
  while (PacketStart(scene, p + 2) <= now) ++p;
  while (PacketStart(scene, p + 1) > now) --p;
  return p;
}

// Packets ready for GetBuffer; drops those that the engine no longer keeps.
int64_t ReadyPackets(VirtualClient* c) {
  const int64_t newest = NewestReadyPacket(*c->scene, NowSeconds());
  if (newest - c->nextPacket + 1 > c->bufferPackets && !c->held) {
    c->nextPacket = newest - c->bufferPackets + 1;
    c->pendingFlags |= kCaptureDataDiscontinuity;
  }
  return std::max<int64_t>(0, newest - c->nextPacket + 1);
}

int32_t BeginSession(void*, void** session) {
  if (session == nullptr) return kPointer;
  *session = new VirtualSession{&StartScene()};
  return 0;
}

void EndSession(void* session) { delete static_cast<VirtualSession*>(session); }

int32_t ListEndpoints(void* session, uint32_t* count) {
  if (count == nullptr) return kPointer;
  static_cast<VirtualSession*>(session)->listed = true;
  *count = 1;
  return 0;
}

void ReleaseEndpointList(void* session) { static_cast<VirtualSession*>(session)->listed = false; }

int32_t GetEndpoint(void* session, uint32_t index, void** endpoint) {
  VirtualSession* s = static_cast<VirtualSession*>(session);
  if (endpoint == nullptr) return kPointer;
  if (!s->listed || index != 0) return kInvalidArg;
  *endpoint = new VirtualEndpoint{s->scene};
  return 0;
}

void GetFriendlyName(void*, char* name, uint32_t size) {
  if (name == nullptr || size == 0) return;
  const std::size_t n = std::min<std::size_t>(sizeof kEndpointName - 1, size - 1);
  std::memcpy(name, kEndpointName, n);
  name[n] = '\0';
}

void ReleaseEndpoint(void* endpoint) { delete static_cast<VirtualEndpoint*>(endpoint); }

int32_t Activate(void* endpoint, void** client) {
  if (client == nullptr) return kPointer;
  if (endpoint == nullptr) return kNotFound;
  VirtualClient* c = new VirtualClient;
  c->scene = static_cast<VirtualEndpoint*>(endpoint)->scene;
  *client = c;
  return 0;
}

int32_t GetMixFormat(void* client, CaptureFormat* format) {
  if (format == nullptr) return kPointer;
  CaptureFormat f;
  f.sampleRate = kSceneSampleRate;
  f.channelCount = kChannels;
  f.bitsPerSample = 32;
  f.formatTag = 0xFFFE;  // WAVE_FORMAT_EXTENSIBLE with a float sub-format, as Windows reports it
  *format = f;
  static_cast<VirtualClient*>(client)->haveFormat = true;
  return 0;
}

int32_t Initialize(void* client, int64_t bufferDuration, int64_t periodicity) {
  VirtualClient* c = static_cast<VirtualClient*>(client);
  if (c->initialized) return kAlreadyInitialized;
  if (!c->haveFormat || bufferDuration < 0 || periodicity != 0) return kInvalidArg;
  const int64_t requested = std::max<int64_t>(1, (bufferDuration + kPacketUnits - 1) / kPacketUnits);
  c->bufferPackets = requested * kBufferFactor;
  c->buffer.assign(static_cast<std::size_t>(kPacketFrames) * kChannels, 0.0f);
  c->initialized = true;
  return 0;
}

// The virtual engine needs no event: WaitForData follows the scene's clock.
void SetEventHandle(void*, void*) {}

int32_t GetCaptureClient(void* client) {
  VirtualClient* c = static_cast<VirtualClient*>(client);
  if (!c->initialized) return kNotInitialized;
  c->haveCaptureClient = true;
  return 0;
}

int32_t StartStream(void* client) {
  VirtualClient* c = static_cast<VirtualClient*>(client);
  if (!c->initialized) return kNotInitialized;
  if (c->started) return kNotStopped;
  // The stream begins with the first packet that starts from now on.
  c->firstPacket = NewestReadyPacket(*c->scene, NowSeconds()) + 2;
  c->nextPacket = c->firstPacket;
  c->pendingFlags = 0;
  c->held = false;
  c->started = true;
  return 0;
}

void StopStream(void* client) { static_cast<VirtualClient*>(client)->started = false; }

void ReleaseClient(void* client) { delete static_cast<VirtualClient*>(client); }

void WaitForData(void*, void* client, uint32_t milliseconds) {
  VirtualClient* c = static_cast<VirtualClient*>(client);
  double wait = milliseconds / 1000.0;
  if (c != nullptr && c->started) {
    // The next packet is ready once its last frame is captured.
    const double ready = PacketStart(*c->scene, c->nextPacket + 1);
    wait = std::min(wait, ready - NowSeconds());
    if (wait <= 0.0) return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

int32_t GetNextPacketSize(void* client, uint32_t* frames) {
  VirtualClient* c = static_cast<VirtualClient*>(client);
  if (frames == nullptr) return kPointer;
  if (!c->haveCaptureClient) return kNotInitialized;
  if (!c->started) {
    *frames = 0;
    return 0;
  }
  *frames = ReadyPackets(c) > 0 ? static_cast<uint32_t>(kPacketFrames) : 0;
  return 0;
}

int32_t GetBuffer(void* client, CapturePacket* packet) {
  VirtualClient* c = static_cast<VirtualClient*>(client);
  if (packet == nullptr) return kPointer;
  if (!c->haveCaptureClient) return kNotInitialized;
  if (c->held) return kOutOfOrder;
  if (!c->started || ReadyPackets(c) == 0) return kBufferError;
  const Scene& scene = *c->scene;
  SynthesizeSceneAudio(scene.sound, c->nextPacket * kPacketFrames, kPacketFrames, c->buffer.data());
  packet->data = c->buffer.data();
  packet->frames = kPacketFrames;
  packet->flags = c->pendingFlags;
  packet->devicePosition = static_cast<uint64_t>((c->nextPacket - c->firstPacket) * kPacketFrames);
  packet->counterPosition =
      static_cast<uint64_t>(std::llround(PacketStart(scene, c->nextPacket) * 1e7));
  c->held = true;
  return 0;
}

void ReleaseBuffer(void* client, uint32_t frames) {
  VirtualClient* c = static_cast<VirtualClient*>(client);
  if (!c->held) return;
  c->held = false;
  // Releasing 0 frames leaves the packet for the next GetBuffer.
  if (frames == 0) return;
  c->pendingFlags = 0;
  ++c->nextPacket;
}

const CapturePlatform kVirtualArray = {
    nullptr,          BeginSession,     EndSession,     ListEndpoints, ReleaseEndpointList,
    GetEndpoint,      GetFriendlyName,  ReleaseEndpoint, Activate,     GetMixFormat,
    Initialize,       SetEventHandle,   GetCaptureClient, StartStream, StopStream,
    ReleaseClient,    WaitForData,      GetNextPacketSize, GetBuffer,  ReleaseBuffer,
};

}  // namespace

const CapturePlatform& VirtualCapturePlatform() { return kVirtualArray; }
