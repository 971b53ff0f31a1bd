// Kernel handles: one table for every HANDLE the platform hands out
// (events, semaphores, threads, processes, file mappings, and the kinds
// that later facilities register, such as device files).
//
// Contract for callers:
// - A HANDLE is an opaque value from the table. Values are never reused in
//   the life of a process: once closed, a value stays invalid, so a stale
//   handle fails with ERROR_INVALID_HANDLE instead of naming a newer object.
//   Null and INVALID_HANDLE_VALUE are never issued.
// - CloseHandle removes the value from the table at once and drops the
//   handle's hold on its object. A wait or call that is running on another
//   thread with the same handle keeps the object alive until it returns.
//   A named object ends when its last holder in any process goes (see
//   sync.h). An invalid or already closed handle: FALSE, ERROR_INVALID_HANDLE.
// - Handles are never inherited by child processes; bInheritHandle is
//   accepted and ignored (every descriptor underneath is close-on-exec).
//
// Contract for facilities that add a handle kind (the extension point):
// - Derive from fvp::KernelObject (or fvp::Waitable for a kind a wait can
//   use), then InsertHandle(std::make_shared<YourKind>(...)). The table owns
//   one reference per handle; the object's destructor runs when the last
//   handle is closed and no call is using it. Destructors must not block on
//   other handles' objects.
// - LookupHandleAs<YourKind>(h) gives the object, or null with
//   ERROR_INVALID_HANDLE when h is not a live handle of that kind.
// - A Waitable's state is read and changed only under the process wait
//   lock (WaitLockGuard). After a change that may satisfy a wait, call
//   NotifyWaiters() (after releasing the lock). A kind whose "signalled"
//   state is changed by the kernel rather than by code (a file descriptor
//   becoming readable) registers the descriptor with WatchDescriptor.
// - A kind that completes I/O in the background signals the caller's event
//   with SetEvent (sync.h); nothing else is needed for waits on that event.
//
// Security: SECURITY_ATTRIBUTES is accepted everywhere Windows takes it. A
// named object's file mode stands in for its security descriptor: null
// attributes or a null descriptor give owner-only access (0600); the
// descriptor fvp::AnyLocalUserDescriptor() gives every local user full
// access (0666). Any other descriptor is handed to the resolver a security
// facility installs with SetDescriptorModeResolver; without one it is
// owner-only. Opening an object whose mode refuses the caller fails with
// ERROR_ACCESS_DENIED.
//
// Fault seams for the calls that create or open objects: faults.h.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/types.h"

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Standard access rights shared by every object kind.
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD WRITE_DAC = 0x00040000;
constexpr DWORD WRITE_OWNER = 0x00080000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr DWORD GENERIC_ALL = 0x10000000;

BOOL CloseHandle(HANDLE hObject);

namespace fvp {

// Base of every object a handle can name.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Short name of the kind for logs ("event", "thread", "device file").
  virtual const char* KindName() const = 0;
};

namespace kernel {
class NamedHolder;
class WaitPump;
}  // namespace kernel

// An object a wait can use. Both calls run with the process wait lock held
// (and, for a named object, its own state lock too); they must not block or
// call back into the kernel facility.
class Waitable : public KernelObject {
 public:
  // True when a wait on the object would be satisfied now.
  virtual bool IsSignalled() = 0;
  // Applies the effect of a satisfied wait (an auto-reset event resets, a
  // semaphore gives one count). Called only right after IsSignalled() gave
  // true under the same lock, and for wait-all on all objects together.
  virtual void OnWaitSatisfied() {}
  // The named object whose file holds the state (named events and
  // semaphores), or null for a state kept in the process.
  virtual kernel::NamedHolder* Named() { return nullptr; }
  // What a thread waiting on the object can drive itself instead of
  // sleeping (the device file whose transfer sets the event), or null.
  virtual std::shared_ptr<kernel::WaitPump> Pump() { return nullptr; }
};

// Adds an object to the table under a fresh handle value, with the access
// rights the handle grants (checked by CheckAccess). Returns null (with
// ERROR_NOT_ENOUGH_MEMORY) only when memory runs out.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object, DWORD grantedAccess = 0x001F0FFF);

// The object behind a live handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  auto typed = std::dynamic_pointer_cast<T>(LookupHandle(handle));
  if (!typed) SetLastError(ERROR_INVALID_HANDLE);
  return typed;
}
// True when the handle grants every right in `required`; otherwise sets
// ERROR_ACCESS_DENIED. (An invalid handle: ERROR_INVALID_HANDLE.)
bool CheckAccess(HANDLE handle, DWORD required);

// The process wait lock, guarding the state of every Waitable.
std::mutex& WaitLock();
using WaitLockGuard = std::lock_guard<std::mutex>;
// Wakes every wait of this process (and those of other processes when a
// machine-wide object changed) so that they check their objects again.
// Call after changing state that may satisfy a wait, outside the lock.
void NotifyWaiters();

// Watches a descriptor: when it becomes readable (for a pidfd: the process
// ended), `onReady` runs once on the platform's watcher thread, which then
// calls NotifyWaiters(). The descriptor must stay open until the callback
// ran or UnwatchDescriptor returned (after which it never runs). The
// callback may take the wait lock but must not block otherwise. Returns
// false when it cannot watch.
bool WatchDescriptor(int fd, std::function<void()> onReady);
void UnwatchDescriptor(int fd);

// ---- Security stand-in ------------------------------------------------------
// A descriptor the kernel understands directly: full access for every local
// user (file mode 0666).
void* AnyLocalUserDescriptor();
// Maps a security descriptor to the file mode it stands for (0600, 0660,
// 0666, ...). Installed by the security facility; null removes it.
using DescriptorModeResolver = unsigned (*)(const void* securityDescriptor);
void SetDescriptorModeResolver(DescriptorModeResolver resolver);
// The mode for a create call's attributes.
unsigned ModeFromSecurityAttributes(const SECURITY_ATTRIBUTES* attributes);

// Acting for a client. A server thread that serves another process's call
// and opens an object by a name that client gave (CoImpersonateClient,
// com.h) acts for the client: the open then succeeds only when the client
// could open the object itself, judged by the owner and mode of the real
// object (ERROR_ACCESS_DENIED otherwise). File mappings check this.
struct ClientIdentity {
  DWORD userId;
  DWORD groupId;
  std::vector<DWORD> groups;  // supplementary groups
};
// Sets the calling thread's client (null: the thread acts for its own
// process again) and returns the one it replaces.
const ClientIdentity* SetThreadClient(const ClientIdentity* client);
const ClientIdentity* ThreadClient();
// True when `client` could open a file of this owner, group and mode for
// reading, and for writing too when `write` is set (root always can).
bool ClientMayOpen(const ClientIdentity& client, DWORD ownerUid, DWORD ownerGid, unsigned mode, bool write);

}  // namespace fvp
