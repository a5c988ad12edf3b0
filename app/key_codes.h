#pragma once
// Codes that cv::waitKeyEx returns for the keys that are not characters.
// They depend on the window toolkit: one definition file per platform.

struct KeyCodes {
  int left;
  int right;
  int f11;
};

// This platform's codes (Windows: the virtual-key code shifted left by 16
// bits; Qt on Linux: the X key symbols).
const KeyCodes& PlatformKeyCodes();

constexpr int kKeyNone = -1;
constexpr int kKeyEnter = 13;
constexpr int kKeyEsc = 27;
constexpr int kKeySpace = 32;
