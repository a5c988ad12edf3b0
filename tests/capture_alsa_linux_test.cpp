// The ALSA backend against real ALSA, without sound hardware: capture devices
// defined in a private configuration, each a `file` PCM that reads its
// samples from a file of known 16-channel floats.
//
// Such a device has no clock: it hands out data as fast as it is read. The
// tests therefore pace the backend like a 48 kHz device (a wrapper around
// its table) and stop at the end of the file.

#include <alsa/asoundlib.h>
#include <dlfcn.h>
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
#include <utility>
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
    MakeFolder(TAVRISK_TEST_TMP);
    std::string f = std::string(TAVRISK_TEST_TMP) + "/alsa_" + std::to_string(getpid());
    MakeFolder(f);
    return f;
  }();
  return folder;
}

// Files the tests wrote, removed with their folder at the end of the program.
std::vector<std::string>& TestFiles() {
  static std::vector<std::string> files;
  return files;
}

std::string TestFile(const std::string& name) {
  std::string path = TestFolder() + "/" + name;
  if (std::find(TestFiles().begin(), TestFiles().end(), path) == TestFiles().end()) {
    TestFiles().push_back(path);
  }
  return path;
}

class RemoveTestFolder : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const std::string& path : TestFiles()) std::remove(path.c_str());
    rmdir(TestFolder().c_str());
  }
};
::testing::Environment* const kRemoveTestFolder =
    ::testing::AddGlobalTestEnvironment(new RemoveTestFolder);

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
  std::string path = TestFile(name);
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

// A device of the test plugin (tests/alsa/pcm_tavrisk_fault.c): 16 channels
// of float at 48 kHz with a clock of its own, failing as `mode` says.
std::string ClockedDevice(const std::string& name, const std::string& description,
                          const std::string& mode, int64_t faultFrames = 0,
                          int64_t skipFrames = 0) {
  return "pcm." + name + " {\n  type tavrisk_fault\n  mode \"" + mode +
         "\"\n  fault_frames " + std::to_string(faultFrames) + "\n  skip_frames " +
         std::to_string(skipFrames) + "\n  hint { show on description \"" + description +
         "\" }\n}\n";
}

// Points ALSA at a configuration of its own: the system's alsa.conf (for the
// plugin types) and the given devices. Forgets any configuration ALSA read
// before, so one test program can use several.
void UseDevices(const std::string& file, const std::string& devices) {
  std::string bindings;
  for (int c = 0; c < kCh; ++c) {
    bindings += "    " + std::to_string(c) + " { slave a; channel " + std::to_string(c) + " }\n";
  }
  std::string path = TestFile(file);
  std::ofstream out(path);
  out << "<" << snd_config_topdir() << "/alsa.conf>\n"
      << "pcm_type.tavrisk_fault { lib \"" << TAVRISK_ALSA_FAULT_PLUGIN << "\" }\n"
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

// What the backend handed out, recorded by a wrapper around its table.
struct Recorder {
  std::mutex mutex;
  std::vector<uint32_t> flags;         // per packet
  std::vector<int64_t> packetFrames;   // per packet
  std::atomic<int> waits{0};
  std::atomic<int> sizeQueries{0};
  // A reader that falls behind: the next wait first sleeps this long.
  std::atomic<int> stallMilliseconds{0};
  // Pacing of a device without a clock: frames allowed so far follow a
  // 48 kHz clock from the first query, up to limit. limit < 0: no pacing.
  double start = 0.0;
  int64_t delivered = 0;
  int64_t limit = -1;
};
Recorder recorder;
CapturePlatform alsa;

int64_t AllowedFrames() {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  if (recorder.limit < 0) return INT64_MAX;
  if (recorder.start == 0.0) recorder.start = NowSeconds();
  int64_t byClock = static_cast<int64_t>((NowSeconds() - recorder.start) * kRate);
  return std::min(byClock, recorder.limit) - recorder.delivered;
}

void RecordedWait(void* session, void* client, uint32_t milliseconds) {
  ++recorder.waits;
  const int stall = recorder.stallMilliseconds.exchange(0);
  if (stall > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall));
  alsa.WaitForData(session, client, milliseconds);
  double deadline = NowSeconds() + milliseconds / 1000.0;
  while (AllowedFrames() < kPeriod && NowSeconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int32_t RecordedSize(void* client, uint32_t* frames) {
  ++recorder.sizeQueries;
  uint32_t ready = 0;
  int32_t result = alsa.GetNextPacketSize(client, &ready);
  if (result != 0) return result;
  *frames = AllowedFrames() >= static_cast<int64_t>(ready) ? ready : 0;
  return 0;
}

int32_t RecordedBuffer(void* client, CapturePacket* packet) {
  int32_t result = alsa.GetBuffer(client, packet);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.delivered += packet->frames;
    recorder.flags.push_back(packet->flags);
    recorder.packetFrames.push_back(packet->frames);
  }
  return result;
}

// The real ALSA table, recorded; paced and ended after `limit` frames when
// limit >= 0.
CapturePlatform RecordedAlsa(int64_t limit) {
  alsa = DefaultCapturePlatform();
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.start = 0.0;
    recorder.delivered = 0;
    recorder.limit = limit;
    recorder.flags.clear();
    recorder.packetFrames.clear();
  }
  recorder.waits = 0;
  recorder.sizeQueries = 0;
  recorder.stallMilliseconds = 0;
  CapturePlatform recorded = alsa;
  recorded.WaitForData = &RecordedWait;
  recorded.GetNextPacketSize = &RecordedSize;
  recorded.GetBuffer = &RecordedBuffer;
  return recorded;
}

