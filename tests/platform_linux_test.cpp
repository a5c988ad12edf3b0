#include "diag/platform.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

int ThreadNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  EXPECT_EQ(errno, 0);
  return nice;
}

int ThreadPolicy() { return sched_getscheduler(static_cast<pid_t>(syscall(SYS_gettid))); }

// A background thread goes to the idle policy at nice 10; the thread that
// started it (the live loop's, here the test's) keeps its own.
TEST(LowerThreadPriorityTest, LowersOnlyTheCallingThread) {
  const int before = ThreadNice();
  const int policyBefore = ThreadPolicy();
  int inside = before;
  int again = before;
  int policyInside = policyBefore;
  int policyAgain = policyBefore;
  bool lowered = false;
  bool loweredAgain = false;
  std::thread background([&] {
    lowered = LowerThreadPriority();
    inside = ThreadNice();
    policyInside = ThreadPolicy();
    loweredAgain = LowerThreadPriority();  // a second call leaves it as it is
    again = ThreadNice();
    policyAgain = ThreadPolicy();
  });
  background.join();
  EXPECT_TRUE(lowered);
  EXPECT_TRUE(loweredAgain);
  EXPECT_GT(inside, before);
  EXPECT_GE(inside, 10);
  EXPECT_EQ(again, inside);
  EXPECT_EQ(policyInside, SCHED_IDLE);
  EXPECT_EQ(policyAgain, SCHED_IDLE);
  EXPECT_EQ(ThreadNice(), before);
  EXPECT_EQ(ThreadPolicy(), policyBefore);
  EXPECT_NE(policyBefore, SCHED_IDLE);
}

}  // namespace
