// The service manager: service records, starting and controlling service
// processes, and the service side (control dispatcher, handler, status),
// without a resident daemon. Also the device notifications a service asks
// for with its status handle.
//
// Contract:
// - Records live where Windows keeps them, in the machine hive under
//   "SYSTEM\CurrentControlSet\Services\<name>": ImagePath (REG_EXPAND_SZ),
//   Type, Start, ErrorControl (REG_DWORD), ObjectName, DisplayName (REG_SZ),
//   DependOnService (REG_MULTI_SZ, only when given), Description (REG_SZ,
//   ChangeServiceConfig2W) and DeleteFlag (REG_DWORD 1 while marked for
//   delete). Only the hive's writers (its owner and root) create, change or
//   delete records, start services and stop them: OpenSCManagerW asking for
//   SC_MANAGER_CREATE_SERVICE, and OpenServiceW asking for a right beyond
//   query, interrogate and user controls, fail with ERROR_ACCESS_DENIED for
//   anyone else. Names compare ignoring case; a name with "/" or "\" is
//   ERROR_INVALID_NAME. Dependencies are recorded, not started. Only
//   SERVICE_WIN32_OWN_PROCESS services are supported (else
//   ERROR_INVALID_PARAMETER).
// - Runtime state is "<root>/services/<escaped folded name>/": "status"
//   (the last SERVICE_STATUS_PROCESS, replaced whole, readable by
//   everyone), "lock" (held by the service process from its dispatcher's
//   connection to its exit, so a crash is seen at once; mode 0600, so no
//   other user can take it: they tell a live service by the status's
//   process and its start time) and "control.sock" (the socket the service
//   process serves, usable only by the service's user and root), and
//   "starting" (StartServiceW's pid and start time, readable by everyone,
//   from its decision to start a process until that process connected or
//   the start failed; a starter that died no longer counts). No file a
//   start, a stop or a query waits on can be locked by another user, and
//   every wait is bounded. An image whose program or any folder above it
//   another user could have changed is not run (ERROR_ACCESS_DENIED, and
//   the reason in the event log under "Service Control Manager", event
//   7000); the service leads a process group of its own, and a start that
//   fails ends the whole group.
//   A status whose process no longer holds the lock reads as
//   SERVICE_STOPPED with dwWin32ExitCode ERROR_PROCESS_ABORTED; during a
//   start, until the new process reports, the service reads
//   SERVICE_START_PENDING whatever the last process left.
// - StartServiceW runs ImagePath (split by the Windows rules, no shell,
//   environment inherited) and returns once the process's
//   StartServiceCtrlDispatcherW has connected back and started the service
//   thread: the service reads SERVICE_START_PENDING. ServiceMain gets the
//   service name then lpServiceArgVectors as its arguments. A process that
//   ends before it connects: ERROR_PROCESS_ABORTED; one that does not
//   connect in 30 s: ERROR_SERVICE_REQUEST_TIMEOUT. Running already:
//   ERROR_SERVICE_ALREADY_RUNNING; Start = SERVICE_DISABLED:
//   ERROR_SERVICE_DISABLED; marked for delete:
//   ERROR_SERVICE_MARKED_FOR_DELETE. Concurrent starts start one process.
//   A service has one process at a time: a start waits for the last one,
//   which reported SERVICE_STOPPED but has not ended yet, as long as it
//   would wait for a connection (ERROR_SERVICE_REQUEST_TIMEOUT after that).
// - StartServiceCtrlDispatcherW in a process not started by StartServiceW
//   fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063). In a
//   service process it runs the table's first entry's ServiceMain on a
//   thread of its own and serves controls on the calling thread (the main
//   thread, as on Windows): every control reaches the handler there, one
//   at a time. It returns TRUE once the service reported SERVICE_STOPPED.
//   ServiceMain returning does not stop the service (as on Windows).
// - ControlService sends SERVICE_CONTROL_STOP, PAUSE, CONTINUE,
//   INTERROGATE, PARAMCHANGE, the NETBIND controls and user controls
//   (128-255); any other code is ERROR_INVALID_PARAMETER. Checks, in
//   order: the handle's right for the control (ERROR_ACCESS_DENIED); not
//   running: ERROR_SERVICE_NOT_ACTIVE; start or stop pending:
//   ERROR_SERVICE_CANNOT_ACCEPT_CTRL; a standard control the service does
//   not accept (dwControlsAccepted): ERROR_INVALID_SERVICE_CONTROL. The
//   handler's result is the call's: 0 gives TRUE, anything else FALSE with
//   that code as last error. A handler that does not return in 30 s:
//   ERROR_SERVICE_REQUEST_TIMEOUT. lpServiceStatus gets the status after
//   the control, also when the service is not running or refuses it.
// - fvp::SendServiceControl also sends the controls only the system sends
//   (SHUTDOWN, DEVICEEVENT, POWEREVENT, SESSIONCHANGE,
//   HARDWAREPROFILECHANGE) with their event type and data, for tools and
//   tests; each needs its SERVICE_ACCEPT_* bit, and a device event reaches
//   only a service registered for the interface class of its path.
// - DeleteService removes a stopped service's record at once; a running
//   one is marked and its record removed when it stops (crash included:
//   the next manager call that sees it stopped removes it).
// - RegisterDeviceNotificationW takes only DEVICE_NOTIFY_SERVICE_HANDLE
//   with a DEV_BROADCAST_DEVICEINTERFACE_W filter (else
//   ERROR_INVALID_PARAMETER; a status handle that is not ours:
//   ERROR_INVALID_HANDLE). Each arrival and removal of an interface of the
//   filter's class in the device table (devtable.h) then reaches the
//   handler as SERVICE_CONTROL_DEVICEEVENT with DBT_DEVICEARRIVAL or
//   DBT_DEVICEREMOVECOMPLETE and a DEV_BROADCAST_DEVICEINTERFACE_W whose
//   dbcc_name is the interface path, on the dispatcher thread. Devices
//   present at registration are not reported.
// - Handles: SC_HANDLE, SERVICE_STATUS_HANDLE and HDEVNOTIFY are handles
//   of the process's table of their own kinds; a handle of another kind or
//   a closed one is ERROR_INVALID_HANDLE.
//
// Divisions: access rights; types, start types, error control; states,
// accepted controls, controls; status; configuration: ChangeServiceConfig2W;
// service side; device notifications; controller calls; service calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devnotify.h"
#include "platform/errors.h"
#include "platform/handle.h"  // DELETE and the other standard rights
#include "platform/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
using HDEVNOTIFY = PVOID;

