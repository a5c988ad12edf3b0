// The virtual array's capture table, called directly as the capture thread
// would: its one endpoint and format, the order of calls, packets on the
// scene's clock, and what a stalled reader loses.
#include "sim/virtual_devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/platform.h"
#include "sim/scene.h"

namespace {

const CapturePlatform& P() { return VirtualCapturePlatform(); }

// A session with the endpoint activated and its format read.
class VirtualArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(P().BeginSession(P().context, &session), 0);
    std::uint32_t count = 0;
    ASSERT_EQ(P().ListEndpoints(session, &count), 0);
    ASSERT_EQ(count, 1u);
    void* none = nullptr;
    EXPECT_NE(P().GetEndpoint(session, 1, &none), 0);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(P().GetEndpoint(session, 0, &endpoint), 0);
    P().ReleaseEndpointList(session);
    ASSERT_EQ(P().Activate(endpoint, &client), 0);
  }
  void TearDown() override {
    if (client != nullptr) {
      P().StopStream(client);
      P().ReleaseClient(client);
    }
    if (endpoint != nullptr) P().ReleaseEndpoint(endpoint);
    if (session != nullptr) P().EndSession(session);
  }
  // Format, initialisation and start as AudioCapture does them.
  void Open() {
    CaptureFormat format;
    ASSERT_EQ(P().GetMixFormat(client, &format), 0);
    ASSERT_EQ(P().Initialize(client, 200000, 0), 0);
    P().SetEventHandle(client, session);
    ASSERT_EQ(P().GetCaptureClient(client), 0);
    ASSERT_EQ(P().StartStream(client), 0);
  }
  // Waits for the next packet and fetches it.
  CapturePacket Next() {
    std::uint32_t frames = 0;
    for (int i = 0; i < 20 && frames == 0; ++i) {
      P().WaitForData(session, client, 100);
      EXPECT_EQ(P().GetNextPacketSize(client, &frames), 0);
    }
    EXPECT_EQ(frames, 240u);  // 5 ms packets
    CapturePacket packet;
    EXPECT_EQ(P().GetBuffer(client, &packet), 0);
    return packet;
  }
  void* session = nullptr;
  void* endpoint = nullptr;
  void* client = nullptr;
};

TEST_F(VirtualArrayTest, OneVirtualUma16EndpointWithSixteenFloatChannels) {
  char name[256] = {};
  P().GetFriendlyName(endpoint, name, sizeof name);
  const std::string text = name;
  EXPECT_NE(text.find("UMA-16"), std::string::npos) << text;
  EXPECT_NE(text.find("virtual"), std::string::npos) << text;
  char small[8];
  std::memset(small, 'x', sizeof small);
  P().GetFriendlyName(endpoint, small, sizeof small);
  EXPECT_EQ(std::string(small), text.substr(0, 7));  // cut, terminated

  CaptureFormat format;
  ASSERT_EQ(P().GetMixFormat(client, &format), 0);
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.channelCount, 16);
  EXPECT_EQ(format.bitsPerSample, 32);
}

TEST_F(VirtualArrayTest, CallsOutOfOrderFail) {
  std::uint32_t frames = 0;
  CapturePacket packet;
  EXPECT_NE(P().Initialize(client, 200000, 0), 0);  // no format read yet
  EXPECT_NE(P().GetCaptureClient(client), 0);
  EXPECT_NE(P().StartStream(client), 0);
  EXPECT_NE(P().GetNextPacketSize(client, &frames), 0);
  EXPECT_NE(P().GetBuffer(client, &packet), 0);
  CaptureFormat format;
  ASSERT_EQ(P().GetMixFormat(client, &format), 0);
  ASSERT_EQ(P().Initialize(client, 200000, 0), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(P().Initialize(client, 200000, 0)), 0x88890002u);  // already initialised
  ASSERT_EQ(P().GetCaptureClient(client), 0);
  // Not started: no packets, and a wait lasts its time.
  EXPECT_EQ(P().GetNextPacketSize(client, &frames), 0);
  EXPECT_EQ(frames, 0u);
  const double before = NowSeconds();
  P().WaitForData(session, client, 30);
  EXPECT_GE(NowSeconds() - before, 0.029);
  ASSERT_EQ(P().StartStream(client), 0);
  EXPECT_NE(P().StartStream(client), 0);  // already running
}

