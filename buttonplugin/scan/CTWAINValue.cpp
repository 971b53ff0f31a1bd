// CTWAINValue's conversions: plain and 16.16 values compared and turned
// into one another, and lengths between the source's units and inches.
#include "CTWAINValue.h"

namespace {

// A plain value is lifted into 16.16 by multiplying by 65536, so a plain 3 and a fixed 196608 meet
// on the same scale.
std::int64_t AsFixed(const CTWAINValue& v) { return v.IsFixed() ? v.Raw() : v.Raw() * 65536; }

struct UnitRatio {
  TW_UINT16 unit;
  // ToInches applies value x multiply / divide and FromInches applies the swapped pair; for
  // centimeters, 2.54 x 100 / 254 gives 1 inch, and for millimeters 25.4 x 10 / 254 gives 1.
  std::int64_t multiply;  // to inches: x multiply / divide
  std::int64_t divide;
};

constexpr UnitRatio kUnits[] = {
    {TWUN_INCHES, 1, 1},  {TWUN_CENTIMETERS, 100, 254}, {TWUN_PICAS, 1, 6},
    {TWUN_POINTS, 1, 72}, {TWUN_TWIPS, 1, 1440},        {TWUN_MILLIMETERS, 10, 254},
};

// A linear search of the table; a unit not listed gives null, which ToInches and FromInches turn
// into a plain 0.
const UnitRatio* FindUnit(TW_UINT16 unit) {
  for (const UnitRatio& r : kUnits)
    if (r.unit == unit) return &r;
  return nullptr;
}

}  // namespace

CTWAINValue CTWAINValue::FromFix32(TW_FIX32 fix) {
  return {static_cast<std::int64_t>(fix.Whole) * 65536 + fix.Frac, true};
}

// Adding 0x8000 before the shift rounds halves upward: fixed 0x18000 (1.5) gives 2, and fixed
// -32768 (-0.5) gives 0.
std::int64_t CTWAINValue::ToInteger() const { return m_fixed ? (m_value + 0x8000) >> 16 : m_value; }

TW_FIX32 CTWAINValue::ToFix32() const {
  TW_FIX32 fix{};
  if (m_fixed) {
    // Going through uint16 keeps the two's-complement bits of a negative value: raw -32768 gives
    // Whole -1 and Frac 0x8000, which FromFix32 turns back into -32768.
    fix.Whole = static_cast<TW_INT16>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(m_value) >> 16));
    fix.Frac = static_cast<TW_UINT16>(static_cast<std::uint64_t>(m_value) & 0xFFFF);
  } else {
    fix.Whole = static_cast<TW_INT16>(static_cast<std::uint16_t>(m_value));
  }
  return fix;
}

CTWAINValue CTWAINValue::operator+(const CTWAINValue& other) const {
  if (!m_fixed && !other.m_fixed) return Plain(m_value + other.m_value);
  return {AsFixed(*this) + AsFixed(other), true};
}

CTWAINValue CTWAINValue::operator-(const CTWAINValue& other) const {
  if (!m_fixed && !other.m_fixed) return Plain(m_value - other.m_value);
  return {AsFixed(*this) - AsFixed(other), true};
}

CTWAINValue CTWAINValue::operator*(const CTWAINValue& other) const {
  // Two fixed factors leave 32 fraction bits, so the product is shifted back by 16; with one plain
  // factor it is already 16.16, e.g. fixed 1.5 (98304) x plain 10 = 983040, fixed 15.0.
  std::int64_t product = m_value * other.m_value;
  if (m_fixed && other.m_fixed) product >>= 16;
  return {product, m_fixed || other.m_fixed};
}

CTWAINValue CTWAINValue::DivideBy(std::int64_t divisor) const {
  if (divisor == 0) return {0, true};
  return {AsFixed(*this) / divisor, true};
}

namespace {

// x multiply / divide, where a factor of 1 is no step: a multiplication
// keeps the value's flag, a division makes it fixed.
CTWAINValue Scale(const CTWAINValue& value, std::int64_t multiply, std::int64_t divide) {
  // For 254 millimeters to inches: plain 254 x 10 gives plain 2540, then DivideBy(254) gives 2540
  // x 65536 / 254 = 655360, fixed 10.0.
  CTWAINValue v = multiply == 1 ? value : value * CTWAINValue::Plain(multiply);
  return divide == 1 ? v : v.DivideBy(divide);
}

}  // namespace

CTWAINValue ToInches(const CTWAINValue& value, TW_UINT16 unit) {
  const UnitRatio* r = FindUnit(unit);
  return r ? Scale(value, r->multiply, r->divide) : CTWAINValue::Plain(0);
}

CTWAINValue FromInches(const CTWAINValue& value, TW_UINT16 unit) {
  const UnitRatio* r = FindUnit(unit);
  return r ? Scale(value, r->divide, r->multiply) : CTWAINValue::Plain(0);
}
