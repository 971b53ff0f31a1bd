// The wait engine.
//
// A waiter reads a generation word, checks its objects under their locks,
// and sleeps on the word only if nothing was satisfied. Every change that
// can satisfy a wait bumps the word after the change and wakes its
// sleepers, so a change made after the check makes the sleep return at
// once: no wake is missed. Process-local objects share one private word;
// each thread's message queue has its own, so a post wakes only the thread
// it is for; each named object has its own, in its file, read under its
// state lock. A wait on several words sleeps on all of them at once
// (futex_waitv).
//
// A wait whose unsignalled objects are events of one device file's
// transfers pumps that file instead of sleeping: it takes in the device's
// answers itself, polling the socket and the file's doorbell, which
// every change rings as it wakes the sleepers.
//
// Divisions: words and sleeping; pumping instead of sleeping; notifying
// waiters; waiting on objects.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "kernel/kernel_internal.h"
#include "platform/faults.h"
#include "platform/sync.h"

namespace fvp {
namespace {

// ---- Words and sleeping ---------------------------------------------------------------
std::atomic<std::uint32_t> g_localGeneration{0};
// Threads asleep, or about to sleep, on the local word: a change while
// there are none needs no wake-up call.
std::atomic<std::uint32_t> g_localSleepers{0};

// Threads that pump (WaitPump) instead of sleeping on the local word: a
// change rings their doorbells, as it wakes the word's sleepers.
std::atomic<std::uint32_t> g_pumpers{0};
std::mutex g_doorbellLock;
// The doorbells of the pumps threads are in, each with the input its wait
// also waits for (null: none) and whether a change of a local object can
// end it.
struct Doorbell {
  int fd;
  const kernel::InputWord* input;
  bool local;
};
std::vector<Doorbell> g_doorbells;

thread_local int t_ownDoorbell = -1;  // of the pump this thread is in

// One word a wait sleeps on, with the value it saw.
struct Sleep {
  std::uint32_t* word;
  std::uint32_t seen;
  bool isPrivate;
};

// The kernel's record for futex_waitv, the same in 32-bit and 64-bit
// processes.
struct FutexWaiter {
  std::uint64_t value;
  std::uint64_t address;
  std::uint32_t flags;
  std::uint32_t reserved;
};
struct KernelTimespec {
  std::int64_t seconds;
  std::int64_t nanoseconds;
};
constexpr std::uint32_t kFutexSize32 = 0x02;
constexpr std::uint32_t kFutexPrivate = 128;
constexpr long kFutexWaitvCall = 449;  // the same number on every architecture

void FutexWait(const Sleep& sleep, std::uint64_t timeoutMs, bool infinite) {
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  relative.tv_nsec = static_cast<long>((timeoutMs % 1000) * 1000000);
  syscall(SYS_futex, sleep.word, sleep.isPrivate ? FUTEX_WAIT_PRIVATE : FUTEX_WAIT, sleep.seen,
          infinite ? nullptr : &relative, nullptr, 0);
}

void SleepOnWords(const std::vector<Sleep>& sleeps, std::uint64_t deadlineMs, bool infinite);

// Sleeps until one of the words changes or is woken, or the deadline. The
// sleeper is counted before the kernel compares the local word: a change
// that saw no sleeper bumped the word first, so the sleep returns at once.
void SleepOn(const std::vector<Sleep>& sleeps, kernel::InputWord* input, std::uint64_t deadlineMs,
             bool infinite) {
  const bool local = std::any_of(sleeps.begin(), sleeps.end(), [](const Sleep& s) {
    return s.word == reinterpret_cast<std::uint32_t*>(&g_localGeneration);
  });
  if (local) g_localSleepers.fetch_add(1, std::memory_order_seq_cst);
  if (input) input->sleepers.fetch_add(1, std::memory_order_seq_cst);
  SleepOnWords(sleeps, deadlineMs, infinite);
  if (input) input->sleepers.fetch_sub(1, std::memory_order_seq_cst);
  if (local) g_localSleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void SleepOnWords(const std::vector<Sleep>& sleeps, std::uint64_t deadlineMs, bool infinite) {
  const std::uint64_t now = kernel::MonotonicMs();
  const std::uint64_t remaining = infinite || deadlineMs <= now ? 0 : deadlineMs - now;
  if (sleeps.size() == 1) return FutexWait(sleeps[0], remaining, infinite);
  static std::atomic<bool> noWaitv{false};
  if (!noWaitv.load(std::memory_order_relaxed) && InjectedFault(FaultPoint::kWaitMany) == 0) {
    FutexWaiter waiters[MAXIMUM_WAIT_OBJECTS + 1];
    const std::size_t count = std::min<std::size_t>(sleeps.size(), std::size(waiters));
    for (std::size_t i = 0; i < count; ++i)
      waiters[i] = {sleeps[i].seen, reinterpret_cast<std::uintptr_t>(sleeps[i].word),
                    kFutexSize32 | (sleeps[i].isPrivate ? kFutexPrivate : 0), 0};
    timespec absolute{};
    clock_gettime(CLOCK_MONOTONIC, &absolute);
    absolute.tv_sec += static_cast<time_t>(remaining / 1000);
    absolute.tv_nsec += static_cast<long>((remaining % 1000) * 1000000);
    if (absolute.tv_nsec >= 1000000000) {
      absolute.tv_sec += 1;
      absolute.tv_nsec -= 1000000000;
    }
    const KernelTimespec timeout{absolute.tv_sec, absolute.tv_nsec};
    if (syscall(kFutexWaitvCall, waiters, count, 0, infinite ? nullptr : &timeout, CLOCK_MONOTONIC) >= 0 ||
        errno != ENOSYS)
      return;
    noWaitv.store(true);
  }
  // Without futex_waitv (qemu-user 7.2 has none): sleep on the first word
  // and look at every object again after a few milliseconds, so a change
  // to any of them, by a process of either width, is seen within them.
  FutexWait(sleeps[0], infinite ? 5 : std::min<std::uint64_t>(remaining, 5), false);
}

// ---- Pumping instead of sleeping ------------------------------------------------------
// Rings the doorbells of the pumps whose waits `input` can end; null: of
// the pumps whose waits a local object's change can end.
void RingDoorbells(const kernel::InputWord* input) {
  std::lock_guard guard(g_doorbellLock);
  const std::uint64_t one = 1;
  for (const Doorbell& bell : g_doorbells)
    if (bell.fd != t_ownDoorbell && (input ? bell.input == input : bell.local))
      (void)!::write(bell.fd, &one, sizeof one);
}

// Pumps `pump` for the rest of the wait instead of sleeping, a slice at a
// time (a device file's a quarter of a second, so a pump never keeps its
// file open for long after its handle is closed). `local`: a change of a
// local object can end the wait. False when it could not: the wait then
// sleeps.
bool PumpInsteadOfSleeping(kernel::WaitPump& pump, bool local, std::uint32_t localSeen, kernel::InputWord* input,
                           std::uint32_t inputSeen, std::uint64_t deadlineMs, bool infinite) {
  const int doorbell = pump.Doorbell();
  if (doorbell < 0) return false;
  try {
    std::lock_guard guard(g_doorbellLock);
    g_doorbells.push_back({doorbell, input, local});
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Counted before the word is looked at again: a change after this look
  // sees the count and rings.
  g_pumpers.fetch_add(1, std::memory_order_seq_cst);
  t_ownDoorbell = doorbell;
  bool pumped = true;
  if ((!local || g_localGeneration.load(std::memory_order_seq_cst) == localSeen) &&
      (!input || input->generation.load(std::memory_order_seq_cst) == inputSeen)) {
    const int slice = pump.MaxSliceMs();
    const std::uint64_t now = kernel::MonotonicMs();
    const std::uint64_t left = deadlineMs > now ? deadlineMs - now : 0;
    std::uint64_t timeout = slice >= 0 ? static_cast<std::uint64_t>(slice) : static_cast<std::uint64_t>(INT_MAX);
    if (!infinite) timeout = std::min(timeout, left);
    pumped = pump.Pump(infinite && slice < 0 ? -1 : static_cast<int>(timeout));
  }
  t_ownDoorbell = -1;
  g_pumpers.fetch_sub(1, std::memory_order_seq_cst);
  {
    std::lock_guard guard(g_doorbellLock);
    g_doorbells.erase(std::find_if(g_doorbells.begin(), g_doorbells.end(),
                                   [doorbell](const Doorbell& entry) { return entry.fd == doorbell; }));
  }
  // A ring that came too late for this round is left: it only makes the
  // next pump look once more.
  return pumped;
}

}  // namespace

// ---- Notifying waiters ----------------------------------------------------------------
std::mutex& WaitLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void NotifyWaiters() {
  g_localGeneration.fetch_add(1, std::memory_order_seq_cst);
  if (g_pumpers.load(std::memory_order_seq_cst) != 0) RingDoorbells(nullptr);
  if (g_localSleepers.load(std::memory_order_seq_cst) == 0) return;
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&g_localGeneration), FUTEX_WAKE_PRIVATE, INT_MAX,
          nullptr, nullptr, 0);
}

namespace kernel {

void NotifyInput(InputWord& word) {
  word.generation.fetch_add(1, std::memory_order_seq_cst);
  if (g_pumpers.load(std::memory_order_seq_cst) != 0) RingDoorbells(&word);
  if (word.sleepers.load(std::memory_order_seq_cst) == 0) return;
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word.generation), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

}  // namespace kernel

// ---- Waiting on objects ---------------------------------------------------------------
namespace kernel {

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

namespace {

constexpr std::uint64_t kForever = UINT64_MAX;
// A named object's state lock is waited for at least this long, even by a
// zero-time wait: another legitimate holder keeps it for microseconds.
constexpr std::uint64_t kLockGraceMs = 1000;

bool SameObject(NamedHolder* a, NamedHolder* b) {
  return a->Device() == b->Device() && a->Inode() == b->Inode();
}

// What a lock that could not be had makes of the wait.
DWORD LockFailure() { return GetLastError() == ERROR_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED; }

}  // namespace

DWORD WaitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, DWORD milliseconds,
                     InputCheck inputCheck, void* inputContext, InputWord* inputWord) {
  bool anyLocal = inputCheck != nullptr && inputWord == nullptr;
  std::vector<NamedHolder*> named;  // in a lock order every process shares
  for (const auto& object : objects) {
    if (NamedHolder* holder = object->Named()) {
      named.push_back(holder);
    } else {
      anyLocal = true;
    }
  }
  std::sort(named.begin(), named.end(), [](NamedHolder* a, NamedHolder* b) {
    return a->Device() != b->Device() ? a->Device() < b->Device() : a->Inode() < b->Inode();
  });
  // Windows refuses the same object twice in a wait-all; so do we, since
  // taking one semaphore count "for both" would be wrong.
  if (waitAll) {
    bool twice = false;
    for (std::size_t i = 0; i < objects.size(); ++i)
      for (std::size_t j = i + 1; j < objects.size(); ++j) twice = twice || objects[i] == objects[j];
    for (std::size_t i = 1; i < named.size(); ++i) twice = twice || SameObject(named[i - 1], named[i]);
    if (twice) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }

  const bool infinite = milliseconds == INFINITE;
  const std::uint64_t start = MonotonicMs();
  // The start is read in whole milliseconds, rounded down: one more keeps
  // a wait at least as long as it was asked to last (a poll stays a poll).
  const std::uint64_t deadline = infinite ? kForever : milliseconds == 0 ? start : start + milliseconds + 1;
  std::vector<Sleep> sleeps;
  // The input's own pump (a COM apartment's calls): pumped when no object
  // has a pump, else lent for the rest of the wait; a wait that never
  // pumped it looks at it once before it times out.
  kernel::WaitPump* const inputPump = inputWord ? inputWord->pump.get() : nullptr;
  struct Lending {
    kernel::WaitPump* pump = nullptr;
    ~Lending() {
      if (pump) pump->Lend(false);
    }
  } lending;
  bool inputPumped = false;
  for (;;) {
    // The one pump of the objects not yet signalled (a wait on objects of
    // several pumps, or on a named object, sleeps).
    std::shared_ptr<WaitPump> pump;
    bool onePump = named.empty() && !waitAll;
    const std::uint64_t lockDeadline = infinite ? kForever : std::max(deadline, MonotonicMs() + kLockGraceMs);
    const std::uint32_t localSeen = g_localGeneration.load(std::memory_order_seq_cst);
    const std::uint32_t inputSeen = inputWord ? inputWord->generation.load(std::memory_order_seq_cst) : 0;
    sleeps.clear();
    if (waitAll && !objects.empty()) {
      std::size_t locked = 0;
      while (locked < named.size() && named[locked]->LockState(lockDeadline)) ++locked;
      bool all = locked == named.size();
      const DWORD lockError = all ? 0 : GetLastError();
      if (all) {
        WaitLockGuard local(WaitLock());
        for (const auto& object : objects) all = all && object->IsSignalled();
        if (all)
          for (const auto& object : objects) object->OnWaitSatisfied();
      }
      bool kept = true;
      for (std::size_t i = 0; i < locked; ++i) {
        sleeps.push_back({named[i]->Word(), named[i]->State().generation, false});
        kept = named[i]->UnlockState() && kept;
      }
      if (locked != named.size()) return SetLastError(lockError), LockFailure();
      if (!kept) return WAIT_FAILED;
      if (all) return WAIT_OBJECT_0;
    } else {
      for (std::size_t i = 0; i < objects.size(); ++i) {
        const auto& object = objects[i];
        bool signalled = false;
        if (NamedHolder* holder = object->Named()) {
          if (!holder->LockState(lockDeadline)) return LockFailure();
          {
            WaitLockGuard local(WaitLock());
            signalled = object->IsSignalled();
            if (signalled) object->OnWaitSatisfied();
          }
          sleeps.push_back({holder->Word(), holder->State().generation, false});
          if (!holder->UnlockState()) return WAIT_FAILED;
        } else {
          WaitLockGuard local(WaitLock());
          signalled = object->IsSignalled();
          if (signalled) {
            object->OnWaitSatisfied();
          } else if (onePump) {
            if (auto own = object->Pump()) {
              onePump = !pump || pump == own;
              pump = std::move(own);
            }
          }
        }
        if (signalled) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
    }
    if (inputCheck) {
      WaitLockGuard local(WaitLock());
      if (inputCheck(inputContext)) return WAIT_OBJECT_0 + static_cast<DWORD>(objects.size());
    }
    // The input's word goes last: without futex_waitv only the first word
    // wakes at once, the others are looked at every few ms.
    if (anyLocal || (sleeps.empty() && !inputWord))
      sleeps.push_back({reinterpret_cast<std::uint32_t*>(&g_localGeneration), localSeen, true});
    if (inputWord)
      sleeps.push_back({reinterpret_cast<std::uint32_t*>(&inputWord->generation), inputSeen, true});
    const bool pumpsInput = inputPump && !pump && onePump && !lending.pump;
    if (!infinite && MonotonicMs() >= deadline) {
      if (!pumpsInput || inputPumped) return WAIT_TIMEOUT;
      inputPumped = true;
      inputPump->Pump(0);
      continue;
    }
    // Lent after this round's look: what the other thread takes in from
    // now on changes the input word, and the wait returns.
    auto lend = [&] {
      if (lending.pump) return;
      inputPump->Lend(true);
      lending.pump = inputPump;
    };
    if (pumpsInput) {
      pump = inputWord->pump;
      inputPumped = true;
    } else if (inputPump) {
      lend();
    }
    if (pump && onePump &&
        PumpInsteadOfSleeping(*pump, anyLocal, localSeen, inputWord, inputSeen, deadline, infinite))
      continue;
    if (inputPump) lend();  // it could not be pumped
    SleepOn(sleeps, inputWord, deadline, infinite);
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
