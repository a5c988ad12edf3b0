#include "export/save_job.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "camera/source_name.h"
#include "diag/format_into.h"
#include "diag/log.h"
#include "diag/new_file.h"
#include "diag/output_folders.h"
#include "diag/platform.h"
#include "diag/thread_start.h"
#include "export/clip_audio.h"
#include "export/clip_side.h"
#include "export/mpeg4_writer.h"
#include "export/video_check.h"
#include "export/wav_writer.h"
#include "imaging/array_geometry.h"
#include "imaging/frequency_band.h"
#include "replay/replay_view.h"

namespace {

constexpr double kVideoFramesPerSecond = 30.0;
constexpr int kDecodeThreads = 2;
// Pixel value that the brightening maps to black.
constexpr double kBlackLevel = 12.0;

const char kNoWriterText[] = "could not open a video file";
const char kHelpLine[] = "1,000 fps slow motion (30 fps playback = 1/33 speed)";
// A camera of another rate: one saved frame per camera frame all the same.
const char kOtherHelpLine[] = "one camera frame per video frame (30 fps playback)";

// Who writes an attempt's file: the video library's writer, or the MPEG-4
// writer of our own on FFmpeg's libraries (the save job's alone).
enum class WriterKind { kLibrary, kOwnMpeg4 };

struct WriterAttempt {
  const char* extension;
  WriterKind kind;
  int apiPreference;
  char fourcc[4];
};
// Tried in this order until one opens: H.264 through Media Foundation
// (Windows), MPEG-4 part 2 through FFmpeg (our writer, then the library's),
// Motion JPEG through whatever the video library prefers.
const WriterAttempt kWriterAttempts[] = {
    {".mp4", WriterKind::kLibrary, cv::CAP_MSMF, {'H', '2', '6', '4'}},
    {".mp4", WriterKind::kOwnMpeg4, cv::CAP_FFMPEG, {'m', 'p', '4', 'v'}},
    {".mp4", WriterKind::kLibrary, cv::CAP_FFMPEG, {'m', 'p', '4', 'v'}},
    {".avi", WriterKind::kLibrary, cv::CAP_ANY, {'M', 'J', 'P', 'G'}},
};

// "INFINICAM GbE-2 1,000 fps + UMA-16   recorded YYYY-MM-DD HH:MM:SS" from
// a "YYYYMMDD_HHMMSS" stamp. A stamp too short for a character shows '?'
// there rather than reading past its end.
// The clip's own sources when it names them; else the camera's: another
// camera is named with its own rate, "webcam 30 fps + UMA-16".
std::string StatusLine(const Clip& clip, const Camera& camera) {
  const std::string& stamp = clip.stamp;
  auto at = [&stamp](std::size_t i) { return i < stamp.size() ? stamp[i] : '?'; };
  SourceNames names;
  names.cameraName = camera.name;
  names.framesPerSecond = camera.framesPerSecond;
  std::string line = (clip.source.empty() ? SourceCaption(names) : clip.source) + "   recorded ";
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

// The job's files under their temporary names; a name is "" when there is
// no such file (not made yet, renamed to its final name, or removed).
struct SaveFiles {
  std::string wav;
  std::string audio16;  // all 16 channels of the clip's audio window
  std::string side;     // the settings that go with it (JSON)
  std::string video;
};

// What went wrong, for "save failed: <what> (<reason>)".
struct SaveFailure {
  std::string what;
  std::string reason;
};

bool Fail(SaveFailure& failure, std::string what, std::string reason) {
  failure.what = std::move(what);
  failure.reason = std::move(reason);
  return false;
}

bool EndsWith(const std::string& text, const char* end) {
  const std::string e(end);
  return text.size() >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0;
}

// Reserves a temporary name for a file of the job: created exclusively, so
// that two copies of the program saving the same second never share one.
// The writer that follows replaces the empty file.
bool Reserve(const std::string& stem, const char* extension, std::string& path,
             SaveFailure& failure) {
  std::FILE* file = CreateFreeFile(stem, extension, false, path);
  if (file == nullptr) return Fail(failure, "cannot create " + path, SystemReason(errno));
  std::fclose(file);
  return true;
}

void RemoveFile(std::string& path) {
  if (path.empty()) return;
  std::remove(path.c_str());
  path.clear();
}

// Has the system write a complete file to the disk: a save is said to be
// saved only once a power cut can no longer take its files back.
bool FlushToDisk(const std::string& path, SaveFailure& failure) {
  if (path.empty() || FlushFileToDisk(path)) return true;
  return Fail(failure, "cannot write " + path + " to the disk", SystemReason(errno));
}

// The side file names the clip's files by their final names, which are only
// known once a free base is found and the video's writer has opened: it is
// written anew (and flushed) whenever the base or the video's ending
// differs from what it names.
struct SideFile {
  const Clip& clip;
  double videoOffsetMs;
  std::string videoExtension;  // ".mp4", ".avi", or "" for a clip saved without a video
  std::string namedFor;        // the base and video ending the file names as it stands
};

bool WriteSideFile(const std::string& path, SideFile& side, const std::string& baseLeaf,
                   SaveFailure& failure) {
  const std::string namedFor = baseLeaf + side.videoExtension;
  if (side.namedFor == namedFor) return true;
  std::string reason;
  const ClipFileNames names = ClipFileNamesOf(baseLeaf, side.videoExtension);
  if (!WriteTextFile(path, ClipSideText(side.clip, names, side.videoOffsetMs), reason)) {
    return Fail(failure, "side file not written", reason);
  }
  side.namedFor = namedFor;
  return FlushToDisk(path, failure);
}

// Gives the complete files their final names: the base Tavrisk_<stamp>, or
// Tavrisk_<stamp>_2, _3 ... when a file (or folder) of the base's name is
// there, be it a video of either kind or any other file of a save. Each
// rename fails rather than replace, so another copy of the program cannot
// lose its files to this one, nor this one to it. finalBase receives the
// chosen base. A clip without pictures has no video (files.video is "").
// Every file reaches the disk before any is renamed, and the folder's new
// names after the renames: a save is said to be saved only once a power cut
// can no longer take its files back.
bool GiveFinalNames(const std::string& stem, SaveFiles& files, SideFile& side,
                    std::string& finalVideo, std::string& finalBase, SaveFailure& failure) {
  if (!FlushToDisk(files.wav, failure) || !FlushToDisk(files.audio16, failure) ||
      !FlushToDisk(files.side, failure) || !FlushToDisk(files.video, failure)) {
    return false;
  }
  const char* extension = EndsWith(files.video, ".avi") ? ".avi" : ".mp4";
  // Temporary name and final ending; the video goes last, so that a video
  // under its final name always has its sound beside it.
  struct Move {
    std::string* from;
    std::string ending;
  };
  std::vector<Move> moves = {{&files.wav, ".wav"}, {&files.audio16, "_16ch.wav"}, {&files.side, ".json"}};
  if (!files.video.empty()) moves.push_back({&files.video, extension});
  side.videoExtension = files.video.empty() ? "" : extension;
  for (int n = 1; n <= 10000; ++n) {
    const std::string base = NumberedName(stem, n, "");
    if (PathExists(base + ".mp4") || PathExists(base + ".avi")) continue;
    if (!WriteSideFile(files.side, side, FileNameOfPath(base), failure)) return false;
    std::size_t done = 0;
    int error = 0;
    for (const Move& move : moves) {
      if (!RenameNoReplace(*move.from, base + move.ending)) {
        error = errno;
        break;
      }
      ++done;
    }
    if (done == moves.size()) {
      finalVideo = files.video.empty() ? "" : base + extension;
      for (const Move& move : moves) move.from->clear();
      finalBase = base;
      // The files are complete and named by now: a folder that cannot be
      // flushed is said, and the save stands.
      if (!FlushFolderToDisk(FolderOfPath(stem))) {
        LogPrint("save: the folder %s not written to the disk (%s)", FolderOfPath(stem).c_str(),
                 SystemReason(errno).c_str());
      }
      return true;
    }
    // What was renamed goes back to its temporary name: the files are not
    // complete without each other, and they are removed together on failure.
    for (std::size_t i = done; i-- > 0;) {
      const std::string renamed = base + moves[i].ending;
      if (!RenameNoReplace(renamed, *moves[i].from)) std::remove(renamed.c_str());
    }
    if (error == EEXIST) continue;
    return Fail(failure, "cannot rename " + *moves[done].from + " to " + base + moves[done].ending,
                SystemReason(error));
  }
  return Fail(failure, "no free name for " + stem, SystemReason(EEXIST));
}

// Composes the video frames of a clip: decode, brighten, replay view.
struct FrameComposer {
  const Clip& clip;
  const Camera& camera;
  double videoOffsetMs;
  double pictureGain;
  int mapRangeDb;
  std::string status;
  std::string help;
  std::string band;
  int count;
  // The composer's own pictures, made on first use, and the rows below the
  // picture, which are the same in every frame of the job.
  cv::Mat decoded;
  cv::Mat bright;
  ReplayBackdrop backdrop;

  void Compose(int i, cv::Mat& canvas) {
    if (decoded.empty()) decoded = cv::Mat::zeros(kPictureHeight, kPictureWidth, CV_8UC1);
    if (backdrop.over.empty()) MakeReplayBackdrop(backdrop, clip, status, help);
    // A clip always has a buffer per time; should one be missing, the frame
    // shows the previous picture rather than reading past the list.
    if (static_cast<std::size_t>(i) < clip.frames.size()) {
      const std::vector<std::uint8_t>& frame = clip.frames[static_cast<std::size_t>(i)];
      camera.DecodeFrame(frame.data(), frame.size(), decoded.data, decoded.total(), kDecodeThreads);
    }
    decoded.convertTo(bright, CV_8U, pictureGain, -kBlackLevel * pictureGain);
    const double t = clip.frameTimes[static_cast<std::size_t>(i)] + videoOffsetMs / 1000.0;
    char title[64];
    FormatInto(title, "frame %4d / %d%s", i + 1, count, band.c_str());
    canvas.create(kCanvasHeight, kCanvasWidth, CV_8UC3);
    cv::Mat area = canvas(cv::Rect(0, 0, kPictureWidth, kPictureHeight));
    // The grey picture into all three channels, as cvtColor's GRAY2BGR does,
    // but without handing a share to OpenCV's worker threads:
    // for a copy that small their waking and spinning cost more than it
    // saves, and they run above the job's priority.
    const cv::Mat planes[3] = {bright, bright, bright};
    cv::merge(planes, 3, area);
    ComposeReplayOnPicture(canvas, clip, t, title, backdrop, false, mapRangeDb);
  }
};

// Composes frame i into out as the video takes it: the canvas itself, or
// for our writer its YUV picture, converted here rather than on the
// encoder's thread. canvas is the composer's own when out is YUV. False
// when the conversion failed.
bool ComposeForVideo(FrameComposer& composer, YuvConverter* converter, int i, cv::Mat& canvas,
                     cv::Mat& out) {
  if (converter == nullptr) {
    composer.Compose(i, out);
    return true;
  }
  composer.Compose(i, canvas);
  return converter->Convert(canvas, out);
}

// Frames composed on a second thread while the job's thread encodes: a
// ring of a few frames, handed over in frame order. The composer works at
// most kPipeFrames frames ahead of the writer, so the memory stays bounded
// (about 1.8 MB a canvas, 0.9 MB a YUV picture).
constexpr int kPipeFrames = 4;

struct FramePipe {
  std::mutex mutex;
  std::condition_variable changed;
  cv::Mat slots[kPipeFrames];
  bool yuv = false;      // the slots hold YUV pictures for our writer
  int composed = 0;      // frames 0 .. composed - 1 are ready in their slots
  int written = 0;       // frames the writer is done with
  bool stop = false;     // the writer gives up: the composer ends
  bool unconverted = false;  // a frame's colour conversion failed
  // What the composer raised (OpenCV's errors); the writer raises it again
  // on its own thread, so that the job fails as if it had composed there.
  std::exception_ptr raised;
};

void ComposeAhead(FrameComposer& composer, FramePipe& pipe) noexcept {
  LowerThreadPriority();
  try {
    YuvConverter converter;
    cv::Mat canvas;
    for (int i = 0; i < composer.count; ++i) {
      {
        std::unique_lock<std::mutex> lock(pipe.mutex);
        pipe.changed.wait(lock, [&] { return pipe.stop || i - pipe.written < kPipeFrames; });
        if (pipe.stop) return;
      }
      // Slot i % kPipeFrames is the composer's alone until composed passes i.
      const bool converted = ComposeForVideo(composer, pipe.yuv ? &converter : nullptr, i, canvas,
                                             pipe.slots[i % kPipeFrames]);
      std::lock_guard<std::mutex> lock(pipe.mutex);
      if (!converted) {
        pipe.unconverted = true;
        pipe.changed.notify_all();
        return;
      }
      pipe.composed = i + 1;
      pipe.changed.notify_all();
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.raised = std::current_exception();
    pipe.changed.notify_all();
  }
}

// Ends and joins the composer however the writer leaves, a throw included.
struct ComposerThread {
  FramePipe& pipe;
  std::thread thread;
  ~ComposerThread() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(pipe.mutex);
      pipe.stop = true;
    }
    pipe.changed.notify_all();
    thread.join();
  }
};

const char kUnconvertedText[] = "colour conversion failed";

// Hands one frame to the open writer.
bool WriteVideoFrame(VideoOut& video, const cv::Mat& frame, SaveFailure& failure) {
  std::string reason;
  if (!WriteVideoOut(video, frame, reason)) return Fail(failure, "video file incomplete", reason);
  return true;
}

// Writes every frame in order. What the composer raised is raised here.
bool WriteFrames(FrameComposer& composer, VideoOut& video, SaveState& state, SaveFailure& failure) {
  FramePipe pipe;
  pipe.yuv = video.TakesYuv();
  ComposerThread worker{pipe, {}};
  try {
    worker.thread = StartThread(ComposeAhead, std::ref(composer), std::ref(pipe));
  } catch (const std::system_error&) {
    // No second thread: compose each frame here, one after the other.
    YuvConverter converter;
    cv::Mat canvas;
    for (int i = 0; i < composer.count; ++i) {
      if (!ComposeForVideo(composer, pipe.yuv ? &converter : nullptr, i, canvas, pipe.slots[0])) {
        return Fail(failure, "video frame not written", kUnconvertedText);
      }
      if (!WriteVideoFrame(video, pipe.slots[0], failure)) return false;
      state.framesDone = i + 1;
    }
    return true;
  }
  for (int i = 0; i < composer.count; ++i) {
    {
      std::unique_lock<std::mutex> lock(pipe.mutex);
      pipe.changed.wait(lock, [&] {
        return pipe.raised != nullptr || pipe.unconverted || pipe.composed > i;
      });
      if (pipe.composed <= i && pipe.raised != nullptr) std::rethrow_exception(pipe.raised);
      if (pipe.composed <= i) return Fail(failure, "video frame not written", kUnconvertedText);
    }
    if (!WriteVideoFrame(video, pipe.slots[i % kPipeFrames], failure)) return false;
    state.framesDone = i + 1;
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.written = i + 1;
    pipe.changed.notify_all();
  }
  return true;
}

// The job's work; it may throw (OpenCV reports its errors by exception). It
// leaves busy alone: the caller clears it however this ends. The files live
// under temporary names in the recordings folder until both are complete;
// on a false return or a throw the caller removes what files still names.
bool WriteClip(const std::string* folder, const Clip& clip, const Camera& camera,
               double videoOffsetMs, double pictureGain, int mapRangeDb, SaveState& state,
               SaveFiles& files, SaveFailure& failure) {
  const std::string dir = JobFolder(folder);
  const std::string finalStem = dir + kPathSeparator + "Tavrisk_" + clip.stamp;
  const std::string tempStem = dir + kPathSeparator + "partial_Tavrisk_" + clip.stamp;

  if (!Reserve(tempStem, ".wav", files.wav, failure)) return false;
  errno = 0;
  if (!WriteWav(files.wav, clip.audio, clip.sampleRate)) {
    return Fail(failure, "WAV file not written", SystemReason(errno != 0 ? errno : ENOSPC));
  }
  std::string audioReason;
  if (!Reserve(tempStem + "_16ch", ".wav", files.audio16, failure)) return false;
  if (!WriteClipAudio16(files.audio16, clip, audioReason)) {
    return Fail(failure, "16-channel WAV file not written", audioReason);
  }
  if (!Reserve(tempStem, ".json", files.side, failure)) return false;
  // The side file names the clip's files as they will be called, without
  // the folder: first as the base's with the first writer's video, and anew
  // should the base be taken or another writer open.
  const int count = static_cast<int>(clip.frameTimes.size());
  SideFile side{clip, videoOffsetMs, count == 0 ? "" : kWriterAttempts[0].extension, ""};
  if (!WriteSideFile(files.side, side, FileNameOfPath(finalStem), failure)) return false;

  std::string finalVideo;
  std::string finalBase;
  if (count == 0) {
    // No camera, or one that delivered nothing: the sound alone, and no
    // empty video.
    if (!GiveFinalNames(finalStem, files, side, finalVideo, finalBase, failure)) return false;
    state.resultText = finalBase + ".wav";
    LogPrint("saved %s.wav (no camera picture: sound only, no video)", finalBase.c_str());
    LogPrint("16-channel audio: %s_16ch.wav and %s.json", finalBase.c_str(), finalBase.c_str());
    return true;
  }

  const cv::Size frameSize(kCanvasWidth, kCanvasHeight);
  VideoOut video;
  for (const WriterAttempt& attempt : kWriterAttempts) {
    if (!EndsWith(files.video, attempt.extension)) {
      RemoveFile(files.video);
      if (!Reserve(tempStem, attempt.extension, files.video, failure)) return false;
    }
    if (attempt.kind == WriterKind::kOwnMpeg4) {
      // Ours stands in for the video library's FFmpeg writer, so it is left
      // out where that back end is (switched off in the environment with
      // OPENCV_VIDEOIO_PRIORITY_FFMPEG=0, or not built). Where ours is
      // refused the library's writers still may open: the reason goes to the
      // log only.
      if (!cv::videoio_registry::hasBackend(static_cast<cv::VideoCaptureAPIs>(attempt.apiPreference))) {
        continue;
      }
      std::string refused;
      if (video.own.Open(files.video, frameSize, kVideoFramesPerSecond, refused)) break;
      LogPrint("save: MPEG-4 writer not opened (%s)", refused.c_str());
      continue;
    }
    const int fourcc = cv::VideoWriter::fourcc(attempt.fourcc[0], attempt.fourcc[1],
                                               attempt.fourcc[2], attempt.fourcc[3]);
    video.library.open(files.video, attempt.apiPreference, fourcc, kVideoFramesPerSecond, frameSize, true);
    if (video.library.isOpened()) break;
  }
  if (!video.IsOpen()) return Fail(failure, kNoWriterText, "no video encoder accepted it");

  state.framesTotal = std::max(count, 1);
  FrameComposer composer{clip,
                         camera,
                         videoOffsetMs,
                         pictureGain,
                         mapRangeDb,
                         StatusLine(clip, camera),
                         camera.name == "GbE-2" ? kHelpLine : kOtherHelpLine,
                         BandSuffix(clip.band),
                         count,
                         cv::Mat(),
                         cv::Mat(),
                         ReplayBackdrop()};
  if (!WriteFrames(composer, video, state, failure)) return false;
  if (video.own.IsOpen()) {
    std::string closed;
    if (!video.own.Close(closed)) return Fail(failure, "video file incomplete", closed);
  }
  video.library.release();

  // The library's writer reports no failed write (a full disk, for one): the
  // file's own structure shows whether all of it arrived.
  std::string reason;
  if (!VideoFileComplete(files.video, reason)) return Fail(failure, "video file incomplete", reason);

  if (!GiveFinalNames(finalStem, files, side, finalVideo, finalBase, failure)) return false;
  state.resultText = finalVideo;
  // The first line is the one scripts and tests read; the clip's other files
  // get a line of their own.
  LogPrint("saved %s (%d frames) and %s.wav", finalVideo.c_str(), count, finalBase.c_str());
  LogPrint("16-channel audio: %s_16ch.wav and %s.json", finalBase.c_str(), finalBase.c_str());
  return true;
}

// Records a job that failed and removes its partial files. Nothing here may
// throw again: the thread would end the process.
void ReportFailure(SaveState& state, SaveFiles& files, const SaveFailure& failure) noexcept {
  try {
    RemoveFile(files.wav);
    RemoveFile(files.audio16);
    RemoveFile(files.side);
    RemoveFile(files.video);
    state.failed = true;
    state.resultText = "save failed: " + failure.what + " (" + failure.reason + ")";
    LogPrint("%s", state.resultText.c_str());
  } catch (...) {
    state.failed = true;
  }
}

// A failure raised as an exception: where the job was and what was raised.
void ReportRaised(SaveState& state, SaveFiles& files, const char* reason) noexcept {
  try {
    char what[96];
    FormatInto(what, "error after %d of %d frames", static_cast<int>(state.framesDone),
               static_cast<int>(state.framesTotal));
    ReportFailure(state, files, SaveFailure{what, reason});
  } catch (...) {
    RemoveFile(files.wav);
    RemoveFile(files.audio16);
    RemoveFile(files.side);
    RemoveFile(files.video);
    state.failed = true;
  }
}

void RunSaveJob(const std::string* folder, std::shared_ptr<Clip> clip,
                const Camera& camera, double videoOffsetMs, double pictureGain, int mapRangeDb,
                SaveState& state) noexcept {
  // The edge of the job's thread: whatever happens inside, the job ends with
  // busy = false and returns normally, so that main can join it.
  // The job and its composer run below normal priority: on a busy processor
  // the live loop's turns come first, and the save takes the time left over.
  LowerThreadPriority();
  SaveFiles files;
  try {
    SaveFailure failure;
    if (clip == nullptr) {
      ReportFailure(state, files, SaveFailure{"no clip", "nothing to save"});
    } else if (!WriteClip(folder, *clip, camera, videoOffsetMs, pictureGain, mapRangeDb, state, files, failure)) {
      ReportFailure(state, files, failure);
    }
  } catch (const cv::Exception& e) {
    // what() carries OpenCV's source path and a line break; the function
    // and the error say enough.
    std::string what;
    try {
      what = "OpenCV error in " + e.func + ": " + e.err;
    } catch (...) {
    }
    ReportRaised(state, files, what.c_str());
  } catch (const std::exception& e) {
    ReportRaised(state, files, e.what());
  } catch (...) {
    ReportRaised(state, files, "unknown error");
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
  RunSaveJob(nullptr, std::move(clip), camera, videoOffsetMs, pictureGain, 0, state);
}

void SaveJobInFolder(const std::string& folder, std::shared_ptr<Clip> clip, const Camera& camera,
                     double videoOffsetMs, double pictureGain, SaveState& state) {
  RunSaveJob(&folder, std::move(clip), camera, videoOffsetMs, pictureGain, 0, state);
}

void SaveJobWithDisplay(std::shared_ptr<Clip> clip, const Camera& camera, double videoOffsetMs,
                        double pictureGain, int mapRangeDb, SaveState& state) {
  RunSaveJob(nullptr, std::move(clip), camera, videoOffsetMs, pictureGain, mapRangeDb, state);
}

void SaveJobInFolderWithDisplay(const std::string& folder, std::shared_ptr<Clip> clip,
                                const Camera& camera, double videoOffsetMs, double pictureGain,
                                int mapRangeDb, SaveState& state) {
  RunSaveJob(&folder, std::move(clip), camera, videoOffsetMs, pictureGain, mapRangeDb, state);
}

bool OpenVideoByWriterAttempts(const std::string& stem, cv::Size size, VideoOut& video,
                               std::string& path, std::string& reason) {
  path.clear();
  for (const WriterAttempt& attempt : kWriterAttempts) {
    // Ours where the library has FFmpeg, as in a save.
    const bool own = attempt.kind == WriterKind::kOwnMpeg4;
    if (own && !cv::videoio_registry::hasBackend(static_cast<cv::VideoCaptureAPIs>(attempt.apiPreference))) {
      continue;
    }
    if (!EndsWith(path, attempt.extension)) {
      RemoveFile(path);
      SaveFailure failure;
      if (!Reserve(stem, attempt.extension, path, failure)) {
        reason = failure.what + " (" + failure.reason + ")";
        return false;
      }
    }
    if (own) {
      std::string refused;
      if (video.own.Open(path, size, kVideoFramesPerSecond, refused)) return true;
      LogPrint("MPEG-4 writer not opened (%s)", refused.c_str());
      continue;
    }
    const int fourcc = cv::VideoWriter::fourcc(attempt.fourcc[0], attempt.fourcc[1],
                                               attempt.fourcc[2], attempt.fourcc[3]);
    video.library.open(path, attempt.apiPreference, fourcc, kVideoFramesPerSecond, size, true);
    if (video.library.isOpened()) return true;
  }
  RemoveFile(path);
  reason = "no video encoder accepted it";
  return false;
}

bool WriteVideoOut(VideoOut& video, const cv::Mat& frame, std::string& reason) {
  if (video.own.IsOpen()) return video.own.Write(frame, reason);
  video.library.write(frame);
  return true;
}

bool CloseVideoOut(VideoOut& video, std::string& reason) {
  if (video.own.IsOpen()) return video.own.Close(reason);
  video.library.release();
  return true;
}
