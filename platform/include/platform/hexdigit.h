// One hexadecimal digit's value, for every reader of hex text (GUIDs, byte
// dumps, 0x-numbers): 0-9, a-f and A-F, and nothing else.
#pragma once

namespace fvp {

// The digit's value (0 to 15), or -1 when `c` is not a hex digit. Works
// at compile time and for any character type.
template <class Char>
constexpr int HexDigitValue(Char c) {
  if (c >= Char('0') && c <= Char('9')) return static_cast<int>(c - Char('0'));
  if (c >= Char('a') && c <= Char('f')) return static_cast<int>(c - Char('a')) + 10;
  if (c >= Char('A') && c <= Char('F')) return static_cast<int>(c - Char('A')) + 10;
  return -1;
}

}  // namespace fvp
