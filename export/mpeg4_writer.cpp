/*
 * Converts BGR canvases to packed I420 pictures and encodes those into an MP4 file through FFmpeg.
 * Convert and Write meet in one buffer layout, which I420Planes alone defines. The writer runs
 * Open, then Write once per picture, then Close; Write and Close both empty the encoder through
 * Drain. A non-null format is what counts as open: a failed Open leaves it null, while a failed
 * Write leaves the writer open until Close, another Open or the destructor frees it.
 */
#include "export/mpeg4_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

namespace {

// The video library's "mp4v" settings: a bit rate (and tolerance) of two
// bits per pixel of every frame, this quantiser floor, a key frame every 12.
constexpr double kBitsPerPixelAndFrame = 2.0;
constexpr int kLeastQuantiser = 3;
constexpr int kKeyFrameEvery = 12;

std::string FfmpegText(const char* what, int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return std::string(what) + ": " + text;
}

bool Refused(std::string& reason, const char* what, int error) {
  reason = FfmpegText(what, error);
  return false;
}

// The planes of an I420 picture of size in one packed buffer: Y, then U,
// then V at half the width and height.
void I420Planes(std::uint8_t* data, cv::Size size, std::uint8_t* planes[3], int strides[3]) {
  // For 640 x 480, U starts at byte 307200 and V at 384000, with strides 640, 320 and 320. Both
  // sides must be even, or the quarter and the halves would be cut short.
  const int lumaBytes = size.width * size.height;
  planes[0] = data;
  planes[1] = data + lumaBytes;
  planes[2] = data + lumaBytes + lumaBytes / 4;
  strides[0] = size.width;
  strides[1] = size.width / 2;
  strides[2] = size.width / 2;
}

}  // namespace

YuvConverter::~YuvConverter() { sws_freeContext(context); }

