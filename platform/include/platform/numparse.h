// Number parsing with the C run-time's rules, in the "C" locale or the
// current one, independent of the process locale where a locale is given.
//
// Contract:
// - Leading white space (space, \t, \n, \v, \f, \r) is skipped, then an
//   optional sign, then digits; reading stops at the first character that
//   does not belong to the number and *endptr (when given) points there, or
//   at the start of the text when nothing was read (the result is then 0).
// - Integers: base 0 reads a "0x"/"0X" prefix as hexadecimal and a leading 0
//   as octal; base 16 allows the "0x" prefix; bases 2 to 36. A bad base
//   returns 0 with errno EINVAL. Only ASCII digits count.
// - Widths as on Windows: `_wcstol_l` and `_wtol` are 32-bit (a Windows
//   LONG), `_wtoi` int, the `i64` forms 64-bit. Out of range: the result is
//   clamped to the type's limit in the direction of the sign (the unsigned
//   forms: their maximum) and errno is ERANGE. The unsigned forms negate a
//   value with a minus sign, as the C run-time does ("-1" gives the maximum).
// - Floating point: `_wcstod_l` is glibc's wcstod_l in the given locale
//   (fvp::CLocale() for "C"), so "." or the locale's separator is the
//   decimal point. Overflow gives ±HUGE_VAL and underflow 0 or a subnormal,
//   both with errno ERANGE.
// - A null text returns 0 with errno EINVAL.
#pragma once

#include "platform/format.h"
#include "platform/types.h"

double _wcstod_l(const wchar_t* str, wchar_t** endptr, _locale_t locale);
LONG _wcstol_l(const wchar_t* str, wchar_t** endptr, int base, _locale_t locale);
ULONG _wcstoul_l(const wchar_t* str, wchar_t** endptr, int base, _locale_t locale);
INT64 _wcstoi64_l(const wchar_t* str, wchar_t** endptr, int base, _locale_t locale);
UINT64 _wcstoui64_l(const wchar_t* str, wchar_t** endptr, int base, _locale_t locale);
INT64 _wcstoi64(const wchar_t* str, wchar_t** endptr, int base);
UINT64 _wcstoui64(const wchar_t* str, wchar_t** endptr, int base);

int _wtoi(const wchar_t* str);
LONG _wtol(const wchar_t* str);
INT64 _wtoi64(const wchar_t* str);
double _wtof(const wchar_t* str);
double _wtof_l(const wchar_t* str, _locale_t locale);
