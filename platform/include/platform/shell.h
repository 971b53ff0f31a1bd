// Known folders, mapped into the machine root.
//
// Contract: SHGetFolderPathW answers, for the folders below, an absolute
// path inside the machine root, without a trailing separator, at most
// MAX_PATH - 1 characters, into a buffer of MAX_PATH characters:
//   CSIDL_COMMON_APPDATA           <root>/ProgramData
//   CSIDL_PROGRAM_FILES            <root>/Program Files
//   CSIDL_PROGRAM_FILESX86         <root>/Program Files (x86)
//   CSIDL_PROGRAM_FILES_COMMON     <root>/Program Files/Common Files
//   CSIDL_PROGRAM_FILES_COMMONX86  <root>/Program Files (x86)/Common Files
//   CSIDL_APPDATA                  <root>/Users/<user>/AppData/Roaming
//   CSIDL_LOCAL_APPDATA            <root>/Users/<user>/AppData/Local
//   CSIDL_PERSONAL                 <root>/Users/<user>/Documents
// (<user> as GetUserNameW gives it). The folders exist on every machine,
// so they are created when missing whether or not CSIDL_FLAG_CREATE is
// given. Any other CSIDL answers E_INVALIDARG; a null buffer E_POINTER; a
// root too long for the buffer HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
// a folder that cannot be created the HRESULT of the Linux cause. The
// window, token and type arguments are ignored (one user per process).
#pragma once

#include "platform/types.h"

constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_APPDATA = 0x001a;
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002b;
constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 0x002c;
constexpr int CSIDL_FLAG_CREATE = 0x8000;

constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
