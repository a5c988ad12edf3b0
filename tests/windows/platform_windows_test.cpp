// The Windows process helpers, run under Wine by the Linux test suite.
#include "diag/platform.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "support/windows_test_support.h"

namespace {

bool IsWindowsAbsolutePath(const std::string& path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         path[2] == '\\';
}

}  // namespace

TEST(NowSecondsTest, NeverGoesBackAndCountsSeconds) {
  double previous = NowSeconds();
  for (int i = 0; i < 200000; ++i) {
    double now = NowSeconds();
    ASSERT_GE(now, previous) << "call " << i;
    previous = now;
  }

  // Against the tick count, a second clock of the system with its own unit
  // (milliseconds): a wrong frequency or unit shows as a gross mismatch.
  ULONGLONG tickStart = GetTickCount64();
  double start = NowSeconds();
  Sleep(400);
  double elapsed = NowSeconds() - start;
  double tickElapsed = static_cast<double>(GetTickCount64() - tickStart) / 1000.0;
  EXPECT_GE(elapsed, 0.35);
  // Wide enough for a busy machine, far too narrow for a wrong unit.
  EXPECT_NEAR(elapsed, tickElapsed, 0.1);
}

TEST(ProgramDirectoryTest, IsTheWindowsFolderOfThisProgram) {
  std::string folder = ProgramDirectory();
  ASSERT_TRUE(IsWindowsAbsolutePath(folder)) << folder;
  EXPECT_EQ(folder.find('/'), std::string::npos) << folder;
  EXPECT_NE(folder.back(), '\\') << folder;
  EXPECT_TRUE(PathExists(folder + kPathSeparator + TAVRISK_PROGRAM_FILE)) << folder;

  if (RunningUnderWine()) {
    // Wine shows the Unix root as drive Z:, so the folder the build put the
    // program in must come back with that drive letter and backslashes.
    std::string expected = std::string("Z:") + TAVRISK_PROGRAM_DIR_UNIX;
    for (char& c : expected) {
      if (c == '/') c = '\\';
    }
    EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, folder.c_str(), -1,
                             expected.c_str(), -1),
              CSTR_EQUAL)
        << folder << " vs " << expected;
  }
}

TEST(ReadLocalTimeTest, AgreesWithTheCLibrary) {
  // Read both within one second of the C library's clock, so that the
  // fields compare exactly; a second boundary in between just retries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::time_t before = std::time(nullptr);
    LocalTime t = ReadLocalTime();
    std::time_t after = std::time(nullptr);
    if (before != after) continue;
    std::tm parts = *std::localtime(&before);
    EXPECT_EQ(t.year, parts.tm_year + 1900);
    EXPECT_EQ(t.month, parts.tm_mon + 1);
    EXPECT_EQ(t.day, parts.tm_mday);
    EXPECT_EQ(t.hour, parts.tm_hour);
    EXPECT_EQ(t.minute, parts.tm_min);
    EXPECT_EQ(t.second, parts.tm_sec);
    EXPECT_GE(t.millisecond, 0);
    EXPECT_LE(t.millisecond, 999);
    return;
  }
  FAIL() << "the second changed during every attempt";
}

TEST(FolderTest, MakeFolderAndPathExists) {
  const std::string base = FreshTestFolder("platform");
  const std::string sep(1, kPathSeparator);
  const std::string file = base + sep + "file.txt";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  EXPECT_TRUE(PathExists(base));
  EXPECT_TRUE(PathExists(file));
  EXPECT_FALSE(PathExists(base + sep + "none"));

  const std::string made = base + sep + "made";
  EXPECT_TRUE(MakeFolder(made));
  EXPECT_TRUE(PathExists(made));
  EXPECT_FALSE(MakeFolder(made)) << "an existing folder is reported as not made";

  // One level only: a missing parent is not created.
  const std::string deep = base + sep + "missing" + sep + "child";
  EXPECT_FALSE(MakeFolder(deep));
  EXPECT_FALSE(PathExists(deep));
  EXPECT_FALSE(PathExists(base + sep + "missing"));

  EXPECT_FALSE(MakeFolder(file)) << "a file is in the way";
}

// Exclusive creation and the rename that never replaces, the Windows way.
TEST(NewFileTest, CreatedOnlyWhereNothingIsAndNeverRenamedOverAFile) {
  const std::string base = FreshTestFolder("new_file");
  const std::string sep(1, kPathSeparator);
  const std::string log = base + sep + "a.log";
  std::FILE* f = OpenNewFile(log, true);
  ASSERT_NE(f, nullptr);
  std::fputs("line\n", f);
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(OpenNewFile(log, true), nullptr);
  EXPECT_EQ(errno, EEXIST);
  // Text mode: the line ends in CR LF, as the log's lines do.
  char text[16] = {};
  std::FILE* in = std::fopen(log.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  const std::size_t n = std::fread(text, 1, sizeof text - 1, in);
  std::fclose(in);
  EXPECT_EQ(std::string(text, n), "line\r\n");

  const std::string other = base + sep + "b.log";
  f = OpenNewFile(other, false);
  ASSERT_NE(f, nullptr);
  std::fputs("other\n", f);
  std::fclose(f);
  EXPECT_FALSE(RenameNoReplace(other, log));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(PathExists(other));
  const std::string moved = base + sep + "c.log";
  EXPECT_TRUE(RenameNoReplace(other, moved));
  EXPECT_FALSE(PathExists(other));
  EXPECT_TRUE(PathExists(moved));
}

// In a process of its own with a console of its own (a console without a
// window, which Wine also gives without a display): the code page that
// PrepareConsoleAndProcess leaves, or 1 when the DPI awareness that the
// system accepts was not taken.
TAVRISK_CHILD(PrepareConsole) {
  PrepareConsoleAndProcess();
  HMODULE user32 = GetModuleHandleA("user32.dll");
  if (user32 == nullptr) return 2;
  FARPROC isValid = GetProcAddress(user32, "IsValidDpiAwarenessContext");
  FARPROC getThread = GetProcAddress(user32, "GetThreadDpiAwarenessContext");
  FARPROC equal = GetProcAddress(user32, "AreDpiAwarenessContextsEqual");
  if (isValid != nullptr && getThread != nullptr && equal != nullptr &&
      reinterpret_cast<decltype(&IsValidDpiAwarenessContext)>(
          reinterpret_cast<void (*)()>(isValid))(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    DPI_AWARENESS_CONTEXT now = reinterpret_cast<decltype(&GetThreadDpiAwarenessContext)>(
        reinterpret_cast<void (*)()>(getThread))();
    if (!reinterpret_cast<decltype(&AreDpiAwarenessContextsEqual)>(
            reinterpret_cast<void (*)()>(equal))(now, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
      return 1;
    }
  }
  return static_cast<int>(GetConsoleOutputCP());
}

TEST(PrepareConsoleAndProcessTest, SwitchesTheConsoleToUtf8) {
  std::string error;
  long code = RunChild("PrepareConsole", CREATE_NO_WINDOW, 30000, &error);
  EXPECT_EQ(code, 65001) << error;
}
