// Threads and thread handles.
#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>

#include "kernel/kernel_internal.h"
#include "platform/faults.h"

namespace fvp::kernel {
namespace {

// A thread's handle object, signalled once its routine returns, so waits on the handle end when
// the thread ends.
class ThreadObject final : public Waitable {
 public:
  const char* KindName() const override { return "thread"; }
  bool IsSignalled() override { return m_ended; }

  // Written by the new thread before the creator returns.
  DWORD m_tid = 0;
  // Under the wait lock.
  bool m_ended = false;
  // Stays STILL_ACTIVE until ThreadMain stores the routine's result.
  DWORD m_exitCode = STILL_ACTIVE;
  // While nonzero, it holds the new thread before its routine; ResumeThread lowers it.
  DWORD m_suspendCount = 0;
  std::condition_variable m_resumed;  // waited on with the wait lock
  bool m_started = false;             // the tid is known
  std::condition_variable m_startedCv;

  // Run once by ThreadMain, then cleared, so its captures are released while handles may still
  // hold the object.
  std::function<DWORD()> m_routine;
};

void* ThreadMain(void* parameter) {
  // The thread's own reference keeps the object alive after its handles close.
  std::shared_ptr<ThreadObject> self(*static_cast<std::shared_ptr<ThreadObject>*>(parameter));
  // The heap copy made by StartThread is freed here; `self` now holds the reference.
  delete static_cast<std::shared_ptr<ThreadObject>*>(parameter);
  {
    std::unique_lock guard(WaitLock());
    self->m_tid = CurrentThreadId();
    // Publishing the tid wakes StartThread; a suspended thread then waits until ResumeThread
    // brings the count to 0.
    self->m_started = true;
    self->m_startedCv.notify_all();
    self->m_resumed.wait(guard, [&] { return self->m_suspendCount == 0; });
  }
  // The routine runs without the wait lock.
  const DWORD exitCode = self->m_routine();
  self->m_routine = nullptr;
  DropCurrentQueue();
  {
    WaitLockGuard guard(WaitLock());
    self->m_exitCode = exitCode;
    self->m_ended = true;
  }
  // Waiters are woken after the lock is released, and only once m_ended is set.
  NotifyWaiters();
  return nullptr;
}

HANDLE StartThread(SIZE_T stackSize, std::function<DWORD()> routine, DWORD flags, DWORD* threadId) {
  if (DWORD fault = fvp::InjectedFault(fvp::FaultPoint::kThreadCreate); fault != 0) {
    SetLastError(fault);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->m_routine = std::move(routine);
  // CREATE_SUSPENDED starts the count at 1.
  object->m_suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Detached, so nothing joins the thread; handles and ThreadMain's reference keep the object
  // alive.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Example: a request of 4096 bytes is raised to PTHREAD_STACK_MIN; 0 keeps the default size.
  if (stackSize > 0) pthread_attr_setstacksize(&attributes, std::max<SIZE_T>(stackSize, PTHREAD_STACK_MIN));
  // A heap shared_ptr carries one reference across pthread_create: it is deleted here on failure,
  // otherwise by ThreadMain.
  auto* parameter = new std::shared_ptr<ThreadObject>(object);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, ThreadMain, parameter);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete parameter;
    SetLastLinuxCause("pthread_create", error);
    // EAGAIN becomes ERROR_NOT_ENOUGH_MEMORY; other codes go through SetLastErrorFromErrno.
    SetLastError(error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : SetLastErrorFromErrno(error));
    return nullptr;
  }
  {
    std::unique_lock guard(WaitLock());
    // Waiting for the start makes the tid known before return, even for a suspended thread, which
    // reports before it blocks.
    object->m_startedCv.wait(guard, [&] { return object->m_started; });
  }
  if (threadId) *threadId = object->m_tid;
  return InsertHandle(object);
}

}  // namespace
}  // namespace fvp::kernel

using fvp::kernel::ThreadObject;

DWORD fvp::CurrentThreadId() {
  // gettid is read once per thread and cached.
  thread_local const DWORD tid = static_cast<DWORD>(gettid());
  return tid;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return fvp::kernel::StartThread(
      dwStackSize, [=] { return lpStartAddress(lpParameter); }, dwCreationFlags, lpThreadId);
}

std::uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned(__stdcall* startAddress)(void*), void* argList,
                              unsigned initFlag, unsigned* threadId) {
  if (!startAddress) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD tid = 0;
  HANDLE handle = fvp::kernel::StartThread(
      stackSize, [=] { return static_cast<DWORD>(startAddress(argList)); }, initFlag, &tid);
  if (!handle) {
    // Any StartThread failure is reported in errno as EAGAIN.
    errno = EAGAIN;
    return 0;
  }
  if (threadId) *threadId = tid;
  return reinterpret_cast<std::uintptr_t>(handle);
}

// Returns the count before the call, or -1 for a non-thread handle. Example: a thread created
// suspended has count 1; one call returns 1 and lets it run.
DWORD ResumeThread(HANDLE hThread) {
  auto thread = fvp::LookupHandleAs<ThreadObject>(hThread);
  if (!thread) return static_cast<DWORD>(-1);
  fvp::WaitLockGuard guard(fvp::WaitLock());
  const DWORD previous = thread->m_suspendCount;
  if (previous > 0 && --thread->m_suspendCount == 0) thread->m_resumed.notify_all();
  return previous;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Handles that ProcessThreadExitCode answers for are served there; any other handle must be a
  // thread.
  if (fvp::kernel::ProcessThreadExitCode(hThread, lpExitCode)) return TRUE;
  auto thread = fvp::LookupHandleAs<ThreadObject>(hThread);
  if (!thread) return FALSE;
  fvp::WaitLockGuard guard(fvp::WaitLock());
  *lpExitCode = thread->m_exitCode;
  return TRUE;
}

BOOL TerminateThread(HANDLE hThread, DWORD) {
  if (!fvp::LookupHandleAs<ThreadObject>(hThread)) return FALSE;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

DWORD GetThreadId(HANDLE hThread) {
  auto thread = fvp::LookupHandleAs<ThreadObject>(hThread);
  // Returns 0 for a handle that is not a thread.
  return thread ? thread->m_tid : 0;
}
