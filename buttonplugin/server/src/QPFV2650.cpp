// QPFV2650.so, the button-application plug-in's server: the module with
// its one class Scanner_FV2650, the exported entry points, and
// registration from the library's own scripts and type library, the class
// listed in the category of the application's hardware modules.
#include <cwctype>
#include <string>

#include "CFV2650_Scanner.h"
#include "platform/loader.h"
#include "platform/registrar.h"
#include "platform/typelib.h"

#define QPFV2650_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The plug-in's application identifier.
constexpr GUID APPID_QPFV2650 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10064}");

// The path of the module that holds this code (never looked up by file
// name, so a library copied under another name registers its own path).
bool OwnModulePath(std::wstring* path) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&OwnModulePath), &module))
    return false;
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = ::GetModuleFileNameW(module, buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return false;
  path->assign(buffer, length);
  return true;
}

}  // namespace

class CQP4HALModule : public CAtlDllModuleT<CQP4HALModule> {
 public:
  CQP4HALModule()
      : m_strAppId(fvp::GuidToString(APPID_QPFV2650)),
        m_strName(L"QPFV2650"),
        m_strClsid(fvp::GuidToString(CLSID_Scanner_FV2650)),
        m_strShortName(L"FV2650"),
        m_strTlbId(fvp::GuidToString(LIBID_FV2650QP4HALLib)),
        m_strCategoryId(fvp::GuidToString(CATID_QP4HardwareModules)) {}

  HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) override {
    return pRegistrar->AddReplacement(L"APPID", m_strAppId.c_str());
  }

  // Script 101: the application identifier.
  HRESULT UpdateAppId(BOOL bRegister) {
    const _ATL_REGMAP_ENTRY entries[] = {
        {L"APPID", m_strAppId.c_str()}, {L"PD_QP4HAL_NAME", m_strName.c_str()}, {nullptr, nullptr}};
    return RunScript(101, bRegister, entries);
  }

  // Script 102: the class, its ProgIDs and its category; MODULE is read now.
  HRESULT UpdateClass(BOOL bRegister) {
    if (!OwnModulePath(&m_strModule)) return E_FAIL;
    const _ATL_REGMAP_ENTRY entries[] = {{L"SHORT_NAME", m_strShortName.c_str()},
                                         {L"APPID", m_strAppId.c_str()},
                                         {L"QP4HAL_CLSID", m_strClsid.c_str()},
                                         {L"TLB_ID", m_strTlbId.c_str()},
                                         {L"MODULE", m_strModule.c_str()},
                                         {L"QP4_MODULE_CATEGORY_ID", m_strCategoryId.c_str()},
                                         {nullptr, nullptr}};
    return RunScript(102, bRegister, entries);
  }

  // The type library from this library's own resources.
  HRESULT RegisterTypeLibrary(bool perUser) {
    std::wstring path;
    if (!OwnModulePath(&path)) return E_FAIL;
    ITypeLib* lib = nullptr;
    HRESULT hr = ::LoadTypeLib(path.c_str(), &lib);
    if (FAILED(hr)) return hr;
    const std::wstring folder = path.substr(0, path.find_last_of(L"\\/"));
    hr = perUser ? ::RegisterTypeLibForUser(lib, path.c_str(), folder.c_str())
                 : ::RegisterTypeLib(lib, path.c_str(), folder.c_str());
    lib->Release();
    return hr;
  }
  HRESULT UnregisterTypeLibrary(bool perUser) {
    const HRESULT hr = perUser
                           ? ::UnRegisterTypeLibForUser(LIBID_FV2650QP4HALLib, 1, 0, 0x409, FvNativeSysKind())
                           : ::UnRegisterTypeLib(LIBID_FV2650QP4HALLib, 1, 0, 0x409, FvNativeSysKind());
    // A library that is not registered has nothing left to remove.
    return hr == TYPE_E_REGISTRYACCESS ? S_OK : hr;
  }

  // DllRegisterServer: stops at the first failing step.
  HRESULT RegisterAll() {
    bool perUser = false;
    AtlGetPerUserRegistration(&perUser);
    HRESULT hr = UpdateAppId(TRUE);
    if (SUCCEEDED(hr)) hr = UpdateClass(TRUE);
    if (SUCCEEDED(hr)) hr = RegisterTypeLibrary(perUser);
    return hr;
  }
  // DllUnregisterServer: every step runs (so a rollback after a failed
  // registration removes what that one wrote); the first failure is kept.
  HRESULT UnregisterAll() {
    bool perUser = false;
    AtlGetPerUserRegistration(&perUser);
    HRESULT hr = UpdateClass(FALSE);
    const HRESULT tlb = UnregisterTypeLibrary(perUser);
    if (SUCCEEDED(hr)) hr = tlb;
    const HRESULT app = UpdateAppId(FALSE);
    if (SUCCEEDED(hr)) hr = app;
    return hr;
  }

 private:
  HRESULT RunScript(UINT nID, BOOL bRegister, const _ATL_REGMAP_ENTRY* entries) {
    std::wstring path;
    if (!OwnModulePath(&path)) return E_FAIL;
    CRegObject registrar;
    HRESULT hr = AddCommonRGSReplacements(&registrar);
    for (const _ATL_REGMAP_ENTRY* entry = entries; SUCCEEDED(hr) && entry->szKey; ++entry)
      hr = registrar.AddReplacement(entry->szKey, entry->szData);
    if (FAILED(hr)) return hr;
    return bRegister ? registrar.ResourceRegister(path.c_str(), nID, L"REGISTRY")
                     : registrar.ResourceUnregister(path.c_str(), nID, L"REGISTRY");
  }

  std::wstring m_strAppId;       // APPID
  std::wstring m_strName;        // PD_QP4HAL_NAME
  std::wstring m_strClsid;       // QP4HAL_CLSID
  std::wstring m_strShortName;   // SHORT_NAME
  std::wstring m_strTlbId;       // TLB_ID
  std::wstring m_strCategoryId;  // QP4_MODULE_CATEGORY_ID
  std::wstring m_strModule;      // MODULE, read each time the class script runs
};

