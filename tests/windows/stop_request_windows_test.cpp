// The console control handler, run under Wine by the Linux test suite: each
// case is a child process with a console of its own that sends itself the
// console events.
#include "diag/stop_request.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "diag/platform.h"
#include "support/windows_test_support.h"

namespace {

// Waits up to 10 s for the first stop request to be noted.
const char* WaitForRequest() {
  for (int i = 0; i < 1000; ++i) {
    if (const char* name = StopRequestName()) return name;
    Sleep(10);
  }
  return nullptr;
}

}  // namespace

// 1: the first Ctrl+C was noted as "Ctrl+C" and the process lives on.
TAVRISK_CHILD(OneCtrlC) {
  InstallStopHandler();
  if (StopRequestName() != nullptr) return 10;
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 11;
  const char* name = WaitForRequest();
  if (name == nullptr) return 12;
  return std::strcmp(name, "Ctrl+C") == 0 ? 1 : 13;
}

// A second request ends the process at once with Ctrl+C's exit code; 0 if
// it lived on.
TAVRISK_CHILD(TwoRequests) {
  InstallStopHandler();
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 11;
  if (WaitForRequest() == nullptr) return 12;
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 14;
  Sleep(10000);
  return 0;
}

TEST(StopRequestTest, TheFirstRequestIsNotedAndASecondEndsTheProcess) {
  std::string error;
  EXPECT_EQ(RunChild("OneCtrlC", CREATE_NO_WINDOW, 60000, &error), 1) << error;
  EXPECT_EQ(RunChild("TwoRequests", CREATE_NO_WINDOW, 60000, &error),
            static_cast<long>(0xC000013Au))
      << error;
}
