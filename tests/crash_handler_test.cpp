// The dump name and the CRASH line, as both platforms build them.
#include "diag/crash_handler.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "diag/stamps.h"

namespace {

LocalTime Example() {
  LocalTime t;
  t.year = 2024;
  t.month = 1;
  t.day = 5;
  t.hour = 9;
  t.minute = 3;
  t.second = 7;
  t.millisecond = 45;
  return t;
}

TEST(CrashLineTest, DumpNameCarriesTheFileStamp) {
  char path[256];
  SafeText text(path);
  AppendCrashDumpPath(text, "/opt/tavrisk/logs", Example());
  EXPECT_EQ(std::string(path),
            std::string("/opt/tavrisk/logs") + kPathSeparator + "crash_20240105_090307.dmp");
  // Later names of the same second, for a dump that finds its name taken.
  for (int n : {2, 13}) {
    SafeText numbered(path);
    AppendCrashDumpPath(numbered, "/opt/tavrisk/logs", Example(), n);
    EXPECT_EQ(std::string(path), std::string("/opt/tavrisk/logs") + kPathSeparator +
                                     "crash_20240105_090307_" + std::to_string(n) + ".dmp");
  }
}

// The line must read as the C library writes
// "%s  CRASH: exception 0x%08lX at %p, thread %lu, dump %s\n" on Windows,
// where %p is every digit of the pointer in upper case without prefix.
TEST(CrashLineTest, LineHasTheShapeOfThePrintfFormat) {
  struct Case {
    unsigned long code;
    std::uintptr_t address;
    unsigned long thread;
    const char* dump;
  };
  const Case cases[] = {
      {0xC0000005ul, 0x00007FF61234ABCDull, 4242, "C:\\Tavrisk\\logs\\crash_20240105_090307.dmp"},
      {11, 0, 1, "/opt/tavrisk/logs/crash_20240105_090307.dmp"},
      {6, UINTPTR_MAX, ULONG_MAX, ""},
  };
  for (const Case& c : cases) {
    char line[512];
    SafeText text(line);
    AppendCrashLine(text, Example(), c.code, reinterpret_cast<const void*>(c.address), c.thread,
                    c.dump);
    char stamp[64];
    FormatLogStamp(Example(), stamp);
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "%s  CRASH: exception 0x%08lX at %0*llX, thread %lu, dump %s\n", stamp, c.code,
                  static_cast<int>(2 * sizeof(void*)), static_cast<unsigned long long>(c.address),
                  c.thread, c.dump);
    EXPECT_STREQ(line, expected);
    EXPECT_FALSE(text.cut());
  }
  char line[512];
  SafeText text(line);
  AppendCrashLine(text, Example(), 0xC0000005ul,
                  reinterpret_cast<const void*>(std::uintptr_t{0x1234}), 77, "x.dmp");
  if (sizeof(void*) == 8) {
    EXPECT_STREQ(
        line,
        "2024-01-05 09:03:07.045  CRASH: exception 0xC0000005 at 0000000000001234, thread 77, "
        "dump x.dmp\n");
  }
}

}  // namespace
