// The module object of FV2650HS: the class library's service module over
// the HAL service layer. A copy of the program knows its device and class
// from its own file name (InitInstanceIdentity), registers itself and runs
// as a Windows service or a local COM server.
//
// Contract:
// - InitInstanceIdentity answers 0, or -1 when the file name carries no
//   instance identity (IdentityError says why, and wWinMain reports it
//   before it ends); only the selected instance's class object is served
//   afterwards, though every entry still registers (the same script).
// - Registration: script 101 (the AppID) and 102 (the class) with the
//   identity's replacements; a service registration adds LocalService and
//   the launch and access permissions (Authenticated Users, the local
//   system account and the Administrators may launch, activate and call,
//   locally); RegisterServer ends with the device key values (SetCLSID).
// - ReadDeviceKeyString: a REG_SZ or REG_EXPAND_SZ (not expanded) of at
//   most 520 bytes with an even count ending in a null, or empty; E_FAIL
//   otherwise, leaving the output as it was.
// - The service run (ServiceRun.cpp): ServiceMain owns the device-present
//   event and the poll scanner; HandlerEx answers every control (120 and
//   "Bad service request" for the ones it does not take), follows this
//   device's arrival and removal and passes session changes to every
//   scanner. RegisterHandlers failing after the handler is registered, or
//   COM failing on the service thread, reports SERVICE_STOPPED with the
//   error as exit code. Both run modes serve COM from RunMessageLoop, which
//   looks for dead clients after every two seconds without input. After
//   the loop every client's scanner is released, so the service never
//   ends with the device locked.
// - NoButtonPoll: HKLM "software\quendrale\QRN" value NoButtonPoll, a
//   REG_DWORD of kNoButtonPollValue, switches button polling off.
#pragma once

#include <string>

#include "CQRNHALServiceModuleT.h"
#include "platform/atlbase.h"
#include "platform/atlcom.h"

constexpr UINT IDS_SERVICENAME = 100;
constexpr UINT IDR_APPID_SCRIPT = 101;
constexpr UINT IDR_CLASS_SCRIPT = 102;
// The NoButtonPoll value that switches button polling off.
constexpr DWORD kNoButtonPollValue = 1;

class CQRNHALFV2650ServiceModule : public CAtlServiceModuleT<CQRNHALFV2650ServiceModule, IDS_SERVICENAME>,
                                   public CQRNHALServiceModuleT<CQRNHALScanner> {
 public:
  CQRNHALFV2650ServiceModule();

  int InitInstanceIdentity();
  void SetStiEsc() { m_bStiEsc = 1; }
  // Why InitInstanceIdentity failed, in words.
  const std::wstring& IdentityError() const { return m_strIdentityError; }
  // An error for whoever started the program: standard error and the event log.
  void ReportError(const std::wstring& text);

  // The class library's switches, after two refusals that change nothing:
  // a word that is no switch (E_INVALIDARG), and a registration switch of
  // a copy without a device key number (ERROR_INVALID_NAME) or, when it
  // registers, whose device key cannot be written (that error). A failed
  // registration must never replace another copy's working one.
  bool ParseCommandLine(LPCWSTR lpCmdLine, HRESULT* pnRetCode);

  // ---- Registration
  HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) override;
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister);
  HRESULT UpdateScannerRegistry(BOOL bRegister) override;
  LPCWSTR GetAppIdT() { return m_strAppId.c_str(); }
  HRESULT RegisterAppId(bool bService = false);
  BOOL Install();
  HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr);
  HRESULT UnregisterServer(BOOL bUnRegTypeLib = FALSE, const CLSID* pCLSID = nullptr);
  HRESULT SetCLSID();
  HRESULT ReadDeviceKeyString(LPCWSTR name, std::wstring& out);

  const std::wstring& DeviceKeyPath() const { return m_strDeviceKeyPath; }

  // ---- The service run
  void ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv);
  BOOL RegisterHandlers();
  DWORD HandlerEx(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);
  BOOL ConsoleHandlerRoutine(DWORD dwCtrlType);
  // The system's functions of these names, looked up in "user32.dll" at each call.
  HDEVNOTIFY RegisterDeviceNotification(HANDLE hRecipient, LPVOID pNotificationFilter, DWORD dwFlags);
  BOOL UnregisterDeviceNotification(HDEVNOTIFY hNotification);
  void CreateDevicePresentEvent();
  BOOL IsDevicePresent();
  HRESULT InitializeSecurity();
  void RunMessageLoop();

 private:
  // The launch and access permission: a self-relative descriptor.
  static bool BuildComPermissions(std::vector<BYTE>* descriptor);
  // A device event of this device's interface: the present event and every scanner.
  void OnDeviceEvent(DWORD dwEventType, const void* pEventData);
  void OnSessionChange(DWORD dwEventType);
  // The stop control: every scanner told 0, then the loop ends.
  void OnStopControl();
  static bool ReadNoButtonPoll();
  static BOOL WINAPI _ConsoleHandlerRoutine(DWORD dwCtrlType);

  std::wstring m_strIdentityError;  // set when InitInstanceIdentity fails
};

extern CQRNHALFV2650ServiceModule _AtlModule;
