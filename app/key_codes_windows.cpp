#include "app/key_codes.h"

// The Win32 window of OpenCV: VK_LEFT, VK_RIGHT, VK_F11 shifted left by 16.
const KeyCodes& PlatformKeyCodes() {
  static const KeyCodes codes{0x250000, 0x270000, 0x7A0000};
  return codes;
}
