// SetupAPI and configuration-manager calls over the device table (see
// setupapi.h).
#include "platform/setupapi.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devices/devices_internal.h"
#include "platform/devtable.h"
#include "platform/errors.h"

namespace fvp {
namespace {

using devices::GuidText;
using devices::Upper;

constexpr std::uint64_t kSetMagic = 0x5445534F464E4944ull;  // "DINFOSET"

// A set holds `devices` and `nodes` in parallel. nodes[i] is the DevInst of devices[i], and both
// are filled together by SetupDiGetClassDevsW.
struct DeviceInfoSet {
  std::uint64_t magic = kSetMagic;
  GUID interfaceClass{};
  std::vector<DeviceEntry> devices;
  std::vector<DEVINST> nodes;  // DevInst of each device
};

std::mutex g_setsLock;
// The sets are compared only as pointers, so an unknown or destroyed handle is refused without
// being dereferenced.
std::vector<DeviceInfoSet*> g_sets;  // live sets, so a stale HDEVINFO is refused

// Device-node numbers: one per instance identifier for the process's life.
std::mutex g_nodesLock;
std::map<std::wstring, DEVINST> g_nodeByInstance;
// Because of this placeholder the first instance gets node 1, and 0 stays free to mean no node.
std::vector<std::wstring> g_instanceByNode{L""};  // node 0 is never issued

DEVINST NodeOf(const std::wstring& instanceId) {
  std::lock_guard guard(g_nodesLock);
  // The key is upper-cased, so instance identifiers that differ only in case share one node. The
  // stored text is upper-case, which is what CM_Get_DevNode_Status compares against.
  auto [it, added] = g_nodeByInstance.try_emplace(Upper(instanceId), 0);
  if (added) {
    it->second = static_cast<DEVINST>(g_instanceByNode.size());
    g_instanceByNode.push_back(it->first);
  }
  return it->second;
}

// Walks the live list under g_setsLock and hands back the matching set. Otherwise it sets
// ERROR_INVALID_HANDLE and returns null.
DeviceInfoSet* LookupSet(HDEVINFO handle) {
  std::lock_guard guard(g_setsLock);
  for (auto* set : g_sets)
    if (set == handle) return set;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The device a SP_DEVINFO_DATA names within the set.
const DeviceEntry* DeviceOf(DeviceInfoSet* set, const SP_DEVINFO_DATA* data) {
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (std::size_t i = 0; i < set->devices.size(); ++i)
    if (set->nodes[i] == data->DevInst) return &set->devices[i];
  SetLastError(ERROR_NO_SUCH_DEVINST);
  return nullptr;
}

void FillInfo(const DeviceInfoSet* set, std::size_t index, SP_DEVINFO_DATA* data) {
  data->ClassGuid = set->interfaceClass;
  data->DevInst = set->nodes[index];
  // Reserved holds the index plus one, so 0 is left to mean a record this file never filled.
  data->Reserved = index + 1;
}

// Copies text (a REG_MULTI_SZ when `multi`) with the buffer-size protocol.
BOOL CopyText(const std::vector<std::wstring>& parts, bool multi, PBYTE buffer, DWORD size, PDWORD required) {
  std::vector<wchar_t> text;
  for (const auto& part : parts) {
    text.insert(text.end(), part.begin(), part.end());
    text.push_back(L'\0');
    if (!multi) break;
  }
  // An empty single string still gets its NUL, and a multi list gets the extra closing NUL.
  if (multi || text.empty()) text.push_back(L'\0');
  const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (required) *required = bytes;
  if (!buffer || size < bytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text.data(), bytes);
  return TRUE;
}

}  // namespace
}  // namespace fvp

using namespace fvp;

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags) {
  // Only device-interface queries with no enumerator are served, and hwndParent is not used.
  if (!ClassGuid || !(Flags & DIGCF_DEVICEINTERFACE) || Enumerator) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The set is built before it is registered, so LookupSet never sees it half-filled. The caller
  // releases it with SetupDiDestroyDeviceInfoList.
  auto* set = new DeviceInfoSet;
  set->interfaceClass = *ClassGuid;
  const std::wstring wanted = GuidText(*ClassGuid);
  for (auto& entry : ListDevices((Flags & DIGCF_PRESENT) != 0)) {
    // Only the entry's class text is upper-cased before it is compared with GuidText of the
    // requested class.
    if (Upper(entry.interfaceClass) != wanted) continue;
    set->nodes.push_back(NodeOf(entry.instanceId));
    set->devices.push_back(std::move(entry));
  }
  std::lock_guard guard(g_setsLock);
  g_sets.push_back(set);
  return set;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  std::lock_guard guard(g_setsLock);
  for (auto it = g_sets.begin(); it != g_sets.end(); ++it) {
    // Both the delete and the erase happen under the lock, so destroying the same handle a second
    // time finds nothing and fails with ERROR_INVALID_HANDLE.
    if (*it != DeviceInfoSet) continue;
    delete *it;
    g_sets.erase(it);
    return TRUE;
  }
  return Fail(ERROR_INVALID_HANDLE);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  auto* set = LookupSet(DeviceInfoSet);
  if (!set) return FALSE;
  if (!InterfaceClassGuid || !DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return Fail(ERROR_INVALID_PARAMETER);
  // Each device has one interface of the set's class; with a device given,
  // only its own counts.
  std::vector<std::size_t> members;
  const DeviceEntry* only = DeviceInfoData ? DeviceOf(set, DeviceInfoData) : nullptr;
  if (DeviceInfoData && !only) return FALSE;
  // A GUID other than the set's class leaves the member list empty, so every index gets
  // ERROR_NO_MORE_ITEMS.
  if (*InterfaceClassGuid == set->interfaceClass) {
    for (std::size_t i = 0; i < set->devices.size(); ++i)
      if (!only || &set->devices[i] == only) members.push_back(i);
  }
  if (MemberIndex >= members.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const std::size_t i = members[MemberIndex];
  DeviceInterfaceData->InterfaceClassGuid = set->interfaceClass;
  DeviceInterfaceData->Flags = set->devices[i].present ? SPINT_ACTIVE : 0;
  // Reserved carries the device index plus one, and SetupDiGetDeviceInterfaceDetailW uses it to
  // find the path.
  DeviceInterfaceData->Reserved = i + 1;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
  auto* set = LookupSet(DeviceInfoSet);
  if (!set) return FALSE;
  if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->devices.size())
    return Fail(ERROR_INVALID_PARAMETER);
  // cbSize must be the fixed struct size, not the total size of the buffer.
  if (DeviceInterfaceDetailData && DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
    return Fail(ERROR_INVALID_USER_BUFFER);
  if (!DeviceInterfaceDetailData && DeviceInterfaceDetailDataSize) return Fail(ERROR_INVALID_USER_BUFFER);
  if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);

  const std::size_t index = DeviceInterfaceData->Reserved - 1;
  const std::wstring& path = set->devices[index].interfacePath;
  // For example, a 10-character path needs the DevicePath offset plus 22 bytes: 11 WCHARs
  // including the NUL.
  const DWORD needed =
      static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
  if (RequiredSize) *RequiredSize = needed;
  // A probe with a null buffer and size 0 gets RequiredSize set and fails with
  // ERROR_INSUFFICIENT_BUFFER.
  if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  if (DeviceInfoData) FillInfo(set, index, DeviceInfoData);
  return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
  auto* set = LookupSet(DeviceInfoSet);
  if (!set) return FALSE;
  if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  // MemberIndex indexes the devices directly, one record per device.
  if (MemberIndex >= set->devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
  FillInfo(set, MemberIndex, DeviceInfoData);
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
  auto* set = LookupSet(DeviceInfoSet);
  if (!set) return FALSE;
  const DeviceEntry* device = DeviceOf(set, DeviceInfoData);
  if (!device) return FALSE;
  if (!PropertyBuffer && PropertyBufferSize) return Fail(ERROR_INVALID_PARAMETER);
  switch (Property) {
    case SPDRP_HARDWAREID:
      if (device->hardwareIds.empty()) return Fail(ERROR_INVALID_DATA);
      if (PropertyRegDataType) *PropertyRegDataType = REG_MULTI_SZ;
      return CopyText(device->hardwareIds, true, PropertyBuffer, PropertyBufferSize, RequiredSize);
    case SPDRP_DRIVER:
    case SPDRP_DEVICEDESC:
    case SPDRP_FRIENDLYNAME: {
      // Both DEVICEDESC and FRIENDLYNAME are answered from friendlyName.
      const std::wstring& value = Property == SPDRP_DRIVER ? device->driverKey : device->friendlyName;
      if (value.empty()) return Fail(ERROR_INVALID_DATA);  // a property the device does not have
      if (PropertyRegDataType) *PropertyRegDataType = REG_SZ;
      return CopyText({value}, false, PropertyBuffer, PropertyBufferSize, RequiredSize);
    }
    default:
      return Fail(ERROR_INVALID_DATA);
  }
}

// Scope and HwProfile are not used. Failures return INVALID_HANDLE_VALUE cast to HKEY, with the
// reason passed through SetLastError.
HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD HwProfile,
                          DWORD KeyType, REGSAM samDesired) {
  HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  auto* set = LookupSet(DeviceInfoSet);
  if (!set) return invalid;
  const DeviceEntry* device = DeviceOf(set, DeviceInfoData);
  if (!device) return invalid;
  std::wstring path;
  if (KeyType == DIREG_DEV) {
    path = L"SYSTEM\\CurrentControlSet\\Enum\\" + device->instanceId + L"\\Device Parameters";
  } else if (KeyType == DIREG_DRV && !device->driverKey.empty()) {
    path = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + device->driverKey;
  } else {
    // A DIREG_DRV request for a device with no driver key reports ERROR_FILE_NOT_FOUND. Any other
    // key type reports ERROR_INVALID_FLAGS.
    SetLastError(KeyType == DIREG_DRV ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_FLAGS);
    return invalid;
  }
  HKEY key = nullptr;
  if (LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key); rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return invalid;
  }
  return key;
}

CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags) {
  if (!pulStatus || !pulProblemNumber) return CR_INVALID_POINTER;
  std::wstring instance;
  {
    std::lock_guard guard(g_nodesLock);
    // The instance text is copied under the lock, and the lock is released before the slower
    // device listing.
    if (dnDevInst == 0 || dnDevInst >= g_instanceByNode.size()) return CR_NO_SUCH_DEVINST;
    instance = g_instanceByNode[dnDevInst];
  }
  // Node numbers outlive devices, so a node whose device is no longer present gets
  // CR_NO_SUCH_DEVINST rather than a status. ulFlags is not used.
  for (const auto& entry : ListDevices(true)) {
    if (Upper(entry.instanceId) != instance) continue;
    *pulStatus = DN_STARTED | DN_DRIVER_LOADED;
    *pulProblemNumber = 0;
    return CR_SUCCESS;
  }
  return CR_NO_SUCH_DEVINST;
}
