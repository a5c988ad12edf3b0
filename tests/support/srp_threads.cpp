/*
 * Turns OpenCV's threading off for the process, in ThreadSanitizer builds only.
 */
#include "support/srp_threads.h"

#include <opencv2/core.hpp>

void SrpThreadsForSanitizers() {
#if defined(__SANITIZE_THREAD__)
  cv::setNumThreads(0);
#endif
}
