// FV2650IP.so, the in-process HAL's server: the module with its one class,
// the exported entry points, registration from the library's own scripts
// and type library, and the diagnostics sink from the first class-object
// request until the library may unload.
#include <string>

#include "CQRNHALFV2650InProc.h"
#include "log/DiagSink.h"
#include "log/Utils.h"
#include "platform/loader.h"
#include "platform/selfreg.h"
#include "proxy_part.h"

#define FV2650IP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The in-process HAL's application identifier.
constexpr GUID APPID_QRNHALFV2650InProc = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10022}");

// The file loaded, whatever its name.
bool OwnModulePath(std::wstring* path) {
  return fvp::ModulePathOf(reinterpret_cast<const void*>(&OwnModulePath), path);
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
    return OwnModulePath(&path) ? fvp::RegisterModuleTypeLib(path, perUser) : E_FAIL;
  }
  HRESULT UnregisterTypeLibrary(bool perUser) {
    return fvp::UnregisterModuleTypeLib(m_tlbId, 1, 0, 0x409, perUser);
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
    return OwnModulePath(&path) ? fvp::RunModuleScript(path, nID, bRegister, entries) : E_FAIL;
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
  return fvp::InstallServer(bInstall, pszCmdLine, &DllRegisterServer, &DllUnregisterServer);
}

// DllMain runs once every static of the library is made.
FV_DLL_ENTRY_POINT(DllMain)
