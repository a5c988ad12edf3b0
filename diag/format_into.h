#pragma once
// printf-style formatting into a fixed character array.

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Lets the compiler check printf-style formats against their arguments. On
// mingw-w64, "printf" would mean the Microsoft runtime's dialect (no %zu),
// while the program is linked with mingw's C99 printf family; its headers
// name the matching dialect.
#if defined(__MINGW_PRINTF_FORMAT)
#define TAVRISK_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, formatIndex, firstArgument)))
#elif defined(__GNUC__)
#define TAVRISK_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define TAVRISK_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

// Formats into buffer[0..size-1]. Returns the number of characters written
// (without the terminator), or -1 when formatting fails. Text that does not
// fit is cut at size - 1 characters; the result is always terminated.
int FormatIntoBuffer(char* buffer, std::size_t size, const char* format, std::va_list args);

int FormatIntoBufferV(char* buffer, std::size_t size, const char* format, ...)
    TAVRISK_PRINTF_FORMAT(3, 4);

template <std::size_t N>
constexpr std::size_t FormatArraySize(char (&)[N]) {
  return N;
}

// FormatInto(array, format, ...) for a char array of N bytes (64 for stamps
// and labels, 256 for status and caption lines). Only arrays are accepted, so
// a pointer cannot slip in with the size of a pointer. A macro rather than a
// template so that the compiler still checks the format against its arguments.
#define FormatInto(array, ...) FormatIntoBufferV((array), FormatArraySize(array), __VA_ARGS__)
