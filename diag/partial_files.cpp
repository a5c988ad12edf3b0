/*
 * Finds files whose names still carry the unfinished prefix and logs them folder by folder.
 * ReportPartialFiles passes each distinct folder to PartialFilesIn, which filters directory
 * entries through IsPartialFile. The files themselves are left untouched.
 */
#include "diag/partial_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "diag/log.h"
#include "diag/platform.h"

const char kPartialPrefix[] = "partial_";

namespace {

constexpr std::size_t kNamesShown = 10;

}  // namespace

bool IsPartialFile(const std::string& path) {
  // Searching back from position 0 can match only at the start, so "my_partial_a" fails.
  return FileNameOfPath(path).rfind(kPartialPrefix, 0) == 0;
}

std::vector<std::string> PartialFilesIn(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(fs::u8path(folder), error);
  if (error) return names;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // An error midway keeps the names gathered so far.
    if (error) break;
    const std::string name = it->path().filename().u8string();
    if (IsPartialFile(name)) names.push_back(name);
  }
  // Directory order is unspecified; sorting fixes which names fit the log line.
  std::sort(names.begin(), names.end());
  return names;
}

void ReportPartialFiles(const std::vector<std::string>& folders) {
  for (std::size_t f = 0; f < folders.size(); ++f) {
    // The logs and the recordings may be one folder.
    if (std::find(folders.begin(), folders.begin() + static_cast<long>(f), folders[f]) !=
        folders.begin() + static_cast<long>(f)) {
      continue;
    }
    const std::vector<std::string> names = PartialFilesIn(folders[f]);
    if (names.empty()) continue;
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
      list += (i == 0 ? "" : ", ") + names[i];
    }
    // With 13 names, ten are listed and ", and 3 more" follows.
    if (names.size() > kNamesShown) list += ", and " + std::to_string(names.size() - kNamesShown) + " more";
    LogPrint("partial files left unfinished in %s (not recordings): %s", folders[f].c_str(),
             list.c_str());
  }
}
