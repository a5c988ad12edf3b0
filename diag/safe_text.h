#pragma once
// Text built up in a caller's fixed array without the C library's formatting:
// no allocation, no locale, no lock. A signal handler can use it where
// snprintf is not allowed.
//
// Thread safety: a SafeText belongs to the thread that made it; its calls are
// async-signal-safe.

#include <cstddef>

#include "diag/platform.h"

class SafeText {
 public:
  // Starts an empty text in array (always terminated).
  template <std::size_t N>
  explicit SafeText(char (&array)[N]) : data_(array), capacity_(N) {
    data_[0] = '\0';
  }

  // Each call appends; what does not fit is cut, and the text stays
  // terminated.
  SafeText& Text(const char* text);
  SafeText& Char(char c);
  // Decimal, at least minDigits digits (zero-padded).
  SafeText& Decimal(unsigned long long value, int minDigits = 1);
  SafeText& SignedDecimal(long long value);
  // Upper-case hexadecimal without prefix, at least minDigits digits.
  SafeText& Hex(unsigned long long value, int minDigits = 1);
  // "2024-01-05 09:03:07.045", as log lines carry the time.
  // Requires: no field of t is negative.
  SafeText& LogStamp(const LocalTime& t);
  // "20240105_090307", as file names carry the time.
  SafeText& FileStamp(const LocalTime& t);

  const char* c_str() const { return data_; }
  std::size_t size() const { return length_; }
  // True when some appended text did not fit.
  bool cut() const { return cut_; }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool cut_ = false;
};
