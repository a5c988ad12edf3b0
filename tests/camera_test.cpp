/*
 * Drives Camera through open, start, frame delivery, decode, stop and close on top of a scripted
 * PUC library. A test first sets results and sizes in TheScript(), then runs the camera and
 * compares three things: the log lines on standard output, the ordered list of library calls, and
 * the camera's own fields. Frames come in through Camera::OnXferData, called directly, through
 * DeliverFrame on the test's thread, or from the script's transfer thread. The script is shared by
 * all tests, so it has to be reset before the settings are made, and settings that Open reads have
 * to be in place before Open runs.
 */
#include "camera/camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera/frame_time.h"
#include "diag/platform.h"
#include "support/scripted_puc.h"
#include "support/stdout_capture.h"

namespace {

using Strings = std::vector<std::string>;

// The calls of a complete Open at shutter 1000, in order, with H for the device handle. Tests take
// a prefix of this list for an Open that stops early and append to it for later calls, so a
// changed order here changes nearly every expectation below.
const Strings kOpenCalls = {
    "PUC_Initialize()",
    "PUC_DetectDevice2()",
    "PUC_OpenDevice2(0)",
    "PUC_SetResolution(H, 800, 600)",
    "PUC_SetFramerateShutter(H, 1000, 1000)",
    "PUC_GetResolution(H)",
    "PUC_GetQuantization2(H)",
    "PUC_GetXferDataSize(H)",
};

// An n beyond the end gives the whole list, because min keeps the end iterator inside the range.
Strings FirstN(const Strings& all, std::size_t n) {
  return Strings(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())));
}

// Resets the scripted library on both sides of a test, so that neither results nor recorded calls
// carry over into the next one.
class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetScriptedPuc(); }
  void TearDown() override { ResetScriptedPuc(); }

  // The capture lives until the return, so the log lines of Open stay out of the test output. The
  // default shutter matches the one in kOpenCalls.
  static bool OpenQuietly(Camera& camera, std::uint32_t shutter = 1000) {
    StdoutCapture capture;
    return camera.Open(shutter);
  }
};

TEST_F(CameraTest, OpenRunsEveryStepAndShowsTheShutterInBothLines) {
  TheScript().xferSize = 4000;  // 4000 x 2100 bytes = 8.01 MB
  Camera camera(ScriptedPucLibrary());
  StdoutCapture capture;
  ASSERT_TRUE(camera.Open(2000));

  EXPECT_EQ(capture.Messages(),
            (Strings{"PUC_Initialize: 0", "PUC_DetectDevice2: 0, 1 camera(s)",
                     "PUC_OpenDevice2: 0", "PUC_SetResolution(800, 600): 0",
                     "PUC_SetFramerateShutter(1000, 2000): 0",
                     "GbE-2: 800x600, 1000 fps, shutter 1/2000, ring 2100 frames (8 MB)"}));
  Strings calls = kOpenCalls;
  // Entry 4 is the only call that carries the shutter; the frame rate stays 1000.
  calls[4] = "PUC_SetFramerateShutter(H, 1000, 2000)";
  EXPECT_EQ(ScriptedPucCalls(), calls);

  // The search gets 2 in the first field and zeros elsewhere, and a zeroed
  // result record.
  PucDetectParams params = LastDetectParams();
  EXPECT_EQ(params.request, 2u);
  EXPECT_TRUE(std::all_of(std::begin(params.reserved), std::end(params.reserved),
                          [](std::uint8_t b) { return b == 0; }));
  PucDetectResult result = LastDetectResult();
  // Viewed as raw bytes, so that the check covers the whole record and not just the fields named
  // here.
  const auto* resultBytes = reinterpret_cast<const std::uint8_t*>(&result);
  EXPECT_TRUE(std::all_of(resultBytes, resultBytes + sizeof result,
                          [](std::uint8_t b) { return b == 0; }));

  EXPECT_EQ(camera.handle, kScriptedHandle);
  EXPECT_EQ(camera.width, 800u);
  EXPECT_EQ(camera.height, 600u);
  EXPECT_EQ(camera.lineBytes, 800u);
  EXPECT_EQ(camera.xferSize, 4000u);
  // The expected bytes run from 64 to 191 and differ from each other, so a shifted or shortened
  // copy of the table would show.
  for (int k = 0; k < 128; ++k) EXPECT_EQ(camera.quantization.bytes[k], 0x40 + k);

  // Open alone has sized the newest-frame buffer and all 2100 slots to the transfer size; Start
  // has not been called yet.
  std::lock_guard<std::mutex> lock(camera.mutex);
  EXPECT_EQ(camera.latest, std::vector<std::uint8_t>(4000, 0));
  ASSERT_EQ(camera.ring.size(), 2100u);
  for (const auto& slot : camera.ring) ASSERT_EQ(slot.size(), 4000u);
  EXPECT_EQ(camera.ringTimes, std::vector<double>(2100, 0.0));
  EXPECT_EQ(camera.ringSeqs, std::vector<std::int64_t>(2100, 0));
  EXPECT_EQ(camera.ringFill, 0u);
  EXPECT_EQ(camera.ringWrite, 0u);
  // -1 means that no frame has come yet. It cannot be mistaken for a sequence number, since those
  // start at 0 or above.
  EXPECT_EQ(camera.seqExtended, -1);
}

