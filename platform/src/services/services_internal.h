// Between the controller half of the service manager (records, start,
// controls: manager.cpp, control.cpp) and the service half (dispatcher,
// status, device notifications: dispatcher.cpp), and the event log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/services.h"

struct sockaddr_un;

namespace fvp::services {

// ---- Names and places -----------------------------------------------------------

// Bytes of `text` (UTF-8) outside [A-Za-z0-9._-] as %XX; an escape longer
// than a file name may be is cut and given a hash of the whole.
std::string BoundedFileName(std::string_view text);

constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";

// "<root>/services/<escaped folded name>", created with its parents.
std::string RuntimeFolder(std::wstring_view serviceName);

// Environment of a process started as a service: its name, and the socket
// on which StartServiceW waits for its dispatcher.
constexpr char kServiceNameVariable[] = "FV2650_SERVICE_NAME";
constexpr char kStartSocketVariable[] = "FV2650_SERVICE_START";

// A Unix socket address for `path`; a path too long for sun_path is reached
// through /proc/self/fd/<folder descriptor> (`folderFd` receives it, -1
// when not needed; the caller closes it after bind/connect).
bool SocketAddress(const std::string& path, struct sockaddr_un* address, int* folderFd);

// ---- Status file ----------------------------------------------------------------

bool WriteStatusFile(const std::string& folder, const SERVICE_STATUS_PROCESS& status);
// The status as a controller sees it: START_PENDING while a start is in
// progress and its process has not reported yet; else the file's, unless
// the process that wrote it no longer holds the folder's lock (then
// stopped, exit code ERROR_PROCESS_ABORTED); no file: stopped. `live`
// tells whether a service process holds the lock (it holds it until it
// ends, also after it reported SERVICE_STOPPED).
SERVICE_STATUS_PROCESS ReadStatus(const std::string& folder, bool* live = nullptr);
// True while some process holds the folder's lock (the service's user's
// and root's alone, mode 0600: no other user can take or hold it). Another
// user, who cannot open it, tells a live service by the status's process.
bool LockHeld(const std::string& folder);
// True while a start is in progress: from the decision to start a process
// until its dispatcher answered or the start failed. The starter names
// itself in "starting" (pid and start time, readable by every user, no
// lock anyone could take); a starter that died no longer counts.
bool StartInProgress(const std::string& folder);
bool WriteStarter(const std::string& folder);
void ClearStarter(const std::string& folder);
// When process `pid` started (clock ticks after boot), 0 when unknown.
std::uint64_t ProcessStartTime(DWORD pid);

// ---- Handles and records ---------------------------------------------------------

class ManagerObject : public KernelObject {
 public:
  explicit ManagerObject(bool admin) : m_admin(admin) {}
  const char* KindName() const override { return "service manager"; }
  bool Admin() const { return m_admin; }

 private:
  bool m_admin;  // may write service records
};

class ServiceObject : public KernelObject {
 public:
  explicit ServiceObject(std::wstring name) : m_name(std::move(name)) {}
  const char* KindName() const override { return "service"; }
  const std::wstring& Name() const { return m_name; }  // as the record has it

 private:
  std::wstring m_name;
};

// The service behind a handle granting `required`; null with the last error
// set (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED).
std::shared_ptr<ServiceObject> LookupService(SC_HANDLE handle, DWORD required);

// The record's key, opened with `access`; null when there is no record.
HKEY OpenRecordKey(std::wstring_view serviceName, REGSAM access, DWORD* error);
std::optional<std::wstring> ReadString(HKEY key, const wchar_t* value, bool expand = false);
std::optional<DWORD> ReadDword(HKEY key, const wchar_t* value);
// Whether `account` names LocalSystem, the one account a service can run
// as here (empty: the default, LocalSystem).
bool IsLocalSystem(std::wstring_view account);

// Removes the record of a stopped service that is marked for delete; true
// when it removed it.
bool SweepIfDeleted(std::wstring_view serviceName);

// ---- Control wire ----------------------------------------------------------------
// One request and one reply per connection, each one SOCK_SEQPACKET message.

constexpr std::uint32_t kRequestMagic = 0x43535646;  // "FVSC"
constexpr std::uint32_t kReplyMagic = 0x52535646;    // "FVSR"
constexpr std::uint32_t kHelloMagic = 0x48535646;    // "FVSH"
constexpr std::size_t kMaxEventData = 64 * 1024;
constexpr std::size_t kMaxPath = 32 * 1024;
constexpr std::size_t kMaxArguments = 256 * 1024;

struct ControlRequest {
  DWORD control = 0;
  DWORD eventType = 0;
  std::vector<BYTE> data;
  std::wstring devicePath;
};

std::vector<BYTE> EncodeRequest(const ControlRequest& request);
// Nothing when the message is not a well-formed request.
std::optional<ControlRequest> DecodeRequest(const BYTE* bytes, std::size_t size);

// The SERVICE_ACCEPT_* bit a control needs, 0 when it needs none.
DWORD AcceptBitFor(DWORD control);

}  // namespace fvp::services
