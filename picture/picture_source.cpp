#include "picture/picture_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "diag/log.h"
#include "diag/platform.h"
#include "diag/thread_start.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr std::uint32_t kPictureBytes = kWidth * kHeight;
// How long a source that gives no frame waits before it tries again.
constexpr double kRetrySeconds = 0.2;

// Results, as the table's contract wants them: 0 success, anything else a
// failure.
constexpr PucResult kOk = 0;
constexpr PucResult kNotOpen = -1;
constexpr PucResult kBadArgument = -2;
constexpr PucResult kNoThread = -4;

// The one source of the process. The main thread configures, opens and
// closes it; the source thread reads `capture` between BeginXferData and
// EndXferData, when the main thread leaves it alone.
struct SourceState {
  PictureSourceSpec spec;
  cv::VideoCapture capture;
  PictureSourceInfo info;
  bool opened = false;
  std::thread thread;
  std::atomic<bool> stopRequested{false};
  PucTransferCallback callback = nullptr;
  void* user = nullptr;
  std::mutex infoMutex;  // guards `info` against CurrentPictureSourceInfo
};

SourceState& State() {
  static SourceState* const state = new SourceState;  // threads may outlive main's statics
  return *state;
}

// A handle that is not null; there is one device.
PucHandle TheHandle() { return &State(); }

bool OpenCapture(SourceState& s) {
  try {
    if (s.spec.kind == PictureSourceKind::kWebcam) return OpenWebcam(s.spec.index, s.capture);
    return OpenVideoFile(s.spec.path, s.capture);
  } catch (const cv::Exception& e) {
    LogPrint("%s: %s", s.info.name.c_str(), e.what());
    return false;
  }
}

bool ReadFrame(SourceState& s, cv::Mat& frame) {
  try {
    return s.capture.read(frame) && !frame.empty();
  } catch (const cv::Exception&) {
    return false;
  }
}

