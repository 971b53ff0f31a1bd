// Events, semaphores and critical sections.
//
// An unnamed object keeps its state in the process, under the wait lock; a
// named one keeps it in its namespace file, under that file's state lock.
#include "platform/sync.h"

#include <new>
#include <optional>

#include "kernel/kernel_internal.h"
#include "platform/faults.h"

namespace fvp::kernel {
namespace {

// How long a change waits for a named object's state lock that someone
// else holds.
constexpr std::uint64_t kChangeLockMs = 5000;

// The state of an event or semaphore, wherever it lives.
class SyncObject : public Waitable {
 public:
  // Takes ownership of the namespace holder; with one, every state access goes to the holder's
  // file and m_local stays unused.
  explicit SyncObject(std::unique_ptr<NamedHolder> holder) : m_holder(std::move(holder)) {}

  // The wait engine uses this to tell a named object, whose state it locks through the holder,
  // from a local one, which it checks under the wait lock alone.
  NamedHolder* Named() override { return m_holder.get(); }

  // Runs `change` on the state under the right lock, then wakes waiters.
  // Empty, with the last error set, when a named object's state could not
  // be had or kept.
  template <class F>
  auto Change(F change) -> std::optional<decltype(change(std::declval<ObjectHeader&>()))> {
    if (m_holder) {
      // A named change waits up to kChangeLockMs for the state lock; if it times out, it returns
      // empty before `change` runs, so the state is untouched.
      if (!m_holder->LockState(MonotonicMs() + kChangeLockMs)) return std::nullopt;
      auto result = change(m_holder->State());
      // Marked while the state lock is still held, so anyone taking that lock sees the mark
      // together with the change.
      m_holder->MarkChanged();
      // A failed unlock reports empty even though `change` has already run; the public calls then
      // return FALSE.
      if (!m_holder->UnlockState()) return std::nullopt;
      return result;
    }
    // The lambda scopes the guard so the wait lock is released before NotifyWaiters bumps the
    // local word and wakes sleepers.
    auto result = [&] {
      WaitLockGuard guard(WaitLock());
      return change(m_local);
    }();
    NotifyWaiters();
    return result;
  }

 protected:
  // IsSignalled and OnWaitSatisfied reach the state through this; the wait engine calls them with
  // the wait lock held and, for a named object, its state lock as well.
  ObjectHeader& State() { return m_holder ? m_holder->State() : m_local; }
  // A local object needs no marking: a wait that consumes its signal only makes it less signalled,
  // which can satisfy no other waiter.
  void Changed() {
    if (m_holder) m_holder->MarkChanged();
  }

 private:
  std::unique_ptr<NamedHolder> m_holder;  // null for an unnamed object
  ObjectHeader m_local{};                 // the state of an unnamed object
};

// An auto-reset event clears its flag in OnWaitSatisfied; the check and the clear happen under the
// same locks, so each signal ends exactly one wait.
class EventObject final : public SyncObject {
 public:
  using SyncObject::SyncObject;
  const char* KindName() const override { return "event"; }
  bool IsSignalled() override { return State().signalled != 0; }
  void OnWaitSatisfied() override {
    // A manual-reset event stays signalled for every waiter until ResetEvent.
    if (State().manualReset) return;
    State().signalled = 0;
    Changed();
  }
  // Called only on the unnamed path of CreateSync; a named event's header is filled by InitEvent.
  void InitLocal(bool manual, bool initial) {
    State().manualReset = manual;
    State().signalled = initial;
  }
  // Wait lock held.
  std::shared_ptr<WaitPump> Pump() override { return m_pump.lock(); }
  // The caller holds the wait lock, since Pump reads m_pump under it.
  void SetPump(std::weak_ptr<WaitPump> pump) { m_pump = std::move(pump); }