// One way for Open to fail: script is applied to a freshly reset library, and the other fields say
// how far Open gets and what it leaves behind.
struct OpenFailure {
  const char* name;
  std::function<void(PucScript&)> script;
  Strings messages;    // everything Open logs
  // The failing call is included: a search that fails is call 2, so the count is 2.
  std::size_t calls;   // number of kOpenCalls made
  bool handleWritten;  // Close must release it
};

TEST_F(CameraTest, OpenStopsAtEachFailingStepAndCloseReleasesAWrittenHandle) {
  // A search can fail in two ways: with a non-zero result, or with result 0 and a camera count of
  // 0. The handle counts as written from the moment PUC_OpenDevice2 succeeds, which is why only
  // the refusal after it expects a close call.
  std::vector<OpenFailure> cases = {
      {"initialise fails", [](PucScript& s) { s.initialize = -3; }, {"PUC_Initialize: -3"}, 1,
       false},
      {"search fails", [](PucScript& s) { s.detect = 5; },
       {"PUC_Initialize: 0", "PUC_DetectDevice2: 5, 1 camera(s)"}, 2, false},
      {"no camera found", [](PucScript& s) { s.cameraCount = 0; },
       {"PUC_Initialize: 0", "PUC_DetectDevice2: 0, 0 camera(s)"}, 2, false},
      {"open fails", [](PucScript& s) { s.openDevice = -7; },
       {"PUC_Initialize: 0", "PUC_DetectDevice2: 0, 1 camera(s)", "PUC_OpenDevice2: -7"}, 3,
       false},
      {"frame rate and shutter refused", [](PucScript& s) { s.setFramerateShutter = -2; },
       {"PUC_Initialize: 0", "PUC_DetectDevice2: 0, 1 camera(s)", "PUC_OpenDevice2: 0",
        "PUC_SetResolution(800, 600): 0", "PUC_SetFramerateShutter(1000, 1000): -2",
        "GbE-2 refused shutter 1000 (code -2)"},
       5, true},
  };
  // A camera that keeps a picture size of its own: narrower would shear the
  // picture, larger would leave it grey.
  const struct {
    // The widths 798 and 797 both round up to 800 bytes per line, so Open has to compare the width
    // itself; the line length would let them pass. 800x599 does the same for a height that is off
    // by one.
    std::uint32_t width;
    std::uint32_t height;
  } sizes[] = {{798, 600}, {797, 600}, {801, 600}, {1, 1}, {800, 599}, {1024, 768}, {640, 480}};
  for (const auto& size : sizes) {
    OpenFailure c;
    c.name = "another picture size";
    // Captures size by value, because the script runs in the later loop, when this loop's variable
    // is gone.
    c.script = [size](PucScript& s) {
      s.width = size.width;
      s.height = size.height;
    };
    c.messages = {"PUC_Initialize: 0", "PUC_DetectDevice2: 0, 1 camera(s)", "PUC_OpenDevice2: 0",
                  "PUC_SetResolution(800, 600): 0", "PUC_SetFramerateShutter(1000, 1000): 0",
                  "GbE-2: picture size " + std::to_string(size.width) + "x" +
                      std::to_string(size.height) + ", not 800x600"};
    // The size is read back by the sixth call, PUC_GetResolution, so the quantization table and
    // the transfer size are not asked for after a mismatch.
    c.calls = 6;
    c.handleWritten = true;
    cases.push_back(c);
  }
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset has to come before the script, which it would otherwise undo. It also empties the
    // call list, so each case is compared from its first call.
    ResetScriptedPuc();
    c.script(TheScript());
    Camera camera(ScriptedPucLibrary());
    {
      StdoutCapture capture;
      EXPECT_FALSE(camera.Open(1000));
      EXPECT_EQ(capture.Messages(), c.messages);
    }
    EXPECT_EQ(ScriptedPucCalls(), FirstN(kOpenCalls, c.calls));
    EXPECT_EQ(camera.handle != nullptr, c.handleWritten);
    // Nothing may be started on a camera that did not open.
    EXPECT_FALSE(camera.Start());
    // An unchanged count shows that the refused Start did not reach the library at all, not even
    // to set the ring buffer count.
    EXPECT_EQ(ScriptedPucCalls().size(), c.calls);

    // Closing twice must release the handle once: the expected list below holds at most one
    // PUC_CloseDevice, and none when no handle was written.
    camera.Close();
    camera.Close();
    Strings expected = FirstN(kOpenCalls, c.calls);
    if (c.handleWritten) expected.push_back("PUC_CloseDevice(H)");
    EXPECT_EQ(ScriptedPucCalls(), expected);
    EXPECT_EQ(camera.handle, nullptr);
  }
}

