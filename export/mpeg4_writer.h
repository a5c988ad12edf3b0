#pragma once
// MPEG-4 part 2 video in an MP4 file, written through FFmpeg's libraries
// directly, with the colour conversion apart from the encoding.
//
// The video library's FFmpeg writer converts each BGR frame to YUV 4:2:0 and
// encodes it on the writing thread, about a third of its time in the
// conversion. Here a YuvConverter, on the thread that composes the frames,
// makes the picture the encoder takes, and the writer only encodes and
// stores it. The encoder's settings are those of the video library's
// writer for "mp4v" (bit rate, quantiser floor, a key frame every 12), and
// the conversion is the same (swscale, bicubic), so the files look as
// before. Every write, the encoder's end and the file's close are checked.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

// BGR canvases into the writer's pictures: I420 in one CV_8UC1 matrix of
// height * 3 / 2 rows (the Y plane, then U, then V, each packed). One
// converter per converting thread.
class YuvConverter {
 public:
  YuvConverter() = default;
  ~YuvConverter();
  YuvConverter(const YuvConverter&) = delete;
  YuvConverter& operator=(const YuvConverter&) = delete;

  // bgr is CV_8UC3 of even width and height; false when swscale refuses.
  bool Convert(const cv::Mat& bgr, cv::Mat& yuv);

 private:
  SwsContext* context = nullptr;
  cv::Size size;
};

class Mpeg4Writer {
 public:
  Mpeg4Writer() = default;
  // A writer not closed leaves an incomplete file, which its caller removes.
  ~Mpeg4Writer();
  Mpeg4Writer(const Mpeg4Writer&) = delete;
  Mpeg4Writer& operator=(const Mpeg4Writer&) = delete;

  // Creates or replaces the file at path (a file name, never a protocol or
  // device of FFmpeg's) for frames of frameSize (even sides) at
  // framesPerSecond.
  // On a false return the reason says what FFmpeg refused.
  bool Open(const std::string& path, cv::Size frameSize, double framesPerSecond, std::string& reason);
  bool IsOpen() const { return format != nullptr; }
  // Encodes the next frame from a YuvConverter's picture of the writer's size.
  bool Write(const cv::Mat& yuv, std::string& reason);
  // Drains the encoder, writes the file's index and closes it; true only when
  // every byte of it was written.
  bool Close(std::string& reason);

 private:
  bool Drain(std::string& reason);
  void Free();

  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;  // holds the video's size; its planes point into each picture written
  AVPacket* packet = nullptr;
  std::int64_t next = 0;
};
