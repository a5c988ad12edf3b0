#pragma once
// The audio capture platform: the operations that AudioCapture needs from the
// operating system's capture stack, as a table of plain function pointers.
// AudioCapture is written once against this table; each backend fills one:
// Windows Core Audio (capture_wasapi_windows.cpp), Linux ALSA
// (capture_alsa_linux.cpp), the virtual array of the simulated scene (sim/)
// and the scripted table of the tests. No slot may be null: a backend that
// cannot do a thing returns a failure code.
//
// The calls follow Windows Core Audio one for one, so the Core Audio backend
// is a thin wrapper and every other backend behaves as Core Audio would.
//
// Objects. Three opaque handles, each created and freed by the backend:
//   session  - per capture thread: the platform set-up of the thread (COM
//              initialised for a multithreaded apartment), the wake-up event
//              (auto-reset, not signalled, unnamed) and, once ListEndpoints
//              has run, the device enumerator.
//   endpoint - one capture device (IMMDevice).
//   client   - the stream on one endpoint (IAudioClient), with its mix format
//              and, after GetCaptureClient, its capture client
//              (IAudioCaptureClient).
// A handle is used only by the thread that created its session, and only
// between its creation and its release; nothing is shared between sessions.
//
// Results. Calls that can fail return int32_t: 0 for success, anything else
// for failure. The Core Audio backend returns failing HRESULTs unchanged and
// maps success codes (S_OK, S_FALSE) to 0; ALSA returns a negative errno. The
// value is only ever logged for Initialize ("audio: Initialize failed
// 0x%08lx"); for the other calls only zero / non-zero matters. On failure
// every out-argument keeps the value it had before the call and nothing needs
// releasing beyond what existed before.
//
// Order of calls, all on the capture thread:
//   BeginSession
//   ListEndpoints; per index GetEndpoint, GetFriendlyName, ReleaseEndpoint
//     for the endpoints not chosen; ReleaseEndpointList
//   Activate, GetMixFormat, Initialize, SetEventHandle, GetCaptureClient,
//     StartStream
//   loop: WaitForData, GetNextPacketSize, GetBuffer, ReleaseBuffer
//   StopStream (whenever a client exists, started or not), ReleaseClient,
//     ReleaseEndpoint, EndSession
// Each object that was created is released exactly once, also after a
// failure at any step.

#include <cstdint>

// The device's shared-mode mix format: what the engine delivers. Samples are
// delivered in this format unchanged; AudioCapture accepts only 32-bit
// samples and takes them as float.
struct CaptureFormat {
  int32_t sampleRate = 0;     // frames per second (nSamplesPerSec)
  int32_t channelCount = 0;   // floats per frame (nChannels)
  int32_t bitsPerSample = 0;  // wBitsPerSample
  uint32_t formatTag = 0;     // wFormatTag: 0x0001 integer PCM, 0x0003 IEEE float,
                              // 0xFFFE extensible; logged only
};

// Packet flags, with the values of AUDCLNT_BUFFERFLAGS_*.
constexpr uint32_t kCaptureDataDiscontinuity = 0x1;  // frames were lost before this packet
constexpr uint32_t kCaptureSilent = 0x2;             // treat the packet as silence; data unread
constexpr uint32_t kCaptureTimestampError = 0x4;     // counterPosition is not to be trusted

// One packet as GetBuffer hands it out.
struct CapturePacket {
  // channelCount interleaved floats per frame. Owned by the backend; valid
  // until ReleaseBuffer. May be null when frames is 0 or kCaptureSilent is set.
  const float* data = nullptr;
  uint32_t frames = 0;          // frames in the packet, at least 1
  uint32_t flags = 0;           // kCapture* bits
  uint64_t devicePosition = 0;  // stream position of the first frame, in frames
  // Capture time of the first frame on the program's clock (NowSeconds), in
  // units of 100 ns: NowSeconds() * 1e7 at that moment. 0 when unknown.
  uint64_t counterPosition = 0;
};

struct CapturePlatform {
  // Handed to BeginSession; lets one backend serve several tables (the
  // simulated scene, a test script). Owned by whoever filled the table.
  void* context;

