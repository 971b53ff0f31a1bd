/*
 * Implements the settings text readers. CollapseBlanks turns CR and LF into blanks and squeezes
 * runs of blanks, so ReadHexTokens can expect each "0x" token at a fixed pitch. ScanDecimal splits
 * a "C"-locale decimal into its significant digits and a power-of-ten exponent. ParseDoubleC
 * rebuilds that as "digits e exponent" for std::from_chars, which reads no locale.
 */
#include "settings/SettingsText.h"

#include <charconv>
#include <cmath>
#include <string>

#include "api/LLDError.h"

namespace settings_text {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool IsCSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

std::wstring CollapseBlanks(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'\r' || c == L'\n') c = L' ';
    if (c == L' ' && !out.empty() && out.back() == L' ') continue;
    out.push_back(c);
  }
  return out;
}

TokenResult ReadHexTokens(const wchar_t* text, size_t count, size_t pitch, size_t maxDigits, WORD* values) {
  const std::wstring tokens = CollapseBlanks(text ? std::wstring_view(text) : std::wstring_view());
  // The minimum length keeps the last token's "0x" check in bounds: count 3 and pitch 5 need 14
  // characters, and the last token's "x" sits at index 11.
  if (tokens.size() < count * pitch - 1) return TokenResult::wrongLength;
  for (size_t i = 0; i < count; ++i) {
    size_t pos = i * pitch;
    if (tokens[pos] != L'0' || tokens[pos + 1] != L'x') return TokenResult::badValue;
    DWORD value = 0;
    if (lld::ReadHexDigits(std::wstring_view(tokens).substr(pos + 2), maxDigits, &value) == 0)
      return TokenResult::badValue;
    values[i] = static_cast<WORD>(value);
  }
  return TokenResult::ok;
}

DecimalText ScanDecimal(const wchar_t* text) {
  DecimalText n;
  const wchar_t* p = text;
  while (IsCSpace(*p)) ++p;
  // The sign is recorded before any digit is seen, so negative stays set even when no number
  // follows.
  if (*p == L'+' || *p == L'-') n.negative = *p++ == L'-';
  n.afterSign = n.end = p;
  size_t mantissaDigits = 0;
  for (; IsDigit(*p); ++p, ++mantissaDigits)
    if (!n.digits.empty() || *p != L'0') n.digits.push_back(static_cast<char>(*p));
  // A lone "." with no digit on either side does not start a number.
  if (*p == L'.' && (mantissaDigits > 0 || IsDigit(p[1]))) {
    for (++p; IsDigit(*p); ++p, ++mantissaDigits) {
      if (!n.digits.empty() || *p != L'0') n.digits.push_back(static_cast<char>(*p));
      --n.exponent;
    }
  }
  if (mantissaDigits == 0) return n;
  n.read = true;
  // An "e" counts only if a digit follows it, optionally after a sign, so "1e+" ends before the
  // "e".
  if ((*p == L'e' || *p == L'E') && (IsDigit(p[1]) || ((p[1] == L'+' || p[1] == L'-') && IsDigit(p[2])))) {
    n.hasExponent = true;
    ++p;
    bool exponentNegative = false;
    if (*p == L'+' || *p == L'-') exponentNegative = *p++ == L'-';
    long long e = 0;
    for (; IsDigit(*p); ++p)
      if (e < 100000000) e = e * 10 + (*p - L'0');
    n.exponent += exponentNegative ? -e : e;
  }
  n.end = p;
  return n;
}

double ParseDoubleC(const wchar_t* text) {
  if (text == nullptr) return 0.0;
  const DecimalText n = ScanDecimal(text);
  // An all-zero mantissa keeps its sign: "-0.0" gives -0.0.
  if (n.digits.empty()) return n.read && n.negative ? -0.0 : 0.0;
  const std::string number = n.digits + "e" + std::to_string(n.exponent);
  double value = 0.0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Out of range: too large when the first significant digit stands before
  // the decimal point, else too small.
  if (ec == std::errc::result_out_of_range)
    value = static_cast<long long>(n.digits.size()) + n.exponent > 0 ? HUGE_VAL : 0.0;
  return n.negative ? -value : value;
}

}  // namespace settings_text