void SleepFor(double seconds) {
  if (seconds > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void SourceThread(SourceState* s) {
  cv::Mat frame;
  cv::Mat scratch;
  cv::Mat picture(kHeight, kWidth, CV_8UC1, cv::Scalar(40));
  const bool file = s->spec.kind == PictureSourceKind::kVideoFile;
  const double step = 1.0 / s->info.framesPerSecond;
  const double begin = NowSeconds();
  double due = begin;
  bool failing = false;
  while (!s->stopRequested.load()) {
    bool ok = ReadFrame(*s, frame);
    if (!ok && file) {
      // The end of the file: play it again from the start. Opened afresh
      // rather than rewound, so that a file that became unreadable (the
      // reader may hold all of a short one in its buffers) is noticed.
      s->capture.release();
      ok = OpenCapture(*s) && ReadFrame(*s, frame);
    }
    if (!ok) {
      // Unplugged or unreadable: the camera simply stops delivering, and
      // the live loop says so. Keep trying, in case it comes back.
      if (!failing) LogPrint("%s: no frame, retrying", s->info.name.c_str());
      failing = true;
      SleepFor(kRetrySeconds);
      if (!s->stopRequested.load()) {
        s->capture.release();
        OpenCapture(*s);
      }
      due = NowSeconds();
      continue;
    }
    if (failing) LogPrint("%s: frames again", s->info.name.c_str());
    failing = false;
    if (file) {
      // Real time at the file's own rate. A source held up (a busy machine,
      // the file reopened at its end) goes on from now rather than racing
      // to catch up: frames closer than the file's own step would look like
      // a faster camera in the clip.
      const double now = NowSeconds();
      if (now > due) due = now;
      SleepFor(due - now);
    }
    // Timed when it came (or fell due), not after the fitting, whose time
    // varies with the machine's load.
    const double arrival = NowSeconds();
    // The next frame a step later on the file's clock, and not much less
    // than a step after this one arrived, however late that was.
    if (file) due = std::max(due + step, arrival + 0.9 * step);
    try {
      FitToPicture(frame, picture, scratch);
    } catch (const cv::Exception&) {
      continue;  // a frame OpenCV cannot convert is left out; the thread goes on
    }
    const long long ms = std::llround((arrival - begin) * 1000.0);
    PucTransferRecord record;
    std::memset(&record, 0, sizeof record);
    record.data = picture.data;
    record.dataSize = kPictureBytes;
    record.sequence = static_cast<std::uint16_t>(static_cast<unsigned long long>(ms) & 0xFFFFu);
    record.damaged = 0;
    s->callback(&record, s->user);
  }
}

PucResult Initialize() { return kOk; }

PucResult Detect(PucDetectParams* params, PucDetectResult* result) {
  if (params == nullptr || result == nullptr) return kBadArgument;
  SourceState& s = State();
  if (!s.opened) s.opened = OpenCapture(s);
  result->cameraCount = s.opened ? 1u : 0u;
  if (!s.opened) {
    LogPrint("%s: cannot open", s.info.name.c_str());
    return kOk;
  }
  std::lock_guard<std::mutex> lock(s.infoMutex);
  s.info.width = static_cast<int>(s.capture.get(cv::CAP_PROP_FRAME_WIDTH));
  s.info.height = static_cast<int>(s.capture.get(cv::CAP_PROP_FRAME_HEIGHT));
  s.info.framesPerSecond = CaptureFramesPerSecond(s.capture);
  LogPrint("%s: %dx%d, %.3g fps, shown at %dx%d grey", s.info.name.c_str(), s.info.width,
           s.info.height, s.info.framesPerSecond, kWidth, kHeight);
  return kOk;
}

PucResult OpenDevice(std::uint32_t index, PucHandle* handle) {
  if (handle == nullptr) return kBadArgument;
  if (index != 0 || !State().opened) return kNotOpen;
  *handle = TheHandle();
  return kOk;
}

bool Known(PucHandle handle) { return handle == TheHandle() && State().opened; }

PucResult SetResolution(PucHandle handle, std::uint32_t, std::uint32_t) {
  return Known(handle) ? kOk : kNotOpen;
}

// The source runs at its own rate; the shutter is the camera's own business.
PucResult SetFramerateShutter(PucHandle handle, std::uint32_t, std::uint32_t) {
  return Known(handle) ? kOk : kNotOpen;
}

PucResult GetResolution(PucHandle handle, std::uint32_t* width, std::uint32_t* height) {
  if (!Known(handle)) return kNotOpen;
  if (width == nullptr || height == nullptr) return kBadArgument;
  *width = kWidth;
  *height = kHeight;
  return kOk;
}

PucResult GetQuantization(PucHandle handle, PucQuantization* quantization) {
  if (!Known(handle)) return kNotOpen;
  if (quantization == nullptr) return kBadArgument;
  std::memset(quantization, 0, sizeof *quantization);
  return kOk;
}

PucResult GetXferDataSize(PucHandle handle, std::uint32_t* size) {
  if (!Known(handle)) return kNotOpen;
  if (size == nullptr) return kBadArgument;
  *size = kPictureBytes;
  return kOk;
}

PucResult SetRingBufferCount(PucHandle handle, std::uint32_t) {
  return Known(handle) ? kOk : kNotOpen;
}

PucResult BeginXfer(PucHandle handle, PucTransferCallback callback, void* user) {
  if (!Known(handle)) return kNotOpen;
  SourceState& s = State();
  if (callback == nullptr || s.thread.joinable()) return kBadArgument;
  s.callback = callback;
  s.user = user;
  s.stopRequested = false;
  try {
    s.thread = StartThread(SourceThread, &s);
  } catch (const std::system_error&) {
    return kNoThread;
  }
  return kOk;
}

PucResult EndXfer(PucHandle handle) {
  if (handle != TheHandle()) return kNotOpen;
  SourceState& s = State();
  s.stopRequested = true;
  if (s.thread.joinable()) s.thread.join();
  return kOk;
}

PucResult CloseDevice(PucHandle handle) {
  if (handle != TheHandle()) return kNotOpen;
  SourceState& s = State();
  EndXfer(handle);
  s.capture.release();
  s.opened = false;
  return kOk;
}

PucResult Decode(std::uint8_t* pixels, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                 std::uint32_t height, std::uint32_t lineBytes, const std::uint8_t* data,
                 const PucQuantization*, std::uint32_t) {
  if (pixels == nullptr || data == nullptr || left != 0 || top != 0 || width != kWidth ||
      height != kHeight || lineBytes < width) {
    return kBadArgument;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(pixels + static_cast<std::size_t>(y) * lineBytes,
                data + static_cast<std::size_t>(y) * kWidth, kWidth);
  }
  return kOk;
}

const PucLibrary kTable = {
    Initialize,      Detect,      OpenDevice, SetResolution, SetFramerateShutter,
    GetResolution,   GetQuantization, GetXferDataSize, SetRingBufferCount, BeginXfer,
    EndXfer,         CloseDevice, Decode,
};

}  // namespace

const PucLibrary& PictureSourcePucLibrary(const PictureSourceSpec& spec) {
  SourceState& s = State();
  s.spec = spec;
  std::lock_guard<std::mutex> lock(s.infoMutex);
  s.info = PictureSourceInfo();
  s.info.name = spec.kind == PictureSourceKind::kWebcam ? "webcam " + std::to_string(spec.index)
                                                         : std::string("video file");
  return kTable;
}

PictureSourceInfo CurrentPictureSourceInfo() {
  SourceState& s = State();
  std::lock_guard<std::mutex> lock(s.infoMutex);
  return s.info;
}

void RequestPictureFormat(cv::VideoCapture& capture) {
  // Devices answer a request with the size they have nearest to it; 800 x
  // 600 first, so that a larger size is picked over a smaller one where
  // both are near. A frame rate far above any webcam's gets its highest.
  capture.set(cv::CAP_PROP_FRAME_WIDTH, kWidth);
  capture.set(cv::CAP_PROP_FRAME_HEIGHT, kHeight);
  capture.set(cv::CAP_PROP_FPS, 1000.0);
}

double CaptureFramesPerSecond(cv::VideoCapture& capture) {
  const double fps = capture.get(cv::CAP_PROP_FPS);
  return std::isfinite(fps) && fps >= 1.0 && fps <= 1000.0 ? fps : 30.0;
}

void FitToPicture(const cv::Mat& frame, cv::Mat& picture, cv::Mat& scratch, int barLevel) {
  if (picture.rows != kHeight || picture.cols != kWidth || picture.type() != CV_8UC1) {
    picture.create(kHeight, kWidth, CV_8UC1);
  }
  if (frame.empty() || frame.depth() != CV_8U) {
    picture.setTo(cv::Scalar(barLevel));
    return;
  }
  // The largest size of the frame's shape that fits 800 x 600.
  const double scale = std::min(static_cast<double>(kWidth) / frame.cols,
                                static_cast<double>(kHeight) / frame.rows);
  const int w = std::max(1, std::min(kWidth, static_cast<int>(std::lround(frame.cols * scale))));
  const int h = std::max(1, std::min(kHeight, static_cast<int>(std::lround(frame.rows * scale))));
  const int x = (kWidth - w) / 2;
  const int y = (kHeight - h) / 2;
  // Grey first: one channel to scale instead of three.
  const cv::Mat* grey = &frame;
  if (frame.channels() == 3 || frame.channels() == 4) {
    cv::cvtColor(frame, scratch, frame.channels() == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
    grey = &scratch;
  } else if (frame.channels() != 1) {
    picture.setTo(cv::Scalar(barLevel));
    return;
  }
  if (y > 0) {
    picture.rowRange(0, y).setTo(cv::Scalar(barLevel));
    picture.rowRange(y + h, kHeight).setTo(cv::Scalar(barLevel));
  }
  if (x > 0) {
    picture.colRange(0, x).setTo(cv::Scalar(barLevel));
    picture.colRange(x + w, kWidth).setTo(cv::Scalar(barLevel));
  }
  cv::Mat target = picture(cv::Rect(x, y, w, h));
  if (w == grey->cols && h == grey->rows) {
    grey->copyTo(target);
  } else {
    // Bilinear also when shrinking: area averaging at a ratio like 0.625
    // cost four times as much (7 % of a core for 1280 x 720 at 30 fps)
    // for a background picture that shows little difference.
    cv::resize(*grey, target, target.size(), 0, 0, cv::INTER_LINEAR);
  }
}
