#include "diag/platform.h"

#include <errno.h>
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

// A background thread goes below normal priority; the thread that started
// it (the live loop's, here the test's) keeps its own.
TEST(LowerThreadPriorityTest, LowersOnlyTheCallingThread) {
  const int before = ThreadNice();
  int inside = before;
  int again = before;
  bool lowered = false;
  std::thread background([&] {
    lowered = LowerThreadPriority();
    inside = ThreadNice();
    LowerThreadPriority();  // a second call leaves it as it is
    again = ThreadNice();
  });
  background.join();
  EXPECT_TRUE(lowered);
  EXPECT_GT(inside, before);
  EXPECT_GE(inside, 10);
  EXPECT_EQ(again, inside);
  EXPECT_EQ(ThreadNice(), before);
}

}  // namespace
