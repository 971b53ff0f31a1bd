// Internals shared by the sources of the log library (not installed).
#pragma once

#include <cstdarg>
#include <string>

#include "platform/time.h"
#include "platform/types.h"

namespace fvlog {

// Wide printf into a new string: counted first, then formatted into a
// buffer of count + 1. False (with `out` untouched) when it cannot be built.
bool FormatV(std::wstring& out, bool cLocale, const wchar_t* format, va_list args);
// The same, giving the empty string when the text cannot be built.
std::wstring FormatOrEmpty(bool cLocale, const wchar_t* format, va_list args);

// "YYYY-MM-DD hh:mm:ss:mmm" of a calendar time.
std::wstring FormatLogTimestamp(const SYSTEMTIME& time);

// Writes a dump file as UTF-8: created (0644) or truncated, never through a
// symbolic link and never over a file the process's user does not own.
// False when it is not written.
bool WriteDumpFile(const std::wstring& path, const std::wstring& text);

// Whether a library at `path` may be loaded on the say of a configuration:
// an absolute path to a regular file owned by root or by the process's
// user and writable by no one else. On refusal `why` says why.
bool IsTrustedLibraryFile(const std::wstring& path, std::string& why);

}  // namespace fvlog

#include "log/DiagConfig.h"

namespace fvlog {
// Test seam: makes the diagnostics sink create its server through `factory`
// instead of the server library (null restores the library).
void SetDiagConfigFactory(PFN_OrvDiagConfigCreate factory);
}  // namespace fvlog
