// The capture platform on Linux: ALSA (libasound).
//
// Endpoints are the PCMs that ALSA's device hints list for capture: the
// cards' direct devices ("hw:CARD=...,DEV=...") and the PCMs defined in the
// configuration (their names have no ':'), but not "null". The friendly name
// is the first line of the hint's description with the PCM name in
// parentheses, e.g. "UMA16v2, USB Audio (hw:CARD=UMA16v2,DEV=0)".
//
// The mix format is the device's own: its largest channel count (at most 64,
// for software PCMs that set no limit), its rate nearest 48 kHz, and the bits
// of its widest linear sample format. The stream is then opened through the
// plug layer as interleaved 32-bit float at that rate and channel count, so
// the array's 32-bit integers arrive as floats with full scale 1.0.
//
// Packets are one period (10 ms) at most, read when the device reports data.
// Their times come from the device's time stamps on CLOCK_MONOTONIC, the
// clock of NowSeconds. After an overrun the stream is restarted and the next
// packet carries the discontinuity flag. A device that disappears makes
// every query fail; the wait then lasts its full time, so the capture loop
// idles until it is stopped.
//
// Overruns are logged, at most one line a second so that a device that
// overruns again and again does not flood the log:
//   "audio: overrun at t = 12.345 s (3 so far), the stream restarted"
// t is the stream's time of the gap: the frames captured before it divided
// by the rate, so that t x rate is the ring's frame index where the lost
// frames are missing. Overruns within a second of the last line are counted
// and told by the next line, with the time of the newest of them:
//   "audio: overrun at t = 13.210 s (7 so far, 4 since the last line), the
//   stream restarted"
// written when the next overrun comes or, failing that, on the first
// wake-up a second after the last line.

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_platform.h"
#include "diag/log.h"
#include "diag/platform.h"