// Starts the capture and waits for its report. Under a sanitizer on a busy
// machine ALSA's set-up can outlast Start's 5 s wait; what these tests check
// comes after it, so they wait on for the thread's report.
bool StartCapture(AudioCapture& capture) {
  if (capture.Start()) return true;
  for (int i = 0; i < 3000 && capture.status.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return capture.status.load() == 1;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The overrun lines of a capture's output: each line's time of day in
// seconds (from its stamp) and its message.
std::vector<std::pair<double, std::string>> OverrunLines(const std::string& output) {
  std::vector<std::pair<double, std::string>> lines;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    int year, month, day, hour, minute, second, millisecond, used = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d  %n", &year, &month, &day, &hour, &minute,
                    &second, &millisecond, &used) == 7 &&
        line.compare(used, 15, "audio: overrun ") == 0) {
      lines.emplace_back(hour * 3600.0 + minute * 60.0 + second + millisecond / 1000.0,
                         line.substr(used));
    }
  }
  return lines;
}

// The ring index of each packet that carries the discontinuity flag.
std::vector<int64_t> FlaggedPacketStarts() {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  std::vector<int64_t> starts;
  int64_t at = 0;
  for (std::size_t p = 0; p < recorder.flags.size(); ++p) {
    if ((recorder.flags[p] & kCaptureDataDiscontinuity) != 0) starts.push_back(at);
    at += recorder.packetFrames[p];
  }
  return starts;
}

// The stream time of a ring index as the overrun line gives it.
std::string StreamTime(int64_t index) {
  char text[64];
  std::snprintf(text, sizeof text, "t = %.3f s", static_cast<double>(index) / kRate);
  return text;
}

