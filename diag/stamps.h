#pragma once
// The two ways the program writes a local time.

#include "diag/platform.h"

// "2024-01-05 09:03:07.045": 23 characters, for log lines.
void FormatLogStamp(const LocalTime& t, char (&out)[64]);
// "20240105_090307": 15 characters, for file names.
void FormatFileStamp(const LocalTime& t, char (&out)[64]);