namespace {

constexpr unsigned kMaxChannels = 64;
constexpr unsigned kPreferredRate = 48000;
constexpr unsigned kPeriodMicroseconds = 10000;
// There is no engine buffer in front of an ALSA device, so the device buffer
// is made ten times the requested duration (200 ms for 20 ms): a late
// wake-up of the capture loop then loses nothing.
constexpr int64_t kBufferFactor = 10;
// At most one overrun line a second.
constexpr double kOverrunLineSeconds = 1.0;

struct AlsaDevice {
  std::string pcmName;
  std::string friendlyName;
};

struct AlsaSession {
  std::vector<AlsaDevice> devices;  // the list of ListEndpoints
};

struct AlsaEndpoint {
  AlsaDevice device;
};

struct AlsaClient {
  std::string pcmName;
  CaptureFormat format;
  bool haveFormat = false;
  snd_pcm_t* pcm = nullptr;
  bool started = false;
  bool monotonicStamps = false;   // time stamps are on CLOCK_MONOTONIC
  snd_pcm_uframes_t periodFrames = 0;
  std::vector<float> buffer;      // one period of interleaved floats
  uint32_t pendingFlags = 0;      // flags for the next packet
  uint64_t framesRead = 0;
  bool recoveryFailed = false;    // the last restart after an error failed
  // Overruns for the log: all so far, those no line has told yet, the
  // stream time of the newest, and the NowSeconds of the last line.
  uint64_t overruns = 0;
  uint64_t overrunsUntold = 0;
  double overrunStreamTime = 0.0;
  double overrunLineTime = -1e9;  // no line yet
};

bool IsEndpointName(const char* name) {
  if (std::strcmp(name, "null") == 0) return false;
  return std::strncmp(name, "hw:", 3) == 0 || std::strchr(name, ':') == nullptr;
}

std::string FriendlyName(const char* name, const char* description) {
  if (description == nullptr || description[0] == '\0') return name;
  std::string text(description);
  std::size_t line = text.find('\n');
  if (line != std::string::npos) text.resize(line);
  return text + " (" + name + ")";
}

void SleepMilliseconds(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Writes the overruns not told yet, unless a line was written less than a
// second ago. Called once the stream runs again.
void TellOverruns(AlsaClient* c) {
  if (c->overrunsUntold == 0) return;
  const double now = NowSeconds();
  if (now - c->overrunLineTime < kOverrunLineSeconds) return;
  if (c->overrunsUntold == 1) {
    LogPrint("audio: overrun at t = %.3f s (%llu so far), the stream restarted",
             c->overrunStreamTime, static_cast<unsigned long long>(c->overruns));
  } else {
    LogPrint("audio: overrun at t = %.3f s (%llu so far, %llu since the last line), the stream restarted",
             c->overrunStreamTime, static_cast<unsigned long long>(c->overruns),
             static_cast<unsigned long long>(c->overrunsUntold));
  }
  c->overrunsUntold = 0;
  c->overrunLineTime = now;
}

// Restarts the stream after an overrun (-EPIPE) or a suspend (-ESTRPIPE).
// Returns 0 when it runs again; the next packet is then flagged.
int Recover(AlsaClient* c, int err) {
  // An overrun is counted when it is first seen, not again while its
  // restart keeps failing.
  if (err == -EPIPE && !c->recoveryFailed) {
    ++c->overruns;
    ++c->overrunsUntold;
    c->overrunStreamTime = static_cast<double>(c->framesRead) / c->format.sampleRate;
  }
  if (err == -ESTRPIPE) {
    err = snd_pcm_resume(c->pcm);
    if (err == -EAGAIN) return err;  // still resuming: try on the next wake-up
    if (err < 0) err = -EPIPE;       // cannot resume: start afresh
  }
  if (err == -EPIPE) {
    err = snd_pcm_prepare(c->pcm);
    if (err == 0) err = snd_pcm_start(c->pcm);
    if (err == 0) c->pendingFlags |= kCaptureDataDiscontinuity;
  }
  c->recoveryFailed = err < 0;
  if (err == 0) TellOverruns(c);
  return err;
}

// An error as the stream's state tells it, for calls that report success on
// a stream that has stopped.
int StateError(snd_pcm_t* pcm) {
  switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_XRUN:
      return -EPIPE;
    case SND_PCM_STATE_SUSPENDED:
      return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED:
      return -ENODEV;
    default:
      return 0;
  }
}

int32_t BeginSession(void*, void** session) {
  *session = new AlsaSession();
  return 0;
}

void EndSession(void* session) { delete static_cast<AlsaSession*>(session); }

int32_t ListEndpoints(void* session, uint32_t* count) {
  AlsaSession* s = static_cast<AlsaSession*>(session);
  void** hints = nullptr;
  int err = snd_device_name_hint(-1, "pcm", &hints);
  if (err < 0) return err;
  s->devices.clear();
  for (void** hint = hints; *hint != nullptr; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* description = snd_device_name_get_hint(*hint, "DESC");
    char* direction = snd_device_name_get_hint(*hint, "IOID");  // null: both ways
    if (name != nullptr && (direction == nullptr || std::strcmp(direction, "Input") == 0) &&
        IsEndpointName(name)) {
      s->devices.push_back({name, FriendlyName(name, description)});
    }
    std::free(name);
    std::free(description);
    std::free(direction);
  }
  snd_device_name_free_hint(hints);
  *count = static_cast<uint32_t>(s->devices.size());
  return 0;
}

void ReleaseEndpointList(void* session) { static_cast<AlsaSession*>(session)->devices.clear(); }

int32_t GetEndpoint(void* session, uint32_t index, void** endpoint) {
  AlsaSession* s = static_cast<AlsaSession*>(session);
  if (index >= s->devices.size()) return -EINVAL;
  *endpoint = new AlsaEndpoint{s->devices[index]};
  return 0;
}

void GetFriendlyName(void* endpoint, char* name, uint32_t size) {
  if (size == 0) return;
  const std::string& text = static_cast<AlsaEndpoint*>(endpoint)->device.friendlyName;
  std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  // Cut at a character boundary: never leave half a UTF-8 sequence.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
}

void ReleaseEndpoint(void* endpoint) { delete static_cast<AlsaEndpoint*>(endpoint); }

int32_t Activate(void* endpoint, void** client) {
  AlsaClient* c = new AlsaClient();
  c->pcmName = static_cast<AlsaEndpoint*>(endpoint)->device.pcmName;
  *client = c;
  return 0;
}

// The device's own format, read from the device itself (not through plug,
// which would accept anything).
int32_t GetMixFormat(void* client, CaptureFormat* format) {
  AlsaClient* c = static_cast<AlsaClient*>(client);
  snd_pcm_t* raw = nullptr;
  int err = snd_pcm_open(&raw, c->pcmName.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) return err;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  err = snd_pcm_hw_params_any(raw, hw);
  unsigned channels = 0;
  if (err >= 0) err = snd_pcm_hw_params_get_channels_max(hw, &channels);
  unsigned rate = kPreferredRate;
  if (err >= 0) err = snd_pcm_hw_params_set_rate_near(raw, hw, &rate, nullptr);
  CaptureFormat f;
  if (err >= 0) {
    struct Choice {
      snd_pcm_format_t format;
      int32_t bits;
      uint32_t tag;
    };
    const Choice choices[] = {
        {SND_PCM_FORMAT_FLOAT_LE, 32, 0x0003}, {SND_PCM_FORMAT_S32_LE, 32, 0x0001},
        {SND_PCM_FORMAT_S24_LE, 24, 0x0001},   {SND_PCM_FORMAT_S24_3LE, 24, 0x0001},
        {SND_PCM_FORMAT_S16_LE, 16, 0x0001},
    };
    for (const Choice& choice : choices) {
      if (snd_pcm_hw_params_test_format(raw, hw, choice.format) == 0) {
        f.bitsPerSample = choice.bits;
        f.formatTag = choice.tag;
        break;
      }
    }
    f.sampleRate = static_cast<int32_t>(rate);
    f.channelCount = static_cast<int32_t>(std::min(channels, kMaxChannels));
  }
  snd_pcm_close(raw);
  if (err < 0) return err;
  c->format = f;
  c->haveFormat = true;
  *format = f;
  return 0;
}

int32_t Initialize(void* client, int64_t bufferDuration, int64_t) {
  AlsaClient* c = static_cast<AlsaClient*>(client);
  if (!c->haveFormat || c->pcm != nullptr) return -EINVAL;
  // The device name goes into a plug definition between quotes; a name that
  // could end the quotes is refused rather than parsed as configuration.
  if (c->pcmName.find_first_of("\"'\\") != std::string::npos) return -EINVAL;
  std::string plugName = "plug:\"" + c->pcmName + "\"";
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, plugName.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) return err;

  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned period = kPeriodMicroseconds;
  unsigned buffer = static_cast<unsigned>(std::max<int64_t>(bufferDuration / 10, 1000) *
                                          kBufferFactor);
  err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE);
  if (err >= 0) {
    err = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(c->format.channelCount));
  }
  // The device's own rate: plug must not resample.
  if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
  if (err >= 0) {
    err = snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(c->format.sampleRate), 0);
  }
  if (err >= 0) err = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, nullptr);
  if (err >= 0) err = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, nullptr);
  if (err >= 0) err = snd_pcm_hw_params(pcm, hw);
  snd_pcm_uframes_t periodFrames = 0;
  if (err >= 0) err = snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr);

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (err >= 0) err = snd_pcm_sw_params_current(pcm, sw);
  if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, periodFrames);
  // The stream starts on StartStream, not on the first read.
  snd_pcm_uframes_t boundary = 0;
  if (err >= 0) err = snd_pcm_sw_params_get_boundary(sw, &boundary);
  if (err >= 0) err = snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary);
  if (err >= 0) err = snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE);
  bool monotonic = false;
  if (err >= 0) {
    monotonic = snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC) == 0;
    err = snd_pcm_sw_params(pcm, sw);
  }
  if (err < 0) {
    snd_pcm_close(pcm);
    return err;
  }
  c->pcm = pcm;
  c->monotonicStamps = monotonic;
  c->periodFrames = periodFrames;
  c->buffer.assign(periodFrames * static_cast<std::size_t>(c->format.channelCount), 0.0f);
  return 0;
}

