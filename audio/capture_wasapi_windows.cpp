// The capture platform on Windows: Core Audio (WASAPI) in shared mode with
// event callback, one for one with the table's calls (see
// audio/capture_platform.h).
//
// Results: failing HRESULTs are returned unchanged, S_OK and S_FALSE as 0.
// GetBuffer's "no packet" (AUDCLNT_S_BUFFER_EMPTY) is a success code to COM
// but hands out no packet, so it is returned as it is and counts as a
// failure here: the capture loop then waits for the next event.
#include <windows.h>

#include <initguid.h>

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <new>

#include "audio/capture_platform.h"
#include "diag/utf8_windows.h"

namespace {

// Reached through the opaque session handle. The event is valid from a successful BeginSession to
// EndSession; enumerator and collection stay null until ListEndpoints has succeeded as a whole.
struct WasapiSession {
  bool comInitialized = false;  // CoInitializeEx succeeded: one CoUninitialize is owed
  HANDLE event = nullptr;
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDeviceCollection* collection = nullptr;
};

// Activate hands out a client only with audio set. The other two pointers stay null until their
// own calls succeed, and the functions that depend on them test for that.
struct WasapiClient {
  IAudioClient* audio = nullptr;
  WAVEFORMATEX* mixFormat = nullptr;  // from GetMixFormat, freed with CoTaskMemFree
  IAudioCaptureClient* capture = nullptr;
};

// Without this S_FALSE, which is 1, would read as a failure to callers that test for non-zero.
// E_POINTER (0x80004003) passes through as a negative number.
int32_t Result(HRESULT hr) { return SUCCEEDED(hr) ? 0 : hr; }

// Takes the pointer by reference and clears it, so releasing the same field again does nothing.
// EndSession relies on this when ReleaseEndpointList has already dropped the collection.
template <typename T>
void Release(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

int32_t BeginSession(void*, void** session) {
  WasapiSession* s = new (std::nothrow) WasapiSession;
  if (s == nullptr) return E_OUTOFMEMORY;
  // A thread already in a single-threaded apartment refuses; COM is usable
  // there all the same, but that initialisation is not ours to undo.
  s->comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  // Auto-reset, not signalled, unnamed.
  s->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (s->event == nullptr) {
    // Read before any other call, since CoUninitialize could overwrite the thread's last error.
    DWORD error = GetLastError();
    if (s->comInitialized) CoUninitialize();
    delete s;
    // An error of 0 would convert to S_OK and report success with no session stored, so a general
    // failure stands in for it.
    return HRESULT_FROM_WIN32(error != 0 ? error : ERROR_GEN_FAILURE);
  }
  *session = s;
  return 0;
}

// The COM objects must go before CoUninitialize, which may unload the code behind them.
void EndSession(void* session) {
  WasapiSession* s = static_cast<WasapiSession*>(session);
  Release(s->collection);
  Release(s->enumerator);
  CloseHandle(s->event);
  if (s->comInitialized) CoUninitialize();
  delete s;
}

// Works on local pointers and stores them in the session only after every step has succeeded, so a
// failure leaves the session and *count as they were. A later call reuses the enumerator.
int32_t ListEndpoints(void* session, uint32_t* count) {
  WasapiSession* s = static_cast<WasapiSession*>(session);
  IMMDeviceEnumerator* enumerator = s->enumerator;
  HRESULT hr = S_OK;
  if (enumerator == nullptr) {
    hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                          __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) return hr;
  }
  IMMDeviceCollection* collection = nullptr;
  hr = enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &collection);
  UINT n = 0;
  if (SUCCEEDED(hr)) hr = collection->GetCount(&n);
  if (FAILED(hr)) {
    // Null when the enumeration itself failed, set when only GetCount failed; Release copes with
    // both.
    Release(collection);
    // Only what this call made is undone.
    if (enumerator != s->enumerator) enumerator->Release();
    return hr;
  }
  s->enumerator = enumerator;
  // A list from an earlier call that was never released would otherwise leak here.
  Release(s->collection);
  s->collection = collection;
  *count = n;
  return 0;
}

void ReleaseEndpointList(void* session) { Release(static_cast<WasapiSession*>(session)->collection); }

