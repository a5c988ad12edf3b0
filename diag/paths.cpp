/*
 * Cuts a path at its last slash or backslash; "/a" gives folder "" and name "a".
 */
#include "diag/platform.h"

std::string FolderOfPath(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return path;
  return path.substr(0, cut);
}

std::string FileNameOfPath(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}
