#include "diag/signal_clock.h"

#include <time.h>

namespace {

constexpr long long kDay = 86400;
constexpr long long kHorizonDays = 400;

long OffsetAt(std::time_t t) {
  tm parts;
  if (localtime_r(&t, &parts) == nullptr) return 0;
  return parts.tm_gmtoff;
}

// Floor division: local times before 1970 split into the right day.
long long FloorDiv(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

LocalOffsets PrepareLocalOffsets(std::time_t now) {
  LocalOffsets result;
  long current = OffsetAt(now);
  result.from[0] = static_cast<long long>(now);
  result.offset[0] = current;
  result.count = 1;
  // Zones change their offset at most a few times a year, never twice in a
  // day: step a day at a time and find each change to the second.
  std::time_t low = now;
  for (long long d = 1; d <= kHorizonDays && result.count < LocalOffsets::kMax; ++d) {
    std::time_t high = now + static_cast<std::time_t>(d * kDay);
    long next = OffsetAt(high);
    if (next != current) {
      // Invariant: OffsetAt(low) == current, OffsetAt(high) == next.
      std::time_t a = low;
      std::time_t b = high;
      while (b - a > 1) {
        std::time_t mid = a + (b - a) / 2;
        if (OffsetAt(mid) == current) {
          a = mid;
        } else {
          b = mid;
        }
      }
      result.from[result.count] = static_cast<long long>(b);
      result.offset[result.count] = next;
      ++result.count;
      current = next;
    }
    low = high;
  }
  return result;
}

LocalTime SplitLocalTime(const LocalOffsets& offsets, long long utcSeconds, int millisecond) {
  long offset = offsets.count > 0 ? offsets.offset[0] : 0;
  for (int i = 1; i < offsets.count; ++i) {
    if (utcSeconds >= offsets.from[i]) offset = offsets.offset[i];
  }
  long long local = utcSeconds + offset;
  long long days = FloorDiv(local, kDay);
  long long secondOfDay = local - days * kDay;

  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar),
  // counted in 400-year eras that start on 1 March.
  long long z = days + 719468;
  long long era = FloorDiv(z, 146097);
  long long dayOfEra = z - era * 146097;
  long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  long long monthFromMarch = (5 * dayOfYear + 2) / 153;
  long long day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  long long month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  LocalTime t;
  t.year = static_cast<int>(year);
  t.month = static_cast<int>(month);
  t.day = static_cast<int>(day);
  t.hour = static_cast<int>(secondOfDay / 3600);
  t.minute = static_cast<int>(secondOfDay / 60 % 60);
  t.second = static_cast<int>(secondOfDay % 60);
  t.millisecond = millisecond;
  return t;
}

LocalTime SignalSafeLocalTime(const LocalOffsets& offsets) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return SplitLocalTime(offsets, static_cast<long long>(now.tv_sec),
                        static_cast<int>(now.tv_nsec / 1000000));
}
