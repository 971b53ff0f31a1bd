#include "settings/SettingsText.h"

#include <charconv>
#include <cmath>
#include <string>

#include "api/LLDError.h"

namespace settings_text {
namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool IsCSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

}  // namespace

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
  if (tokens.size() < count * pitch - 1) return TokenResult::wrongLength;
  for (size_t i = 0; i < count; ++i) {
    size_t pos = i * pitch;
    if (tokens[pos] != L'0' || tokens[pos + 1] != L'x') return TokenResult::badValue;
    pos += 2;
    unsigned value = 0;
    size_t digits = 0;
    for (; digits < maxDigits && pos < tokens.size(); ++digits, ++pos) {
      int d = lld::HexDigitValue(tokens[pos]);
      if (d < 0) break;
      value = value * 16 + static_cast<unsigned>(d);
    }
    if (digits == 0) return TokenResult::badValue;
    values[i] = static_cast<WORD>(value);
  }
  return TokenResult::ok;
}

double ParseDoubleC(const wchar_t* text) {
  if (text == nullptr) return 0.0;
  const wchar_t* p = text;
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';

  // Collect the longest prefix that is a number, as ASCII for from_chars,
  // and the decimal magnitude it has, to tell overflow from underflow.
  std::string number;
  size_t mantissaDigits = 0;
  long long magnitude = 0;  // position of the first significant digit
  bool significant = false;
  while (IsDigit(*p)) {
    significant = significant || *p != L'0';
    if (significant) ++magnitude;
    number.push_back(static_cast<char>(*p++));
    ++mantissaDigits;
  }
  if (*p == L'.') {
    const wchar_t* q = p + 1;
    std::string fraction = ".";
    long long fractionMagnitude = magnitude;
    bool fractionSignificant = significant;
    while (IsDigit(*q)) {
      if (!fractionSignificant && *q == L'0') --fractionMagnitude;
      fractionSignificant = fractionSignificant || *q != L'0';
      fraction.push_back(static_cast<char>(*q++));
      ++mantissaDigits;
    }
    if (mantissaDigits > 0) {
      number += fraction;
      magnitude = fractionMagnitude;
      p = q;
    }
  }
  if (mantissaDigits == 0) return 0.0;
  if (*p == L'e' || *p == L'E') {
    const wchar_t* q = p + 1;
    std::string exponent = "e";
    bool exponentNegative = false;
    if (*q == L'+' || *q == L'-') {
      exponentNegative = *q == L'-';
      exponent.push_back(static_cast<char>(*q++));
    }
    if (IsDigit(*q)) {
      long long e = 0;
      while (IsDigit(*q)) {
        if (e < 100000) e = e * 10 + (*q - L'0');
        exponent.push_back(static_cast<char>(*q++));
      }
      magnitude += exponentNegative ? -e : e;
      number += exponent;
    }
  }

  double value = 0.0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) value = magnitude > 0 ? HUGE_VAL : 0.0;
  return negative ? -value : value;
}

}  // namespace settings_text