// ALSA signals data through the PCM's own poll descriptors (WaitForData).
void SetEventHandle(void*, void*) {}

int32_t GetCaptureClient(void* client) {
  return static_cast<AlsaClient*>(client)->pcm != nullptr ? 0 : -EBADFD;
}

int32_t StartStream(void* client) {
  AlsaClient* c = static_cast<AlsaClient*>(client);
  if (c->pcm == nullptr) return -EBADFD;
  int err = snd_pcm_start(c->pcm);
  if (err < 0) return err;
  c->started = true;
  return 0;
}

void StopStream(void* client) {
  AlsaClient* c = static_cast<AlsaClient*>(client);
  if (c->pcm != nullptr) snd_pcm_drop(c->pcm);
  c->started = false;
}

void ReleaseClient(void* client) {
  AlsaClient* c = static_cast<AlsaClient*>(client);
  if (c->pcm != nullptr) snd_pcm_close(c->pcm);
  delete c;
}

void WaitForData(void*, void* client, uint32_t milliseconds) {
  AlsaClient* c = static_cast<AlsaClient*>(client);
  if (c->pcm == nullptr || !c->started) {
    SleepMilliseconds(milliseconds);
    return;
  }
  int result = snd_pcm_wait(c->pcm, static_cast<int>(milliseconds));
  if (result >= 0) return;
  // An overrun or suspend is handled by the next query at once. Anything
  // else (the device is gone), or a restart that already failed, returns
  // at once on every call: wait the time out instead of spinning.
  bool recoverable = result == -EPIPE || result == -ESTRPIPE;
  if (!recoverable || c->recoveryFailed) SleepMilliseconds(milliseconds);
}

