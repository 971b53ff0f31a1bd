// FV2650IP.so, the in-process HAL's server: the module with its one class,
// the exported entry points, registration from the library's own scripts
// and type library (then the proxy part's), and the diagnostics sink from
// the first class-object request until the library may unload.
#include "CQRNHALFV2650InProc.h"
#include "log/DiagSink.h"
#include "log/Utils.h"
#include "platform/selfregmodule.h"
#include "proxy_part.h"

#define FV2650IP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr fvp::SelfRegServer kServer{
    .appId = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10022}"),
    .nameKey = L"PD_INPROC_NAME",
    .name = L"FV2650IP",
    .appIdScript = 101,
    .clsid = CLSID_QRNHALFV2650InProc,
    .clsidKey = L"HAL_CLSID",
    .shortName = L"FV2650",
    .libId = LIBID_QRNHALFV2650InProcLib,
    .categoryId = CATID_QRNSourceModules,
    .categoryKey = L"QRN_MODULE_CATEGORY_ID",
    .classScript = 104,
};

}  // namespace

class CQRNHALFV2650InProcModule : public fvp::CSelfRegDllModuleT<CQRNHALFV2650InProcModule> {
 public:
  CQRNHALFV2650InProcModule() : CSelfRegDllModuleT(kServer) {}

  HRESULT RegisterExtras() { return PrxDllRegisterServer(); }
  // The proxy part is registered once more before it is removed.
  HRESULT UnregisterExtras() {
    const HRESULT hr = PrxDllRegisterServer();
    return SUCCEEDED(hr) ? PrxDllUnregisterServer() : hr;
  }

  void OnDllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
    PrxDllMain(hInstance, dwReason, lpReserved);
    if (dwReason != DLL_PROCESS_ATTACH) return;
    SetModuleInstance(hInstance);
    SetupMakerDllPath(kMakerPathMarker);
  }
  HRESULT ServerGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    StartDiagSink(kDiagCompany, L"FV2650IPHAL");
    if (PrxDllGetClassObject(rclsid, riid, ppv) == S_OK) return S_OK;
    return DllGetClassObject(rclsid, riid, ppv);
  }
  HRESULT ServerCanUnloadNow() {
    const HRESULT proxy = PrxDllCanUnloadNow();
    if (proxy != S_OK) return proxy;
    if (GetLockCount() != 0) return S_FALSE;
    StopDiagSink();
    return S_OK;
  }
};

CQRNHALFV2650InProcModule _AtlModule;

HRESULT WINAPI CQRNHALFV2650InProc::UpdateRegistry(BOOL bRegister) {
  return _AtlModule.UpdateClass(bRegister);
}

OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650InProc, CQRNHALFV2650InProc)

FV_SELFREG_DLL_EXPORTS(FV2650IP_EXPORT, _AtlModule)