// Four results do not stop Open: setting the resolution, reading it back, the quantization table
// and the transfer size. The log still has six lines, as on success, and only the resolution line
// shows its code.
TEST_F(CameraTest, OpenGoesOnWhenTheIgnoredStepsFail) {
  TheScript().setResolution = 9;
  TheScript().getResolution = 1;
  TheScript().getQuantization = 1;
  TheScript().getXferDataSize = 1;
  Camera camera(ScriptedPucLibrary());
  StdoutCapture capture;
  EXPECT_TRUE(camera.Open(1000));
  Strings messages = capture.Messages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[3], "PUC_SetResolution(800, 600): 9");
  EXPECT_EQ(ScriptedPucCalls(), kOpenCalls);
}

TEST_F(CameraTest, LineBytesIsTheWidthRoundedUpToFour) {
  // Open accepts 800 x 600 only (other sizes are refused above), whose rows
  // need no padding.
  Camera camera(ScriptedPucLibrary());
  ASSERT_TRUE(OpenQuietly(camera));
  EXPECT_EQ(camera.lineBytes, 800u);
}

TEST_F(CameraTest, StartRegistersTheCallbackWithTheCameraAndStopLogsTheTotals) {
  Camera camera(ScriptedPucLibrary());
  ASSERT_TRUE(OpenQuietly(camera));
  {
    StdoutCapture capture;
    ASSERT_TRUE(camera.Start());
    EXPECT_EQ(capture.Messages(), Strings{"PUC_BeginXferData: 0"});
  }
  EXPECT_EQ(RegisteredCallback(), &Camera::OnXferData);
  // The camera's own address travels with each frame, so the object has to stay in place while a
  // transfer runs.
  EXPECT_EQ(RegisteredUser(), &camera);

  std::vector<std::uint8_t> data(64, 7);
  ASSERT_TRUE(DeliverFrame(1, data.data(), 64, false));
  ASSERT_TRUE(DeliverFrame(2, data.data(), 64, true));
  ASSERT_TRUE(DeliverFrame(3, data.data(), 64, false));
  {
    StdoutCapture capture;
    camera.Stop();
    camera.Stop();  // a second Stop ends nothing and logs nothing
    // A damaged frame counts in both totals: three delivered, one of them damaged, gives received
    // 3 and damaged 1.
    EXPECT_EQ(capture.Messages(), Strings{"GbE-2 total: received 3, damaged 1"});
  }
  camera.Close();
  Strings expected = kOpenCalls;
  // The ring buffer count is set before the transfer begins, and the transfer ends before the
  // device is closed.
  expected.insert(expected.end(), {"PUC_SetRingBufferCount(H, 64)", "PUC_BeginXferData(H)",
                                   "PUC_EndXferData(H)", "PUC_CloseDevice(H)"});
  EXPECT_EQ(ScriptedPucCalls(), expected);
}

TEST_F(CameraTest, AFailedStartLogsItsResultAndCloseStillReleasesTheDevice) {
  // The begin call itself fails, so the camera must not take itself for transferring: Stop and
  // Close then leave out PUC_EndXferData but still release the handle.
  TheScript().beginXfer = -4;
  Camera camera(ScriptedPucLibrary());
  ASSERT_TRUE(OpenQuietly(camera));
  {
    StdoutCapture capture;
    EXPECT_FALSE(camera.Start());
    camera.Stop();  // not transferring: no end call, no total line
    EXPECT_EQ(capture.Messages(), Strings{"PUC_BeginXferData: -4"});
  }
  camera.Close();
  Strings expected = kOpenCalls;
  expected.insert(expected.end(), {"PUC_SetRingBufferCount(H, 64)", "PUC_BeginXferData(H)",
                                   "PUC_CloseDevice(H)"});
  EXPECT_EQ(ScriptedPucCalls(), expected);
}

TEST_F(CameraTest, DestroyingARunningCameraEndsTheTransferBeforeClosing) {
  TheScript().threadFrames = 100000;  // runs until ended
  {
    Camera camera(ScriptedPucLibrary());
    ASSERT_TRUE(OpenQuietly(camera));
    {
      StdoutCapture capture;
      ASSERT_TRUE(camera.Start());
    }
    // Waits until frames are really arriving, so that the destructor runs against a busy transfer
    // thread and not one that has yet to begin.
    ASSERT_TRUE(WaitForThreadDelivered(5, 10.0));
  }
  const Strings calls = ScriptedPucCalls();
  // Guards the index below: the size is unsigned, and subtracting 2 from a shorter list would wrap
  // to a huge number.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "PUC_EndXferData(H)");
  EXPECT_EQ(calls[calls.size() - 1], "PUC_CloseDevice(H)");
}

