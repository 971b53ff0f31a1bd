// Self-registration helpers of in-process servers.
#include "platform/selfreg.h"

#include <cwctype>

#include "platform/errors.h"
#include "platform/loader.h"
#include "platform/registrar.h"
#include "platform/typelib.h"

namespace fvp {

// Registration helpers for an in-process server: they find the file of the module holding an
// address, register or unregister its type library machine-wide or per user, and run a registry
// script resource with replacement pairs. InstallServer sets per-user mode when the command line
// is "user", calls the given register or unregister function, and then restores the previous mode.
bool ModulePathOf(const void* address, std::wstring* path) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module))
    return false;
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = ::GetModuleFileNameW(module, buffer, MAX_PATH + 1);
  // A result longer than MAX_PATH means the name did not fit the buffer, so it is refused.
  if (length == 0 || length > MAX_PATH) return false;
  path->assign(buffer, length);
  return true;
}

HRESULT RegisterModuleTypeLib(const std::wstring& modulePath, bool perUser) {
  ITypeLib* lib = nullptr;
  HRESULT hr = ::LoadTypeLib(modulePath.c_str(), &lib);
  if (FAILED(hr)) return hr;
  // The folder is the text before the last slash or backslash; a path with neither gives the whole
  // path.
  const std::wstring folder = modulePath.substr(0, modulePath.find_last_of(L"\\/"));
  hr = perUser ? ::RegisterTypeLibForUser(lib, modulePath.c_str(), folder.c_str())
               : ::RegisterTypeLib(lib, modulePath.c_str(), folder.c_str());
  lib->Release();
  return hr;
}

HRESULT UnregisterModuleTypeLib(REFGUID libid, WORD major, WORD minor, DWORD lcid, bool perUser) {
  const HRESULT hr = perUser ? ::UnRegisterTypeLibForUser(libid, major, minor, lcid, FvNativeSysKind())
                             : ::UnRegisterTypeLib(libid, major, minor, lcid, FvNativeSysKind());
  // TYPE_E_REGISTRYACCESS is reported as success.
  return hr == TYPE_E_REGISTRYACCESS ? S_OK : hr;
}

HRESULT RunModuleScript(const std::wstring& modulePath, UINT id, BOOL bRegister,
                        const _ATL_REGMAP_ENTRY* entries) {
  CRegObject registrar;
  HRESULT hr = S_OK;
  // Replacements are added until a null key or the first failure; a null entries pointer adds
  // none.
  for (const _ATL_REGMAP_ENTRY* entry = entries; SUCCEEDED(hr) && entry && entry->szKey; ++entry)
    hr = registrar.AddReplacement(entry->szKey, entry->szData);
  if (FAILED(hr)) return hr;
  return bRegister ? registrar.ResourceRegister(modulePath.c_str(), id, L"REGISTRY")
                   : registrar.ResourceUnregister(modulePath.c_str(), id, L"REGISTRY");
}

bool IsUserInstallCommand(LPCWSTR cmdLine) {
  if (!cmdLine) return false;
  const std::wstring text = cmdLine;
  // Only an exact, case-insensitive "user" matches: "User" does, "/user" does not.
  if (text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (static_cast<wchar_t>(std::towlower(text[i])) != L"user"[i]) return false;
  return true;
}

HRESULT InstallServer(BOOL bInstall, LPCWSTR cmdLine, HRESULT (*registerServer)(),
                      HRESULT (*unregisterServer)()) {
  bool wasPerUser = false;
  AtlGetPerUserRegistration(&wasPerUser);
  if (IsUserInstallCommand(cmdLine)) AtlSetPerUserRegistration(true);
  HRESULT hr = S_OK;
  if (bInstall) {
    hr = registerServer();
    // A failed registration is undone by unregistering; the undo's result is ignored and the
    // registration's error is returned.
    if (FAILED(hr)) unregisterServer();
  } else {
    hr = unregisterServer();
  }
  // The earlier per-user setting is restored on every path.
  AtlSetPerUserRegistration(wasPerUser);
  return hr;
}

}  // namespace fvp
