// The whole program on the virtual scene, in a real window on a private X
// display: the automatic save test, automatic triggers against the scene's
// truth, every key as a real key press, closing the window, and a run
// without devices.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "sim/scene.h"
#include "sim/scene_sound.h"
#include "support/program_run.h"
#include "support/sanitizers.h"
#include "support/window_grab.h"
#include "support/x_display.h"

namespace {


// Seconds of the day of a log line's time stamp.
double StampSeconds(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1.0;
  return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
}

// Waits until the run's log holds a line containing text (counting from
// line `after`); returns its index, or -1 after the time-out.
int WaitForLine(const std::string& folder, const std::string& text, double seconds, int after = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    ProgramRun probe;
    probe.folder = folder;
    std::vector<std::string> lines = LogMessages(ReadRunLog(probe));
    for (int i = after; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// Index of the first message at or after `from` that starts with prefix.

struct SceneFacts {
  int knockColumn = -1, knockRow = -1;
  double distance = 0.0, firstScene = 0.0, period = 0.0;
};

SceneFacts ParseScene(const std::string& line) {
  SceneFacts f;
  std::smatch m;
  std::regex re(R"(knock at pixel \(\d+, \d+\) = cell \((\d+), (\d+)\), ([0-9.]+) m, first at [0-9.]+ s \(scene ([0-9.]+) s\), then every ([0-9.]+) s)");
  if (std::regex_search(line, m, re)) {
    f.knockColumn = std::stoi(m[1]);
    f.knockRow = std::stoi(m[2]);
    f.distance = std::stod(m[3]);
    f.firstScene = std::stod(m[4]);
    f.period = std::stod(m[5]);
  }
  return f;
}

// The peak pixel of a clip line "replay: sound at sample ... peak pixel (x, y)) ...".
cv::Point ClipPeak(const std::string& line) {
  cv::Point p(-1, -1);
  const std::size_t at = line.find("peak pixel (");
  if (at != std::string::npos) std::sscanf(line.c_str() + at, "peak pixel (%d, %d)", &p.x, &p.y);
  return p;
}

// Pixels of image inside area that are clearly red: the heat map's hot end.
// The camera picture is grey and the source marker orange, so neither counts.
int RedPixels(const cv::Mat& image, const cv::Rect& area) {
  cv::Mat red;
  cv::inRange(image(area), cv::Scalar(0, 0, 170), cv::Scalar(110, 110, 255), red);
  return cv::countNonZero(red);
}

class LiveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = StartXDisplay(true);
    ASSERT_FALSE(display_.name.empty()) << "Xvfb did not start";
    folder_ = PrepareProgramFolder();
  }
  void TearDown() override { StopXDisplay(display_); }

  // Under the sanitizers the desktop libraries' own leaks and races are
  // suppressed (their code is not instrumented).
  int Start(const std::vector<std::string>& args) {
    std::vector<std::string> env = display_.Environment();
    if (kSanitized) {
      env.push_back(std::string("LSAN_OPTIONS=suppressions=") + TAVRISK_SOURCE_DIR + "/tests/lsan.supp");
      env.push_back(std::string("TSAN_OPTIONS=suppressions=") + TAVRISK_SOURCE_DIR + "/tests/tsan.supp");
    }
    return StartTavriskIn(folder_, args, env);
  }
  std::vector<std::string> Log() {
    ProgramRun probe;
    probe.folder = folder_;
    return LogMessages(ReadRunLog(probe));
  }
  std::string RawLog() {
    ProgramRun probe;
    probe.folder = folder_;
    return ReadRunLog(probe);
  }
  std::string Window() { return FindWindow(display_, "acoustic camera", 60.0); }

  XDisplay display_;
  std::string folder_;
};

// The save threads run below normal priority, so under the sanitizers a
// save takes a few minutes. The runs end by themselves once it is done.
const char* const kSaveRunSeconds = kSanitized ? "420" : "120";
constexpr double kSaveWaitSeconds = kSanitized ? 480.0 : 120.0;

TEST_F(LiveE2E, AutomaticSaveTest) {
  ProgramRun run = WaitTavrisk(folder_, Start({"--simulate", "--run-seconds", kSaveRunSeconds, "--auto-save-test"}),
                               kSaveWaitSeconds);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = Log();

  // The lines in this order, others in between.
  const char* const expected[] = {
      "Tavrisk start (shutter=1/1000, threshold -55 dBFS)",
      "simulate: ",
      "audio: ",
      "srp: 48000 Hz, 392 frequency bins (800 - 10000 Hz), 40 x 30 directions",
      "PUC_",
      "replay now (key)",
      "replay: sound at sample ",
      "save: start (",
      "saved ",
      "screenshot: ",
      "stopping",
      "GbE-2 total: received ",
      "Tavrisk end",
  };
  int at = 0;
  for (const char* e : expected) {
    const int i = Find(lines, e, at);
    ASSERT_GE(i, 0) << "missing after line " << at << ": " << e << "\n" << RawLog();
    at = i + 1;
  }
  EXPECT_EQ(lines.back(), "Tavrisk end");
  EXPECT_EQ(Find(lines, "GbE-2 is not available."), -1);

  // The saved files.
  const std::string saveLine = lines[Find(lines, "save: start (")];
  const int frames = std::atoi(saveLine.c_str() + std::string("save: start (").size());
  // About a second of frames; under the sanitizers the callback is too slow
  // for 1,000 a second and the camera drops some.
  EXPECT_GT(frames, kSanitized ? 100 : 900);
  std::vector<std::string> videos = ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4");
  std::vector<std::string> wavs = ListFiles(folder_ + "/recordings", "Tavrisk_", ".wav");
  std::vector<std::string> wavs16 = ListFiles(folder_ + "/recordings", "Tavrisk_", "_16ch.wav");
  std::vector<std::string> sides = ListFiles(folder_ + "/recordings", "Tavrisk_", ".json");
  ASSERT_EQ(videos.size(), 1u);
  ASSERT_EQ(wavs.size(), 2u);
  ASSERT_EQ(wavs16.size(), 1u);
  ASSERT_EQ(sides.size(), 1u);
  const std::string base = videos[0].substr(0, videos[0].size() - 4);
  EXPECT_EQ(wavs16[0], base + "_16ch.wav");
  EXPECT_EQ(sides[0], base + ".json");
  wavs.erase(std::find(wavs.begin(), wavs.end(), wavs16[0]));
  // The save's line as scripts read it, and the 16-channel files on the next.
  const int savedLine = Find(lines, "saved ");
  ASSERT_GE(savedLine + 1, 1);
  ASSERT_LT(static_cast<std::size_t>(savedLine) + 1, lines.size());
  EXPECT_EQ(lines[static_cast<std::size_t>(savedLine)],
            "saved " + videos[0] + " (" + std::to_string(frames) + " frames) and " + base + ".wav");
  EXPECT_EQ(lines[static_cast<std::size_t>(savedLine) + 1],
            "16-channel audio: " + base + "_16ch.wav and " + base + ".json");
  const std::string probe = Shell(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=width,height,r_frame_rate,nb_read_frames -of default=noprint_wrappers=1 '" +
      videos[0] + "'");
  EXPECT_NE(probe.find("width=800"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=760"), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=30/1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(frames)), std::string::npos) << probe;
  std::string wav;
  for (const char* flag : {"-r", "-c", "-b", "-s"}) wav += Shell(std::string("soxi ") + flag + " '" + wavs[0] + "'");
  EXPECT_EQ(wav, "48000\n1\n16\n48000\n");

  // The clip's whole audio window in all 16 channels, as 32-bit float WAV
  // with the extensible format tag, and the settings beside it.
  std::string wav16;
  for (const char* flag : {"-r", "-c", "-b", "-e"}) wav16 += Shell(std::string("soxi ") + flag + " '" + wavs16[0] + "'");
  EXPECT_EQ(wav16, "48000\n16\n32\nFloating Point PCM\n");
  const std::string header = ReadWholeFile(wavs16[0]).substr(0, 22);
  ASSERT_EQ(header.size(), 22u);
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  EXPECT_EQ(static_cast<unsigned char>(header[20]) | static_cast<unsigned char>(header[21]) << 8, 0xFFFE);
  const std::string side = ReadWholeFile(sides[0]);
  for (const char* key : {"\"soundFrame\": ", "\"mapBlockStart\": ", "\"mirror\": false",
                          "\"flip\": false", "\"fieldOfViewDegrees\": [", "\"videoOffsetMs\": 0"}) {
    EXPECT_NE(side.find(key), std::string::npos) << key << "\n" << side;
  }
  // Read back offline, it gives the clip's own level and peak.
  const std::string clipLine = lines[Find(lines, "replay: sound at sample ")];
  const cv::Point clipPeak = ClipPeak(clipLine);
  char clipLevel[32] = "";
  std::sscanf(clipLine.c_str() + clipLine.find(" ("), " (%31[^ ] dBFS", clipLevel);
  ProgramRun offline = RunTavrisk({"--offline", wavs16[0]});
  EXPECT_EQ(offline.exitCode, 0) << offline.output;
  const std::vector<std::string> offlineLines = LogMessages(ReadRunLog(offline));
  const int summary = Find(offlineLines, "offline " + wavs16[0] + ": level ");
  ASSERT_GE(summary, 0) << ReadRunLog(offline);
  char expectedSummary[256];
  std::snprintf(expectedSummary, sizeof expectedSummary, "level %s dBFS, peak cell (%d, %d) = pixel (%d, %d), saved ",
                clipLevel, clipPeak.x / 20, clipPeak.y / 20, clipPeak.x, clipPeak.y);
  EXPECT_NE(offlineLines[summary].find(expectedSummary), std::string::npos)
      << offlineLines[summary] << "\n" << clipLine;

  const std::string shotLine = lines[Find(lines, "screenshot: ")];
  cv::Mat shot = cv::imread(shotLine.substr(std::string("screenshot: ").size()));
  ASSERT_FALSE(shot.empty()) << shotLine;
  EXPECT_EQ(shot.size(), cv::Size(800, 760));
}

TEST_F(LiveE2E, EveryKnockTriggersOnceAndItsClipPointsAtTheBox) {
  if (kSanitized) GTEST_SKIP() << "trigger latency is measured in the release build";
  // Knocks at scene 8, 12 and 16 s.
  const int pid = Start({"--simulate", "--run-seconds", "17.5"});
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  // Back to live after each clip, so that the next knock can trigger; auto
  // replay off after the second, so that the third must not.
  int from = 0;
  for (int clip = 0; clip < 2; ++clip) {
    const int line = WaitForLine(folder_, "replay: sound at sample ", 15.0, from);
    ASSERT_GE(line, 0) << RawLog();
    from = line + 1;
    // The clip is not saved: the first N only says so, the second leaves.
    SendKey(display_, window, "n");
    from = WaitForLine(folder_, "clip not saved: S saves, N again discards", 5.0, from) + 1;
    ASSERT_GT(from, 0) << RawLog();
    SendKey(display_, window, "n");
    ASSERT_GE(WaitForLine(folder_, "replay: next recording (back to live)", 5.0, from), 0);
  }
  SendKey(display_, window, "a");
  ProgramRun run = WaitTavrisk(folder_, pid, 60.0);
  EXPECT_EQ(run.exitCode, 0);

  const std::string raw = RawLog();
  std::vector<std::string> stamped;
  {
    std::stringstream ss(raw);
    std::string l;
    while (std::getline(ss, l)) stamped.push_back(l);
  }
  const std::vector<std::string> lines = LogMessages(raw);
  const int sim = Find(lines, "simulate: ");
  ASSERT_GE(sim, 0);
  const SceneFacts scene = ParseScene(lines[sim]);
  ASSERT_GE(scene.knockColumn, 0) << lines[sim];
  const double sceneStart = StampSeconds(stamped[sim]);

  std::vector<double> detections;
  std::vector<cv::Point> peaks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("sound detected: ", 0) == 0) detections.push_back(StampSeconds(stamped[i]));
    if (lines[i].rfind("replay: sound at sample ", 0) == 0) peaks.push_back(ClipPeak(lines[i]));
  }
  // The third knock came with auto replay off: a sound in the log, placed
  // on the box, but no replay.
  ASSERT_EQ(detections.size(), 3u) << raw;
  const int autoOff = Find(lines, "auto replay 0");
  ASSERT_NE(autoOff, -1);
  const int third = Find(lines, "sound at sample ", autoOff);
  ASSERT_GE(third, 0) << raw;
  EXPECT_NE(lines[third].find("peak cell (" + std::to_string(scene.knockColumn) + ", " +
                              std::to_string(scene.knockRow) + ")"),
            std::string::npos)
      << lines[third];
  EXPECT_NE(lines[third].find("(auto replay off)"), std::string::npos) << lines[third];
  for (std::size_t j = 0; j < detections.size(); ++j) {
    const double arrival = sceneStart + scene.firstScene + j * scene.period + scene.distance / 343.0;
    // Log stamps have millisecond steps; the scene started within the
    // millisecond of its line. Never before the sound arrived; and this
    // knock's detection, not a later block's: how fast is the benchmarks'
    // business, a loaded machine may take a few turns longer.
    EXPECT_GE(detections[j] - arrival, -0.002) << "knock " << j;
    EXPECT_LE(detections[j] - arrival, 0.25) << "knock " << j;
  }
  ASSERT_EQ(peaks.size(), 2u);
  for (const cv::Point& p : peaks) {
    EXPECT_LE(std::abs((p.x - 10) / 20 - scene.knockColumn), 1) << p;
    EXPECT_LE(std::abs((p.y - 10) / 20 - scene.knockRow), 1) << p;
  }
}

TEST_F(LiveE2E, EveryKeyAsARealKeyPress) {
  if (kSanitized) GTEST_SKIP() << "key handling is exercised in the release build";
  const int pid = Start({"--simulate", "--run-seconds", "90"});
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  ASSERT_GE(WaitForLine(folder_, "srp: ", 20.0), 0);

  struct Step {
    const char* key;
    const char* line;  // expected log line (prefix); "" for none
  };
  // Auto replay off first, so that the scene's knocks leave the keys alone;
  // a knock that came before it is replayed: back to live then.
  int from = 0;
  SendKey(display_, window, "a");
  from = WaitForLine(folder_, "auto replay 0", 10.0) + 1;
  ASSERT_GT(from, 0) << RawLog();
  if (Find(Log(), "replay: sound at sample ") >= 0) {
    SendKey(display_, window, "n");  // the first says the clip is not saved
    SendKey(display_, window, "n");
    from = WaitForLine(folder_, "replay: next recording (back to live)", 10.0) + 1;
    ASSERT_GT(from, 0);
  }
  // Live mode (threshold -55, smoothing 0.6).
  const Step live[] = {
      {"m", "mirror 1"},        {"M", "mirror 0"},        {"v", "flip 1"},
      {"V", "flip 0"},          {"plus", "threshold -52"}, {"equal", "threshold -49"},
      {"semicolon", "threshold -46"}, {"minus", "threshold -49"}, {"bracketleft", "smoothing 0.50"},
      {"bracketright", "smoothing 0.60"}, {"A", "auto replay 1"}, {"a", "auto replay 0"},
      {"p", "screenshot: "},    {"s", "screenshot: "},    {"P", "screenshot: "},
      {"space", ""},  // a replay key does nothing live
      {"1", ""},
      {"t", "replay now (key)"},
  };
  for (const Step& s : live) {
    ASSERT_TRUE(SendKey(display_, window, s.key)) << s.key;
    if (*s.line != '\0') {
      const int i = WaitForLine(folder_, s.line, 10.0, from);
      ASSERT_GE(i, 0) << "key " << s.key << " gave no \"" << s.line << "\"\n" << RawLog();
      from = i + 1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  // The clip of T starts the replay.
  ASSERT_GE(WaitForLine(folder_, "replay: sound at sample ", 10.0, from), 0);

  // Full screen through F11, back through F: the window manager resizes it.
  std::string geometry;
  SendKey(display_, window, "F11");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  RunOnDisplay(display_, "xdotool getwindowgeometry " + window, &geometry);
  EXPECT_NE(geometry.find("1600x1200"), std::string::npos) << geometry;
  SendKey(display_, window, "f");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  RunOnDisplay(display_, "xdotool getwindowgeometry " + window, &geometry);
  EXPECT_EQ(geometry.find("1600x1200"), std::string::npos) << geometry;

  const Step replay[] = {
      {"1", "replay speed 1x"},   {"3", "replay speed 1/30"}, {"4", "replay speed 1/100"},
      {"5", "replay speed 1/1000"}, {"2", "replay speed 1/10"}, {"comma", "video offset -1 ms"},
      {"less", "video offset -2 ms"}, {"period", "video offset -1 ms"}, {"greater", "video offset +0 ms"},
      {"m", ""},  // a live key does nothing in replay
      {"space", ""}, {"Left", ""}, {"Right", ""},
  };
  for (const Step& s : replay) {
    ASSERT_TRUE(SendKey(display_, window, s.key)) << s.key;
    if (*s.line != '\0') {
      const int i = WaitForLine(folder_, s.line, 10.0, from);
      ASSERT_GE(i, 0) << "key " << s.key << " gave no \"" << s.line << "\"\n" << RawLog();
      from = i + 1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  EXPECT_EQ(Find(Log(), "mirror 1", from), -1);
  // Paused by the arrow keys: the screenshot shows PAUSE in the title bar.
  SendKey(display_, window, "p");
  const int shot = WaitForLine(folder_, "screenshot: ", 10.0, from);
  ASSERT_GE(shot, 0);
  {
    const std::string path = Log()[shot].substr(std::string("screenshot: ").size());
    cv::Mat image = cv::imread(path);
    ASSERT_EQ(image.size(), cv::Size(800, 760));
    cv::Mat white;
    cv::inRange(image(cv::Rect(686, 8, 110, 30)), cv::Scalar(250, 250, 250), cv::Scalar(255, 255, 255), white);
    EXPECT_GT(cv::countNonZero(white), 40) << path;
  }
  from = shot + 1;
  SendKey(display_, window, "S");  // Shift+S arrives as s: save
  ASSERT_GE(WaitForLine(folder_, "save: start (", 10.0, from), 0);
  SendKey(display_, window, "s");  // while the job is busy: ignored
  const int saved = WaitForLine(folder_, "saved ", 120.0, from);
  ASSERT_GE(saved, 0) << RawLog();
  EXPECT_EQ(ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4").size(), 1u);

  // Leaving replay by each of its keys, coming back with R.
  for (const char* key : {"n", "r", "N", "r", "l", "r", "L", "r", "Return"}) {
    SendKey(display_, window, key);
    const char* line = std::string(key) == "r" ? "replay again" : "replay: next recording (back to live)";
    const int i = WaitForLine(folder_, line, 10.0, from);
    ASSERT_GE(i, 0) << key << "\n" << RawLog();
    from = i + 1;
  }
  SendKey(display_, window, "Escape");
  ProgramRun run = WaitTavrisk(folder_, pid, 60.0);
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> lines = Log();
  EXPECT_EQ(lines.back(), "Tavrisk end");
  EXPECT_EQ(ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4").size(), 1u);
}

// The operator's band and map display: --band at start, key B through the
// presets (live only), key D through the dB displays (live and replay), with
// the colour bar in the screenshots.
TEST_F(LiveE2E, BandAndDbDisplayKeys) {
  if (kSanitized) GTEST_SKIP() << "key handling is exercised in the release build";
  const int pid = Start({"--simulate", "--band", "1000-4000", "--run-seconds", "90"});
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  int from = WaitForLine(folder_, "srp: 48000 Hz, 128 frequency bins (1000 - 4000 Hz)", 20.0);
  ASSERT_GE(from, 0) << RawLog();
  SendKey(display_, window, "a");
  from = WaitForLine(folder_, "auto replay 0", 10.0, from) + 1;
  ASSERT_GT(from, 0) << RawLog();
  if (Find(Log(), "replay: sound at sample ") >= 0) {
    SendKey(display_, window, "n");  // the first says the clip is not saved
    SendKey(display_, window, "n");
    from = WaitForLine(folder_, "replay: next recording (back to live)", 10.0, from) + 1;
    ASSERT_GT(from, 0);
  }

  // The screenshot of key P from line `after` on: its path and picture.
  auto screenshot = [&](int after) {
    SendKey(display_, window, "p");
    const int i = WaitForLine(folder_, "screenshot: ", 10.0, after);
    EXPECT_GE(i, 0) << RawLog();
    if (i < 0) return std::make_pair(after, cv::Mat());
    return std::make_pair(i + 1, cv::imread(Log()[i].substr(std::string("screenshot: ").size())));
  };
  // The colour bar at the right edge: its JET column, red at the top and
  // blue at the bottom, in a black outline.
  auto showsColourBar = [](const cv::Mat& shot) {
    if (shot.empty()) return false;
    const cv::Vec3b top = shot.at<cv::Vec3b>(62, 780);
    const cv::Vec3b bottom = shot.at<cv::Vec3b>(297, 780);
    const cv::Vec3b outline = shot.at<cv::Vec3b>(200, 771);
    return top[2] > 100 && top[0] < 40 && bottom[0] > 100 && bottom[2] < 40 && outline == cv::Vec3b(0, 0, 0);
  };

  auto [next, plain] = screenshot(from);
  from = next;
  EXPECT_FALSE(showsColourBar(plain));

  // From a band that is no preset, B starts the presets at the full band;
  // each change rebuilds the beamformer.
  const char* bands[] = {"band 800-10000 Hz", "band 800-2000 Hz", "band 2000-5000 Hz",
                         "band 5000-10000 Hz"};
  const char* srpLines[] = {"srp: 48000 Hz, 392 frequency bins (800 - 10000 Hz)",
                            "srp: 48000 Hz, 51 frequency bins (800 - 2000 Hz)",
                            "srp: 48000 Hz, 128 frequency bins (2000 - 5000 Hz)",
                            "srp: 48000 Hz, 213 frequency bins (5000 - 10000 Hz)"};
  for (int i = 0; i < 4; ++i) {
    SendKey(display_, window, i % 2 == 0 ? "b" : "B");
    const int rebuilt = WaitForLine(folder_, srpLines[i], 10.0, from);
    ASSERT_GE(rebuilt, 0) << bands[i] << "\n" << RawLog();
    const int logged = WaitForLine(folder_, bands[i], 10.0, rebuilt);
    ASSERT_EQ(logged, rebuilt + 1) << RawLog();
    from = logged + 1;
  }
  // In the high band the fan's rush still shows at the fan: cell (30, 8).
  const int level = WaitForLine(folder_, "level ", 10.0, from);
  ASSERT_GE(level, 0) << RawLog();
  const cv::Point peak = ClipPeak(Log()[level]);
  EXPECT_LE(std::abs(peak.x - 610), 20) << Log()[level];
  EXPECT_LE(std::abs(peak.y - 170), 20) << Log()[level];

  const char* ranges[] = {"dB display 3 dB", "dB display 6 dB", "dB display 10 dB"};
  for (int i = 0; i < 3; ++i) {
    SendKey(display_, window, i == 1 ? "D" : "d");
    const int i2 = WaitForLine(folder_, ranges[i], 10.0, from);
    ASSERT_GE(i2, 0) << ranges[i] << "\n" << RawLog();
    from = i2 + 1;
  }
  auto [afterDb, db] = screenshot(from);
  from = afterDb;
  EXPECT_TRUE(showsColourBar(db));

  // Replay of the clip of T: the band key does nothing there, the dB
  // display carries on and can be changed.
  SendKey(display_, window, "t");
  from = WaitForLine(folder_, "replay: sound at sample ", 10.0, from) + 1;
  ASSERT_GT(from, 0) << RawLog();
  SendKey(display_, window, "b");
  SendKey(display_, window, "d");
  from = WaitForLine(folder_, "dB display 20 dB", 10.0, from) + 1;
  ASSERT_GT(from, 0) << RawLog();
  auto [afterReplay, replayShot] = screenshot(from);
  from = afterReplay;
  EXPECT_TRUE(showsColourBar(replayShot));
  SendKey(display_, window, "d");
  from = WaitForLine(folder_, "dB display off", 10.0, from) + 1;
  ASSERT_GT(from, 0) << RawLog();

  // The replayed clip is not saved: the first Escape says so, the second
  // quits.
  SendKey(display_, window, "Escape");
  from = WaitForLine(folder_, "clip not saved: S saves, Q again quits", 10.0, from) + 1;
  ASSERT_GT(from, 0) << RawLog();
  SendKey(display_, window, "Escape");
  ProgramRun run = WaitTavrisk(folder_, pid, 60.0);
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> lines = Log();
  EXPECT_EQ(Find(lines, "band ", Find(lines, "replay: sound at sample ")), -1);
  EXPECT_EQ(lines.back(), "Tavrisk end");
}

TEST_F(LiveE2E, ClosingTheWindowDuringASaveWaitsForIt) {
  if (kSanitized) GTEST_SKIP() << "closing the window is exercised in the release build";
  const int pid = Start({"--simulate", "--run-seconds", "90"});
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  ASSERT_GE(WaitForLine(folder_, "srp: ", 20.0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  SendKey(display_, window, "t");
  ASSERT_GE(WaitForLine(folder_, "replay: sound at sample ", 10.0), 0);
  SendKey(display_, window, "s");
  ASSERT_GE(WaitForLine(folder_, "save: start (", 10.0), 0);
  ASSERT_TRUE(CloseWindow(display_, "acoustic camera", 10.0)) << RawLog();
  ProgramRun run = WaitTavrisk(folder_, pid, 120.0);
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> lines = Log();
  const int stopping = Find(lines, "stopping");
  ASSERT_GE(stopping, 0) << RawLog();
  const char* const after[] = {"waiting for saving to finish ...", "saved ", "GbE-2 total: received ",
                               "Tavrisk end"};
  int at = stopping;
  for (const char* e : after) {
    const int i = Find(lines, e, at);
    ASSERT_GE(i, 0) << e << "\n" << RawLog();
    at = i;
  }
}

// The display that goes away during a save (the X server ends, as when a
// remote session drops): the window's library ends the program, but the save
// finishes first, complete under its final names, and the log says why.
TEST_F(LiveE2E, DisplayLostDuringASaveLetsTheSaveFinish) {
  const int pid = Start({"--simulate", "--run-seconds", "90"});
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  ASSERT_GE(WaitForLine(folder_, "srp: ", 20.0), 0);
  SendKey(display_, window, "t");
  ASSERT_GE(WaitForLine(folder_, "replay: sound at sample ", 20.0), 0) << RawLog();
  SendKey(display_, window, "s");
  const int start = WaitForLine(folder_, "save: start (", 20.0);
  ASSERT_GE(start, 0) << RawLog();
  kill(display_.xvfbPid, SIGKILL);
  waitpid(display_.xvfbPid, nullptr, 0);
  display_.xvfbPid = -1;
  ProgramRun run = WaitTavrisk(folder_, pid, 240.0);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  const std::vector<std::string> lines = Log();
  int at = start;
  for (const char* e : {"display lost: the window's connection to the display ended", "saved ",
                        "16-channel audio: ", "Tavrisk end"}) {
    const int i = Find(lines, e, at);
    ASSERT_GE(i, 0) << e << "\n" << RawLog();
    at = i;
  }
  EXPECT_EQ(lines.back(), "Tavrisk end");
  EXPECT_EQ(ListFiles(folder_ + "/recordings", "partial_", ""), std::vector<std::string>{});
  const std::vector<std::string> videos = ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4");
  ASSERT_EQ(videos.size(), 1u);
  // Every frame of the clip in the video, as many as the save said.
  int said = -1;
  const int savedLine = Find(lines, "saved ", start);
  std::sscanf(lines[static_cast<std::size_t>(savedLine)].c_str() + lines[static_cast<std::size_t>(savedLine)].find(" ("),
              " (%d frames)", &said);
  EXPECT_GE(said, 900) << lines[static_cast<std::size_t>(savedLine)];
  const std::string frames = Shell("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                   "stream=nb_read_packets -of csv=p=0 '" + videos[0] + "'");
  EXPECT_EQ(std::atoi(frames.c_str()), said) << frames;
}

// On a 1920 x 1080 screen the 1200 x 1140 window would lose its bottom rows
// (the meter, the status and the help line) below the screen: the window
// takes the largest size of the canvas's shape that fits, and shows every
// row of the canvas.
TEST_F(LiveE2E, WindowFitsAScreenLowerThanItsSize) {
  if (kSanitized) GTEST_SKIP() << "the window is exercised in the release build";
  StopXDisplay(display_);
  display_ = StartXDisplay(true, "1920x1080x24");
  ASSERT_FALSE(display_.name.empty()) << "Xvfb did not start";
  const int pid = Start({"--simulate", "--run-seconds", "60"});
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  int from = WaitForLine(folder_, "window: 1080 x 1026, to fit the screen's work area of 1920 x 1080", 20.0);
  ASSERT_GE(from, 0) << RawLog();
  // A still picture to read back: the replay of T (once a second of sound
  // is in), paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  SendKey(display_, window, "a");
  from = WaitForLine(folder_, "auto replay 0", 10.0, from) + 1;
  ASSERT_GT(from, 0) << RawLog();
  if (Find(Log(), "replay: sound at sample ") < 0) {
    SendKey(display_, window, "t");
    ASSERT_GE(WaitForLine(folder_, "replay: sound at sample ", 10.0, from), 0) << RawLog();
  }
  SendKey(display_, window, "5");
  SendKey(display_, window, "space");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  SendKey(display_, window, "p");
  const int shot = WaitForLine(folder_, "screenshot: ", 10.0, from);
  ASSERT_GE(shot, 0) << RawLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const cv::Mat shown = GrabWindow(display_, window, folder_ + "/window.xwd");
  std::string geometry, frame;
  RunOnDisplay(display_, "xdotool getwindowgeometry --shell " + window, &geometry);
  RunOnDisplay(display_, "xprop -id " + window + " _NET_FRAME_EXTENTS", &frame);
  SendKey(display_, window, "q");
  SendKey(display_, window, "q");
  kill(pid, SIGTERM);
  WaitTavrisk(folder_, pid, 60.0);

  int y = -1, height = -1;
  for (const char* key : {"Y=", "HEIGHT="}) {
    const std::size_t at = geometry.find(std::string("\n") + key);
    ASSERT_NE(at, std::string::npos) << geometry;
    (key[0] == 'Y' ? y : height) = std::atoi(geometry.c_str() + at + 1 + std::strlen(key));
  }
  // The frame's title bar on the screen too: left, right, top, bottom.
  int left = 0, rightSide = 0, top = -1, bottom = -1;
  ASSERT_EQ(std::sscanf(frame.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &left, &rightSide, &top,
                        &bottom),
            4)
      << frame;
  EXPECT_GE(y - top, 0) << geometry << frame;
  EXPECT_LE(y + height + bottom, 1080) << geometry << frame;
  // Every canvas row on the screen, the help line at the bottom included:
  // the window shows the canvas scaled to 1080 x 1026, nearest pixel.
  ASSERT_EQ(shown.size(), cv::Size(1080, 1026));
  const cv::Mat canvas = cv::imread(Log()[shot].substr(std::string("screenshot: ").size()));
  ASSERT_EQ(canvas.size(), cv::Size(800, 760));
  cv::Mat expected, difference, right;
  cv::resize(canvas, expected, shown.size(), 0, 0, cv::INTER_NEAREST);
  cv::absdiff(shown, expected, difference);
  cv::inRange(difference, cv::Scalar(0, 0, 0), cv::Scalar(2, 2, 2), right);
  const cv::Rect helpRows(0, 1026 - 40, 1080, 40);
  EXPECT_GT(cv::countNonZero(right(helpRows)), helpRows.area() * 99 / 100);
  EXPECT_GT(cv::countNonZero(right), shown.rows * shown.cols * 99 / 100);
}

// The window names what it shows (the virtual scene, not a GbE-2) and has
// the class desktop tools find it by.
TEST_F(LiveE2E, WindowTitleNamesTheSourcesAndItsClassIsTavrisk) {
  if (kSanitized) GTEST_SKIP() << "the window is exercised in the release build";
  const int pid = Start({"--simulate", "--run-seconds", "6"});
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  std::string title, byClass;
  RunOnDisplay(display_, "xdotool getwindowname " + window, &title);
  EXPECT_EQ(title, "virtual camera + virtual UMA-16 - acoustic camera\n");
  for (int i = 0; i < 50 && byClass.empty(); ++i) {
    RunOnDisplay(display_, "xdotool search --classname '^tavrisk$' 2>/dev/null", &byClass);
    if (byClass.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(byClass, window + "\n");
  std::string classHint;
  RunOnDisplay(display_, "xprop -id " + window + " WM_CLASS", &classHint);
  EXPECT_EQ(classHint, "WM_CLASS(STRING) = \"tavrisk\", \"Tavrisk\"\n");
  ProgramRun run = WaitTavrisk(folder_, pid, 60.0);
  EXPECT_EQ(run.exitCode, 0);
}

// Twenty seconds of the whole program on the virtual scene, including a
// knock's automatic clip, with the sanitizers watching every thread of ours.
TEST_F(LiveE2E, TwentySecondsUnderTheSanitizers) {
  if (!kSanitized) GTEST_SKIP() << "for the sanitizer builds";
  ProgramRun run = WaitTavrisk(folder_, Start({"--simulate", "--run-seconds", "20"}), 300.0);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("WARNING: ThreadSanitizer"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("ERROR: AddressSanitizer"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
  const std::vector<std::string> lines = Log();
  EXPECT_NE(Find(lines, "GbE-2 total: received "), -1) << RawLog();
  EXPECT_EQ(lines.back(), "Tavrisk end");
}

// The screenshots of the real window, live and in replay, at the longest
// values the keys give (auto replay OFF, mirror and flip on, the slowest
// speed, paused): no text reaches the canvas's last columns, and the status
// and help lines are there.
TEST_F(LiveE2E, EveryTextEndsInsideTheWindowLiveAndInReplay) {
  if (kSanitized) GTEST_SKIP() << "the screenshots are taken in the release build";
  const int pid = Start({"--simulate", "--run-seconds", "90"});
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  ASSERT_GE(WaitForLine(folder_, "srp: ", 20.0), 0);

  // Keys, each waited for by its log line.
  int from = 0;
  auto press = [&](const char* key, const char* line) {
    if (!SendKey(display_, window, key)) return false;
    const int i = WaitForLine(folder_, line, 10.0, from);
    if (i < 0) return false;
    from = i + 1;
    return true;
  };
  ASSERT_TRUE(press("a", "auto replay 0")) << RawLog();
  if (Find(Log(), "replay: sound at sample ") >= 0) {
    ASSERT_TRUE(press("n", "clip not saved: S saves, N again discards"));
    ASSERT_TRUE(press("n", "replay: next recording (back to live)"));
  }
  ASSERT_TRUE(press("m", "mirror 1"));
  ASSERT_TRUE(press("v", "flip 1"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(press("bracketright", "smoothing "));
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(press("minus", "threshold "));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(press("p", "screenshot: "));
  const std::string liveShot = Log()[from - 1].substr(std::string("screenshot: ").size());

  ASSERT_TRUE(press("t", "replay now (key)"));
  ASSERT_TRUE(press("5", "replay speed 1/1000"));
  SendKey(display_, window, "space");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(press("p", "screenshot: "));
  const std::string replayShot = Log()[from - 1].substr(std::string("screenshot: ").size());
  // The paused replay stands still: the window shows that very canvas at
  // the window's 1200 x 1140, each canvas pixel as its 1.5 x 1.5 block of
  // window pixels, nothing blended, shifted or cut.
  const cv::Mat shown = GrabWindow(display_, window, folder_ + "/window.xwd");
  ASSERT_TRUE(press("q", "clip not saved: S saves, Q again quits"));
  SendKey(display_, window, "q");
  ProgramRun run = WaitTavrisk(folder_, pid, 60.0);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::printf("live view: %s\nreplay view: %s\n", liveShot.c_str(), replayShot.c_str());

  struct Shot {
    const char* what;
    std::string path;
    int firstRow;  // rows from here down to the bottom hold only text over plain background
  };
  {
    ASSERT_EQ(shown.size(), cv::Size(1200, 1140));
    cv::Mat canvas = cv::imread(replayShot), expected, difference, wrong;
    ASSERT_FALSE(canvas.empty()) << replayShot;
    cv::resize(canvas, expected, shown.size(), 0, 0, cv::INTER_NEAREST);
    cv::absdiff(shown, expected, difference);
    cv::inRange(difference, cv::Scalar(0, 0, 0), cv::Scalar(2, 2, 2), wrong);
    const int mismatched = shown.rows * shown.cols - cv::countNonZero(wrong);
    EXPECT_LT(mismatched, shown.rows * shown.cols / 1000) << mismatched << " window pixels differ";
  }
  for (const Shot& shot : {Shot{"live", liveShot, 700}, Shot{"replay", replayShot, 700}}) {
    SCOPED_TRACE(shot.what);
    cv::Mat image = cv::imread(shot.path);
    ASSERT_EQ(image.size(), cv::Size(800, 760)) << shot.path;
    cv::Mat edge = image(cv::Rect(796, shot.firstRow, 4, 760 - shot.firstRow));
    cv::Mat off;
    cv::inRange(edge, cv::Scalar(24, 24, 24), cv::Scalar(24, 24, 24), off);
    EXPECT_EQ(cv::countNonZero(off), edge.rows * edge.cols) << "text at the right edge";
    // The status line (near white) and the help line (grey) are drawn.
    cv::Mat status, help;
    cv::inRange(image(cv::Rect(0, 710, 800, 24)), cv::Scalar(200, 200, 200),
                cv::Scalar(255, 255, 255), status);
    cv::inRange(image(cv::Rect(0, 738, 800, 22)), cv::Scalar(120, 120, 120),
                cv::Scalar(160, 160, 160), help);
    EXPECT_GT(cv::countNonZero(status), 60);
    EXPECT_GT(cv::countNonZero(help), 300);
  }
  // The replay's title bar: caption and PAUSE, nothing at the edge.
  cv::Mat replay = cv::imread(replayShot);
  cv::Mat bar = replay(cv::Rect(796, 0, 4, 44)), black;
  cv::inRange(bar, cv::Scalar(0, 0, 0), cv::Scalar(0, 0, 0), black);
  EXPECT_EQ(cv::countNonZero(black), bar.rows * bar.cols);
}

TEST_F(LiveE2E, WithoutDevicesBothMessagesShow) {
  ProgramRun run = WaitTavrisk(folder_, Start({"--run-seconds", "5"}), kSanitized ? 300.0 : 60.0);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = Log();
  EXPECT_NE(Find(lines, "GbE-2 is not available."), -1);
  EXPECT_EQ(Find(lines, "GbE-2 total"), -1);
  EXPECT_EQ(lines.back(), "Tavrisk end");
  const int shot = Find(lines, "screenshot (run-seconds): ");
  ASSERT_GE(shot, 0);
  cv::Mat image = cv::imread(lines[shot].substr(std::string("screenshot (run-seconds): ").size()));
  ASSERT_EQ(image.size(), cv::Size(800, 760));
  // Both grey messages, at baselines 300 and 340, over the uniform picture.
  for (int y : {275, 315}) {
    cv::Mat mask;
    cv::inRange(image(cv::Rect(220, y, 400, 30)), cv::Scalar(180, 180, 180), cv::Scalar(180, 180, 180), mask);
    EXPECT_GT(cv::countNonZero(mask), 100) << y;
  }
  EXPECT_EQ(image.at<cv::Vec3b>(100, 100), cv::Vec3b(40, 40, 40));
}

// The demo's run: the first knock's replay shot at the sound and saved, the
// heat map on the box in both, then the program ends by itself.
TEST_F(LiveE2E, DemoKnockShootsAndSavesTheFirstKnock) {
  ProgramRun run = WaitTavrisk(folder_, Start({"--simulate", "--run-seconds", kSaveRunSeconds, "--demo-knock"}),
                               kSaveWaitSeconds);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = Log();
  int at = 0;
  for (const char* e : {"simulate: ", "sound detected: ", "replay: sound at sample ",
                        "screenshot (knock): ", "save: start (", "saved ", "Tavrisk end"}) {
    const int i = Find(lines, e, at);
    ASSERT_GE(i, 0) << "missing after line " << at << ": " << e << "\n" << RawLog();
    at = i + 1;
  }
  // It ended after the save, not at the time limit, and nothing but the
  // knock started a replay.
  EXPECT_EQ(Find(lines, "screenshot (run-seconds): "), -1);
  EXPECT_EQ(Find(lines, "replay now (key)"), -1);
  EXPECT_EQ(Find(lines, "replay: sound at sample ", Find(lines, "replay: sound at sample ") + 1), -1);
  const SceneFacts scene = ParseScene(lines[Find(lines, "simulate: ")]);
  const cv::Point peak = ClipPeak(lines[Find(lines, "replay: sound at sample ")]);
  EXPECT_LE(std::abs((peak.x - 10) / 20 - scene.knockColumn), 1) << peak;
  EXPECT_LE(std::abs((peak.y - 10) / 20 - scene.knockRow), 1) << peak;

  // The screenshot: paused (PAUSE in white in the title bar), the map red
  // on the box (250, 390) and nothing red at the fan (610, 170). The map is
  // drawn only from 5 ms before to 100 ms after the sound.
  const std::string shotLine = lines[Find(lines, "screenshot (knock): ")];
  cv::Mat shot = cv::imread(shotLine.substr(std::string("screenshot (knock): ").size()));
  ASSERT_EQ(shot.size(), cv::Size(800, 760)) << shotLine;
  cv::Mat white;
  cv::inRange(shot(cv::Rect(686, 8, 110, 30)), cv::Scalar(250, 250, 250), cv::Scalar(255, 255, 255), white);
  EXPECT_GT(cv::countNonZero(white), 50);
  const cv::Rect box(200, 340, 100, 100), fan(560, 120, 100, 100);
  EXPECT_GT(RedPixels(shot, box), 500);
  EXPECT_EQ(RedPixels(shot, fan), 0);

  // The saved video: all frames; the map on the box just after the sound
  // (the middle of the clip), not 0.4 s before it. The frames of a busy
  // machine's camera come unevenly, so the middle frame is not exactly the
  // sound's: the reddest frame around it counts.
  const std::string saveLine = lines[Find(lines, "save: start (")];
  const int frames = std::atoi(saveLine.c_str() + std::string("save: start (").size());
  std::vector<std::string> videos = ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4");
  ASSERT_EQ(videos.size(), 1u);
  cv::VideoCapture video(videos[0]);
  ASSERT_TRUE(video.isOpened());
  cv::Mat frame, early;
  const int earlyIndex = frames / 10, middleFirst = frames * 2 / 5, middleLast = frames * 7 / 10;
  int read = 0, reddestMiddle = 0;
  for (; read <= middleLast && video.read(frame); ++read) {
    if (read == earlyIndex) early = frame.clone();
    if (read >= middleFirst) reddestMiddle = std::max(reddestMiddle, RedPixels(frame, box));
  }
  ASSERT_FALSE(early.empty());
  EXPECT_GT(read, middleLast);
  EXPECT_GT(reddestMiddle, 500);
  EXPECT_LT(RedPixels(early, box), 50);
}

// With a map per frame the replay's maps light up on the box where the
// knock reaches the array: the first map on its cell lies within 3 ms (three
// camera frames) of the scene's arrival, in the replay and in the saved
// video, whose frame the save names and which is read back here; before the
// knock the fan (about -50 dBFS, above the default threshold) is on the map.
TEST_F(LiveE2E, MapPerFrameLightsUpWhereTheKnockArrives) {
  ProgramRun run = WaitTavrisk(
      folder_, Start({"--simulate", "--run-seconds", kSaveRunSeconds, "--demo-knock", "--replay-maps", "frame"}),
      kSaveWaitSeconds);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = Log();
  const SceneFacts scene = ParseScene(lines[Find(lines, "simulate: ")]);
  const int maps = Find(lines, "replay maps: ");
  const int saveFrame = Find(lines, "save: map per frame, first on the sound's cell in video frame ");
  ASSERT_GE(maps, 0) << RawLog();
  ASSERT_GE(saveFrame, 0) << RawLog();

  // The truth: where the knock's loudest sample (the clip's t = 0) lies
  // after its arrival at the array, from the scene's own sound.
  const SceneTruth truth = SceneLayout();
  const SceneSound sound = MakeSceneSound(truth);
  int loudest = 0;
  float most = 0.0f;
  for (int i = 0; i < sound.knockLength; ++i) {
    float mono = 0.0f;
    for (int k = 0; k < 16; ++k) mono += sound.knock[static_cast<std::size_t>(i) * 16 + static_cast<std::size_t>(k)];
    if (std::fabs(mono) > most) {
      most = std::fabs(mono);
      loudest = i;
    }
  }
  const double arrivalMs =
      1000.0 * (truth.knock.distance / kSpeedOfSound - static_cast<double>(sound.knockOffset + loudest) / 48000.0);

  double replayMs = 0.0;
  const std::size_t at = lines[maps].find("the first on the sound's cell at t = ");
  ASSERT_NE(at, std::string::npos) << lines[maps];
  replayMs = std::atof(lines[maps].c_str() + at + std::string("the first on the sound's cell at t = ").size());
  EXPECT_NEAR(replayMs, arrivalMs, 3.0) << lines[maps];

  int videoFrame = 0;
  double videoMs = 0.0;
  ASSERT_EQ(std::sscanf(lines[saveFrame].c_str(),
                        "save: map per frame, first on the sound's cell in video frame %d (t = %lf ms)", &videoFrame,
                        &videoMs), 2)
      << lines[saveFrame];
  EXPECT_NEAR(videoMs, arrivalMs, 3.0) << lines[saveFrame];

  // The saved video: the white peak cross on the box's cell in that frame,
  // and on the fan's cell, not the box's, half a second before.
  std::vector<std::string> videos = ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4");
  ASSERT_EQ(videos.size(), 1u);
  cv::VideoCapture video(videos[0]);
  ASSERT_TRUE(video.isOpened());
  auto crossAt = [](const cv::Mat& frame, int column, int row) {
    // The cross's arms 6 to 14 pixels from its centre, left and right.
    const cv::Point c(column * 20 + 10, row * 20 + 10);
    int white = 0;
    for (int d = 6; d <= 14; ++d) {
      for (int side : {-1, 1}) {
        const cv::Vec3b p = frame.at<cv::Vec3b>(c.y, c.x + side * d);
        if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++white;
      }
    }
    return white >= 12;
  };
  cv::Mat frame, early;
  for (int i = 1; i <= videoFrame && video.read(frame); ++i) {
    if (i == 50) early = frame.clone();
  }
  ASSERT_FALSE(frame.empty());
  EXPECT_TRUE(crossAt(frame, scene.knockColumn, scene.knockRow));
  ASSERT_FALSE(early.empty());
  EXPECT_FALSE(crossAt(early, scene.knockColumn, scene.knockRow));
  EXPECT_TRUE(crossAt(early, truth.fan.cellColumn, truth.fan.cellRow));
}

}  // namespace
