#include "diag/utf8_windows.h"

#include <windows.h>

#include <climits>
#include <cstring>
#include <string>

std::size_t WideToUtf8(const wchar_t* text, char* out, std::size_t size) {
  if (size == 0) return 0;
  out[0] = '\0';
  if (text == nullptr) return 0;
  const int capacity = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, capacity, nullptr, nullptr);
  if (n > 0) {
    out[n - 1] = '\0';
    return static_cast<std::size_t>(n - 1);
  }
  out[0] = '\0';
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;

  // Too long: convert the whole text, then cut it where a character starts,
  // so that no half character is left at the end.
  int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return 0;
  std::string whole(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, &whole[0], needed, nullptr, nullptr) != needed) {
    return 0;
  }
  std::size_t cut = size - 1;
  while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
  std::memcpy(out, whole.data(), cut);
  out[cut] = '\0';
  return cut;
}