TEST_F(VirtualArrayTest, PacketsFollowTheSceneClockWithTheScenesSound) {
  Open();
  const Scene& scene = StartScene();
  CapturePacket first = Next();
  const double firstTime = first.counterPosition * 1e-7;
  EXPECT_GE(NowSeconds(), firstTime + 0.005);  // ready once its last frame is in
  EXPECT_EQ(first.devicePosition, 0u);
  EXPECT_EQ(first.flags, 0u);
  // The capture time is a whole number of scene samples after the start,
  // and the samples are the scene's.
  const double sceneSample = (firstTime - scene.truth.startTime) * 48000.0;
  EXPECT_NEAR(sceneSample, std::round(sceneSample), 0.01);
  std::vector<float> want(240 * 16);
  SynthesizeSceneAudio(scene.sound, std::llround(sceneSample), 240, want.data());
  EXPECT_EQ(std::vector<float>(first.data, first.data + 240 * 16), want);

  // A second GetBuffer before the release fails; releasing 0 frames keeps
  // the packet; releasing it moves on by 5 ms.
  CapturePacket again;
  EXPECT_EQ(static_cast<std::uint32_t>(P().GetBuffer(client, &again)), 0x88890007u);
  P().ReleaseBuffer(client, 0);
  ASSERT_EQ(P().GetBuffer(client, &again), 0);
  EXPECT_EQ(again.counterPosition, first.counterPosition);
  P().ReleaseBuffer(client, 240);
  for (int i = 1; i <= 5; ++i) {
    CapturePacket p = Next();
    EXPECT_EQ(p.devicePosition, 240u * i);
    EXPECT_NEAR(p.counterPosition * 1e-7 - firstTime, 0.005 * i, 1e-6);
    EXPECT_GE(NowSeconds(), p.counterPosition * 1e-7 + 0.005);
    P().ReleaseBuffer(client, 240);
  }
}

TEST_F(VirtualArrayTest, ReaderThatStallsLosesAllButTheLast200Milliseconds) {
  Open();
  CapturePacket p = Next();
  P().ReleaseBuffer(client, p.frames);
  const std::uint64_t before = p.devicePosition;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const double now = NowSeconds();
  std::uint32_t frames = 0;
  ASSERT_EQ(P().GetNextPacketSize(client, &frames), 0);
  ASSERT_EQ(frames, 240u);
  ASSERT_EQ(P().GetBuffer(client, &p), 0);
  EXPECT_EQ(p.flags & kCaptureDataDiscontinuity, kCaptureDataDiscontinuity);
  EXPECT_GT(p.devicePosition, before + 240 * 20);  // packets were lost
  // The oldest packet kept began at most 200 ms before now.
  EXPECT_GT(p.counterPosition * 1e-7, now - 0.200 - 0.006);
  P().ReleaseBuffer(client, p.frames);
  // Those that follow come without the flag, and without a gap.
  const std::uint64_t resumed = p.devicePosition;
  ASSERT_EQ(P().GetBuffer(client, &p), 0);
  EXPECT_EQ(p.flags & kCaptureDataDiscontinuity, 0u);
  EXPECT_EQ(p.devicePosition, resumed + 240);
  P().ReleaseBuffer(client, p.frames);
}

TEST_F(VirtualArrayTest, StoppedStreamHasNoPackets) {
  Open();
  CapturePacket p = Next();
  P().ReleaseBuffer(client, p.frames);
  P().StopStream(client);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::uint32_t frames = 1;
  EXPECT_EQ(P().GetNextPacketSize(client, &frames), 0);
  EXPECT_EQ(frames, 0u);
  EXPECT_NE(P().GetBuffer(client, &p), 0);
}

}  // namespace
