/*
 * Marks publish their loop in one atomic pointer, which tells the exit handler whether a window
 * call was under way.
 */
#include "app/window_loss.h"

#include <atomic>
#include <cstdlib>

#include "app/live_loop.h"
#include "diag/log.h"

namespace {

std::atomic<LiveLoop*> loopInWindowCall{nullptr};

void FinishWhenTheWindowEndsTheProgram() {
  LiveLoop* loop = loopInWindowCall.exchange(nullptr);
  if (loop == nullptr) return;
  LogPrint("display lost: the window's connection to the display ended");
  loop->FinishSave();
  LogPrint("Tavrisk end");
  LogClose();
  // Unlike exit(), this runs no further handlers or static destructors.
  std::_Exit(1);
}

}  // namespace

void WatchForWindowLoss() { std::atexit(FinishWhenTheWindowEndsTheProgram); }

WindowCallMark::WindowCallMark(LiveLoop& loop) { loopInWindowCall = &loop; }

// Clears rather than restores the pointer, so marks must not nest.
WindowCallMark::~WindowCallMark() { loopInWindowCall = nullptr; }
