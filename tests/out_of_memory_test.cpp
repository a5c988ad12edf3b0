// Running out of memory while a clip is assembled or copied for saving:
// the clip or the save is given up with a log line and a notice in the
// status line, and the live loop goes on. The allocation failure is
// scripted: this test program's operator new fails every request of at
// least FailFrom bytes while armed, as the system's does when memory runs
// out (small requests keep succeeding, as they usually still do).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/live_loop.h"
#include "diag/platform.h"
#include "support/quiet_loop.h"
#include "support/scripted_puc.h"
#include "support/stdout_capture.h"

namespace {

std::atomic<std::size_t> FailFrom{SIZE_MAX};

void* Allocate(std::size_t size) {
  if (size >= FailFrom.load(std::memory_order_relaxed)) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Arms the failure for the life of an instance.
struct ScriptedShortage {
  explicit ScriptedShortage(std::size_t bytes) { FailFrom = bytes; }
  ~ScriptedShortage() { FailFrom = SIZE_MAX; }
};

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Strings = std::vector<std::string>;

constexpr int kRate = 48000;  // the quiet loop's rate

// A live loop as its set-up leaves it (support/quiet_loop.h).
class OutOfMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetScriptedPuc();
    PrepareQuietLoop(loop);
  }
  void TearDown() override { ResetScriptedPuc(); }

  LiveLoop loop;
};

TEST_F(OutOfMemoryTest, AClipWithoutMemoryIsGivenUpAndTheNextOneComes) {
  // An earlier clip to replay again: it goes with the failed one.
  {
    StdoutCapture quiet;
    loop.TakeClip(59000);
  }
  ASSERT_TRUE(loop.clip.valid);
  loop.replayActive = false;

  Strings log;
  {
    StdoutCapture capture;
    ScriptedShortage shortage(1 << 20);  // the audio window is 3.3 MB
    loop.TakeClip(60000);
    log = capture.Messages();
  }
  EXPECT_EQ(log, Strings{"replay: not enough memory, clip given up"});
  EXPECT_FALSE(loop.clip.valid);
  EXPECT_TRUE(loop.clip.audio.empty());
  EXPECT_FALSE(loop.replayActive);
  EXPECT_EQ(loop.notice, "not enough memory: the clip was given up");
  EXPECT_GT(loop.noticeUntil, NowSeconds() + 4.0);
  // R finds no clip to replay.
  {
    StdoutCapture quiet;
    loop.HandleKey('r', NowSeconds());
  }
  EXPECT_FALSE(loop.replayActive);

  // With memory again the next trigger makes its clip.
  {
    StdoutCapture capture;
    loop.TakeClip(60000);
    log = capture.Messages();
  }
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("replay: sound at sample 600", 0), 0u) << log[0];
  EXPECT_TRUE(loop.clip.valid);
  EXPECT_TRUE(loop.replayActive);
}

TEST_F(OutOfMemoryTest, ASaveWithoutMemoryForItsCopyIsGivenUp) {
  {
    StdoutCapture quiet;
    loop.TakeClip(60000);
  }
  ASSERT_TRUE(loop.clip.valid);
  ASSERT_TRUE(loop.replayActive);

  Strings log;
  {
    StdoutCapture capture;
    ScriptedShortage shortage(100000);  // the excerpt alone is 192,000 bytes
    loop.HandleKey('s', NowSeconds());
    log = capture.Messages();
  }
  EXPECT_EQ(log, Strings{"save: not enough memory to copy the clip, not saved"});
  EXPECT_FALSE(loop.saveThread.joinable());
  EXPECT_FALSE(loop.saveState.busy.load());
  EXPECT_EQ(loop.saveState.framesTotal.load(), 0);
  EXPECT_EQ(loop.notice, "not enough memory: the clip was not saved");
  // The replay goes on with its clip untouched.
  EXPECT_TRUE(loop.replayActive);
  EXPECT_TRUE(loop.clip.valid);
  EXPECT_EQ(loop.clip.audio.size(), static_cast<std::size_t>(kRate));
}

}  // namespace
