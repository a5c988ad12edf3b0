#include "export/save_job.h"

#include <algorithm>
#include <exception>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "diag/format_into.h"
#include "diag/log.h"
#include "diag/output_folders.h"
#include "diag/platform.h"
#include "export/wav_writer.h"
#include "imaging/array_geometry.h"
#include "replay/replay_view.h"

namespace {

constexpr double kVideoFramesPerSecond = 30.0;
constexpr int kDecodeThreads = 2;
// Pixel value that the brightening maps to black.
constexpr double kBlackLevel = 12.0;

const char kNoWriterText[] = "could not open a video file";
const char kHelpLine[] = "1,000 fps slow motion (30 fps playback = 1/33 speed)";

struct WriterAttempt {
  const char* extension;
  int apiPreference;
  char fourcc[4];
};
// Tried in this order until one opens: H.264 through Media Foundation
// (Windows), MPEG-4 part 2 through FFmpeg, Motion JPEG through whatever the
// video library prefers.
const WriterAttempt kWriterAttempts[] = {
    {".mp4", cv::CAP_MSMF, {'H', '2', '6', '4'}},
    {".mp4", cv::CAP_FFMPEG, {'m', 'p', '4', 'v'}},
    {".avi", cv::CAP_ANY, {'M', 'J', 'P', 'G'}},
};

// "INFINICAM GbE-2 1,000 fps + UMA-16   recorded YYYY-MM-DD HH:MM:SS" from
// a "YYYYMMDD_HHMMSS" stamp. A stamp too short for a character shows '?'
// there rather than reading past its end.
std::string StatusLine(const std::string& stamp) {
  auto at = [&stamp](std::size_t i) { return i < stamp.size() ? stamp[i] : '?'; };
  std::string line = "INFINICAM GbE-2 1,000 fps + UMA-16   recorded ";
  const char* layout = "0123-45-67 9A:BC:DE";  // stamp positions in hexadecimal
  for (const char* p = layout; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      line += at(static_cast<std::size_t>(*p - '0'));
    } else if (*p >= 'A' && *p <= 'F') {
      line += at(static_cast<std::size_t>(*p - 'A' + 10));
    } else {
      line += *p;
    }
  }
  return line;
}

// The folder of the job's files, made when missing: the given one, or the
// recordings folder beside the program when none is given.
std::string JobFolder(const std::string* folder) {
  if (folder == nullptr) return RecordingsFolder();
  MakeFolder(*folder);
  return *folder;
}

std::string BaseName(const std::string& folder, const std::string& stamp) {
  return folder + kPathSeparator + "Tavrisk_" + stamp;
}

