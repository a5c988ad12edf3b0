// Writes a 16-channel 32-bit float WAV of a scene whose sources are known,
// for measuring how well the map methods find them (tools/method_table.sh).
// Prints one line: what it wrote, ending in "; cells C,R ..." (the true
// cells, "none" for silence).
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "offline/sound_file.h"
#include "sim/scene_recording.h"

namespace {

// Runs in one pass from arguments to file: the options fill a scene spec, KIND picks the signal
// and the number of sources, and each source then becomes either a plane wave from a map cell or a
// point in metres. The finished spec goes to MakeSceneRecording, and the interleaved frames it
// gives back are written out. While the sources are built, two strings grow beside them, one
// describing the positions and one listing the true cells, so the printed line matches what was
// rendered. Usage errors and scenes that can't be made exit with 2, file errors with 1.
const char kUsage[] =
    "usage: %s OUT.wav KIND [options]\n"
    "  KIND: broadband  noise band-limited to 800-10000 Hz\n"
    "        hum        1200 Hz and 4 harmonics up to 6 kHz\n"
    "        tone       a steady 3 kHz tone\n"
    "        two        two incoherent broadband sources (default cells 10,15 and 30,15)\n"
    "        silence    sensor noise only (with --no-noise: digital silence)\n"
    "        file:PATH  a sound file (any rate, mixed to mono), looped\n"
    "options:\n"
    "  --cell C,R        the source's map cell (default 26,11); twice for two\n"
    "  --point X,Y,Z     a point source at X,Y,Z metres instead (x right, y down,\n"
    "                    z ahead, the array's centre at 0); twice for two\n"
    "  --distance M      point sources M metres away in their cells' directions\n"
    "  --floor           add the floor's reflection to point sources\n"
    "  --floor-below M   the floor's distance below the array (default 1.2)\n"
    "  --reflection R    the floor's reflection factor (default 0.7)\n"
    "  --seconds S       length (default 4)\n"
    "  --level DBFS      each source's level at the array, rms (default -20)\n"
    "  --noise-db D      sensor noise D dB below that (default 30)\n"
    "  --no-noise        no sensor noise\n"
    "  --pad             file: play the sound once, then silence\n"
    "  --seed N          seed of the noises (default 1)\n"
    "  -h, --help        this text\n";

// Reads exactly count numbers separated by single commas and accepts nothing after the last.
// "26,11" with count 2 passes; "26" fails at the missing comma, and "26,11,3" because a comma is
// left over. strtod skips leading blanks, so "26, 11" passes while "26 ,11" does not. On failure
// some values may already be overwritten, so callers use them only after true.
bool ParseNumbers(const char* text, double* values, int count) {
  const char* p = text;
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    values[i] = std::strtod(p, &end);
    // end == p means no digits were found. The finite check turns away "inf", "nan" and numbers
    // too large for a double, so the callers' range checks need not consider them.
    if (end == p || !std::isfinite(values[i])) return false;
    p = end;
    if (i + 1 < count) {
      if (*p != ',') return false;
      ++p;
    }
  }
  return *p == '\0';
}

// A sound file's samples mixed to mono. False with the reason.
bool ReadMonoSound(const std::string& path, std::vector<float>& mono, int& rate, std::string& reason) {
  SoundFileInfo info;
  SoundFileReader* file = OpenSoundFile(path, info, reason);
  if (file == nullptr) return false;
  std::vector<float> block(static_cast<std::size_t>(4096) * static_cast<std::size_t>(info.channels));
  mono.clear();
  for (;;) {
    const std::int64_t got = ReadSoundFrames(file, block.data(), 4096, reason);
    for (std::int64_t i = 0; i < got; ++i) {
      double sum = 0.0;
      for (int c = 0; c < info.channels; ++c) sum += block[static_cast<std::size_t>(i * info.channels + c)];
      mono.push_back(static_cast<float>(sum / info.channels));
    }
    // A short block marks the end. A file of exactly 8192 frames takes a third read that gives 0
    // frames.
    if (got < 4096) break;
  }
  CloseSoundFile(file);
  rate = info.rate;
  return reason.empty();
}

