// The ALSA backend against real ALSA, without sound hardware: capture devices
// defined in a private configuration, each a `file` PCM that reads its
// samples from a file of known 16-channel floats.
//
// Such a device has no clock: it hands out data as fast as it is read. The
// tests therefore pace the backend like a 48 kHz device (a wrapper around
// its table) and stop at the end of the file.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/capture_platform.h"
#include "diag/platform.h"
#include "support/stdout_capture.h"

namespace {

constexpr int kRate = 48000;
constexpr int kCh = 16;
constexpr int kPeriod = 480;                 // the backend's 10 ms packets at 48 kHz
constexpr int kFileFrames = 50 * kPeriod;    // half a second
constexpr int kSilentFrom = 20 * kPeriod;    // packets 20..24 are all zero
constexpr int kSilentTo = 25 * kPeriod;

std::string TestFolder() {
  static const std::string folder = [] {
    std::string base = TAVRISK_TEST_TMP;
    std::string command = "mkdir -p '" + base + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string f = base + "/alsa_" + std::to_string(getpid());
    command = "mkdir -p '" + f + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return f;
  }();
  return folder;
}

// Known, distinct, finite samples; one stretch of exact zeros.
std::vector<float> FileSamples() {
  std::vector<float> samples(static_cast<std::size_t>(kFileFrames) * kCh);
  uint32_t state = 12345;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    samples[i] = static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
  }
  std::fill(samples.begin() + kSilentFrom * kCh, samples.begin() + kSilentTo * kCh, 0.0f);
  return samples;
}

std::string WriteSamples(const std::string& name, const std::vector<float>& samples) {
  std::string path = TestFolder() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return path;
}

// A file PCM with `description` that reads `infile`. Its slave fixes the
// channel count at 16, as a real array does; rate and format are open, so the
// backend picks 48 kHz and float.
std::string FileDevice(const std::string& name, const std::string& description,
                       const std::string& infile) {
  return "pcm." + name +
         " {\n"
         "  type file\n"
         "  slave.pcm tavrisk_null16\n"
         "  file \"/dev/null\"\n"
         "  infile \"" + infile + "\"\n"
         "  format raw\n"
         "  hint { show on description \"" + description + "\" }\n"
         "}\n";
}

// Points ALSA at a configuration of its own: the system's alsa.conf (for the
// plugin types) and the given devices. Forgets any configuration ALSA read
// before, so one test program can use several.
void UseDevices(const std::string& file, const std::string& devices) {
  std::string bindings;
  for (int c = 0; c < kCh; ++c) {
    bindings += "    " + std::to_string(c) + " { slave a; channel " + std::to_string(c) + " }\n";
  }
  std::string path = TestFolder() + "/" + file;
  std::ofstream out(path);
  out << "<" << snd_config_topdir() << "/alsa.conf>\n"
      << "pcm.tavrisk_null16 {\n"
         "  type multi\n"
         "  slaves.a { pcm null; channels 16 }\n"
         "  hint.show off\n"
         "  bindings {\n"
      << bindings << "  }\n}\n"
      << devices;
  out.close();
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  snd_config_update_free_global();
}

// Paces the real ALSA table like a device with a 48 kHz clock and ends the
// stream at the end of the file; records each packet's flags.
struct Pacer {
  std::mutex mutex;
  double start = 0.0;
  int64_t delivered = 0;
  int64_t limit = 0;
  std::vector<uint32_t> flags;
  std::vector<int64_t> packetFrames;
};
Pacer pacer;
CapturePlatform alsa;

int64_t AllowedFrames() {
  std::lock_guard<std::mutex> lock(pacer.mutex);
  if (pacer.start == 0.0) pacer.start = NowSeconds();
  int64_t byClock = static_cast<int64_t>((NowSeconds() - pacer.start) * kRate);
  return std::min(byClock, pacer.limit) - pacer.delivered;
}

