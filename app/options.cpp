/*
 * Turns the command line into a checked Options record and supplies the usage text. ParseOptions
 * resets the global TheOptions first, then fills a local record in one walk over the arguments and
 * copies it over only after the checks on values and combinations have passed, so a failed parse
 * leaves the defaults standing. For a numeric option the text goes from ValueOf, which looks one
 * argument ahead without moving the index, through ReadNumber to a range check, and the branch
 * then steps the index past the value. The first problem ends the parse through Fail.
 */
#include "app/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "imaging/decibel_map.h"

Options TheOptions;

namespace {

// Lowest and highest threshold: every level the program computes lies at or
// above -240 dBFS (the 1e-24 floor), and a threshold far above full scale
// only switches the map and the trigger off for good.
constexpr double kLowestThreshold = -240.0;
constexpr double kHighestThreshold = 240.0;

// A number that fills the whole text: "12", "-40.5", "1e3". Leading blanks,
// trailing text and texts that are not numbers are refused, and so are nan
// and the infinities, which would silently switch features off.
bool ReadNumber(const char* text, double& value) {
  // strtod skips leading blanks by itself, so they have to be refused before it runs. The null
  // test comes first because the other two read *text.
  if (text == nullptr || *text == '\0' || std::strchr(" \t\n\v\f\r", *text) != nullptr) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an ERANGE left by an earlier call
  // would otherwise refuse a good number.
  errno = 0;
  const double v = std::strtod(text, &end);
  // "12x" leaves end at the x, "abc" converts nothing and leaves end at the start, and "1e999"
  // overflows with ERANGE. The caller's variable is written only after these tests, so it keeps
  // its content on failure.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// Returns false in all cases so that ParseOptions can report and leave in one statement; ValueOf
// drops the result and returns null instead. With a null problem only the text is lost.
bool Fail(std::string* problem, const std::string& text) {
  if (problem != nullptr) *problem = text;
  return false;
}

// The value of the option at argv[i], or null (with the problem) when it is
// missing or is really the next option.
const char* ValueOf(int argc, const char* const* argv, int i, std::string* problem) {
  if (i + 1 >= argc) {
    Fail(problem, std::string(argv[i]) + " needs a value");
    return nullptr;
  }
  const char* value = argv[i + 1];
  // A single dash is let through because negative numbers start with it: "--threshold -40" yields
  // "-40", while "--threshold --video" is reported. An empty argument passes too, so the options
  // that store a file or folder name test for it themselves.
  if (std::strncmp(value, "--", 2) == 0 || std::strcmp(value, "-h") == 0) {
    Fail(problem, std::string(argv[i]) + " needs a value, not the option " + value);
    return nullptr;
  }
  // Points into argv, not to a copy. The caller has to advance i, or the value would be read next
  // as an option.
  return value;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, std::string* problem) {
  Options o;
  // Done before the first argument is read, so that the early returns below leave defaults even
  // when an earlier call had succeeded.
  TheOptions = o;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--fullscreen") == 0) {
      o.fullscreen = true;
    } else if (std::strcmp(arg, "--auto-save-test") == 0) {
      o.autoSaveTest = true;
    } else if (std::strcmp(arg, "--band") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      o.bandGiven = true;
      // o.band is handed over directly: whatever a refused text may leave in it goes no further
      // than the local record.
      if (!ParseFrequencyBand(value, o.band)) {
        return Fail(problem, std::string("--band needs LO-HI in whole hertz, 0 <= LO < HI <= 20000, not \"") +
                                 value + "\"");
      }
      ++i;
    } else if (std::strcmp(arg, "--camera") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      if (!ParsePictureSource(value, o.camera)) {
        return Fail(problem, std::string("--camera needs gbe2, webcam, webcam:N (N from 0 to 99) or "
                                         "video:PATH, not \"") + value + "\"");
      }
      o.cameraGiven = true;
      ++i;
    } else if (std::strcmp(arg, "--fov") == 0 || std::strcmp(arg, "--camera-latency") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      double v = 0.0;
      if (!ReadNumber(value, v)) {
        return Fail(problem, std::string(arg) + " needs a finite number, not \"" + value + "\"");
      }
      if (std::strcmp(arg, "--fov") == 0) {
        // The lower bound of 1 also keeps a given value apart from 0, which in Options stands for
        // the camera's own field of view.
        if (v < 1.0 || v > 170.0) {
          return Fail(problem, std::string("--fov must be between 1 and 170 degrees, not ") + value);
        }
        o.fov = v;
      } else {
        // 0 is a real setting here and differs from the default -1, which stands for the source's
        // own delay; refusing negative input keeps the two apart.
        if (v < 0.0 || v > 10000.0) {
          return Fail(problem, std::string("--camera-latency must be between 0 and 10000 ms, not ") + value);
        }
        o.cameraLatencyMs = v;
      }
      ++i;
    } else if (std::strcmp(arg, "--method") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      // An unknown name puts null into o.method, hence the test right after it. TheOptions.method
      // still points to the default entry then, because o is not copied on failure.
      o.method = FindMapMethod(value);
      if (o.method == nullptr) {
        return Fail(problem, std::string("--method needs one of ") + MapMethodNames() + ", not \"" + value + "\"");
      }
      o.methodGiven = true;
      ++i;
    } else if (std::strcmp(arg, "--average") == 0 || std::strcmp(arg, "--exponent") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      double v = 0.0;
      if (!ReadNumber(value, v)) {
        return Fail(problem, std::string(arg) + " needs a finite number, not \"" + value + "\"");
      }
      if (std::strcmp(arg, "--average") == 0) {
        // The constants decide, but the message and the usage text spell the limits out by hand,
        // so a changed constant has to be followed in both. The same holds for the exponent.
        if (v < kMinAverageSeconds || v > kMaxAverageSeconds) {
          return Fail(problem, std::string("--average must be between 0.02 and 60 seconds, not ") + value);
        }
        o.averageSeconds = v;
        o.averageGiven = true;
      } else {
        // The floor test refuses 2.5, which the cast below would quietly cut to 2; "1e1" is whole
        // and gives 10.
        if (v != std::floor(v) || v < kMinExponent || v > kMaxExponent) {
          return Fail(problem, std::string("--exponent must be a whole number from 1 to 64, not ") + value);
        }
        o.exponent = static_cast<int>(v);
        o.exponentGiven = true;
      }
      ++i;
    } else if (std::strcmp(arg, "--replay-maps") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      if (std::strcmp(value, "one") == 0 || std::strcmp(value, "frame") == 0) {
        // Storing the comparison, rather than just setting true, lets a later "one" undo an
        // earlier "frame".
        o.replayMapPerFrame = std::strcmp(value, "frame") == 0;
      } else {
        return Fail(problem, std::string("--replay-maps needs one or frame, not \"") + value + "\"");
      }
      ++i;
    } else if (std::strcmp(arg, "--replay-window") == 0 || std::strcmp(arg, "--hop") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      double v = 0.0;
      if (!ReadNumber(value, v)) {
        return Fail(problem, std::string(arg) + " needs a finite number, not \"" + value + "\"");
      }
      if (std::strcmp(arg, "--replay-window") == 0) {
        if (v != std::floor(v) || v < 256 || v > 2048) {
          return Fail(problem, std::string("--replay-window must be a whole number of frames from 256 to 2048, not ") +
                                   value);
        }
        o.replayWindow = static_cast<int>(v);
        o.replayWindowGiven = true;
      } else {
        if (v != std::floor(v) || v < 1 || v > 2048) {
          return Fail(problem, std::string("--hop must be a whole number of frames from 1 to 2048, not ") + value);
        }
        o.hop = static_cast<int>(v);
      }
      ++i;
    } else if (std::strcmp(arg, "--db-range") == 0) {
      // The ranges key D steps through live.
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      double v = 0.0;
      const bool read = ReadNumber(value, v);
      // 0 means no match. It is set first so that an earlier --db-range cannot hide a wrong later
      // one, and an unreadable text skips the loop and ends in the same message. The comparison is
      // between numbers, so "6.0" is as good as "6".
      o.mapRangeDb = 0;
      for (int k = 1; k < kMapRangeCount && read; ++k) {
        if (v == kMapRangesDb[k]) o.mapRangeDb = kMapRangesDb[k];
      }
      if (o.mapRangeDb == 0) {
        return Fail(problem, std::string("--db-range must be 3, 6, 10 or 20 dB, not \"") + value + "\"");
      }
      ++i;
    } else if (std::strcmp(arg, "--map-data") == 0) {
      o.mapData = true;
    } else if (std::strcmp(arg, "--demo-knock") == 0) {
      o.demoKnock = true;
    } else if (std::strcmp(arg, "--save-all") == 0) {
      o.saveAll = true;
    } else if (std::strcmp(arg, "--video") == 0) {
      o.video = true;
    } else if (std::strcmp(arg, "--picture") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      // An empty path would count as not given in the checks after the loop.
      if (*value == '\0') return Fail(problem, "--picture needs a file name");
      o.picturePath = value;
      ++i;
    } else if (std::strcmp(arg, "--raw") == 0) {
      o.raw = true;
    } else if (std::strcmp(arg, "--out") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      // Empty is the default and stands for the logs folder, so an empty name is refused instead
      // of silently falling back to it.
      if (*value == '\0') return Fail(problem, "--out needs a folder name");
      o.outFolder = value;
      ++i;
    } else if (std::strcmp(arg, "--simulate") == 0) {
      o.simulate = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      // Reading goes on after this, so a wrong argument further along still fails the parse, and
      // help is then false in TheOptions.
      o.help = true;
    } else if (std::strcmp(arg, "--offline") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      if (*value == '\0') return Fail(problem, "--offline needs a file name");
      o.offlinePath = value;
      // A fresh list lets a later --offline replace the files of an earlier one instead of adding
      // to them. offlinePath stays equal to the first entry.
      o.offlinePaths = {value};
      ++i;
      // More files or folders follow up to the next option: a batch.
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0 && std::strcmp(argv[i + 1], "-h") != 0) {
        if (*argv[i + 1] == '\0') return Fail(problem, "--offline needs a file name");
        o.offlinePaths.push_back(argv[i + 1]);
        ++i;
      }
    } else if (std::strcmp(arg, "--shutter") == 0 || std::strcmp(arg, "--threshold") == 0 ||
               std::strcmp(arg, "--run-seconds") == 0) {
      const char* value = ValueOf(argc, argv, i, problem);
      if (value == nullptr) return false;
      double v = 0.0;
      if (!ReadNumber(value, v)) {
        return Fail(problem, std::string(arg) + " needs a finite number, not \"" + value + "\"");
      }
      if (std::strcmp(arg, "--shutter") == 0) {
        // 1/N s: N is a whole number of at most 32 bits (a fraction would
        // be cut, and the camera would run with another shutter than asked).
        // 0 goes to the camera, whose library refuses it and says so; a
        // negative value would wrap to a huge one.
        if (!(v >= 0.0 && v < 4294967296.0) || v != std::floor(v)) {
          return Fail(problem, std::string("--shutter must be a whole number from 0 to 4294967295, not ") + value);
        }
        o.shutter = static_cast<std::uint32_t>(v);
      } else if (std::strcmp(arg, "--threshold") == 0) {
        if (v < kLowestThreshold || v > kHighestThreshold) {
          return Fail(problem, std::string("--threshold must be between -240 and 240 dBFS, not ") + value);
        }
        o.threshold = v;
        // Set even for -55, the default: the value alone could not show that a limit was asked
        // for, and offline use depends on that.
        o.thresholdGiven = true;
      } else {
        o.runSeconds = v;  // 0 or less: no automatic stop
      }
      ++i;
    } else {
      // A file name away from --offline's list also ends here, such as the a.wav in "--raw a.wav".
      return Fail(problem, std::string("unknown option \"") + arg + "\"");
    }
  }
  // Options that would do nothing are said, not ignored.
  if (o.offlinePaths.empty()) {
    if (o.mapData) return Fail(problem, "--map-data goes with --offline");
    if (o.mapRangeDb > 0) return Fail(problem, "--db-range goes with --offline");
    if (o.raw) return Fail(problem, "--raw goes with --offline");
    if (!o.outFolder.empty()) return Fail(problem, "--out goes with --offline");
    if (!o.picturePath.empty()) return Fail(problem, "--picture goes with --offline FILE --video");
    // Live, as offline, a band reaches down to 100 Hz at the lowest.
    if (o.bandGiven && o.band.low < 100) {
      return Fail(problem, "--band must start at 100 Hz or above, not " + std::to_string(o.band.low) + " Hz");
    }
  }
  if (o.saveAll && !o.offlinePaths.empty()) return Fail(problem, "--save-all goes with live use, not --offline");
  // One video is the map of one recording over time.
  if (o.video && o.offlinePaths.size() != 1) {
    return Fail(problem, "--video needs exactly one --offline file");
  }
  // The hop has no flag of its own, so a value other than 1024 stands for "was given"; the number
  // has to match the default in Options.
  if (o.hop != 1024 && !o.video) return Fail(problem, "--hop goes with --offline FILE --video");
  TheOptions = o;
  return true;
}

