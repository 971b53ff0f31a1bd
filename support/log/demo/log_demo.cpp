// fvlogdemo: starts the diagnostics sink as a deliverable does and writes a
// few lines from two features, so a person can see where they go and how
// the configuration file turns them on:
//   fvlogdemo [COMPONENT]      (default FV2650)
#include <cstdio>

#include "log/DiagSink.h"
#include "log/FuncTrace.h"
#include "log/LogClient.h"
#include "platform/cmdline.h"
#include "platform/codec.h"
#include "platform/errors.h"

namespace {

class Driver : public CLogClient {
 public:
  Driver() : CLogClient(L"QRN 2650 LLD") {}
  HRESULT Open(const wchar_t* path) {
    HRESULT hr = E_FAIL;
    CFuncTraceHolder trace(BeginFuncTrace(this, L"CScannerLLD::Open"));
    if (trace && DataLogOn(LOG_INFO)) trace->SetResultHRESULT(&hr, L"LPCWSTR path = %s", path);
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ccOpenScanner failed because %s", L"the device is not present");
    trace.End();
    return hr;
  }
};

class Usb : public CLogClient {
 public:
  Usb() : CLogClient(L"USB Device") {}
  void Reset(int pipe) {
    if (LogOn(LOG_INFO)) _LogFmtInfo(L"ResetPipe pipe = %d", pipe);
    if (LogOn(LOG_WARNING)) _LogFmtWarn(L"ResetPipe took %d ms", 12);
  }
};

}  // namespace

int main(int argc, char** argv) {
  fvp::cmdline::CommandLine line("fvlogdemo", {}, {}, "[COMPONENT]",
                                 "COMPONENT names the configuration's component (default FV2650).");
  if (const int status = line.Conclude(line.Parse(argc, argv), argc, 0, 1); status >= 0) return status;
  const std::wstring component = line.Next() < argc ? fvp::WideFromUtf8(argv[line.Next()]) : L"FV2650";
  StartDiagSink(kDiagCompany, component.c_str());
  if (!g_LogObject) {
    std::fprintf(stderr, "no diagnostics configuration: nothing is logged (see standins/diagconfig/README.md)\n");
  } else {
    Driver driver;
    Usb usb;
    driver.Open(L"\\\\?\\usb#vid_1234&pid_5678#1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
    usb.Reset(2);
  }
  StopDiagSink();
  return 0;
}