TEST(CaptureAlsaTest, ArrayFoundByNameDeliversTheFileBitForBit) {
  std::vector<float> samples = FileSamples();
  std::string infile = WriteSamples("array.raw", samples);
  UseDevices("found.conf",
             FileDevice("tavrisk_other", "Other test device", infile) +
                 FileDevice("tavrisk_array", "UMA16 test array", infile));
  CapturePlatform paced = RecordedAlsa(kFileFrames);
  AudioCapture capture(paced);

  StdoutCapture out;
  double t0 = NowSeconds();
  ASSERT_TRUE(StartCapture(capture));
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
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.flags.size(), static_cast<std::size_t>(kFileFrames / kPeriod));
    for (std::size_t p = 0; p < recorder.flags.size(); ++p) {
      SCOPED_TRACE(::testing::Message() << "packet " << p);
      EXPECT_EQ(recorder.packetFrames[p], kPeriod);
      bool zeros = p * kPeriod >= kSilentFrom && p * kPeriod < kSilentTo;
      EXPECT_EQ(recorder.flags[p], zeros ? kCaptureSilent : 0u);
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
  bool started = capture.Start();
  capture.Stop();
  std::vector<std::string> log = out.LogMessages();
  EXPECT_FALSE(started);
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

// The source frame that the test plugin's samples in `frame` stand for, or
// -1 when they are not the plugin's pattern.
int64_t SourceFrame(const float* frame) {
  const double scale = 16777216.0;
  int64_t code = static_cast<int64_t>(frame[0] * scale);
  if (code % kCh != 0) return -1;
  for (int c = 1; c < kCh; ++c) {
    if (static_cast<int64_t>(frame[c] * scale) != code + c) return -1;
  }
  return code / kCh;
}

// Checks the first `total` ring frames against the packets recorded: every
// frame is the plugin's pattern, and source frames follow each other except
// where a packet carries the discontinuity flag, which must follow a gap.
// Returns the number of flagged packets, or -1 after a failure.
int CheckSourceOrder(const AudioRing& ring, int64_t total) {
  std::vector<float> frames(static_cast<std::size_t>(total) * kCh);
  EXPECT_TRUE(ring.CopyRange(0, static_cast<int>(total), frames.data()));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  int flagged = 0;
  int64_t at = 0;
  int64_t previous = -1;
  for (std::size_t p = 0; p < recorder.packetFrames.size() && at < total; ++p) {
    bool gap = (recorder.flags[p] & kCaptureDataDiscontinuity) != 0;
    flagged += gap ? 1 : 0;
    for (int64_t i = 0; i < recorder.packetFrames[p] && at < total; ++i, ++at) {
      int64_t source = SourceFrame(&frames[static_cast<std::size_t>(at) * kCh]);
      if (source < 0) {
        ADD_FAILURE() << "frame " << at << " is not the device's data";
        return -1;
      }
      bool ok = previous < 0 ? true : (i == 0 && gap ? source > previous + 1 : source == previous + 1);
      if (!ok) {
        ADD_FAILURE() << "frame " << at << " (packet " << p << (gap ? ", flagged" : "")
                      << ") is source frame " << source << " after " << previous;
        return -1;
      }
      previous = source;
    }
  }
  return flagged;
}

TEST(CaptureAlsaTest, DeviceWithAClockIsCapturedInOrderWithItsTimes) {
  UseDevices("clocked.conf", ClockedDevice("tavrisk_clocked", "UMA16 clocked test array", "clocked"));
  CapturePlatform recorded = RecordedAlsa(-1);
  AudioCapture capture(recorded);
  StdoutCapture out;
  ASSERT_TRUE(StartCapture(capture));
  std::vector<AudioAnchor> anchors;
  const int64_t kWanted = kRate / 2;
  for (int i = 0; i < 2000 && capture.ring.TotalFrames() < kWanted; ++i) {
    AudioAnchor a = capture.ring.GetAnchor();
    if (a.anchorTime != 0.0 && (anchors.empty() || a.anchorIndex != anchors.back().anchorIndex)) {
      anchors.push_back(a);
      // The newest packet was captured in the last moments, not earlier
      // than the device buffer reaches back.
      double now = NowSeconds();
      EXPECT_LT(a.anchorTime, now);
      EXPECT_GT(a.anchorTime, now - 1.0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  capture.Stop();
  std::vector<std::string> log = out.LogMessages();
  EXPECT_TRUE(Contains(log, "audio: UMA16 clocked test array (tavrisk_clocked), 48000 Hz, 16 ch, "
                            "32 bit (format tag 0x0003)"));
  int64_t total = capture.ring.TotalFrames();
  ASSERT_GE(total, kWanted);
  std::vector<float> first(kCh);
  ASSERT_TRUE(capture.ring.CopyRange(0, 1, first.data()));
  EXPECT_EQ(SourceFrame(first.data()), 0);
  EXPECT_GE(CheckSourceOrder(capture.ring, total), 0);

  // Each packet is dated when the device captured its first frame: the
  // device's start plus that frame's source index / 48 kHz.
  // (A machine too busy to read in time makes the device overrun and
  // restart; only packets of its last run are measured against its start.)
  void* plugin = dlopen(TAVRISK_ALSA_FAULT_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(plugin, nullptr);
  auto startTime = reinterpret_cast<double (*)()>(dlsym(plugin, "tavrisk_fault_start_time"));
  auto startIndex = reinterpret_cast<long long (*)()>(dlsym(plugin, "tavrisk_fault_start_index"));
  ASSERT_NE(startTime, nullptr);
  ASSERT_NE(startIndex, nullptr);
  double deviceStart = startTime();
  int64_t firstSource = startIndex();
  dlclose(plugin);
  std::vector<float> frame(kCh);
  int measured = 0;
  for (const AudioAnchor& a : anchors) {
    ASSERT_TRUE(capture.ring.CopyRange(a.anchorIndex, 1, frame.data()));
    int64_t source = SourceFrame(frame.data());
    if (source < firstSource) continue;
    double captured = deviceStart + double(source - firstSource) / kRate;
    EXPECT_NEAR(a.anchorTime, captured, 0.001) << "packet at frame " << a.anchorIndex;
    ++measured;
  }
  EXPECT_GE(measured, 3);
}

TEST(CaptureAlsaTest, OverrunRestartsTheStreamAndFlagsTheGap) {
  const int64_t kFault = 9600;
  const int64_t kLost = 4800;
  UseDevices("overrun.conf", ClockedDevice("tavrisk_overrun", "UMA16 overrun test array",
                                           "overrun", kFault, kLost));
  CapturePlatform recorded = RecordedAlsa(-1);
  AudioCapture capture(recorded);
  StdoutCapture out;
  ASSERT_TRUE(StartCapture(capture));
  for (int i = 0; i < 500 && capture.ring.TotalFrames() < 3 * kFault; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  capture.Stop();
  const std::string output = out.Stop();
  EXPECT_EQ(capture.status.load(), 1);
  int64_t total = capture.ring.TotalFrames();
  ASSERT_GE(total, 3 * kFault);
  EXPECT_GE(CheckSourceOrder(capture.ring, total), 1);
  // One flagged gap is where the device lost its frames: it follows a frame
  // just before the fault and is at least as long as the loss. (A busy
  // machine may add overruns of its own.)
  int64_t gapAt = -1;
  for (int64_t at : FlaggedPacketStarts()) {
    if (at == 0 || gapAt >= 0) continue;
    std::vector<float> frames(2 * kCh);
    ASSERT_TRUE(capture.ring.CopyRange(at - 1, 2, frames.data()));
    int64_t before = SourceFrame(frames.data());
    int64_t after = SourceFrame(frames.data() + kCh);
    if (before <= kFault && before > kFault - 4800 && after - before - 1 >= kLost) gapAt = at;
  }
  ASSERT_GE(gapAt, 0) << "no gap at the device's overrun";
  // The log tells it, with the stream time of the gap.
  const auto lines = OverrunLines(output);
  ASSERT_FALSE(lines.empty()) << output;
  if (FlaggedPacketStarts().size() == 1) {
    ASSERT_EQ(lines.size(), 1u) << output;
    EXPECT_EQ(lines[0].second, "audio: overrun at " + StreamTime(gapAt) + " (1 so far), the stream restarted");
  }
}

TEST(CaptureAlsaTest, ReaderThatFallsBehindOverrunsAndTheLogSaysSoOnceASecondAtMost) {
  UseDevices("behind.conf", ClockedDevice("tavrisk_behind", "UMA16 clocked test array", "clocked"));
  CapturePlatform recorded = RecordedAlsa(-1);
  AudioCapture capture(recorded);
  StdoutCapture out;
  ASSERT_TRUE(StartCapture(capture));
  for (int i = 0; i < 1000 && capture.ring.TotalFrames() < kRate / 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Three times, the capture loop sleeps longer than the device buffer
  // (200 ms) holds: the device overruns for real, and restarts. The three
  // overruns come within about a second.
  for (int stall = 0; stall < 3; ++stall) {
    const std::size_t flagged = FlaggedPacketStarts().size();
    recorder.stallMilliseconds = 300;
    for (int i = 0; i < 400 && FlaggedPacketStarts().size() == flagged; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Long enough for the overruns held back to be told.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  capture.Stop();
  const std::string output = out.Stop();
  const std::vector<int64_t> gaps = FlaggedPacketStarts();
  ASSERT_GE(gaps.size(), 3u);
  EXPECT_GE(CheckSourceOrder(capture.ring, capture.ring.TotalFrames()), 3);

  const auto lines = OverrunLines(output);
  ASSERT_GE(lines.size(), 2u) << output;
  // The first at once, with its time; each later one at least a second
  // after the one before, telling the overruns held back since, the newest
  // one's time, and how many so far. Every overrun is told once.
  EXPECT_EQ(lines[0].second, "audio: overrun at " + StreamTime(gaps[0]) + " (1 so far), the stream restarted");
  unsigned long long told = 1;
  bool heldBack = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].second);
    EXPECT_GE(lines[i].first - lines[i - 1].first, 0.999);
    unsigned long long soFar = 0;
    unsigned long long since = 1;
    char time[32] = {};
    const char* text = lines[i].second.c_str();
    const bool several =
        std::sscanf(text, "audio: overrun at %31[^(](%llu so far, %llu since the last line), the stream restarted",
                    time, &soFar, &since) == 3;
    ASSERT_TRUE(several || std::sscanf(text, "audio: overrun at %31[^(](%llu so far), the stream restarted",
                                       time, &soFar) == 2);
    told += since;
    EXPECT_EQ(soFar, told);
    heldBack = heldBack || several;
    ASSERT_LE(soFar, gaps.size());
    const int64_t newest = gaps[static_cast<std::size_t>(soFar) - 1];
    EXPECT_EQ(std::string(time), StreamTime(newest) + " ");
  }
  EXPECT_TRUE(heldBack) << "overruns less than a second apart each got a line";
  EXPECT_EQ(told, gaps.size());
}

TEST(CaptureAlsaTest, UnpluggedDeviceFailsQuietlyUntilStop) {
  const int64_t kFault = 4800;
  UseDevices("unplug.conf", ClockedDevice("tavrisk_unplug", "UMA16 unplug test array", "unplug",
                                          kFault));
  CapturePlatform recorded = RecordedAlsa(-1);
  AudioCapture capture(recorded);
  StdoutCapture out;
  ASSERT_TRUE(StartCapture(capture));
  // Past the unplug: the device died after 0.1 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int queries = recorder.sizeQueries.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  queries = recorder.sizeQueries.load() - queries;
  double t0 = NowSeconds();
  capture.Stop();
  double stopSeconds = NowSeconds() - t0;
  out.Stop();
  // The loop goes on at one try per 100 ms wait instead of spinning, and the
  // stop is not held up.
  EXPECT_GE(queries, 2);
  EXPECT_LE(queries, 8);
  EXPECT_LT(stopSeconds, 0.5);
  EXPECT_EQ(capture.status.load(), 1);
  int64_t total = capture.ring.TotalFrames();
  EXPECT_GT(total, 0);
  EXPECT_LE(total, kFault);
  EXPECT_EQ(CheckSourceOrder(capture.ring, total), 0);
}

TEST(CaptureAlsaTest, StopDuringSilenceEndsWithinAWait) {
  UseDevices("silent.conf", ClockedDevice("tavrisk_silent", "UMA16 silent test array", "silent"));
  CapturePlatform recorded = RecordedAlsa(-1);
  AudioCapture capture(recorded);
  StdoutCapture out;
  ASSERT_TRUE(StartCapture(capture));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  int waits = recorder.waits.load();
  double t0 = NowSeconds();
  capture.Stop();
  double stopSeconds = NowSeconds() - t0;
  out.Stop();
  // ALSA's own wait timed out every 100 ms: a few waits, no spinning.
  EXPECT_GE(waits, 2);
  EXPECT_LE(waits, 6);
  EXPECT_LT(stopSeconds, 0.5);
  EXPECT_EQ(capture.ring.TotalFrames(), 0);
}

}  // namespace
