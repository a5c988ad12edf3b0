// The real program under faults of the files it writes: a full disk under
// the recordings and the logs (a small tmpfs mounted by the test, which
// needs root), real signals during a save, parallel runs whose files are
// named to the same second, and an automatic save test whose save cannot
// succeed. After each, no file under a final name is incomplete and the log
// says what happened.
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "app/live_loop.h"
#include "replay/replay_view.h"

#include "support/program_run.h"
#include "support/sanitizers.h"
#include "support/x_display.h"

namespace {

using Strings = std::vector<std::string>;



// The names (not paths) of the files in folder, "." and ".." left out.
Strings FilesIn(const std::string& folder, const std::string& prefix = "") {
  Strings names;
  for (const std::string& path : ListFiles(folder, prefix, "")) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// The log lines of one log file, time stamps removed.
Strings LogOf(const std::string& path) { return LogMessages(ReadWholeFile(path)); }

// Frames of the first video stream, counted by decoding; -1 when ffprobe
// finds no readable stream.
int DecodedFrames(const std::string& path) {
  const std::string out = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of default=nw=1:nk=1 '" + path + "' 2>&1");
  char* end = nullptr;
  const long n = std::strtol(out.c_str(), &end, 10);
  return end != out.c_str() && (*end == '\n' || *end == '\0') ? static_cast<int>(n) : -1;
}

// Whether the status line of a replay screenshot reads `status` rather than
// `other`: the band of the status line against the same band of replay
// canvases composed with each text.
::testing::AssertionResult ShowsStatus(const cv::Mat& shot, const std::string& status,
                                       const std::string& other) {
  Clip clip;
  clip.waveMin.assign(800, 0.0f);
  clip.waveMax.assign(800, 0.0f);
  clip.map = cv::Mat::zeros(30, 40, CV_32FC1);
  const cv::Mat picture(600, 800, CV_8UC1, cv::Scalar(0));
  const cv::Rect band(0, 706, 800, 30);
  double distance[2];
  const std::string texts[2] = {status, other};
  for (int i = 0; i < 2; ++i) {
    cv::Mat canvas(760, 800, CV_8UC3);
    ComposeReplay(canvas, picture, clip, 0.0, "title", texts[i], kReplayHelp, false);
    cv::Mat diff;
    cv::absdiff(shot(band), canvas(band), diff);
    const cv::Scalar m = cv::mean(diff);
    distance[i] = (m[0] + m[1] + m[2]) / 3.0;
  }
  if (distance[0] < 0.5 && distance[1] > 2.0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "mean difference " << distance[0] << " from \"" << status
                                       << "\", " << distance[1] << " from \"" << other << "\"";
}

std::string WriteRecording(const std::string& folder);

class WrittenFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = StartXDisplay(true);
    ASSERT_FALSE(display_.name.empty()) << "Xvfb did not start";
    folder_ = PrepareProgramFolder();
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    StopXDisplay(display_);
  }

  // Mounts a tmpfs of `bytes` at folder_/name (made first). Skips the test
  // where mounting is not allowed (not root).
  bool Mount(const std::string& name, long bytes, bool readOnly = false) {
    const std::string path = folder_ + "/" + name;
    mkdir(path.c_str(), 0777);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (mount("tmpfs", path.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) != 0) {
      return false;
    }
    mounts_.push_back(path);
    return true;
  }

  // The display, and under the sanitizers their suppressions of the
  // libraries' own leaks and races.
  Strings Environment() const {
    Strings env = display_.Environment();
    if (kSanitized) {
      env.push_back(std::string("LSAN_OPTIONS=suppressions=") + TAVRISK_SOURCE_DIR + "/tests/lsan.supp");
      env.push_back(std::string("TSAN_OPTIONS=suppressions=") + TAVRISK_SOURCE_DIR + "/tests/tsan.supp");
    }
    return env;
  }
  int Start(const Strings& args) { return StartTavriskIn(folder_, args, Environment()); }
  Strings Log() {
    ProgramRun probe;
    probe.folder = folder_;
    return LogMessages(ReadRunLog(probe));
  }
  std::string RawLog() {
    ProgramRun probe;
    probe.folder = folder_;
    return ReadRunLog(probe);
  }
  // Waits until the log holds a line starting with prefix; its index or -1.
  int WaitForLine(const std::string& prefix, double seconds, int from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      const int i = Find(Log(), prefix, from);
      if (i >= 0) return i;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  // Expects the prefixes in this order in lines (others in between).
  void ExpectInOrder(const Strings& lines, const Strings& prefixes) {
    int at = 0;
    for (const std::string& p : prefixes) {
      const int i = Find(lines, p, at);
      ASSERT_GE(i, 0) << "missing after line " << at << ": " << p << "\n" << RawLog();
      at = i + 1;
    }
  }
  double Timeout(double seconds) const { return kSanitized ? 4 * seconds : seconds; }

  XDisplay display_;
  std::string folder_;
  Strings mounts_;
};

TEST_F(WrittenFilesE2E, AFullDiskFailsTheSaveAndSaysSo) {
  // 6 MB hold the WAV, the 16-channel WAV (about 3.3 MB) and part of the
  // video (about 11 MB), not all of it.
  if (!Mount("recordings", 6 << 20)) GTEST_SKIP() << "mounting a tmpfs needs root";
  ProgramRun run = WaitTavrisk(folder_, Start({"--simulate", "--auto-save-test", "--run-seconds", "120"}),
                               Timeout(120.0));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  const Strings lines = Log();
  ExpectInOrder(lines, {"save: start (", "save failed: ", "automatic save test failed: save failed: ",
                        "screenshot: ", "stopping", "Tavrisk end"});
  EXPECT_EQ(Find(lines, "saved "), -1) << RawLog();
  // Nothing is left in the recordings: neither a final name nor a partial file.
  EXPECT_EQ(FilesIn(folder_ + "/recordings"), Strings{});

  // The window's status line says it where a good save says "saved:"; the
  // screenshot is kept for a look.
  const int shot = Find(lines, "screenshot: ");
  ASSERT_GE(shot, 0);
  const std::string shotPath = lines[shot].substr(std::string("screenshot: ").size());
  cv::Mat picture = cv::imread(shotPath);
  ASSERT_FALSE(picture.empty()) << shotPath;
  // The trigger watches on during the replay: the status line counts the
  // scene's knocks that came before the screenshot.
  const int replay = Find(lines, "replay: sound at sample ");
  const int sounds = replay < 0 ? 0 : CountStarting(lines, "sound detected: ", replay, shot);
  std::string failure = lines[Find(lines, "save failed: ")];
  if (sounds > 0) failure += "   " + std::to_string(sounds) + (sounds == 1 ? " new sound" : " new sounds");
  EXPECT_TRUE(ShowsStatus(picture, failure, "saved: " + folder_ + "/recordings/Tavrisk_x.mp4"));
}

TEST_F(WrittenFilesE2E, AFullLogDiskIsReportedAndTheLogStaysWhole) {
  // A full disk: the log file can be created (that takes no data page), but
  // not one byte of it written.
  if (!Mount("logs", 16 * 4096)) GTEST_SKIP() << "mounting a tmpfs needs root";
  {
    std::ofstream filler(folder_ + "/logs/filler", std::ios::binary);
    filler << std::string(16 * 4096, 'x');
  }
  ProgramRun run = WaitTavrisk(folder_, Start({"--run-seconds", "3"}), Timeout(60.0));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  const Strings console = StampedMessages(run.output);
  const int broken = Find(console, "log file not written: ");
  ASSERT_GE(broken, 0) << run.output;
  EXPECT_NE(console[broken].find("(No space left on device)"), std::string::npos) << console[broken];
  const int shot = Find(console, "screenshot not written: ");
  ASSERT_GE(shot, 0) << run.output;
  EXPECT_NE(console[shot].find("(No space left on device)"), std::string::npos) << console[shot];
  EXPECT_EQ(Find(console, "screenshot (run-seconds): "), -1);
  EXPECT_EQ(console.back(), "Tavrisk end");
  // Whatever reached the log on disk is whole lines, each one of the
  // console's.
  const std::string text = RawLog();
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n');
  }
  const Strings kept = LogMessages(text);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i], console[i]) << i;
  }
  EXPECT_EQ(FilesIn(folder_ + "/logs", "shot_"), Strings{});
}

