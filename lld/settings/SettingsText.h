// Strict readers of the token texts the settings documents carry: the
// 12-bit matrix, the 8-bit gamma tables and "C"-locale decimal numbers.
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

// A decimal number in the "C" locale: blanks skipped, an optional sign,
// digits with an optional "." fraction and an optional exponent; reading
// stops at the first character that does not continue the number. 0 when
// nothing reads; +-HUGE_VAL when the value overflows.
double ParseDoubleC(const wchar_t* text);

}  // namespace settings_text