// An opened and started camera with 16-byte frames, fed from the test's
// thread through the registered callback.
class CameraCallbackTest : public CameraTest {
 protected:
  // Small enough to compare whole frames, and the 2100 slots of the history stay cheap to fill.
  static constexpr std::uint32_t kSize = 16;

  void SetUp() override {
    CameraTest::SetUp();
    // Has to stand between the base reset, which would discard it, and Open, which sizes the
    // buffers from it.
    TheScript().xferSize = kSize;
    StdoutCapture capture;
    ASSERT_TRUE(camera.Open(1000));
    ASSERT_TRUE(camera.Start());
  }
  // The camera is a member and outlives this method, so it is stopped and closed here, before the
  // base class resets the library it still uses.
  void TearDown() override {
    {
      StdoutCapture capture;
      camera.Stop();
      camera.Close();
    }
    CameraTest::TearDown();
  }

  // Sends a frame whose bytes all equal fill. The buffer is gone on return, so whatever a test
  // sees afterwards is the camera's own copy. With size other than kSize the record announces that
  // other length.
  void Deliver(std::uint16_t sequence, std::uint8_t fill, std::uint32_t size = kSize,
               bool damaged = false) {
    std::vector<std::uint8_t> data(size, fill);
    ASSERT_TRUE(DeliverFrame(sequence, data.data(), size, damaged));
  }

  // Gives the numbers in slot order, which is arrival order only until the history wraps at 2100
  // frames. It takes camera.mutex itself, so a caller already holding that lock would deadlock.
  std::vector<std::int64_t> ValidSeqs() {
    std::lock_guard<std::mutex> lock(camera.mutex);
    return std::vector<std::int64_t>(camera.ringSeqs.begin(),
                                     camera.ringSeqs.begin() + static_cast<std::ptrdiff_t>(camera.ringFill));
  }

  Camera camera{ScriptedPucLibrary()};
};

// The check for missing data comes before any counting: even the record marked damaged leaves both
// totals at 0 when its data pointer is null.
TEST_F(CameraCallbackTest, NullRecordDataOrUserIsIgnoredAndNotCounted) {
  std::vector<std::uint8_t> data(kSize, 1);
  PucTransferRecord record;
  record.data = data.data();
  record.dataSize = kSize;
  record.sequence = 5;
  record.damaged = 0;
  Camera::OnXferData(nullptr, &camera);
  Camera::OnXferData(&record, nullptr);
  PucTransferRecord noData = record;
  noData.data = nullptr;
  Camera::OnXferData(&noData, &camera);
  PucTransferRecord damagedNoData = noData;
  damagedNoData.damaged = 1;
  Camera::OnXferData(&damagedNoData, &camera);

  std::lock_guard<std::mutex> lock(camera.mutex);
  EXPECT_EQ(camera.receivedCount, 0);
  EXPECT_EQ(camera.damagedCount, 0);
  EXPECT_EQ(camera.newFrameCount, 0u);
  EXPECT_EQ(camera.ringFill, 0u);
  EXPECT_EQ(camera.seqExtended, -1);
  EXPECT_EQ(camera.latest, std::vector<std::uint8_t>(kSize, 0));
}

// The first number is taken as it is; later ones add their forward distance modulo 65536. From
// 65533 to 2 that is 5, giving 65538; from 100 back to 99 it is 65535, giving 65635. A loss of
// exactly 65536 frames would therefore look like a repeated number.
TEST_F(CameraCallbackTest, SequenceNumbersUnwrapForwardModulo65536) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> raw;
    std::vector<std::int64_t> unwrapped;
  };
  const std::vector<Case> cases = {
      {"first call keeps its raw number", {40000}, {40000}},
      {"first call at the top", {65535}, {65535}},
      {"wrap adds one", {65534, 65535, 0, 1}, {65534, 65535, 65536, 65537}},
      {"lost frames add their number", {10, 13, 14}, {10, 13, 14}},
      {"lost frames across the wrap", {65533, 2}, {65533, 65538}},
      {"a repeated number adds nothing", {7, 7}, {7, 7}},
      {"a step back counts a long way forward", {100, 99}, {100, 65635}},
      {"several wraps", {0, 32768, 0, 32768, 0}, {0, 32768, 65536, 98304, 131072}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a camera that has seen no frame, since the first number is treated
    // differently from the rest.
    Camera fresh(ScriptedPucLibrary());
    ResetScriptedPuc();
    TheScript().xferSize = kSize;
    ASSERT_TRUE(OpenQuietly(fresh));
    std::vector<std::uint8_t> data(kSize, 3);
    std::vector<std::int64_t> extended;
    for (std::uint16_t s : c.raw) {
      PucTransferRecord record{data.data(), kSize, s, 0};
      // Called directly, because fresh is opened but not started and so has not been registered
      // with the library.
      Camera::OnXferData(&record, &fresh);
      std::lock_guard<std::mutex> lock(fresh.mutex);
      extended.push_back(fresh.seqExtended);
      EXPECT_EQ(fresh.lastSeq, s);
    }
    EXPECT_EQ(extended, c.unwrapped);
    std::lock_guard<std::mutex> lock(fresh.mutex);
    // The slots store the unwrapped numbers too, and a repeated number still takes a slot of its
    // own: 7, 7 fills two.
    EXPECT_EQ(std::vector<std::int64_t>(fresh.ringSeqs.begin(),
                                        fresh.ringSeqs.begin() + static_cast<std::ptrdiff_t>(c.raw.size())),
              c.unwrapped);
  }
}