TEST_F(WrittenFilesE2E, AnOfflinePictureOnAFullDiskIsNotCalledSaved) {
  if (!Mount("logs", 16 * 4096)) GTEST_SKIP() << "mounting a tmpfs needs root";
  {
    std::ofstream filler(folder_ + "/logs/filler", std::ios::binary);
    filler << std::string(16 * 4096, 'x');
  }
  ProgramRun run = RunTavriskIn(folder_, {"--offline", WriteRecording(folder_)}, Timeout(60.0));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1);
  const Strings console = StampedMessages(run.output);
  ASSERT_FALSE(console.empty());
  const std::string& summary = console.back();
  EXPECT_EQ(summary.find(", saved "), std::string::npos) << summary;
  const std::size_t at = summary.find(", picture not written: " + folder_ + "/logs/click_map.png");
  ASSERT_NE(at, std::string::npos) << run.output;
  EXPECT_NE(summary.find("(No space left on device)", at), std::string::npos) << summary;
  EXPECT_EQ(FilesIn(folder_ + "/logs", "click_map"), Strings{});
}

// A stop request during a save: one signal lets the save finish, as Q does;
// a second ends the program at once and leaves no final name incomplete.
TEST_F(WrittenFilesE2E, SignalsDuringASave) {
  struct Case {
    int signal;
    int count;
  };
  for (const Case c : {Case{SIGTERM, 1}, Case{SIGINT, 1}, Case{SIGHUP, 1}, Case{SIGINT, 2}}) {
    const std::string name = c.signal == SIGTERM ? "SIGTERM" : c.signal == SIGHUP ? "SIGHUP" : "SIGINT";
    SCOPED_TRACE(name + " x" + std::to_string(c.count));
    folder_ = PrepareProgramFolder();
    const int pid = Start({"--simulate", "--auto-save-test", "--run-seconds", "120"});
    ASSERT_GE(WaitForLine("save: start (", Timeout(60.0)), 0) << RawLog();
    kill(pid, c.signal);
    ASSERT_GE(WaitForLine("stop requested by " + name, Timeout(10.0)), 0) << RawLog();
    if (c.count == 2) kill(pid, c.signal);
    ProgramRun run = WaitTavrisk(folder_, pid, Timeout(120.0));
    ASSERT_FALSE(run.timedOut);
    const Strings lines = Log();
    const Strings videos = ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4");
    Strings wavs = ListFiles(folder_ + "/recordings", "Tavrisk_", ".wav");
    // The mono WAV; the 16-channel one goes with it.
    const Strings wavs16 = ListFiles(folder_ + "/recordings", "Tavrisk_", "_16ch.wav");
    wavs.erase(std::remove_if(wavs.begin(), wavs.end(),
                              [](const std::string& w) { return w.size() > 9 && w.compare(w.size() - 9, 9, "_16ch.wav") == 0; }),
               wavs.end());
    if (c.count == 1) {
      EXPECT_EQ(run.exitCode, 0) << run.output;
      ExpectInOrder(lines, {"save: start (", "stop requested by " + name, "stopping",
                            "waiting for saving to finish ...", "saved ", "Tavrisk end"});
      const std::string start = lines[Find(lines, "save: start (")];
      const int frames = std::atoi(start.c_str() + std::string("save: start (").size());
      ASSERT_EQ(videos.size(), 1u);
      EXPECT_EQ(wavs.size(), 1u);
      EXPECT_EQ(wavs16.size(), 1u);
      EXPECT_EQ(DecodedFrames(videos[0]), frames);
    } else {
      EXPECT_EQ(run.signal, c.signal) << run.output;
      ExpectInOrder(lines, {"stop requested by " + name, "second stop request (" + name +
                                                             "): stopping at once"});
      EXPECT_EQ(Find(lines, "saved "), -1);
      // Cut short, the save never got its final names.
      EXPECT_EQ(videos, Strings{});
      EXPECT_EQ(wavs, Strings{});
      EXPECT_EQ(wavs16, Strings{});
    }
  }
}

