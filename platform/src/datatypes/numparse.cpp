// C run-time number parsing. The integer forms are ours (glibc's wcstol has
// Linux widths); wcstod is glibc's wcstod_l in the wanted locale.
#include "platform/numparse.h"

#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <type_traits>

#include "datatypes/locale_impl.h"

namespace {

bool IsSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

int DigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'z') return c - L'a' + 10;
  if (c >= L'A' && c <= L'Z') return c - L'A' + 10;
  return 99;
}

// Reads the magnitude with the sign separate; `limit` is the largest
// magnitude the caller can hold for that sign. Sets errno ERANGE and clamps
// to `limit` when the text goes beyond it.
struct Parsed {
  std::uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
};

bool ParseInteger(const wchar_t* str, wchar_t** endptr, int base, std::uint64_t positiveLimit,
                  std::uint64_t negativeLimit, Parsed& out) {
  if (endptr) *endptr = const_cast<wchar_t*>(str);
  if (!str || base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    return false;
  }
  const wchar_t* p = str;
  while (IsSpace(*p)) ++p;
  if (*p == L'+' || *p == L'-') out.negative = *p++ == L'-';
  // "0x" counts as a prefix only when a hexadecimal digit follows; otherwise
  // the "0" alone is the number.
  bool hexPrefix = p[0] == L'0' && (p[1] == L'x' || p[1] == L'X') && DigitValue(p[2]) < 16;
  if (base == 0) base = hexPrefix ? 16 : p[0] == L'0' ? 8 : 10;
  if (base == 16 && hexPrefix) p += 2;
  std::uint64_t limit = out.negative ? negativeLimit : positiveLimit;
  const wchar_t* digits = p;
  for (int v; (v = DigitValue(*p)) < base; ++p) {
    if (out.overflow) continue;
    auto b = static_cast<std::uint64_t>(base);
    auto d = static_cast<std::uint64_t>(v);
    if (out.magnitude > (limit - d) / b) {
      out.overflow = true;
      out.magnitude = limit;
    } else {
      out.magnitude = out.magnitude * b + d;
    }
  }
  if (p == digits) return false;  // no number: end stays at the start
  if (endptr) *endptr = const_cast<wchar_t*>(p);
  if (out.overflow) errno = ERANGE;
  return true;
}

template <class T>
T ToSigned(const wchar_t* str, wchar_t** endptr, int base) {
  using U = std::make_unsigned_t<T>;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  Parsed r;
  if (!ParseInteger(str, endptr, base, kMax, kMax + 1, r)) return 0;
  if (r.negative) return static_cast<T>(U(0) - static_cast<U>(r.magnitude));
  return static_cast<T>(r.magnitude);
}

template <class T>
T ToUnsigned(const wchar_t* str, wchar_t** endptr, int base) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  Parsed r;
  if (!ParseInteger(str, endptr, base, kMax, kMax, r)) return 0;
  if (r.overflow) return std::numeric_limits<T>::max();
  return r.negative ? static_cast<T>(T(0) - static_cast<T>(r.magnitude)) : static_cast<T>(r.magnitude);
}

}  // namespace

double _wcstod_l(const wchar_t* str, wchar_t** endptr, _locale_t locale) {
  if (!str) {
    if (endptr) *endptr = nullptr;
    errno = EINVAL;
    return 0;
  }
  if (!locale) return std::wcstod(str, endptr);
  return wcstod_l(str, endptr, locale->handle);
}

LONG _wcstol_l(const wchar_t* str, wchar_t** endptr, int base, _locale_t) {
  return ToSigned<LONG>(str, endptr, base);
}
ULONG _wcstoul_l(const wchar_t* str, wchar_t** endptr, int base, _locale_t) {
  return ToUnsigned<ULONG>(str, endptr, base);
}
INT64 _wcstoi64_l(const wchar_t* str, wchar_t** endptr, int base, _locale_t) {
  return ToSigned<INT64>(str, endptr, base);
}
UINT64 _wcstoui64_l(const wchar_t* str, wchar_t** endptr, int base, _locale_t) {
  return ToUnsigned<UINT64>(str, endptr, base);
}
INT64 _wcstoi64(const wchar_t* str, wchar_t** endptr, int base) { return ToSigned<INT64>(str, endptr, base); }
UINT64 _wcstoui64(const wchar_t* str, wchar_t** endptr, int base) {
  return ToUnsigned<UINT64>(str, endptr, base);
}

int _wtoi(const wchar_t* str) { return ToSigned<int>(str, nullptr, 10); }
LONG _wtol(const wchar_t* str) { return ToSigned<LONG>(str, nullptr, 10); }
INT64 _wtoi64(const wchar_t* str) { return ToSigned<INT64>(str, nullptr, 10); }
double _wtof(const wchar_t* str) { return _wcstod_l(str, nullptr, nullptr); }
double _wtof_l(const wchar_t* str, _locale_t locale) { return _wcstod_l(str, nullptr, locale); }