// The job's work; it may throw (OpenCV reports its errors by exception). It
// leaves busy alone: the caller clears it however this ends.
void WriteClip(const std::string* folder, const Clip& clip, const Camera& camera,
               double videoOffsetMs, double pictureGain, SaveState& state) {
  // A free name: an older video of the stamp's name keeps its name, and so
  // does the WAV beside it; a WAV alone is replaced.
  std::string base = BaseName(JobFolder(folder), clip.stamp);
  for (int n = 2; PathExists(base + ".mp4") || PathExists(base + ".avi"); ++n) {
    base = BaseName(JobFolder(folder), clip.stamp + "_" + std::to_string(n));
  }

  WriteWav(base + ".wav", clip.audio, clip.sampleRate);

  const cv::Size frameSize(kCanvasWidth, kCanvasHeight);
  cv::VideoWriter writer;
  std::string videoPath;
  for (const WriterAttempt& attempt : kWriterAttempts) {
    videoPath = base + attempt.extension;
    const int fourcc = cv::VideoWriter::fourcc(attempt.fourcc[0], attempt.fourcc[1],
                                               attempt.fourcc[2], attempt.fourcc[3]);
    writer.open(videoPath, attempt.apiPreference, fourcc, kVideoFramesPerSecond, frameSize, true);
    if (writer.isOpened()) break;
  }
  if (!writer.isOpened()) {
    state.resultText = kNoWriterText;
    LogPrint("save: %s", state.resultText.c_str());
    return;
  }

  // Made once and reused for every frame.
  const std::string status = StatusLine(clip.stamp);
  const std::string help = kHelpLine;
  cv::Mat decoded = cv::Mat::zeros(kPictureHeight, kPictureWidth, CV_8UC1);
  cv::Mat bright(kPictureHeight, kPictureWidth, CV_8UC1);
  cv::Mat canvas(kCanvasHeight, kCanvasWidth, CV_8UC3);

  const int count = static_cast<int>(clip.frameTimes.size());
  state.framesTotal = std::max(count, 1);
  for (int i = 0; i < count; ++i) {
    // A clip always has a buffer per time; should one be missing, the frame
    // shows the previous picture rather than reading past the list.
    if (static_cast<std::size_t>(i) < clip.frames.size()) {
      const std::vector<std::uint8_t>& frame = clip.frames[static_cast<std::size_t>(i)];
      camera.DecodeFrame(frame.data(), frame.size(), decoded.data, decoded.total(), kDecodeThreads);
    }
    decoded.convertTo(bright, CV_8U, pictureGain, -kBlackLevel * pictureGain);
    const double t = clip.frameTimes[static_cast<std::size_t>(i)] + videoOffsetMs / 1000.0;
    char title[64];
    FormatInto(title, "frame %4d / %d", i + 1, count);
    ComposeReplay(canvas, bright, clip, t, title, status, help, false);
    writer.write(canvas);
    state.framesDone = i + 1;
  }
  writer.release();

  state.resultText = videoPath;
  LogPrint("saved %s (%d frames) and %s.wav", videoPath.c_str(), count, base.c_str());
}

// Records a job that ended by an exception. Nothing here may throw again:
// the thread would end the process.
void ReportFailure(SaveState& state, const char* what) noexcept {
  try {
    state.resultText = std::string("save failed: ") + what;
    LogPrint("save: %s (%d of %d frames written)", state.resultText.c_str(),
             static_cast<int>(state.framesDone), static_cast<int>(state.framesTotal));
  } catch (...) {
  }
}

void RunSaveJob(const std::string* folder, std::shared_ptr<Clip> clip,
                const Camera& camera, double videoOffsetMs, double pictureGain,
                SaveState& state) noexcept {
  // The edge of the job's thread: whatever happens inside, the job ends with
  // busy = false and returns normally, so that main can join it.
  try {
    if (clip == nullptr) {
      ReportFailure(state, "no clip");
    } else {
      WriteClip(folder, *clip, camera, videoOffsetMs, pictureGain, state);
    }
  } catch (const cv::Exception& e) {
    // what() carries OpenCV's source path and a line break; the function
    // and the error say enough.
    std::string what;
    try {
      what = "OpenCV error in " + e.func + ": " + e.err;
    } catch (...) {
    }
    ReportFailure(state, what.c_str());
  } catch (const std::exception& e) {
    ReportFailure(state, e.what());
  } catch (...) {
    ReportFailure(state, "unknown error");
  }
  state.busy = false;
  clip.reset();
}

}  // namespace

std::string RecordingsFolder() {
  const std::string folder = ProgramOutputFolders().recordings;
  MakeFolderPath(folder);
  return folder;
}

void SaveJob(std::shared_ptr<Clip> clip, const Camera& camera, double videoOffsetMs,
             double pictureGain, SaveState& state) {
  RunSaveJob(nullptr, std::move(clip), camera, videoOffsetMs, pictureGain, state);
}

void SaveJobInFolder(const std::string& folder, std::shared_ptr<Clip> clip, const Camera& camera,
                     double videoOffsetMs, double pictureGain, SaveState& state) {
  RunSaveJob(&folder, std::move(clip), camera, videoOffsetMs, pictureGain, state);
}
