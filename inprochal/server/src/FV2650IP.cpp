// FV2650IP.so, the in-process HAL's server: the module with its one class,
// the exported entry points, registration from the library's own scripts
// and type library, and the diagnostics sink from the first class-object
// request until the library may unload.
#include <cwctype>
#include <string>

#include "CQRNHALFV2650InProc.h"
#include "log/DiagSink.h"
#include "log/Utils.h"
#include "platform/loader.h"
#include "platform/registrar.h"
#include "platform/typelib.h"
#include "proxy_part.h"

#define FV2650IP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The in-process HAL's application identifier.
constexpr GUID APPID_QRNHALFV2650InProc = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10022}");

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

class CQRNHALFV2650InProcModule : public CAtlDllModuleT<CQRNHALFV2650InProcModule> {
 public:
  CQRNHALFV2650InProcModule()
      : m_strAppId(fvp::GuidToString(APPID_QRNHALFV2650InProc)),
        m_strHalClsid(fvp::GuidToString(CLSID_QRNHALFV2650InProc)),
        m_strShortName(L"FV2650"),
        m_strTlbId(fvp::GuidToString(LIBID_QRNHALFV2650InProcLib)),
        m_tlbId(LIBID_QRNHALFV2650InProcLib),
        m_strCategoryId(fvp::GuidToString(CATID_QRNSourceModules)),
        m_strInprocName(L"FV2650IP") {}

  HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) override {
    return pRegistrar->AddReplacement(L"APPID", m_strAppId.c_str());
  }

  // Script 101: the application identifier.
  HRESULT UpdateAppId(BOOL bRegister) {
    const _ATL_REGMAP_ENTRY entries[] = {
        {L"APPID", m_strAppId.c_str()}, {L"PD_INPROC_NAME", m_strInprocName.c_str()}, {nullptr, nullptr}};
    return RunScript(101, bRegister, entries);
  }

  // Script 104: the class, its ProgIDs and category; MODULE is read now.
  HRESULT UpdateClass(BOOL bRegister) {
    if (!OwnModulePath(&m_strModule)) return E_FAIL;
    const _ATL_REGMAP_ENTRY entries[] = {{L"SHORT_NAME", m_strShortName.c_str()},
                                         {L"APPID", m_strAppId.c_str()},
                                         {L"HAL_CLSID", m_strHalClsid.c_str()},
                                         {L"TLB_ID", m_strTlbId.c_str()},
                                         {L"MODULE", m_strModule.c_str()},
                                         {L"QRN_MODULE_CATEGORY_ID", m_strCategoryId.c_str()},
                                         {nullptr, nullptr}};
    return RunScript(104, bRegister, entries);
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
    const HRESULT hr = perUser ? ::UnRegisterTypeLibForUser(m_tlbId, 1, 0, 0x409, FvNativeSysKind())
                               : ::UnRegisterTypeLib(m_tlbId, 1, 0, 0x409, FvNativeSysKind());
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
    if (SUCCEEDED(hr)) hr = PrxDllRegisterServer();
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
    if (SUCCEEDED(hr)) hr = PrxDllRegisterServer();
    if (SUCCEEDED(hr)) hr = PrxDllUnregisterServer();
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
    hr = bRegister ? registrar.ResourceRegister(path.c_str(), nID, L"REGISTRY")
                   : registrar.ResourceUnregister(path.c_str(), nID, L"REGISTRY");
    m_strLastRegistrarError = registrar.ErrorText();
    return hr;
  }

  std::wstring m_strAppId;       // APPID
  std::wstring m_strHalClsid;    // HAL_CLSID: the class QRNHALFV2650InProc
  std::wstring m_strShortName;   // SHORT_NAME
  std::wstring m_strTlbId;       // TLB_ID
  GUID m_tlbId;                  // the type library, for its registration
  std::wstring m_strCategoryId;  // QRN_MODULE_CATEGORY_ID
  std::wstring m_strInprocName;  // PD_INPROC_NAME
  std::wstring m_strModule;      // MODULE, read each time the class script runs
};

CQRNHALFV2650InProcModule _AtlModule;

HRESULT WINAPI CQRNHALFV2650InProc::UpdateRegistry(BOOL bRegister) {
  return _AtlModule.UpdateClass(bRegister);
}

OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650InProc, CQRNHALFV2650InProc)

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

FV2650IP_EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
  PrxDllMain(hInstance, dwReason, lpReserved);
  if (dwReason != DLL_PROCESS_ATTACH) return TRUE;
  SetModuleInstance(hInstance);
  SetupMakerDllPath(kMakerPathMarker);
  return _AtlModule.m_bInitFailed ? FALSE : TRUE;
}

FV2650IP_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  StartDiagSink(kDiagCompany, L"FV2650IPHAL");
  if (PrxDllGetClassObject(rclsid, riid, ppv) == S_OK) return S_OK;
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

FV2650IP_EXPORT HRESULT DllCanUnloadNow() {
  const HRESULT proxy = PrxDllCanUnloadNow();
  if (proxy != S_OK) return proxy;
  if (_AtlModule.GetLockCount() != 0) return S_FALSE;
  StopDiagSink();
  return S_OK;
}

FV2650IP_EXPORT HRESULT DllRegisterServer() { return _AtlModule.RegisterAll(); }

FV2650IP_EXPORT HRESULT DllUnregisterServer() { return _AtlModule.UnregisterAll(); }

FV2650IP_EXPORT HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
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
