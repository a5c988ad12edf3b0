#pragma once
// The one way the program starts a thread: capture, camera transfer, save
// job, the virtual devices and their helpers. The body runs with the crash
// handler's per-thread set-up around it (on Linux an alternate signal stack
// of its own, so that a stack overflow on the thread still leaves a dump and
// a CRASH line, as on the main thread).

#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include "diag/crash_handler.h"

// Like std::thread(f, args...), and throws what it throws (std::system_error
// when no thread can be made). Arguments are copied or moved into the new
// thread as std::thread does; pass std::ref / std::cref for references.
template <typename F, typename... Args>
std::thread StartThread(F&& f, Args&&... args) {
  return std::thread(
      [](std::decay_t<F> body, std::decay_t<Args>... values) {
        ThreadCrashStack stack = EnterCrashHandledThread();
        std::invoke(std::move(body), std::move(values)...);
        LeaveCrashHandledThread(stack);
      },
      std::forward<F>(f), std::forward<Args>(args)...);
}
