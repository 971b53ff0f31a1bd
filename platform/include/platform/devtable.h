// The device table: the machine's list of device interfaces, which the
// SetupAPI subset (setupapi.h), the device file (devicefile.h) and the
// arrival/removal notifications (devnotify.h) read.
//
// Contract: the table is the folder "devices" under the machine root, one
// entry per device node: "<name>.dev" holds the entry as "Key=Value" lines
// (UTF-8), "<name>.lock" tells whether the device is present. `<name>` is
// the upper-cased instance identifier with every byte outside
// [A-Za-z0-9._-] written as %XX, so no identifier becomes a path.
//
// A device is present exactly while the process serving it holds its
// registration: the registration keeps an open-file-description write lock
// on "<name>.lock", which the kernel drops when that process ends, crash
// included. An entry outlives its server as a device that is installed but
// not present (as a device node outlives an unplugged device), until it is
// removed. Entries are written whole (a new file renamed into place); a
// reader that finds an entry it cannot parse skips it.
//
// The table is the machine's: only a folder and files of root or the
// machine's owner that no one else may write count (an entry names the
// socket a driver connects to). Anything else is skipped, and a folder
// others may write lists nothing.
//
// A registration also writes the entry's hardware key values into the
// registry ("SYSTEM\CurrentControlSet\Enum\<instance id>\Device Parameters"
// under HKEY_LOCAL_MACHINE), where SetupDiOpenDevRegKey finds them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace fvp {

struct DeviceEntry {
  std::wstring instanceId;      // "USB\VID_xxxx&PID_yyyy\<serial>", the device node
  std::wstring interfacePath;   // "\\?\usb#vid_xxxx&pid_yyyy#<serial>#{class}"
  std::wstring interfaceClass;  // "{6bdd1fc6-810f-11d0-bec7-08002be2092f}"
  std::vector<std::wstring> hardwareIds;  // most specific first
  std::wstring driverKey;       // "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\0000"
  std::wstring friendlyName;
  std::wstring symbolicName;    // hardware key value "SymbolicName"
  std::string endpoint;         // socket path of the serving process
  bool present = false;         // filled in by the readers
};

// Lists the table in a stable order (by entry name); with `presentOnly`
// only devices whose server lives.
std::vector<DeviceEntry> ListDevices(bool presentOnly);

// The entry whose interface path equals `interfacePath` ignoring ASCII
// case (Windows compares device paths so), present or not.
std::optional<DeviceEntry> FindDeviceInterface(std::wstring_view interfacePath);

// Adds or replaces an entry without serving it (an installer's view: the
// device is known, not present). Returns a Win32 code.
DWORD InstallDevice(const DeviceEntry& entry);
// Removes the entry of `instanceId`; ERROR_BUSY while it is served,
// ERROR_FILE_NOT_FOUND when there is none.
DWORD RemoveDevice(std::wstring_view instanceId);

// The serving process's hold on an entry: the device is present from
// `Register` until the object is destroyed (or the process ends).
class DeviceRegistration {
 public:
  // Writes the entry and takes its presence lock. Fails with ERROR_BUSY
  // when another live registration serves the same instance, with
  // ERROR_INVALID_PARAMETER for an entry without instance identifier or
  // interface path.
  static std::unique_ptr<DeviceRegistration> Register(const DeviceEntry& entry, DWORD* error);
  ~DeviceRegistration();
  DeviceRegistration(const DeviceRegistration&) = delete;
  DeviceRegistration& operator=(const DeviceRegistration&) = delete;

  const DeviceEntry& Entry() const { return m_entry; }

 private:
  DeviceRegistration(DeviceEntry entry, int lockFd) : m_entry(std::move(entry)), m_lockFd(lockFd) {}
  DeviceEntry m_entry;
  int m_lockFd;  // holds the presence lock
};

// Folder of the table (created on first use), for watchers.
std::string DeviceTableFolder();

// Parsing and writing of one entry file, exposed for tests of bad input.
std::string FormatDeviceEntry(const DeviceEntry& entry);
std::optional<DeviceEntry> ParseDeviceEntry(std::string_view text);

}  // namespace fvp
