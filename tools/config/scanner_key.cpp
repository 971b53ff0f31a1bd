// Reading the scanners' device keys below the still-image class.
#include "scanner_key.h"

#include "platform/registry.h"

namespace fvcfg {
namespace {

constexpr wchar_t kImageClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// Gives an empty string when the value is missing, is not REG_SZ, or cannot be read into the
// buffer.
std::wstring ReadString(HKEY key, const wchar_t* name) {
  wchar_t buffer[512] = {};
  DWORD size = sizeof buffer / 2;  // registry sizes count 2 bytes per character
  DWORD type = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return L"";
  // The text stops at the first null or after 511 characters, whichever comes first.
  return std::wstring(buffer, ::wcsnlen(buffer, 511));
}

}  // namespace

bool FindScannerKey(const std::wstring& number, const std::wstring& halClsid, ScannerKey* out) {
  HKEY classKey = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClassKey, 0, KEY_READ, &classKey) != ERROR_SUCCESS)
    return false;
  bool found = false;
  // Ends at the first matching subkey or when enumeration fails past the last one.
  for (DWORD index = 0; !found; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    if (::RegEnumKeyExW(classKey, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    // With no HAL_CLSID to match, a given number limits the search to the key of that name; with a
    // HAL_CLSID, number is ignored.
    if (halClsid.empty() && !number.empty() && number != name) continue;
    HKEY key = nullptr;
    // A subkey that cannot be opened is skipped rather than ending the search.
    if (::RegOpenKeyExW(classKey, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    ScannerKey device{name,
                      ReadString(key, L"HAL_CLSID"),
                      ReadString(key, L"FriendlyName"),
                      ReadString(key, L"SymbolicName"),
                      ReadString(key, L"CONFIG_UI"),
                      ReadString(key, L"INPROC_CLSID"),
                      ReadString(key, L"FIRMWARE_UPDATER")};
    ::RegCloseKey(key);
    // A HAL_CLSID must match exactly; a number alone accepts its key even without HAL_CLSID; with
    // both empty, the first key that has a HAL_CLSID is taken.
    found = halClsid.empty() ? (!number.empty() || !device.halClsid.empty()) : device.halClsid == halClsid;
    if (found) *out = device;
  }
  ::RegCloseKey(classKey);
  return found;
}

}  // namespace fvcfg
