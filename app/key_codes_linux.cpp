#include "app/key_codes.h"

// OpenCV's Qt windows hand out the X key symbols: XK_Left, XK_Right, XK_F11.
const KeyCodes& PlatformKeyCodes() {
  static const KeyCodes codes{65361, 65363, 65480};
  return codes;
}
