// FV2650HS run as a Windows service and as a local server: ServiceMain, the
// control and console handlers, the device notification, the device-present
// event, COM security and the message loop.
#include <cwchar>
#include <string>
#include <vector>

#include "CQRNHALFV2650ServiceModule.h"
#include "InstanceIdentity.h"
#include "ServiceSecurity.h"
#include "api/LLDError.h"
#include "log/CallTrace.h"
#include "platform/console.h"
#include "platform/devnotify.h"
#include "platform/loader.h"
#include "platform/message.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/sync.h"

namespace {

// {6BDD1FC6-810F-11D0-BEC7-08002BE2092F}, the image device interface class.
constexpr GUID kImageClass = {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
// Copied into m_status.dwControlsAccepted by RegisterHandlers before the control handler is
// registered.
constexpr DWORD kAcceptedControls = 0xE7;
// Timeout of the wait in RunMessageLoop: after 2000 ms with neither input nor the stop event,
// PurgeDeadClients runs before the next pass.
constexpr DWORD kIdleCheckMs = 2000;
// Windows' 260-byte buffers, in characters (a wchar_t is 4 bytes here).
constexpr DWORD kPropertyChars = 130;

using RegisterHandlerProc = SERVICE_STATUS_HANDLE (*)(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID);
using RegisterNotificationProc = HDEVNOTIFY (*)(HANDLE, LPVOID, DWORD);
using UnregisterNotificationProc = BOOL (*)(HDEVNOTIFY);

// Resolves an export at run time from a library already in the process. GetModuleHandleW neither
// loads the library nor adds a reference. A library not yet loaded, or a missing export, gives
// nullptr, and each caller treats that as failure.
template <class Proc>
Proc Lookup(const wchar_t* library, const char* name) {
  HMODULE module = GetModuleHandleW(library);
  return module ? reinterpret_cast<Proc>(GetProcAddress(module, name)) : nullptr;
}

// Both parameters are copies, upper-cased in place. Only a-z are folded, so "usb#vid" equals
// "USB#VID", but letters outside ASCII must match exactly.
bool EqualNoCase(std::wstring a, std::wstring b) {
  UpperAscii(a);
  UpperAscii(b);
  return a == b;
}

// Maps session-change codes 1 to 8 to names for the event log; code 5, for example, gives
// WTS_SESSION_LOGON. Code 0, or 9 and above, gives nullptr, which OnSessionChange treats as an
// event to ignore.
const wchar_t* SessionEventName(DWORD type) {
  static const wchar_t* const kNames[] = {
      L"WTS_CONSOLE_CONNECT", L"WTS_CONSOLE_DISCONNECT", L"WTS_REMOTE_CONNECT", L"WTS_REMOTE_DISCONNECT",
      L"WTS_SESSION_LOGON",   L"WTS_SESSION_LOGOFF",     L"WTS_SESSION_LOCK",   L"WTS_SESSION_UNLOCK"};
  return type >= 1 && type <= 8 ? kNames[type - 1] : nullptr;
}

}  // namespace

// ---- ServiceMain -------------------------------------------------------------------

void CQRNHALFV2650ServiceModule::ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv) {
  // The guard prints NULL instead of reading an absent or empty argument array.
  CCallTrace trace(this, L"CQRNHALServiceModuleT::ServiceMain",
                   L"DWORD dwArgc = 0x%08X, LPTSTR* lpszArgv = %s", dwArgc,
                   dwArgc && lpszArgv && lpszArgv[0] ? lpszArgv[0] : L"NULL");
  // Once the handler is registered the service must reach SERVICE_STOPPED,
  // or it would stay start-pending for good.
  auto fail = [this](DWORD error) {
    // Also runs when registration failed. m_hServiceStatus is then null, so only a device
    // notification, if one was made, is dropped, and no status is reported.
    if (m_hDevNotify) UnregisterDeviceNotification(m_hDevNotify);
    m_hDevNotify = nullptr;
    if (!m_hServiceStatus) return;
    // A failing call that left no error code would report SERVICE_STOPPED with exit code 0, which
    // reads as success, so ERROR_GEN_FAILURE takes its place. HRESULTs from CoInitializeEx arrive
    // cast to DWORD.
    m_status.dwWin32ExitCode = error ? error : ERROR_GEN_FAILURE;
    SetServiceStatus(SERVICE_STOPPED);
  };
  // RegisterHandlers keeps its failure's code in GetLastError, and that code becomes the exit
  // code.
  if (!RegisterHandlers()) return fail(GetLastError());
  SetServiceStatus(SERVICE_START_PENDING);
  // Cleared after the start-pending report so that later reports carry no stale exit code,
  // checkpoint or wait hint.
  m_status.dwWin32ExitCode = 0;
  m_status.dwCheckPoint = 0;
  m_status.dwWaitHint = 0;

  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const bool comInitialized = SUCCEEDED(com);
  // RPC_E_CHANGED_MODE means the thread already had COM in another mode. That is accepted only
  // while Mscoree.dll is loaded, and then comInitialized stays false, so this method never calls
  // CoUninitialize for it.
  if (!comInitialized && !(com == RPC_E_CHANGED_MODE && GetModuleHandleW(L"Mscoree.dll")))
    return fail(static_cast<DWORD>(com));

  this->m_bDelayShutdown = false;
  // Read before the lock. Only a NoButtonPoll value equal to kNoButtonPollValue stops the poll
  // scanner from being made.
  const bool noButtonPoll = ReadNoButtonPoll();
  {
    // m_csPollScanner guards m_pPollScanner and m_hDevicePresent against OnDeviceEvent, which the
    // service manager calls on another thread.
    CComCritSecLock lock(m_csPollScanner);
    m_pPollScanner = nullptr;
    CreateDevicePresentEvent();
    const bool present = IsDevicePresent() != FALSE;
    // An event some client still held open outlives the service that made
    // it and keeps that one's state: it is set or reset for the device now.
    if (m_hDevicePresent) present ? SetEvent(m_hDevicePresent) : ResetEvent(m_hDevicePresent);
    if (!noButtonPoll) {
      m_pPollScanner =
          new CQRNHALScanner(this, m_strSymbolicName, m_strDriverFileName, m_strFirmwareUpdater, true);
      m_pPollScanner->SetFriendlyName(m_strFriendlyName);
      // The device was already there, so no arrival notification will come for it; the scanner is
      // told as if one had.
      if (present) m_pPollScanner->SessionStateChanged(DBT_DEVICEARRIVAL);
    }
  }

  // Run blocks until the message loop ends. Its result becomes the exit code reported with
  // SERVICE_STOPPED below.
  m_status.dwWin32ExitCode = static_cast<DWORD>(Run(SW_HIDE));
  ReleaseAllScanners();
  // Only this thread's own successful CoInitializeEx is balanced, and only when running as a
  // service.
  if (this->m_bService && comInitialized) CoUninitialize();
  if (m_hDevNotify) UnregisterDeviceNotification(m_hDevNotify);
  m_hDevNotify = nullptr;

  {
    CComCritSecLock lock(m_csPollScanner);
    if (m_pPollScanner) {
      // The scanner is given 0 before its duplex events close and it is deleted. Holding the lock
      // keeps OnDeviceEvent away from the event handle while it is closed.
      m_pPollScanner->SessionStateChanged(0);
      m_pPollScanner->CloseDuplexEvents();
      delete m_pPollScanner;
      m_pPollScanner = nullptr;
    }
    if (m_hDevicePresent) CloseHandle(m_hDevicePresent);
    m_hDevicePresent = nullptr;
  }
  // Reported last: after SERVICE_STOPPED the service manager may end the process, so every handle
  // is released first.
  SetServiceStatus(SERVICE_STOPPED);
}

