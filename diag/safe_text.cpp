/*
 * Every append ends in Char, which alone checks the capacity, so the bound and the terminator are
 * kept in one place. Numbers are first split into digits in a local array, then sent through Char
 * from the most significant end. Each call returns the object, which lets the two stamps chain a
 * number and its separator.
 */
#include "diag/safe_text.h"

SafeText& SafeText::Char(char c) {
  // One byte stays reserved for the terminator: an array of 4 takes 3 characters, and the next one
  // only sets cut_.
  if (length_ + 1 < capacity_) {
    data_[length_++] = c;
    data_[length_] = '\0';
  } else {
    cut_ = true;
  }
  return *this;
}

SafeText& SafeText::Text(const char* text) {
  if (text == nullptr) return *this;
  for (; *text != '\0'; ++text) Char(*text);
  return *this;
}

namespace {

// Digits of value in base, least significant first; returns their count.
int Digits(unsigned long long value, unsigned base, char (&out)[64]) {
  static const char kDigits[] = "0123456789ABCDEF";
  int n = 0;
  // The body runs before the test, so 0 still yields the digit "0".
  do {
    out[n++] = kDigits[value % base];
    value /= base;
  } while (value != 0 && n < 64);
  return n;
}

}  // namespace

SafeText& SafeText::Decimal(unsigned long long value, int minDigits) {
  char digits[64];
  int n = Digits(value, 10, digits);
  // Zeros go out before the digits: 45 with minDigits 3 gives n = 2, one zero, then "045".
  for (int i = n; i < minDigits; ++i) Char('0');
  while (n > 0) Char(digits[--n]);
  return *this;
}

SafeText& SafeText::SignedDecimal(long long value) {
  if (value < 0) {
    Char('-');
    // Negate in unsigned arithmetic: -LLONG_MIN does not fit a long long.
    return Decimal(0ULL - static_cast<unsigned long long>(value));
  }
  return Decimal(static_cast<unsigned long long>(value));
}

SafeText& SafeText::Hex(unsigned long long value, int minDigits) {
  char digits[64];
  int n = Digits(value, 16, digits);
  for (int i = n; i < minDigits; ++i) Char('0');
  while (n > 0) Char(digits[--n]);
  return *this;
}

SafeText& SafeText::LogStamp(const LocalTime& t) {
  Decimal(static_cast<unsigned>(t.year), 4).Char('-');
  Decimal(static_cast<unsigned>(t.month), 2).Char('-');
  Decimal(static_cast<unsigned>(t.day), 2).Char(' ');
  Decimal(static_cast<unsigned>(t.hour), 2).Char(':');
  Decimal(static_cast<unsigned>(t.minute), 2).Char(':');
  Decimal(static_cast<unsigned>(t.second), 2).Char('.');
  return Decimal(static_cast<unsigned>(t.millisecond), 3);
}

SafeText& SafeText::FileStamp(const LocalTime& t) {
  Decimal(static_cast<unsigned>(t.year), 4);
  Decimal(static_cast<unsigned>(t.month), 2);
  Decimal(static_cast<unsigned>(t.day), 2).Char('_');
  Decimal(static_cast<unsigned>(t.hour), 2);
  Decimal(static_cast<unsigned>(t.minute), 2);
  return Decimal(static_cast<unsigned>(t.second), 2);
}
