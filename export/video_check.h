#pragma once
// The last look at a finished video file before it gets its final name. The
// video library reports no write error (a full disk included): a file whose
// writes failed shows it in its structure, which ends before the file does
// or lacks its index.

#include <string>

// True when the file at path is whole by its container's own sizes: for
// ".mp4" the top-level boxes fill the file exactly and include the index
// ("moov"); for ".avi" the RIFF chunks fill it exactly; any other file must
// not be empty. Otherwise false, with reason saying what is wrong.
bool VideoFileComplete(const std::string& path, std::string& reason);
