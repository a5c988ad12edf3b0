#pragma once
// Standard sound files as offline input (WAV in PCM 16/24/32 bits or float,
// WAVE_FORMAT_EXTENSIBLE, RF64, W64, FLAC, CAF and the others libsndfile
// reads), told from headerless raw recordings by their first bytes.

#include <cstdint>
#include <string>

// True when the first bytes of the file are the header of a format that the
// sound file library reads; a raw recording never is (its first bytes are
// float samples).
bool HasSoundFileHeader(const unsigned char* first, std::size_t bytes);

struct SoundFileInfo {
  int rate = 0;
  int channels = 0;
  std::int64_t frames = 0;
};

// Frames as 32-bit float, 16 interleaved channels: integer formats come
// scaled to -1..1, float formats as stored.
struct SoundFileReader;

// Opens path. Null with the library's reason in `reason` when it cannot, or
// with "cut short: ..." when the file's header promises more than the file
// holds (the library would quietly read what is there).
SoundFileReader* OpenSoundFile(const std::string& path, SoundFileInfo& info, std::string& reason);
// Reads up to `frames` frames into `to` (channels floats each); returns how
// many were read, fewer at the end or on a damaged file (then `reason` holds
// the library's text, else it is left empty).
std::int64_t ReadSoundFrames(SoundFileReader* file, float* to, std::int64_t frames,
                             std::string& reason);
bool SeekSoundFrame(SoundFileReader* file, std::int64_t frame);
void CloseSoundFile(SoundFileReader* file);
