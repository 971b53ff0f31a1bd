#include "InstanceIdentity.h"

#include "platform/registry.h"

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
  DWORD bytes = 520;  // registry sizes count 2 bytes per character
  const LONG error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return E_FAIL;
  if (bytes == 0) {
    out.clear();
    return S_OK;
  }
  if (bytes % 2 != 0 || value[bytes / 2 - 1] != L'\0') return E_FAIL;
  out = value;
  return S_OK;
}
