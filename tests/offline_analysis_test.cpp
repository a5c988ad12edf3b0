#include "offline/offline_analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sim/burst_recording.h"
#include "support/program_run.h"

namespace {

TEST(OfflineBlockStartTest, BlockAroundTheFirstLoudestFrame) {
  struct Case {
    std::size_t frames;
    std::vector<std::size_t> loud;  // frames holding the same largest value
    std::size_t start;
  };
  const Case cases[] = {
      {2048, {0}, 0},
      {10000, {500}, 0},
      {10000, {1024}, 0},
      {10000, {1025}, 1},
      {10000, {5000}, 3976},
      {10000, {9999}, 10000 - 2048},
      {10000, {3000, 6000}, 1976},  // a tie: the earlier frame decides
      {10000, {}, 0},               // all zeros
  };
  for (const Case& c : cases) {
    std::vector<float> samples(c.frames * 16, 0.0f);
    for (std::size_t f = 0; f < c.frames; ++f) samples[f * 16 + f % 16] = 0.01f;
    for (std::size_t f : c.loud) samples[f * 16 + 5] = -0.9f;
    EXPECT_EQ(OfflineBlockStart(samples, c.frames), c.start) << c.frames << " frames";
  }
}

std::string Line(const std::string& log, const std::string& start) {
  for (const std::string& m : LogMessages(log)) {
    if (m.compare(0, start.size(), start) == 0) return m;
  }
  return "";
}

class OfflineRunTest : public ::testing::Test {
 protected:
  std::string Input(const std::string& name) { return folder_ + "/" + name; }
  void SetUp() override { folder_ = MakeTempFolder("offline_input"); }
  std::string folder_;
};

TEST_F(OfflineRunTest, BurstFromAKnownCellIsFoundAndDrawnThere) {
  BurstRecordingSpec spec;
  spec.direction = CellDirection(30, 8);
  const std::string path = Input("burst.raw");
  ASSERT_TRUE(WriteRawRecording(path, MakeBurstRecording(spec)));

  ProgramRun run = RunTavrisk({"--offline", path});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string log = ReadRunLog(run);
  std::vector<std::string> lines = LogMessages(log);
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_EQ(lines[0].rfind("log file: ", 0), 0u);
  EXPECT_EQ(lines[1], "srp: 48000 Hz, 392 frequency bins (800 - 10000 Hz), 40 x 30 directions");
  const std::string summary = lines[2];
  EXPECT_NE(summary.find("offline " + path + ": level "), std::string::npos) << summary;
  EXPECT_NE(summary.find(" dBFS, peak cell (30, 8) = pixel (610, 170), saved "), std::string::npos)
      << summary;
  EXPECT_EQ(log.find("Tavrisk start"), std::string::npos);

  std::vector<std::string> pictures = ListFiles(run.folder + "/logs", "offline_", ".png");
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_NE(summary.find("saved " + pictures[0]), std::string::npos) << summary;
  cv::Mat picture = cv::imread(pictures[0], cv::IMREAD_UNCHANGED);
  ASSERT_EQ(picture.size(), cv::Size(800, 600));
  ASSERT_EQ(picture.type(), CV_8UC3);
  // Cross on the cell, colour around it, plain grey far away.
  EXPECT_EQ(picture.at<cv::Vec3b>(170, 610), cv::Vec3b(255, 255, 255));
  EXPECT_NE(picture.at<cv::Vec3b>(180, 620), cv::Vec3b(60, 60, 60));
  EXPECT_EQ(picture.at<cv::Vec3b>(500, 100), cv::Vec3b(60, 60, 60));
}

TEST_F(OfflineRunTest, UnusableInputsEndWithCodeOne) {
  struct Case {
    const char* name;
    long bytes;  // -1: missing, -2: a folder
    const char* line;
  };
  const Case cases[] = {
      {"missing.raw", -1, "offline: cannot open "},
      {"folder", -2, "offline: cannot open "},
      {"empty.raw", 0, "offline: too short"},
      {"one_byte.raw", 1, "offline: too short"},
      {"short.raw", 131071, "offline: too short"},
  };
  for (const Case& c : cases) {
    const std::string path = Input(c.name);
    if (c.bytes == -2) {
      mkdir(path.c_str(), 0777);
    } else if (c.bytes >= 0) {
      std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(c.bytes), '\x01');
    }
    ProgramRun run = RunTavrisk({"--offline", path});
    EXPECT_EQ(run.exitCode, 1) << c.name;
    std::string expected = c.line;
    if (expected == "offline: cannot open ") expected += path;
    EXPECT_EQ(Line(ReadRunLog(run), "offline"), expected) << c.name;
    EXPECT_TRUE(ListFiles(run.folder + "/logs", "offline_", ".png").empty()) << c.name;
  }
}

