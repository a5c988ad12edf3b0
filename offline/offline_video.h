#pragma once
// The map over time: a video of a recording's acoustic map, one frame per
// hop (1,024 frames by default), each the map of the newest 2,048 frames
// (or, with a shorter window, of its newest frames).

#include <string>

#include "offline/offline_analysis.h"

// Writes <input stem>_map.mp4 in the output folder (or .avi, by the save
// job's writer attempts; _map_2 ... when the name is taken; under a partial_
// name until complete): 800 x 760 frames at 30
// fps, the picture (grey, or picturePath scaled to 800 x 600 when given)
// with the block's map, a caption with the time, level and rate, and the
// whole recording's waveform with a play head; a frame whose block lies
// below a threshold given in the settings has no map. Logs one line per frame
// ("offline video frame N: t ... s, level ... dBFS, peak pixel (x, y)") and
// one summary line; shows a progress bar on the console once the work has
// taken two seconds. Returns 0 once the video is complete, else 1 with the
// reason logged. Requires: LogOpen. Main thread.
int RunOfflineVideo(const std::string& path, const OfflineSettings& settings,
                    const std::string& picturePath);
