/*
 * Checks that VideoFileComplete accepts whole video files and turns down truncated ones with a
 * reason. The first test encodes short real videos, then copies only their leading bytes to a
 * second file and checks that. The second builds an MP4 by hand from bare boxes, so that the
 * missing index is the sole difference between failing and passing.
 */
#include "export/video_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "support/program_run.h"

namespace {

// A real video of five frames from the video library.
std::string WriteVideo(const std::string& folder, const char* name, int api, const char* fourcc) {
  // An empty path means that no writer could be opened for this format; the caller asserts on it
  // before going on.
  const std::string path = folder + "/" + name;
  cv::VideoWriter writer(path, api, cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]),
                         30.0, cv::Size(160, 120), true);
  if (!writer.isOpened()) return "";
  for (int i = 0; i < 5; ++i) {
    cv::Mat frame(120, 160, CV_8UC3, cv::Scalar(40 * i, 255 - 40 * i, 100));
    writer.write(frame);
  }
  // The file is finished only on release, so this has to come before anyone reads it back.
  writer.release();
  return path;
}

// The first `bytes` bytes of a file, as a disk that filled up leaves it.
std::string Cut(const std::string& path, std::size_t bytes, const std::string& to) {
  const std::string whole = ReadWholeFile(path);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // its path is returned.
  std::ofstream(to, std::ios::binary) << whole.substr(0, bytes);
  return to;
}

TEST(VideoFileCompleteTest, WholeFilesPassAndCutOnesFail) {
  const std::string folder = MakeTempFolder("video_check");
  struct Kind {
    const char* name;
    int api;
    const char* fourcc;
  };
  for (const Kind k : {Kind{"v.mp4", cv::CAP_FFMPEG, "mp4v"}, Kind{"v.avi", cv::CAP_ANY, "MJPG"}}) {
    SCOPED_TRACE(k.name);
    const std::string video = WriteVideo(folder, k.name, k.api, k.fourcc);
    ASSERT_FALSE(video.empty());
    std::string reason;
    EXPECT_TRUE(VideoFileComplete(video, reason)) << reason;
    const std::size_t size = ReadWholeFile(video).size();
    // Dropping the leading "v" turns "v.mp4" into ".mp4", so the cut copy keeps the extension of
    // its kind.
    const std::string ext = std::string(k.name).substr(1);
    // From an empty file, through a cut inside the first 8-byte header, to a file short of a
    // single byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{6}, std::size_t{100}, size / 2, size - 1}) {
      SCOPED_TRACE(cut);
      const std::string part = Cut(video, cut, folder + "/cut" + ext);
      // Cleared so that the check below proves this call filled it in.
      reason.clear();
      EXPECT_FALSE(VideoFileComplete(part, reason));
      EXPECT_FALSE(reason.empty());
    }
  }
}

TEST(VideoFileCompleteTest, AnMp4WithoutItsIndexFails) {
  // The boxes fill the file, but the index never arrived.
  const std::string folder = MakeTempFolder("video_check_moov");
  const std::string path = folder + "/v.mp4";
  std::string boxes;
  // Appends one box: a big-endian 32-bit size, the four-letter type, then zeros. The size counts
  // its own 8 header bytes, so it must be at least 8, or size - 8 wraps around.
  auto box = [&boxes](const char* type, std::size_t size) {
    const unsigned char head[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                   static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    boxes.append(reinterpret_cast<const char*>(head), 4);
    boxes.append(type, 4);
    boxes.append(size - 8, '\0');
  };
  box("ftyp", 24);
  box("mdat", 1000);
  std::ofstream(path, std::ios::binary) << boxes;
  std::string reason;
  EXPECT_FALSE(VideoFileComplete(path, reason));
  EXPECT_EQ(reason, "no index ('moov') in its 1024 bytes");
  // Added to the same string, so the rewritten file holds 1040 bytes. A box of zeros is enough to
  // pass: the index is looked for, its contents are not judged.
  box("moov", 16);
  std::ofstream(path, std::ios::binary) << boxes;
  EXPECT_TRUE(VideoFileComplete(path, reason)) << reason;
}

}  // namespace