// Frames 11 and 12 never arrive, so 13 goes into slot 1, right behind 10. Only the sequence
// numbers keep the gap: three steps at 1000 frames per second are 0.003 s.
TEST_F(CameraCallbackTest, LostFramesLeaveNoSlotsAndKeepTheirGapInTime) {
  Deliver(10, 0xa0);
  Deliver(13, 0xd0);
  EXPECT_EQ(ValidSeqs(), (std::vector<std::int64_t>{10, 13}));
  std::lock_guard<std::mutex> lock(camera.mutex);
  EXPECT_EQ(camera.ringFill, 2u);
  EXPECT_EQ(camera.ring[1], std::vector<std::uint8_t>(kSize, 0xd0));
  // Called with camera.mutex held, so FrameTimeBase must not lock it again.
  const double base = FrameTimeBase(camera);
  EXPECT_NEAR(FrameTime(base, camera.ringSeqs[1]) - FrameTime(base, camera.ringSeqs[0]), 0.003,
              1e-9);
}

TEST_F(CameraCallbackTest, DamagedFramesAreCountedAndDropped) {
  Deliver(5, 0xaa);
  std::uint64_t lastSeen = 0;
  std::vector<std::uint8_t> copy(kSize);
  ASSERT_TRUE(camera.CopyLatestIfNew(copy, lastSeen));

  Deliver(6, 0xbb, kSize, true);
  {
    std::lock_guard<std::mutex> lock(camera.mutex);
    EXPECT_EQ(camera.receivedCount, 2);
    EXPECT_EQ(camera.damagedCount, 1);
    // The count of good frames stays at 1, and this count is what CopyLatestIfNew compares with
    // lastSeen. The sequence number does move on to 6, so the unwrapping follows damaged frames as
    // well.
    EXPECT_EQ(camera.newFrameCount, 1u);
    EXPECT_EQ(camera.ringFill, 1u);
    EXPECT_EQ(camera.ringWrite, 1u);
    EXPECT_EQ(camera.latest, std::vector<std::uint8_t>(kSize, 0xaa));
    EXPECT_EQ(camera.ring[1], std::vector<std::uint8_t>(kSize, 0));
    EXPECT_EQ(camera.seqExtended, 6);
  }
  // The live view keeps its previous frame.
  EXPECT_FALSE(camera.CopyLatestIfNew(copy, lastSeen));

  Deliver(7, 0xcc);
  // Frame 7 takes slot 1, the one the damaged frame 6 left unused.
  EXPECT_EQ(ValidSeqs(), (std::vector<std::int64_t>{5, 7}));
  std::lock_guard<std::mutex> lock(camera.mutex);
  EXPECT_EQ(camera.receivedCount, 3);
  EXPECT_EQ(camera.newFrameCount, 2u);
  EXPECT_EQ(camera.latest, std::vector<std::uint8_t>(kSize, 0xcc));
}

TEST_F(CameraCallbackTest, LongerDataIsCutAndShorterDataOverwritesOnlyTheFront) {
  Deliver(1, 0x11);
  Deliver(2, 0xab, kSize + 8);  // the copy must stop at the frame size
  {
    std::lock_guard<std::mutex> lock(camera.mutex);
    EXPECT_EQ(camera.latest, std::vector<std::uint8_t>(kSize, 0xab));
    EXPECT_EQ(camera.ring[1], std::vector<std::uint8_t>(kSize, 0xab));
    EXPECT_EQ(camera.latest.size(), kSize);
  }
  // A frame of 8 bytes replaces the first half only. The newest-frame buffer keeps 0xab from frame
  // 2 in its second half, while slot 2, not used before, keeps its zeros.
  Deliver(3, 0x22, kSize / 2);
  std::vector<std::uint8_t> front(kSize, 0xab);
  std::fill(front.begin(), front.begin() + kSize / 2, 0x22);
  std::vector<std::uint8_t> slot(kSize, 0);
  std::fill(slot.begin(), slot.begin() + kSize / 2, 0x22);
  std::lock_guard<std::mutex> lock(camera.mutex);
  EXPECT_EQ(camera.latest, front);
  EXPECT_EQ(camera.ring[2], slot);
  EXPECT_EQ(camera.newFrameCount, 3u);
  EXPECT_EQ(camera.ringFill, 3u);
}

