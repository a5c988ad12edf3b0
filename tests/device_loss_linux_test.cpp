// Devices that stop delivering in the middle of a run: the UMA-16 through the
// real ALSA backend of the real program, on the test plugin's device that is
// unplugged or stalls (tests/alsa/pcm_tavrisk_fault.c); the GbE-2 through the
// live loop with a scripted camera table whose transfer thread stops calling
// back for a while.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/live_loop.h"
#include "app/live_view.h"
#include "app/options.h"
#include "diag/log.h"
#include "support/program_run.h"
#include "support/scripted_puc.h"
#include "support/stdout_capture.h"

namespace {

// Index of the first message at or after `from` that starts with prefix;
// -1 when there is none.

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(prefix, 0) == 0;
  }));
}

// An ALSA configuration holding one device of the test plugin, named like
// the array, failing as mode says after faultFrames frames.
std::string FaultConfig(const std::string& folder, const std::string& mode, long faultFrames,
                        long skipFrames) {
  const std::string path = folder + "/asound.conf";
  std::ofstream out(path);
  out << "<" << snd_config_topdir() << "/alsa.conf>\n"
      << "pcm_type.tavrisk_fault { lib \"" << TAVRISK_ALSA_FAULT_PLUGIN << "\" }\n"
      << "pcm.uma16test {\n  type tavrisk_fault\n  mode \"" << mode << "\"\n  fault_frames "
      << faultFrames << "\n  skip_frames " << skipFrames
      << "\n  hint { show on description \"UMA16 test array\" }\n}\n";
  return path;
}

// The real program on the plugin's device, without a window (no display).
// The device's slow ramp holds little sound in the map's band: the lowest
// threshold makes every live block draw the map and log its peak.
ProgramRun RunOnFaultDevice(const std::string& mode, long faultFrames, long skipFrames,
                            const char* seconds) {
  const std::string folder = PrepareProgramFolder();
  const std::string config = FaultConfig(folder, mode, faultFrames, skipFrames);
  return RunTavriskIn(folder, {"--run-seconds", seconds, "--threshold", "-240"}, 60.0,
                      {"ALSA_CONFIG_PATH=" + config, "DISPLAY=", "WAYLAND_DISPLAY="});
}

// True when the text row of a picture message (baseline y) holds the
// message colour between x 220 and 600.
bool MessageAt(const cv::Mat& canvas, int baseline) {
  cv::Mat row = canvas(cv::Rect(220, baseline - 22, 380, 26));
  for (int y = 0; y < row.rows; ++y) {
    for (int x = 0; x < row.cols; ++x) {
      if (row.at<cv::Vec3b>(y, x) == cv::Vec3b(180, 180, 180)) return true;
    }
  }
  return false;
}

TEST(AudioLossTest, UnpluggedArrayIsSaidOnceAndNoStaleMapIsLogged) {
  // The device is gone after 3 s of frames (time for the map to be drawn
  // first, also in the slow sanitizer builds).
  ProgramRun run = RunOnFaultDevice("unplug", 144000, 0, "6");
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  ASSERT_GE(Find(lines, "audio: UMA16 test array"), 0) << run.output;
  // While the device delivered, its loud ramp drew the map.
  const int stopped = Find(lines, "UMA-16 stopped delivering");
  ASSERT_GE(stopped, 0) << run.output;
  EXPECT_GE(Find(lines, "level "), 0) << run.output;
  EXPECT_LT(Find(lines, "level "), stopped);
  EXPECT_EQ(Count(lines, "UMA-16 stopped delivering"), 1) << run.output;
  EXPECT_EQ(Find(lines, "level ", stopped), -1) << "a peak line from stale audio\n" << run.output;
  EXPECT_EQ(Find(lines, "UMA-16 delivering again"), -1) << run.output;

  // The last picture says it, with an empty meter.
  const int shotLine = Find(lines, "screenshot (run-seconds): ");
  ASSERT_GE(shotLine, stopped);
  cv::Mat shot = cv::imread(lines[shotLine].substr(std::string("screenshot (run-seconds): ").size()));
  ASSERT_EQ(shot.size(), cv::Size(800, 760));
  EXPECT_TRUE(MessageAt(shot, 340));
  EXPECT_EQ(shot.at<cv::Vec3b>(722, 12), cv::Vec3b(60, 60, 60)) << "meter bar not empty";
}

