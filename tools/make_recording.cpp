// Writes a raw 16-channel float32 recording (48 kHz) of one burst from a
// chosen map cell, for trying the offline analysis without hardware:
//   tavrisk_make_recording FILE [COLUMN ROW]
#include <cstdio>
#include <cstdlib>

#include "sim/burst_recording.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [COLUMN ROW]\n", argv[0]);
    return 2;
  }
  int column = 30;
  int row = 8;
  if (argc >= 4) {
    column = std::atoi(argv[2]);
    row = std::atoi(argv[3]);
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
