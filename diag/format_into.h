#pragma once
// printf-style formatting into a fixed character array.

#include <cstdarg>
#include <cstddef>

// Formats into buffer[0..size-1]. Returns the number of characters written
// (without the terminator), or -1 when formatting fails. Text that does not
// fit is cut at size - 1 characters; the result is always terminated.
int FormatIntoBuffer(char* buffer, std::size_t size, const char* format, std::va_list args);

int FormatIntoBufferV(char* buffer, std::size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

template <std::size_t N>
constexpr std::size_t FormatArraySize(char (&)[N]) {
  return N;
}

// FormatInto(array, format, ...) for a char array of N bytes (64 for stamps
// and labels, 256 for status and caption lines). Only arrays are accepted, so
// a pointer cannot slip in with the size of a pointer. A macro rather than a
// template so that the compiler still checks the format against its arguments.
#define FormatInto(array, ...) FormatIntoBufferV((array), FormatArraySize(array), __VA_ARGS__)