// Item returns the device with its own reference, so the endpoint stays valid after the list is
// released and the caller owes one ReleaseEndpoint.
int32_t GetEndpoint(void* session, uint32_t index, void** endpoint) {
  WasapiSession* s = static_cast<WasapiSession*>(session);
  if (s->collection == nullptr) return E_UNEXPECTED;
  IMMDevice* device = nullptr;
  HRESULT hr = s->collection->Item(index, &device);
  if (FAILED(hr)) return hr;
  if (device == nullptr) return E_POINTER;
  *endpoint = device;
  return 0;
}

void GetFriendlyName(void* endpoint, char* name, uint32_t size) {
  IMMDevice* device = static_cast<IMMDevice*>(endpoint);
  IPropertyStore* store = nullptr;
  if (FAILED(device->OpenPropertyStore(STGM_READ, &store))) return;
  PROPVARIANT value;
  PropVariantInit(&value);
  // A property that is not there can still come back as success with type VT_EMPTY, so the type is
  // tested before the string pointer is used.
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
      size > 0) {
    WideToUtf8(value.pwszVal, name, size);
  }
  // Frees the string that GetValue allocated, hence after the conversion. PropVariantInit makes
  // this valid even when GetValue failed.
  PropVariantClear(&value);
  store->Release();
}

void ReleaseEndpoint(void* endpoint) { static_cast<IMMDevice*>(endpoint)->Release(); }

int32_t Activate(void* endpoint, void** client) {
  IMMDevice* device = static_cast<IMMDevice*>(endpoint);
  WasapiClient* c = new (std::nothrow) WasapiClient;
  if (c == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(&c->audio));
  if (FAILED(hr) || c->audio == nullptr) {
    delete c;
    // A success code with a null pointer must not be returned as it is: 0 would tell the caller
    // that *client is set.
    return FAILED(hr) ? hr : E_POINTER;
  }
  *client = c;
  return 0;
}

int32_t GetMixFormat(void* client, CaptureFormat* format) {
  WasapiClient* c = static_cast<WasapiClient*>(client);
  WAVEFORMATEX* mix = nullptr;
  HRESULT hr = c->audio->GetMixFormat(&mix);
  if (FAILED(hr)) return hr;
  if (mix == nullptr) return E_POINTER;
  // Does nothing for null on the first call; on a repeated call it frees the older format.
  CoTaskMemFree(c->mixFormat);
  c->mixFormat = mix;
  format->sampleRate = static_cast<int32_t>(mix->nSamplesPerSec);
  format->channelCount = mix->nChannels;
  format->bitsPerSample = mix->wBitsPerSample;
  format->formatTag = mix->wFormatTag;
  return 0;
}

// Needs a successful GetMixFormat first. A bufferDuration of 200,000 is 200,000 x 100 ns = 20 ms.
int32_t Initialize(void* client, int64_t bufferDuration, int64_t periodicity) {
  WasapiClient* c = static_cast<WasapiClient*>(client);
  if (c->mixFormat == nullptr) return E_UNEXPECTED;
  // The mix format unchanged: shared mode delivers exactly it.
  return Result(c->audio->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                     bufferDuration, periodicity, c->mixFormat, nullptr));
}

// Must come between Initialize and StartStream: a stream set up for event callback does not start
// without a handle, so a failure here shows up as a failure of StartStream.
void SetEventHandle(void* client, void* session) {
  static_cast<WasapiClient*>(client)->audio->SetEventHandle(
      static_cast<WasapiSession*>(session)->event);
}

// GetService works only on an initialised client. The new pointer replaces the stored one only
// after success.
int32_t GetCaptureClient(void* client) {
  WasapiClient* c = static_cast<WasapiClient*>(client);
  IAudioCaptureClient* capture = nullptr;
  HRESULT hr = c->audio->GetService(__uuidof(IAudioCaptureClient),
                                    reinterpret_cast<void**>(&capture));
  if (FAILED(hr)) return hr;
  if (capture == nullptr) return E_POINTER;
  Release(c->capture);
  c->capture = capture;
  return 0;
}