// ---- Access rights ----------------------------------------------------------
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// ---- Types, start types, error control --------------------------------------
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// ---- States, accepted controls, controls ------------------------------------
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x0001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x0002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x0004;
constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x0008;
constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x0010;
constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x0020;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x0040;
constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x0080;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 8;
constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 9;
constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 10;
constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;

// Session-change event types (SERVICE_CONTROL_SESSIONCHANGE).
constexpr DWORD WTS_CONSOLE_CONNECT = 1;
constexpr DWORD WTS_CONSOLE_DISCONNECT = 2;
constexpr DWORD WTS_REMOTE_CONNECT = 3;
constexpr DWORD WTS_REMOTE_DISCONNECT = 4;
constexpr DWORD WTS_SESSION_LOGON = 5;
constexpr DWORD WTS_SESSION_LOGOFF = 6;
constexpr DWORD WTS_SESSION_LOCK = 7;
constexpr DWORD WTS_SESSION_UNLOCK = 8;

struct WTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
};
using PWTSSESSION_NOTIFICATION = WTSSESSION_NOTIFICATION*;

// ---- Status -----------------------------------------------------------------
struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;
static_assert(sizeof(SERVICE_STATUS) == 28 && sizeof(SERVICE_STATUS_PROCESS) == 36);

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

// ---- Configuration: ChangeServiceConfig2W ----------------------------------
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;  // null leaves the description; "" deletes it
};

// ---- Service side -----------------------------------------------------------
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData,
                                        LPVOID lpContext);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYW = SERVICE_TABLE_ENTRYW*;

// ---- Device notifications ---------------------------------------------------
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x00000001;

