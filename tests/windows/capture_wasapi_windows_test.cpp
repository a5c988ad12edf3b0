// The Core Audio backend under Wine, against real ALSA devices: Wine's ALSA
// driver (winealsa) shows the ALSA PCMs named in its registry list as
// capture endpoints ("In: <pcm name>"), and each PCM here is a `file` PCM of
// a private ALSA configuration that reads known samples from a file.
//
// The test program writes that configuration and the sample files, and
// registers the PCMs with winealsa, before anything loads Core Audio. ALSA
// reads its configuration from the path in ALSA_CONFIG_PATH, which has to be
// in the Unix environment that Wine starts with (the build sets it for this
// test); on Windows itself, or without it, the tests are skipped.
//
// What Wine cannot do: winealsa reports a mix format of 2 channels for every
// device with more than 6 (a device that allows only 16 gets 2 as well, and
// cannot then be initialised). AudioCapture, which needs 16, therefore stops
// after the format line under Wine; the capture itself is checked through
// the backend's table, on the 2 channels that Wine delivers.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/capture_platform.h"
#include "diag/log.h"
#include "diag/platform.h"
#include "support/windows_test_support.h"

namespace {

constexpr int kFileChannels = 2;        // what Wine's mix format gives the test devices
constexpr int kFileFrames = 48000 * 8;  // 8 s of samples at 48 kHz

// The ALSA PCMs of the test, in the order they are registered with winealsa.
// Their endpoint names are "In: " and the PCM name; two carry a match string.
struct TestDevice {
  const char* pcm;
  bool matches;  // its name contains one of AudioCapture's match strings
};
const TestDevice kDevices[] = {
    {"tavrisk_mic", false},
    {"tavrisk_uma-16_lower", false},  // the match is case-sensitive
    {"tavrisk_sixteen", false},       // 16 channels only: cannot be opened as Wine's 2
    {"tavrisk_UMA16_array", true},
    {"tavrisk_MCHStreamer", true},
};
const char kCapturePcm[] = "tavrisk_UMA16_array";
const char kSixteenPcm[] = "tavrisk_sixteen";

// Sample k of a test file (interleaved) is the number k + 1: every sample
// names its place, and floats hold these integers exactly.
float FileSample(std::size_t k) { return static_cast<float>(k + 1); }

std::string UnixToWine(const std::string& path) {
  std::string windows = "Z:" + path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

bool SetRegistryText(HKEY root, const char* key, const char* name, DWORD type,
                     const std::string& value) {
  HKEY opened = nullptr;
  if (RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  LSTATUS status = RegSetValueExA(opened, name, 0, type,
                                  reinterpret_cast<const BYTE*>(value.data()),
                                  static_cast<DWORD>(value.size()));
  RegCloseKey(opened);
  return status == ERROR_SUCCESS;
}

// Why the tests cannot run here; empty when they can.
std::string SkipReason;

// Writes the ALSA configuration and the sample files, and makes winealsa
// list the test PCMs. Runs before any test touches Core Audio.
class WineAlsaDevices : public testing::Environment {
 public:
  void SetUp() override {
    if (!RunningUnderWine()) {
      SkipReason = "ALSA devices exist only under Wine";
      return;
    }
    char unixConfig[1024];
    DWORD n = GetEnvironmentVariableA("ALSA_CONFIG_PATH", unixConfig, sizeof unixConfig);
    if (n == 0 || n >= sizeof unixConfig) {
      SkipReason = "ALSA_CONFIG_PATH is not set (the build's test sets it)";
      return;
    }
    const std::string config = unixConfig;
    const std::string unixFolder = config.substr(0, config.find_last_of('/'));
    CreateDirectoryA(UnixToWine(unixFolder).c_str(), nullptr);

    std::vector<float> samples(static_cast<std::size_t>(kFileFrames) * kFileChannels);
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = FileSample(k);
    const std::string infile = unixFolder + "/samples.raw";
    if (!WriteFile(UnixToWine(infile), samples.data(), samples.size() * sizeof(float))) {
      SkipReason = "cannot write " + infile;
      return;
    }

    std::string text = "<" TAVRISK_ALSA_CONF ">\n";
    // A quiet default device instead of ALSA's complaints about a missing
    // sound card.
    text += "pcm.!default { type null }\n";
    std::string bindings;
    for (int c = 0; c < 16; ++c) {
      bindings += " " + std::to_string(c) + " { slave a; channel " + std::to_string(c) + " }";
    }
    text += "pcm.tavrisk_null16 { type multi slaves.a { pcm null; channels 16 } bindings {" +
            bindings + " } }\n";
    std::string list;
    for (const TestDevice& d : kDevices) {
      const bool sixteen = std::strcmp(d.pcm, kSixteenPcm) == 0;
      text += std::string("pcm.") + d.pcm + " { type file slave.pcm " +
              (sixteen ? "tavrisk_null16" : "null") + " file \"/dev/null\" infile \"" + infile +
              "\" format raw }\n";
      list += d.pcm;
      list += '\0';
    }
    list += '\0';
    if (!WriteFile(UnixToWine(config), text.data(), text.size())) {
      SkipReason = "cannot write " + config;
      return;
    }
    // Wine's own audio driver for ALSA, and the PCMs it lists besides the
    // sound cards.
    bool registered =
        SetRegistryText(HKEY_CURRENT_USER, "Software\\Wine\\Drivers", "Audio", REG_SZ,
                        std::string("alsa", 5)) &&
        SetRegistryText(HKEY_CURRENT_USER, "Software\\Wine\\Drivers\\winealsa.drv",
                        "ALSAInputDevices", REG_MULTI_SZ, list);
    // Wine lists endpoints in the order of their ids, which winealsa keeps
    // per device under "devices\1,<pcm>" (1 for capture) and makes up at
    // random when there is none. Fixed ids in the order of kDevices, the
    // default device last, make Wine's order that one.
    for (std::size_t i = 0; i <= std::size(kDevices) && registered; ++i) {
      const std::string pcm = i < std::size(kDevices) ? kDevices[i].pcm : "default";
      GUID id = {static_cast<unsigned long>(i + 1), 0x7476, 0x5253,
                 {0x9a, 0x11, 0x3c, 0x5e, 0x4f, 0x00, 0x16, 0x16}};
      registered = SetRegistryText(
          HKEY_CURRENT_USER, ("Software\\Wine\\Drivers\\winealsa.drv\\devices\\1," + pcm).c_str(),
          "guid", REG_BINARY, std::string(reinterpret_cast<const char*>(&id), sizeof id));
    }
    if (!registered) SkipReason = "cannot register the devices with winealsa";
  }
};
testing::Environment* const kDevicesEnvironment =
    testing::AddGlobalTestEnvironment(new WineAlsaDevices);

#define SKIP_WITHOUT_DEVICES()                                  \
  do {                                                          \
    if (!SkipReason.empty()) GTEST_SKIP() << SkipReason;        \
  } while (0)

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The active capture endpoints' names, in Wine's order, through the
// backend.
std::vector<std::string> EndpointNames() {
  const CapturePlatform& p = DefaultCapturePlatform();
  std::vector<std::string> names;
  void* session = nullptr;
  if (p.BeginSession(p.context, &session) != 0) return names;
  uint32_t count = 0;
  if (p.ListEndpoints(session, &count) == 0) {
    for (uint32_t i = 0; i < count; ++i) {
      void* endpoint = nullptr;
      char name[256] = {};
      if (p.GetEndpoint(session, i, &endpoint) == 0) {
        p.GetFriendlyName(endpoint, name, sizeof name);
        p.ReleaseEndpoint(endpoint);
      }
      names.push_back(name);
    }
    p.ReleaseEndpointList(session);
  }
  p.EndSession(session);
  return names;
}

// An open stream on the endpoint whose name contains pcm; every object is
// released by the destructor.
struct Stream {
  const CapturePlatform& p = DefaultCapturePlatform();
  void* session = nullptr;
  void* endpoint = nullptr;
  void* client = nullptr;
  CaptureFormat format;

  bool Open(const std::string& pcm) {
    if (p.BeginSession(p.context, &session) != 0) return false;
    uint32_t count = 0;
    if (p.ListEndpoints(session, &count) != 0) return false;
    for (uint32_t i = 0; i < count && endpoint == nullptr; ++i) {
      void* candidate = nullptr;
      if (p.GetEndpoint(session, i, &candidate) != 0) continue;
      char name[256] = {};
      p.GetFriendlyName(candidate, name, sizeof name);
      if (Contains(name, pcm)) {
        endpoint = candidate;
      } else {
        p.ReleaseEndpoint(candidate);
      }
    }
    p.ReleaseEndpointList(session);
    return endpoint != nullptr && p.Activate(endpoint, &client) == 0 &&
           p.GetMixFormat(client, &format) == 0;
  }

  ~Stream() {
    if (client != nullptr) {
      p.StopStream(client);
      p.ReleaseClient(client);
    }
    if (endpoint != nullptr) p.ReleaseEndpoint(endpoint);
    if (session != nullptr) p.EndSession(session);
  }
};

TEST(WasapiCaptureTest, WineListsTheAlsaDevicesWithTheirNames) {
  SKIP_WITHOUT_DEVICES();
  std::vector<std::string> names = EndpointNames();
  std::string all;
  for (const std::string& n : names) all += "[" + n + "] ";
  for (const TestDevice& d : kDevices) {
    int found = 0;
    for (const std::string& n : names) {
      if (n == std::string("In: ") + d.pcm) ++found;
    }
    EXPECT_EQ(found, 1) << d.pcm << " in " << all;
  }
}

// AudioCapture on the real backend: it logs every endpoint up to the first
// whose name carries a match string, chooses that one, logs Wine's mix
// format and gives up on its 2 channels.
TEST(WasapiCaptureTest, AudioCaptureChoosesByNameAndRefusesWinesTwoChannels) {
  SKIP_WITHOUT_DEVICES();
  std::vector<std::string> names = EndpointNames();
  std::size_t chosen = names.size();
  for (std::size_t i = 0; i < names.size() && chosen == names.size(); ++i) {
    for (const char* match : AudioCapture::kMatchNames) {
      if (Contains(names[i], match)) chosen = i;
    }
  }
  ASSERT_LT(chosen, names.size()) << "no endpoint with a match string";
  // With the ids the set-up gave them, the three test devices without a
  // match string come before the chosen one, and another with a match
  // string after it (Wine puts its default device first).
  ASSERT_EQ(names[chosen], std::string("In: ") + kCapturePcm);
  int before = 0;
  for (std::size_t i = 0; i < chosen; ++i) before += Contains(names[i], "In: tavrisk_") ? 1 : 0;
  EXPECT_EQ(before, 3);
  bool laterMatch = false;
  for (std::size_t i = chosen + 1; i < names.size(); ++i) {
    laterMatch = laterMatch || Contains(names[i], "MCHStreamer");
  }
  EXPECT_TRUE(laterMatch);

  LogOpen();
  const std::string logPath = LogFilePath();
  const double start = NowSeconds();
  bool started;
  std::string deviceName;
  int32_t status;
  {
    AudioCapture capture;
    started = capture.Start();
    capture.Stop();
    deviceName = capture.deviceName;
    status = capture.status.load();
  }
  const double elapsed = NowSeconds() - start;
  LogClose();

  EXPECT_FALSE(started);
  EXPECT_EQ(status, -1);
  EXPECT_LT(elapsed, 4.0) << "the failure is reported at once, not after the 5 s wait";
  EXPECT_EQ(deviceName, names[chosen]);

  std::vector<std::string> expected;
  for (std::size_t i = 0; i <= chosen; ++i) {
    expected.push_back("audio capture device " + std::to_string(i) + ": " + names[i]);
  }
  expected.push_back("audio: " + names[chosen] + ", 48000 Hz, 2 ch, 32 bit (format tag 0xfffe)");
  expected.push_back("audio: need 16 ch float32");

  std::vector<std::string> messages;
  const std::string content = ReadWholeFile(logPath);
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 25 && line.compare(25, 5, "audio") == 0) messages.push_back(line.substr(25));
    at = end + 1;
  }
  EXPECT_EQ(messages, expected);
}

// The capture itself, through the table as AudioCapture drives it: the
// samples come out bit for bit as the file holds them, each packet at the
// file position that its device position says, stamped on NowSeconds.
TEST(WasapiCaptureTest, CapturesTheFileIntactWithPositionsAndTimes) {
  SKIP_WITHOUT_DEVICES();
  Stream s;
  ASSERT_TRUE(s.Open(kCapturePcm));
  EXPECT_EQ(s.format.sampleRate, 48000);
  ASSERT_EQ(s.format.channelCount, kFileChannels);
  ASSERT_EQ(s.format.bitsPerSample, 32);
  ASSERT_EQ(s.p.Initialize(s.client, AudioCapture::kBufferDuration, 0), 0);
  s.p.SetEventHandle(s.client, s.session);
  ASSERT_EQ(s.p.GetCaptureClient(s.client), 0);
  const double started = NowSeconds();
  ASSERT_EQ(s.p.StartStream(s.client), 0);

  constexpr uint64_t kWantFrames = 24000;  // half a second
  uint64_t frames = 0;
  int packets = 0;
  int earlyWakeUps = 0;  // waits that ended before their time: the event works
  bool haveBase = false;
  int64_t base = 0;  // file frame minus device position, the same for every packet
  double previousTime = 0.0;
  std::string failure;
  while (frames < kWantFrames && failure.empty() && NowSeconds() - started < 20.0) {
    const double waitStart = NowSeconds();
    s.p.WaitForData(s.session, s.client, 1000);
    if (NowSeconds() - waitStart < 0.9) ++earlyWakeUps;
    uint32_t size = 0;
    if (s.p.GetNextPacketSize(s.client, &size) != 0) continue;
    while (size != 0 && failure.empty()) {
      CapturePacket packet;
      if (s.p.GetBuffer(s.client, &packet) != 0) break;
      const double retrieved = NowSeconds();
      ++packets;
      if (packet.frames == 0 || packet.data == nullptr) {
        failure = "empty packet";
      } else if ((packet.flags & kCaptureSilent) != 0) {
        failure = "silent packet";
      } else {
        // The packet's first sample names its file frame.
        const float first = packet.data[0];
        const int64_t k = static_cast<int64_t>(first) - 1;
        if (first != std::floor(first) || k < 0 || k % kFileChannels != 0) {
          failure = "first sample " + std::to_string(first) + " is not the start of a file frame";
        } else {
          const int64_t fileFrame = k / kFileChannels;
          if (!haveBase) {
            base = fileFrame - static_cast<int64_t>(packet.devicePosition);
            haveBase = true;
          } else if (fileFrame - static_cast<int64_t>(packet.devicePosition) != base) {
            failure = "packet " + std::to_string(packets) + " at device position " +
                      std::to_string(packet.devicePosition) + " holds file frame " +
                      std::to_string(fileFrame);
          }
          for (uint32_t i = 0; i < packet.frames * kFileChannels && failure.empty(); ++i) {
            if (packet.data[i] != FileSample(static_cast<std::size_t>(k) + i)) {
              failure = "packet " + std::to_string(packets) + " sample " + std::to_string(i) +
                        " is " + std::to_string(packet.data[i]);
            }
          }
        }
        // Capture times on the program's clock, in 100-ns units.
        const double time = static_cast<double>(packet.counterPosition) * 1e-7;
        if (packet.counterPosition == 0 || (packet.flags & kCaptureTimestampError) != 0) {
          failure = "packet without a time stamp";
        } else if (time > retrieved + 0.001 || time < started - 1.0 || time < previousTime) {
          failure = "packet time " + std::to_string(time) + " against retrieval at " +
                    std::to_string(retrieved) + " and start at " + std::to_string(started);
        }
        previousTime = time;
      }
      frames += packet.frames;
      s.p.ReleaseBuffer(s.client, packet.frames);
      if (s.p.GetNextPacketSize(s.client, &size) != 0) break;
    }
  }
  EXPECT_EQ(failure, "");
  EXPECT_GE(frames, kWantFrames) << packets << " packets";
  EXPECT_GT(earlyWakeUps, 0);
}

// A failing call of Core Audio comes back as its HRESULT, unchanged: a
// device that allows only 16 channels cannot be opened in Wine's 2-channel
// mix format.
TEST(WasapiCaptureTest, InitializeReturnsTheFailingResultUnchanged) {
  SKIP_WITHOUT_DEVICES();
  Stream s;
  ASSERT_TRUE(s.Open(kSixteenPcm));
  EXPECT_EQ(s.format.channelCount, 2) << "Wine reports more than 6 channels as 2";
  constexpr HRESULT kUnsupportedFormat = static_cast<HRESULT>(0x88890008);  // AUDCLNT_E_UNSUPPORTED_FORMAT
  EXPECT_EQ(s.p.Initialize(s.client, AudioCapture::kBufferDuration, 0), kUnsupportedFormat);
}

}  // namespace
