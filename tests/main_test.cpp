// The program's start-up and modes, run as a real process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
  EXPECT_NE(run.output.find("--band LO-HI"), std::string::npos);
  for (const char* option : {"--video", "--picture PNG", "--raw", "--method NAME", "--average SECONDS",
                             "--exponent N", "--map-data", "--replay-maps MODE", "--replay-window FRAMES",
                             "--hop FRAMES", "--save-all", "--out DIR", "--db-range N"}) {
    EXPECT_NE(run.output.find(option), std::string::npos) << option;
  }
  EXPECT_NE(run.output.find("D the map's dB display"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat((run.folder + "/logs").c_str(), &st), 0);
}

TEST(MainTest, ValidOptionsReachTheStartLine) {
  ProgramRun run = RunTavrisk({"--threshold", "-40", "--shutter", "2000", "--run-seconds", "0.5"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("log file: " + run.folder + "/logs/", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Tavrisk start (shutter=1/2000, threshold -40 dBFS)");
  EXPECT_EQ(lines.back(), "Tavrisk end");
}

// A wrong command line ends with code 2, the problem and the usage on
// standard error, nothing on standard output, and before the log or any
// device is opened: no logs folder appears.
TEST(MainTest, WrongCommandLineEndsWithCodeTwoBeforeAnythingStarts) {
  const std::string folder = PrepareProgramFolder();
  const std::vector<std::string> commandLines = {
      "--offline", "-help", "--offline=x.raw", "--threshold --simulate", "--threshold nan",
      "--shutter -5", "--run-seconds nan", "--simulate --run-seconds", "--band 8000-3000",
      "--method nope", "--average 0", "--exponent 1.5", "--map-data", "--save-all --offline x.raw",
      "--out results", "--db-range 10", "--offline x.raw --db-range 5",
  };
  for (const std::string& args : commandLines) {
    const std::string command = "cd '" + folder + "' && ./tavrisk " + args + " >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << args;
    EXPECT_EQ(WEXITSTATUS(status), 2) << args;
    const std::string err = ReadWholeFile(folder + "/err.txt");
    EXPECT_EQ(err.rfind("tavrisk: ", 0), 0u) << args << ": " << err;
    EXPECT_NE(err.find("usage: tavrisk"), std::string::npos) << args << ": " << err;
    EXPECT_EQ(ReadWholeFile(folder + "/out.txt"), "") << args;
    struct stat st;
    EXPECT_NE(stat((folder + "/logs").c_str(), &st), 0) << args;
  }
  // -h is --help: the usage on standard output, code 0.
  const std::string command = "cd '" + folder + "' && ./tavrisk -h >out.txt 2>err.txt";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadWholeFile(folder + "/out.txt").find("-h, --help"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(folder + "/err.txt"), "");
}

// The console's lines reach a pipe as they are logged, not in blocks when
// the program ends; and a pipe whose reader went away (a console piped into
// a program that ended) does not end the program, which runs to its end and
// keeps its log.
TEST(MainTest, ConsoleLinesReachAPipeAtOnceAndAClosedPipeEndsNothing) {
  const std::string folder = PrepareProgramFolder();
  const std::string first = "cd '" + folder +
                            "' && bash -c './tavrisk --simulate --run-seconds 8 2>/dev/null | "
                            "{ read -r -t 4 line && echo \"$line\" > first.txt; cat > /dev/null; }'";
  ASSERT_EQ(std::system(first.c_str()), 0);
  EXPECT_NE(ReadWholeFile(folder + "/first.txt").find("log file: "), std::string::npos);

  const std::string closed = "cd '" + folder +
                             "' && bash -c './tavrisk --simulate --run-seconds 3 2>/dev/null | head -n 1 > /dev/null; "
                             "echo ${PIPESTATUS[0]} > status.txt'";
  ASSERT_EQ(std::system(closed.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(folder + "/status.txt"), "0\n");
  ProgramRun probe;
  probe.folder = folder;
  const std::vector<std::string> lines = LogMessages(ReadRunLog(probe));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Tavrisk end", 0), 0u) << lines.back();
}

// A video file that cannot be read ends the run at once with exit code 1 and
// a line that names the path and the reason, before the live program starts.
TEST(MainTest, AnUnreadableVideoFileIsAnErrorAtStart) {
  const std::string folder = MakeTempFolder("video_file");
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {{folder + "/no_such.mp4", "No such file or directory"},
                        {folder, "not a regular file"}};
  for (const Case& c : cases) {
    ProgramRun run = RunTavrisk({"--camera", "video:" + c.path, "--run-seconds", "5"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "video file: cannot open " + c.path + " (" + c.reason + ")"),
              lines.end())
        << run.output;
    EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("Tavrisk start", 0) == 0; }),
              lines.end());
  }
}

// Without the array (none here) the log says once how to see the program
// work without hardware.
TEST(MainTest, WithoutTheArrayAHintSaysWhatRunsWithoutHardware) {
  ProgramRun run = RunTavrisk({"--run-seconds", "0.5"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "no UMA-16 found: --simulate runs the virtual scene, --camera webcam uses a webcam"),
            1)
      << run.output;
  // The virtual array is an array: no hint.
  ProgramRun simulated = RunTavrisk({"--simulate", "--run-seconds", "0.5"});
  const std::string log = ReadRunLog(simulated);
  EXPECT_EQ(log.find("no UMA-16 found"), std::string::npos) << log;
}

// The beamformer starts with the map method of --method and its settings.
// The files of a save that a power cut or a kill ended stay under their
// partial_ names: the next start names them once, and a batch over the
// recordings folder does not take them for recordings.
TEST(MainTest, PartialFilesOfAnEarlierRunAreNamedAtStartAndNotAnalysed) {
  const std::string folder = PrepareProgramFolder();
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "/logs' '" + folder + "/recordings'").c_str()), 0);
  for (const char* name : {"recordings/partial_Tavrisk_20240105_090307_16ch.wav",
                           "recordings/partial_Tavrisk_20240105_090307.wav", "logs/partial_offline_20240105.mp4"}) {
    std::ofstream(folder + "/" + name) << "cut short";
  }
  std::ofstream(folder + "/recordings/Tavrisk_20240105_080000.wav") << "a recording";
  ProgramRun run = RunTavriskIn(folder, {"--run-seconds", "0.3"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  const std::string says = "partial files left unfinished in ";
  ASSERT_GE(Find(lines, says + folder + "/logs"), 0) << ReadRunLog(run);
  EXPECT_EQ(lines[static_cast<std::size_t>(Find(lines, says + folder + "/logs"))],
            says + folder + "/logs (not recordings): partial_offline_20240105.mp4");
  ASSERT_GE(Find(lines, says + folder + "/recordings"), 0) << ReadRunLog(run);
  EXPECT_EQ(lines[static_cast<std::size_t>(Find(lines, says + folder + "/recordings"))],
            says + folder + "/recordings (not recordings): partial_Tavrisk_20240105_090307.wav, "
                            "partial_Tavrisk_20240105_090307_16ch.wav");
  EXPECT_EQ(Find(lines, says, Find(lines, says + folder + "/recordings") + 1), -1);

  // A batch over the folder: the one recording, not the partial files.
  const std::string batch = MakeTempFolder("main_partial_batch");
  for (const char* name : {"partial_Tavrisk_1_16ch.wav", "partial_2.raw"}) {
    std::ofstream(batch + "/" + name) << "cut short";
  }
  std::ofstream(batch + "/3.raw") << std::string(64, '\0');
  run = RunTavriskIn(folder, {"--offline", batch});
  EXPECT_NE(ReadRunLog(run).find("offline batch: 1 files, 0 analysed, 1 failed"), std::string::npos)
      << ReadRunLog(run);
}

// A camera that is there but refuses the shutter is not a missing camera:
// the log says what it refused.
TEST(MainTest, ARefusedShutterIsSaidAsSuch) {
  ProgramRun run = RunTavrisk({"--simulate", "--shutter", "500", "--run-seconds", "0.5"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  const int said = Find(lines, "PUC_SetFramerateShutter(1000, 500): -2");
  ASSERT_GE(said, 0) << ReadRunLog(run);
  ASSERT_LT(static_cast<std::size_t>(said + 1), lines.size());
  EXPECT_EQ(lines[static_cast<std::size_t>(said + 1)], "GbE-2 refused shutter 500 (code -2)");
}

TEST(MainTest, MapMethodAtStart) {
  ProgramRun run = RunTavrisk({"--method", "functional", "--average", "0.5", "--exponent", "8", "--run-seconds", "0.5"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "srp: map method functional 0.50 s nu 8"), lines.end())
      << run.output;
}

// The beamformer starts with the band of --band.
TEST(MainTest, BandAtStart) {
  ProgramRun run = RunTavrisk({"--band", "3000-8000", "--run-seconds", "0.5"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  const std::string want = "srp: 48000 Hz, 214 frequency bins (3000 - 8000 Hz), 40 x 30 directions";
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << run.output;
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
  std::vector<std::string> lines = StampedMessages(run.output);
  ASSERT_EQ(lines.size(), 3u) << run.output;
  EXPECT_EQ(lines[0].rfind("log file: " + run.folder + "/logs/", 0), 0u) << lines[0];
  // The console says why there is no log file.
  const std::string tried = lines[0].substr(std::string("log file: ").size());
  EXPECT_EQ(lines[1], "log file not created: " + tried +
                          " (Not a directory), the log goes on in the console only");
  EXPECT_EQ(lines[2], "offline: cannot open " + folder + "/missing.raw: No such file or directory");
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

// Installed 600 bytes deep, the program still puts its logs beside itself,
// not into a parent folder of a cut path.
TEST(MainTest, DeepInstallKeepsItsLogsBesideTheProgram) {
  const std::string base = PrepareProgramFolder();
  std::string deep = base;
  while (deep.size() < 600) deep += "/a_rather_long_folder_name_for_a_deep_install";
  const std::string copy = "mkdir -p '" + deep + "' && cp '" + base + "/tavrisk' '" + deep + "/tavrisk'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  ProgramRun run = RunTavriskIn(deep, {"--offline", deep + "/missing.raw"});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  ASSERT_EQ(lines.size(), 2u) << run.output;
  EXPECT_EQ(lines[0].rfind("log file: " + deep + "/logs/", 0), 0u) << lines[0];
}

// Without a display nothing waits for keys: the loop runs at the camera's
// live picture rate of 30 a second, not as fast as it can.
TEST(MainTest, WithoutAWindowTheLoopRunsAtThePictureRate) {
  ProgramRun run = RunTavrisk({"--simulate", "--run-seconds", "3"}, 120.0, {"DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  double perSecond = -1.0;
  long turns = 0;
  for (const std::string& l : lines) {
    if (std::sscanf(l.c_str(), "live loop: %ld turns (%lf per second)", &turns, &perSecond) == 2) break;
  }
  ASSERT_GT(turns, 0) << run.output;
  EXPECT_LE(perSecond, 31.0) << run.output;
  EXPECT_LE(turns, 3 * 31) << run.output;
}

}  // namespace
