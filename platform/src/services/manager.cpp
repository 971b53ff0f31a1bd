// Service records in the machine hive and the manager's handles.
//
// Divisions: rights; service records in the registry; the calls; records for
// the tools.
#include <memory>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "registry/fold.h"
#include "services/services_internal.h"

namespace fvp::services {
namespace {

// ---- Rights ---------------------------------------------------------------------------
// Rights every user has on a service (query, interrogate, user controls);
// the rest changes the service and is the hive writers'.
constexpr DWORD kEveryoneServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                         SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                         SERVICE_USER_DEFINED_CONTROL | READ_CONTROL | SYNCHRONIZE;
// Rights a caller gets from a manager handle without write access to the services key;
// OpenSCManagerW refuses any request with a bit outside this set. SC_MANAGER_CONNECT is included
// because every manager handle carries it.
constexpr DWORD kEveryoneManagerRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;

// Generic rights as the manager maps them.
DWORD MapManagerRights(DWORD access) {
  // Each tested generic bit adds its own set of specific rights. The final mask clears the top
  // four bits, where GENERIC_ALL and the other tested bits sit. For example, 0x80000000 |
  // SC_MANAGER_CONNECT gains enumerate, query-lock-status and READ_CONTROL, then loses 0x80000000,
  // so the result holds only specific and standard rights.
  if (access & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
  if (access & 0x80000000u) access |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
  if (access & 0x40000000u) access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
  if (access & 0x20000000u) access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
  return access & 0x0FFFFFFFu;
}

// Follows the same scheme as MapManagerRights, with service rights: each generic bit is widened
// and then masked away. The result is what OpenServiceW compares with kEveryoneServiceRights and
// what the new handle is granted.
DWORD MapServiceRights(DWORD access) {
  if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  if (access & 0x80000000u)
    access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS |
              READ_CONTROL;
  if (access & 0x40000000u) access |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
  if (access & 0x20000000u)
    access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
  return access & 0x0FFFFFFFu;
}

// Returns null both when the handle is no manager handle and when it lacks `required`.
std::shared_ptr<ManagerObject> LookupManager(SC_HANDLE handle, DWORD required) {
  auto manager = LookupHandleAs<ManagerObject>(handle);
  if (manager && !CheckAccess(handle, required)) return nullptr;
  return manager;
}

// ---- Service records in the registry --------------------------------------------------
bool ValidName(LPCWSTR name) {
  // A name is rejected when it is null, empty, over 256 characters, or contains either slash. For
  // example, "a/b" fails and a 257-character name fails.
  if (!name || !*name) return false;
  const std::wstring_view text(name);
  return text.size() <= 256 && text.find_first_of(L"/\\") == std::wstring_view::npos;
}

// The name as the record's key has it (key paths keep the caller's case).
std::wstring StoredName(HKEY /*key*/, std::wstring_view name) {
  // The `key` argument is ignored. The services key is scanned and the first subkey whose folded
  // name equals the folded `name` supplies the stored spelling. If the key cannot be opened or
  // nothing matches, the caller's spelling comes back unchanged.
  const std::string folded = registry::FoldName(name);
  HKEY services = nullptr;
  std::wstring stored(name);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) return stored;
  for (DWORD i = 0;; ++i) {
    wchar_t text[300];
    DWORD length = 300;
    if (RegEnumKeyExW(services, i, text, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (registry::FoldName(std::wstring_view(text, length)) == folded) {
      stored.assign(text, length);
      break;
    }
  }
  RegCloseKey(services);
  return stored;
}

std::vector<std::wstring> ReadMultiString(HKEY key, const wchar_t* value) {
  DWORD type = 0, size = 0;
  std::vector<std::wstring> result;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
    return result;
  // `size` is in bytes. Rounding to characters and adding two zero-filled slots means the list
  // always ends in nulls, even if the stored value lacks its terminators.
  std::vector<wchar_t> buffer(size / 2 + 2, L'\0');
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
    return result;
  // Each item is read up to its null, and the scan skips past that null. An empty item, meaning
  // two nulls in a row, ends the list. For example, "a\0b\0\0" yields {"a", "b"} and stops at
  // index 4.
  for (std::size_t i = 0; i < buffer.size() && buffer[i];) {
    std::wstring item(&buffer[i]);
    i += item.size() + 1;
    result.push_back(std::move(item));
  }
  return result;
}

LSTATUS WriteString(HKEY key, const wchar_t* value, std::wstring_view text, DWORD type = REG_SZ) {
  // The copy provides a terminating null. The byte count below includes it, so "abc" is written as
  // 8 bytes.
  const std::wstring copy(text);
  return RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(copy.c_str()),
                        static_cast<DWORD>((copy.size() + 1) * 2));
}

LSTATUS WriteDword(HKEY key, const wchar_t* value, DWORD data) {
  return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

ServiceRecord RecordFromKey(HKEY key, std::wstring_view name) {
  ServiceRecord record;
  // The name comes from the services key's own spelling, not the caller's. Values that are missing
  // or of the wrong type become empty strings or 0.
  record.name = StoredName(key, name);
  record.displayName = ReadString(key, L"DisplayName").value_or(L"");
  record.imagePath = ReadString(key, L"ImagePath").value_or(L"");
  record.objectName = ReadString(key, L"ObjectName").value_or(L"");
  record.description = ReadString(key, L"Description").value_or(L"");
  record.dependencies = ReadMultiString(key, L"DependOnService");
  record.type = ReadDword(key, L"Type").value_or(0);
  record.startType = ReadDword(key, L"Start").value_or(0);
  record.errorControl = ReadDword(key, L"ErrorControl").value_or(0);
  record.markedForDelete = ReadDword(key, L"DeleteFlag").value_or(0) != 0;
  return record;
}

// Names of every subkey of the services key, in creation order.
std::vector<std::wstring> RecordNames() {
  // If the services key cannot be opened, the list is empty.
  std::vector<std::wstring> names;
  HKEY services = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[300];
    DWORD length = 300;
    if (RegEnumKeyExW(services, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  RegCloseKey(services);
  return names;
}

}  // namespace

std::shared_ptr<ServiceObject> LookupService(SC_HANDLE handle, DWORD required) {
  // Returns null both when the handle is no service handle and when it lacks `required`.
  auto service = LookupHandleAs<ServiceObject>(handle);
  if (service && !CheckAccess(handle, required)) return nullptr;
  return service;
}

HKEY OpenRecordKey(std::wstring_view serviceName, REGSAM access, DWORD* error) {
  const std::wstring path = std::wstring(kServicesKey) + L"\\" + std::wstring(serviceName);
  HKEY key = nullptr;
  // The path is built from the caller's spelling of the name. On success `*error` receives
  // ERROR_SUCCESS. A missing key is reported as ERROR_SERVICE_DOES_NOT_EXIST, and any other
  // failure passes through unchanged.
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
  *error = status == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(status);
  return status == ERROR_SUCCESS ? key : nullptr;
}

std::optional<std::wstring> ReadString(HKEY key, const wchar_t* value, bool expand) {
  // Expanded, a REG_EXPAND_SZ reads as REG_SZ.
  const DWORD flags = expand ? RRF_RT_REG_SZ : RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  // The first call only measures the value in bytes. The zero-filled buffer of size/2 + 1
  // characters leaves room for a null, and the string is taken up to its first null.
  if (RegGetValueW(key, nullptr, value, flags, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::vector<wchar_t> buffer(size / 2 + 1, L'\0');
  if (RegGetValueW(key, nullptr, value, flags, nullptr, buffer.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buffer.data());
}

std::optional<DWORD> ReadDword(HKEY key, const wchar_t* value) {
  // Only a REG_DWORD is accepted; any other type, like a missing value, gives nothing.
  DWORD data = 0, size = sizeof data;
  if (RegGetValueW(key, nullptr, value, RRF_RT_REG_DWORD, nullptr, &data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return data;
}

bool IsLocalSystem(std::wstring_view account) {
  // The account matches when its folded form equals the folded form of one of the three spellings
  // listed below.
  if (account.empty()) return true;
  const std::string folded = fvp::registry::FoldName(std::wstring(account));
  for (const wchar_t* name : {L"LocalSystem", L".\\LocalSystem", L"NT AUTHORITY\\SYSTEM"})
    if (folded == fvp::registry::FoldName(name)) return true;
  return false;
}

bool SweepIfDeleted(std::wstring_view serviceName) {
  DWORD error = 0;
  HKEY key = OpenRecordKey(serviceName, KEY_READ, &error);
  if (!key) return false;
  // The flag and the stored spelling are read while the key is open. The runtime folder and the
  // subkey to delete are both found by the stored spelling, not the caller's.
  const bool marked = ReadDword(key, L"DeleteFlag").value_or(0) != 0;
  const std::wstring stored = StoredName(key, serviceName);
  RegCloseKey(key);
  if (!marked) return false;
  // Stopped is enough: a process that reported its stop may still be ending.
  if (ReadStatus(RuntimeFolder(stored)).dwCurrentState != SERVICE_STOPPED) return false;
  HKEY services = nullptr;
  // Deleting needs full access to the parent key. Without it the call returns false and the record
  // stays marked.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services) != ERROR_SUCCESS) return false;
  const bool removed = RegDeleteTreeW(services, stored.c_str()) == ERROR_SUCCESS;
  RegCloseKey(services);
  return removed;
}

}  // namespace fvp::services

using namespace fvp::services;

// ---- The calls ------------------------------------------------------------------------
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  // Only the local machine is served, and the only database accepted is ServicesActive, compared
  // folded; a null database name is accepted.
  if (lpMachineName && *lpMachineName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (lpDatabaseName && fvp::registry::FoldName(lpDatabaseName) != fvp::registry::FoldName(L"ServicesActive")) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  // Whoever may write the machine hive administers services.
  HKEY services = nullptr;
  // Opening the services key for writing, or creating it, decides admin status.
  // ERROR_ACCESS_DENIED is an expected result meaning a non-admin caller; any other failure ends
  // the call.
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                         nullptr, &services, nullptr);
  const bool admin = status == ERROR_SUCCESS;
  if (services) RegCloseKey(services);
  if (status != ERROR_SUCCESS && status != ERROR_ACCESS_DENIED) {
    SetLastError(static_cast<DWORD>(status));
    return nullptr;
  }
  // A caller without admin rights may only hold rights from kEveryoneManagerRights. For example, a
  // request for SC_MANAGER_CREATE_SERVICE is refused, while a generic read maps entirely inside
  // that set and succeeds.
  const DWORD access = MapManagerRights(dwDesiredAccess) | SC_MANAGER_CONNECT;
  if (!admin && (access & ~kEveryoneManagerRights)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  HANDLE handle = fvp::InsertHandle(std::make_shared<ManagerObject>(admin), access);
  return static_cast<SC_HANDLE>(handle);
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR /*lpLoadOrderGroup*/, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR /*lpPassword*/) {
  // Only admin managers ever reach past this check, because OpenSCManagerW refuses
  // SC_MANAGER_CREATE_SERVICE to anyone else.
  auto manager = LookupManager(hSCManager, SC_MANAGER_CREATE_SERVICE);
  if (!manager) return nullptr;
  if (!ValidName(lpServiceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Only own-process services are accepted, with or without the interactive bit. The start type
  // must lie between automatic and disabled, so boot and system start are refused. The error
  // control may be at most critical, a binary path is required, and tag ids are not supported.
  if ((dwServiceType & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS ||
      dwStartType < SERVICE_AUTO_START || dwStartType > SERVICE_DISABLED || dwErrorControl > SERVICE_ERROR_CRITICAL ||
      !lpBinaryPathName || !*lpBinaryPathName || lpdwTagId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (lpServiceStartName && !IsLocalSystem(lpServiceStartName)) {
    SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
    return nullptr;
  }
  // Sweeping first lets a stopped, marked service of the same name make way. A record that remains
  // afterwards either is still marked, because its process has not stopped, or is a live service.
  SweepIfDeleted(lpServiceName);
  {
    DWORD error = 0;
    if (HKEY existing = OpenRecordKey(lpServiceName, KEY_READ, &error)) {
      const bool marked = ReadDword(existing, L"DeleteFlag").value_or(0) != 0;
      RegCloseKey(existing);
      SetLastError(marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
      return nullptr;
    }
  }
  // The display name falls back to the service name. It must not equal, folded, any existing
  // record's name or display name.
  const std::wstring displayName = lpDisplayName && *lpDisplayName ? lpDisplayName : lpServiceName;
  for (const auto& other : fvp::ListServices()) {
    const std::string folded = fvp::registry::FoldName(displayName);
    if (fvp::registry::FoldName(other.name) == folded || fvp::registry::FoldName(other.displayName) == folded) {
      SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
      return nullptr;
    }
  }
  std::wstring dependencies;  // "a\0b\0" and the closing null
  if (lpDependencies) {
    // The caller's double-null list is copied item by item, each item followed by a null. The
    // write below includes the string's terminator as the closing null, so "a\0b\0\0" is stored as
    // "a\0b\0" plus that null.
    for (const wchar_t* p = lpDependencies; *p; p += wcslen(p) + 1) dependencies.append(p).push_back(L'\0');
  }

  const std::wstring path = std::wstring(kServicesKey) + L"\\" + lpServiceName;
  HKEY key = nullptr;
  LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    // All six writes run, in list order, whatever their outcome. `status` keeps the first failure.
    for (LSTATUS step : {WriteDword(key, L"Type", dwServiceType), WriteDword(key, L"Start", dwStartType),
                         WriteDword(key, L"ErrorControl", dwErrorControl),
                         WriteString(key, L"ImagePath", lpBinaryPathName, REG_EXPAND_SZ),
                         WriteString(key, L"DisplayName", displayName),
                         WriteString(key, L"ObjectName",
                                     lpServiceStartName && *lpServiceStartName ? lpServiceStartName : L"LocalSystem")})
      if (status == ERROR_SUCCESS) status = step;
    if (status == ERROR_SUCCESS && !dependencies.empty())
      status = RegSetValueExW(key, L"DependOnService", 0, REG_MULTI_SZ,
                              reinterpret_cast<const BYTE*>(dependencies.c_str()),
                              static_cast<DWORD>((dependencies.size() + 1) * 2));
    RegCloseKey(key);
    // A partly written record is removed as a whole, so no half-built service is left behind.
    if (status != ERROR_SUCCESS) RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  }
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return nullptr;
  }
  // A runtime folder left by an earlier service of this name starts afresh.
  const std::string folder = RuntimeFolder(lpServiceName);
  SERVICE_STATUS_PROCESS stopped{};
  stopped.dwServiceType = dwServiceType;
  stopped.dwCurrentState = SERVICE_STOPPED;
  // The status is reset to stopped only when no process holds the folder's lock. A process still
  // running under this name keeps its status file.
  if (!LockHeld(folder)) WriteStatusFile(folder, stopped);
  // Unlike OpenServiceW, the mapped rights are not compared with kEveryoneServiceRights here.
  HANDLE handle = fvp::InsertHandle(std::make_shared<ServiceObject>(lpServiceName), MapServiceRights(dwDesiredAccess));
  return static_cast<SC_HANDLE>(handle);
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  auto manager = LookupManager(hSCManager, SC_MANAGER_CONNECT);
  if (!manager) return nullptr;
  if (!ValidName(lpServiceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  const DWORD access = MapServiceRights(dwDesiredAccess);
  // Sweeping first means a stopped service that is marked for delete opens as nonexistent.
  SweepIfDeleted(lpServiceName);
  DWORD error = 0;
  HKEY key = OpenRecordKey(lpServiceName, KEY_READ, &error);
  if (!key) {
    SetLastError(error);
    return nullptr;
  }
  // The handle carries the record's spelling, so later registry lookups and the runtime folder use
  // it.
  const std::wstring stored = StoredName(key, lpServiceName);
  RegCloseKey(key);
  // The rights check comes after the existence check. A non-admin asking for too much on a missing
  // service therefore gets the nonexistence error.
  if (!manager->Admin() && (access & ~kEveryoneServiceRights)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return static_cast<SC_HANDLE>(fvp::InsertHandle(std::make_shared<ServiceObject>(stored), access));
}

BOOL DeleteService(SC_HANDLE hService) {
  auto service = LookupService(hService, DELETE);
  if (!service) return FALSE;
  DWORD error = 0;
  HKEY key = OpenRecordKey(service->Name(), KEY_ALL_ACCESS, &error);
  if (!key) {
    // A record missing after the handle was opened is reported as marked for delete, since a sweep
    // may already have removed it.
    SetLastError(error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : error);
    return FALSE;
  }
  const bool marked = ReadDword(key, L"DeleteFlag").value_or(0) != 0;
  // Marking twice is refused with ERROR_SERVICE_MARKED_FOR_DELETE. The flag is written only once.
  const LSTATUS status = marked ? ERROR_SUCCESS : WriteDword(key, L"DeleteFlag", 1);
  RegCloseKey(key);
  if (marked) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return FALSE;
  }
  // Gone at once when it is not running; else when it stops.
  SweepIfDeleted(service->Name());
  return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
  auto service = LookupService(hService, SERVICE_CHANGE_CONFIG);
  if (!service) return FALSE;
  // Only the description can be changed.
  if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (!lpInfo) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  const auto* info = static_cast<const SERVICE_DESCRIPTIONW*>(lpInfo);
  // A null description leaves the record unchanged and succeeds.
  if (!info->lpDescription) return TRUE;
  DWORD error = 0;
  HKEY key = OpenRecordKey(service->Name(), KEY_ALL_ACCESS, &error);
  if (!key) {
    SetLastError(error);
    return FALSE;
  }
  LSTATUS status = *info->lpDescription ? WriteString(key, L"Description", info->lpDescription)
                                        : RegDeleteValueW(key, L"Description");
  // An empty description deletes the value; if it was already absent, that still counts as
  // success.
  if (status == ERROR_FILE_NOT_FOUND && !*info->lpDescription) status = ERROR_SUCCESS;
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return FALSE;
  }
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  auto object = fvp::LookupHandle(hSCObject);
  // Any handle that is neither a manager nor a service handle is refused here, before it reaches
  // CloseHandle.
  if (!std::dynamic_pointer_cast<ManagerObject>(object) && !std::dynamic_pointer_cast<ServiceObject>(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(hSCObject);
}

// ---- Records for the tools ------------------------------------------------------------
std::vector<fvp::ServiceRecord> fvp::ListServices() {
  std::vector<ServiceRecord> records;
  for (const auto& name : RecordNames()) {
    // Records swept away here, records gone before they could be opened, and subkeys without a
    // REG_DWORD Type are all left out of the list.
    if (SweepIfDeleted(name)) continue;
    DWORD error = 0;
    HKEY key = OpenRecordKey(name, KEY_READ, &error);
    if (!key) continue;
    if (ReadDword(key, L"Type")) records.push_back(RecordFromKey(key, name));
    RegCloseKey(key);
  }
  return records;
}

std::optional<fvp::ServiceRecord> fvp::ReadServiceRecord(std::wstring_view name) {
  // Unlike ListServices, no Type value is required. A marked service that is still running comes
  // back with markedForDelete set.
  SweepIfDeleted(name);
  DWORD error = 0;
  HKEY key = OpenRecordKey(name, KEY_READ, &error);
  if (!key) return std::nullopt;
  ServiceRecord record = RecordFromKey(key, name);
  RegCloseKey(key);
  return record;
}
