// Windows side of the stop requests: the console control handler. Windows
// runs it on a thread of its own, so it may log like any thread.
#include "diag/stop_request.h"

#include <windows.h>

#include <atomic>

#include "diag/log.h"

namespace {

std::atomic<int> Requests{0};
std::atomic<int> FirstEvent{-1};

// How long a console close is held off so that the live loop can finish;
// Windows ends the process on its own after about 5 s anyway.
constexpr DWORD kCloseWaitMs = 10000;
// The exit code of a process ended by Ctrl+C (STATUS_CONTROL_C_EXIT).
constexpr UINT kControlCExit = 0xC000013Au;

const char* NameOf(int event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "console close";
    default:
      return nullptr;
  }
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  const char* name = NameOf(static_cast<int>(event));
  if (name == nullptr) return FALSE;  // log-off and shutdown: the default
  if (Requests.fetch_add(1) == 0) {
    FirstEvent = static_cast<int>(event);
    // After a close the process ends as soon as this returns: hold it while
    // the live loop stops (the process ends from main, or by the system).
    if (event == CTRL_CLOSE_EVENT) Sleep(kCloseWaitMs);
    return TRUE;
  }
  LogPrint("second stop request (%s): stopping at once", name);
  TerminateProcess(GetCurrentProcess(), kControlCExit);
  return TRUE;
}

}  // namespace

void InstallStopHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

const char* StopRequestName() { return NameOf(FirstEvent.load()); }

int StopRequestExitCode() {
  return FirstEvent.load() >= 0 ? static_cast<int>(kControlCExit) : 0;
}
