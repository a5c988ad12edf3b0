#pragma once
// A saved clip's side file "<base>.json": the clip's other files by name,
// when it was recorded, and the settings its map was made with, so that
// another tool, or the program's own offline analysis, can look at the
// sound again as the clip showed it. Written and read as JSON through
// nlohmann-json; no state, any thread.

#include <string>
#include <vector>

#include "imaging/frequency_band.h"
#include "imaging/map_method.h"
#include "replay/clip.h"

// The files of one saved clip, without their folder: "<base>.mp4" (or
// ".avi"; "" for a clip saved without a video), "<base>.wav" (mono) and
// "<base>_16ch.wav" (all 16 channels).
struct ClipFileNames {
  std::string video;
  std::string wav;
  std::string audio;
};

// The names of the files of the clip whose base name (without its folder)
// is baseLeaf; videoExtension is ".mp4", ".avi" or "" (no video).
ClipFileNames ClipFileNamesOf(const std::string& baseLeaf, const std::string& videoExtension);

// The side file's text: one JSON object with the clip's files ("audio",
// "wav", "video" — null without a video), "recorded" (the clip's stamp as
// "YYYY-MM-DD HH:MM:SS", local time; null for a stamp of another form), the
// audio's rate and length, the sound's and the map block's frames in it,
// the band, mirror, flip, the field of view (and the focal length in pixels
// that gives it), the video offset, the sound's level ("levelDbfs", and
// under its older name "level"), the peak pixel, the map method with its
// average and exponent, and the replay's maps (one, or a map per frame with
// its window).
std::string ClipSideText(const Clip& clip, const ClipFileNames& names, double videoOffsetMs);

// Writes text to path, replacing an existing file; false with the reason on
// any failed write or close.
bool WriteTextFile(const std::string& path, const std::string& text, std::string& reason);

// What a side file holds for the program: the block the clip's map was made
// from, the array's orientation and lens then, the band and map method, and
// what the clip is.
struct ClipSide {
  bool found = false;       // a side file is there and could be read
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
  // The sound's level ("levelDbfs", or "level" in older files).
  bool hasLevel = false;
  double levelDbfs = 0.0;
  // The clip's files and recording time as the side file names them; ""
  // where it names none (older files, a clip without a video).
  ClipFileNames names;
  std::string recorded;
  // What is wrong with the file, each in a few words ("not JSON (syntax
  // error at byte 17)", "mirror missing", "bandLowHz is a string",
  // "exponent 2.5 is not a whole number from 1 to 64"): what is missing or
  // wrong is left at its default, which the command line may set.
  std::vector<std::string> problems;
};

// Reads the side file that belongs to a "<base>_16ch.wav" file
// ("<base>.json"), if it is a regular file; found is false when there is
// none, or it cannot be opened.
ClipSide ReadClipSide(const std::string& audioPath);

// The one log line's text (without a leading "offline: ") for a side file
// with problems: "side file <path>: <problem>, <problem>; the command
// line's settings are used". "" when there are none.
std::string ClipSideProblemText(const ClipSide& side);
