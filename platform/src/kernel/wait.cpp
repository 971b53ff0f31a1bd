// The wait engine.
//
// A waiter reads a generation word, checks its objects under the locks, and
// sleeps on the word only if nothing was satisfied. Every change that can
// satisfy a wait bumps the word after the change and wakes its sleepers, so
// a change made after the check makes the sleep return at once: no wake is
// missed. Process-local objects use a private word; named objects use the
// word in the machine's control block. A wait that mixes both sleeps on the
// machine word, and while such waits exist local changes bump it too.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "kernel/kernel_internal.h"
#include "platform/sync.h"

namespace fvp {
namespace {

std::atomic<std::uint32_t> g_localGeneration{0};
// Waits of this process sleeping on the machine word that local changes
// must wake too.
std::atomic<int> g_mixedWaiters{0};
std::atomic<kernel::MachineControl*> g_mixedControl{nullptr};

void FutexWake(std::atomic<std::uint32_t>* word, bool shared) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX,
          nullptr, nullptr, 0);
}

void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, bool shared, std::uint64_t timeoutMs,
               bool infinite) {
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  relative.tv_nsec = static_cast<long>((timeoutMs % 1000) * 1000000);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, expected,
          infinite ? nullptr : &relative, nullptr, 0);
}

}  // namespace

std::mutex& WaitLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void NotifyWaiters() {
  g_localGeneration.fetch_add(1, std::memory_order_seq_cst);
  FutexWake(&g_localGeneration, false);
  if (g_mixedWaiters.load(std::memory_order_seq_cst) > 0) {
    if (auto* control = g_mixedControl.load()) kernel::NotifyMachine(control);
  }
}

namespace kernel {

void NotifyMachine(MachineControl* control) {
  control->generation.fetch_add(1, std::memory_order_seq_cst);
  FutexWake(&control->generation, true);
}

std::uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

bool ResolveWaitables(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<Waitable>>* out) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  out->clear();
  for (DWORD i = 0; i < count; ++i) {
    auto waitable = LookupHandleAs<Waitable>(handles[i]);
    if (!waitable) return false;
    if (!CheckAccess(handles[i], SYNCHRONIZE)) return false;
    out->push_back(std::move(waitable));
  }
  return true;
}

DWORD WaitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, DWORD milliseconds,
                     InputCheck inputCheck, void* inputContext) {
  MachineControl* control = nullptr;
  bool anyLocal = inputCheck != nullptr;
  for (const auto& object : objects) {
    if (object->IsMachineWide()) {
      control = CurrentControl();
      if (!control) return WAIT_FAILED;
    } else {
      anyLocal = true;
    }
  }
  // Windows refuses the same object twice in a wait-all; so do we, since
  // taking one semaphore count "for both" would be wrong.
  if (waitAll) {
    for (std::size_t i = 0; i < objects.size(); ++i)
      for (std::size_t j = i + 1; j < objects.size(); ++j)
        if (objects[i] == objects[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }

  const bool mixed = control && anyLocal;
  if (mixed) {
    g_mixedControl.store(control);
    g_mixedWaiters.fetch_add(1, std::memory_order_seq_cst);
  }
  struct MixedGuard {
    bool active;
    ~MixedGuard() {
      if (active) g_mixedWaiters.fetch_sub(1);
    }
  } mixedGuard{mixed};

  std::atomic<std::uint32_t>* word = control ? &control->generation : &g_localGeneration;
  const bool infinite = milliseconds == INFINITE;
  const std::uint64_t deadline = MonotonicMs() + (infinite ? 0 : milliseconds);

  for (;;) {
    const std::uint32_t generation = word->load(std::memory_order_seq_cst);
    {
      WaitLockGuard local(WaitLock());
      std::optional<MachineLock> machine;
      if (control) machine.emplace(&control->stateLock);
      if (waitAll && !objects.empty()) {
        bool all = true;
        for (const auto& object : objects) all = all && object->IsSignalled();
        if (all) {
          for (const auto& object : objects) object->OnWaitSatisfied();
          return WAIT_OBJECT_0;
        }
      } else {
        for (std::size_t i = 0; i < objects.size(); ++i) {
          if (objects[i]->IsSignalled()) {
            objects[i]->OnWaitSatisfied();
            return WAIT_OBJECT_0 + static_cast<DWORD>(i);
          }
        }
      }
      if (inputCheck && inputCheck(inputContext)) return WAIT_OBJECT_0 + static_cast<DWORD>(objects.size());
    }
    std::uint64_t remaining = 0;
    if (!infinite) {
      const std::uint64_t now = MonotonicMs();
      if (now >= deadline) return WAIT_TIMEOUT;
      remaining = deadline - now;
    }
    FutexWait(word, generation, control != nullptr, remaining, infinite);
  }
}

}  // namespace kernel
}  // namespace fvp

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<fvp::Waitable>> objects;
  if (!fvp::kernel::ResolveWaitables(nCount, lpHandles, &objects)) return WAIT_FAILED;
  return fvp::kernel::WaitForObjects(objects, bWaitAll != FALSE, dwMilliseconds);
}
