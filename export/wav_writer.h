#pragma once
// Mono 16-bit PCM WAV files of a clip's audio excerpt.

#include <string>
#include <vector>

// Writes samples (any scale; peak-normalised to 90 % of full scale) as a
// 44-byte-header RIFF/WAVE file, replacing an existing file. Returns false
// when the file cannot be opened, a write fails or the close fails (errno
// then says why; the partial file stays for the caller to remove). Runs on
// the save job's thread.
bool WriteWav(const std::string& path, const std::vector<float>& samples, int sampleRate);