 private:
  std::weak_ptr<WaitPump> m_pump;  // of the transfer that last started on the event
};

// Each satisfied wait takes one from count; ReleaseSemaphore raises it, never above maximum.
class SemaphoreObject final : public SyncObject {
 public:
  using SyncObject::SyncObject;
  const char* KindName() const override { return "semaphore"; }
  bool IsSignalled() override { return State().count > 0; }
  void OnWaitSatisfied() override {
    // IsSignalled was checked under the same locks just before, so count is at least 1 here.
    --State().count;
    Changed();
  }
  // CreateSemaphoreW has already checked that maximum > 0 and 0 <= initial <= maximum.
  void InitLocal(LONG initial, LONG maximum) {
    State().count = initial;
    State().maximum = maximum;
  }
};

// Passed as the context pointer of InitEvent through NamespaceAccess::Create.
struct EventInit {
  bool manual;
  bool initial;
};
struct SemaphoreInit {
  LONG initial;
  LONG maximum;
};

// The init callback for a named event's header; the int argument is ignored and 0 is always
// returned.
DWORD InitEvent(ObjectHeader* header, int, const void* context) {
  const auto* init = static_cast<const EventInit*>(context);
  header->manualReset = init->manual;
  header->signalled = init->initial;
  return 0;
}

DWORD InitSemaphore(ObjectHeader* header, int, const void* context) {
  const auto* init = static_cast<const SemaphoreInit*>(context);
  header->count = init->initial;
  header->maximum = init->maximum;
  return 0;
}

// Null and the empty string both mean unnamed, so an empty name makes a process-local object.
bool IsUnnamed(LPCWSTR name) { return !name || !*name; }

// Shared tail of the create calls: a named create that found the object
// reports ERROR_ALREADY_EXISTS, a fresh one clears the last error.
template <class T, class LocalInit>
HANDLE CreateSync(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, ObjectKind kind, InitObject init,
                  const void* context, LocalInit localInit) {
  const std::wstring_view nameView = IsUnnamed(name) ? std::wstring_view() : std::wstring_view(name);
  // A fault configured for object creation fails the call with that code before anything is made.
  if (DWORD fault = fvp::InjectedFault(fvp::FaultPoint::kObjectCreate, nameView); fault != 0) {
    SetLastError(fault);
    return nullptr;
  }
  if (nameView.empty()) {
    // A null holder makes the object local.
    auto object = std::make_shared<T>(nullptr);
    localInit(*object);
    HANDLE handle = InsertHandle(std::move(object));
    // On failure the last error is not touched here.
    if (handle) SetLastError(ERROR_SUCCESS);
    return handle;
  }
  bool existed = false;
  auto holder = NamespaceAccess::Create(nameView, kind, ModeFromSecurityAttributes(attributes), init, context,
                                        &existed);
  if (!holder) return nullptr;
  HANDLE handle = InsertHandle(std::make_shared<T>(std::move(holder)));
  // Example: two CreateEventW calls with one name both get handles to the same file state; the
  // first sees ERROR_SUCCESS, the second ERROR_ALREADY_EXISTS.
  if (handle) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

template <class T>
HANDLE OpenSync(DWORD access, LPCWSTR name, ObjectKind kind) {
  // Opening needs a name: null or empty fails with ERROR_INVALID_PARAMETER.
  if (IsUnnamed(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD fault = fvp::InjectedFault(fvp::FaultPoint::kObjectOpen, name); fault != 0) {
    SetLastError(fault);
    return nullptr;
  }
  auto holder = NamespaceAccess::Open(name, kind);
  if (!holder) return nullptr;
  // Unlike the create path, the handle is inserted with the requested access, which later
  // CheckAccess calls test.
  return InsertHandle(std::make_shared<T>(std::move(holder)), access);
}

// Null when the handle is not a T or lacks `right`; the modifying calls then return FALSE.
template <class T>
std::shared_ptr<T> ModifiableObject(HANDLE handle, DWORD right) {
  auto object = LookupHandleAs<T>(handle);
  if (!object || !CheckAccess(handle, right)) return nullptr;
  return object;
}

}  // namespace

// Readies an event for a transfer: waits on it will pump `pump` instead of sleeping, and the event
// is reset. Returns null if the handle is not an event with modify access.
std::shared_ptr<Waitable> StartCompletionEvent(HANDLE handle, std::weak_ptr<WaitPump> pump) {
  auto event = ModifiableObject<EventObject>(handle, EVENT_MODIFY_STATE);
  if (!event) return nullptr;
  {
    WaitLockGuard guard(WaitLock());  // where waits read it, named or not
    event->SetPump(std::move(pump));
  }
  // The optional from Change is dropped, so if a named event's lock cannot be had, it keeps its
  // old state.
  event->Change([](ObjectHeader& state) {
    state.signalled = 0;
    return true;
  });
  return event;
}

// The cast is unchecked: `event` must be an EventObject, as StartCompletionEvent returns.
void SetCompletionEvent(Waitable& event) {
  static_cast<EventObject&>(event).Change([](ObjectHeader& state) {
    state.signalled = 1;
    return true;
  });
}

}  // namespace fvp::kernel

using fvp::kernel::EventObject;
using fvp::kernel::ObjectHeader;
using fvp::kernel::ObjectKind;
using fvp::kernel::SemaphoreObject;

// One init value feeds both paths: InitEvent for a named file and InitLocal for a local object.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
  const fvp::kernel::EventInit init{bManualReset != FALSE, bInitialState != FALSE};
  return fvp::kernel::CreateSync<EventObject>(
      lpEventAttributes, lpName, ObjectKind::kEvent, fvp::kernel::InitEvent, &init,
      [&](EventObject& e) { e.InitLocal(init.manual, init.initial); });
}

// The inheritance flag is ignored.
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return fvp::kernel::OpenSync<EventObject>(dwDesiredAccess, lpName, ObjectKind::kEvent);
}

