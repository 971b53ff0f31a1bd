// QPFV2650.so, the button-application plug-in's server: the module with
// its one class Scanner_FV2650, the exported entry points, and
// registration from the library's own scripts and type library, the class
// listed in the category of the application's hardware modules.
#include "CFV2650_Scanner.h"
#include "platform/selfregmodule.h"

#define QPFV2650_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr fvp::SelfRegServer kServer{
    .appId = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10064}"),
    .nameKey = L"PD_QP4HAL_NAME",
    .name = L"QPFV2650",
    .appIdScript = 101,
    .clsid = CLSID_Scanner_FV2650,
    .clsidKey = L"QP4HAL_CLSID",
    .shortName = L"FV2650",
    .libId = LIBID_FV2650QP4HALLib,
    .categoryId = CATID_QP4HardwareModules,
    .categoryKey = L"QP4_MODULE_CATEGORY_ID",
    .classScript = 102,
};

}  // namespace

class CQP4HALModule : public fvp::CSelfRegDllModuleT<CQP4HALModule> {
 public:
  CQP4HALModule() : CSelfRegDllModuleT(kServer) {}
};

CQP4HALModule _AtlModule;

HRESULT WINAPI CFV2650_Scanner::UpdateRegistry(BOOL bRegister) { return _AtlModule.UpdateClass(bRegister); }

OBJECT_ENTRY_AUTO(CLSID_Scanner_FV2650, CFV2650_Scanner)

FV_SELFREG_DLL_EXPORTS(QPFV2650_EXPORT, _AtlModule)