// After 2105 frames the write position is 2105 - 2100 = 5: slots 0 to 4 hold frames 2100 to 2104,
// and slot 5 holds the oldest one left, frame 5.
TEST_F(CameraCallbackTest, HistoryGrowsTo2100AndThenOverwritesTheOldest) {
  const double before = NowSeconds();
  for (int i = 0; i < 2105; ++i) {
    Deliver(static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(i));
    // Looks at the first frame and at the two that complete the history; from then on the fill
    // count must stay at 2100.
    if (i == 0 || i == 2098 || i == 2099) {
      std::lock_guard<std::mutex> lock(camera.mutex);
      EXPECT_EQ(camera.ringFill, static_cast<std::uint64_t>(i + 1));
    }
  }
  const double after = NowSeconds();
  std::lock_guard<std::mutex> lock(camera.mutex);
  EXPECT_EQ(camera.ringFill, 2100u);
  EXPECT_EQ(camera.ringWrite, 5u);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(camera.ringSeqs[k], 2100 + k);
    EXPECT_EQ(camera.ring[k], std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(2100 + k)));
  }
  EXPECT_EQ(camera.ringSeqs[5], 5);  // now the oldest
  EXPECT_EQ(camera.ringSeqs[2099], 2099);
  // Receive times come from the one clock, in arrival order.
  for (int k = 0; k < 2100; ++k) {
    EXPECT_GE(camera.ringTimes[k], before);
    EXPECT_LE(camera.ringTimes[k], after);
  }
  // Starts at 6 because slot 5 is the oldest and slot 4 the newest, so time runs backwards between
  // those two. Going from slot 2099 to slot 0 it runs forward again, as the next check shows.
  for (int k = 6; k < 2100; ++k) EXPECT_GE(camera.ringTimes[k], camera.ringTimes[k - 1]);
  EXPECT_GE(camera.ringTimes[0], camera.ringTimes[2099]);
}

TEST_F(CameraCallbackTest, CopyLatestIfNewOnlyWhenAGoodFrameCame) {
  std::uint64_t lastSeen = 0;
  std::vector<std::uint8_t> copy(kSize, 0x5a);
  // With no frame yet, both the good-frame count and lastSeen are 0, so the call leaves the buffer
  // and lastSeen as they were.
  EXPECT_FALSE(camera.CopyLatestIfNew(copy, lastSeen));
  EXPECT_EQ(copy, std::vector<std::uint8_t>(kSize, 0x5a));
  EXPECT_EQ(lastSeen, 0u);

  Deliver(1, 0x01);
  Deliver(2, 0x02);
  ASSERT_TRUE(camera.CopyLatestIfNew(copy, lastSeen));
  EXPECT_EQ(copy, std::vector<std::uint8_t>(kSize, 0x02));
  // lastSeen jumps to the count of good frames, not one step further: frame 1 was replaced before
  // anyone copied it and is skipped.
  EXPECT_EQ(lastSeen, 2u);
  EXPECT_FALSE(camera.CopyLatestIfNew(copy, lastSeen));

  Deliver(3, 0x03);
  ASSERT_TRUE(camera.CopyLatestIfNew(copy, lastSeen));
  EXPECT_EQ(lastSeen, 3u);
  // Leaving replay starts again from 0: the same newest frame is copied again.
  lastSeen = 0;
  ASSERT_TRUE(camera.CopyLatestIfNew(copy, lastSeen));
  EXPECT_EQ(copy, std::vector<std::uint8_t>(kSize, 0x03));

  // A buffer of another size is given the frame size.
  std::vector<std::uint8_t> empty;
  std::uint64_t otherSeen = 0;
  ASSERT_TRUE(camera.CopyLatestIfNew(empty, otherSeen));
  EXPECT_EQ(empty, std::vector<std::uint8_t>(kSize, 0x03));
}

// A suite of its own for DecodeFrame, which needs an open camera but no running transfer.
class CameraDecodeTest : public CameraTest {};

// Open refuses a camera of another size than 800 x 600; DecodeFrame keeps
// to the geometry it finds all the same, set here as such a camera's would be.
void GiveGeometry(Camera& camera, std::uint32_t width, std::uint32_t height) {
  // To be called after Open, which sets these three fields itself. The line length is the width
  // rounded up to a multiple of 4: 798 + 3 = 801, with the low two bits cleared 800, while 1024
  // stays 1024.
  camera.width = width;
  camera.height = height;
  camera.lineBytes = (width + 3u) & ~3u;
}