// value_or(FALSE): if a named event's state lock cannot be had or released, the call returns FALSE
// with the last error Change left.
BOOL SetEvent(HANDLE hEvent) {
  auto event = fvp::kernel::ModifiableObject<EventObject>(hEvent, EVENT_MODIFY_STATE);
  if (!event) return FALSE;
  return event
      ->Change([](ObjectHeader& state) {
        state.signalled = 1;
        return TRUE;
      })
      .value_or(FALSE);
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = fvp::kernel::ModifiableObject<EventObject>(hEvent, EVENT_MODIFY_STATE);
  if (!event) return FALSE;
  return event
      ->Change([](ObjectHeader& state) {
        state.signalled = 0;
        return TRUE;
      })
      .value_or(FALSE);
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR lpName) {
  // Example: initial 3 with maximum 2 fails; initial 0 with maximum 1 succeeds.
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const fvp::kernel::SemaphoreInit init{lInitialCount, lMaximumCount};
  return fvp::kernel::CreateSync<SemaphoreObject>(
      lpSemaphoreAttributes, lpName, ObjectKind::kSemaphore, fvp::kernel::InitSemaphore, &init,
      [&](SemaphoreObject& s) { s.InitLocal(init.initial, init.maximum); });
}

HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return fvp::kernel::OpenSync<SemaphoreObject>(dwDesiredAccess, lpName, ObjectKind::kSemaphore);
}

// The handle is checked before the count, so a bad handle with a bad count reports the handle's
// error.
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto semaphore = fvp::kernel::ModifiableObject<SemaphoreObject>(hSemaphore, SEMAPHORE_MODIFY_STATE);
  if (!semaphore) return FALSE;
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LONG previous = 0;
  // Empty means the lock failed; false means the release would pass maximum.
  const std::optional<bool> released = semaphore->Change([&](ObjectHeader& state) {
    previous = state.count;
    // Compared without overflow: count + release may exceed LONG.
    if (lReleaseCount > state.maximum - state.count) return false;
    state.count += lReleaseCount;
    return true;
  });
  if (!released) return FALSE;
  if (!*released) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  // `previous` is written out only on success.
  if (lpPreviousCount) *lpPreviousCount = previous;
  return TRUE;
}

// ---- Critical sections ---------------------------------------------------------------

namespace {
// The section's storage holds the recursive_mutex that InitializeCriticalSection placed there;
// launder reaches that object through the byte buffer.
std::recursive_mutex& Lock(LPCRITICAL_SECTION section) {
  return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->storage));
}
}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // Constructed in place; every other call on the section must come after this one.
  new (lpCriticalSection->storage) std::recursive_mutex;
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  using Mutex = std::recursive_mutex;
  // Destroyed in place without freeing the storage; the section must not be held.
  Lock(lpCriticalSection).~Mutex();
}

// Recursive: the owning thread may enter again, and each Enter needs its own Leave.
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { Lock(lpCriticalSection).lock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  return Lock(lpCriticalSection).try_lock() ? TRUE : FALSE;
}

// Must be called by the thread that holds the section.
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { Lock(lpCriticalSection).unlock(); }
