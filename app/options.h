#pragma once
// The command-line settings. ParseOptions fills the one process-wide record
// before any other thread starts; afterwards it is read without a lock. Only
// `threshold` changes later (keys + and -, on the main thread).

#include <cstdint>
#include <string>

struct Options {
  bool fullscreen = false;
  std::uint32_t shutter = 1000;  // 1/shutter s
  double threshold = -55.0;      // dBFS
  double runSeconds = 0.0;       // 0 or less: no automatic stop
  bool autoSaveTest = false;
  bool demoKnock = false;        // --demo-knock: the demo's run, see UsageText
  std::string offlinePath;       // empty: live mode
  double pictureGain = 1.5;      // picture brightening; no option changes it
  bool simulate = false;         // virtual devices instead of the hardware
  bool help = false;             // --help: print the usage and end
};

extern Options TheOptions;

// Resets TheOptions to its defaults and reads argv[1..argc-1] into it.
// Nothing is an error: unknown arguments are skipped, a missing value falls
// back to the default, text that is not a number reads as 0 (atof).
void ParseOptions(int argc, const char* const* argv);

// The usage text printed for --help.
const char* UsageText();
