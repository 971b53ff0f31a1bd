// The device key of one installed scanner, as the installer writes it:
// HKLM "SYSTEM\CurrentControlSet\Control\Class\{6BDD1FC6-...}\<nnnn>" with
// the values the driver and the services read, and the device-present
// event the HAL service sets while the device is there.
//
// Contract: every call returns a Win32 code (ERROR_SUCCESS on success).
// Installing replaces the key's values; it never touches other keys. When a
// write fails, a key the install created is removed again (an existing one
// keeps what was written).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace fvinstall {

struct DeviceKeyOptions {
  std::wstring serial = L"FV2650SIM01";  // instance part of the device path
  unsigned index = 0;                    // nnnn of the key
  DWORD vendorId = 0;                    // 0: the model's
  DWORD productId = 0;
  std::wstring twainDsPath = L"FV2650DS.ds";  // TWAIN data sources, 32- and 64-bit
  std::wstring twain64Path = L"FV2650DS64.ds";
  std::wstring friendlyName;  // empty: kModelName
};

// The model's own name, which the button-application plug-in looks for
// (and "<name> #2", "#3", ... for further scanners).
constexpr wchar_t kModelName[] = L"Brelt Folvanix 2650";

// One installed device key of the model, as another run of the installer
// sees it.
struct InstalledDevice {
  unsigned index = 0;
  std::wstring friendlyName;
  std::optional<unsigned> instance;  // the HAL instance its HAL_CLSID names
};
std::vector<InstalledDevice> InstalledDevices();
// The instance digit of the HAL class `clsid` (braced text), from its
// registered ProgID ("..._<d>.1"); nothing when it is not registered so.
std::optional<unsigned> InstanceOfClass(const std::wstring& clsid);
// kModelName, or "kModelName #n" with the smallest n from 2 that no other
// device key (one whose index is not `index`) has as its FriendlyName.
std::wstring DefaultFriendlyName(unsigned index);

// "\\?\usb#vid_xxxx&pid_yyyy#<serial>#{6bdd1fc6-...}": the path the
// enumeration reports and SymbolicName holds.
std::wstring DevicePath(const DeviceKeyOptions& options);
// "{6BDD1FC6-...}\nnnn" below "SYSTEM\CurrentControlSet\Control\Class".
std::wstring DeviceKeyPath(const DeviceKeyOptions& options);

DWORD InstallDeviceKey(const DeviceKeyOptions& options);
DWORD RemoveDeviceKey(const DeviceKeyOptions& options);
// Whether any device key of this model is left under the image class.
bool AnyDeviceKeyOfTheModel();

// Creates the device's present event, set; the device counts as present
// while the handle stays open. Null on failure.
HANDLE CreatePresentEvent(const std::wstring& devicePath);

// The processes that run the program file `path` (by its path or, once it
// is gone, as its removed file), this one aside.
std::vector<int> ProcessesRunning(const std::string& path);

}  // namespace fvinstall