TEST_F(CameraDecodeTest, DecodePassesTheCameraGeometryAndWritesRowsAtThePitch) {
  TheScript().xferSize = 32;
  Camera camera(ScriptedPucLibrary());
  ASSERT_TRUE(OpenQuietly(camera));
  GiveGeometry(camera, 798, 5);
  std::vector<std::uint8_t> data(32, 0x10);
  // 0xcd marks bytes the decoder has not touched. The buffer is exactly five lines of 800 bytes,
  // although a row has only 798 pixels.
  std::vector<std::uint8_t> pixels(800 * 5, 0xcd);
  ASSERT_TRUE(camera.DecodeFrame(data.data(), data.size(), pixels.data(), pixels.size(), 4));

  PucDecodeCall call = LastDecode();
  EXPECT_EQ(call.pixels, pixels.data());
  EXPECT_EQ(call.left, 0u);
  EXPECT_EQ(call.top, 0u);
  EXPECT_EQ(call.width, 798u);
  EXPECT_EQ(call.height, 5u);
  EXPECT_EQ(call.lineBytes, 800u);
  EXPECT_EQ(call.data, data.data());
  EXPECT_EQ(std::memcmp(&call.quantization, &camera.quantization, sizeof call.quantization), 0);
  EXPECT_EQ(call.threadCount, 4u);
  // The scripted decoder writes the data value plus the row number, 0x10 to 0x14 here, so a wrong
  // line length would move a row's values out of place. The last two bytes of each line must keep
  // 0xcd.
  for (int r = 0; r < 5; ++r) {
    for (int x = 0; x < 800; ++x) {
      const std::uint8_t expected = x < 798 ? static_cast<std::uint8_t>(0x10 + r) : 0xcd;
      ASSERT_EQ(pixels[r * 800 + x], expected) << "row " << r << " column " << x;
    }
  }

  ASSERT_TRUE(camera.DecodeFrame(data.data(), data.size(), pixels.data(), pixels.size(), 2));
  EXPECT_EQ(LastDecode().threadCount, 2u);
}

TEST_F(CameraDecodeTest, DecodeRefusesBuffersThatDoNotFitTheCamera) {
  TheScript().xferSize = 32;
  Camera camera(ScriptedPucLibrary());
  std::vector<std::uint8_t> data(32, 1);
  std::vector<std::uint8_t> pixels(800 * 600, 0xcd);
  // Not open yet: the library is not called.
  EXPECT_FALSE(camera.DecodeFrame(data.data(), data.size(), pixels.data(), pixels.size(), 4));
  ASSERT_TRUE(OpenQuietly(camera));
  GiveGeometry(camera, 1024, 768);  // larger than the 800 x 600 pictures of the callers

  // The picture needs 1024 x 768 = 786432 bytes and the buffer has 480000.
  EXPECT_FALSE(camera.DecodeFrame(data.data(), data.size(), pixels.data(), pixels.size(), 4));
  // States a sufficient picture size, larger than the real buffer, so that the data being one byte
  // short of the 32 is the only reason to refuse.
  EXPECT_FALSE(camera.DecodeFrame(data.data(), 31, pixels.data(), 1024 * 768, 4));
  EXPECT_FALSE(camera.DecodeFrame(nullptr, 32, pixels.data(), pixels.size(), 4));
  EXPECT_EQ(DecodeCount(), 0);
  EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](std::uint8_t p) { return p == 0xcd; }));

  std::vector<std::uint8_t> large(1024 * 768);
  EXPECT_TRUE(camera.DecodeFrame(data.data(), data.size(), large.data(), large.size(), 4));
  // A non-zero result from the library makes DecodeFrame return false, but the call was made, so
  // the count goes to 2.
  TheScript().decode = 3;
  EXPECT_FALSE(camera.DecodeFrame(data.data(), data.size(), large.data(), large.size(), 4));
  EXPECT_EQ(DecodeCount(), 2);
}