BOOL CQRNHALFV2650ServiceModule::RegisterHandlers() {
  CCallTrace trace(this, L"CQRNHALServiceModuleT::RegisterHandlers");
  // Cleared first, so that the fail lambda in ServiceMain only unregisters a notification made by
  // this call.
  m_hDevNotify = nullptr;
  m_status.dwControlsAccepted = kAcceptedControls;
  // The failure's code outlives the event-log entry.
  auto refuse = [this](const wchar_t* text) {
    const DWORD error = GetLastError();
    LogEvent(L"%s", text);
    SetLastError(error);
    return FALSE;
  };
  auto registerHandler = Lookup<RegisterHandlerProc>(L"ADVAPI32.DLL", "RegisterServiceCtrlHandlerExW");
  // _HandlerEx receives every control for m_szServiceName. Without it the service cannot report
  // status, and ServiceMain returns without reporting.
  m_hServiceStatus = registerHandler ? registerHandler(m_szServiceName, &_HandlerEx, nullptr) : nullptr;
  if (!m_hServiceStatus) {
    return refuse(L"HandlerEx is not installed");
  }
  // Installed as a service too, so that a logoff control reaches ConsoleHandlerRoutine and is
  // swallowed there.
  if (!SetConsoleCtrlHandler(&_ConsoleHandlerRoutine, TRUE)) {
    return refuse(L"ConsoleCtrlHandler is not installed");
  }
  // Asks for arrivals and removals of image-class interfaces. They are delivered to the service
  // handle as SERVICE_CONTROL_DEVICEEVENT, which HandlerEx passes to OnDeviceEvent. This needs
  // m_hServiceStatus, so the handler must be registered first.
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kImageClass;
  m_hDevNotify = RegisterDeviceNotification(m_hServiceStatus, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  if (!m_hDevNotify) {
    return refuse(L"DeviceNotificationHandler is not installed");
  }
  return TRUE;
}

HDEVNOTIFY CQRNHALFV2650ServiceModule::RegisterDeviceNotification(HANDLE hRecipient,
                                                                  LPVOID pNotificationFilter, DWORD dwFlags) {
  // Uses user32.dll only if it is already loaded; otherwise it returns nullptr, which
  // RegisterHandlers reports as a failure.
  auto proc = Lookup<RegisterNotificationProc>(L"user32.dll", "RegisterDeviceNotificationW");
  return proc ? proc(hRecipient, pNotificationFilter, dwFlags) : nullptr;
}

BOOL CQRNHALFV2650ServiceModule::UnregisterDeviceNotification(HDEVNOTIFY hNotification) {
  // Returns FALSE when user32.dll is not loaded. Callers in this file ignore the result.
  auto proc = Lookup<UnregisterNotificationProc>(L"user32.dll", "UnregisterDeviceNotification");
  return proc ? proc(hNotification) : FALSE;
}

// ---- Controls -------------------------------------------------------------------------

DWORD CQRNHALFV2650ServiceModule::HandlerEx(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID) {
  DWORD result = NO_ERROR;
  CCallTrace trace(this, L"CQRNHALServiceModuleT::HandlerEx", &result,
                   L"DWORD dwControl = 0x%08X, DWORD dwEventType = 0x%08X", dwControl, dwEventType);
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
      OnStopControl();
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_POWEREVENT:
      break;
    case SERVICE_CONTROL_INTERROGATE:
      // Resends the current state unchanged.
      SetServiceStatus(m_status.dwCurrentState);
      break;
    // Unlike a stop, a shutdown only sets the flag and signals the stop event. It makes no
    // stop-pending report, posts no WM_QUIT and sends no notice to the LLDs.
    case SERVICE_CONTROL_SHUTDOWN:
      m_bStopping = true;
      SetEvent(m_hStopEvent);
      break;
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      // These controls are refused; pause, continue and power events are accepted and ignored.
      result = ERROR_CALL_NOT_IMPLEMENTED;
      break;
    case SERVICE_CONTROL_DEVICEEVENT:
      OnDeviceEvent(dwEventType, lpEventData);
      break;
    case SERVICE_CONTROL_SESSIONCHANGE:
      OnSessionChange(dwEventType);
      break;
    default:
      LogEvent(L"Bad service request");
      result = ERROR_CALL_NOT_IMPLEMENTED;
      break;
  }
  return result;
}

