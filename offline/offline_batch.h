#pragma once
// Offline analysis of many recordings at once: files and folders in, one
// picture per file and a table of all of them out.

#include <string>
#include <vector>

#include "offline/offline_analysis.h"

// The files of a batch: each input that is a folder stands for the regular
// files directly inside it (sorted by name), any other input for itself.
// A folder that cannot be listed is kept as it is, so that its error is
// reported like any other file's.
std::vector<std::string> ExpandOfflineInputs(const std::vector<std::string>& inputs);

// True when path names a folder (a batch of its files).
bool IsOfflineFolder(const std::string& path);

// One CSV row: file, rate, seconds, loudest time, level, peak cell and
// pixel, result (the picture) or error ("error: <log line>"; "not analysed:
// interrupted" for a file that a stop request left out). The peak is left
// out for silence and for a block below the threshold (no map drawn). The
// file and the texts are quoted.
std::string OfflineCsvRow(const std::string& file, const OfflineOutcome& outcome);
extern const char kOfflineCsvHeader[];

// Analyses the files on all processor cores (one worker per core, each file
// with its own beamformer, each picture named after its file), writes
// offline_<stamp>.csv in the output folder with one row per
// file in the given order, and logs one closing line. One file's failure
// never stops the others. After a stop request (StopRequestName) no worker
// takes another file: those being analysed finish, the others are marked
// not analysed, and the table is written all the same. Returns 0 when every
// file gave its picture and the table was written, else 1. Requires:
// LogOpen. Main thread.
int RunOfflineBatch(const std::vector<std::string>& files, const OfflineSettings& settings);
