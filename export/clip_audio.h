#pragma once
// The clip's 16-channel audio and its side file: what another tool, or the
// program's own offline analysis, needs to look at the sound again.

#include <string>
#include <vector>

#include "replay/clip.h"

// Writes clip.audio16 (16 interleaved channels in microphone order) as a
// 32-bit float WAV file with a WAVE_FORMAT_EXTENSIBLE header at
// clip.sampleRate, replacing an existing file; a file that would pass 4 GB
// becomes RF64. False with the reason when it cannot be written completely
// (the partial file stays for the caller to remove).
bool WriteClipAudio16(const std::string& path, const Clip& clip, std::string& reason);

// The side file's text: one JSON object with the audio file's name, rate,
// length, the sound's and the map block's frames in it, the band, mirror,
// flip, the field of view (and the focal length in pixels that gives it),
// the video offset, the map method with its average and exponent, and the
// replay's maps (one, or a map per frame with its window).
std::string ClipSideText(const Clip& clip, const std::string& audioName, double videoOffsetMs);

// Writes text to path, replacing an existing file; false with the reason on
// any failed write or close.
bool WriteTextFile(const std::string& path, const std::string& text, std::string& reason);

// What offline analysis takes from a side file: the block the clip's map was
// made from, and the array's orientation then.
struct ClipSide {
  bool found = false;
  std::string path;         // the side file's
  bool blockKnown = false;  // mapBlockStart holds a frame the program could have written
  long long mapBlockStart = 0;
  bool mirror = false;
  bool flip = false;
  double focalPixels = kFocalLengthPixels;
  bool hasBand = false;  // older side files name no band
  FrequencyBand band = kFullBand;
  // How the clip's map was made; older side files name no method (srp-phat).
  const MapMethod* method = nullptr;
  double averageSeconds = kDefaultAverageSeconds;
  int exponent = kDefaultExponent;
  // Fields that are there but hold what the program would never write
  // ("mirror is NaN, not true or false"): each is left at its default, and
  // the reader says so once.
  std::vector<std::string> problems;
};

// Reads the side file that belongs to a "<base>_16ch.wav" file
// ("<base>.json"), if it is a regular file; found is false when there is
// none, it cannot be read or it names no map block.
ClipSide ReadClipSide(const std::string& audioPath);
