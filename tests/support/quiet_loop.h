#pragma once
// A live loop as its set-up leaves it, for tests that drive its clip and
// save keys directly: audio in the ring (a knock at frame 60,000 in quiet
// noise at 48 kHz) and a camera that is not there (the scripted camera
// library, reset by the caller).

#include "app/live_loop.h"

void PrepareQuietLoop(LiveLoop& loop);