void PacedWait(void* session, void* client, uint32_t milliseconds) {
  alsa.WaitForData(session, client, milliseconds);
  double deadline = NowSeconds() + milliseconds / 1000.0;
  while (AllowedFrames() < kPeriod && NowSeconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int32_t PacedSize(void* client, uint32_t* frames) {
  uint32_t ready = 0;
  int32_t result = alsa.GetNextPacketSize(client, &ready);
  if (result != 0) return result;
  *frames = AllowedFrames() >= static_cast<int64_t>(ready) ? ready : 0;
  return 0;
}

int32_t PacedBuffer(void* client, CapturePacket* packet) {
  int32_t result = alsa.GetBuffer(client, packet);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(pacer.mutex);
    pacer.delivered += packet->frames;
    pacer.flags.push_back(packet->flags);
    pacer.packetFrames.push_back(packet->frames);
  }
  return result;
}

CapturePlatform PacedAlsa(int64_t limit) {
  alsa = DefaultCapturePlatform();
  {
    std::lock_guard<std::mutex> lock(pacer.mutex);
    pacer.start = 0.0;
    pacer.delivered = 0;
    pacer.limit = limit;
    pacer.flags.clear();
    pacer.packetFrames.clear();
  }
  CapturePlatform paced = alsa;
  paced.WaitForData = &PacedWait;
  paced.GetNextPacketSize = &PacedSize;
  paced.GetBuffer = &PacedBuffer;
  return paced;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(CaptureAlsaTest, ArrayFoundByNameDeliversTheFileBitForBit) {
  std::vector<float> samples = FileSamples();
  std::string infile = WriteSamples("array.raw", samples);
  UseDevices("found.conf",
             FileDevice("tavrisk_other", "Other test device", infile) +
                 FileDevice("tavrisk_array", "UMA16 test array", infile));
  CapturePlatform paced = PacedAlsa(kFileFrames);
  AudioCapture capture(paced);

  StdoutCapture out;
  double t0 = NowSeconds();
  ASSERT_TRUE(capture.Start());
  // Watch the anchor while the packets come in.
  std::vector<AudioAnchor> anchors;
  for (int i = 0; i < 1000 && capture.ring.TotalFrames() < kFileFrames; ++i) {
    anchors.push_back(capture.ring.GetAnchor());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double t1 = NowSeconds();
  capture.Stop();
  std::vector<std::string> log = out.LogMessages();

  EXPECT_EQ(capture.deviceName, "UMA16 test array (tavrisk_array)");
  EXPECT_EQ(capture.sampleRate, kRate);
  EXPECT_EQ(capture.channelCount, kCh);
  EXPECT_TRUE(Contains(log, "audio: UMA16 test array (tavrisk_array), 48000 Hz, 16 ch, 32 bit "
                            "(format tag 0x0003)"));
  // Both devices were listed, the other one first and not chosen.
  int other = -1;
  int array = -1;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].find(": Other test device (tavrisk_other)") != std::string::npos) other = int(i);
    if (log[i].find(": UMA16 test array (tavrisk_array)") != std::string::npos) array = int(i);
  }
  EXPECT_GE(other, 0);
  EXPECT_GT(array, other);

  ASSERT_EQ(capture.ring.TotalFrames(), kFileFrames);
  std::vector<float> got(samples.size());
  ASSERT_TRUE(capture.ring.CopyRange(0, kFileFrames, got.data()));
  EXPECT_EQ(std::memcmp(got.data(), samples.data(), samples.size() * sizeof(float)), 0);

  // Packets of one period; only the all-zero ones are flagged silent, and
  // there was no overrun.
  {
    std::lock_guard<std::mutex> lock(pacer.mutex);
    ASSERT_EQ(pacer.flags.size(), static_cast<std::size_t>(kFileFrames / kPeriod));
    for (std::size_t p = 0; p < pacer.flags.size(); ++p) {
      SCOPED_TRACE(::testing::Message() << "packet " << p);
      EXPECT_EQ(pacer.packetFrames[p], kPeriod);
      bool zeros = p * kPeriod >= kSilentFrom && p * kPeriod < kSilentTo;
      EXPECT_EQ(pacer.flags[p], zeros ? kCaptureSilent : 0u);
    }
  }

  // Packet times on NowSeconds, from ALSA's time stamps: within the capture,
  // rising with the index at the sample rate. A device without a clock always
  // reports its buffer full, so each packet is dated up to one device buffer
  // (200 ms) before it was read.
  const double kDeviceBuffer = 0.2;
  AudioAnchor last = capture.ring.GetAnchor();
  EXPECT_EQ(last.anchorIndex, kFileFrames - kPeriod);
  EXPECT_GT(last.anchorTime, t0 - kDeviceBuffer);
  EXPECT_LT(last.anchorTime, t1);
  AudioAnchor previous{};
  for (const AudioAnchor& a : anchors) {
    if (a.anchorTime == 0.0) continue;  // before the first packet
    EXPECT_GE(a.anchorTime, t0 - kDeviceBuffer - 0.02);
    if (previous.anchorTime != 0.0 && a.anchorIndex > previous.anchorIndex) {
      double clock = a.anchorTime - previous.anchorTime;
      double samplesTime = double(a.anchorIndex - previous.anchorIndex) / kRate;
      EXPECT_GT(clock, 0.0);
      EXPECT_NEAR(clock, samplesTime, 0.1);
    }
    previous = a;
  }
}

TEST(CaptureAlsaTest, NoMatchingDeviceListsEveryDevice) {
  std::string infile = WriteSamples("other.raw", FileSamples());
  UseDevices("not_found.conf",
             FileDevice("tavrisk_other", "Other test device", infile) +
                 FileDevice("tavrisk_second", "Second test device", infile));
  AudioCapture capture(DefaultCapturePlatform());
  StdoutCapture out;
  double t0 = NowSeconds();
  EXPECT_FALSE(capture.Start());
  EXPECT_LT(NowSeconds() - t0, 2.0);
  capture.Stop();
  std::vector<std::string> log = out.LogMessages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "audio: UMA-16 (MCHStreamer) was not found");
  bool other = false;
  bool second = false;
  for (const std::string& line : log) {
    EXPECT_EQ(line.find("null"), std::string::npos) << "the discarding device is not a capture device";
    other = other || line.find(": Other test device (tavrisk_other)") != std::string::npos;
    second = second || line.find(": Second test device (tavrisk_second)") != std::string::npos;
  }
  EXPECT_TRUE(other);
  EXPECT_TRUE(second);
  EXPECT_EQ(capture.status.load(), -1);
}

}  // namespace
