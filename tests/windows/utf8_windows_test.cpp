// UTF-16 names of the Windows API as UTF-8 in fixed arrays: whole when they
// fit, cut after the last whole character when they do not.
#include "diag/utf8_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(WideToUtf8Test, ConvertsAndCutsAtCharacterBoundaries) {
  // "Mikrofon é 漢 😀": 1-, 2-, 3- and 4-byte characters (the last a
  // surrogate pair in UTF-16).
  const wchar_t* text = L"Mikrofon \u00e9 \u6f22 \U0001F600";
  const std::string whole = "Mikrofon \xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80";
  const struct {
    std::size_t size;
    std::string expected;
  } cases[] = {
      {64, whole},
      {whole.size() + 1, whole},               // exactly fits with its terminator
      {whole.size(), whole.substr(0, 16)},     // no room for the last 4 bytes
      {whole.size() - 3, whole.substr(0, 16)}, // still inside the 4-byte character
      {17, whole.substr(0, 16)},
      {16, whole.substr(0, 15)},
      {14, whole.substr(0, 12)},               // inside the 3-byte character
      {12, whole.substr(0, 11)},
      {11, whole.substr(0, 9)},                // inside the 2-byte character
      {1, ""},
  };
  for (const auto& c : cases) {
    char out[80];
    std::memset(out, 'x', sizeof out);
    std::size_t n = WideToUtf8(text, out, c.size);
    EXPECT_EQ(std::string(out), c.expected) << "size " << c.size;
    EXPECT_EQ(n, c.expected.size()) << "size " << c.size;
    EXPECT_EQ(out[c.size], 'x') << "wrote past " << c.size << " bytes";
  }
}

TEST(WideToUtf8Test, NullTextGivesEmpty) {
  char out[8] = "old";
  EXPECT_EQ(WideToUtf8(nullptr, out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
}

}  // namespace