void CQRNHALFV2650ServiceModule::OnStopControl() {
  m_bStopping = true;  // a lock wait on the loop's thread ends
  NotifyAllLLDs(0);
  SetServiceStatus(SERVICE_STOP_PENDING);
  // m_dwMessageLoopThread is 0 until RunMessageLoop starts, and then only the stop event ends the
  // loop. A posted WM_QUIT is seen by PeekMessageW even when other input is queued.
  if (const DWORD loop = m_dwMessageLoopThread) PostThreadMessageW(loop, WM_QUIT, 0, 0);
  SetEvent(m_hStopEvent);
}

void CQRNHALFV2650ServiceModule::OnDeviceEvent(DWORD dwEventType, const void* pEventData) {
  // Other device events, such as a query to remove, are ignored.
  if (dwEventType != DBT_DEVICEARRIVAL && dwEventType != DBT_DEVICEREMOVECOMPLETE) return;
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(pEventData);
  constexpr DWORD kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  // The size check keeps dbcc_classguid inside the record before it is read.
  if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE || header->dbch_size < kNameOffset)
    return;
  const auto* data = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(pEventData);
  if (data->dbcc_classguid != kImageClass) return;
  // The name ends at its terminator or at the end of the record.
  const std::size_t room = (header->dbch_size - kNameOffset) / sizeof(wchar_t);
  // Example: with dbch_size = kNameOffset + 40 and a 4-byte wchar_t, room is 10 characters, and
  // wcsnlen stops there if no null comes first.
  const std::wstring name(data->dbcc_name, wcsnlen(data->dbcc_name, room));
  // Interfaces of other devices of the image class are ignored.
  if (!EqualNoCase(name, m_strSymbolicName)) return;

  {
    // This is the same lock ServiceMain holds while it closes the handle, so the handle is never
    // set after CloseHandle.
    CComCritSecLock lock(m_csPollScanner);
    if (m_hDevicePresent) {
      if (dwEventType == DBT_DEVICEARRIVAL)
        SetEvent(m_hDevicePresent);
      else
        ResetEvent(m_hDevicePresent);
    }
  }
  // LLDs get the DBT code itself: arrival or removal-complete.
  NotifyAllLLDs(dwEventType);
}