CQP4HALModule _AtlModule;

HRESULT WINAPI CFV2650_Scanner::UpdateRegistry(BOOL bRegister) { return _AtlModule.UpdateClass(bRegister); }

OBJECT_ENTRY_AUTO(CLSID_Scanner_FV2650, CFV2650_Scanner)

namespace {

// Registration per user when the command line says "user" (any case).
bool IsUserCommandLine(LPCWSTR pszCmdLine) {
  if (!pszCmdLine) return false;
  const std::wstring text = pszCmdLine;
  if (text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (static_cast<wchar_t>(std::towlower(text[i])) != L"user"[i]) return false;
  return true;
}

}  // namespace

QPFV2650_EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason != DLL_PROCESS_ATTACH) return TRUE;
  return _AtlModule.m_bInitFailed ? FALSE : TRUE;
}

QPFV2650_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

QPFV2650_EXPORT HRESULT DllCanUnloadNow() { return _AtlModule.GetLockCount() == 0 ? S_OK : S_FALSE; }

QPFV2650_EXPORT HRESULT DllRegisterServer() { return _AtlModule.RegisterAll(); }

QPFV2650_EXPORT HRESULT DllUnregisterServer() { return _AtlModule.UnregisterAll(); }

QPFV2650_EXPORT HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  bool wasPerUser = false;
  AtlGetPerUserRegistration(&wasPerUser);
  if (IsUserCommandLine(pszCmdLine)) AtlSetPerUserRegistration(true);
  HRESULT hr = S_OK;
  if (bInstall) {
    hr = DllRegisterServer();
    if (FAILED(hr)) DllUnregisterServer();
  } else {
    hr = DllUnregisterServer();
  }
  AtlSetPerUserRegistration(wasPerUser);
  return hr;
}

// Last in the file: DllMain runs once the module object is made.
FV_DLL_ENTRY_POINT(DllMain)
