#pragma once
// Local time inside a signal handler, where localtime_r may not be called (it
// takes the time-zone lock and may read files). The offsets from UTC are
// worked out ahead, when the handler is installed, for about a year; the
// handler then only reads the real-time clock and splits it. POSIX only
// (signal_clock_linux.cpp).

#include <ctime>

#include "diag/platform.h"

// The local offsets from UTC from one moment on: offset[i] holds from UTC
// second from[i] until from[i + 1]; the last one holds from then on. Written
// once at install time, read by the handler.
struct LocalOffsets {
  static constexpr int kMax = 8;
  long long from[kMax] = {};
  long offset[kMax] = {};  // seconds east of UTC
  int count = 0;
};

// The offsets in force at now and every change of them (daylight saving time)
// in the following 400 days. Uses localtime_r: not async-signal-safe. Call
// on one thread at a time.
LocalOffsets PrepareLocalOffsets(std::time_t now);

// The local time of a UTC instant (seconds since 1970 and milliseconds) under
// the prepared offsets. Pure arithmetic: async-signal-safe.
LocalTime SplitLocalTime(const LocalOffsets& offsets, long long utcSeconds, int millisecond);

// The local time now, from the real-time clock and the prepared offsets.
// Async-signal-safe.
LocalTime SignalSafeLocalTime(const LocalOffsets& offsets);