TEST_F(OfflineRunTest, AllZeroFileGivesTheFlatMap) {
  const std::string path = Input("zeros.raw");
  // 2,048 whole frames and a partial one: the tail is ignored.
  std::ofstream(path, std::ios::binary) << std::string(131072 + 37, '\0');
  ProgramRun run = RunTavrisk({"--offline", path});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string summary = Line(ReadRunLog(run), "offline ");
  EXPECT_NE(summary.find(": level -240.0 dBFS, peak cell (0, 0) = pixel (10, 10), saved "),
            std::string::npos)
      << summary;
  std::vector<std::string> pictures = ListFiles(run.folder + "/logs", "offline_", ".png");
  ASSERT_EQ(pictures.size(), 1u);
  cv::Mat picture = cv::imread(pictures[0]);
  cv::Mat expected(600, 800, CV_8UC3, cv::Scalar(60, 60, 60));
  cv::drawMarker(expected, cv::Point(10, 10), cv::Scalar(255, 255, 255), cv::MARKER_CROSS, 40, 2,
                 cv::LINE_AA);
  EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0.0);
}

TEST_F(OfflineRunTest, NonFiniteSamplesCountAsSilence) {
  BurstRecordingSpec spec;
  spec.direction = CellDirection(9, 21);
  std::vector<float> samples = MakeBurstRecording(spec);
  samples[100] = std::numeric_limits<float>::quiet_NaN();
  samples[5000] = std::numeric_limits<float>::infinity();
  samples[24000 * 16 + 3] = -std::numeric_limits<float>::infinity();  // inside the burst
  const std::string path = Input("nan.raw");
  ASSERT_TRUE(WriteRawRecording(path, samples));
  ProgramRun run = RunTavrisk({"--offline", path});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string log = ReadRunLog(run);
  EXPECT_NE(log.find("offline: 3 samples are not finite numbers and count as 0"), std::string::npos)
      << log;
  const std::string summary = Line(log, "offline " + path);
  EXPECT_NE(summary.find("peak cell (9, 21) = pixel (190, 430)"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("nan dBFS"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("inf dBFS"), std::string::npos) << summary;
}

TEST_F(OfflineRunTest, LargeRecordingIsReadWhole) {
  // 300 MB of silence (sparse on disk) with a burst in its last second.
  BurstRecordingSpec spec;
  spec.direction = CellDirection(14, 25);
  std::vector<float> burst = MakeBurstRecording(spec);
  const std::string path = Input("large.raw");
  const long long bytes = 300LL * 1024 * 1024;
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(bytes - static_cast<long long>(burst.size() * sizeof(float)));
    out.write(reinterpret_cast<const char*>(burst.data()),
              static_cast<std::streamsize>(burst.size() * sizeof(float)));
  }
  ProgramRun run = RunTavrisk({"--offline", path});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string summary = Line(ReadRunLog(run), "offline " + path);
  EXPECT_NE(summary.find("peak cell (14, 25) = pixel (290, 510)"), std::string::npos) << summary;
  std::remove(path.c_str());
}

}  // namespace