void CQRNHALFV2650ServiceModule::OnSessionChange(DWORD dwEventType) {
  const wchar_t* name = SessionEventName(dwEventType);
  if (!name) return;
  // Remote connects and disconnects are only logged; the other six named codes also go to every
  // LLD.
  if (dwEventType != WTS_REMOTE_CONNECT && dwEventType != WTS_REMOTE_DISCONNECT) NotifyAllLLDs(dwEventType);
  LogEvent(L"%s", name);
}

BOOL CQRNHALFV2650ServiceModule::ConsoleHandlerRoutine(DWORD dwCtrlType) {
  CCallTrace trace(this, L"CQRNHALServiceModuleT::ConsoleHandlerRoutine", L"DWORD dwCtrlType = 0x%08X",
                   dwCtrlType);
  LogEvent(L"ConsoleHandlerRoutine dwCtrlType:%08X", dwCtrlType);
  // FALSE passes every other control on to the next handler in the process's chain.
  if (dwCtrlType != CTRL_LOGOFF_EVENT) return FALSE;
  LogEvent(L"CTRL_LOGOFF_EVENT");  // a user's logoff does not end the service
  return TRUE;
}

BOOL WINAPI CQRNHALFV2650ServiceModule::_ConsoleHandlerRoutine(DWORD dwCtrlType) {
  // SetConsoleCtrlHandler takes no context, so this static entry reaches the object through the
  // module global _pAtlModule.
  return static_cast<CQRNHALFV2650ServiceModule*>(_pAtlModule)->ConsoleHandlerRoutine(dwCtrlType);
}

// ---- The device ---------------------------------------------------------------------------

void CQRNHALFV2650ServiceModule::CreateDevicePresentEvent() {
  CCallTrace trace(this, L"CQRNHALServiceModuleT::CreateDevicePresentEvent");
  const std::wstring name = lld::DevicePresentEventName(m_strSymbolicName);
  // Without a name no event is made; ServiceMain and OnDeviceEvent check the handle before each
  // set or reset.
  if (name.empty()) return;
  // The service's account and the administrators only: no one else may
  // open it, so no one else can set or reset it.
  std::vector<BYTE> descriptor;
  if (!BuildServiceDescriptor(
          {{ProcessUserSid(), EVENT_ALL_ACCESS}, {fvp::SidFromString(L"S-1-5-32-544"), EVENT_ALL_ACCESS}},
          false, &descriptor))
    return;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.data(), FALSE};
  // Manual reset, so the event stays signaled for waiters as long as the device is present.
  m_hDevicePresent = CreateEventW(&attributes, TRUE, FALSE, name.c_str());
  if (!m_hDevicePresent && LogOn(LOG_ERROR))
    _LogFmtError(L"Failed to create the device-present event %s, GetLastError=0x%08X", name.c_str(),
                 GetLastError());
}

