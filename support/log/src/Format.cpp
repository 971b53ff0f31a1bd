// printf into strings and caller buffers, in the current or the "C" locale.
#include <new>

#include "LogPrivate.h"
#include "log/Utils.h"
#include "platform/format.h"

namespace fvlog {

// Returns false on a null format and turns an allocation failure into false, so no exception
// leaves a logging call. A true cLocale passes the "C" locale; otherwise null is passed.
bool FormatV(std::wstring& out, bool cLocale, const wchar_t* format, va_list args) {
  if (!format) return false;
  try {
    return fvp::VFormat(out, cLocale ? fvp::CLocale() : nullptr, format, args);
  } catch (const std::bad_alloc&) {
    return false;  // the line is dropped, as when its buffer cannot be had
  }
}

// The result of FormatV is ignored. Because text starts empty, a format that fails comes back as
// the empty string.
std::wstring FormatOrEmpty(bool cLocale, const wchar_t* format, va_list args) {
  std::wstring text;
  FormatV(text, cLocale, format, args);
  return text;
}

}  // namespace fvlog

std::wstring StringPrintf(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = fvlog::FormatOrEmpty(false, format, args);
  va_end(args);
  return text;
}

std::wstring StringPrintfC(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = fvlog::FormatOrEmpty(true, format, args);
  va_end(args);
  return text;
}

// Either writes the whole formatted text or returns -1 with buffer[0] set to zero; it never writes
// a cut-off string. For example, a count of 10 needs bufferCount of at least 11 to leave room for
// the terminator.
int BufferPrintfC(wchar_t* buffer, size_t bufferCount, const wchar_t* format, ...) {
  if (!buffer || bufferCount == 0 || !format) return -1;
  va_list args, counting;
  va_start(args, format);
  // The counting pass uses up its va_list, so it runs on a copy and the original is kept for the
  // real write.
  va_copy(counting, args);
  const int count = _vscwprintf_l(format, fvp::CLocale(), counting);
  va_end(counting);
  int result = -1;
  if (count >= 0 && static_cast<size_t>(count) < bufferCount)
    result = _vsnwprintf_l(buffer, bufferCount, format, fvp::CLocale(), args);
  va_end(args);
  if (result < 0) buffer[0] = L'\0';
  return result;
}