// frames is interleaved, kSrpChannels values for each instant, and sf_writef_float counts whole
// frames rather than single floats.
bool WriteWav16(const std::string& path, const std::vector<float>& frames, int rate, std::string& reason) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = kSrpChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    reason = sf_strerror(nullptr);
    return false;
  }
  const sf_count_t count = static_cast<sf_count_t>(frames.size() / kSrpChannels);
  const sf_count_t written = sf_writef_float(file, frames.data(), count);
  // The error text has to be fetched before sf_close, which frees the handle.
  if (written != count) reason = sf_strerror(file);
  const int closed = sf_close(file);
  // A failing close counts as a failed write, but its text is used only when the write itself went
  // well, so the first error is the one reported.
  if (written == count && closed != 0) reason = sf_error_number(closed);
  return written == count && closed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for before anything else, so it works without OUT and KIND and wins over bad
  // options. It goes to stdout with exit code 0, unlike the usage text after an error.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf(kUsage, argv[0]);
      return 0;
    }
  }
  if (argc < 3) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const std::string kind = argv[2];
  SceneRecordingSpec spec;
  std::vector<SceneCell> cells;
  std::vector<ScenePoint> points;
  double distance = 0.0;
  double levelDbfs = -20.0;
  bool pad = false;
  std::uint32_t seed = 1;

  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    // The next argument is taken as the value whatever it starts with, which lets "--level -30"
    // work.
    const char* value = hasValue ? argv[i + 1] : "";
    double v[3];
    bool ok = true;
    // A new option must be added both here and to the chain below. Listed here only, it would be
    // accepted without effect and swallow the argument after it.
    static const char* const kKnown[] = {"--floor",   "--no-noise", "--pad",         "--cell",
                                         "--point",   "--distance", "--floor-below", "--reflection",
                                         "--seconds", "--level",    "--noise-db",    "--seed"};
    bool known = false;
    for (const char* k : kKnown) known = known || option == k;
    if (!known) {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
    if (option == "--floor") {
      spec.floorReflection = true;
      continue;
    } else if (option == "--no-noise") {
      spec.sensorNoise = false;
      continue;
    } else if (option == "--pad") {
      pad = true;
      continue;
    } else if (!hasValue) {
      ok = false;
    } else if (option == "--cell") {
      // Whole numbers inside the map only: "2.5,3" fails the floor test, and the range is checked
      // before the casts to int.
      ok = ParseNumbers(value, v, 2) && v[0] == std::floor(v[0]) && v[1] == std::floor(v[1]) && v[0] >= 0 &&
           v[0] < kMapColumns && v[1] >= 0 && v[1] < kMapRows;
      if (ok) cells.push_back(SceneCell{static_cast<int>(v[0]), static_cast<int>(v[1])});
    } else if (option == "--point") {
      ok = ParseNumbers(value, v, 3);
      if (ok) points.push_back(ScenePoint{v[0], v[1], v[2]});
    } else if (option == "--distance") {
      ok = ParseNumbers(value, &distance, 1) && distance > 0.0;
    } else if (option == "--floor-below") {
      ok = ParseNumbers(value, &spec.floorBelow, 1) && spec.floorBelow > 0.0;
    } else if (option == "--reflection") {
      ok = ParseNumbers(value, &spec.reflectionFactor, 1) && std::fabs(spec.reflectionFactor) <= 1.0;
    } else if (option == "--seconds") {
      ok = ParseNumbers(value, &spec.seconds, 1) && spec.seconds > 0.0 && spec.seconds <= 120.0;
    } else if (option == "--level") {
      ok = ParseNumbers(value, &levelDbfs, 1) && levelDbfs <= 0.0;
    } else if (option == "--noise-db") {
      ok = ParseNumbers(value, &spec.noiseDbDown, 1);
    } else if (option == "--seed") {
      // The upper limit is the largest 32-bit unsigned value. A double holds it exactly, so the
      // cast keeps the seed unchanged.
      ok = ParseNumbers(value, v, 1) && v[0] == std::floor(v[0]) && v[0] >= 0 && v[0] <= 4294967295.0;
      if (ok) seed = static_cast<std::uint32_t>(v[0]);
    }
    if (!ok) {
      std::fprintf(stderr, "%s: missing or bad value%s%s\n", option.c_str(), hasValue ? " " : "",
                   hasValue ? value : "");
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
    // Skips the value just used; the flags without one have already continued.
    ++i;
  }

  // Stays broadband for "broadband" and "two"; for "silence" it is never used, as no source is
  // built.
  SceneSignal signal = SceneSignal::kBroadband;
  int sources = 1;
  std::string what = kind;
  std::vector<float> sound;
  int soundRate = 0;
  if (kind == "hum") {
    signal = SceneSignal::kHum;
  } else if (kind == "tone") {
    signal = SceneSignal::kTone;
  } else if (kind == "two") {
    sources = 2;
    what = "two broadband";
  } else if (kind == "silence") {
    sources = 0;
  } else if (kind.compare(0, 5, "file:") == 0) {
    signal = SceneSignal::kSamples;
    std::string reason;
    if (!ReadMonoSound(kind.substr(5), sound, soundRate, reason)) {
      std::fprintf(stderr, "cannot read %s: %s\n", kind.substr(5).c_str(), reason.c_str());
      return 1;
    }
    char text[512];
    // A long path is cut to fit the buffer, which shortens only the printed description.
    std::snprintf(text, sizeof text, "%s (%d Hz, %.2f s%s)", kind.substr(5).c_str(), soundRate,
                  static_cast<double>(sound.size()) / soundRate, pad ? ", once" : ", looped");
    what = text;
  } else if (kind != "broadband") {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  if (!cells.empty() && !points.empty()) {
    std::fprintf(stderr, "give the sources as --cell or as --point, not both\n");
    return 2;
  }
  // No position at all means the defaults below. Otherwise the number must match KIND, so "two"
  // with one --cell is refused, and "silence" takes none.
  const int given = static_cast<int>(cells.size() + points.size());
  if (given != 0 && given != sources) {
    std::fprintf(stderr, "%s takes %d source position%s, %d given\n", kind.c_str(), sources,
                 sources == 1 ? "" : "s", given);
    return 2;
  }
  // From here on, cells or points holds one entry per source, which the indexing in the loop below
  // relies on.
  if (given == 0 && sources == 2) cells = {SceneCell{10, 15}, SceneCell{30, 15}};
  if (given == 0 && sources == 1) cells = {SceneCell{26, 11}};
  // A distance of 0 stands for "not given", since the option accepts only values above 0.
  if (distance > 0.0 && !points.empty()) {
    std::fprintf(stderr, "--distance places cells' sources; --point gives its own\n");
    return 2;
  }

  // Decibels to linear amplitude: -20 dBFS gives 10^-1 = 0.1.
  spec.sourceRms = std::pow(10.0, levelDbfs / 20.0);
  spec.noiseSeed = seed;
  std::string where;
  std::string truth;
  char text[256];
  for (int s = 0; s < sources; ++s) {
    RecordedSource source;
    source.signal = signal;
    // Each source gets its own seed, different from the sensor noise's, so that the noises are not
    // copies of each other. With --seed 1 the sensor noise uses 1 and two sources use 2 and 3.
    source.seed = seed + 1 + static_cast<std::uint32_t>(s);
    source.samples = sound;
    source.samplesRate = soundRate;
    source.loop = !pad;
    SceneCell cell;
    if (!points.empty() || distance > 0.0) {
      if (!points.empty()) {
        source.position = points[static_cast<std::size_t>(s)];
      } else {
        const Direction u =
            CellDirection(cells[static_cast<std::size_t>(s)].column, cells[static_cast<std::size_t>(s)].row);
        // Scaling the cell's direction by the distance turns it into a position in metres.
        source.position = ScenePoint{u.x * distance, u.y * distance, u.z * distance};
      }
      const ScenePoint& p = source.position;
      source.isPoint = true;
      double off = 0.0;
      // Only a point ahead of the array is matched to a cell; with z at 0 or below, cell keeps its
      // initial value and off stays 0.
      if (p.z > 0.0) cell = NearestCell(DirectionOf(p), &off);
      std::snprintf(text, sizeof text,
                    "%spoint (%.2f, %.2f, %.2f) m, %.2f m away, nearest cell %d,%d (%.1f deg off)",
                    s > 0 ? " and " : "", p.x, p.y, p.z, std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z),
                    cell.column, cell.row, off);
    } else {
      cell = cells[static_cast<std::size_t>(s)];
      source.direction = CellDirection(cell.column, cell.row);
      std::snprintf(text, sizeof text, "%splane wave from cell %d,%d", s > 0 ? " and " : "", cell.column,
                    cell.row);
    }
    where += text;
    // Each entry brings its own leading space, so the final "cells%s" prints "cells 10,15 30,15".
    std::snprintf(text, sizeof text, " %d,%d", cell.column, cell.row);
    truth += text;
    spec.sources.push_back(source);
  }
  // The reflection is mentioned only when the sources are points, as --floor applies to those
  // alone.
  if (spec.floorReflection && (!points.empty() || distance > 0.0)) {
    std::snprintf(text, sizeof text, ", floor reflection %.2f at %.2f m below", spec.reflectionFactor,
                  spec.floorBelow);
    where += text;
  }

  std::vector<float> frames;
  std::string reason;
  if (!MakeSceneRecording(spec, frames, reason)) {
    std::fprintf(stderr, "cannot make the recording: %s\n", reason.c_str());
    return 2;
  }
  // The WAV uses the spec's sample rate. A sound file's own rate is handed over in samplesRate and
  // does not change the output's.
  if (!WriteWav16(out, frames, spec.sampleRate, reason)) {
    std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), reason.c_str());
    return 1;
  }
  std::string noise = "no sensor noise";
  if (spec.sensorNoise) {
    std::snprintf(text, sizeof text, "sensor noise %.1f dB down", spec.noiseDbDown);
    noise = text;
  }
  if (sources == 0 && !spec.sensorNoise) {
    std::printf("%s: %.2f s, %d Hz, 16 channels, digital silence; cells none\n", out.c_str(), spec.seconds,
                spec.sampleRate);
  } else if (sources == 0) {
    // Without a source the level is still printed, because the sensor noise is given relative to
    // it: 30 dB down from -20 dBFS is -50 dBFS.
    std::printf("%s: %.2f s, %d Hz, 16 channels, silence, %s from %.1f dBFS; cells none\n", out.c_str(),
                spec.seconds, spec.sampleRate, noise.c_str(), levelDbfs);
  } else {
    std::printf("%s: %.2f s, %d Hz, 16 channels, %s at %.1f dBFS, %s, %s; cells%s\n", out.c_str(),
                spec.seconds, spec.sampleRate, what.c_str(), levelDbfs, where.c_str(), noise.c_str(),
                truth.c_str());
  }
  return 0;
}
