// Device arrival and removal notifications for a device interface class,
// from watching the device table (devtable.h). The service manager hands
// them to a service's handler as SERVICE_CONTROL_DEVICEEVENT; the source
// is usable on its own.
//
// Contract: a watcher reports each change of presence of an interface of
// its class as DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE with a
// DEV_BROADCAST_DEVICEINTERFACE_W whose dbcc_name is the interface path.
// It notices a server's exit and crash alike (the kernel closes the
// presence lock file). Devices present when the watcher starts are not
// reported. Callbacks run on the watcher's own thread, one at a time, in
// the order of the changes; Stop (and the destructor) returns after the
// last callback has returned and must not be called from a callback.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <memory>
#include <thread>

#include "platform/guid.h"
#include "platform/types.h"

constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;  // the whole record, name and terminator included
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  wchar_t dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

namespace fvp {

class DeviceInterfaceWatcher {
 public:
  using Callback = std::function<void(DWORD eventType, const DEV_BROADCAST_DEVICEINTERFACE_W& data)>;

  // Starts watching; null when the table cannot be watched.
  static std::unique_ptr<DeviceInterfaceWatcher> Start(const GUID& interfaceClass, Callback callback);
  ~DeviceInterfaceWatcher();
  void Stop();

 private:
  DeviceInterfaceWatcher() = default;
  // `known`: present interfaces at the start, instance -> interface path.
  void Run(std::map<std::wstring, std::wstring> known);

  GUID m_class{};
  Callback m_callback;
  int m_inotifyFd = -1;
  int m_wakeFd = -1;
  std::thread m_thread;
};

}  // namespace fvp
