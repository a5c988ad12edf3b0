// The program's start-up and modes, run as a real process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace {

TEST(MainTest, HelpPrintsUsageAndLogsNothing) {
  ProgramRun run = RunTavrisk({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("usage: tavrisk"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("--offline FILE"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat((run.folder + "/logs").c_str(), &st), 0);
}

TEST(MainTest, OfflineAsLastArgumentStartsLiveMode) {
  ProgramRun run = RunTavrisk({"--threshold", "-40", "--shutter", "2000", "--run-seconds", "0.5",
                               "--offline"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("log file: " + run.folder + "/logs/", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Tavrisk start (shutter=1/2000, threshold -40 dBFS)");
  EXPECT_EQ(lines.back(), "Tavrisk end");
}

TEST(MainTest, LogGoesToConsoleWhenTheFileCannotBeOpened) {
  // A plain file where the logs folder should be: neither the folder nor the
  // log file can be made.
  std::string folder = MakeTempFolder("nolog");
  ProgramRun first = RunTavrisk({"--offline", folder + "/missing.raw"});
  std::ofstream(first.folder + "/logs_blocker");
  std::string cmd = "rm -rf '" + first.folder + "/logs' && mv '" + first.folder + "/logs_blocker' '" +
                    first.folder + "/logs'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ProgramRun run = RunTavriskIn(first.folder, {"--offline", folder + "/missing.raw"});
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> lines = LogMessages(run.output);
  ASSERT_EQ(lines.size(), 3u) << run.output;
  EXPECT_EQ(lines[0].rfind("log file: " + run.folder + "/logs/", 0), 0u) << lines[0];
  // The console says why there is no log file.
  const std::string tried = lines[0].substr(std::string("log file: ").size());
  EXPECT_EQ(lines[1], "log file not created: " + tried +
                          " (Not a directory), the log goes on in the console only");
  EXPECT_EQ(lines[2], "offline: cannot open " + folder + "/missing.raw");
}

// A display that is named but cannot be reached (no server, no socket) is
// no reason to end: the program runs without a window, as with none named.
TEST(MainTest, UnreachableDisplayRunsWithoutAWindow) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"X display without a server", {"DISPLAY=:77", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"}},
      {"Wayland name without a socket",
       {"DISPLAY=", "WAYLAND_DISPLAY=wayland-77", "XDG_RUNTIME_DIR=/tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run = RunTavrisk({"--run-seconds", "0.5"}, 120.0, c.env);
    EXPECT_EQ(run.signal, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "window: no display, running without a window"),
              lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Tavrisk end");
    EXPECT_TRUE(ListFiles(run.folder + "/logs", "crash_", ".dmp").empty());
  }
}

}  // namespace
