// Stand-ins for the out-of-process half until it is built: no local server
// is known, publishing reaches no one. The real definitions replace these.
#include "com/com_internal.h"

namespace fvp::com {

__attribute__((weak)) HRESULT GetRemoteClassObject(REFCLSID, REFIID, LPVOID* ppv) {
  *ppv = nullptr;
  return REGDB_E_CLASSNOTREG;
}

__attribute__((weak)) HRESULT PublishClassObject(REFCLSID, IClassFactory*, DWORD, DWORD) { return S_OK; }

__attribute__((weak)) void WithdrawClassObject(DWORD) {}

}  // namespace fvp::com
