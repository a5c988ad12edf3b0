// Writes a raw 16-channel float32 recording (48 kHz) of one burst from a
// chosen map cell, for trying the offline analysis without hardware:
//   tavrisk_make_recording FILE [COLUMN ROW]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/burst_recording.h"

namespace {

const char kUsage[] =
    "usage: tavrisk_make_recording FILE [COLUMN ROW]\n"
    "Writes FILE: 1 s of raw float32 samples, 16 interleaved channels at 48000 Hz, with a\n"
    "burst at 0.5 s from map cell (COLUMN, ROW) (columns 0 to 39, rows 0 to 29; default\n"
    "30 8), for tavrisk --offline FILE.\n"
    "  -h, --help   this text\n";

// A whole number that fills the text.
bool ReadWhole(const char* text, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < -1000000 || v > 1000000) return false;
  value = static_cast<int>(v);
  return true;
}

int Refuse(const char* problem, const char* what) {
  std::fprintf(stderr, "tavrisk_make_recording: %s%s\n%s", problem, what, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc != 2 && argc != 4) return Refuse("needs FILE or FILE COLUMN ROW", "");
  // A file name is never taken for an option the tool does not know.
  if (argv[1][0] == '-' || argv[1][0] == '\0') return Refuse("unknown option or no file name: ", argv[1]);
  int column = 30;
  int row = 8;
  if (argc == 4 && (!ReadWhole(argv[2], column) || !ReadWhole(argv[3], row))) {
    return Refuse("COLUMN and ROW are whole numbers, not ", (std::string(argv[2]) + " " + argv[3]).c_str());
  }
  if (column < 0 || column >= kMapColumns || row < 0 || row >= kMapRows) {
    std::fprintf(stderr, "cell (%d, %d) is outside the 40 x 30 map\n", column, row);
    return 2;
  }
  BurstRecordingSpec spec;
  spec.direction = CellDirection(column, row);
  if (!WriteRawRecording(argv[1], MakeBurstRecording(spec))) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: 1 s, 48000 Hz, 16 channels, burst from cell (%d, %d) at 0.5 s\n", argv[1], column,
              row);
  return 0;
}
