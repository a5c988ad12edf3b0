#include "export/mpeg4_writer.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "diag/platform.h"
#include "support/picture_diff.h"
#include "support/program_run.h"

namespace {

const cv::Size kSize(800, 760);
constexpr int kFrames = 15;  // past the second key frame (one every 12)

// Colour bars (blue, green, red, yellow, white, black, mid grey), a grey
// ramp below them, a square that moves from frame to frame and a patch of
// noise that changes in every frame (as a camera's does), which takes more
// bits than the bit rate gives.
struct Bar {
  cv::Rect area;
  cv::Scalar bgr;
};
const Bar kBars[] = {
    {{0, 0, 112, 400}, {255, 0, 0}},       {{112, 0, 112, 400}, {0, 255, 0}},
    {{224, 0, 112, 400}, {0, 0, 255}},     {{336, 0, 112, 400}, {0, 255, 255}},
    {{448, 0, 112, 400}, {255, 255, 255}}, {{560, 0, 112, 400}, {0, 0, 0}},
    {{672, 0, 128, 400}, {128, 128, 128}},
};

cv::Mat TestFrame(int i) {
  cv::Mat frame(kSize, CV_8UC3);
  for (const Bar& bar : kBars) frame(bar.area).setTo(bar.bgr);
  for (int x = 0; x < kSize.width; ++x) {
    frame(cv::Rect(x, 400, 1, 360)).setTo(cv::Scalar::all(x * 255 / (kSize.width - 1)));
  }
  cv::rectangle(frame, cv::Rect(40 + 30 * i, 500, 80, 80), cv::Scalar(40, 200, 90), cv::FILLED);
  cv::Mat noise = frame(cv::Rect(600, 600, 200, 160));
  cv::RNG rng(static_cast<std::uint64_t>(i + 1));
  rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
  return frame;
}

std::vector<cv::Mat> Decode(const std::string& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  cv::Mat frame;
  while (capture.read(frame)) frames.push_back(frame.clone());
  return frames;
}

bool WriteOurs(const std::string& path, std::string& reason) {
  Mpeg4Writer writer;
  YuvConverter converter;
  cv::Mat yuv;
  if (!writer.Open(path, kSize, 30.0, reason)) return false;
  for (int i = 0; i < kFrames; ++i) {
    if (!converter.Convert(TestFrame(i), yuv)) {
      reason = "not converted";
      return false;
    }
    if (!writer.Write(yuv, reason)) return false;
  }
  return writer.Close(reason);
}

// Our writer's video is the library writer's: same format, frame count and
// rate, every bar in its colour (a swapped or shifted chroma plane shows),
// the same pictures, and in the end the same file.
TEST(Mpeg4WriterTest, WritesWhatTheLibraryWriterWrites) {
  const std::string folder = MakeTempFolder("mpeg4_writer");
  const std::string ours = folder + "/ours.mp4";
  const std::string library = folder + "/library.mp4";
  std::string reason;
  ASSERT_TRUE(WriteOurs(ours, reason)) << reason;
  {
    cv::VideoWriter writer(library, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0,
                           kSize, true);
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < kFrames; ++i) writer.write(TestFrame(i));
  }
  EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=codec_name,codec_tag_string,width,height,r_frame_rate,nb_read_frames "
                  "-show_entries format=format_name -of default=nw=1 '" + ours + "'"),
            "codec_name=mpeg4\ncodec_tag_string=mp4v\nwidth=800\nheight=760\nr_frame_rate=30/1\n"
            "nb_read_frames=15\nformat_name=mov,mp4,m4a,3gp,3g2,mj2\n");

  const std::vector<cv::Mat> back = Decode(ours);
  const std::vector<cv::Mat> reference = Decode(library);
  ASSERT_EQ(back.size(), static_cast<std::size_t>(kFrames));
  ASSERT_EQ(reference.size(), static_cast<std::size_t>(kFrames));
  const cv::Rect whole(cv::Point(0, 0), kSize);
  const cv::Rect plain(0, 0, 800, 600);  // above the noise
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const cv::Mat& frame = back[static_cast<std::size_t>(i)];
    EXPECT_LT(MeanAbsDiff(frame, TestFrame(i), plain), 3.0);
    for (const Bar& bar : kBars) {
      // Inside the bar, away from its edges, where 4:2:0 blurs the colour.
      const cv::Rect inner(bar.area.x + 16, bar.area.y + 16, bar.area.width - 32, bar.area.height - 32);
      const cv::Scalar mean = cv::mean(frame(inner));
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], bar.bgr[c], 10.0) << bar.bgr << " channel " << c;
    }
    // The square has moved with the frame: not the one before's picture.
    if (i > 0) {
      EXPECT_GT(MeanAbsDiff(frame, TestFrame(i - 1), cv::Rect(40, 500, 520, 80)),
                2.0 * MeanAbsDiff(frame, TestFrame(i), cv::Rect(40, 500, 520, 80)));
    }
    EXPECT_LT(MeanAbsDiff(frame, reference[static_cast<std::size_t>(i)], whole), 1.0);
  }
  // With the same libraries, conversion and settings (bit rate, which the
  // noise uses up, quantiser floor, key frames) the file is the library
  // writer's byte for byte.
  const std::string bytes = ReadWholeFile(ours);
  EXPECT_GT(bytes.size(), 100000u);
  EXPECT_TRUE(bytes == ReadWholeFile(library)) << bytes.size() << " bytes against "
                                               << ReadWholeFile(library).size();
}

