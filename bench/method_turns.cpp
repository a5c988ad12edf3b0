// The live loop with each map method on the simulated scene (its fan: a
// broadband rush with the hum of its motor, steady, and the knocks): live
// maps a second, turns a second and processor time for each method, reached
// through the program's own key K, and a screenshot of the live view of
// each (with the dB display at 10 dB, so that its colour bar shows what the
// method's values are).
//
//   method_turns [seconds]    (per method; default 6)
//
// With DISPLAY set (e.g. under xvfb-run -a) the loop shows its window;
// without one it paces itself as the program does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/live_loop.h"
#include "app/options.h"
#include "cpu_time.h"
#include "diag/log.h"
#include "diag/platform.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 6.0;
  TheOptions.simulate = true;
  LogOpen();  // the screenshots go to the logs folder beside the program
  // The map is drawn whatever the fan's level, so that each screenshot
  // shows one.
  TheOptions.threshold = -100.0;

  LiveLoop loop;
  loop.SetUp();
  loop.HandleKey('a', NowSeconds());  // auto replay off: the loop stays live
  for (int i = 0; i < 3; ++i) loop.HandleKey('d', NowSeconds());  // dB display, 10 dB
  const double settle = NowSeconds();
  while (NowSeconds() - settle < 3.0) loop.Turn();  // the scene and the window settle

  std::printf("\nlive loop by map method, %s, %.0f s each\n", loop.windowShown ? "with a window" : "without a window",
              seconds);
  std::printf("%-24s %10s %10s %14s %14s\n", "method", "maps/s", "turns/s", "main ms/s", "process ms/s");
  for (int m = 0; m < kMapMethodCount; ++m) {
    if (m > 0) loop.HandleKey('k', NowSeconds());
    // The average fills for a second before the measurement.
    const double warm = NowSeconds();
    while (NowSeconds() - warm < 1.0) loop.Turn();
    const double start = NowSeconds();
    const long long turns0 = loop.turns;
    const long long maps0 = loop.maps;
    const double main0 = ThreadCpuSeconds();
    const double process0 = ProcessCpuSeconds();
    while (!loop.stopRequested && NowSeconds() - start < seconds) loop.Turn();
    const double span = NowSeconds() - start;
    std::printf("%-24s %10.1f %10.1f %14.0f %14.0f\n", loop.srp.MethodText().c_str(),
                static_cast<double>(loop.maps - maps0) / span, static_cast<double>(loop.turns - turns0) / span,
                1000.0 * (ThreadCpuSeconds() - main0) / span, 1000.0 * (ProcessCpuSeconds() - process0) / span);
    const std::string text = std::string("screenshot (") + loop.srp.method->name + "): %s";
    loop.TakeScreenshot(text.c_str());
  }
  loop.TearDown();
  LogClose();
  return 0;
}
