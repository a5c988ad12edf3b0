#pragma once
// Stop requests from outside the window: SIGINT (Ctrl+C), SIGTERM and
// SIGHUP on Linux; Ctrl+C, Ctrl+Break and closing the console on Windows. The first
// one is only noted, and the live loop stops at its next turn as with key Q,
// so that a running save still finishes. A second one ends the process at
// once, after a line in the log; a save it cuts short leaves its files only
// under their temporary names.
//
// One source file per platform (stop_request_linux.cpp,
// stop_request_windows.cpp).

// Installs the handlers for the rest of the run. Requires: LogOpen has run
// (the handler of a second request writes into the log file). Call once, on
// the main thread, before any other thread is started.
void InstallStopHandler();

// The name of the first stop request ("SIGINT", "SIGTERM", "SIGHUP", "Ctrl+C",
// "Ctrl+Break", "console close"), or nullptr while there was none. Any
// thread.
const char* StopRequestName();