BOOL CQRNHALFV2650ServiceModule::IsDevicePresent() {
  BOOL present = FALSE;
  CCallTrace trace(this, L"CQRNHALServiceModuleT::IsDevicePresent");
  if (trace) trace->SetResultInt(&present);
  // DIGCF_PRESENT is not passed, so presence is decided by the devnode status at the match. A
  // failed call counts as no device.
  HDEVINFO set = SetupDiGetClassDevsW(&kImageClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE || !set) return present;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    WCHAR driver[kPropertyChars], hardwareIds[kPropertyChars];
    // A device whose driver or hardware ID property cannot be read into its 520-byte buffer is
    // skipped.
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DRIVER, nullptr,
                                           reinterpret_cast<PBYTE>(driver), sizeof driver, nullptr) ||
        !SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr,
                                           reinterpret_cast<PBYTE>(hardwareIds), sizeof hardwareIds, nullptr))
      continue;
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == static_cast<HKEY>(INVALID_HANDLE_VALUE) || !key) continue;
    WCHAR value[kPropertyChars] = {};
    DWORD type = 0;
    // 258 bytes are 129 characters, one fewer than the buffer holds, so value[129] keeps the null
    // it was initialized with.
    DWORD bytes = 2 * (kPropertyChars - 1);  // registry sizes count 2 bytes a character
    const LSTATUS read =
        RegQueryValueExW(key, L"SymbolicName", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;

    // The devnode's SymbolicName is first turned into the interface-path form before it is
    // compared with m_strSymbolicName.
    const std::wstring name = InterfacePathFromSymbolicName(std::wstring(value, wcsnlen(value, kPropertyChars)));
    if (!EqualNoCase(name, m_strSymbolicName)) continue;
    ULONG status = 0, problem = 0;
    // The first match decides. Its devnode must report DN_STARTED; a failed status query counts as
    // absent.
    present =
        CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) == CR_SUCCESS && (status & DN_STARTED);
    break;
  }
  // Reached on every path once the set was created, including when no device matched.
  SetupDiDestroyDeviceInfoList(set);
  return present;
}

bool CQRNHALFV2650ServiceModule::ReadNoButtonPoll() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\quendrale\\QRN", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD value = 0, type = 0, bytes = sizeof value;
  const LSTATUS read =
      RegQueryValueExW(key, L"NoButtonPoll", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
  RegCloseKey(key);
  // A missing key or value, another type, another size or another number all give false, and then
  // the poll scanner is made.
  return read == ERROR_SUCCESS && type == REG_DWORD && bytes == sizeof value && value == kNoButtonPollValue;
}

// ---- COM ----------------------------------------------------------------------------------

HRESULT CQRNHALFV2650ServiceModule::InitializeSecurity() {
  HRESULT hr = S_OK;
  CCallTrace trace(this, L"CQRNHALServiceModuleT::InitializeSecurity", &hr);
  // Local callers that are authenticated users, the system or administrators.
  constexpr ACCESS_MASK kRights = COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL;
  std::vector<BYTE> descriptor;
  HRESULT security = E_FAIL;
  // With primaryGroup true, the owner is the process user and the group is the token's primary
  // group.
  if (BuildServiceDescriptor({{fvp::SidFromString(L"S-1-5-11"), kRights},
                              {fvp::SidFromString(L"S-1-5-18"), kRights},
                              {fvp::SidFromString(L"S-1-5-32-544"), kRights}},
                             true, &descriptor))
    security = CoInitializeSecurity(descriptor.data(), -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(security) && LogOn(LOG_ERROR)) _LogFmtError(L"CoInitializeSecurity failed: 0x%08X", security);
  // hr stays S_OK; a failed CoInitializeSecurity is only logged.
  return hr;
}

void CQRNHALFV2650ServiceModule::RunMessageLoop() {
  CCallTrace trace(this, L"CQRNHALServiceModuleT::RunMessageLoop");
  // OnStopControl reads this value to post WM_QUIT to this thread.
  m_dwMessageLoopThread = GetCurrentThreadId();
  MSG msg;
  for (;;) {
    // Retried on each pass until a non-empty friendly name is read, then handed to the poll
    // scanner if there is one.
    if (m_strFriendlyName.empty() && SUCCEEDED(ReadDeviceKeyString(L"FriendlyName", m_strFriendlyName)) &&
        m_pPollScanner)
      m_pPollScanner->SetFriendlyName(m_strFriendlyName);
    // At most one message is handled per pass. WM_QUIT is dispatched first, then ends the loop.
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&msg);
      if (msg.message == WM_QUIT) break;
    }
    // Queued input counts, not only new input: calls that came together
    // are served one a pass without a wait between them.
    const DWORD wait =
        MsgWaitForMultipleObjectsEx(1, &m_hStopEvent, kIdleCheckMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    // WAIT_OBJECT_0 is the stop event. Any other result, including input or a failed wait, starts
    // another pass.
    if (wait == WAIT_OBJECT_0) break;
    if (wait == WAIT_TIMEOUT) PurgeDeadClients();
  }
}
