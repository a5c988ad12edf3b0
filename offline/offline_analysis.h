#pragma once
// Offline analysis of a recording: raw little-endian float32, 16 interleaved
// channels, no header, taken to be 48 kHz.

#include <cstddef>
#include <string>
#include <vector>

// Analyses the 2,048-frame block around the loudest sample, writes the map
// over a dark-grey picture as logs/offline_<stamp>.png and logs one summary
// line. Returns 0 once the summary is logged (whether or not the picture was
// written), 1 when the file cannot be opened or holds fewer than 2,048 frames.
// Requires: LogOpen. Main thread.
int RunOfflineAnalysis(const std::string& path);

// The first frame of the analysed 2,048-frame block: 1,024 frames before the
// first frame that holds the largest absolute sample, kept within the
// recording. Requires: frames >= 2,048 and samples.size() >= 16 frames.
std::size_t OfflineBlockStart(const std::vector<float>& samples, std::size_t frames);
