#pragma once
// The live map's smoothing settings that keys [ and ] step through: 0 to 0.9
// by tenths, then 0.95. Every one can be reached again from every other.

// The setting one step below (direction -1) or above (+1) `smoothing`; a
// value between two steps goes to the nearer step in that direction; the
// ends stay where they are.
double NextSmoothing(double smoothing, int direction);
