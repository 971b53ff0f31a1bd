// The handle table, the descriptor watcher, the security stand-in and the
// fault seam.
#include "platform/handle.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_map>

#include "kernel/kernel_internal.h"

namespace fvp {
namespace {

// One slot of the handle table: a strong reference to the object and the access mask granted when
// the handle was made.
struct HandleEntry {
  std::shared_ptr<KernelObject> object;
  DWORD access;
};

// The process's handle table; entries and next are read and changed only under lock.
struct HandleTable {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, HandleEntry> entries;
  // Values grow by 4 from here and are never handed out twice.
  std::uintptr_t next = 0x1000;
};

HandleTable& Table() {
  static auto* table = new HandleTable;  // outlives static destructors of users
  return *table;
}

// Copies the entry out under the table lock, so the caller holds its own reference even if another
// thread closes the handle right after; false when the value is unknown or already closed.
bool FindEntry(HANDLE handle, HandleEntry* out) {
  auto& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.entries.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table.entries.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace

// Registers object under a fresh handle value (0x1000 first, then 0x1004, 0x1008 and so on); a
// null object is refused with ERROR_INVALID_PARAMETER before any value is consumed.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object, DWORD grantedAccess) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Any GENERIC_ALL bit widens the grant to every bit, so CheckAccess passes for any required
  // mask.
  if (grantedAccess & GENERIC_ALL) grantedAccess = 0xFFFFFFFFu;
  auto& table = Table();
  std::lock_guard guard(table.lock);
  std::uintptr_t value = table.next;
  table.next += 4;
  table.entries.emplace(value, HandleEntry{std::move(object), grantedAccess});
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleEntry entry;
  if (!FindEntry(handle, &entry)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return entry.object;
}

// Passes only when every required bit is granted: a grant of 0x3 against required 0x5 gives 0x1,
// not 0x5, so ERROR_ACCESS_DENIED; a required mask of zero passes for any live handle.
bool CheckAccess(HANDLE handle, DWORD required) {
  HandleEntry entry;
  if (!FindEntry(handle, &entry)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if ((entry.access & required) != required) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// ---- Descriptor watcher ---------------------------------------------------------

namespace {

// One thread per process waits on every watched descriptor, so that a wait
// on a process handle needs no polling.
class Watcher {
 public:
  static Watcher& Instance() {
    static auto* watcher = new Watcher;  // the thread runs until the process ends
    return *watcher;
  }

  // Arms fd for one readiness report; false when the epoll instance is missing or epoll_ctl
  // rejects fd (for instance one already watched), with the Linux cause recorded.
  bool Add(int fd, std::function<void()> onReady) {
    if (m_epoll < 0) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    epoll_event event{};
    // EPOLLONESHOT disarms fd after its first report, so onReady runs at most once per Add.
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = fd;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      SetLastLinuxCause("epoll_ctl", errno);
      return false;
    }
    // Stored under the same lock Run takes before its lookup, so a report that arrives right after
    // epoll_ctl still finds the callback.
    m_callbacks[fd] = std::move(onReady);
    return true;
  }

  // Acts only while the callback is pending; once Run has taken it, the entry and the epoll
  // registration are already gone.
  void Remove(int fd) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_callbacks.erase(fd) != 0) epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  // If epoll_create1 fails no thread starts and m_epoll stays negative, so every Add returns
  // false.
  Watcher() : m_epoll(epoll_create1(EPOLL_CLOEXEC)) {
    if (m_epoll >= 0) std::thread([this] { Run(); }).detach();
  }

  // Takes up to 16 reports per epoll_wait; EINTR restarts the wait, any other error ends the
  // thread for good.
  void Run() {
    epoll_event events[16];
    for (;;) {
      int ready = epoll_wait(m_epoll, events, 16, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bool any = false;
      for (int i = 0; i < ready; ++i) {
        std::function<void()> callback;
        {
          // The callback runs under the lock, so that Remove() returning
          // means the callback is not running and will not run.
          std::lock_guard<std::recursive_mutex> guard(m_lock);
          auto it = m_callbacks.find(events[i].data.fd);
          // A descriptor removed between epoll_wait and here has no callback and is skipped.
          if (it == m_callbacks.end()) continue;
          callback = std::move(it->second);
          m_callbacks.erase(it);
          epoll_ctl(m_epoll, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
          callback();
        }
        any = true;
      }
      // Waiters are notified once per batch, and only when at least one callback ran.
      if (any) NotifyWaiters();
    }
  }

  int m_epoll;
  // Recursive: a callback may drop the last reference to an object whose
  // destructor unwatches.
  std::recursive_mutex m_lock;
  std::unordered_map<int, std::function<void()>> m_callbacks;
};

}  // namespace

bool WatchDescriptor(int fd, std::function<void()> onReady) {
  return Watcher::Instance().Add(fd, std::move(onReady));
}

void UnwatchDescriptor(int fd) { Watcher::Instance().Remove(fd); }

// ---- Security stand-in ------------------------------------------------------------

namespace {
// Only its address matters.
char g_anyLocalUser;
std::atomic<DescriptorModeResolver> g_resolver{nullptr};
}  // namespace

void* AnyLocalUserDescriptor() { return &g_anyLocalUser; }

void SetDescriptorModeResolver(DescriptorModeResolver resolver) { g_resolver.store(resolver); }

// No attributes or descriptor gives 0600, the AnyLocalUserDescriptor marker 0666, otherwise the
// resolver's answer keeps only read/write bits (0755 becomes 0644); with no resolver, 0600.
unsigned ModeFromSecurityAttributes(const SECURITY_ATTRIBUTES* attributes) {
  constexpr unsigned kOwnerOnly = 0600;
  if (!attributes || !attributes->lpSecurityDescriptor) return kOwnerOnly;
  if (attributes->lpSecurityDescriptor == &g_anyLocalUser) return 0666;
  if (auto resolver = g_resolver.load()) return resolver(attributes->lpSecurityDescriptor) & 0666;
  return kOwnerOnly;
}

// ---- Acting for a client ---------------------------------------------------------

namespace {
// The identity this thread acts for; null when acting for itself.
thread_local const ClientIdentity* t_client = nullptr;
}  // namespace

// Returns the previous client so a nested caller can restore it.
const ClientIdentity* SetThreadClient(const ClientIdentity* client) {
  const ClientIdentity* previous = t_client;
  t_client = client;
  return previous;
}

const ClientIdentity* ThreadClient() { return t_client; }

// Root always passes; otherwise exactly one class of bits is used: owner, else group (primary or
// supplementary), else other. Mode 0640 for a group member: (0640>>3)&7 is 4, so read passes but
// write, needing 6, fails.
bool ClientMayOpen(const ClientIdentity& client, DWORD ownerUid, DWORD ownerGid, unsigned mode, bool write) {
  if (client.userId == 0) return true;
  unsigned bits = mode & 07;
  if (client.userId == ownerUid) {
    bits = (mode >> 6) & 07;
  } else if (client.groupId == ownerGid ||
             std::find(client.groups.begin(), client.groups.end(), ownerGid) != client.groups.end()) {
    bits = (mode >> 3) & 07;
  }
  const unsigned needed = write ? 06 : 04;
  return (bits & needed) == needed;
}

}  // namespace fvp

// Handle values are never reused, so a second close of the same value fails with
// ERROR_INVALID_HANDLE and cannot reach a newer object; the object itself lives on while other
// references remain.
BOOL CloseHandle(HANDLE hObject) {
  std::shared_ptr<fvp::KernelObject> object;  // released outside the table lock
  {
    auto& table = fvp::Table();
    std::lock_guard guard(table.lock);
    auto it = table.entries.find(reinterpret_cast<std::uintptr_t>(hObject));
    if (it == table.entries.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second.object);
    table.entries.erase(it);
  }
  return TRUE;
}
