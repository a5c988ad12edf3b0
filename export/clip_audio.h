#pragma once
// The clip's 16-channel audio: what another tool, or the program's own
// offline analysis, needs to hear the sound again (its settings are in the
// side file, export/clip_side.h).

#include <string>

#include "replay/clip.h"

// Writes clip.audio16 (16 interleaved channels in microphone order) as a
// 32-bit float WAV file with a WAVE_FORMAT_EXTENSIBLE header at
// clip.sampleRate, replacing an existing file; a file that would pass 4 GB
// becomes RF64. False with the reason when it cannot be written completely
// (the partial file stays for the caller to remove).
bool WriteClipAudio16(const std::string& path, const Clip& clip, std::string& reason);
