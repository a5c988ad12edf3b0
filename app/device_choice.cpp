#include "app/device_choice.h"

#include "sim/virtual_devices.h"

const CapturePlatform& ChosenCapturePlatform(bool simulate) {
  return simulate ? VirtualCapturePlatform() : DefaultCapturePlatform();
}

const PucLibrary& ChosenPucLibrary(bool simulate) {
  return simulate ? VirtualPucLibrary() : PlatformPucLibrary();
}
