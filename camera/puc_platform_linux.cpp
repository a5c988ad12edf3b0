// Linux has no library for the GbE-2: the platform's camera library is the
// one that finds no camera, and live mode runs on without it.
#include "camera/puc_library.h"

const PucLibrary& PlatformPucLibrary() { return NoCameraPucLibrary(); }
