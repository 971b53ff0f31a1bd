// The in-process HAL object's pipeline faces: the source module, the
// buffer requests and the plug-in locator.
#include "inproc/CQRNHALScannerInProc.h"

HRESULT CQRNHALScannerInProc::Configure(IUnknown*, IQRNModule*, IUnknown*, IUnknown*, BSTR) {
  return E_NOTIMPL;
}
HRESULT CQRNHALScannerInProc::Produce(IUnknown*) { return E_NOTIMPL; }
HRESULT CQRNHALScannerInProc::CreateMMFile(BSTR, LONG) { return E_NOTIMPL; }
HRESULT CQRNHALScannerInProc::ReleaseMMFile(BSTR) { return E_NOTIMPL; }
HRESULT CQRNHALScannerInProc::raw_DLLPath(BSTR*) { return E_NOTIMPL; }
