// The whole program with the simulated microphone array and a video file as
// its camera, in a real window on a private X display: the knock triggers,
// replays and is saved; the saved video holds the file's frames one after
// the other, and the knock's map peak lies on the knock's pixel whatever
// the field of view, because the map and the scene both take it from --fov.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <unistd.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "diag/platform.h"
#include "support/program_run.h"
#include "support/sanitizers.h"
#include "support/x_display.h"

namespace {

constexpr int kBits = 7;
constexpr int kFileFrames = 100;
constexpr double kFileRate = 25.0;
// Where a 1280 x 720 frame lands in the 800 x 600 picture.
const cv::Rect kShown(0, 75, 800, 450);


// Frame i of the test video: its number as kBits black or white blocks
// across the upper half, and in digits below them for a human looking.
cv::Mat CounterFrame(int i) {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
  const int w = 1280 / kBits;
  for (int b = 0; b < kBits; ++b) {
    cv::rectangle(frame, cv::Rect(b * w + w / 8, 90, w * 3 / 4, 240),
                  ((i >> b) & 1) ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
  }
  cv::putText(frame, "frame " + std::to_string(i), cv::Point(420, 560), cv::FONT_HERSHEY_SIMPLEX, 3.0,
              cv::Scalar(255, 255, 255), 6);
  return frame;
}

// The counter shown in the picture area of a saved 800 x 760 frame.
int ReadCounter(const cv::Mat& canvas) {
  cv::Mat grey;
  cv::cvtColor(canvas, grey, cv::COLOR_BGR2GRAY);
  const double scale = kShown.width / 1280.0;
  const double w = 1280.0 / kBits;
  int counter = 0;
  for (int b = 0; b < kBits; ++b) {
    const cv::Point centre(static_cast<int>((b + 0.5) * w * scale),
                           kShown.y + static_cast<int>(210 * scale));
    if (grey.at<std::uint8_t>(centre) > 128) counter |= 1 << b;
  }
  return counter;
}


class PictureSourceE2E : public ::testing::TestWithParam<double> {
 protected:
  static void SetUpTestSuite() {
    MakeFolder(TAVRISK_TEST_TMP);
    // A file of this process's own: each field of view runs as a process of
    // its own, at the same time as the other, and a file written over while
    // the other's program reads it would jump back to its first frame.
    video_ = std::string(TAVRISK_TEST_TMP) + "/counter_1280x720_25fps_" + std::to_string(getpid()) + ".avi";
    cv::VideoWriter writer(video_, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kFileRate,
                           cv::Size(1280, 720));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < kFileFrames; ++i) writer.write(CounterFrame(i));
  }
  static void TearDownTestSuite() { std::remove(video_.c_str()); }
  void SetUp() override {
    display_ = StartXDisplay(true);
    ASSERT_FALSE(display_.name.empty()) << "Xvfb did not start";
    folder_ = PrepareProgramFolder();
  }
  void TearDown() override { StopXDisplay(display_); }

  static std::string video_;
  XDisplay display_;
  std::string folder_;
};
std::string PictureSourceE2E::video_;

TEST_P(PictureSourceE2E, KnockIsReplayedSavedAndMappedOnItsPixel) {
  const double fov = GetParam();
  char fovText[16];
  std::snprintf(fovText, sizeof fovText, "%g", fov);
  std::vector<std::string> env = display_.Environment();
  if (kSanitized) {
    env.push_back(std::string("LSAN_OPTIONS=suppressions=") + TAVRISK_SOURCE_DIR + "/tests/lsan.supp");
    env.push_back(std::string("TSAN_OPTIONS=suppressions=") + TAVRISK_SOURCE_DIR + "/tests/tsan.supp");
  }
  const int pid = StartTavriskIn(folder_,
                                 {"--simulate", "--camera", "video:" + video_, "--fov", fovText,
                                  "--run-seconds", "120", "--demo-knock"},
                                 env);
  ProgramRun run = WaitTavrisk(folder_, pid, kSanitized ? 400.0 : 120.0);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::string raw = ReadRunLog(run);
  const std::vector<std::string> lines = LogMessages(raw);

  // The source, its real size and rate; the beamformer's field of view.
  EXPECT_GE(Find(lines, "video file: 1280x720, 25 fps, shown at 800x600 grey"), 0) << raw;
  EXPECT_GE(Find(lines, std::string("srp: field of view ") + fovText + ".0 degrees"), 0) << raw;
  EXPECT_EQ(Find(lines, "GbE-2"), -1) << raw;
  // Reopening the looping file can take more than half a second on a busy
  // machine: a stop is allowed only when the source comes back.
  const int stopped = Find(lines, "video file stopped delivering");
  if (stopped >= 0) {
    EXPECT_GT(Find(lines, "video file delivering again", stopped), stopped) << raw;
  }

  // The knock's map peak on the knock's pixel (within a cell).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(raw, m, std::regex(R"(knock at pixel \((\d+), (\d+)\))"))) << raw;
  const cv::Point knock(std::stoi(m[1]), std::stoi(m[2]));
  ASSERT_TRUE(std::regex_search(
      raw, m, std::regex(R"(peak pixel \((\d+), (\d+)\)\), (\d+) frames from ([-0-9.]+) to ([-0-9.]+) s)")))
      << raw;
  const cv::Point peak(std::stoi(m[1]), std::stoi(m[2]));
  EXPECT_LE(std::abs(peak.x - knock.x), 20) << peak << " vs " << knock;
  EXPECT_LE(std::abs(peak.y - knock.y), 20) << peak << " vs " << knock;

  // About one second of frames within 0.503 s of the sound, at the file's
  // 25 fps: not closer than its 40 ms step (but for the stamps' jitter); a
  // busy machine (two cores shared by several builds) may deliver them late
  // and so fewer.
  const int clipFrames = std::stoi(m[3]);
  const double first = std::stod(m[4]), last = std::stod(m[5]);
  EXPECT_GE(clipFrames, 12);
  EXPECT_LE(clipFrames, 26);
  EXPECT_GE(first, -0.503);
  EXPECT_LE(last, 0.503);
  EXPECT_GE((last - first) / (clipFrames - 1), 0.9 * (1.0 / kFileRate));
  EXPECT_LE((last - first) / (clipFrames - 1), 2.0 / kFileRate);

  // The saved clip: every frame, each the file's next one.
  const int save = Find(lines, "save: start (");
  ASSERT_GE(save, 0) << raw;
  const int frames = std::atoi(lines[save].c_str() + std::string("save: start (").size());
  EXPECT_EQ(frames, clipFrames);
  std::vector<std::string> videos = ListFiles(folder_ + "/recordings", "Tavrisk_", ".mp4");
  ASSERT_EQ(videos.size(), 1u);
  const std::string probe = Shell(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=width,height,nb_read_frames "
      "-of default=noprint_wrappers=1 '" + videos[0] + "'");
  EXPECT_NE(probe.find("width=800"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=760"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(frames)), std::string::npos) << probe;
  cv::VideoCapture saved(videos[0]);
  ASSERT_TRUE(saved.isOpened());
  cv::Mat frame;
  int previous = -1, read = 0;
  while (saved.read(frame)) {
    const int counter = ReadCounter(frame);
    EXPECT_LT(counter, kFileFrames) << "frame " << read;
    if (previous >= 0) {
      EXPECT_EQ(counter, (previous + 1) % kFileFrames) << "frame " << read;
    }
    previous = counter;
    ++read;
  }
  EXPECT_EQ(read, frames);
}

INSTANTIATE_TEST_SUITE_P(FieldsOfView, PictureSourceE2E, ::testing::Values(40.0, 90.0));

}  // namespace
