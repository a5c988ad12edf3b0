#if defined(__linux__)

#include "diag/signal_clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace {

// Sets TZ for one test and puts the old one back.
class SignalClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    hadZone_ = old != nullptr;
    if (hadZone_) oldZone_ = old;
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", oldZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool hadZone_ = false;
  std::string oldZone_;
};

void ExpectSameAsLocaltime(const LocalOffsets& offsets, time_t t, const char* zone) {
  tm parts;
  ASSERT_NE(localtime_r(&t, &parts), nullptr);
  LocalTime got = SplitLocalTime(offsets, static_cast<long long>(t), 123);
  EXPECT_EQ(got.year, parts.tm_year + 1900) << zone << " at " << t;
  EXPECT_EQ(got.month, parts.tm_mon + 1) << zone << " at " << t;
  EXPECT_EQ(got.day, parts.tm_mday) << zone << " at " << t;
  EXPECT_EQ(got.hour, parts.tm_hour) << zone << " at " << t;
  EXPECT_EQ(got.minute, parts.tm_min) << zone << " at " << t;
  EXPECT_EQ(got.second, parts.tm_sec) << zone << " at " << t;
  EXPECT_EQ(got.millisecond, 123);
}

// Every zone kind: none, a fixed odd offset on either side, daylight saving
// time in the north and in the south (the year's two changes in reverse
// order), from a zone file and from a POSIX rule.
TEST_F(SignalClockTest, AgreesWithLocaltimeForAYearAcrossTheChanges) {
  struct Case {
    const char* zone;
    int changes;  // offset changes in the 400 days from the start
  };
  const Case cases[] = {
      {"UTC0", 0},
      {"XYZ-5:45", 0},
      {"ABC+9:30", 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2},
      {"EST5EDT,M3.2.0,M11.1.0", 2},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 2},
  };
  // 2023-12-31 22:00 UTC: the year turns in most zones a little later, and
  // 2024 has a 29 February.
  const time_t start = 1704060000;
  for (const Case& c : cases) {
    UseZone(c.zone);
    LocalOffsets offsets = PrepareLocalOffsets(start);
    EXPECT_EQ(offsets.count, 1 + c.changes) << c.zone;
    // A prime step visits every time of day; around each change, every
    // second of the hour either side.
    for (time_t t = start; t < start + 399 * 86400; t += 7919)
      ExpectSameAsLocaltime(offsets, t, c.zone);
    for (int i = 1; i < offsets.count; ++i) {
      time_t change = static_cast<time_t>(offsets.from[i]);
      for (time_t t = change - 3600; t <= change + 3600; t += 1) {
        ExpectSameAsLocaltime(offsets, t, c.zone);
      }
    }
  }
}

TEST_F(SignalClockTest, ZoneFileIsReadToo) {
  UseZone("Europe/Berlin");
  const time_t start = 1704060000;
  LocalOffsets offsets = PrepareLocalOffsets(start);
  tm probe;
  time_t summer = start + 200 * 86400;
  localtime_r(&summer, &probe);
  if (probe.tm_gmtoff != 7200) GTEST_SKIP() << "no time-zone files on this machine";
  EXPECT_EQ(offsets.count, 1 + 2);
  for (time_t t = start; t < start + 399 * 86400; t += 3607)
    ExpectSameAsLocaltime(offsets, t, "Europe/Berlin");
}

time_t AsUtc(const LocalTime& t) {
  tm parts = {};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  return timegm(&parts);
}

TEST_F(SignalClockTest, NowMatchesTheLogsClock) {
  UseZone("XYZ-5:45");
  LocalOffsets offsets = PrepareLocalOffsets(time(nullptr));
  LocalTime a = ReadLocalTime();
  LocalTime b = SignalSafeLocalTime(offsets);
  // Read one after the other: the same second or the next.
  double apart = difftime(AsUtc(b), AsUtc(a)) + (b.millisecond - a.millisecond) / 1000.0;
  EXPECT_GE(apart, 0.0);
  EXPECT_LT(apart, 1.0);
  // And 5 h 45 min ahead of UTC.
  time_t now = time(nullptr);
  EXPECT_NEAR(difftime(AsUtc(b), now), 5 * 3600 + 45 * 60, 2.0);
}

TEST(SplitLocalTimeTest, CalendarEdges) {
  LocalOffsets utc;
  utc.count = 1;
  struct Case {
    long long seconds;
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {-1, 1969, 12, 31, 23, 59, 59},
      {951782400, 2000, 2, 29, 0, 0, 0},  // divisible by 400: leap
      {4107542400, 2100, 3, 1, 0, 0, 0},  // divisible by 100 only: no 29 February
      {1709251199, 2024, 2, 29, 23, 59, 59},
      {253402300799, 9999, 12, 31, 23, 59, 59},
  };
  for (const Case& c : cases) {
    LocalTime t = SplitLocalTime(utc, c.seconds, 0);
    EXPECT_EQ(t.year, c.year) << c.seconds;
    EXPECT_EQ(t.month, c.month) << c.seconds;
    EXPECT_EQ(t.day, c.day) << c.seconds;
    EXPECT_EQ(t.hour, c.hour) << c.seconds;
    EXPECT_EQ(t.minute, c.minute) << c.seconds;
    EXPECT_EQ(t.second, c.second) << c.seconds;
  }
}

}  // namespace

#endif  // __linux__
