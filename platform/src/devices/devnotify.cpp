// Arrival and removal of device interfaces, from the device table (see
// devnotify.h). Any change in the table's folder (an entry renamed into
// place, a lock file closed by its server or by the kernel at the
// server's end) makes the watcher list the present devices again and
// report the difference.
#include "platform/devnotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "devices/devices_internal.h"
#include "platform/devtable.h"

namespace fvp {
namespace {

using devices::GuidText;
using devices::Upper;

// Present interfaces of the class: instance -> interface path.
std::map<std::wstring, std::wstring> PresentInterfaces(const std::wstring& classText) {
  std::map<std::wstring, std::wstring> present;
  for (auto& e : ListDevices(true))
    if (Upper(e.interfaceClass) == classText) present[Upper(e.instanceId)] = e.interfacePath;
  return present;
}

}  // namespace

std::unique_ptr<DeviceInterfaceWatcher> DeviceInterfaceWatcher::Start(const GUID& interfaceClass, Callback callback) {
  std::unique_ptr<DeviceInterfaceWatcher> w(new DeviceInterfaceWatcher);
  w->m_class = interfaceClass;
  w->m_callback = std::move(callback);
  w->m_inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  w->m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->m_inotifyFd < 0 || w->m_wakeFd < 0) return nullptr;
  const std::string folder = DeviceTableFolder();
  if (::inotify_add_watch(w->m_inotifyFd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE) < 0)
    return nullptr;
  // The devices present now are the baseline, taken before Start returns.
  w->m_thread = std::thread([p = w.get(), known = PresentInterfaces(GuidText(interfaceClass))]() mutable {
    p->Run(std::move(known));
  });
  return w;
}

DeviceInterfaceWatcher::~DeviceInterfaceWatcher() {
  Stop();
  if (m_inotifyFd >= 0) ::close(m_inotifyFd);
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void DeviceInterfaceWatcher::Stop() {
  if (!m_thread.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(m_wakeFd, &one, sizeof one);
  m_thread.join();
}

void DeviceInterfaceWatcher::Run(std::map<std::wstring, std::wstring> known) {
  const std::wstring classText = GuidText(m_class);
  auto report = [&](DWORD event, const std::wstring& path) {
    std::vector<std::uint8_t> record(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                     (path.size() + 1) * sizeof(wchar_t));
    auto* data = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
    data->dbcc_size = static_cast<DWORD>(record.size());
    data->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    data->dbcc_classguid = m_class;
    std::memcpy(data->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    m_callback(event, *data);
  };
  // The kernel reports the close of a crashed server's lock file a moment
  // before it drops the lock, so every change is looked at once more a
  // little later.
  bool recheck = false;
  for (;;) {
    pollfd fds[2] = {{m_inotifyFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, recheck ? 100 : -1);
    if (ready < 0) continue;
    if (fds[1].revents & POLLIN) return;
    recheck = ready > 0;
    alignas(inotify_event) char events[4096];
    while (::read(m_inotifyFd, events, sizeof events) > 0) {
    }
    auto now = PresentInterfaces(classText);
    for (const auto& [instance, path] : known)
      if (!now.count(instance)) report(DBT_DEVICEREMOVECOMPLETE, path);
    for (const auto& [instance, path] : now)
      if (!known.count(instance)) report(DBT_DEVICEARRIVAL, path);
    known = std::move(now);
  }
}

}  // namespace fvp
