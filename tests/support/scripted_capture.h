#pragma once
// A capture platform that plays a script: endpoints with names and formats,
// failures at any step, and packets pushed by the test while capture runs.
// It keeps the contract of audio/capture_platform.h (out-arguments untouched
// on failure, a wait that lasts its time when nothing is signalled) and
// records every call, so tests can check what was called and released.
//
// Set the public fields before AudioCapture::Start; use the methods from any
// thread while capture runs.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "audio/capture_platform.h"

struct ScriptedEndpoint {
  std::string name;
  bool nameAvailable = true;   // false: GetFriendlyName leaves the buffer empty
  bool getFails = false;       // GetEndpoint fails for this index
  bool activateFails = false;
  bool mixFormatFails = false;
  CaptureFormat format{48000, 16, 32, 0xFFFE};
};

struct ScriptedPacket {
  std::vector<float> data;  // frames * channels floats; may be empty for silent packets
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t counterPosition = 0;
};

class CaptureScript {
 public:
  CaptureScript();
  ~CaptureScript();
  CaptureScript(const CaptureScript&) = delete;
  CaptureScript& operator=(const CaptureScript&) = delete;

  // The table to hand to AudioCapture; its context is this script.
  const CapturePlatform& Table() const { return table; }

  bool beginFails = false;
  bool listFails = false;
  std::vector<ScriptedEndpoint> endpoints;
  int32_t initializeResult = 0;
  bool captureClientFails = false;
  bool startFails = false;

  // Queues a packet and signals the event.
  void Push(ScriptedPacket packet);
  // The next n packet-size queries / buffer fetches made while a packet is
  // waiting fail.
  void FailSizeQueries(int n);
  void FailBufferFetches(int n);
  // After the queued packets, `packets` more packets of `frames` frames of
  // 16 channels come without waiting, as fast as the capture loop takes
  // them: every sample of packet k (from 0) is k + 1 and its position is
  // (k + 1) * 100,000 (10 ms steps).
  void Stream(int packets, uint32_t frames);
  // From now on every packet-size query and fetch fails, as after the device
  // was unplugged; the event is never signalled again.
  void Unplug();
  // ListEndpoints blocks until Release (for the start-up time-out).
  void Hold();
  void Release();

  // Waits up to seconds until every pushed packet was released. True if so.
  bool WaitDrained(double seconds);
  // Waits up to seconds until WaitForData has been called at least n times.
  bool WaitForWaits(int n, double seconds);

  // Every call so far, in order, e.g. "GetEndpoint 1", "ReleaseEndpoint 1",
  // "WaitForData 100"; packet calls (size, buffer, release) are counted, not
  // recorded.
  std::vector<std::string> Calls() const;
  // Handles created and not yet released (sessions, lists, endpoints,
  // clients).
  int OpenHandles() const;
  int WaitCount() const;
  int SizeQueryCount() const;

 private:
  struct Endpoint;
  struct Client;
  struct Session;

  static int32_t BeginSession(void* context, void** session);
  static void EndSession(void* session);
  static int32_t ListEndpoints(void* session, uint32_t* count);
  static void ReleaseEndpointList(void* session);
  static int32_t GetEndpoint(void* session, uint32_t index, void** endpoint);
  static void GetFriendlyName(void* endpoint, char* name, uint32_t size);
  static void ReleaseEndpoint(void* endpoint);
  static int32_t Activate(void* endpoint, void** client);
  static int32_t GetMixFormat(void* client, CaptureFormat* format);
  static int32_t Initialize(void* client, int64_t bufferDuration, int64_t periodicity);
  static void SetEventHandle(void* client, void* session);
  static int32_t GetCaptureClient(void* client);
  static int32_t StartStream(void* client);
  static void StopStream(void* client);
  static void ReleaseClient(void* client);
  static void WaitForData(void* session, void* client, uint32_t milliseconds);
  static int32_t GetNextPacketSize(void* client, uint32_t* frames);
  static int32_t GetBuffer(void* client, CapturePacket* packet);
  static void ReleaseBuffer(void* client, uint32_t frames);

  void Record(std::string call);

  CapturePlatform table;

  mutable std::mutex mutex;  // guards everything below; the capture thread and the test share it
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::deque<ScriptedPacket> packets;
  bool packetOut = false;  // GetBuffer handed out packets.front(), not yet released
  bool signalled = false;  // the auto-reset event
  bool unplugged = false;
  bool held = false;
  int streamLeft = 0;        // packets of Stream still to come
  int streamNext = 0;        // number of the next streamed packet
  uint32_t streamFrames = 0;
  std::vector<float> streamBuffer;  // the streamed packet handed out
  int sizeFailures = 0;
  int bufferFailures = 0;
  int openHandles = 0;
  int waits = 0;
  int sizeQueries = 0;
};