// The library's transfer thread at 1,000 frames per second while the main
// thread copies and decodes the newest frame and reads the history as clip
// assembly does, and a second thread decodes as a save job does. Run under
// ThreadSanitizer as well.
TEST_F(CameraTest, TransferThreadAtOneThousandFramesPerSecondWhileOthersReadAndDecode) {
  constexpr int kFrames = 1000;
  constexpr std::uint16_t kFirst = 65000;  // crosses the wrap
  TheScript().xferSize = 4096;
  TheScript().threadFrames = kFrames;
  TheScript().threadPeriod = 0.001;
  TheScript().threadFirstSequence = kFirst;
  // Of 1000 frames every 50th is damaged, which makes 20 damaged and 980 good.
  TheScript().threadDamagedEvery = 50;
  Camera camera(ScriptedPucLibrary());
  ASSERT_TRUE(OpenQuietly(camera));
  {
    StdoutCapture capture;
    ASSERT_TRUE(camera.Start());
  }

  std::atomic<bool> done{false};
  std::atomic<int> saveDecodes{0};
  // Uses buffers of its own and shares only the camera with the main thread. A decode counts only
  // if its first and last rows are right; for row 599 that is 51 + 599 = 650, which is 138 in a
  // byte.
  std::thread saveJob([&] {
    std::vector<std::uint8_t> frame(4096, 0x33);
    std::vector<std::uint8_t> picture(800 * 600);
    while (!done.load()) {
      if (camera.DecodeFrame(frame.data(), frame.size(), picture.data(), picture.size(), 2) &&
          picture[0] == 0x33 && picture[800 * 599] == static_cast<std::uint8_t>(0x33 + 599)) {
        saveDecodes.fetch_add(1);
      }
    }
  });

  std::vector<std::uint8_t> liveRaw(4096);
  std::vector<std::uint8_t> decoded(800 * 600);
  std::vector<std::uint8_t> clipFrame(4096);
  std::uint64_t lastSeen = 0;
  int copies = 0;
  int tornCopies = 0;
  int historyReads = 0;
  int badSlots = 0;
  const double deadline = NowSeconds() + 60.0;  // the thread needs about 1 s
  while (ThreadDelivered() < kFrames && NowSeconds() < deadline) {
    if (camera.CopyLatestIfNew(liveRaw, lastSeen)) {
      ++copies;
      // A frame from the transfer thread is filled with a single value, so a second value in the
      // copy means it was overwritten while being copied.
      if (std::count(liveRaw.begin(), liveRaw.end(), liveRaw[0]) != 4096) ++tornCopies;
      ASSERT_TRUE(camera.DecodeFrame(liveRaw.data(), liveRaw.size(), decoded.data(),
                                     decoded.size(), 4));
      EXPECT_EQ(decoded[800 * 10], static_cast<std::uint8_t>(liveRaw[0] + 10));
    }
    {
      // The slot, its number and its time are read under one lock, so that they belong to the same
      // frame.
      std::lock_guard<std::mutex> lock(camera.mutex);
      if (camera.ringFill > 0) {
        const double base = FrameTimeBase(camera);
        // The newest slot is the last filled one only because 1000 frames never wrap a history of
        // 2100.
        const std::size_t k = static_cast<std::size_t>(camera.ringFill - 1);
        clipFrame = camera.ring[k];
        // The low byte of the unwrapped number equals that of the raw one, since a wrap adds
        // 65536, a multiple of 256. A frame's computed time must not lie after its arrival; 1e-9
        // allows for rounding.
        if (clipFrame[0] != (camera.ringSeqs[k] & 0xff) ||
            FrameTime(base, camera.ringSeqs[k]) > camera.ringTimes[k] + 1e-9) {
          ++badSlots;
        }
        ++historyReads;
      }
    }
    // The lock is already released here, so the transfer thread can store frames during the pause,
    // which is shorter than the 1 ms between two frames.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  // Must be set before the join, which would otherwise wait forever for the decoding loop to end.
  done.store(true);
  saveJob.join();
  ASSERT_EQ(ThreadDelivered(), kFrames);
  {
    StdoutCapture capture;
    camera.Stop();
    EXPECT_EQ(capture.Messages(), Strings{"GbE-2 total: received 1000, damaged 20"});
  }

  EXPECT_GT(copies, 0);
  EXPECT_EQ(tornCopies, 0);
  EXPECT_GT(historyReads, 0);
  EXPECT_EQ(badSlots, 0);
  EXPECT_GT(saveDecodes.load(), 0);

  std::lock_guard<std::mutex> lock(camera.mutex);
  EXPECT_EQ(camera.newFrameCount, 980u);
  EXPECT_EQ(camera.ringFill, 980u);
  EXPECT_EQ(camera.seqExtended, kFirst + kFrames - 1);
  // Only the first 980 slots are filled. A set of the same size shows that no number was stored
  // twice.
  std::set<std::int64_t> seqs(camera.ringSeqs.begin(), camera.ringSeqs.begin() + 980);
  EXPECT_EQ(seqs.size(), 980u);
  EXPECT_EQ(*seqs.begin(), kFirst);
  // Damaged frames (every 50th, the last one too) leave no slot but count
  // in the unwrapped numbers.
  EXPECT_EQ(*seqs.rbegin(), kFirst + kFrames - 2);
  // The first damaged frame is the 50th, number 65049.
  EXPECT_EQ(seqs.count(kFirst + 49), 0u);
}

}  // namespace