int32_t StartStream(void* client) { return Result(static_cast<WasapiClient*>(client)->audio->Start()); }

void StopStream(void* client) { static_cast<WasapiClient*>(client)->audio->Stop(); }

// Also takes a client whose set-up stopped part way, since null members are skipped.
void ReleaseClient(void* client) {
  WasapiClient* c = static_cast<WasapiClient*>(client);
  Release(c->capture);
  CoTaskMemFree(c->mixFormat);
  Release(c->audio);
  delete c;
}

// The wait consumes the signal because the event is auto-reset. The event belongs to the session,
// so the client is not needed.
void WaitForData(void* session, void*, uint32_t milliseconds) {
  WaitForSingleObject(static_cast<WasapiSession*>(session)->event, milliseconds);
}

int32_t GetNextPacketSize(void* client, uint32_t* frames) {
  WasapiClient* c = static_cast<WasapiClient*>(client);
  if (c->capture == nullptr) return E_UNEXPECTED;
  UINT32 n = 0;
  HRESULT hr = c->capture->GetNextPacketSize(&n);
  if (FAILED(hr)) return hr;
  *frames = n;
  return 0;
}

// Fills locals first, so *packet changes only when a packet is really handed out.
int32_t GetBuffer(void* client, CapturePacket* packet) {
  WasapiClient* c = static_cast<WasapiClient*>(client);
  if (c->capture == nullptr) return E_UNEXPECTED;
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 devicePosition = 0;
  UINT64 counterPosition = 0;
  HRESULT hr = c->capture->GetBuffer(&data, &frames, &flags, &devicePosition, &counterPosition);
  if (FAILED(hr) || hr == AUDCLNT_S_BUFFER_EMPTY) return hr;
  // The caller gets a non-zero result and will not call ReleaseBuffer, so the empty packet is
  // given back here. This keeps frames at 1 or more on success.
  if (frames == 0) {
    c->capture->ReleaseBuffer(0);
    return AUDCLNT_S_BUFFER_EMPTY;
  }
  // The engine delivers the mix format, 32-bit float samples here.
  packet->data = reinterpret_cast<const float*>(data);
  packet->frames = frames;
  // Copied without translation because the kCapture* bits have the same values.
  packet->flags = flags;
  packet->devicePosition = devicePosition;
  // Core Audio already reports this in units of 100 ns, so 12.5 s arrives as 125,000,000 and needs
  // no scaling.
  packet->counterPosition = counterPosition;
  return 0;
}

// Core Audio accepts only the full frame count of the packet just read, or 0 to leave it unread.
void ReleaseBuffer(void* client, uint32_t frames) {
  WasapiClient* c = static_cast<WasapiClient*>(client);
  if (c->capture != nullptr) c->capture->ReleaseBuffer(frames);
}

// The table's members have no default values, so a slot added to CapturePlatform must be assigned
// here too or it holds an indeterminate pointer.
CapturePlatform MakeWasapiPlatform() {
  CapturePlatform p;
  p.context = nullptr;
  p.BeginSession = BeginSession;
  p.EndSession = EndSession;
  p.ListEndpoints = ListEndpoints;
  p.ReleaseEndpointList = ReleaseEndpointList;
  p.GetEndpoint = GetEndpoint;
  p.GetFriendlyName = GetFriendlyName;
  p.ReleaseEndpoint = ReleaseEndpoint;
  p.Activate = Activate;
  p.GetMixFormat = GetMixFormat;
  p.Initialize = Initialize;
  p.SetEventHandle = SetEventHandle;
  p.GetCaptureClient = GetCaptureClient;
  p.StartStream = StartStream;
  p.StopStream = StopStream;
  p.ReleaseClient = ReleaseClient;
  p.WaitForData = WaitForData;
  p.GetNextPacketSize = GetNextPacketSize;
  p.GetBuffer = GetBuffer;
  p.ReleaseBuffer = ReleaseBuffer;
  return p;
}

}  // namespace

// The local static is built once, on the first call, and the language makes that safe when several
// threads arrive together.
const CapturePlatform& DefaultCapturePlatform() {
  static const CapturePlatform platform = MakeWasapiPlatform();
  return platform;
}
