/*
 * Asks Windows for the work area alone, giving an empty rectangle on failure; the other answers
 * are fixed.
 */
#include <windows.h>

#include "app/device_choice.h"

bool DisplayAvailable() { return true; }

cv::Rect ScreenWorkArea() {
  RECT area;
  if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0) == 0) return cv::Rect();
  return cv::Rect(area.left, area.top, area.right - area.left, area.bottom - area.top);
}

bool SettleWindow(const std::string&, cv::Rect) { return true; }
