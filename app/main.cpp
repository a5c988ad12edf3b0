// Tavrisk: live acoustic camera. Entry point.
#include <cstdio>

#include "app/live_loop.h"
#include "app/options.h"
#include "diag/crash_handler.h"
#include "diag/log.h"
#include "diag/platform.h"
#include "diag/system_report.h"
#include "offline/offline_analysis.h"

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
  ParseOptions(argc, argv);
  if (TheOptions.help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  LogOpen();
  InstallCrashHandler();

  if (!TheOptions.offlinePath.empty()) {
    int result = RunOfflineAnalysis(TheOptions.offlinePath);
    LogClose();
    return result;
  }

  LogPrint("Tavrisk start (shutter=1/%u, threshold %.0f dBFS)", TheOptions.shutter,
           TheOptions.threshold);
  SystemReport(cv::getVersionString());
  CrashIfTestAsks();
  {
    LiveLoop live;
    live.Run();
  }
  LogPrint("Tavrisk end");
  LogClose();
  return 0;
}
