// The module class of an in-process server that registers itself from its
// own scripts and type library: one class, one application identifier, and
// the six exported entry points.
//
// Contract:
// - A server derives its module `T` from CSelfRegDllModuleT<T>, hands it a
//   SelfRegServer that names its scripts and replacements, defines one
//   module object and writes FV_SELFREG_DLL_EXPORTS(EXPORT, object) once.
// - The application script gets APPID and the name; the class script gets
//   SHORT_NAME, APPID, the class, TLB_ID, MODULE (the module's own file,
//   read at each run) and the category, in that order. Every script of the
//   module also gets APPID through AddCommonRGSReplacements.
// - RegisterAll (DllRegisterServer) runs the application script, the class
//   script, the type library and T::RegisterExtras, stopping at the first
//   failure. UnregisterAll (DllUnregisterServer) runs the class script, the
//   type library and the application script whatever fails, keeps the
//   first failure and, when all went well, runs T::UnregisterExtras.
// - T may hide OnDllMain (called first on every DllMain call),
//   ServerGetClassObject and ServerCanUnloadNow; the defaults do nothing,
//   serve the object map, and answer S_OK when no lock is held.
// - A module's own file is found by the address of its own _pAtlModule,
//   which its version script keeps local: a copy of the library under
//   another name names its own file.
#pragma once

#include <string>

#include "platform/atlbase.h"
#include "platform/loader.h"
#include "platform/selfreg.h"

namespace fvp {

struct SelfRegServer {
  GUID appId;
  const wchar_t* nameKey;  // the application script's name replacement
  const wchar_t* name;
  UINT appIdScript;
  GUID clsid;
  const wchar_t* clsidKey;  // the class script's class replacement
  const wchar_t* shortName;
  GUID libId;  // type library 1.0, language 0x409
  GUID categoryId;
  const wchar_t* categoryKey;
  UINT classScript;
};

template <class T>
class CSelfRegDllModuleT : public CAtlDllModuleT<T> {
 public:
  explicit CSelfRegDllModuleT(const SelfRegServer& server)
      : m_server(server),
        m_strAppId(GuidToString(server.appId)),
        m_strClsid(GuidToString(server.clsid)),
        m_strTlbId(GuidToString(server.libId)),
        m_strCategoryId(GuidToString(server.categoryId)) {}

  HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) override {
    return pRegistrar->AddReplacement(L"APPID", m_strAppId.c_str());
  }

  HRESULT UpdateAppId(BOOL bRegister) {
    const _ATL_REGMAP_ENTRY entries[] = {
        {L"APPID", m_strAppId.c_str()}, {m_server.nameKey, m_server.name}, {nullptr, nullptr}};
    return RunScript(m_server.appIdScript, bRegister, entries);
  }

  // The class, its ProgIDs and its category; MODULE is read now.
  HRESULT UpdateClass(BOOL bRegister) {
    if (!OwnModulePath(&m_strModule)) return E_FAIL;
    const _ATL_REGMAP_ENTRY entries[] = {{L"SHORT_NAME", m_server.shortName},
                                         {L"APPID", m_strAppId.c_str()},
                                         {m_server.clsidKey, m_strClsid.c_str()},
                                         {L"TLB_ID", m_strTlbId.c_str()},
                                         {L"MODULE", m_strModule.c_str()},
                                         {m_server.categoryKey, m_strCategoryId.c_str()},
                                         {nullptr, nullptr}};
    return RunScript(m_server.classScript, bRegister, entries);
  }

  HRESULT RegisterTypeLibrary(bool perUser) {
    std::wstring path;
    return OwnModulePath(&path) ? RegisterModuleTypeLib(path, perUser) : E_FAIL;
  }
  HRESULT UnregisterTypeLibrary(bool perUser) {
    return UnregisterModuleTypeLib(m_server.libId, 1, 0, 0x409, perUser);
  }

  HRESULT RegisterAll() {
    bool perUser = false;
    AtlGetPerUserRegistration(&perUser);
    HRESULT hr = UpdateAppId(TRUE);
    if (SUCCEEDED(hr)) hr = UpdateClass(TRUE);
    if (SUCCEEDED(hr)) hr = RegisterTypeLibrary(perUser);
    if (SUCCEEDED(hr)) hr = static_cast<T*>(this)->RegisterExtras();
    return hr;
  }
  // Every step runs, so a rollback after a failed registration removes
  // what that one wrote.
  HRESULT UnregisterAll() {
    bool perUser = false;
    AtlGetPerUserRegistration(&perUser);
    HRESULT hr = UpdateClass(FALSE);
    const HRESULT tlb = UnregisterTypeLibrary(perUser);
    if (SUCCEEDED(hr)) hr = tlb;
    const HRESULT app = UpdateAppId(FALSE);
    if (SUCCEEDED(hr)) hr = app;
    if (SUCCEEDED(hr)) hr = static_cast<T*>(this)->UnregisterExtras();
    return hr;
  }

  // What T may hide.
  HRESULT RegisterExtras() { return S_OK; }
  HRESULT UnregisterExtras() { return S_OK; }
  void OnDllMain(HINSTANCE, DWORD, LPVOID) {}
  HRESULT ServerGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return this->DllGetClassObject(rclsid, riid, ppv);
  }
  HRESULT ServerCanUnloadNow() { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }

  BOOL ServerDllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
    static_cast<T*>(this)->OnDllMain(hInstance, dwReason, lpReserved);
    if (dwReason != DLL_PROCESS_ATTACH) return TRUE;
    return this->m_bInitFailed ? FALSE : TRUE;
  }

 private:
  static bool OwnModulePath(std::wstring* path) {
    return ModulePathOf(reinterpret_cast<const void*>(&_pAtlModule), path);
  }
  HRESULT RunScript(UINT nID, BOOL bRegister, const _ATL_REGMAP_ENTRY* entries) {
    std::wstring path;
    return OwnModulePath(&path) ? RunModuleScript(path, nID, bRegister, entries) : E_FAIL;
  }

  SelfRegServer m_server;
  std::wstring m_strAppId;
  std::wstring m_strClsid;
  std::wstring m_strTlbId;
  std::wstring m_strCategoryId;
  std::wstring m_strModule;  // MODULE, read each time the class script runs
};

}  // namespace fvp

// The six entry points over the module object `module`, each declared with
// `EXPORT`; DllMain is run once every static of the library is made.
#define FV_SELFREG_DLL_EXPORTS(EXPORT, module)                                                 \
  EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {                \
    return module.ServerDllMain(hInstance, dwReason, lpReserved);                              \
  }                                                                                            \
  EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {                \
    return module.ServerGetClassObject(rclsid, riid, ppv);                                     \
  }                                                                                            \
  EXPORT HRESULT DllCanUnloadNow() { return module.ServerCanUnloadNow(); }                     \
  EXPORT HRESULT DllRegisterServer() { return module.RegisterAll(); }                          \
  EXPORT HRESULT DllUnregisterServer() { return module.UnregisterAll(); }                      \
  EXPORT HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {                               \
    return fvp::InstallServer(bInstall, pszCmdLine, &DllRegisterServer, &DllUnregisterServer); \
  }                                                                                            \
  FV_DLL_ENTRY_POINT(DllMain)