bool YuvConverter::Convert(const cv::Mat& bgr, cv::Mat& yuv) {
  if (bgr.type() != CV_8UC3 || bgr.cols % 2 != 0 || bgr.rows % 2 != 0 || bgr.empty()) return false;
  // A context serves one picture size, so a new size needs a new one. After a failed creation the
  // context is null, and the next call tries again.
  if (context == nullptr || size != bgr.size()) {
    sws_freeContext(context);
    size = bgr.size();
    context = sws_getContext(size.width, size.height, AV_PIX_FMT_BGR24, size.width, size.height,
                             AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (context == nullptr) return false;
  }
  // 480 rows become 720. A matrix that already has this size and type keeps its buffer, so
  // repeated frames need no new allocation.
  yuv.create(size.height * 3 / 2, size.width, CV_8UC1);
  std::uint8_t* planes[3];
  int strides[3];
  I420Planes(yuv.data, size, planes, strides);
  const std::uint8_t* source[1] = {bgr.data};
  // The step counts bytes from row to row, padding included, so a canvas that is a part of a wider
  // matrix converts correctly too.
  const int sourceStride[1] = {static_cast<int>(bgr.step[0])};
  return sws_scale(context, source, sourceStride, 0, size.height, planes, strides) == size.height;
}

Mpeg4Writer::~Mpeg4Writer() { Free(); }

void Mpeg4Writer::Free() {
  if (format != nullptr) {
    // Must come before the context is freed, which would not close the file itself.
    avio_closep(&format->pb);
    avformat_free_context(format);
    format = nullptr;
  }
  avcodec_free_context(&codec);
  av_frame_free(&frame);
  av_packet_free(&packet);
  // The stream belongs to format and went with it; only the pointer is left to clear.
  stream = nullptr;
  next = 0;
}

bool Mpeg4Writer::Open(const std::string& path, cv::Size frameSize, double framesPerSecond,
                       std::string& reason) {
  Free();
  // Written as a negation so that a NaN rate is refused as well.
  if (frameSize.width <= 0 || frameSize.height <= 0 || frameSize.width % 2 != 0 ||
      frameSize.height % 2 != 0 || !(framesPerSecond > 0.0)) {
    reason = "no MPEG-4 video of that size or rate";
    return false;
  }
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (encoder == nullptr) return Refused(reason, "no MPEG-4 encoder", AVERROR_ENCODER_NOT_FOUND);
  int error = avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr);
  if (error < 0 || format == nullptr) {
    format = nullptr;
    return Refused(reason, "no MP4 muxer", error < 0 ? error : AVERROR_MUXER_NOT_FOUND);
  }
  stream = avformat_new_stream(format, nullptr);
  codec = avcodec_alloc_context3(encoder);
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (stream == nullptr || codec == nullptr || frame == nullptr || packet == nullptr) {
    Free();
    return Refused(reason, "video writer", AVERROR(ENOMEM));
  }
  const AVRational rate = av_d2q(framesPerSecond, 100000);
  codec->codec_tag = MKTAG('m', 'p', '4', 'v');
  codec->width = frameSize.width;
  codec->height = frameSize.height;
  codec->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick lasts one frame, which lets Write use a plain frame count as the time stamp.
  codec->time_base = av_inv_q(rate);
  codec->framerate = rate;
  // 640 x 480 at 30 frames per second gives 18,432,000 bits per second. The cap keeps the value
  // within the int that the tolerance takes.
  const double bitRate = kBitsPerPixelAndFrame * framesPerSecond * frameSize.area();
  codec->bit_rate = static_cast<std::int64_t>(bitRate < 2147483647.0 ? bitRate : 2147483647.0);
  codec->bit_rate_tolerance = static_cast<int>(codec->bit_rate);
  codec->qmin = kLeastQuantiser;
  codec->gop_size = kKeyFrameEvery;
  // Has to be set before the encoder opens, since that is when it produces its headers.
  if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  error = avcodec_open2(codec, encoder, nullptr);
  if (error < 0) {
    Free();
    return Refused(reason, "MPEG-4 encoder not opened", error);
  }
  error = avcodec_parameters_from_context(stream->codecpar, codec);
  // Only a request: writing the header may choose another time base, so Drain rescales each
  // packet.
  stream->time_base = codec->time_base;
  stream->avg_frame_rate = rate;
  // "file:" keeps a name with a colon in it a file: FFmpeg would otherwise
  // take what comes before the colon for a protocol.
  if (error >= 0) error = avio_open(&format->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE);
  if (error < 0) {
    Free();
    return Refused(reason, "cannot open the video file", error);
  }
  error = avformat_write_header(format, nullptr);
  if (error < 0) {
    Free();
    return Refused(reason, "MP4 header not written", error);
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = frameSize.width;
  frame->height = frameSize.height;
  return true;
}

bool Mpeg4Writer::Drain(std::string& reason) {
  for (;;) {
    const int error = avcodec_receive_packet(codec, packet);
    // EAGAIN means the encoder wants another picture, EOF that it has been ended and emptied;
    // neither is a failure.
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return true;
    if (error < 0) return Refused(reason, "MPEG-4 encoder failed", error);
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    const int written = av_interleaved_write_frame(format, packet);  // takes the packet's data
    if (written < 0) return Refused(reason, "video frame not written", written);
  }
}

bool Mpeg4Writer::Write(const cv::Mat& yuv, std::string& reason) {
  if (!IsOpen()) {
    reason = "video writer not open";
    return false;
  }
  // The planes are found from width and height alone, so gaps between rows would shift the
  // picture.
  if (yuv.type() != CV_8UC1 || yuv.cols != frame->width || yuv.rows != frame->height * 3 / 2 ||
      !yuv.isContinuous()) {
    reason = "picture not of the video's size";
    return false;
  }
  I420Planes(yuv.data, cv::Size(frame->width, frame->height), frame->data, frame->linesize);
  frame->pts = next++;
  // The frame owns no buffer, so the encoder keeps a copy of what it needs.
  const int error = avcodec_send_frame(codec, frame);
  if (error < 0) return Refused(reason, "MPEG-4 encoder refused a frame", error);
  return Drain(reason);
}

bool Mpeg4Writer::Close(std::string& reason) {
  if (!IsOpen()) {
    reason = "video writer not open";
    return false;
  }
  bool complete = true;
  // A null frame ends the input, so that Drain then fetches the packets still held back until EOF.
  int error = avcodec_send_frame(codec, nullptr);
  if (error < 0) complete = Refused(reason, "MPEG-4 encoder not ended", error);
  if (complete) complete = Drain(reason);
  if (complete) {
    error = av_write_trailer(format);
    if (error < 0) complete = Refused(reason, "MP4 index not written", error);
  }
  // Read before the close, which frees pb and sets it to null. Here and below, complete is tested
  // first so that the earliest reason is kept.
  if (complete && format->pb->error < 0) complete = Refused(reason, "video file not written", format->pb->error);
  error = avio_closep(&format->pb);
  if (complete && error < 0) complete = Refused(reason, "video file not closed", error);
  // Whatever the result, the writer is closed afterwards and can be opened again.
  Free();
  return complete;
}
