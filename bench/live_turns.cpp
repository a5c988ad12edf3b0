// How fast the live loop turns on the simulated scene, and what it costs, in
// four phases driven through the program's own keys:
//
//   live            the live view (auto replay off, so that it stays live)
//   replay          a clip replayed at 1/10 (key T)
//   replay + save   the same while its save job runs (key S), until it ends
//   paused          the replay paused (Space): the picture does not change
//
// For each: turns a second, and processor time a second of the main thread
// and of the whole process (the capture, camera and save threads and
// OpenCV's workers included). The save phase also gives the save's time.
//
//   live_turns [seconds]    (each phase but the save's; default 6)
//
// With DISPLAY set (e.g. under xvfb-run -a) the loop shows its window;
// without one it paces itself as the program does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/live_loop.h"
#include "app/options.h"
#include "cpu_time.h"
#include "diag/platform.h"

namespace {

struct Phase {
  double seconds = 0.0;
  long long turns = 0;
  double mainCpu = 0.0;
  double processCpu = 0.0;
};

// Runs turns until `done` says so (or the loop stops) and measures them.
template <typename Done>
Phase Run(LiveLoop& loop, Done done) {
  Phase p;
  const double start = NowSeconds();
  const long long turns0 = static_cast<long long>(loop.turns);
  const double main0 = ThreadCpuSeconds();
  const double process0 = ProcessCpuSeconds();
  while (!loop.stopRequested && !done(NowSeconds() - start)) loop.Turn();
  p.seconds = NowSeconds() - start;
  p.turns = static_cast<long long>(loop.turns) - turns0;
  p.mainCpu = ThreadCpuSeconds() - main0;
  p.processCpu = ProcessCpuSeconds() - process0;
  return p;
}

void Print(const char* name, const Phase& p) {
  std::printf("%-14s %6.1f s  %6.1f turns/s  main thread %5.0f ms/s  process %5.0f ms/s\n", name,
              p.seconds, static_cast<double>(p.turns) / p.seconds, 1000.0 * p.mainCpu / p.seconds,
              1000.0 * p.processCpu / p.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 6.0;
  TheOptions.simulate = true;

  LiveLoop loop;
  loop.SetUp();
  loop.HandleKey('a', NowSeconds());  // auto replay off: the live phase stays live
  Run(loop, [](double t) { return t >= 3.0; });  // the scene and the window settle
  const Phase live = Run(loop, [seconds](double t) { return t >= seconds; });

  loop.HandleKey('t', NowSeconds());
  Run(loop, [&loop](double t) { return loop.replayActive || t >= 5.0; });
  const Phase replay = Run(loop, [seconds](double t) { return t >= seconds; });

  loop.HandleKey('s', NowSeconds());
  const int frames = loop.saveState.framesTotal.load();
  const Phase saving = Run(loop, [&loop](double t) { return !loop.saveState.busy.load() || t >= 60.0; });
  const bool saved = !loop.saveState.busy.load() && !loop.saveState.failed;

  loop.HandleKey(' ', NowSeconds());
  const Phase paused = Run(loop, [seconds](double t) { return t >= seconds; });
  const bool window = loop.windowShown;
  loop.TearDown();

  std::printf("\nlive loop turns, %s\n", window ? "with a window" : "without a window");
  Print("live", live);
  Print("replay", replay);
  Print("replay + save", saving);
  Print("paused", paused);
  std::printf("save of %d frames: %s in %.2f s\n", frames, saved ? "written" : "NOT written", saving.seconds);
  return 0;
}
