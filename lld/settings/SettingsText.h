// Strict readers of the token texts the settings documents carry: the
// 12-bit matrix, the 8-bit gamma tables and "C"-locale decimal numbers
// (the one reader of such numbers, which the settings' range numbers use
// too).
// None of them looks past the terminator of its text, whatever it holds.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace settings_text {

// A copy of `text` in which CR and LF became blanks and every run of blanks
// is one blank.
std::wstring CollapseBlanks(std::wstring_view text);

// Reads `count` tokens "0x" + one to `maxDigits` hexadecimal digits that
// start every `pitch` characters of `text` once CR and LF became blanks and
// runs of blanks one blank; what lies between the end of a token's digits
// and the next start is not looked at. The text must hold at least
// count * pitch - 1 characters (single blanks between the tokens).
enum class TokenResult { ok, wrongLength, badValue };
TokenResult ReadHexTokens(const wchar_t* text, size_t count, size_t pitch, size_t maxDigits, WORD* values);

bool IsCSpace(wchar_t c);  // blank, \t, \n, \v, \f or \r
bool IsDigit(wchar_t c);   // an ASCII decimal digit

// A decimal number in the "C" locale at the start of a text, taken apart:
// blanks skipped, an optional sign, digits with an optional "." fraction
// (digits on at least one side of it) and an optional exponent ("e" or
// "E", a sign, digits); reading stops at the first character that does not
// continue the number. Its value is digits * 10^exponent.
struct DecimalText {
  bool read = false;                   // the text begins with a number
  bool negative = false;               // a minus sign (also when nothing reads)
  std::string digits;                  // the significant digits, leading zeros dropped
  long long exponent = 0;              // saturated far beyond any double's range
  bool hasExponent = false;            // written with an exponent
  const wchar_t* afterSign = nullptr;  // where the digits start
  const wchar_t* end = nullptr;        // the first character after the number
};
DecimalText ScanDecimal(const wchar_t* text);

// A decimal number in the "C" locale (as ScanDecimal reads it) as a double:
// 0 when nothing reads; +-HUGE_VAL when the value overflows.
double ParseDoubleC(const wchar_t* text);

}  // namespace settings_text
