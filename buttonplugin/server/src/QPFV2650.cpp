// QPFV2650.so, the button-application plug-in's server: the module with
// its one class Scanner_FV2650, the exported entry points, and
// registration from the library's own scripts and type library, the class
// listed in the category of the application's hardware modules.
#include <string>

#include "CFV2650_Scanner.h"
#include "platform/loader.h"
#include "platform/selfreg.h"

#define QPFV2650_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The plug-in's application identifier.
constexpr GUID APPID_QPFV2650 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10064}");

// The file loaded, whatever its name.
bool OwnModulePath(std::wstring* path) {
  return fvp::ModulePathOf(reinterpret_cast<const void*>(&OwnModulePath), path);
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

  HRESULT RegisterTypeLibrary(bool perUser) {
    std::wstring path;
    return OwnModulePath(&path) ? fvp::RegisterModuleTypeLib(path, perUser) : E_FAIL;
  }
  HRESULT UnregisterTypeLibrary(bool perUser) {
    return fvp::UnregisterModuleTypeLib(LIBID_FV2650QP4HALLib, 1, 0, 0x409, perUser);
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
    return OwnModulePath(&path) ? fvp::RunModuleScript(path, nID, bRegister, entries) : E_FAIL;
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
  return fvp::InstallServer(bInstall, pszCmdLine, &DllRegisterServer, &DllUnregisterServer);
}

// DllMain runs once every static of the library is made.
FV_DLL_ENTRY_POINT(DllMain)
