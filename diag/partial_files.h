#pragma once
// Files a save (or a map video) writes under a "partial_" name until they
// are complete. Those that are still there when the program starts belong to
// a run that ended before its save did (a power cut, a kill): they are not
// recordings, and the user is told where they are, once, at the start.

#include <string>
#include <vector>

// The prefix of every file that is not complete yet.
extern const char kPartialPrefix[];

// True when the file name of path (without its folder) starts with the
// prefix.
bool IsPartialFile(const std::string& path);

// The names (without the folder) of the partial files directly in folder,
// sorted; none when the folder cannot be read.
std::vector<std::string> PartialFilesIn(const std::string& folder);

// Logs "partial files left unfinished in <folder> (not recordings):
// <name>, <name> ..." for each folder that holds any (at most 10 names, then
// "and N more"). Nothing for folders without them.
void ReportPartialFiles(const std::vector<std::string>& folders);