int32_t GetNextPacketSize(void* client, uint32_t* frames) {
  AlsaClient* c = static_cast<AlsaClient*>(client);
  if (c->pcm == nullptr || !c->started) return -EBADFD;
  snd_pcm_sframes_t avail = snd_pcm_avail_update(c->pcm);
  if (avail >= 0) {
    int stateError = StateError(c->pcm);
    if (stateError < 0) avail = stateError;
  }
  if (avail < 0) {
    int err = Recover(c, static_cast<int>(avail));
    if (err < 0) return err;
    avail = 0;  // restarted: nothing to read yet
  }
  c->recoveryFailed = false;
  TellOverruns(c);  // those held back by the last second's line
  *frames = static_cast<uint32_t>(std::min<snd_pcm_uframes_t>(
      static_cast<snd_pcm_uframes_t>(avail), c->periodFrames));
  return 0;
}

int32_t GetBuffer(void* client, CapturePacket* packet) {
  AlsaClient* c = static_cast<AlsaClient*>(client);
  if (c->pcm == nullptr || !c->started) return -EBADFD;
  // The time stamp belongs to the last update of the device position: at
  // that moment `waiting` frames were captured and not yet read, and the
  // oldest of them, the first frame read below, was captured waiting / rate
  // seconds before.
  snd_pcm_uframes_t waiting = 0;
  snd_htimestamp_t stamp{};
  bool stamped = c->monotonicStamps && snd_pcm_htimestamp(c->pcm, &waiting, &stamp) == 0 &&
                 (stamp.tv_sec != 0 || stamp.tv_nsec != 0);
  snd_pcm_sframes_t n = snd_pcm_readi(c->pcm, c->buffer.data(), c->periodFrames);
  if (n < 0) {
    int err = static_cast<int>(n);
    if (err == -EPIPE || err == -ESTRPIPE) Recover(c, err);
    return err;
  }
  if (n == 0) return -EAGAIN;

  uint32_t flags = c->pendingFlags;
  c->pendingFlags = 0;
  // Silence by ALSA's account: every sample is the format's silence pattern.
  const uint32_t silence = snd_pcm_format_silence_32(SND_PCM_FORMAT_FLOAT_LE);
  std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(c->format.channelCount);
  const float* data = c->buffer.data();
  bool silent = true;
  for (std::size_t i = 0; i < count && silent; ++i) {
    uint32_t bits;
    std::memcpy(&bits, data + i, sizeof bits);
    silent = bits == silence;
  }
  if (silent) flags |= kCaptureSilent;

  uint64_t position = 0;
  if (stamped) {
    int64_t ticks = static_cast<int64_t>(stamp.tv_sec) * 10000000 + stamp.tv_nsec / 100 -
                    static_cast<int64_t>(waiting) * 10000000 / c->format.sampleRate;
    if (ticks > 0) position = static_cast<uint64_t>(ticks);
  }

  packet->data = data;
  packet->frames = static_cast<uint32_t>(n);
  packet->flags = flags;
  packet->devicePosition = c->framesRead;
  packet->counterPosition = position;
  c->framesRead += static_cast<uint64_t>(n);
  return 0;
}

// The data was copied out of the device by GetBuffer; nothing to return.
void ReleaseBuffer(void*, uint32_t) {}

// In the order of CapturePlatform's members.
const CapturePlatform kAlsaCapture = {
    nullptr,
    BeginSession,
    EndSession,
    ListEndpoints,
    ReleaseEndpointList,
    GetEndpoint,
    GetFriendlyName,
    ReleaseEndpoint,
    Activate,
    GetMixFormat,
    Initialize,
    SetEventHandle,
    GetCaptureClient,
    StartStream,
    StopStream,
    ReleaseClient,
    WaitForData,
    GetNextPacketSize,
    GetBuffer,
    ReleaseBuffer,
};

}  // namespace

const CapturePlatform& DefaultCapturePlatform() { return kAlsaCapture; }
