// The printf family with the Windows format rules, in the current locale or
// a locale the caller passes (`_locale_t`, in practice fvp::CLocale()).
//
// Contract:
// - One engine for every call below; glibc's printf family is never used for
//   the text, only for one floating-point conversion at a time.
// - In a wide format `%s`/`%c` take wide arguments and `%S`/`%C` narrow
//   ones; in a narrow format the reverse. `%ls`/`%lc`/`%ws`/`%wc` are always
//   wide, `%hs`/`%hc` always narrow. Narrow text is UTF-8 (converted by the
//   codec, never by the process locale). A null string prints "(null)".
// - Sizes as on Windows: `%d` and `%ld` take 32 bits (a Windows LONG, not a
//   Linux long), `%hd` 16, `%hhd` 8, `%lld`/`%I64d` 64, `%I32d` 32, `%Id`
//   and `%zd` pointer size. `%p` prints the pointer as 16 upper-case hex
//   digits (8 in a 32-bit process), no prefix. Exponents have at least two digits (1.5e+00).
// - Flags `-+ #0`, width and precision (also as `*`), conversions
//   `d i u o x X c s p e E f F g G a A %`. `%n` is refused, like an unknown
//   conversion or a format ending inside a conversion: the call returns -1
//   with errno EINVAL (the `_s` forms leave an empty buffer).
// - Floating-point conversions use the decimal point of the locale: the
//   thread's current locale (a Qt process has set it from the user) for the
//   calls without `_l`, the given locale for the `_l` calls.
// - Counts are characters without the terminator. `_vsnwprintf` writes at
//   most `count` characters: a text of exactly `count` gets no terminator,
//   a longer one is cut there and the call returns -1. The `_s` forms always
//   terminate: with `count` = _TRUNCATE they write what fits and return -1
//   when they cut; otherwise a text (or the first `count` characters of it)
//   that does not fit leaves the buffer empty and returns -1 (errno ERANGE);
//   a `count` shorter than the text writes `count` characters and returns -1.
//   Bad arguments (null buffer or format, zero size) return -1, errno EINVAL.
//   A text longer than INT_MAX characters is refused with -1.
#pragma once

#include <clocale>
#include <cstdarg>
#include <cstddef>
#include <string>

#include "platform/types.h"

struct FvLocale;  // a newlocale() locale, see format.cpp
using _locale_t = FvLocale*;

constexpr std::size_t _TRUNCATE = static_cast<std::size_t>(-1);

// `locale` is a POSIX name ("C", "de_DE.UTF-8", "" for the user's); null
// when it does not exist. Only LC_ALL and LC_NUMERIC matter to this layer.
_locale_t _create_locale(int category, const char* locale);
// Frees a locale from _create_locale; fvp::CLocale() and null are ignored.
void _free_locale(_locale_t locale);

namespace fvp {
// The "C" locale, made once per process and never freed.
_locale_t CLocale();
}  // namespace fvp

// ---- wide ------------------------------------------------------------------
int _vscwprintf(const wchar_t* format, va_list args);
int _vscwprintf_l(const wchar_t* format, _locale_t locale, va_list args);
int _scwprintf(const wchar_t* format, ...);

int _vsnwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args);
int _vsnwprintf_l(wchar_t* buffer, std::size_t count, const wchar_t* format, _locale_t locale, va_list args);
int _snwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, ...);
int _snwprintf_l(wchar_t* buffer, std::size_t count, const wchar_t* format, _locale_t locale, ...);

int _vsnwprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, const wchar_t* format,
                  va_list args);
int _vsnwprintf_s_l(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, const wchar_t* format,
                    _locale_t locale, va_list args);
int _snwprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, const wchar_t* format, ...);
int _snwprintf_s_l(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, const wchar_t* format,
                   _locale_t locale, ...);

int vswprintf_s(wchar_t* buffer, std::size_t numberOfElements, const wchar_t* format, va_list args);
int swprintf_s(wchar_t* buffer, std::size_t numberOfElements, const wchar_t* format, ...);
int _vswprintf_s_l(wchar_t* buffer, std::size_t numberOfElements, const wchar_t* format, _locale_t locale,
                   va_list args);
int _swprintf_s_l(wchar_t* buffer, std::size_t numberOfElements, const wchar_t* format, _locale_t locale,
                  ...);

// ---- narrow ----------------------------------------------------------------
int _vscprintf(const char* format, va_list args);
int _vscprintf_l(const char* format, _locale_t locale, va_list args);
int _vsnprintf(char* buffer, std::size_t count, const char* format, va_list args);
int _vsnprintf_l(char* buffer, std::size_t count, const char* format, _locale_t locale, va_list args);
int _snprintf(char* buffer, std::size_t count, const char* format, ...);
int vsprintf_s(char* buffer, std::size_t numberOfElements, const char* format, va_list args);
int sprintf_s(char* buffer, std::size_t numberOfElements, const char* format, ...);

// The array forms of the secure calls, which take the size from the array.
template <std::size_t N>
int swprintf_s(wchar_t (&buffer)[N], const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vswprintf_s(buffer, N, format, args);
  va_end(args);
  return n;
}
template <std::size_t N>
int vswprintf_s(wchar_t (&buffer)[N], const wchar_t* format, va_list args) {
  return vswprintf_s(buffer, N, format, args);
}
template <std::size_t N>
int _snwprintf_s(wchar_t (&buffer)[N], std::size_t count, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf_s(buffer, N, count, format, args);
  va_end(args);
  return n;
}
template <std::size_t N>
int sprintf_s(char (&buffer)[N], const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsprintf_s(buffer, N, format, args);
  va_end(args);
  return n;
}

namespace fvp {
// Formats into a string (sized by formatting, no guess). False on a refused
// format, with `out` unchanged. A null locale means the current one.
bool VFormat(std::wstring& out, _locale_t locale, const wchar_t* format, va_list args);
bool VFormat(std::string& out, _locale_t locale, const char* format, va_list args);
}  // namespace fvp
