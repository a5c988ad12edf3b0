// Picture sources through OpenCV's VideoCapture behind the camera library
// table: fitting any frame into the 800 x 600 grey picture, a real video
// file played in real time and looped through a real Camera, frame times
// on arrival less the latency, and sources that cannot be opened or stop
// delivering.
#include "picture/picture_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "camera/camera.h"
#include "camera/frame_time.h"
#include "diag/platform.h"
#include "support/stdout_capture.h"

namespace {

constexpr int kBits = 4;

// A frame whose counter is written as kBits black or white blocks across
// its upper half (robust against compression), on a mid-grey ground.
cv::Mat CounterFrame(int width, int height, int counter) {
  cv::Mat frame(height, width, CV_8UC3, cv::Scalar(128, 128, 128));
  const int w = width / kBits;
  for (int b = 0; b < kBits; ++b) {
    const int on = (counter >> b) & 1;
    cv::rectangle(frame, cv::Rect(b * w + w / 8, height / 8, w * 3 / 4, height / 3),
                  on ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
  }
  return frame;
}

// The counter in an 800 x 600 picture holding a CounterFrame of `shown`
// pixels at its top left `origin`.
int ReadCounter(const cv::Mat& picture, const cv::Rect& shown) {
  int counter = 0;
  const double w = shown.width / static_cast<double>(kBits);
  for (int b = 0; b < kBits; ++b) {
    const cv::Point centre(shown.x + static_cast<int>((b + 0.5) * w),
                           shown.y + static_cast<int>(shown.height * (1.0 / 8 + 1.0 / 6)));
    if (picture.at<std::uint8_t>(centre) > 128) counter |= 1 << b;
  }
  return counter;
}

std::string TestFile(const std::string& name) {
  MakeFolder(TAVRISK_TEST_TMP);
  return std::string(TAVRISK_TEST_TMP) + "/picture_" + name;
}

// A video of `frames` counter frames at `fps`, Motion JPEG in AVI.
std::string WriteCounterVideo(const std::string& name, int width, int height, int frames, double fps) {
  const std::string path = TestFile(name);
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(width, height));
  EXPECT_TRUE(writer.isOpened()) << path;
  for (int i = 0; i < frames; ++i) writer.write(CounterFrame(width, height, i));
  writer.release();
  return path;
}

TEST(FitToPictureTest, FillsKeepingTheShapeWithGreyBars) {
  struct Case {
    int width, height, channels;
    cv::Rect shown;  // where the frame lands in 800 x 600
  };
  const Case cases[] = {
      {1280, 720, 3, {0, 75, 800, 450}},     // a 16:9 webcam: bars above and below
      {1920, 1080, 4, {0, 75, 800, 450}},    // BGRA
      {640, 480, 3, {0, 0, 800, 600}},       // 4:3 scaled up, no bars
      {800, 600, 1, {0, 0, 800, 600}},       // already grey and the right size
      {480, 640, 3, {175, 0, 450, 600}},     // upright: bars left and right
      {2000, 500, 3, {0, 200, 800, 200}},    // very wide
  };
  for (const Case& c : cases) {
    // A BGR colour whose grey is 109, with a white marker at the top left.
    cv::Mat frame(c.height, c.width, CV_8UC(c.channels), cv::Scalar::all(0));
    frame.setTo(c.channels == 1 ? cv::Scalar(109) : cv::Scalar(50, 100, 150, 255));
    frame(cv::Rect(0, 0, c.width / 4, c.height / 4)).setTo(cv::Scalar::all(255));
    cv::Mat picture, scratch;
    FitToPicture(frame, picture, scratch);
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
    ASSERT_EQ(picture.size(), cv::Size(800, 600)) << what;
    ASSERT_EQ(picture.type(), CV_8UC1) << what;
    cv::Mat outside = cv::Mat::ones(600, 800, CV_8UC1);
    outside(c.shown).setTo(0);
    // Bars exactly grey 40; the frame's body grey 109; the marker at the top
    // left of the shown area, not mirrored.
    double lo = 0, hi = 0;
    if (cv::countNonZero(outside) > 0) {
      cv::minMaxLoc(picture, &lo, &hi, nullptr, nullptr, outside);
      EXPECT_EQ(lo, 40) << what;
      EXPECT_EQ(hi, 40) << what;
    }
    const cv::Rect body(c.shown.x + c.shown.width / 2, c.shown.y + c.shown.height / 2,
                        c.shown.width / 2 - 2, c.shown.height / 2 - 2);
    cv::minMaxLoc(picture(body), &lo, &hi);
    EXPECT_NEAR(lo, 109, 1) << what;
    EXPECT_NEAR(hi, 109, 1) << what;
    EXPECT_EQ(picture.at<std::uint8_t>(c.shown.y + 2, c.shown.x + 2), 255) << what;
    EXPECT_NEAR(picture.at<std::uint8_t>(c.shown.y + 2, c.shown.x + c.shown.width - 3), 109, 1) << what;
  }
}

TEST(FitToPictureTest, AnEmptyOrOddFrameGivesAPlainPicture) {
  cv::Mat picture(600, 800, CV_8UC1, cv::Scalar(7)), scratch;
  FitToPicture(cv::Mat(), picture, scratch);
  EXPECT_EQ(cv::countNonZero(picture != 40), 0);
  picture.setTo(7);
  FitToPicture(cv::Mat(10, 10, CV_16UC1, cv::Scalar(1000)), picture, scratch);
  EXPECT_EQ(cv::countNonZero(picture != 40), 0);
}

class VideoFileSourceTest : public ::testing::Test {
 protected:
  // Opens and starts a real Camera on the video file at `path`, as the live
  // loop does.
  void StartCamera(const std::string& path, double latencySeconds) {
    PictureSourceSpec spec;
    ASSERT_TRUE(ParsePictureSource("video:" + path, spec));
    camera_ = std::make_unique<Camera>(PictureSourcePucLibrary(spec));
    camera_->name = "video file";
    camera_->historyFrames = kPictureSourceHistoryFrames;
    camera_->latencySeconds = latencySeconds;
    ASSERT_TRUE(camera_->Open(1000));
    ASSERT_TRUE(camera_->Start());
  }
  void TearDown() override {
    if (camera_) {
      camera_->Stop();
      camera_->Close();
    }
  }
  std::uint64_t NewFrames() {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    return camera_->newFrameCount;
  }
  std::unique_ptr<Camera> camera_;
};

// Eight frames at 20 fps, played for 1.2 s: about 24 frames in real time
// (far fewer than as fast as it can read), in order, looping back to
// frame 0, each timed at its arrival less the latency.
TEST_F(VideoFileSourceTest, PlaysInRealTimeLoopsAndTimesFramesOnArrival) {
  const std::string path = WriteCounterVideo("loop.avi", 640, 360, 8, 20.0);
  StdoutCapture capture;
  StartCamera(path, 0.1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  camera_->Stop();
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("video file: 640x360, 20 fps, shown at 800x600 grey"), std::string::npos) << log;
  EXPECT_NE(log.find("video file: 800x600, latency 100 ms, ring 256 frames"), std::string::npos) << log;

  std::lock_guard<std::mutex> lock(camera_->mutex);
  const std::size_t fill = static_cast<std::size_t>(camera_->ringFill);
  EXPECT_GE(fill, 12u);  // more than the file: it looped
  EXPECT_LE(fill, 27u);  // paced at 20 fps, not read as fast as possible
  const double base = FrameTimeBase(*camera_);
  cv::Mat picture(600, 800, CV_8UC1);
  int previous = -1;
  double previousTime = 0.0;
  for (std::size_t k = 0; k < fill; ++k) {
    const double frameTime = FrameTime(base, camera_->ringSeqs[k]);
    // Received after the fitting, a few ms after its arrival (more under
    // the sanitizers).
    EXPECT_LE(frameTime, camera_->ringTimes[k] - 0.1 + 0.001) << k;
    EXPECT_GE(frameTime, camera_->ringTimes[k] - 0.1 - 0.2) << k;
    // Not much closer than the file's 50 ms step; later at a busy moment
    // or where the file is opened again for the next loop.
    if (k > 0) {
      EXPECT_GE(frameTime - previousTime, 0.044) << k;
      EXPECT_LE(frameTime - previousTime, 0.5) << k;
    }
    previousTime = frameTime;
    ASSERT_TRUE(camera_->DecodeFrame(camera_->ring[k].data(), camera_->ring[k].size(), picture.data,
                                     picture.total(), 4));
    EXPECT_EQ(picture.at<std::uint8_t>(10, 400), 40) << "bar above, frame " << k;
    EXPECT_EQ(picture.at<std::uint8_t>(590, 400), 40) << "bar below, frame " << k;
    const int counter = ReadCounter(picture, cv::Rect(0, 75, 800, 450));
    if (previous >= 0) {
      EXPECT_EQ(counter, (previous + 1) % 8) << "frame " << k;
    }
    previous = counter;
  }
}

// A file that becomes unreadable while it plays (emptied at its end) makes
// the source stop delivering and say so once; it delivers again once the
// file is back.
TEST_F(VideoFileSourceTest, AnUnreadableFileStopsDeliveringAndComesBack) {
  const std::string path = WriteCounterVideo("lost.avi", 320, 240, 4, 20.0);
  const std::string keep = TestFile("lost_copy.avi");
  { std::ifstream in(path, std::ios::binary); std::ofstream out(keep, std::ios::binary); out << in.rdbuf(); }
  StdoutCapture capture;
  StartCamera(path, 0.0);
  // Waits until `done` holds: at most 60 s, as under the sanitizers the
  // video library's attempts on an empty file take up to 20 s each.
  auto waitFor = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return NewFrames() > 0; }));
  { std::ofstream empty(path, std::ios::binary | std::ios::trunc); }
  // No new frame for 0.8 s: it stopped.
  std::uint64_t stalled = NewFrames();
  auto stalledSince = std::chrono::steady_clock::now();
  const bool stopped = waitFor([&] {
    const std::uint64_t now = NewFrames();
    if (now != stalled) {
      stalled = now;
      stalledSince = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - stalledSince > std::chrono::milliseconds(800);
  });
  EXPECT_TRUE(stopped) << "frames kept coming from an empty file";
  ASSERT_EQ(std::rename(keep.c_str(), path.c_str()), 0);
  EXPECT_TRUE(waitFor([&] { return NewFrames() > stalled; })) << "no frames after the file came back";
  camera_->Stop();
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("video file: no frame, retrying"), std::string::npos) << log;
  EXPECT_NE(log.find("video file: frames again"), std::string::npos) << log;
}

