/*
 * Wraps vsnprintf so that the returned length matches the text actually held, even after a cut.
 */
#include "diag/format_into.h"

#include <cstdio>

int FormatIntoBuffer(char* buffer, std::size_t size, const char* format, std::va_list args) {
  if (buffer == nullptr || size == 0) return -1;
  // n is the length the whole text needs: 70 characters into size 64 give 70 here, and 63 is
  // returned.
  int n = std::vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return -1;
  }
  // vsnprintf cuts and terminates; report what is actually in the array.
  if (static_cast<std::size_t>(n) >= size) return static_cast<int>(size - 1);
  return n;
}

int FormatIntoBufferV(char* buffer, std::size_t size, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  int n = FormatIntoBuffer(buffer, size, format, args);
  va_end(args);
  return n;
}
