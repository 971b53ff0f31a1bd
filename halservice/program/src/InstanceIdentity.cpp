/*
 * Reads a copy's identity from its file name, reads string values of a device key under
 * HKEY_LOCAL_MACHINE, and rewrites a device's symbolic name into an interface path. The functions
 * share no state, and each takes everything it needs as arguments.
 */
#include "InstanceIdentity.h"

#include <iterator>

#include "platform/registry.h"

namespace {

constexpr wchar_t kImageClassText[] = L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr wchar_t kUsbClassText[] = L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

}  // namespace

// For "FV2650HS_0003_1.exe" the result is halName "FV2650HS_0003_1", deviceKeyNumber "0003" and
// instance 1. halName is filled even on a false return. "A_12_3" gives no key number but still
// returns true. Checking last == 0 keeps last - 1 from wrapping.
bool ParseInstanceFileName(const std::wstring& fullPath, InstanceFileName* out) {
  *out = InstanceFileName{};
  const std::size_t slash = fullPath.find_last_of(L"\\/");
  const std::wstring fileName = slash == std::wstring::npos ? fullPath : fullPath.substr(slash + 1);
  out->halName = fileName.substr(0, fileName.rfind(L'.'));

  const std::size_t last = fileName.rfind(L'_');
  if (last == std::wstring::npos || last == 0) return false;
  const std::size_t second = fileName.rfind(L'_', last - 1);
  if (second == std::wstring::npos) return false;
  // The first four characters between the two underscores, when there are
  // at least four.
  if (last - second - 1 >= 4) out->deviceKeyNumber = fileName.substr(second + 1, 4);
  // Only the first character after the last underscore counts, so "_0003_12" gives instance 1.
  const wchar_t digit = last + 1 < fileName.size() ? fileName[last + 1] : L'\0';
  if (digit < L'0' || digit > L'9') return false;
  out->instance = digit - L'0';
  return true;
}

HRESULT ReadDeviceKeyValue(const std::wstring& keyPath, const wchar_t* name, std::wstring& out) {
  HKEY key = nullptr;
  if (keyPath.empty() ||
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return E_FAIL;
  wchar_t value[260] = {};
  DWORD type = 0;
  // 260 characters make 520 bytes. A longer value fails with ERROR_MORE_DATA, which becomes
  // E_FAIL.
  DWORD bytes = 520;  // registry sizes count 2 bytes per character
  const LONG error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return E_FAIL;
  if (bytes == 0) {
    out.clear();
    return S_OK;
  }
  // A value must hold whole characters and end in a stored null. On any failure, out keeps its old
  // text.
  if (bytes % 2 != 0 || value[bytes / 2 - 1] != L'\0') return E_FAIL;
  out = value;
  return S_OK;
}

void UpperAscii(std::wstring& text) {
  for (wchar_t& c : text)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
}

std::wstring InterfacePathFromSymbolicName(std::wstring name) {
  UpperAscii(name);
  // The name is uppercased first so the uppercase class texts can match. From the first "\USB" on,
  // "\\?" is put in front and the first kUsbClassText becomes kImageClassText. Names without
  // "\USB" come back only uppercased.
  if (const auto usb = name.find(L"\\USB"); usb != std::wstring::npos) {
    name = L"\\\\?" + name.substr(usb);
    if (const auto cls = name.find(kUsbClassText); cls != std::wstring::npos)
      name.replace(cls, std::size(kUsbClassText) - 1, kImageClassText);
  }
  return name;
}