TEST(PictureSourceOpenTest, SourcesThatCannotOpenFindNoCamera) {
  const std::string garbage = TestFile("garbage.mp4");
  { std::ofstream out(garbage, std::ios::binary); out << std::string(4096, 'x'); }
  struct Case {
    std::string spec;
    const char* line;
  };
  std::vector<Case> cases = {
      {"video:" + TestFile("missing.mp4"), "video file: cannot open"},
      {"video:" + garbage, "video file: cannot open"},
  };
  // No video devices on the test machine: webcam 0 is absent as on a
  // computer without one.
  struct stat st;
  if (stat("/dev/video0", &st) != 0) cases.push_back({"webcam:0", "webcam 0: cannot open"});
  for (const Case& c : cases) {
    PictureSourceSpec spec;
    ASSERT_TRUE(ParsePictureSource(c.spec, spec));
    StdoutCapture capture;
    Camera camera(PictureSourcePucLibrary(spec));
    EXPECT_FALSE(camera.Open(1000)) << c.spec;
    EXPECT_FALSE(camera.Start()) << c.spec;
    camera.Close();
    const std::string log = capture.Stop();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("PUC_DetectDevice2: 0, 0 camera(s)"), std::string::npos) << log;
  }
}

// The webcam's format request and rate choice, over captures that can be
// opened here: a file (which keeps its own size and rate whatever is asked)
// and a capture that is not open (no rate: paced at 30).
TEST(PictureSourceOpenTest, FrameRateAndFormatRequest) {
  const std::string path = WriteCounterVideo("rate.avi", 320, 240, 3, 25.0);
  cv::VideoCapture file(path);
  ASSERT_TRUE(file.isOpened());
  RequestPictureFormat(file);
  EXPECT_EQ(CaptureFramesPerSecond(file), 25.0);
  cv::Mat frame;
  ASSERT_TRUE(file.read(frame));
  EXPECT_EQ(frame.size(), cv::Size(320, 240));
  cv::VideoCapture closed;
  EXPECT_EQ(CaptureFramesPerSecond(closed), 30.0);
}

}  // namespace
