// S in a replay saves the clip once: a second S while its save runs, or
// after it, says why it saves nothing, and the next clip is saved again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/key_codes.h"
#include "app/live_loop.h"
#include "diag/platform.h"
#include "support/program_run.h"
#include "support/quiet_loop.h"
#include "support/scripted_puc.h"
#include "support/stdout_capture.h"

namespace {

using Strings = std::vector<std::string>;

TEST(SecondSaveTest, OneSavePerClipAndEverySecondSSaysWhy) {
  ResetScriptedPuc();
  LiveLoop loop;
  PrepareQuietLoop(loop);
  Strings log;
  {
    StdoutCapture capture;
    loop.TakeClip(60000);
    ASSERT_TRUE(loop.replayActive);
    loop.HandleKey('s', NowSeconds());
    // Still saving: the job has a WAV and a video to write.
    if (loop.saveState.busy.load()) {
      loop.HandleKey('s', NowSeconds());
      EXPECT_EQ(loop.notice, "a save is running: press S again once it is done");
    }
    loop.saveThread.join();
    loop.HandleKey('s', NowSeconds());
    log = capture.Messages();
  }
  EXPECT_EQ(CountStarting(log, "save: start ("), 1);
  ASSERT_EQ(CountStarting(log, "save: already saved as "), 1);
  EXPECT_EQ(loop.notice, "already saved as " + loop.saveState.resultText);
  EXPECT_NE(loop.saveState.resultText.find("Tavrisk_"), std::string::npos) << loop.saveState.resultText;

  // The next clip is a clip of its own, and S saves it.
  {
    StdoutCapture capture;
    loop.TakeClip(60000);
    loop.HandleKey('s', NowSeconds());
    loop.saveThread.join();
    log = capture.Messages();
  }
  EXPECT_EQ(CountStarting(log, "save: start ("), 1);
  EXPECT_EQ(CountStarting(log, "save: already saved as "), 0);
  loop.camera->Close();
  ResetScriptedPuc();
}

// Leaving or quitting a replay whose clip is not saved says so once; the
// same key again goes on. A clip that is saved, or being saved, goes at once.
TEST(SecondSaveTest, LeavingAnUnsavedClipSaysSoOnce) {
  ResetScriptedPuc();
  LiveLoop loop;
  PrepareQuietLoop(loop);
  struct Case {
    int key;
    bool saveFirst;
    const char* notice;  // "" when the key acts at once
  };
  const Case cases[] = {
      {'n', false, "clip not saved: S saves, N again discards"},
      {kKeyEnter, false, "clip not saved: S saves, N again discards"},
      {'q', false, "clip not saved: S saves, Q again quits"},
      {kKeyEsc, false, "clip not saved: S saves, Q again quits"},
      {'n', true, ""},
      {'q', true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.key)) + (c.saveFirst ? " saved" : ""));
    Strings log;
    {
      StdoutCapture capture;
      loop.stopRequested = false;
      loop.notice.clear();
      loop.TakeClip(60000);
      ASSERT_TRUE(loop.replayActive);
      if (c.saveFirst) loop.HandleKey('s', NowSeconds());
      loop.HandleKey(c.key, NowSeconds());
      const bool held = loop.replayActive && !loop.stopRequested;
      EXPECT_EQ(held, c.notice[0] != '\0');
      EXPECT_EQ(loop.notice, c.notice);
      loop.HandleKey(c.key, NowSeconds());  // again: it goes on
      EXPECT_TRUE(!loop.replayActive || loop.stopRequested);
      if (loop.saveThread.joinable()) loop.saveThread.join();
      log = capture.Messages();
    }
    EXPECT_EQ(CountStarting(log, "clip not saved: "), c.notice[0] != '\0' ? 1 : 0);
  }
  loop.camera->Close();
  ResetScriptedPuc();
}

// Clips taken for the save queue (--save-all) wait their turn, at most four;
// one beyond them is logged as not saved, and every one that waits is saved
// before the loop ends.
TEST(SecondSaveTest, SaveQueueHoldsFourClipsAndSaysWhichAreNotSaved) {
  ResetScriptedPuc();
  LiveLoop loop;
  PrepareQuietLoop(loop);
  Strings log;
  {
    StdoutCapture capture;
    for (int i = 0; i < 6; ++i) loop.TakeClip(60000, false);
    EXPECT_EQ(loop.saveQueue.size(), LiveLoop::kSaveQueueClips);
    EXPECT_FALSE(loop.replayActive);  // nothing to replay: the clips only wait
    loop.FinishSave();
    log = capture.Messages();
  }
  EXPECT_TRUE(loop.saveQueue.empty());
  EXPECT_EQ(CountStarting(log, "save: 4 clips wait for their save already, the clip of the sound at sample "), 2);
  EXPECT_EQ(CountStarting(log, "save: start ("), 4);
  int saved = 0;
  for (const std::string& line : log) {
    if (line.rfind("saved ", 0) != 0) continue;
    ++saved;
    // Sound alone (no camera here): the mono WAV, its 16 channels and side file.
    const std::string wav = line.substr(6, line.find(" (") - 6);
    const std::string base = wav.substr(0, wav.size() - 4);
    for (const char* ending : {".wav", "_16ch.wav", ".json"}) {
      EXPECT_TRUE(PathExists(base + ending)) << base + ending;
      std::remove((base + ending).c_str());
    }
  }
  EXPECT_EQ(saved, 4);
  loop.camera->Close();
  ResetScriptedPuc();
}

}  // namespace