// A name is a file name: one that reads like a protocol of FFmpeg's
// ("pipe:1" is standard output) is created as a file of that name.
TEST(Mpeg4WriterTest, ANameWithAColonIsAFile) {
  const std::string folder = MakeTempFolder("mpeg4_writer_colon");
  char before[4096] = {};
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  std::string reason;
  const bool written = WriteOurs("pipe:1.mp4", reason);
  ASSERT_EQ(chdir(before), 0);
  ASSERT_TRUE(written) << reason;
  EXPECT_EQ(Decode(folder + "/pipe:1.mp4").size(), static_cast<std::size_t>(kFrames));
}

// What the writer refuses, with the reason it gives; nothing is written.
TEST(Mpeg4WriterTest, RefusesWhatItCannotWrite) {
  const std::string folder = MakeTempFolder("mpeg4_writer_refusals");
  struct Case {
    const char* name;
    std::string path;
    cv::Size size;
    double rate;
    const char* reason;
  };
  const Case cases[] = {
      {"odd width", folder + "/a.mp4", {801, 760}, 30.0, "no MPEG-4 video of that size or rate"},
      {"no rate", folder + "/b.mp4", kSize, 0.0, "no MPEG-4 video of that size or rate"},
      {"missing folder", folder + "/missing/c.mp4", kSize, 30.0,
       "cannot open the video file: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mpeg4Writer writer;
    std::string reason;
    EXPECT_FALSE(writer.Open(c.path, c.size, c.rate, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_FALSE(PathExists(c.path));
  }

  Mpeg4Writer writer;
  std::string reason;
  cv::Mat yuv;
  YuvConverter converter;
  ASSERT_TRUE(converter.Convert(TestFrame(0), yuv));
  EXPECT_FALSE(writer.Write(yuv, reason));
  EXPECT_EQ(reason, "video writer not open");
  EXPECT_FALSE(writer.Close(reason));
  ASSERT_TRUE(writer.Open(folder + "/d.mp4", kSize, 30.0, reason)) << reason;
  const cv::Mat small(600, 800, CV_8UC1, cv::Scalar(0));
  EXPECT_FALSE(writer.Write(small, reason));
  EXPECT_EQ(reason, "picture not of the video's size");
  EXPECT_TRUE(writer.Write(yuv, reason)) << reason;
  EXPECT_TRUE(writer.Close(reason)) << reason;
  EXPECT_EQ(Decode(folder + "/d.mp4").size(), 1u);

  // The converter takes BGR pictures of even sides only.
  EXPECT_FALSE(converter.Convert(cv::Mat(759, 800, CV_8UC3, cv::Scalar::all(0)), yuv));
  EXPECT_FALSE(converter.Convert(cv::Mat(760, 800, CV_8UC1, cv::Scalar(0)), yuv));
}

}  // namespace
