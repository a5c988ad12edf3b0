// Tavrisk: live acoustic camera. Entry point.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/live_loop.h"
#include "app/options.h"
#include "diag/crash_handler.h"
#include "diag/log.h"
#include "diag/output_folders.h"
#include "diag/partial_files.h"
#include "diag/platform.h"
#include "diag/stop_request.h"
#include "diag/system_report.h"
#include "offline/offline_analysis.h"
#include "offline/offline_batch.h"
#include "offline/offline_video.h"
#include "picture/picture_source_spec.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

int main(int argc, char** argv) {
  PrepareConsoleAndProcess();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_WARNING);
#if defined(__SANITIZE_THREAD__)
  // OpenCV's thread pool (TBB) is not instrumented, so ThreadSanitizer would
  // see its hand-overs as races: in that build OpenCV's loops run on the
  // calling thread.
  cv::setNumThreads(1);
#endif
  std::string problem;
  if (!ParseOptions(argc, argv, &problem)) {
    // Before the log and any device: a wrong command line starts nothing.
    std::fprintf(stderr, "tavrisk: %s\n", problem.c_str());
    std::fputs(UsageText(), stderr);
    return 2;
  }
  if (TheOptions.help) {
    std::fputs(UsageText(), stdout);
    const OutputFolders folders = ProgramOutputFolders();
    std::printf("This run: logs in %s, clips in %s.\n", folders.logs.c_str(),
                folders.recordings.c_str());
    return 0;
  }
  LogOpen();
  InstallCrashHandler();

  const OutputFolders folders = ProgramOutputFolders();
  if (!TheOptions.offlinePath.empty()) {
    // The output folder is made at the start: a mistake in its name ends the
    // run before any work.
    const std::string& out = TheOptions.outFolder;
    if (!out.empty()) {
      std::error_code error;
      std::filesystem::create_directories(std::filesystem::u8path(out), error);
      if (!IsOfflineFolder(out)) {
        LogPrint("offline: cannot create the output folder %s (%s)", out.c_str(),
                 error ? error.message().c_str() : "a file of that name is in the way");
        LogClose();
        return 1;
      }
    }
    std::vector<std::string> outputFolders = {folders.logs, folders.recordings};
    if (!out.empty()) outputFolders.push_back(out);
    ReportPartialFiles(outputFolders);
    // A stop request ends offline work between two files or two video
    // frames; what was cut short is removed, so that no file is left half
    // written under its final name.
    InstallStopHandler();
    OfflineSettings settings;
    settings.raw = TheOptions.raw;
    settings.band = TheOptions.band;
    settings.bandGiven = TheOptions.bandGiven;
    settings.method = TheOptions.method;
    settings.methodGiven = TheOptions.methodGiven;
    settings.averageSeconds = TheOptions.averageSeconds;
    settings.averageGiven = TheOptions.averageGiven;
    settings.exponent = TheOptions.exponent;
    settings.exponentGiven = TheOptions.exponentGiven;
    settings.mapData = TheOptions.mapData;
    settings.outFolder = out;
    settings.thresholdGiven = TheOptions.thresholdGiven;
    settings.threshold = TheOptions.threshold;
    settings.hop = TheOptions.hop;
    settings.mapRangeDb = TheOptions.mapRangeDb;
    if (TheOptions.replayWindowGiven) settings.windowFrames = TheOptions.replayWindow;
    const std::vector<std::string>& paths = TheOptions.offlinePaths;
    const int result = TheOptions.video && paths.size() == 1
                           ? RunOfflineVideo(paths[0], settings, TheOptions.picturePath)
                       : paths.size() > 1 || IsOfflineFolder(paths[0])
                           ? RunOfflineBatch(ExpandOfflineInputs(paths), settings)
                           : RunOfflineAnalysis(TheOptions.offlinePath, settings);
    if (const char* by = StopRequestName()) {
      LogPrint("interrupted by %s", by);
      LogClose();
      return StopRequestExitCode();
    }
    LogClose();
    return result;
  }

  // A video file that cannot be read is a mistake in the command line's
  // path: said at once, before any device or window, not as a run without a
  // picture.
  if (TheOptions.cameraGiven && TheOptions.camera.kind == PictureSourceKind::kVideoFile) {
    std::string reason;
    if (!VideoFileReadable(TheOptions.camera.path, reason)) {
      LogPrint("video file: cannot open %s (%s)", TheOptions.camera.path.c_str(), reason.c_str());
      LogClose();
      return 1;
    }
  }
  LogPrint("Tavrisk start (shutter=1/%u, threshold %.0f dBFS)", TheOptions.shutter,
           TheOptions.threshold);
  ReportPartialFiles({folders.logs, folders.recordings});
  InstallStopHandler();
  SystemReport(cv::getVersionString());
  CrashIfTestAsks();
  bool autoTestFailed = false;
  {
    LiveLoop live;
    live.Run();
    autoTestFailed = live.autoTestFailed;
  }
  LogPrint("Tavrisk end");
  LogClose();
  return autoTestFailed ? 1 : 0;
}