// A raw 16-channel float file with one loud click in noise.
std::string WriteRecording(const std::string& folder) {
  const std::string path = folder + "/click.raw";
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> samples(8192 * 16);
  for (float& s : samples) s = noise(random);
  for (int k = 0; k < 16; ++k) samples[4000 * 16 + static_cast<std::size_t>(k)] = 0.8f;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return path;
}

// Starts `count` copies of the program at once in folder_ and waits for all.
std::vector<ProgramRun> RunTogether(const std::string& folder, int count, const Strings& args,
                                    const Strings& env, double timeout) {
  std::vector<int> pids;
  for (int i = 0; i < count; ++i) pids.push_back(StartTavriskIn(folder, args, env));
  std::vector<ProgramRun> runs;
  for (int pid : pids) runs.push_back(WaitTavrisk(folder, pid, timeout));
  return runs;
}

// Whether any name carries a "_2" suffix: two runs met on one stamp.
bool AnyClash(const Strings& names) {
  for (const std::string& n : names) {
    if (n.find("_2.") != std::string::npos) return true;
  }
  return false;
}

TEST_F(WrittenFilesE2E, ParallelOfflineRunsKeepEveryLogAndPicture) {
  const std::string input = WriteRecording(folder_);
  constexpr int kRuns = 6;
  const std::vector<ProgramRun> runs =
      RunTogether(folder_, kRuns, {"--offline", input}, Environment(), Timeout(60.0));
  for (const ProgramRun& run : runs) {
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.output;
  }
  const Strings logs = ListFiles(folder_ + "/logs", "", ".log");
  const Strings pictures = FilesIn(folder_ + "/logs", "click_map");
  ASSERT_EQ(logs.size(), static_cast<std::size_t>(kRuns));
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kRuns));
  EXPECT_TRUE(AnyClash(pictures)) << "no two runs met on one name";
  // Each log is one run's alone, and names its own picture, which is whole.
  std::set<std::string> named;
  for (const std::string& log : logs) {
    // A run that starts while another writes the same picture name sees
    // that one's partial_ file and names it at its start: a line of its own
    // start, not another run's.
    Strings lines;
    for (const std::string& line : LogOf(log)) {
      if (line.rfind("partial files left unfinished in ", 0) != 0) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u) << ReadWholeFile(log);
    EXPECT_EQ(lines[0], "log file: " + log);
    EXPECT_EQ(lines[1].rfind("srp: ", 0), 0u) << lines[1];
    const std::size_t at = lines[2].find(", saved ");
    ASSERT_NE(at, std::string::npos) << lines[2];
    const std::string picture = lines[2].substr(at + std::string(", saved ").size());
    named.insert(picture);
    EXPECT_FALSE(cv::imread(picture).empty()) << picture;
  }
  EXPECT_EQ(named.size(), static_cast<std::size_t>(kRuns));
}

