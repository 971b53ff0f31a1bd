// The program entry of FV2650HS and its object map: ten classes, of which
// InitInstanceIdentity keeps the selected one served.
#include "CQRNHALFV2650ServiceModule.h"
#include "halcore/HALScannerObject.h"
#include "log/DiagSink.h"

CQRNHALFV2650ServiceModule _AtlModule;

OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650_0, kPD_CLS_CQRNHALSCANNER_0)
OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650_1, kPD_CLS_CQRNHALSCANNER_1)
OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650_2, kPD_CLS_CQRNHALSCANNER_2)
OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650_3, kPD_CLS_CQRNHALSCANNER_3)
OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650_4, kPD_CLS_CQRNHALSCANNER_4)
OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650_5, kPD_CLS_CQRNHALSCANNER_5)
OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650_6, kPD_CLS_CQRNHALSCANNER_6)
OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650_7, kPD_CLS_CQRNHALSCANNER_7)
OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650_8, kPD_CLS_CQRNHALSCANNER_8)
OBJECT_ENTRY_AUTO(CLSID_QRNHALFV2650_9, kPD_CLS_CQRNHALSCANNER_9)

// The exit status keeps the low byte of the result (-1 is 255), as the
// system keeps a process's exit code; the service status keeps all of it.
// A copy that cannot run says why before it ends.
int wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int nShowCmd) {
  const int identity = _AtlModule.InitInstanceIdentity();
  _AtlModule.SetStiEsc();
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  if (identity != 0 || _AtlModule.m_bInitFailed) {
    _AtlModule.ReportError(identity != 0 ? _AtlModule.IdentityError()
                                         : L"the program could not set up COM on its main thread");
    StopDiagSink();
    return -1;
  }
  RegisterQRNHALInterface();
  HRESULT hr = S_OK;
  if (!_AtlModule.ParseCommandLine(GetCommandLineW(), &hr)) {
    StopDiagSink();
    return hr;
  }
  hr = _AtlModule.Start(nShowCmd);
  StopDiagSink();
  return hr;
}
