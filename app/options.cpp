#include "app/options.h"

#include <cstdlib>
#include <cstring>

Options TheOptions;

namespace {

// Truncated towards zero to 64 bits, then stored in 32: the camera gets the
// low word, as the value is passed on unchecked. Values that no 64-bit
// integer holds (1e30, nan) give 0, the low word of what the processor's
// conversion yields for them, without the undefined conversion.
std::uint32_t ShutterFromValue(double v) {
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
}

}  // namespace

void ParseOptions(int argc, const char* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(arg, "--fullscreen") == 0) {
      o.fullscreen = true;
    } else if (std::strcmp(arg, "--shutter") == 0) {
      if (hasValue) {
        o.shutter = ShutterFromValue(std::atof(argv[++i]));
      } else {
        o.shutter = 1000;
      }
    } else if (std::strcmp(arg, "--threshold") == 0) {
      o.threshold = hasValue ? std::atof(argv[++i]) : -55.0;
    } else if (std::strcmp(arg, "--run-seconds") == 0) {
      o.runSeconds = hasValue ? std::atof(argv[++i]) : 0.0;
    } else if (std::strcmp(arg, "--auto-save-test") == 0) {
      o.autoSaveTest = true;
    } else if (std::strcmp(arg, "--demo-knock") == 0) {
      o.demoKnock = true;
    } else if (std::strcmp(arg, "--offline") == 0) {
      if (hasValue) o.offlinePath = argv[++i];
    } else if (std::strcmp(arg, "--simulate") == 0) {
      o.simulate = true;
    } else if (std::strcmp(arg, "--help") == 0) {
      o.help = true;
    }
  }
  TheOptions = o;
}

const char* UsageText() {
  return "usage: tavrisk [options]\n"
         "  --simulate             virtual microphone array and camera instead of the hardware\n"
         "  --fullscreen           full-screen window\n"
         "  --shutter N            shutter 1/N s (default 1000)\n"
         "  --threshold DBFS       level above which the map is drawn and sounds trigger (default -55)\n"
         "  --run-seconds S        stop after S seconds (0: run until quit)\n"
         "  --auto-save-test       replay, save and screenshot automatically, then stop\n"
         "  --demo-knock           wait for the first sound-triggered replay, screenshot it at the\n"
         "                         sound (t = 0), save it, then stop\n"
         "  --offline FILE         analyse a raw 16-channel float32 recording (48 kHz) and exit\n"
         "  --help                 this text\n"
         "Logs and screenshots go to logs/ beside the program, saved clips to recordings/; when\n"
         "the program's folder is not writable (installed), to $XDG_STATE_HOME/tavrisk\n"
         "(~/.local/state/tavrisk) and to Tavrisk/ in the videos folder (~/Videos).\n";
}
