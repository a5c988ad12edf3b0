/*
 * Tests the log from its stamp and format helpers up to the files on disk. The console tests
 * redirect standard output with StdoutCapture, call LogPrint and split the captured text back into
 * messages with LogMessages. The file test goes through LogOpen, LogFilePath, LogPrint and
 * LogClose, and reads each file only after its close. LogFile is state shared by the whole
 * process, so the test that swaps in its own stream puts the old one back at the end.
 */
#include "diag/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/format_into.h"
#include "diag/platform.h"
#include "diag/stamps.h"
#include "support/program_run.h"
#include "support/stdout_capture.h"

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
  // The file stamp stops at whole seconds, so two logs opened within one second get the same stamp
  // and need a suffix to differ.
  FormatFileStamp(t, file);
  EXPECT_STREQ(log, "2024-01-05 09:03:07.045");
  EXPECT_STREQ(file, "20240105_090307");
}

TEST(FormatIntoTest, CutsAtTheArrayAndTerminates) {
  char small[8];
  // Filled with non-zero bytes, so the string can only end where FormatInto puts the terminator.
  std::memset(small, 'x', sizeof small);
  int n = FormatInto(small, "%s", "0123456789");
  // The result is the count stored, 7 characters plus the terminator in 8 bytes, not the 10 that
  // snprintf would return.
  EXPECT_EQ(n, 7);
  EXPECT_STREQ(small, "0123456");
  char fits[64];
  EXPECT_EQ(FormatInto(fits, "%d-%s", 42, "ab"), 5);
  EXPECT_STREQ(fits, "42-ab");
}

TEST(LogPrintTest, MessagesAreCutAt1023Bytes) {
  StdoutCapture capture;
  const std::string exact(1023, 'a');
  const std::string longer = std::string(1023, 'b') + "cdef";
  LogPrint("%s", exact.c_str());
  LogPrint("%s", longer.c_str());
  std::string text = capture.Text();
  std::vector<std::string> lines = LogMessages(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], exact);
  EXPECT_EQ(lines[1], std::string(1023, 'b'));
  // The cut shortens the message only; the line still gets its newline.
  EXPECT_EQ(text.back(), '\n');
}

TEST(LogPrintTest, ThreadsWriteWholeLinesInTimeOrder) {
  StdoutCapture capture;
  auto writer = [](char c) {
    // Three equal letters at the start make a line mixed from both threads fail the prefix check
    // below.
    for (int i = 0; i < 300; ++i) LogPrint("%c%c%c %d", c, c, c, i);
  };
  std::thread a(writer, 'x');
  std::thread b(writer, 'y');
  a.join();
  b.join();
  std::string text = capture.Text();
  std::stringstream ss(text);
  std::string line;
  std::string previous;
  int count = 0;
  while (std::getline(ss, line)) {
    // 23 characters of stamp, 2 of separator and 4 of prefix make 29; a shorter line could make
    // substr(25) throw.
    ASSERT_GE(line.size(), 29u) << line;
    const std::string stamp = line.substr(0, 23);
    const std::string message = line.substr(25);
    EXPECT_TRUE(message.rfind("xxx ", 0) == 0 || message.rfind("yyy ", 0) == 0) << line;
    // Equal stamps are allowed, as many lines fall into one millisecond.
    EXPECT_LE(previous, stamp);  // same-day stamps sort as text
    previous = stamp;
    ++count;
  }
  EXPECT_EQ(count, 600);
}

TEST(ProgramDirectoryTest, FolderOfTheRunningProgram) {
  std::string dir = ProgramDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '/');
  // Holds only while the test program itself is named log_test.
  EXPECT_TRUE(PathExists(dir + "/log_test"));
}

TEST(NowSecondsTest, MonotonicSeconds) {
  const double a = NowSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double b = NowSeconds();
  EXPECT_GT(b - a, 0.015);
  // The upper limit catches a wrong unit: 20 ms counted in milliseconds would give about 20.
  EXPECT_LT(b - a, 5.0);
}

TEST(FolderOfPathTest, LastSeparatorOfEitherKind) {
  EXPECT_EQ(FolderOfPath("/opt/tavrisk/tavrisk"), "/opt/tavrisk");
  EXPECT_EQ(FolderOfPath("C:\\Tavrisk\\tavrisk.exe"), "C:\\Tavrisk");
  EXPECT_EQ(FolderOfPath("C:\\Tavrisk/bin\\tavrisk.exe"), "C:\\Tavrisk/bin");
  // Without a separator the path comes back unchanged, not empty.
  EXPECT_EQ(FolderOfPath("tavrisk"), "tavrisk");
}

TEST(LogOpenTest, SecondOpenInTheSameSecondTakesTheNextName) {
  StdoutCapture capture;  // keeps the console quiet
  // Two opens can straddle a second, so the pair is repeated until both share one.
  for (int attempt = 0; attempt < 10; ++attempt) {
    LogOpen();
    const std::string first = LogFilePath();
    LogPrint("first run");
    LogClose();
    LogOpen();
    const std::string second = LogFilePath();
    LogPrint("second run");
    LogClose();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(FolderOfPath(first), ProgramDirectory() + "/logs");
    const std::string firstText = ReadWholeFile(first);
    const std::string secondText = ReadWholeFile(second);
    // Removed before the checks, so that a failed one leaves no files behind.
    std::remove(first.c_str());
    std::remove(second.c_str());
    ASSERT_NE(first, second);
    // The clock passed a second in between: no clash to look at.
    if (second.compare(0, first.size() - 4, first, 0, first.size() - 4) != 0) continue;
    // The last 4 characters are ".log", so the suffix goes before the extension.
    EXPECT_EQ(second, first.substr(0, first.size() - 4) + "_2.log");
    EXPECT_NE(firstText.find("first run"), std::string::npos) << firstText;
    EXPECT_EQ(firstText.find("second run"), std::string::npos) << firstText;
    EXPECT_NE(secondText.find("second run"), std::string::npos) << secondText;
    EXPECT_EQ(secondText.find("first run"), std::string::npos) << secondText;
    return;
  }
  FAIL() << "ten pairs of opens never fell into one second";
}

// A log on a full disk: the first failed write is reported in the console
// once, with the system's reason, and the file is not written again. /dev/full
// fails every write with ENOSPC, as a full disk does.
TEST(LogPrintTest, AFailedWriteIsReportedOnceInTheConsole) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::FILE* saved = LogFile;
  LogFile = full;
  StdoutCapture capture;
  LogPrint("one");
  LogPrint("two");
  // Closed while LogFile is still the /dev/full stream; restoring first would aim the close at the
  // saved one.
  LogClose();
  LogFile = saved;
  const std::vector<std::string> lines = LogMessages(capture.Text());
  // The report stands between the two messages: the write of "one" fails, and "two" adds no second
  // report.
  ASSERT_EQ(lines.size(), 3u) << capture.Text();
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1].rfind("log file not written: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("(No space left on device)"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "two");
}
