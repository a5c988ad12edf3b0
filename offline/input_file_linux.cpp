/*
 * Wraps a POSIX descriptor for sequential reading. OpenInputFile checks the type of the descriptor
 * it has opened, not of the path, and fills the handle only on success. Reads and seeks share the
 * kernel's one file position, so a seek sets where the next read starts.
 */
#include "offline/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char* KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a folder";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a file";
  }
}

}  // namespace

bool OpenInputFile(const std::string& path, InputFile& file, std::string& reason) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // forever, before the type could be checked.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Taken before close, which may overwrite errno.
    reason = std::strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = std::string("not a regular file (") + KindOf(st.st_mode) + ")";
    close(fd);
    return false;
  }
  // Clears only O_NONBLOCK and keeps the other status flags.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  file.handle = fd;
  return true;
}

long long ReadInputFile(InputFile& file, void* to, std::size_t bytes, std::string& reason) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(file.handle), to, bytes);
    if (n >= 0) return n;
    // A signal came before any byte was read, so trying again loses nothing.
    if (errno == EINTR) continue;
    reason = std::strerror(errno);
    return -1;
  }
}

long long InputFileSize(InputFile& file) {
  struct stat st;
  if (fstat(static_cast<int>(file.handle), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

// Seeking past the end succeeds too; the next read then returns 0.
bool SeekInputFile(InputFile& file, std::uint64_t offset) {
  return lseek(static_cast<int>(file.handle), static_cast<off_t>(offset), SEEK_SET) ==
         static_cast<off_t>(offset);
}

void CloseInputFile(InputFile& file) {
  if (file.handle >= 0) close(static_cast<int>(file.handle));
  // Makes a second close do nothing, even if the number has been reused.
  file.handle = -1;
}
