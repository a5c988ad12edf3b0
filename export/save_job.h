#pragma once
// The background save job: a clip as a video (800 x 760, 30 fps, one video
// frame per camera frame, composed like a replay frame with captions) and a
// mono WAV file in the recordings folder beside the program.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/videoio.hpp>

#include "camera/camera.h"
#include "export/mpeg4_writer.h"
#include "replay/clip.h"

// Progress and result shared by the main thread and a save job.
// busy, framesDone, framesTotal: atomics written by the main thread when it
// starts a job and by the job while it works. resultText and failed: written
// by the job before it stores busy = false (failed also by the main thread
// when it starts a job); read by the main thread only while busy is false.
struct SaveState {
  std::atomic<bool> busy{false};
  std::atomic<std::int32_t> framesDone{0};
  std::atomic<std::int32_t> framesTotal{0};
  // The final video path after a good save; "save failed: <what> (<reason>)"
  // after a failed one.
  std::string resultText;
  bool failed = false;
};

// The recordings folder (ProgramOutputFolders().recordings: beside the
// program, or the user's), created when missing (the creation's result is not
// checked). Any thread.
std::string RecordingsFolder();

// The thread body of a save job: writes the WAV file and the video file of
// its own copy of a clip, updating state, and logs its closing line. Both
// files are written under temporary names ("partial_Tavrisk_<stamp>...") and
// get their final names "Tavrisk_<stamp>" (or the next free "_2", "_3" ...)
// only once both are complete: every write, the close and the video file's
// structure are checked, and each file is flushed to the disk before its
// rename (the folder after them), so that a power cut cannot leave a short
// file under a final name. A clip without camera frames is saved as its
// sound and side file alone, with no video ("saved <base>.wav (no camera
// picture: ...)"; resultText is then the mono WAV's path). The side file
// names the clip's files by their final names, _2 and .avi and all (no
// video for a clip saved without one). On a failure the partial files are
// removed, failed is set and the log line and resultText say "save failed:
// <what> (<reason>)".
// However it ends, its last act on state is busy = false. camera is used only
// through DecodeFrame (2 threads). Each frame is composed on a second thread
// while the job's thread encodes the one before (with our MPEG-4 writer the
// second thread also converts it to the encoder's YUV); both threads run below
// normal priority (LowerThreadPriority), the calling one from the job's
// start on, so that on a busy processor the live loop's turns come first.
// The title names the clip's band when it is not the full band.
// Should the video library or anything else throw inside the job, the job
// catches it and fails as above, and ends normally, so the thread stays
// joinable.
void SaveJob(std::shared_ptr<Clip> clip, const Camera& camera, double videoOffsetMs,
             double pictureGain, SaveState& state);

// The same job with its files in `folder` (created when missing, like the
// recordings folder) instead of beside the program: for tests and
// benchmarks, which must not write into the build's program folder.
void SaveJobInFolder(const std::string& folder, std::shared_ptr<Clip> clip, const Camera& camera,
                     double videoOffsetMs, double pictureGain, SaveState& state);

// The same jobs with the map shown as the live view shows it: mapRangeDb 0
// is the peak-normalised map (what SaveJob and SaveJobInFolder draw), above
// 0 a dB display of that range with its colour bar (ComposeReplay).
void SaveJobWithDisplay(std::shared_ptr<Clip> clip, const Camera& camera, double videoOffsetMs,
                        double pictureGain, int mapRangeDb, SaveState& state);
void SaveJobInFolderWithDisplay(const std::string& folder, std::shared_ptr<Clip> clip,
                                const Camera& camera, double videoOffsetMs, double pictureGain,
                                int mapRangeDb, SaveState& state);

// An open video file: the video library's writer or the MPEG-4 writer of
// our own, whichever opened. One thread at a time.
struct VideoOut {
  cv::VideoWriter library;
  Mpeg4Writer own;
  // Ours takes YUV pictures (YuvConverter), the library's BGR canvases.
  bool TakesYuv() const { return own.IsOpen(); }
  bool IsOpen() const { return library.isOpened() || own.IsOpen(); }
};

// Opens `video` on a new file "<stem>.mp4" (or the next free _2, _3 ...)
// through the save job's attempts of writers in their order (H.264 through
// Media Foundation, MPEG-4 part 2 through FFmpeg by our own writer where
// the video library has FFmpeg, then by the library's, then Motion JPEG
// ".avi"), 30 fps, 3-channel frames of `size`. path receives the file that
// was opened; on failure no file is left and reason says why. Any thread;
// may throw what the video library throws.
bool OpenVideoByWriterAttempts(const std::string& stem, cv::Size size, VideoOut& video,
                               std::string& path, std::string& reason);

// Hands one frame (a BGR canvas, or its YUV picture when video.TakesYuv())
// to the open writer. False with the reason when our writer could not write
// it, a full disk's included; the library's writer reports no failed write.
// May throw what the video library throws.
bool WriteVideoOut(VideoOut& video, const cv::Mat& frame, std::string& reason);

// Ends the video and closes its file. False with the reason when our
// writer could not write the rest of it; the library's writer reports
// nothing (VideoFileComplete looks at its file). May throw what the video
// library throws.
bool CloseVideoOut(VideoOut& video, std::string& reason);