  // CoInitializeEx(multithreaded) + CreateEventW. Stores a new session in
  // *session. Failure (e.g. no event) leaves nothing to end.
  int32_t (*BeginSession)(void* context, void** session);
  // Releases the enumerator if ListEndpoints created one, closes the event,
  // CoUninitialize.
  void (*EndSession)(void* session);

  // CoCreateInstance(MMDeviceEnumerator) + EnumAudioEndpoints(eCapture,
  // DEVICE_STATE_ACTIVE) + GetCount: the active capture endpoints. Stores the
  // count in *count; the list is held by the session until
  // ReleaseEndpointList.
  int32_t (*ListEndpoints)(void* session, uint32_t* count);
  // Releases the list of ListEndpoints (not the endpoints taken from it).
  // Called once after a successful ListEndpoints, before Activate.
  void (*ReleaseEndpointList)(void* session);

  // IMMDeviceCollection::Item: the endpoint at index (0 .. count - 1), stored
  // in *endpoint.
  int32_t (*GetEndpoint)(void* session, uint32_t index, void** endpoint);
  // The endpoint's friendly name (PKEY_Device_FriendlyName) as UTF-8 into
  // name[0 .. size - 1], terminated, at most size - 1 bytes; a longer name is
  // cut. AudioCapture passes a zeroed buffer of 256 bytes; when the name is
  // unavailable the buffer is left as it is (empty).
  void (*GetFriendlyName)(void* endpoint, char* name, uint32_t size);
  // Releases an endpoint of GetEndpoint.
  void (*ReleaseEndpoint)(void* endpoint);

  // IMMDevice::Activate(IAudioClient): a new client on the endpoint, stored
  // in *client. The endpoint outlives the client.
  int32_t (*Activate)(void* endpoint, void** client);
  // IAudioClient::GetMixFormat: the shared-mode mix format into *format. The
  // client keeps its own copy for Initialize and frees it in ReleaseClient.
  int32_t (*GetMixFormat)(void* client, CaptureFormat* format);
  // IAudioClient::Initialize(shared mode, event callback, bufferDuration,
  // periodicity, the mix format of GetMixFormat unchanged, null session
  // GUID). Durations in units of 100 ns; AudioCapture passes 200,000 and 0.
  // The result code is logged on failure.
  int32_t (*Initialize)(void* client, int64_t bufferDuration, int64_t periodicity);
  // IAudioClient::SetEventHandle with the session's event. Result not tested.
  void (*SetEventHandle)(void* client, void* session);
  // IAudioClient::GetService(IAudioCaptureClient): the client's capture
  // client, kept inside the client.
  int32_t (*GetCaptureClient)(void* client);
  // IAudioClient::Start.
  int32_t (*StartStream)(void* client);
  // IAudioClient::Stop. Safe on a client that never started; result not
  // tested.
  void (*StopStream)(void* client);
  // Releases the capture client, frees the mix format and releases the
  // client, in that order.
  void (*ReleaseClient)(void* client);

  // WaitForSingleObject(event, milliseconds): returns when the engine has
  // signalled data or the time has passed. Result not tested. A backend whose
  // device is gone or failing must still wait out the time here rather than
  // return at once, so that the capture loop does not spin.
  void (*WaitForData)(void* session, void* client, uint32_t milliseconds);
  // IAudioCaptureClient::GetNextPacketSize: frames in the next packet into
  // *frames, 0 when none is waiting.
  int32_t (*GetNextPacketSize)(void* client, uint32_t* frames);
  // IAudioCaptureClient::GetBuffer: the next packet into *packet. On failure
  // the packet stays with the backend for a later call.
  int32_t (*GetBuffer)(void* client, CapturePacket* packet);
  // IAudioCaptureClient::ReleaseBuffer(frames just read): the packet's data
  // goes back to the backend. Result not tested.
  void (*ReleaseBuffer)(void* client, uint32_t frames);
};

// The real capture stack of this platform: ALSA on Linux, Core Audio on
// Windows. Defined by that platform's backend file. Any thread.
const CapturePlatform& DefaultCapturePlatform();