TEST(AudioLossTest, StalledArrayIsSaidAndItsReturnToo) {
  // After 3 s of frames nothing for 1.5 s, then an overrun and frames again.
  ProgramRun run = RunOnFaultDevice("stall", 144000, 72000, "7.5");
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  const int stopped = Find(lines, "UMA-16 stopped delivering");
  ASSERT_GE(stopped, 0) << run.output;
  const int again = Find(lines, "UMA-16 delivering again", stopped);
  ASSERT_GE(again, 0) << run.output;
  EXPECT_EQ(Count(lines, "UMA-16 stopped delivering"), 1) << run.output;
  // The overrun that the stall left is told once, as the stream restarts.
  const int overrun = Find(lines, "audio: overrun at t = ", stopped);
  ASSERT_GE(overrun, 0) << run.output;
  EXPECT_LT(overrun, again) << run.output;
  EXPECT_EQ(Count(lines, "audio: overrun "), 1) << run.output;
  const std::string told = " s (1 so far), the stream restarted";
  EXPECT_TRUE(lines[overrun].size() > told.size() &&
              lines[overrun].compare(lines[overrun].size() - told.size(), told.size(), told) == 0)
      << lines[overrun];
  EXPECT_LT(Find(lines, "level "), stopped) << run.output;
  for (int i = stopped; i < again; ++i) EXPECT_NE(lines[i].rfind("level ", 0), 0u) << lines[i];
  // Live again: the map and its peak line return.
  EXPECT_GE(Find(lines, "level ", again), 0) << run.output;
}

// The live view of a stalled device: the last picture dimmed with the
// message, and no map from stale audio even above the threshold.
TEST(DeviceLossViewTest, StoppedDevicesAreShownAsStopped) {
  cv::Mat map = cv::Mat::zeros(30, 40, CV_32FC1);
  map.at<float>(10, 10) = 1.0f;
  std::vector<float> low(200, 0.0f), high(200, 0.0f);
  struct Case {
    bool audioStopped, cameraStopped;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    LiveViewState s;
    s.audioOk = true;
    s.cameraOk = true;
    s.audioStopped = c.audioStopped;
    s.cameraStopped = c.cameraStopped;
    s.level = -30.0;
    s.threshold = -55.0;
    cv::Mat canvas(760, 800, CV_8UC3, cv::Scalar(200, 200, 200));
    const bool drawn = DrawLiveView(canvas, s, map, low, high);
    const std::string name = std::to_string(c.audioStopped) + std::to_string(c.cameraStopped);
    EXPECT_EQ(drawn, !c.audioStopped) << name;
    EXPECT_EQ(MessageAt(canvas, 340), c.audioStopped) << name;
    EXPECT_EQ(MessageAt(canvas, 300), c.cameraStopped) << name;
    // A corner far from the map's peak and from every text.
    const cv::Vec3b corner = canvas.at<cv::Vec3b>(590, 790);
    if (c.cameraStopped) {
      EXPECT_EQ(corner, cv::Vec3b(80, 80, 80)) << name;
    } else if (!drawn) {
      EXPECT_EQ(corner, cv::Vec3b(200, 200, 200)) << name;
    }
  }
}

