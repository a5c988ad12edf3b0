/*
 * Writes a LocalTime in two fixed layouts through FormatInto; the widths are minimums, so a larger
 * value lengthens the text.
 */
#include "diag/stamps.h"

#include "diag/format_into.h"

void FormatLogStamp(const LocalTime& t, char (&out)[64]) {
  FormatInto(out, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
             t.second, t.millisecond);
}

void FormatFileStamp(const LocalTime& t, char (&out)[64]) {
  FormatInto(out, "%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}
