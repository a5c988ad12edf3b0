/*
 * Runs AudioCapture against a scripted platform instead of real hardware and checks what it logs,
 * reports and stores. A test fills a CaptureScript with endpoints and faults, hands its Table() to
 * the capture and calls Start, which sets up the stream on a capture thread. That thread takes the
 * pushed packets and appends them to the ring, which the test compares with the packets it sent.
 * The script is shared by both threads, so tests wait on WaitDrained or WaitForWaits before they
 * judge the result. Stop joins the thread, and afterwards no platform handle may be left open.
 */
#include "audio/audio_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diag/platform.h"
#include "support/scripted_capture.h"
#include "support/stdout_capture.h"

namespace {

// Stride of a frame in the ring. It differs from the device's stride when a device has more than
// 16 channels, so the two must not be mixed when indexing.
constexpr int kCh = AudioRing::kChannels;

// The defaults describe a format that start-up accepts, so a case needs to change just the
// property it is about.
ScriptedEndpoint Endpoint(const std::string& name, int channels = 16, int bits = 32,
                          int rate = 48000) {
  ScriptedEndpoint e;
  e.name = name;
  e.format.sampleRate = rate;
  e.format.channelCount = channels;
  e.format.bitsPerSample = bits;
  e.format.formatTag = 0xFFFE;
  return e;
}

// A packet of `frames` device frames of `channels` floats, sample (i, c) =
// base + i * 100 + c, so every float is distinct and exact.
ScriptedPacket Packet(uint32_t frames, int channels, float base, uint32_t flags = 0,
                      uint64_t position = 0) {
  ScriptedPacket p;
  p.frames = frames;
  p.flags = flags;
  // Counted in units of 100 ns. With the default 0 the capture takes the packet's time from the
  // clock instead, so tests that check anchor times exactly pass a non-zero position.
  p.counterPosition = position;
  p.data.resize(static_cast<std::size_t>(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    // With base 1, frame 2 and channel 3 give 1 + 200 + 3 = 204. Values stay distinct while there
    // are at most 100 channels, and exact while they are below 2^24, the limit for whole numbers
    // in a float.
    for (int c = 0; c < channels; ++c) p.data[i * channels + c] = base + i * 100.0f + c;
  }
  return p;
}

// The ring's frames first .. first + p.frames - 1 are the first 16 channels of
// the packet's device frames.
::testing::AssertionResult RingHolds(const AudioRing& ring, int64_t first, const ScriptedPacket& p,
                                     int channels) {
  std::vector<float> out(static_cast<std::size_t>(p.frames) * kCh);
  // CopyRange refuses a range that is not wholly in the ring, which is reported apart from a wrong
  // sample.
  if (!ring.CopyRange(first, static_cast<int>(p.frames), out.data())) {
    return ::testing::AssertionFailure() << "frames " << first << ".. not in the ring";
  }
  for (uint32_t i = 0; i < p.frames; ++i) {
    for (int c = 0; c < kCh; ++c) {
      // Each side has its own stride: for an 18-channel packet, frame 1 channel 0 is out[16] but
      // p.data[18].
      if (out[i * kCh + c] != p.data[i * channels + c]) {
        return ::testing::AssertionFailure() << "frame " << first + i << " channel " << c;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Every call except the waits, which depend on timing.
std::vector<std::string> CallsWithoutWaits(const CaptureScript& script) {
  std::vector<std::string> calls;
  for (const std::string& call : script.Calls()) {
    // rfind with position 0 can match at the start of the string and nowhere else, which makes it
    // a prefix test.
    if (call.rfind("WaitForData", 0) != 0) calls.push_back(call);
  }
  return calls;
}

// Logged when the endpoints were listed but no name matched. If the list itself cannot be had,
// nothing is logged.
const std::string kNotFound = "audio: UMA-16 (MCHStreamer) was not found";
// Follows the format line when the device has fewer than 16 channels or samples that are not 32
// bits wide.
const std::string kNeed16 = "audio: need 16 ch float32";

// One start-up case: how the script is set up, what the log must say, and how
// it ends.
struct StartCase {
  // Also the source of the test's name, so two cases must still differ once punctuation and letter
  // case are dropped.
  const char* what;
  std::function<void(CaptureScript&)> setUp;
  // The complete log in order; an extra line fails the case just as a missing one does.
  std::vector<std::string> log;
  bool started;
  // Set as soon as an endpoint matches, so it is filled in even when a later step such as
  // activation fails.
  std::string deviceName;
  // Taken from the mix format: 0 if start-up ended before that was read, but 2 for a two-channel
  // device that was then rejected.
  int32_t channelCount;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's text in place of the
// raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.what; }

class AudioCaptureStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(AudioCaptureStartTest, LogsAndReports) {
  const StartCase& c = GetParam();
  CaptureScript script;
  c.setUp(script);
  AudioCapture capture(script.Table());
  // Must exist before Start, or the start-up lines would go to the real stdout and be missing from
  // the log.
  StdoutCapture out;
  double t0 = NowSeconds();
  bool started = capture.Start();
  double startSeconds = NowSeconds() - t0;
  // Called after a failed Start as well. It joins the capture thread, so the plain fields
  // deviceName and channelCount can be read below without a race.
  capture.Stop();
  std::vector<std::string> log = out.LogMessages();

  EXPECT_EQ(started, c.started);
  // 1 means the stream is running and -1 that start-up failed; 0, the value before either, must
  // not remain here.
  EXPECT_EQ(capture.status.load(), c.started ? 1 : -1);
  EXPECT_EQ(log, c.log);
  EXPECT_EQ(capture.deviceName, c.deviceName);
  EXPECT_EQ(capture.channelCount, c.channelCount);
  // A failure is reported at once, not after the 5 s start-up wait.
  EXPECT_LT(startSeconds, 1.0);
  // Whatever was created was released, and a client was stopped before.
  EXPECT_EQ(script.OpenHandles(), 0);
  std::vector<std::string> calls = script.Calls();
  auto activated = std::find_if(calls.begin(), calls.end(),
                                [](const std::string& s) { return s.rfind("Activate", 0) == 0; });
  // An Activate call alone does not show that a client exists, since activation may have failed.
  // The mix format is asked of the client, so that call is the evidence.
  bool clientMade = activated != calls.end() &&
                    std::find(calls.begin(), calls.end(), "GetMixFormat") != calls.end();
  if (clientMade) {
    auto stop = std::find(calls.begin(), calls.end(), "StopStream");
    auto release = std::find(calls.begin(), calls.end(), "ReleaseClient");
    // The stop is expected even where the stream never started, as in "mix format fails": clean-up
    // takes the same path once there is a client.
    EXPECT_TRUE(stop != calls.end() && stop < release) << "the stream was not stopped first";
  }
  for (const std::string& call : calls) EXPECT_EQ(call.find("out of turn"), std::string::npos);
}

// Ordered roughly by start-up step: session, endpoint list, name match, activation, mix format,
// format check, initialisation, capture client, stream start. The later the failure, the more
// lines have been logged. Several failures add no line of their own, so there the log simply ends
// with the last step that worked.
const StartCase kStartCases[] = {
    {"session set-up fails", [](CaptureScript& s) { s.beginFails = true; }, {}, false, "", 0},
    {"endpoint list unavailable",
     [](CaptureScript& s) {
       s.listFails = true;
       // A matching device is present on purpose: the failed list must end start-up before any
       // endpoint is looked at.
       s.endpoints = {Endpoint("UMA16v2")};
     },
     {},
     false,
     "",
     0},
    {"no audio device at all", [](CaptureScript&) {}, {kNotFound}, false, "", 0},
    {"second of two endpoints matches",
     [](CaptureScript& s) {
       // Each endpoint is logged before its name is tested, so the one that does not match appears
       // too.
       s.endpoints = {Endpoint("Microphone (Realtek(R) Audio)"),
                      Endpoint("Line (MCHStreamer Multi-channels)")};
     },
     {"audio capture device 0: Microphone (Realtek(R) Audio)",
      "audio capture device 1: Line (MCHStreamer Multi-channels)",
      "audio: Line (MCHStreamer Multi-channels), 48000 Hz, 16 ch, 32 bit (format tag 0xfffe)"},
     true,
     "Line (MCHStreamer Multi-channels)",
     16},
    {"match is case-sensitive",
     [](CaptureScript& s) { s.endpoints = {Endpoint("usb uma-16 array"), Endpoint("Uma16")}; },
     {"audio capture device 0: usb uma-16 array", "audio capture device 1: Uma16", kNotFound},
     false,
     "",
     0},
    {"first of two matching endpoints wins, the second is never listed",
     [](CaptureScript& s) {
       s.endpoints = {Endpoint("Microphones (UMA16v2)"), Endpoint("Line (MCHStreamer)")};
     },
     {"audio capture device 0: Microphones (UMA16v2)",
      "audio: Microphones (UMA16v2), 48000 Hz, 16 ch, 32 bit (format tag 0xfffe)"},
     true,
     "Microphones (UMA16v2)",
     16},
    {"an endpoint that cannot be fetched is skipped",
     [](CaptureScript& s) {
       s.endpoints = {Endpoint("UMA-16 broken"), Endpoint("miniDSP UMA-16")};
       // Its name would match and win if it could be fetched. The skipped endpoint leaves no line
       // but keeps its index, so the next one is logged as device 1.
       s.endpoints[0].getFails = true;
     },
     {"audio capture device 1: miniDSP UMA-16",
      "audio: miniDSP UMA-16, 48000 Hz, 16 ch, 32 bit (format tag 0xfffe)"},
     true,
     "miniDSP UMA-16",
     16},
    {"an unreadable name is logged empty",
     [](CaptureScript& s) {
       s.endpoints = {Endpoint("UMA16 hidden")};
       // The real name contains UMA16, but matching uses the name that was read, which is empty
       // here.
       s.endpoints[0].nameAvailable = false;
     },
     {"audio capture device 0: ", kNotFound},
     false,
     "",
     0},
    {"a name longer than the buffer is cut to 255 bytes",
     [](CaptureScript& s) { s.endpoints = {Endpoint(std::string(300, 'x') + "UMA16")}; },
     {"audio capture device 0: " + std::string(255, 'x'), kNotFound},
     false,
     "",
     0},
    {"activation fails",
     [](CaptureScript& s) {
       s.endpoints = {Endpoint("UMA16v2")};
       // The device line and deviceName come before activation and therefore survive its failure.
       s.endpoints[0].activateFails = true;
     },
     {"audio capture device 0: UMA16v2"},
     false,
     "UMA16v2",
     0},
    {"mix format fails",
     [](CaptureScript& s) {
       s.endpoints = {Endpoint("UMA16v2")};
       // The "audio: UMA16v2, 48000 Hz ..." line is built from the mix format, so it is absent
       // here.
       s.endpoints[0].mixFormatFails = true;
     },
     {"audio capture device 0: UMA16v2"},
     false,
     "UMA16v2",
     0},
    {"two channels",
     [](CaptureScript& s) { s.endpoints = {Endpoint("UMA16v2", 2)}; },
     {"audio capture device 0: UMA16v2",
      "audio: UMA16v2, 48000 Hz, 2 ch, 32 bit (format tag 0xfffe)", kNeed16},
     false,
     "UMA16v2",
     2},
    {"sixteen channels at 24 bits",
     [](CaptureScript& s) { s.endpoints = {Endpoint("UMA16v2", 16, 24)}; },
     {"audio capture device 0: UMA16v2",
      "audio: UMA16v2, 48000 Hz, 16 ch, 24 bit (format tag 0xfffe)", kNeed16},
     false,
     "UMA16v2",
     16},
    {"eighteen channels at 32 bits are accepted",
     [](CaptureScript& s) { s.endpoints = {Endpoint("UMA16v2", 18, 32, 44100)}; },
     {"audio capture device 0: UMA16v2",
      "audio: UMA16v2, 44100 Hz, 18 ch, 32 bit (format tag 0xfffe)"},
     true,
     "UMA16v2",
     18},
    {"stream initialisation fails",
     [](CaptureScript& s) {
       s.endpoints = {Endpoint("UMA16v2")};
       // The literal does not fit a positive int32_t, hence the cast; the log prints the same bits
       // back in hexadecimal.
       s.initializeResult = static_cast<int32_t>(0x88890008u);
     },
     {"audio capture device 0: UMA16v2",
      "audio: UMA16v2, 48000 Hz, 16 ch, 32 bit (format tag 0xfffe)",
      "audio: Initialize failed 0x88890008"},
     false,
     "UMA16v2",
     16},
    {"a negative errno is shown as its 32-bit pattern",
     [](CaptureScript& s) {
       s.endpoints = {Endpoint("UMA16v2")};
       // 2^32 - 22 = 4294967274, which is 0xffffffea.
       s.initializeResult = -22;
     },
     {"audio capture device 0: UMA16v2",
      "audio: UMA16v2, 48000 Hz, 16 ch, 32 bit (format tag 0xfffe)",
      "audio: Initialize failed 0xffffffea"},
     false,
     "UMA16v2",
     16},
    {"capture client fails",
     [](CaptureScript& s) {
       s.endpoints = {Endpoint("UMA16v2")};
       s.captureClientFails = true;
     },
     {"audio capture device 0: UMA16v2",
      "audio: UMA16v2, 48000 Hz, 16 ch, 32 bit (format tag 0xfffe)"},
     false,
     "UMA16v2",
     16},
    {"stream start fails",
     [](CaptureScript& s) {
       s.endpoints = {Endpoint("UMA16v2")};
       s.startFails = true;
     },
     {"audio capture device 0: UMA16v2",
      "audio: UMA16v2, 48000 Hz, 16 ch, 32 bit (format tag 0xfffe)"},
     false,
     "UMA16v2",
     16},
};

// GoogleTest accepts letters, digits and underscores in a test name and requires names to be
// unique within the suite, so the free text is turned into one camel-case word.
INSTANTIATE_TEST_SUITE_P(Cases, AudioCaptureStartTest, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                           // "two channels" -> "TwoChannels"
                           std::string name;
                           // True when the next letter or digit begins a word, including the very
                           // first one.
                           bool upper = true;
                           for (const char* p = info.param.what; *p != '\0'; ++p) {
                             // isalnum is undefined for negative values, which a plain char can
                             // hold; the cast keeps the argument in range.
                             if (std::isalnum(static_cast<unsigned char>(*p))) {
                               name += upper ? static_cast<char>(std::toupper(*p)) : *p;
                               upper = false;
                             } else {
                               // Any other character is dropped and ends the word: "match is
                               // case-sensitive" becomes "MatchIsCaseSensitive".
                               upper = true;
                             }
                           }
                           return name;
                         });

TEST(AudioCaptureTest, CallsThePlatformInOrderAndReleasesInReverse) {
  CaptureScript script;
  // The third name would match as well, but the search ends at the second, so no GetEndpoint 2 may
  // appear.
  script.endpoints = {Endpoint("Speakers"), Endpoint("Line (MCHStreamer Multi-channels)"),
                      Endpoint("UMA16 second")};
  AudioCapture capture(script.Table());
  StdoutCapture out;
  ASSERT_TRUE(capture.Start());
  // Two waits prove that the thread has reached its loop, so Stop interrupts a running capture and
  // not the start-up.
  ASSERT_TRUE(script.WaitForWaits(2, 5.0));
  capture.Stop();
  out.Stop();
  // Endpoint 0 is released as soon as its name fails to match, while endpoint 1 is held until its
  // client is gone. The list is no longer needed once a device is chosen, so it goes before
  // Activate.
  const std::vector<std::string> expected = {
      "BeginSession", "ListEndpoints", "GetEndpoint 0", "GetFriendlyName 0", "ReleaseEndpoint 0",
      "GetEndpoint 1", "GetFriendlyName 1", "ReleaseEndpointList", "Activate 1", "GetMixFormat",
      "Initialize 200000 0", "SetEventHandle", "GetCaptureClient", "StartStream", "StopStream",
      "ReleaseClient", "ReleaseEndpoint 1", "EndSession"};
  EXPECT_EQ(CallsWithoutWaits(script), expected);
  std::vector<std::string> calls = script.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "WaitForData 100"), calls.end());
  for (const std::string& call : calls) {
    if (call.rfind("WaitForData", 0) == 0) {
      EXPECT_EQ(call, "WaitForData 100");
    }
  }
  EXPECT_EQ(script.OpenHandles(), 0);
  EXPECT_EQ(capture.sampleRate, 48000);
  EXPECT_EQ(capture.status.load(), 1) << "a stopped capture stays at 1";
}

// A running capture over the script: started, with its log captured.
class RunningCapture : public ::testing::Test {
 protected:
  // The endpoint goes into the script before Start because the capture thread reads the list
  // during start-up.
  void StartWith(ScriptedEndpoint endpoint) {
    script.endpoints = {endpoint};
    capture.reset(new AudioCapture(script.Table()));
    out.reset(new StdoutCapture());
    ASSERT_TRUE(capture->Start());
  }
  void TearDown() override {
    // Many tests have already called Stop themselves, so a second call must do no harm. Here it
    // also covers tests that end early on a failed assertion.
    if (capture) capture->Stop();
    out.reset();
    EXPECT_EQ(script.OpenHandles(), 0);
  }

  // Declared first so that it is destroyed last: the capture calls into the script until its
  // thread has been joined.
  CaptureScript script;
  std::unique_ptr<AudioCapture> capture;
  std::unique_ptr<StdoutCapture> out;
};

TEST_F(RunningCapture, PacketsReachTheRingWithTheirTimes) {
  StartWith(Endpoint("UMA16v2"));
  ScriptedPacket a = Packet(480, 16, 1.0f, 0, 123456789);
  // 150000 units are 15 ms, but the 480 frames of the first packet last 10 ms at 48 kHz, so 5 ms
  // are missing between the two. The large base keeps the samples apart from those of the first
  // packet, which end at 47916.
  ScriptedPacket b = Packet(480, 16, 100000.0f, kCaptureDataDiscontinuity, 123456789 + 150000);
  script.Push(a);
  script.Push(b);
  ASSERT_TRUE(script.WaitDrained(5.0));
  capture->Stop();
  EXPECT_EQ(capture->ring.TotalFrames(), 960);
  EXPECT_TRUE(RingHolds(capture->ring, 0, a, 16));
  // A discontinuity is stored like any other packet, right after the last.
  EXPECT_TRUE(RingHolds(capture->ring, 480, b, 16));
  AudioAnchor anchor = capture->ring.GetAnchor();
  // The anchor ties a frame index to a time and belongs to the newest packet's first frame: 480,
  // not 0 or 960.
  EXPECT_EQ(anchor.anchorIndex, 480);
  EXPECT_DOUBLE_EQ(anchor.anchorTime, (123456789 + 150000) * 1e-7);
}

TEST_F(RunningCapture, EighteenChannelFramesKeepTheFirstSixteen) {
  StartWith(Endpoint("UMA16v2", 18));
  ScriptedPacket p = Packet(441, 18, 5.0f, 0, 10000000);
  script.Push(p);
  ASSERT_TRUE(script.WaitDrained(5.0));
  capture->Stop();
  EXPECT_EQ(capture->ring.TotalFrames(), 441);
  // Passing 18 makes the check step over the two extra channels in each device frame.
  EXPECT_TRUE(RingHolds(capture->ring, 0, p, 18));
}

TEST_F(RunningCapture, SilentPacketStoresZerosAndMovesTheAnchor) {
  StartWith(Endpoint("UMA16v2"));
  ScriptedPacket loud = Packet(480, 16, 1.0f, 0, 20000000);
  // The packet carries non-zero samples, so copying them in spite of the silent flag would show.
  ScriptedPacket silent = Packet(480, 16, 9.0f, kCaptureSilent, 20000000 + 100000);
  ScriptedPacket empty;  // silent without any data
  empty.frames = 240;
  empty.flags = kCaptureSilent;
  empty.counterPosition = 20000000 + 200000;
  script.Push(loud);
  script.Push(silent);
  script.Push(empty);
  ASSERT_TRUE(script.WaitDrained(5.0));
  capture->Stop();
  ASSERT_EQ(capture->ring.TotalFrames(), 1200);
  EXPECT_TRUE(RingHolds(capture->ring, 0, loud, 16));
  // 480 + 240 silent frames. The fill of 7 proves that the zeros come from the ring.
  std::vector<float> tail(720 * kCh, 7.0f);
  ASSERT_TRUE(capture->ring.CopyRange(480, 720, tail.data()));
  for (float v : tail) ASSERT_EQ(v, 0.0f);
  AudioAnchor anchor = capture->ring.GetAnchor();
  // The last silent packet starts after 480 + 480 frames.
  EXPECT_EQ(anchor.anchorIndex, 960);
  EXPECT_DOUBLE_EQ(anchor.anchorTime, (20000000 + 200000) * 1e-7);
}

// The capture thread appends as fast as it can while the main thread reads
// with every ring operation; each packet's samples and position say which
// packet it was, so any torn read shows. Run under ThreadSanitizer this is
// the race check of capture and readers.
TEST_F(RunningCapture, MainThreadReadsWhileTheCaptureThreadAppendsAtFullSpeed) {
  StartWith(Endpoint("UMA16v2"));
  const uint32_t kPacket = 480;
  const int kPackets = 3000;  // 1,440,000 frames: 15 ring lengths
  // As the checks below expect, packet k, counted from 1, holds the value k in every sample and
  // has the position k * 100000.
  script.Stream(kPackets, kPacket);
  std::vector<float> latest(AudioRing::kLatestFrames * kCh);
  std::vector<float> block(240 * kCh);
  int64_t total = 0;
  int reads = 0;
  double t0 = NowSeconds();
  while (total < int64_t(kPacket) * kPackets) {
    ASSERT_LT(NowSeconds() - t0, 60.0) << "the stream stalled at frame " << total;
    // The total grows while this loop runs, so one snapshot is used for both the range and its
    // expected value.
    total = capture->ring.TotalFrames();
    ASSERT_EQ(total % kPacket, 0) << "a packet was counted before it was whole";
    // The copy may be refused if the writer has overtaken the range since the total was read; that
    // pass then skips the check.
    if (total >= 240 && capture->ring.CopyRange(total - 240, 240, block.data())) {
      // The total is a multiple of 480, so the last 240 frames lie in one packet. At total 960
      // they are frames 720 to 959 of packet 2, and 960 / 480 = 2.
      for (float v : block) ASSERT_EQ(v, float(total / kPacket));
    }
    if (capture->ring.CopyLatest(latest.data())) {
      for (std::size_t i = 1; i < AudioRing::kLatestFrames; ++i) {
        ASSERT_LE(latest[(i - 1) * kCh], latest[i * kCh]);
        // The first and last channel of a frame must come from the same packet.
        ASSERT_EQ(latest[i * kCh], latest[i * kCh + kCh - 1]);
      }
    }
    AudioAnchor anchor = capture->ring.GetAnchor();
    // A time of 0 means that no packet has been stored yet; the stream's first position is already
    // 100000.
    if (anchor.anchorTime != 0.0) {
      ASSERT_EQ(anchor.anchorIndex % kPacket, 0);
      // Index and time must come from the same packet: index 960 is packet 3, at 300000 units or
      // 0.03 s.
      ASSERT_DOUBLE_EQ(anchor.anchorTime, double((anchor.anchorIndex / kPacket + 1) * 100000) * 1e-7);
    }
    ++reads;
  }
  capture->Stop();
  // More than one pass means that at least one read took place before the whole stream was in.
  EXPECT_GT(reads, 1);
  EXPECT_EQ(capture->ring.TotalFrames(), int64_t(kPacket) * kPackets);
  std::vector<float> tail(kPacket * kCh);
  ASSERT_TRUE(capture->ring.CopyRange(int64_t(kPacket) * (kPackets - 1), kPacket, tail.data()));
  for (float v : tail) ASSERT_EQ(v, float(kPackets));
}

TEST_F(RunningCapture, UntrustedPositionFallsBackToTheClock) {
  StartWith(Endpoint("UMA16v2", 16, 32, 48000));
  struct Case {
    const char* what;
    uint32_t flags;
    uint64_t position;
  };
  const Case cases[] = {
      {"position 0", 0, 0},
      {"time-stamp error", kCaptureTimestampError, 987654321},
  };
  int64_t first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two clock readings enclose the moment of the fetch, which the test cannot see directly,
    // and so give bounds for the anchor time.
    double before = NowSeconds();
    // The second case has a plausible position, about 98.8 s, which must be ignored because of the
    // error flag.
    script.Push(Packet(4800, 16, 1.0f, c.flags, c.position));
    ASSERT_TRUE(script.WaitDrained(5.0));
    double after = NowSeconds();
    AudioAnchor anchor = capture->ring.GetAnchor();
    EXPECT_EQ(anchor.anchorIndex, first);
    // NowSeconds at the fetch minus the packet's 0.1 s.
    EXPECT_GE(anchor.anchorTime, before - 0.1);
    EXPECT_LE(anchor.anchorTime, after - 0.1);
    // Both cases run on one capture, so the second packet's anchor is expected at frame 4800.
    first += 4800;
  }
}

TEST_F(RunningCapture, DrainsEveryWaitingPacketPerWakeUp) {
  StartWith(Endpoint("UMA16v2"));
  ASSERT_TRUE(script.WaitForWaits(1, 5.0));
  std::vector<ScriptedPacket> packets;
  // The sizes run from 100 to 119 frames, 2190 in total, so a lost or reordered packet would shift
  // the ones after it.
  for (int i = 0; i < 20; ++i) packets.push_back(Packet(100 + i, 16, 1000.0f * i));
  for (const ScriptedPacket& p : packets) script.Push(p);
  ASSERT_TRUE(script.WaitDrained(5.0));
  capture->Stop();
  int64_t first = 0;
  for (const ScriptedPacket& p : packets) {
    EXPECT_TRUE(RingHolds(capture->ring, first, p, 16));
    first += p.frames;
  }
  EXPECT_EQ(capture->ring.TotalFrames(), first);
}

TEST_F(RunningCapture, FailedQueriesAndFetchesAreRetriedOnTheNextWakeUp) {
  StartWith(Endpoint("UMA16v2"));
  ASSERT_TRUE(script.WaitForWaits(1, 5.0));
  script.FailSizeQueries(3);
  script.FailBufferFetches(2);
  ScriptedPacket a = Packet(480, 16, 1.0f, 0, 50000000);
  ScriptedPacket b = Packet(480, 16, 60000.0f, 0, 50100000);
  // Read before the pushes so that the wake-ups they cause are all counted.
  int waitsBefore = script.WaitCount();
  script.Push(a);
  script.Push(b);
  ASSERT_TRUE(script.WaitDrained(5.0));
  capture->Stop();
  // Each failure cost one more wake-up: 3 queries + 2 fetches.
  EXPECT_GE(script.WaitCount() - waitsBefore, 5);
  // Nothing was lost or stored twice.
  EXPECT_EQ(capture->ring.TotalFrames(), 960);
  EXPECT_TRUE(RingHolds(capture->ring, 0, a, 16));
  EXPECT_TRUE(RingHolds(capture->ring, 480, b, 16));
  // Failures while running are not start-up failures and leave the status alone.
  EXPECT_EQ(capture->status.load(), 1);
}

TEST_F(RunningCapture, UnpluggedDeviceKeepsTheLoopWaitingUntilStop) {
  StartWith(Endpoint("UMA16v2"));
  ScriptedPacket a = Packet(480, 16, 1.0f, 0, 70000000);
  script.Push(a);
  // The packet has to be stored before the device goes away; its frames must still be readable at
  // the end.
  ASSERT_TRUE(script.WaitDrained(5.0));
  script.Unplug();
  int queriesBefore = script.SizeQueryCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  int queries = script.SizeQueryCount() - queriesBefore;
  // Every query fails; the loop waits the full 100 ms between tries instead
  // of spinning, and goes on.
  EXPECT_GE(queries, 2);
  // 350 ms hold about three waits of 100 ms. The bounds of 2 and 5 allow for scheduling, while a
  // spinning loop would make far more queries.
  EXPECT_LE(queries, 5);
  double t0 = NowSeconds();
  capture->Stop();
  EXPECT_LT(NowSeconds() - t0, 0.5);
  EXPECT_EQ(capture->status.load(), 1);
  EXPECT_EQ(capture->ring.TotalFrames(), 480);
  EXPECT_TRUE(RingHolds(capture->ring, 0, a, 16));
}

TEST_F(RunningCapture, StopDuringSilenceEndsWithinAWait) {
  StartWith(Endpoint("UMA16v2"));
  // Let the thread settle into its waits: no packet comes at all.
  ASSERT_TRUE(script.WaitForWaits(3, 5.0));
  double t0 = NowSeconds();
  capture->Stop();
  double stopSeconds = NowSeconds() - t0;
  // One 100 ms wait at most, with room for a loaded machine.
  EXPECT_LT(stopSeconds, 0.3);
  EXPECT_EQ(capture->ring.TotalFrames(), 0);
}

TEST(AudioCaptureTest, StartGivesUpAfterFiveSecondsAndStopStillJoins) {
  CaptureScript script;
  script.endpoints = {Endpoint("UMA16v2")};
  script.Hold();  // the device list does not come back
  AudioCapture capture(script.Table());
  StdoutCapture out;
  double t0 = NowSeconds();
  // False here means "not ready in time" and not "failed", which is why the status checked below
  // is still 0 and not -1.
  EXPECT_FALSE(capture.Start());
  double waited = NowSeconds() - t0;
  EXPECT_GE(waited, 5.0);
  EXPECT_LT(waited, 7.0);
  EXPECT_EQ(capture.status.load(), 0);
  // The thread gets there later; the run stays without audio but Stop still
  // stops and joins it.
  script.Release();
  // Polls for at most 500 * 10 ms = 5 s, so a thread that never finishes start-up fails the test
  // instead of hanging it.
  for (int i = 0; i < 500 && capture.status.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(capture.status.load(), 1);
  // The thread is running even though Start returned false, so the owner still has to stop it.
  capture.Stop();
  out.Stop();
  EXPECT_EQ(script.OpenHandles(), 0);
}

TEST(AudioCaptureTest, StopWithoutStartAndDestructionWithoutStop) {
  CaptureScript script;
  script.endpoints = {Endpoint("UMA16v2")};
  {
    AudioCapture idle(script.Table());
    idle.Stop();  // no thread: nothing to do
    EXPECT_EQ(idle.status.load(), 0);
  }
  StdoutCapture out;
  {
    AudioCapture running(script.Table());
    ASSERT_TRUE(running.Start());
    // Going out of scope stops and joins instead of ending the process.
  }
  out.Stop();
  // The destructor has to release the platform handles just as an explicit Stop does.
  EXPECT_EQ(script.OpenHandles(), 0);
}

}  // namespace
