/*
 * Checks that SafeText writes the same characters as the ordinary formatters, and what it does
 * when its array fills up. Each test hands a local array to SafeText, appends to it and reads the
 * array directly, so the text must be terminated after every append, with no closing call.
 */
#include "diag/safe_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "diag/stamps.h"

namespace {

// What the C library makes of the same number: the reference the signal-safe
// digits must match.
std::string Printf(const char* format, unsigned long long value, int width) {
  char text[128];
  std::snprintf(text, sizeof text, format, width, value);
  return text;
}

TEST(SafeTextTest, NumbersMatchPrintf) {
  const unsigned long long values[] = {
      0, 1, 9, 10, 255, 4096, 0xC0000005ull, 4294967295ull, 1234567890123ull, ULLONG_MAX};
  // A width is a minimum and never shortens: 255 at width 2 stays 255, and at width 8 becomes
  // 00000255, or 000000FF in hex.
  const int widths[] = {1, 2, 8, 16, 25};
  for (unsigned long long v : values) {
    for (int w : widths) {
      char a[64];
      char b[64];
      SafeText dec(a);
      SafeText hex(b);
      dec.Decimal(v, w);
      hex.Hex(v, w);
      EXPECT_EQ(std::string(a), Printf("%0*llu", v, w)) << v << " width " << w;
      EXPECT_EQ(std::string(b), Printf("%0*llX", v, w)) << v << " width " << w;
      EXPECT_FALSE(dec.cut());
    }
  }
}

TEST(SafeTextTest, SignedDecimalIncludingTheMostNegative) {
  // LLONG_MIN has no positive counterpart in long long, so negating it before taking digits would
  // overflow.
  const long long values[] = {0, -1, 42, -42, LLONG_MAX, LLONG_MIN};
  for (long long v : values) {
    char a[64];
    SafeText text(a);
    text.SignedDecimal(v);
    EXPECT_EQ(std::string(a), std::to_string(v));
  }
}

TEST(SafeTextTest, StampsMatchTheLogsStamps) {
  LocalTime padded;
  padded.year = 2024;
  padded.month = 1;
  padded.day = 5;
  padded.hour = 9;
  padded.minute = 3;
  padded.second = 7;
  padded.millisecond = 45;
  LocalTime late;
  late.year = 1999;
  late.month = 12;
  late.day = 31;
  late.hour = 23;
  late.minute = 59;
  late.second = 59;
  late.millisecond = 999;
  for (const LocalTime& t : {padded, late, LocalTime()}) {
    char logStamp[64];
    char fileStamp[64];
    FormatLogStamp(t, logStamp);
    FormatFileStamp(t, fileStamp);
    char a[64];
    char b[64];
    SafeText log(a);
    SafeText file(b);
    log.LogStamp(t);
    file.FileStamp(t);
    EXPECT_STREQ(a, logStamp);
    EXPECT_STREQ(b, fileStamp);
  }
  // A literal as well, since the comparison above would miss an error that both formatters share.
  char a[64];
  SafeText log(a);
  log.LogStamp(padded);
  EXPECT_STREQ(a, "2024-01-05 09:03:07.045");
}

TEST(SafeTextTest, CutsAtTheArrayAndStaysTerminated) {
  char small[8];
  SafeText text(small);
  // Eight chars hold seven and the terminator: abc takes three, 12345 loses its 5, and xyz finds
  // no room.
  text.Text("abc").Decimal(12345).Text("xyz");
  EXPECT_STREQ(small, "abc1234");
  EXPECT_EQ(text.size(), 7u);
  EXPECT_TRUE(text.cut());
  text.Char('!');
  EXPECT_STREQ(small, "abc1234");
  text.Text(nullptr);
  EXPECT_STREQ(small, "abc1234");
}

}  // namespace