// The camera's transfer thread stops calling back for 1.5 s after the first
// second of frames, then goes on. A run that ends inside the pause ends on
// the dimmed last picture with the message; a longer one sees the camera
// come back. Each change is logged once.
TEST(CameraLossTest, CameraThatStopsCallingBackIsSaidAndItsReturnToo) {
  struct Case {
    double runSeconds;
    bool comesBack;
  };
  for (Case c : {Case{2.0, false}, Case{4.0, true}}) {
    ResetScriptedPuc();
    PucScript& script = TheScript();
    script.threadFrames = 5000;
    script.threadPeriod = 0.001;
    script.threadPauseAfter = 1000;
    script.threadPauseSeconds = 1.5;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The array is the plugin's silent device: it opens and starts, and
    // never delivers a frame.
    setenv("ALSA_CONFIG_PATH", FaultConfig(MakeTempFolder("camera_loss"), "silent", 0, 0).c_str(), 1);
    LogOpen();
    StdoutCapture output;
    cv::Mat last;
    {
      TheOptions = Options();
      TheOptions.runSeconds = c.runSeconds;
      LiveLoop live;
      live.pucLibrary = &ScriptedPucLibrary();
      live.Run();
      last = live.canvas.clone();  // as the run-seconds screenshot shows it
    }
    const std::vector<std::string> lines = output.LogMessages();
    output.Stop();
    LogClose();
    ResetScriptedPuc();
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    ASSERT_GE(Find(lines, "PUC_BeginXferData: 0"), 0) << all;
    const int stopped = Find(lines, "GbE-2 stopped delivering");
    ASSERT_GE(stopped, 0) << all;
    EXPECT_EQ(Count(lines, "GbE-2 stopped delivering"), 1) << all;
    EXPECT_EQ(Count(lines, "GbE-2 delivering again"), c.comesBack ? 1 : 0) << all;
    EXPECT_EQ(Find(lines, "GbE-2 delivering again", stopped) >= 0, c.comesBack) << all;
    EXPECT_GE(Find(lines, "audio: UMA16 test array"), 0) << all;
    EXPECT_EQ(Count(lines, "UMA-16 stopped delivering"), 1) << all;
    EXPECT_EQ(Find(lines, "UMA-16 delivering again"), -1) << all;
    EXPECT_EQ(Find(lines, "level "), -1) << all;
    // The scripted frames' rows run through every grey value: undimmed, the
    // lower picture holds white; dimmed to 40 %, nothing above 102.
    double brightest = 0.0;
    cv::minMaxLoc(last(cv::Rect(0, 400, 800, 200)).reshape(1), nullptr, &brightest);
    EXPECT_EQ(MessageAt(last, 300), !c.comesBack) << c.runSeconds;
    if (c.comesBack) {
      EXPECT_EQ(brightest, 255.0) << c.runSeconds;
    } else {
      EXPECT_LE(brightest, 102.0) << c.runSeconds;
      EXPECT_GT(brightest, 40.0) << "the last picture is still there";
    }
  }
}


// A video file as the camera that becomes unreadable in the middle of the
// run (emptied; it is opened afresh at each loop): the live loop says that
// the video file stopped delivering, once, and shows it in the picture;
// the rest of the program goes on to its end.
TEST(CameraLossTest, VideoFileThatBecomesUnreadableStopsDelivering) {
  const std::string folder = MakeTempFolder("video_loss");
  const std::string video = folder + "/short.avi";
  {
    cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 20.0, cv::Size(320, 240));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 4; ++i) writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(60 * i + 20)));
  }
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("ALSA_CONFIG_PATH", FaultConfig(folder, "silent", 0, 0).c_str(), 1);
  LogOpen();
  StdoutCapture output;
  cv::Mat last;
  {
    std::string problem;
    const std::string source = "video:" + video;
    const char* argv[] = {"tavrisk", "--camera", source.c_str(), "--run-seconds", "4"};
    ASSERT_TRUE(ParseOptions(5, argv, &problem)) << problem;
    // Emptied 2.5 s after the start: after the camera's set-up (which
    // allocates its history, over a second on a busy machine), well before
    // the end.
    std::thread spoiler([&video] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      std::ofstream empty(video, std::ios::binary | std::ios::trunc);
    });
    LiveLoop live;
    live.Run();
    spoiler.join();
    last = live.canvas.clone();
  }
  const std::vector<std::string> lines = output.LogMessages();
  output.Stop();
  LogClose();
  TheOptions = Options();
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  ASSERT_GE(Find(lines, "video file: 320x240, 20 fps, shown at 800x600 grey"), 0) << all;
  EXPECT_EQ(Find(lines, "video file is not available."), -1) << all;
  EXPECT_GE(Find(lines, "video file: no frame, retrying"), 0) << all;
  EXPECT_EQ(Count(lines, "video file stopped delivering"), 1) << all;
  EXPECT_EQ(Find(lines, "video file delivering again"), -1) << all;
  EXPECT_GE(Find(lines, "video file total: received "), 0) << all;
  EXPECT_TRUE(MessageAt(last, 300));
}

}  // namespace
