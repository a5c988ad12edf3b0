// The recording tool's command line: a usage text for --help, and nothing
// written for what it does not know.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/program_run.h"

namespace {

// The cd makes a relative FILE in args land in the test's own folder, where Exists can look for
// it. args reaches the shell unquoted, so "a.raw 12 20" arrives as three arguments.
CommandRun MakeRecording(const std::string& folder, const std::string& args) {
  return RunCommand("cd '" + folder + "' && " + std::string(TAVRISK_MAKE_RECORDING) + " " + args);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(MakeRecordingTest, HelpAndWrongCommandLines) {
  const std::string folder = MakeTempFolder("make_recording");
  for (const char* help : {"--help", "-h", "x.raw --help"}) {
    const CommandRun run = MakeRecording(folder, help);
    EXPECT_EQ(run.exitCode, 0) << help;
    // rfind from position 0 can match only at the start, so the usage text has to open the output.
    EXPECT_EQ(run.output.rfind("usage: tavrisk_make_recording FILE [COLUMN ROW]", 0), 0u) << run.output;
  }
  // A help option must neither be taken for FILE nor leave behind the FILE named before it.
  EXPECT_FALSE(Exists(folder + "/--help"));
  EXPECT_FALSE(Exists(folder + "/x.raw"));

  struct Case {
    const char* args;
    const char* problem;
  };
  const Case refused[] = {
      {"", "needs FILE"},
      {"--verbose", "unknown option"},
      {"a.raw 3", "needs FILE"},
      {"a.raw 3 x", "whole numbers"},
      {"a.raw 3.5 4", "whole numbers"},
      {"a.raw 40 4", "outside the 40 x 30 map"},
      {"a.raw 1 2 3", "needs FILE"},
  };
  for (const Case& c : refused) {
    const CommandRun run = MakeRecording(folder, c.args);
    EXPECT_EQ(run.exitCode, 2) << c.args;
    EXPECT_NE(run.output.find(c.problem), std::string::npos) << c.args << ": " << run.output;
    // All cases share a.raw, so this holds only while the accepted command line runs after them.
    EXPECT_FALSE(Exists(folder + "/a.raw")) << c.args;
  }
  // And what it knows it writes: 2,048 kB of samples.
  const CommandRun run = MakeRecording(folder, "a.raw 12 20");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  struct stat st;
  ASSERT_EQ(stat((folder + "/a.raw").c_str(), &st), 0);
  // 48000 x 16 x 4 is 3,072,000 bytes exactly, which leaves no room for a header.
  EXPECT_EQ(st.st_size, 48000 * 16 * 4);
}

}  // namespace
