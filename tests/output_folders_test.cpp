// Where logs and recordings go: beside the program, or the user's XDG
// folders for an installed program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "diag/output_folders.h"
#include "support/program_run.h"

namespace {

struct ChoiceCase {
  const char* name;
  bool besideAllowed;
  const char* home;
  const char* xdgStateHome;
  const char* userDirs;
  const char* logs;
  const char* recordings;
};

const ChoiceCase kChoices[] = {
    {"build tree", true, "/home/ann", "/home/ann/st", "", "/opt/t/bin/logs", "/opt/t/bin/recordings"},
    {"installed, defaults", false, "/home/ann", "", "", "/home/ann/.local/state/tavrisk",
     "/home/ann/Videos/Tavrisk"},
    {"state home set", false, "/home/ann", "/var/st", "", "/var/st/tavrisk", "/home/ann/Videos/Tavrisk"},
    // A relative XDG_STATE_HOME is ignored.
    {"relative state home", false, "/home/ann", "st", "", "/home/ann/.local/state/tavrisk",
     "/home/ann/Videos/Tavrisk"},
    {"videos from user dirs", false, "/home/ann", "",
     "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n",
     "/home/ann/.local/state/tavrisk", "/home/ann/Filme/Tavrisk"},
    {"absolute videos folder", false, "/home/ann", "", "XDG_VIDEOS_DIR=\"/data/clips/\"\n",
     "/home/ann/.local/state/tavrisk", "/data/clips/Tavrisk"},
    // Without a home there is no user folder: beside the program, where the
    // open of the log decides.
    {"no home", false, "", "", "", "/opt/t/bin/logs", "/opt/t/bin/recordings"},
};

TEST(OutputFolders, ChoiceByFacts) {
  for (const ChoiceCase& c : kChoices) {
    OutputFacts facts;
    facts.programDirectory = "/opt/t/bin";
    facts.besideProgramAllowed = c.besideAllowed;
    facts.home = c.home;
    facts.xdgStateHome = c.xdgStateHome;
    facts.userDirsText = c.userDirs;
    const OutputFolders f = ChooseOutputFolders(facts);
    EXPECT_EQ(f.logs, c.logs) << c.name;
    EXPECT_EQ(f.recordings, c.recordings) << c.name;
    EXPECT_EQ(f.besideProgram, f.logs.rfind("/opt/t/bin/", 0) == 0) << c.name;
  }
}

struct UserDirCase {
  const char* text;
  const char* expected;
};

TEST(OutputFolders, UserDirsFileLikeTheShellReadsIt) {
  const UserDirCase cases[] = {
      {"XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", "/home/ann/Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\"\"\r\n", "/home/ann/My \"Clips\""},
      // The last assignment wins.
      {"XDG_VIDEOS_DIR=\"$HOME/A\"\nXDG_VIDEOS_DIR=\"$HOME/B\"\n", "/home/ann/B"},
      // A disabled folder is the home folder itself.
      {"XDG_VIDEOS_DIR=\"$HOME/\"\n", "/home/ann"},
      // Not this key, commented out, unquoted, relative, or $HOMEX: no folder.
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", ""},
      {"#XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", ""},
      {"XDG_VIDEOS_DIR=$HOME/Videos\n", ""},
      {"XDG_VIDEOS_DIR=\"Videos\"\n", ""},
      {"XDG_VIDEOS_DIR=\"$HOMEX/Videos\"\n", ""},
      {"XDG_VIDEOS_DIR=\"", ""},
  };
  for (const UserDirCase& c : cases) {
    EXPECT_EQ(UserDirFromText(c.text, "XDG_VIDEOS_DIR", "/home/ann"), c.expected) << c.text;
  }
}

TEST(OutputFolders, MakeFolderPathCreatesEveryLevel) {
  const std::string base = MakeTempFolder("output_folders");
  const std::string deep = base + "/a/b/c";
  EXPECT_TRUE(MakeFolderPath(deep));
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Existing already: still true.
  EXPECT_TRUE(MakeFolderPath(deep));
  // A file in the way: no folder.
  std::FILE* f = std::fopen((base + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(MakeFolderPath(base + "/file/sub"));
}

// The program in a writable folder of its own (a build tree) keeps its
// folders beside itself, whatever the environment says.
TEST(OutputFolders, WritableProgramFolderKeepsFoldersBesideIt) {
  const std::string home = MakeTempFolder("output_folders_home");
  ProgramRun run = RunTavrisk({"--help"}, 30.0, {"HOME=" + home, "XDG_STATE_HOME=" + home + "/st"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("This run: logs in " + run.folder + "/logs, clips in " + run.folder +
                            "/recordings."),
            std::string::npos)
      << run.output;
}

}  // namespace
