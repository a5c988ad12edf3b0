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

bool WriteFreeFile(const std::string& stem, const std::string& ext, const void* data,
                   std::size_t size, std::string& path, std::string& reason) {
  std::FILE* file = CreateFreeFile(stem, ext, false, path);
  if (file == nullptr) {
    reason = SystemReason(errno);
    return false;
  }
  errno = 0;
  const bool written = std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0;
  int error = errno;
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return true;
  if (written) error = errno;
  // A stream may fail without a reason of its own (a short write): the
  // usual cause of a short write is a full disk.
  reason = SystemReason(error != 0 ? error : ENOSPC);
  std::remove(path.c_str());
  return false;
}

std::string SystemReason(int error) {
  const char* text = std::strerror(error);
  return text != nullptr ? text : "error " + std::to_string(error);
}
