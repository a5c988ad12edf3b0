#pragma once
// UTF-16 texts of the Windows API (device and adapter names) as UTF-8 in a
// caller's fixed array. Windows only (utf8_windows.cpp).

#include <cstddef>

// Converts the terminated UTF-16 text into out[0 .. size - 1] as terminated
// UTF-8. A text that does not fit is cut after its last whole character.
// Returns the bytes written without the terminator; 0, with out[0] = '\0',
// when text is null or cannot be converted. Any thread. Requires: size >= 1.
std::size_t WideToUtf8(const wchar_t* text, char* out, std::size_t size);
