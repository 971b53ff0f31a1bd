// The proxy/stub part: see proxy_part.h.
#include "proxy_part.h"

#include <mutex>

#include "hal/QRNHAL.h"
#include "platform/loader.h"

namespace {

HINSTANCE g_hProxyDll = nullptr;  // this library, remembered on attach

void RegisterProxyStub() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (RegisterQRNHALInterface() != S_OK) return;  // another library's went in first
    HMODULE pinned = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(&g_hProxyDll), &pinned);
  });
}

}  // namespace

BOOL PrxDllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) g_hProxyDll = hInstance;
  return TRUE;
}

HRESULT PrxDllGetClassObject(REFCLSID, REFIID, LPVOID* ppv) {
  RegisterProxyStub();
  if (ppv) *ppv = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT PrxDllCanUnloadNow() { return S_OK; }

// Nothing to write: the call channel finds proxies in the process's table.
HRESULT PrxDllRegisterServer() { return S_OK; }

HRESULT PrxDllUnregisterServer() { return S_OK; }
