#include "app/device_choice.h"

const CapturePlatform& ChosenCapturePlatform(bool simulate) {
  (void)simulate;
  return DefaultCapturePlatform();
}

const PucLibrary& ChosenPucLibrary(bool simulate) {
  (void)simulate;
  return PlatformPucLibrary();
}
