#include "app/device_choice.h"

bool DisplayAvailable() { return true; }
