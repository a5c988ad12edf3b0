#include "diag/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/format_into.h"
#include "diag/platform.h"
#include "diag/stamps.h"

TEST(StampsTest, PadsSingleDigits) {
  LocalTime t;
  t.year = 2024;
  t.month = 1;
  t.day = 5;
  t.hour = 9;
  t.minute = 3;
  t.second = 7;
  t.millisecond = 45;
  char log[64];
  char file[64];
  FormatLogStamp(t, log);
  FormatFileStamp(t, file);
  EXPECT_STREQ(log, "2024-01-05 09:03:07.045");
  EXPECT_STREQ(file, "20240105_090307");
}

TEST(FormatIntoTest, CutsAtTheArrayAndTerminates) {
  char small[8];
  std::memset(small, 'x', sizeof small);
  int n = FormatInto(small, "%s", "0123456789");
  EXPECT_EQ(n, 7);
  EXPECT_STREQ(small, "0123456");
  char fits[64];
  EXPECT_EQ(FormatInto(fits, "%d-%s", 42, "ab"), 5);
  EXPECT_STREQ(fits, "42-ab");
}
