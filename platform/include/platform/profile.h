// Initialization files ("profile" files): sections of key=value lines.
//
// Contract:
// - Files are read as UTF-16LE when they start with its byte-order mark,
//   else as UTF-8 (a UTF-8 mark is skipped); they are written as UTF-8 with
//   "\r\n" line ends. Section and key names compare without regard to case
//   (A to Z only); lines keep their order and every line not touched by a
//   write (comments, other sections) is written back unchanged.
// - GetPrivateProfileStringW copies the value (blanks around it and one pair
//   of enclosing double quotes dropped), or the default when the file, the
//   section or the key is missing, cut to nSize - 1 characters, and returns
//   the number of characters copied. A null default reads as "".
// - GetPrivateProfileIntW reads the value's leading decimal number (a sign
//   allowed); a value that does not start with one gives 0, a missing key
//   the default.
// - WritePrivateProfileStringW sets the key (creating the section at the
//   file's end and the file when missing, never its folder:
//   ERROR_PATH_NOT_FOUND), removes it when lpString is null, and the whole
//   section when lpKeyName is null. A section, key or value holding a line
//   break is refused with ERROR_INVALID_PARAMETER, so no write can
//   add a line of its own; so is a key holding "=" or starting with "[".
//   The file is replaced whole (a temporary file renamed over it); writers
//   in one folder take turns under a lock of the folder, so concurrent
//   writes of different keys are all kept.
#pragma once

#include "platform/types.h"

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName);