// Returns one string literal joined from adjacent pieces, so the pointer stays valid for the whole
// run and must not be freed. The limits and defaults in it are typed by hand: a change to a check
// in ParseOptions or to a default in Options has to be made here as well.
const char* UsageText() {
  return "usage: tavrisk [options]\n"
         "  --simulate             virtual microphone array and camera instead of the hardware\n"
         "  --fullscreen           full-screen window\n"
         "  --shutter N            shutter 1/N s, N a whole number from 0 to 4294967295\n"
         "                         (default 1000)\n"
         "  --threshold DBFS       level above which the map is drawn and sounds trigger,\n"
         "                         -240 to 240 (default -55; offline only when given)\n"
         "  --run-seconds S        stop after S seconds (0 or less: run until quit)\n"
         "  --auto-save-test       replay, save and screenshot automatically, then stop\n"
         "  --demo-knock           wait for the first sound-triggered replay, screenshot it at the\n"
         "                         sound (t = 0), save it, then stop\n"
         "  --save-all             save the clip of every sound, one after another, without a key,\n"
         "                         also during a replay and with auto replay off; at most 4 clips\n"
         "                         wait for their save (with the GbE-2 about 0.5 GB each), a clip\n"
         "                         beyond them is logged as not saved\n"
         "  --offline FILE...      analyse 16-channel recordings and exit: WAV, RF64, W64, FLAC,\n"
         "                         CAF (16,000 to 192,000 Hz), or raw float32 at 48 kHz when the\n"
         "                         file has no such header (other files are refused); writes\n"
         "                         <name>_map.png per file; several files or a folder are a\n"
         "                         batch on all cores with a table offline_<stamp>.csv\n"
         "  --video                with --offline FILE: <name>_map.mp4 of the map over time,\n"
         "                         one frame per 1,024 audio frames, played at 30 fps\n"
         "  --picture PNG          the --video background (scaled to 800 x 600; default grey)\n"
         "  --raw                  with --offline: read the file as raw float32 whatever it holds\n"
         "  --out DIR              with --offline: the folder of every output (default: logs/)\n"
         "  --band LO-HI           map's frequency band in Hz (default 800-10000; key B cycles\n"
         "                         800-10000, 800-2000, 2000-5000, 5000-10000); offline it must lie\n"
         "                         within 100 Hz and half the file's rate\n"
         "  --camera SOURCE        the picture: gbe2 (default), webcam[:N] (camera N, default 0)\n"
         "                         or video:PATH (a video file, looped in real time); with\n"
         "                         --simulate it replaces the virtual camera\n"
         "  --fov DEG              the camera's horizontal field of view, 1 to 170 (default: the\n"
         "                         GbE-2's lens, 36.5; 60 for a webcam or a video file)\n"
         "  --camera-latency MS    the webcam's or video's delay from light to arrival, 0 to 10000\n"
         "                         (default 50 for a webcam, 0 for a video file)\n"
         "  --method NAME          how the map is made (key K cycles them live):\n"
         "                         srp-phat (default): one block's phase-transformed steered\n"
         "                           power; sudden and broadband sounds, relative values\n"
         "                         steady: the conventional beam of the time-averaged\n"
         "                           cross-spectral matrix without its diagonal; hums, tones,\n"
         "                           machines; values are levels (dBFS at one microphone)\n"
         "                         functional: functional beamforming on the same average,\n"
         "                           each bin weighing alike; sharp peaks, several sources\n"
         "  --average SECONDS      steady and functional: the exponential average's time\n"
         "                         constant, 0.02 to 60 (default 0.35)\n"
         "  --exponent N           functional: the exponent nu, a whole number from 1 to 64\n"
         "                         (default 16)\n"
         "  --map-data             with --offline: also <name>_maps.csv beside the picture or\n"
         "                         video, a row per map: time (s), the peak direction's level\n"
         "                         (dBFS), the 1,200 cells in dB below the peak (30 rows of 40)\n"
         "  --replay-maps MODE     one (default): the replay shows the sound's one map near it;\n"
         "                         frame: a map for every camera frame, from the audio window\n"
         "                         that ends at the frame's moment (key M in replay switches)\n"
         "  --replay-window FRAMES the map per frame's window, 256 to 2048 audio frames\n"
         "                         (default 512, 10.7 ms at 48 kHz); with --video also its maps'\n"
         "  --hop FRAMES           with --offline FILE --video: audio frames from one map to the\n"
         "                         next, 1 to 2048 (default 1024; 48 is a map per ms at 48 kHz)\n"
         "  --db-range N           with --offline: the map as the dB display of N dB below the\n"
         "                         peak with its colour bar, N one of 3, 6, 10, 20 (as key D)\n"
         "  -h, --help             this text\n"
         "Keys in the window: see its help line; B steps the frequency band, D the map's dB display\n"
         "(off, 3, 6, 10, 20 dB below the peak, with a colour bar), K the map method; in replay\n"
         "M switches between one map and a map per frame.\n"
         "A wrong command line prints what is wrong and this text, and ends with exit code 2.\n"
         "Logs and screenshots go to logs/ beside the program, saved clips to recordings/; when\n"
         "the program's folder is not writable (installed), to $XDG_STATE_HOME/tavrisk\n"
         "(~/.local/state/tavrisk) and to Tavrisk/ in the videos folder (~/Videos).\n";
}
