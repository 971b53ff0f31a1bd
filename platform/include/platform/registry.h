// The registry: a typed, hierarchical store of keys and values, kept in
// SQLite under the machine root.
//
// Contract:
// - Hives. HKEY_LOCAL_MACHINE is "<root>/registry/machine.db", shared by
//   every user of the root; HKEY_CURRENT_USER is "<root>/registry/users/
//   <uid>/user-<name>.db" for the current user name. Trust: the machine
//   hive is used only when it and its folder (and the root) are owned by
//   root or the machine's owner and writable by no one else (root.h); any
//   other is refused with ERROR_ACCESS_DENIED, for reads too, the reason
//   in the last Linux cause. A user's folder must be that user's own
//   (mode 0700 when made). The machine's owner makes "registry/" (0755)
//   and "registry/users/" (sticky and writable by all on a machine root
//   owns), and repairs a registry folder others could write. HKEY_CLASSES_ROOT is the
//   merged view of HKCU\Software\Classes over HKLM\Software\Classes: reads
//   see the user's key or value first; writes go to the user's key when the
//   key exists there, otherwise to the machine's; a new key is made in the
//   user's classes only when its parent exists only there (the root itself
//   counts as the machine's). Deletion takes the user's key first. A new
//   machine hive holds Software\Classes with AppID, CLSID, Interface and
//   TypeLib, as a Windows machine does, so that a machine-wide
//   registration's keys stay the machine's.
// - Concurrency. Every write call is one SQLite transaction (WAL, busy
//   time-out), so processes read and write at once, a crash of any of them
//   loses nothing committed and never leaves half a value. Calls are safe
//   from any thread. A handle stays valid in a child after fork.
// - Names. Key and value names compare case-insensitively (a Unicode simple
//   case fold covering Latin, Greek, Cyrillic and Armenian) and keep the
//   case they were created with. Subkeys and values enumerate in creation
//   order; replacing a value keeps its place. A key name part is at most
//   255 characters; "\" separates parts; empty parts are skipped. Name
//   lengths (RegEnumKeyExW, RegEnumValueW, RegQueryInfoKeyW) count wchar_t.
// - Data. A value keeps its type and the bytes Windows would store: strings
//   (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) as UTF-16LE. Byte counts of
//   string data count UTF-16 bytes, 2 per wchar_t of the caller's buffer,
//   as on Windows (a string of n characters with its terminator is
//   (n + 1) * 2 bytes; never multiply by sizeof(WCHAR), which is 4 here):
//   * RegSetValueExW reads ceil(cbData / 2) wchar_t, encodes them as
//     UTF-16LE (a character outside the BMP becomes a surrogate pair) and,
//     when cbData is odd, drops the last byte. So unterminated or odd data
//     is stored exactly as given.
//   * Reads of n stored bytes report n and need *lpcbData >= n; they write
//     ceil(n / 2) wchar_t: the decoded text (a surrogate pair becomes one
//     wchar_t), then zeros up to that count, so the terminator sits at
//     index n / 2 - 1 as on Windows; a lone odd byte is the low byte of the
//     last wchar_t. A buffer of c bytes must hold ceil(c / 2) wchar_t.
//   Other types are stored and returned byte for byte.
// - Access. A handle carries the REGSAM it was opened with: values are
//   read with KEY_QUERY_VALUE, written and deleted with KEY_SET_VALUE,
//   subkeys enumerated with KEY_ENUMERATE_SUB_KEYS and created with
//   KEY_CREATE_SUB_KEY; deleting a subkey needs one of KEY_SET_VALUE,
//   KEY_CREATE_SUB_KEY or DELETE; otherwise ERROR_ACCESS_DENIED. The
//   predefined keys carry every right. KEY_WOW64_64KEY/KEY_WOW64_32KEY are
//   accepted; there is one view. The machine hive is writable only by the
//   owner of machine.db (of the root directory before it exists) and by
//   root; other users read it and get ERROR_ACCESS_DENIED on every write.
// - Errors are Win32 codes returned by each call (the last error is not
//   set): ERROR_FILE_NOT_FOUND for a missing key or value, ERROR_MORE_DATA
//   with the needed size, ERROR_NO_MORE_ITEMS past the last item,
//   ERROR_INVALID_HANDLE for a handle that is not open, ERROR_KEY_DELETED
//   for a handle whose key was deleted, ERROR_ACCESS_DENIED for RegDeleteKeyW
//   on a key that has subkeys, ERROR_REGISTRY_IO_FAILED when the store
//   fails.
// - Security attributes are accepted and ignored (a key's access follows
//   its hive's file). Last-write times are kept per key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/time.h"
#include "platform/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

// ---- Access rights ---------------------------------------------------------
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// ---- Value types -------------------------------------------------------------
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// ---- RegCreateKeyExW ---------------------------------------------------------
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// ---- RegGetValueW flags ------------------------------------------------------
constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;
constexpr DWORD RRF_NOEXPAND = 0x10000000;
constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);

// lpData null with lpcbData set: the size only. lpcbData null with lpData
// set: ERROR_INVALID_PARAMETER.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes the subkey and everything below it; with a null or empty
// lpSubKey, the values and subkeys of hKey (the key itself stays).
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// lpcchName: in, the buffer's size in wchar_t with the terminator; out, the
// name's length without it. Too small: ERROR_MORE_DATA, nothing changed.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, LPFILETIME lpftLastWriteTime);
// Name as RegEnumKeyExW; data as RegQueryValueExW (ERROR_MORE_DATA with the
// needed size in *lpcbData when only the data does not fit).
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Counts and maxima (name lengths in wchar_t without the terminator, data
// in bytes). Keys have no class: its length is 0.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, LPFILETIME lpftLastWriteTime);

// Reads a value of hKey or of its subkey lpSubKey, restricted to the types
// the RRF_RT_* flags allow (else ERROR_UNSUPPORTED_TYPE). Strings are
// returned terminated (the size counts an added terminator); REG_EXPAND_SZ
// is expanded from the environment ("%NAME%") and reported as REG_SZ
// unless RRF_NOEXPAND is given. RRF_RT_DWORD/RRF_RT_QWORD accept REG_BINARY
// of exactly 4/8 bytes (else ERROR_DATATYPE_MISMATCH).
LSTATUS RegGetValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                     PVOID pvData, LPDWORD pcbData);

namespace fvp::registry {

// A write's fault seam (faults.h) sees it last inside its transaction:
// a failure it injects rolls the whole write back and becomes its result.

// Stored bytes from the caller's side, for tools that show or restore
// them exactly. BytesFromRead: the stored bytes behind a read's buffer and
// the size it reported. BufferForWrite: a buffer and the cbData with which
// RegSetValueExW stores exactly `stored` (for string data with surrogate
// pairs cbData is less than stored.size(): 2 per wchar_t).
std::vector<BYTE> BytesFromRead(DWORD type, const BYTE* data, DWORD cbData);
std::vector<BYTE> BufferForWrite(DWORD type, const std::vector<BYTE>& stored, DWORD& cbData);

// Full path of an open key ("HKEY_CURRENT_USER\Software\..."), for
// messages; empty for an invalid handle.
std::wstring KeyPath(HKEY hKey);

}  // namespace fvp::registry