// ---- Controller calls ---------------------------------------------------------
// lpMachineName must be null or empty and lpDatabaseName null or
// "ServicesActive" (else ERROR_INVALID_PARAMETER / ERROR_DATABASE_DOES_NOT_EXIST).
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
// lpBinaryPathName: the image and its arguments, as a command line.
// lpDependencies: names each terminated, the list ended by an empty one.
// lpServiceStartName null is "LocalSystem"; the password is not kept. A
// service runs as the user who starts it (root for the machine), so the
// only account it can be given is LocalSystem (also ".\LocalSystem" or
// "NT AUTHORITY\SYSTEM"); any other is refused with
// ERROR_INVALID_SERVICE_ACCOUNT rather than recorded and not honoured, and
// a record naming one fails StartServiceW with ERROR_SERVICE_LOGON_FAILED.
// An existing name: ERROR_SERVICE_EXISTS; an existing display name:
// ERROR_DUPLICATE_SERVICE_NAME.
SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                         LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                         LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword);
// No record: ERROR_SERVICE_DOES_NOT_EXIST.
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
// InfoLevel SC_STATUS_PROCESS_INFO; cbBufSize below 36:
// ERROR_INSUFFICIENT_BUFFER with *pcbBytesNeeded = 36.
BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded);
// Marked already: ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE hService);
// dwInfoLevel SERVICE_CONFIG_DESCRIPTION only (else ERROR_INVALID_LEVEL).
BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);

// ---- Service calls --------------------------------------------------------------
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
// Only inside a service process (else ERROR_SERVICE_DOES_NOT_EXIST); the
// name is not checked for an own-process service, as on Windows. A second
// call replaces the handler and returns the same handle.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext);
// A state outside 1..7: ERROR_INVALID_DATA. From any thread.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
// Returns once no event of the registration can reach the handler any more
// (unless called from the handler itself, which is allowed).
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);

namespace fvp {

// A service record as stored, for tools.
struct ServiceRecord {
  std::wstring name;  // as created
  std::wstring displayName;
  std::wstring imagePath;
  std::wstring objectName;
  std::wstring description;
  std::vector<std::wstring> dependencies;
  DWORD type = 0;
  DWORD startType = 0;
  DWORD errorControl = 0;
  bool markedForDelete = false;
};

// Every service record, in creation order (stopped services marked for
// delete are removed first).
std::vector<ServiceRecord> ListServices();
// The record of `name`, or nothing.
std::optional<ServiceRecord> ReadServiceRecord(std::wstring_view name);

// Sends any control with its event type and data (ControlService's checks
// and result rules, without its list of allowed codes): the handler gets
// `data` as its lpEventData, copied. For SERVICE_CONTROL_DEVICEEVENT pass
// the interface path as `devicePath` (data is then built as a
// DEV_BROADCAST_DEVICEINTERFACE_W); for SERVICE_CONTROL_SESSIONCHANGE a
// WTSSESSION_NOTIFICATION as data. A control ControlService sends needs
// the same right as there, the others SERVICE_USER_DEFINED_CONTROL.
// Returns a Win32 code; `status` gets the status after the control when
// it is not null.
DWORD SendServiceControl(SC_HANDLE hService, DWORD control, DWORD eventType, const void* data, DWORD dataSize,
                         std::wstring_view devicePath = {}, SERVICE_STATUS* status = nullptr);

// What root may run: 0 when the program file `path` (absolute; a regular
// file) and every folder above it, by its own path and by the path its
// links lead to, are owned by root or the machine's owner and writable by
// no one else (a sticky folder above, as /tmp, may be shared). Else
// ERROR_ACCESS_DENIED with the first place another user could change in
// `why` ("<path>: owned by uid N, ...") and as the last Linux cause.
// `alsoUid` (not 0) is trusted too: the user a program will run as.
unsigned CheckTrustedProgram(const std::string& path, std::string* why = nullptr, unsigned alsoUid = 0);
// The same for a folder that is to hold such programs (the folder itself
// may not be sticky or shared).
unsigned CheckTrustedFolderPath(const std::string& path, std::string* why = nullptr);

}  // namespace fvp
