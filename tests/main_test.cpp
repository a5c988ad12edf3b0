// The program's start-up and modes, run as a real process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/program_run.h"

namespace {

TEST(MainTest, HelpPrintsUsageAndLogsNothing) {
  ProgramRun run = RunTavrisk({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("usage: tavrisk"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("--offline FILE"), std::string::npos);
  EXPECT_NE(run.output.find("--band LO-HI"), std::string::npos);
  EXPECT_NE(run.output.find("D the map's dB display"), std::string::npos);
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

// The beamformer starts with the band of --band; a value that is no band is
// named in the log and the full band used.
TEST(MainTest, BandAtStart) {
  struct Case {
    const char* value;
    std::vector<std::string> lines;  // in this order among the run's lines
  };
  const Case cases[] = {
      {"3000-8000", {"srp: 48000 Hz, 214 frequency bins (3000 - 8000 Hz), 40 x 30 directions"}},
      {"8000-3000",
       {"band: \"8000-3000\" is not LO-HI in Hz, using 800-10000 Hz",
        "srp: 48000 Hz, 392 frequency bins (800 - 10000 Hz), 40 x 30 directions"}},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunTavrisk({"--band", c.value, "--run-seconds", "0.5"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
    std::size_t at = 0;
    for (const std::string& want : c.lines) {
      while (at < lines.size() && lines[at] != want) ++at;
      EXPECT_LT(at, lines.size()) << c.value << ": no \"" << want << "\" in order\n" << run.output;
    }
  }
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
  ASSERT_EQ(lines.size(), 2u) << run.output;
  EXPECT_EQ(lines[0].rfind("log file: " + run.folder + "/logs/", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "offline: cannot open " + folder + "/missing.raw");
}

}  // namespace
