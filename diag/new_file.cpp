#include "diag/new_file.h"

#include <cerrno>
#include <cstring>

#include "diag/platform.h"

namespace {

// Far more than a second's worth of files of one kind; past it the folder is
// taken to be unusable rather than searched on.
constexpr int kMostNumbers = 10000;

}  // namespace

std::string NumberedName(const std::string& stem, int n, const std::string& ext) {
  if (n <= 1) return stem + ext;
  return stem + "_" + std::to_string(n) + ext;
}

std::FILE* CreateFreeFile(const std::string& stem, const std::string& ext, bool text,
                          std::string& path) {
  for (int n = 1; n <= kMostNumbers; ++n) {
    path = NumberedName(stem, n, ext);
    std::FILE* file = OpenNewFile(path, text);
    if (file != nullptr) return file;
    if (errno != EEXIST) return nullptr;
  }
  errno = EEXIST;
  return nullptr;
}

std::string PartialStem(const std::string& stem) {
  const std::string name = FileNameOfPath(stem);
  return stem.substr(0, stem.size() - name.size()) + "partial_" + name;
}

bool RenameToFreeName(const std::string& from, const std::string& stem, const std::string& ext,
                      std::string& path) {
  for (int n = 1; n <= kMostNumbers; ++n) {
    path = NumberedName(stem, n, ext);
    if (RenameNoReplace(from, path)) return true;
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool WriteFreeFile(const std::string& stem, const std::string& ext, const void* data,
                   std::size_t size, std::string& path, std::string& reason) {
  std::string temp;
  std::FILE* file = CreateFreeFile(PartialStem(stem), ext, false, temp);
  if (file == nullptr) {
    reason = SystemReason(errno);
    path = stem + ext;
    return false;
  }
  errno = 0;
  const bool written = std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0;
  int error = errno;
  const bool closed = std::fclose(file) == 0;
  if (written && !closed) error = errno;
  if (written && closed) {
    if (RenameToFreeName(temp, stem, ext, path)) return true;
    error = errno;
  }
  // A stream may fail without a reason of its own (a short write): the
  // usual cause of a short write is a full disk.
  reason = SystemReason(error != 0 ? error : ENOSPC);
  path = stem + ext;
  std::remove(temp.c_str());
  return false;
}

std::string SystemReason(int error) {
  const char* text = std::strerror(error);
  return text != nullptr ? text : "error " + std::to_string(error);
}
