#pragma once
// Stop requests from outside the window: SIGINT (Ctrl+C), SIGTERM and
// SIGHUP on Linux; Ctrl+C, Ctrl+Break and closing the console on Windows.
// The first one is only noted: the live loop stops at its next turn as with
// key Q, so that a running save still finishes, and offline work stops
// between two files or two video frames. A second one ends the process at
// once, after a line in the log; a save or an offline file it cuts short
// leaves its files only under their temporary names.
//
// One source file per platform (stop_request_linux.cpp,
// stop_request_windows.cpp).

// Installs the handlers for the rest of the run. Requires: LogOpen has run
// (the handler of a second request writes into the log file). Call once, on
// the main thread, before any other thread is started.
void InstallStopHandler();

// The exit code of a run that a stop request ended early: 128 + the
// signal's number on Linux as shells report it (130 for SIGINT, 143 for
// SIGTERM, 129 for SIGHUP); STATUS_CONTROL_C_EXIT on Windows, as for a
// process that Ctrl+C ends. 0 while there was no request. Any thread.
int StopRequestExitCode();

// The name of the first stop request ("SIGINT", "SIGTERM", "SIGHUP", "Ctrl+C",
// "Ctrl+Break", "console close"), or nullptr while there was none. Any
// thread.
const char* StopRequestName();
