// Process environment, identity, locale and machine facts.
//
// Contract:
// - Environment: GetEnvironmentVariableW/SetEnvironmentVariableW go
//   through fvp::EnvGet/EnvSet (env.h), so they are safe from any thread.
//   Names are case-sensitive ("Path" is not "PATH"). Get: on success the
//   length without terminator; when nSize is too small the size needed
//   with terminator (buffer untouched); a missing variable 0 with
//   ERROR_ENVVAR_NOT_FOUND; an empty one 0 with ERROR_SUCCESS. Set: a null
//   value removes the variable; an empty name or one with "=" fails with
//   ERROR_INVALID_PARAMETER.
// - Names: GetUserNameW/A (size in and out with terminator; too small:
//   ERROR_INSUFFICIENT_BUFFER and the size needed), GetComputerNameW/A
//   (on success the length without terminator; too small:
//   ERROR_BUFFER_OVERFLOW and the size needed with terminator). The A forms
//   give UTF-8.
// - Settings: the machine's identity comes from the system unless the
//   settings file "<root>/system.ini" says otherwise. It holds lines
//   "Key=Value" (read at every call, so tests switch roots):
//     UserName               default: the login name of the effective user
//     ComputerName           default: the host name up to its first ".",
//                            upper case, cut to 15 characters
//     GeoId                  default: from the territory of the system
//                            locale (LC_ALL, else LANG: "en_US" -> 244);
//                            39070 (World) when it names none
//     ProcessorArchitecture  default: the machine's (9 on x86-64, 12 on ARM64,
//                            also for a 32-bit process there; 0 on x86)
//     MajorVersion, MinorVersion, BuildNumber   default: 10, 0, 19045
//   fvp::SetSystemSetting writes it (for tests and the install script).
// - Locale: GetLocaleInfoW answers LOCALE_IGEOID only; with
//   LOCALE_RETURN_NUMBER the buffer receives one DWORD (cchData counts
//   WCHARs: sizeof(DWORD) / sizeof(WCHAR), which is 1 here), else the
//   decimal text. Other types fail
//   with ERROR_INVALID_FLAGS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);

BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);
BOOL GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer);
BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);
BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();  // the kernel's thread id (gettid)

// ---- Locale ------------------------------------------------------------------
using LCID = DWORD;
using LCTYPE = DWORD;
using GEOID = LONG;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCTYPE LOCALE_IGEOID = 0x005B;
constexpr LCTYPE LOCALE_RETURN_NUMBER = 0x20000000;
constexpr GEOID GEOID_NOT_AVAILABLE = -1;
constexpr DWORD GEOCLASS_NATION = 16;

int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);
GEOID GetUserGeoID(DWORD GeoClass);

// ---- Machine -----------------------------------------------------------------
constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;
// GetSystemInfo answers as the process sees it: a 32-bit process on a 64-bit
// machine gets PROCESSOR_ARCHITECTURE_INTEL; GetNativeSystemInfo the machine.
void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;  // set by the caller
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;  // VER_PLATFORM_WIN32_NT
  WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
// Fails with ERROR_INSUFFICIENT_BUFFER when dwOSVersionInfoSize is smaller
// than the structure.
BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

// The 32-bit system folder of a 64-bit machine, "<root>/Windows/SysWOW64"
// (exported by the kernel32 system library); on a 32-bit machine (setting
// ProcessorArchitecture 0) 0 with ERROR_CALL_NOT_IMPLEMENTED. Returns
// the length without terminator, or the size needed when uSize is short.
UINT GetSystemWow64DirectoryW(LPWSTR lpBuffer, UINT uSize);

namespace fvp {

// A value of "<root>/system.ini"; nullopt when the file or key is missing.
std::optional<std::string> SystemSetting(std::string_view key);
// Sets (or with nullopt removes) one key of "<root>/system.ini".
bool SetSystemSetting(std::string_view key, const std::optional<std::string>& value);

}  // namespace fvp
