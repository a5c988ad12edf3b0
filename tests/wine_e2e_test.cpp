// The Windows program (tavrisk.exe of scripts/build-windows.sh) under Wine,
// in a real window on a private X display with a window manager: the
// automatic save test, real key presses, the window's close box, the offline
// mode against the Linux build, crashes, the camera loader with the virtual
// camera as PUCLIB.dll, a run where Wine has no display, and the Windows
// tests that need OpenCV.
//
// One Wine prefix for the whole suite, made in a temporary folder and
// removed at the end (it takes some 700 MB).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "diag/platform.h"
#include "support/program_run.h"
#include "support/x_display.h"

namespace {

const std::string kWindowsBuild = TAVRISK_WINDOWS_BUILD;
const std::string kWine = TAVRISK_WINE_LOADER;
const std::string kWineServer = TAVRISK_WINE_SERVER;


bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out);
}

// A path the Windows program printed ("Z:\work\...") as this machine names it.
std::string UnixPath(std::string path) {
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}


std::vector<std::string> Log(const std::string& folder) {
  ProgramRun probe;
  probe.folder = folder;
  return LogMessages(ReadRunLog(probe));
}

std::string RawLog(const std::string& folder) {
  ProgramRun probe;
  probe.folder = folder;
  return ReadRunLog(probe);
}

// Waits until the log holds a line starting with text, from line `after`
// on; returns its index, or -1 after the time-out.
int WaitForLine(const std::string& folder, const std::string& text, double seconds, int after = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const int i = Find(Log(folder), text, after);
    if (i >= 0) return i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// Whether the log's last replay has not been left yet.
bool InReplay(const std::vector<std::string>& lines) {
  int started = -1, left = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].rfind("replay: sound at sample ", 0) == 0) started = i;
    if (lines[i].rfind("replay: next recording", 0) == 0) left = i;
  }
  return started > left;
}

class WineE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char prefix[] = "/tmp/tavrisk-wine-XXXXXX";
    if (mkdtemp(prefix) == nullptr) return;
    prefix_ = prefix;
    display_ = StartXDisplay(true);
    if (display_.name.empty()) return;
    // The first start makes the prefix; the window may open only once its
    // server has settled. Then one server for all the cases, kept 30 s after
    // its last client: a server that ends with each case could be shutting
    // down just as the next case connects, which then fails at once.
    const std::string env = EnvText();
    booted_ = std::system((env + " '" + kWine + "' wineboot --init >/dev/null 2>&1").c_str()) == 0 &&
              std::system((env + " '" + kWineServer + "' -w").c_str()) == 0 &&
              std::system((env + " '" + kWineServer + "' -p30").c_str()) == 0;
  }

  static void TearDownTestSuite() {
    if (!prefix_.empty()) {
      std::system((EnvText() + " '" + kWineServer + "' -k 2>/dev/null").c_str());
      std::system(("rm -rf '" + prefix_ + "'").c_str());
    }
    StopXDisplay(display_);
  }

  // The environment of every Wine process: the prefix, no debug chatter, no
  // Mono or Gecko, no menu entries, and no crash debugger (it would wait for
  // someone to look).
  static std::vector<std::string> WineEnvironment() {
    std::vector<std::string> env = display_.Environment();
    env.push_back("WINEPREFIX=" + prefix_);
    env.push_back("WINEDEBUG=-all");
    env.push_back("WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe,winedbg.exe=d");
    return env;
  }
  static std::string EnvText() {
    std::string text = "env";
    for (const std::string& e : WineEnvironment()) text += " '" + e + "'";
    return text;
  }

  void SetUp() override {
    ASSERT_FALSE(display_.name.empty()) << "Xvfb did not start";
    ASSERT_TRUE(booted_) << "wineboot failed in " << prefix_;
    folder_ = MakeTempFolder("wine_run");
    ASSERT_TRUE(CopyFile(kWindowsBuild + "/tavrisk.exe", folder_ + "/tavrisk.exe"));
  }

  int Start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> command = {kWine, folder_ + "/tavrisk.exe"};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<std::string> env = WineEnvironment();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return StartCommandIn(folder_, command, env);
  }
  std::vector<std::string> Log() { return ::Log(folder_); }
  std::string RawLog() { return ::RawLog(folder_); }
  std::string Window() { return FindWindow(display_, "acoustic camera", 120.0); }
  bool Key(const std::string& window, const std::string& key) { return SendKey(display_, window, key); }

  // The picture a log line names after its prefix ("screenshot: Z:\...").
  cv::Mat PictureOf(const std::string& line, const std::string& prefix) {
    return cv::imread(UnixPath(line.substr(prefix.size())));
  }

  static std::string prefix_;
  static XDisplay display_;
  static bool booted_;
  std::string folder_;
};