TEST_F(WrittenFilesE2E, TwoLiveRunsStartedTogetherKeepBothLogs) {
  const std::vector<ProgramRun> runs = RunTogether(
      folder_, 2, {"--run-seconds", "2"}, Environment(), Timeout(60.0));
  for (const ProgramRun& run : runs) {
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.output;
  }
  const Strings logs = ListFiles(folder_ + "/logs", "", ".log");
  ASSERT_EQ(logs.size(), 2u);
  std::set<std::string> shots;
  for (const std::string& log : logs) {
    const Strings lines = LogOf(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "log file: " + log);
    EXPECT_EQ(lines.back(), "Tavrisk end");
    const int shot = Find(lines, "screenshot (run-seconds): ");
    ASSERT_GE(shot, 0) << ReadWholeFile(log);
    shots.insert(lines[shot].substr(std::string("screenshot (run-seconds): ").size()));
  }
  EXPECT_EQ(shots.size(), 2u);
  for (const std::string& shot : shots) EXPECT_FALSE(cv::imread(shot).empty()) << shot;
}

// The automatic save test cannot pass when its save writes nothing: it ends
// by itself (no run time given), says so and exits with 1.
TEST_F(WrittenFilesE2E, AnAutomaticSaveTestThatCannotSaveFails) {
  struct Case {
    const char* name;
    Strings args;
    bool readOnlyRecordings;
    const char* reason;
  };
  const Case cases[] = {
      {"read-only recordings", {"--simulate", "--auto-save-test"}, true,
       "automatic save test failed: save failed: cannot create "},
      {"no camera", {"--simulate", "--auto-save-test", "--shutter", "0"}, false,
       "automatic save test failed: the save wrote no frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder_ = PrepareProgramFolder();
    if (c.readOnlyRecordings && !Mount("recordings", 1 << 20, true)) {
      GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    ProgramRun run = WaitTavrisk(folder_, Start(c.args), Timeout(90.0));
    ASSERT_FALSE(run.timedOut) << RawLog();
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const Strings lines = Log();
    ExpectInOrder(lines, {"save: start (", c.reason, "Tavrisk end"});
    if (c.readOnlyRecordings) continue;
    // Without a camera the save is the sound alone: its WAV files and side
    // file, and no video without a picture.
    EXPECT_EQ(ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4"), Strings{});
    EXPECT_EQ(ListFiles(folder_ + "/recordings", "Tavrisk_", ".avi"), Strings{});
    EXPECT_EQ(ListFiles(folder_ + "/recordings", "Tavrisk_", "_16ch.wav").size(), 1u);
    EXPECT_EQ(ListFiles(folder_ + "/recordings", "Tavrisk_", ".json").size(), 1u);
    const int saved = Find(lines, "saved ");
    ASSERT_GE(saved, 0) << RawLog();
    EXPECT_NE(lines[static_cast<std::size_t>(saved)].find("(no camera picture: sound only, no video)"),
              std::string::npos);
  }
}

TEST_F(WrittenFilesE2E, AnAutomaticSaveTestCutShortByItsRunTimeFails) {
  ProgramRun run =
      WaitTavrisk(folder_, Start({"--simulate", "--auto-save-test", "--run-seconds", "4"}), Timeout(60.0));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  ExpectInOrder(Log(), {"screenshot (run-seconds): ",
                        "automatic save test failed: not finished within the run time", "Tavrisk end"});
}

}  // namespace
