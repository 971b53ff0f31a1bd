// The SetupAPI and configuration-manager subset the system uses on the
// device table (devtable.h): device information sets over the interfaces
// of one class, interface details, device properties, the device's
// registry keys and its device-node state.
//
// Contract:
// - SetupDiGetClassDevsW takes a snapshot of the table: the entries whose
//   interface class is *ClassGuid (DIGCF_DEVICEINTERFACE is required), only
//   the present ones with DIGCF_PRESENT. Later changes of the table do not
//   change a set. A set is released by SetupDiDestroyDeviceInfoList; using
//   a released or foreign set fails with ERROR_INVALID_HANDLE.
// - Buffer sizes are bytes of the caller's memory: text is wchar_t (4
//   bytes here), and a property or detail of n characters with its
//   terminator needs (n + 1) * sizeof(WCHAR) bytes (a REG_MULTI_SZ one more
//   terminator). Asked with a buffer that is too small (or none), a call
//   fails with ERROR_INSUFFICIENT_BUFFER and reports the size needed; it
//   never writes past the given size.
// - SP_DEVICE_INTERFACE_DETAIL_DATA_W.cbSize must be 8 (the fixed part on
//   64-bit Windows, which is also its size here); other values fail with
//   ERROR_INVALID_USER_BUFFER. The other records' cbSize must be their size.
// - Properties: SPDRP_DEVICEDESC and SPDRP_FRIENDLYNAME (the friendly
//   name), SPDRP_HARDWAREID (REG_MULTI_SZ), SPDRP_DRIVER (REG_SZ, the
//   driver key "{class}\nnnn"). Others fail with ERROR_INVALID_DATA.
// - SetupDiOpenDevRegKey opens, under HKEY_LOCAL_MACHINE, the hardware key
//   (DIREG_DEV: "SYSTEM\CurrentControlSet\Enum\<instance>\Device
//   Parameters") or the driver key (DIREG_DRV:
//   "SYSTEM\CurrentControlSet\Control\Class\<driver key>"); it returns
//   INVALID_HANDLE_VALUE (as an HKEY) with the last error set when the key
//   does not exist.
// - CM_Get_DevNode_Status reads the table again (not the snapshot): a
//   present device reports DN_STARTED | DN_DRIVER_LOADED; one that is not
//   present, or a node this process never saw, gives CR_NO_SUCH_DEVINST.
#pragma once

#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/types.h"

using HDEVINFO = void*;
using DEVINST = DWORD;
using CONFIGRET = DWORD;

constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD SPINT_ACTIVE = 0x00000001;

constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
constexpr DWORD SPDRP_DRIVER = 0x00000009;
constexpr DWORD SPDRP_FRIENDLYNAME = 0x0000000C;

constexpr DWORD DICS_FLAG_GLOBAL = 0x00000001;
constexpr DWORD DIREG_DEV = 0x00000001;
constexpr DWORD DIREG_DRV = 0x00000002;

constexpr CONFIGRET CR_SUCCESS = 0x00000000;
constexpr CONFIGRET CR_INVALID_POINTER = 0x00000003;
constexpr CONFIGRET CR_NO_SUCH_DEVINST = 0x0000000D;
constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
constexpr ULONG DN_STARTED = 0x00000008;

constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020Bu;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DEVINST DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

// 28 bytes each in a 32-bit process, where ULONG_PTR has 4.
static_assert(sizeof(SP_DEVINFO_DATA) == 24 + sizeof(ULONG_PTR));
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == sizeof(SP_DEVINFO_DATA));
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);
HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD HwProfile,
                          DWORD KeyType, REGSAM samDesired);
CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags);