std::string WineE2E::prefix_;
XDisplay WineE2E::display_;
bool WineE2E::booted_ = false;

// First of the suite: a window opened after another program's window has
// closed in the same Wine session does not always get the keys that
// xdotool sends (seen under Wine with openbox, not in the program).
TEST_F(WineE2E, RealKeyPressesAndTheCloseBox) {
  const int pid = Start({"--simulate", "--run-seconds", "150"});
  const std::string window = Window();
  ASSERT_FALSE(window.empty()) << RawLog();
  ASSERT_GE(WaitForLine(folder_, "srp: ", 60.0), 0) << RawLog();

  // Auto replay off, so that the scene's knocks leave the keys alone. In a
  // replay A does nothing: when the scene's first knock has started one
  // before A arrived, that replay is left with N and A pressed again. A
  // knock replayed before A was answered is left with N below.
  ASSERT_TRUE(Key(window, "a")) << "the window does not get the focus";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const bool replaying = InReplay(Log());
  int from = WaitForLine(folder_, "auto replay 0", 20.0);
  if (from < 0 && replaying) {
    ASSERT_TRUE(Key(window, "n"));  // the first says the clip is not saved
    ASSERT_TRUE(Key(window, "n"));
    ASSERT_GE(WaitForLine(folder_, "replay: next recording (back to live)", 20.0), 0) << RawLog();
    ASSERT_TRUE(Key(window, "a"));
    from = WaitForLine(folder_, "auto replay 0", 20.0);
  }
  ASSERT_GE(from, 0) << "A got no answer\n" << RawLog();
  ++from;
  ASSERT_GT(from, 0) << RawLog();
  if (InReplay(Log())) {
    Key(window, "n");  // the first says the clip is not saved
    Key(window, "n");
    from = WaitForLine(folder_, "replay: next recording (back to live)", 20.0, from) + 1;
    ASSERT_GT(from, 0) << RawLog();
  }
  Key(window, "s");
  int live = WaitForLine(folder_, "screenshot: ", 20.0, from);
  ASSERT_GE(live, 0) << RawLog();
  cv::Mat liveShot = PictureOf(Log()[live], "screenshot: ");
  ASSERT_EQ(liveShot.size(), cv::Size(800, 760));
  from = live + 1;

  // Full screen through F11 and back: the window covers the screen.
  std::string geometry;
  Key(window, "F11");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  RunOnDisplay(display_, "xdotool getwindowgeometry " + window, &geometry);
  EXPECT_NE(geometry.find("1600x1200"), std::string::npos) << geometry;
  Key(window, "F11");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  RunOnDisplay(display_, "xdotool getwindowgeometry " + window, &geometry);
  EXPECT_EQ(geometry.find("1600x1200"), std::string::npos) << geometry;

  Key(window, "t");
  from = WaitForLine(folder_, "replay: sound at sample ", 20.0, from) + 1;
  ASSERT_GT(from, 0) << RawLog();
  // Left and Right step the replay and pause it: the next screenshot shows
  // PAUSE in the title bar.
  ASSERT_TRUE(Key(window, "Right"));
  ASSERT_TRUE(Key(window, "Right"));
  ASSERT_TRUE(Key(window, "Left"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Key(window, "p");
  const int shot = WaitForLine(folder_, "screenshot: ", 20.0, from);
  ASSERT_GE(shot, 0) << RawLog();
  {
    cv::Mat image = PictureOf(Log()[shot], "screenshot: ");
    ASSERT_EQ(image.size(), cv::Size(800, 760));
    cv::Mat white;
    cv::inRange(image(cv::Rect(686, 8, 110, 30)), cv::Scalar(250, 250, 250),
                cv::Scalar(255, 255, 255), white);
    EXPECT_GT(cv::countNonZero(white), 40) << Log()[shot];
  }
  from = shot + 1;
  Key(window, "S");  // Shift+S arrives as s: save
  ASSERT_GE(WaitForLine(folder_, "save: start (", 20.0, from), 0) << RawLog();
  const int saved = WaitForLine(folder_, "saved ", 240.0, from);
  ASSERT_GE(saved, 0) << RawLog();
  EXPECT_EQ(ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4").size(), 1u);
  Key(window, "N");
  ASSERT_GE(WaitForLine(folder_, "replay: next recording (back to live)", 20.0, saved), 0) << RawLog();

  // The close box, as the window manager sends it.
  ASSERT_TRUE(CloseWindow(display_, "acoustic camera", 10.0)) << RawLog();
  ProgramRun run = WaitTavrisk(folder_, pid, 120.0);
  ASSERT_FALSE(run.timedOut) << RawLog();
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = Log();
  EXPECT_NE(Find(lines, "stopping"), -1) << RawLog();
  EXPECT_EQ(lines.back(), "Tavrisk end");
  EXPECT_EQ(Find(lines, "CRASH"), -1);
}

TEST_F(WineE2E, AutomaticSaveTest) {
  ProgramRun run =
      WaitTavrisk(folder_, Start({"--simulate", "--run-seconds", "60", "--auto-save-test"}), 300.0);
  ASSERT_FALSE(run.timedOut) << RawLog();
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = Log();

  const char* const expected[] = {
      "Tavrisk start (shutter=1/1000, threshold -55 dBFS)",
      "OS: Windows ",
      "OpenCV: 4.6.0",
      "simulate: ",
      "audio: ",
      "srp: 48000 Hz, 392 frequency bins (800 - 10000 Hz), 40 x 30 directions",
      "PUC_",
      "replay now (key)",
      "replay: sound at sample ",
      "save: start (",
      "screenshot",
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
  // The automatic test ends the program once its save is done; under Wine on
  // a busy machine that save alone can take 20 s, so the run time is only a
  // limit.
  const int saved = Find(lines, "saved ", Find(lines, "save: start ("));
  ASSERT_GE(saved, 0) << RawLog();
  EXPECT_LT(saved, Find(lines, "GbE-2 total: received "));
  EXPECT_EQ(lines.back(), "Tavrisk end");
  EXPECT_EQ(Find(lines, "GbE-2 is not available."), -1);
  EXPECT_EQ(Find(lines, "CRASH"), -1);

  // An MP4 of the Linux build's size and form, not the MJPG .avi.
  const std::string saveLine = lines[Find(lines, "save: start (")];
  const int frames = std::atoi(saveLine.c_str() + std::string("save: start (").size());
  EXPECT_GT(frames, 900);
  std::vector<std::string> videos = ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4");
  std::vector<std::string> wavs = ListFiles(folder_ + "/recordings", "Tavrisk_", ".wav");
  ASSERT_EQ(videos.size(), 1u) << RawLog();
  // The mono WAV, and the 16-channel one with its side file named on the
  // line after the save's.
  const std::string base = videos[0].substr(0, videos[0].size() - 4);
  ASSERT_EQ(wavs, (std::vector<std::string>{base + ".wav", base + "_16ch.wav"}));
  EXPECT_TRUE(PathExists(base + ".json"));
  ASSERT_LT(static_cast<std::size_t>(saved) + 1, lines.size());
  EXPECT_EQ(lines[static_cast<std::size_t>(saved) + 1].rfind("16-channel audio: ", 0), 0u)
      << lines[static_cast<std::size_t>(saved) + 1];
  EXPECT_TRUE(ListFiles(folder_ + "/recordings", "Tavrisk_", ".avi").empty());
  const std::string probe = Shell(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=noprint_wrappers=1 '" +
      videos[0] + "'");
  EXPECT_NE(probe.find("width=800"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=760"), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=30/1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(frames)), std::string::npos) << probe;
  const long long bytes = std::atoll(Shell("stat -c %s '" + videos[0] + "'").c_str());
  EXPECT_LT(bytes, 40ll * 1000 * 1000) << "a clip of some ten MB, as on Linux";
  std::string wav;
  for (const char* flag : {"-r", "-c", "-b", "-s"}) wav += Shell(std::string("soxi ") + flag + " '" + wavs[0] + "'");
  EXPECT_EQ(wav, "48000\n1\n16\n48000\n");

  const std::string shotLine = lines[Find(lines, "screenshot")];
  cv::Mat shot = PictureOf(shotLine, shotLine.substr(0, shotLine.find(": ") + 2));
  ASSERT_FALSE(shot.empty()) << shotLine;
  EXPECT_EQ(shot.size(), cv::Size(800, 760));
}

TEST_F(WineE2E, OfflineRunGivesTheLinuxBuildsPeakAndPicture) {
  const std::string recording = folder_ + "/burst.raw";
  ASSERT_EQ(std::system(("'" + std::string(TAVRISK_MAKE_RECORDING) + "' '" + recording +
                         "' 30 8 >/dev/null").c_str()),
            0);
  // The same recording as a 16-channel WAV, read through libsndfile.
  const std::string wav = folder_ + "/burst.wav";
  ASSERT_EQ(std::system(("sox -t f32 -L -c 16 -r 48000 '" + recording + "' -b 24 '" + wav + "'").c_str()), 0);

  // "offline FILE: level L dBFS, peak cell (30, 8) = pixel (610, 170), saved PNG"
  auto summary = [](const std::string& log, std::string* picture) {
    for (const std::string& m : LogMessages(log)) {
      if (m.rfind("offline ", 0) != 0) continue;
      const std::size_t level = m.find(": level ");
      const std::size_t saved = m.find(", saved ");
      if (level == std::string::npos || saved == std::string::npos) return std::string();
      *picture = UnixPath(m.substr(saved + 8));
      return m.substr(level, saved - level);
    }
    return std::string();
  };
  for (const std::string& file : {recording, wav}) {
    SCOPED_TRACE(file);
    ProgramRun onLinux = RunTavrisk({"--offline", file});
    ASSERT_EQ(onLinux.exitCode, 0) << onLinux.output;
    ProgramRun onWindows = WaitTavrisk(folder_, Start({"--offline", file}), 120.0);
    ASSERT_EQ(onWindows.exitCode, 0) << onWindows.output;

    std::string linuxPicture, windowsPicture;
    const std::string linuxSummary = summary(ReadRunLog(onLinux), &linuxPicture);
    const std::string windowsSummary = summary(ReadRunLog(onWindows), &windowsPicture);
    ASSERT_NE(linuxSummary, "") << ReadRunLog(onLinux);
    EXPECT_NE(linuxSummary.find("peak cell (30, 8) = pixel (610, 170)"), std::string::npos);
    EXPECT_EQ(windowsSummary, linuxSummary) << ReadRunLog(onWindows);

    cv::Mat a = cv::imread(linuxPicture, cv::IMREAD_UNCHANGED);
    cv::Mat b = cv::imread(windowsPicture, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(a.size(), cv::Size(800, 600));
    ASSERT_EQ(b.size(), a.size()) << windowsPicture;
    ASSERT_EQ(b.type(), a.type());
    // Sums in another order (the Windows build's own beamformer kernel) may
    // move a value across a step of the colour map, which changes a channel
    // by up to 4 (jet climbs 255 in 64 steps); the picture is the same.
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat changed;
    cv::transform(diff, changed, cv::Matx13f(1, 1, 1));
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 4.0);
    EXPECT_LT(cv::countNonZero(changed), a.total() / 1000) << "pixels that differ at all";
    EXPECT_EQ(b.at<cv::Vec3b>(170, 610), cv::Vec3b(255, 255, 255));
    std::remove(windowsPicture.c_str());
  }

  // FLAC holds at most 8 channels: the Windows program decodes the header
  // and refuses the file by its count, rather than reading it as raw floats.
  const std::string flac = folder_ + "/eight.flac";
  ASSERT_EQ(std::system(("sox -t f32 -L -c 16 -r 48000 '" + recording + "' -b 24 '" + flac +
                         "' remix 1 2 3 4 5 6 7 8").c_str()),
            0);
  ProgramRun refused = WaitTavrisk(folder_, Start({"--offline", flac}), 120.0);
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(ReadRunLog(refused).find(" has 8 channels; 16 are needed"), std::string::npos)
      << ReadRunLog(refused);
}

TEST_F(WineE2E, CrashLeavesTheDumpAndTheCrashLine) {
  struct Case {
    const char* how;
    const char* code;  // in the CRASH line
  };
  const Case cases[] = {
      {"access", "CRASH: exception 0xC0000005 at "},
      {"terminate", "CRASH: exception 0x40000015 at "},  // std::terminate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    folder_ = MakeTempFolder("wine_crash");
    ASSERT_TRUE(CopyFile(kWindowsBuild + "/tavrisk.exe", folder_ + "/tavrisk.exe"));
    ProgramRun run = WaitTavrisk(
        folder_, Start({"--simulate", "--run-seconds", "20"}, {std::string("TAVRISK_TEST_CRASH=") + c.how}),
        120.0);
    ASSERT_FALSE(run.timedOut) << RawLog();
    EXPECT_NE(run.exitCode, 0);
    const std::vector<std::string> lines = Log();
    const int crash = Find(lines, c.code);
    ASSERT_GE(crash, 0) << RawLog();
    EXPECT_EQ(Find(lines, "Tavrisk end"), -1);
    const std::vector<std::string> dumps = ListFiles(folder_ + "/logs", "crash_", ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(UnixPath(lines[crash].substr(lines[crash].find(", dump ") + 7)), dumps[0]);
    // A minidump: "MDMP" and more than its header.
    const std::string dump = ReadWholeFile(dumps[0]);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    EXPECT_GT(dump.size(), 1000u);
  }
}

// Without --simulate, with the virtual camera built as PUCLIB.dll beside the
// program: the real loader finds the camera library and pictures arrive;
// audio is whatever Wine offers (here: no capture device of 16 channels).
TEST_F(WineE2E, CameraLibraryBesideTheProgramGivesPictures) {
  ASSERT_TRUE(CopyFile(kWindowsBuild + "/tests/windows/puclib/PUCLIB.dll", folder_ + "/PUCLIB.dll"));
  ProgramRun run = WaitTavrisk(folder_, Start({"--run-seconds", "8"}), 180.0);
  ASSERT_FALSE(run.timedOut) << RawLog();
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = Log();
  EXPECT_EQ(Find(lines, "GbE-2 is not available."), -1) << RawLog();
  EXPECT_NE(Find(lines, "DLL: PUCLIB.dll           1.2.3.4"), -1) << RawLog();
  EXPECT_NE(Find(lines, "audio: "), -1) << RawLog();
  const int total = Find(lines, "GbE-2 total: received ");
  ASSERT_GE(total, 0) << RawLog();
  EXPECT_GT(std::atoi(lines[total].c_str() + std::string("GbE-2 total: received ").size()), 100);
  EXPECT_EQ(lines.back(), "Tavrisk end");
  // The last picture is the camera's, not the plain grey of no camera.
  const int shot = Find(lines, "screenshot (run-seconds): ");
  ASSERT_GE(shot, 0) << RawLog();
  cv::Mat image = PictureOf(lines[shot], "screenshot (run-seconds): ");
  ASSERT_EQ(image.size(), cv::Size(800, 760));
  cv::Mat grey;
  cv::cvtColor(image(cv::Rect(0, 0, 800, 600)), grey, cv::COLOR_BGR2GRAY);
  cv::Scalar mean, spread;
  cv::meanStdDev(grey, mean, spread);
  EXPECT_GT(spread[0], 5.0) << "a uniform picture";
}

// Wine without an X display cannot make the window: OpenCV throws, and the
// program goes on without one instead of ending through std::terminate.
TEST_F(WineE2E, NoDisplayRunsWithoutAWindow) {
  ProgramRun run = WaitTavrisk(folder_, Start({"--simulate", "--run-seconds", "5"}, {"DISPLAY="}), 120.0);
  ASSERT_FALSE(run.timedOut) << RawLog();
  EXPECT_EQ(run.exitCode, 0) << run.output << RawLog();
  const std::vector<std::string> lines = Log();
  EXPECT_NE(Find(lines, "window: cannot be opened ("), -1) << RawLog();
  EXPECT_EQ(lines.back(), "Tavrisk end");
}

// The Windows test programs that need OpenCV (tests/windows/opencv).
TEST_F(WineE2E, WindowsTestsOfTheOpenCvParts) {
  const std::string program = kWindowsBuild + "/tests/windows/render_map_threads_test.exe";
  std::vector<std::string> command = {kWine, program};
  const int pid = StartCommandIn(folder_, command, WineEnvironment());
  ProgramRun run = WaitTavrisk(folder_, pid, 300.0);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
