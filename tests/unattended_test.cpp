// The program watching on its own on the virtual scene, without a window:
// every knock is a sound in the log, also while a replay is on screen, and
// with --save-all every knock's clip is saved, one after another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/sanitizers.h"

namespace {

using Strings = std::vector<std::string>;

const std::vector<std::string> kNoDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};

// The scene knocks on the box at 8, 12 and 16 s, at cell (12, 19). The first
// knock's replay stays on screen (no key leaves it); the trigger watches on.
TEST(UnattendedTest, SoundsDuringAReplayAreLoggedWithTheirCell) {
  ProgramRun run = RunTavrisk({"--simulate", "--run-seconds", "18.5"}, 180.0, kNoDisplay);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Strings lines = LogMessages(ReadRunLog(run));
  EXPECT_EQ(CountStarting(lines, "sound detected: "), 3) << ReadRunLog(run);
  EXPECT_EQ(CountStarting(lines, "replay: sound at sample "), 1) << ReadRunLog(run);
  int placed = 0;
  for (const std::string& l : lines) {
    if (l.rfind("sound at sample ", 0) != 0) continue;
    ++placed;
    EXPECT_NE(l.find(": peak cell (12, 19), pixel (250, 390)"), std::string::npos) << l;
    // The first one is the replayed clip's, placed before its replay starts.
    if (placed > 1) {
      EXPECT_NE(l.find(" during a replay"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(placed, 3) << ReadRunLog(run);
}

// --save-all: three knocks, three complete clips, saved one after another
// while the first one's replay stays on screen.
TEST(UnattendedTest, SaveAllSavesEveryKnocksClip) {
  // Three saves of a thousand frames take minutes under the sanitizers; the
  // queue's threads are theirs in the save tests.
  if (kSanitized) GTEST_SKIP() << "three whole saves are made in the release build";
  ProgramRun run = RunTavrisk({"--simulate", "--save-all", "--run-seconds", "17.5"}, 300.0, kNoDisplay);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Strings lines = LogMessages(ReadRunLog(run));
  EXPECT_EQ(CountStarting(lines, "sound detected: "), 3) << ReadRunLog(run);
  EXPECT_EQ(CountStarting(lines, "save: start ("), 3) << ReadRunLog(run);
  EXPECT_EQ(CountStarting(lines, "saved "), 3) << ReadRunLog(run);
  EXPECT_EQ(CountStarting(lines, "16-channel audio: "), 3) << ReadRunLog(run);
  for (const std::string& l : lines) EXPECT_EQ(l.find("not saved"), std::string::npos) << l;
  const std::string recordings = run.folder + "/recordings";
  const Strings videos = ListFiles(recordings, "Tavrisk_", ".mp4");
  ASSERT_EQ(videos.size(), 3u);
  for (const std::string& video : videos) {
    const std::string base = video.substr(0, video.size() - 4);
    for (const char* ending : {".wav", "_16ch.wav", ".json"}) {
      EXPECT_FALSE(ReadWholeFile(base + ending).empty()) << base + ending;
    }
    const std::string frames = Shell("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                     "stream=nb_read_packets -of csv=p=0 '" + video + "'");
    EXPECT_GE(std::atoi(frames.c_str()), 900) << video << ": " << frames;
  }
  EXPECT_EQ(ListFiles(recordings, "partial_", ""), Strings{});
}

}  // namespace
