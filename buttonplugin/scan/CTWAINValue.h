// The number type of the capability routines: a signed 64-bit value that is
// either a plain integer or 16.16 fixed point, with the arithmetic rules the
// length and resolution conversions rely on.
#pragma once

#include <cstdint>

#include "twain/Twain.h"

class CTWAINValue {
 public:
  CTWAINValue() = default;
  CTWAINValue(std::int64_t value, bool fixed) : m_value(value), m_fixed(fixed) {}
  static CTWAINValue Plain(std::int64_t value) { return {value, false}; }
  // value = Whole x 65536 + Frac, fixed.
  static CTWAINValue FromFix32(TW_FIX32 fix);

  std::int64_t Raw() const { return m_value; }
  bool IsFixed() const { return m_fixed; }

  // Fixed: rounded, a half up; plain: the value.
  std::int64_t ToInteger() const;
  // Fixed: Whole = bits 16 to 31, Frac = bits 0 to 15; plain: Whole = the
  // low 16 bits, Frac = 0.
  TW_FIX32 ToFix32() const;

  // A plain side meeting a fixed one is shifted into 16.16 first; the
  // result is fixed when either side was.
  CTWAINValue operator+(const CTWAINValue& other) const;
  CTWAINValue operator-(const CTWAINValue& other) const;
  // The 64-bit product, shifted back by 16 only when both sides are fixed.
  CTWAINValue operator*(const CTWAINValue& other) const;
  // The dividend as 16.16, truncated toward zero; the result is fixed. A
  // divisor of 0 gives 0 (no caller divides by 0; the guard keeps it so).
  CTWAINValue DivideBy(std::int64_t divisor) const;

  // Signed comparison of the raw values.
  friend bool operator==(const CTWAINValue& a, const CTWAINValue& b) { return a.m_value == b.m_value; }
  friend bool operator<(const CTWAINValue& a, const CTWAINValue& b) { return a.m_value < b.m_value; }
  friend bool operator>(const CTWAINValue& a, const CTWAINValue& b) { return b < a; }
  friend bool operator<=(const CTWAINValue& a, const CTWAINValue& b) { return !(b < a); }
  friend bool operator>=(const CTWAINValue& a, const CTWAINValue& b) { return !(a < b); }

 private:
  std::int64_t m_value = 0;  // the integer, or 16.16 when m_fixed
  bool m_fixed = false;
};

// Length conversions between a session unit (ICAP_UNITS) and inches;
// resolutions use the opposite direction, as they count dots per unit.
// An unknown unit gives a plain 0.
CTWAINValue ToInches(const CTWAINValue& value, TW_UINT16 unit);
CTWAINValue FromInches(const CTWAINValue& value, TW_UINT16 unit);
