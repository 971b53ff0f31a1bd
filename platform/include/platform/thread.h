// Threads: creation, thread handles, exit codes.
//
// Contract:
// - CreateThread and _beginthreadex start a thread running the routine;
//   its return value becomes the exit code. With CREATE_SUSPENDED the
//   thread waits, before the routine runs, for ResumeThread.
// - A thread handle is signalled when the thread has ended (a wait on it
//   works from any thread). The thread itself is detached: closing the
//   handle early neither ends it nor leaks it.
// - Thread identifiers are Linux thread ids (gettid), the same numbers that
//   GetCurrentThreadId returns and that PostThreadMessageW takes; the id is
//   known when CreateThread returns.
// - GetExitCodeThread gives STILL_ACTIVE (259) while the thread runs.
// - TerminateThread always fails (FALSE, ERROR_NOT_SUPPORTED) and leaves the
//   thread running: killing a thread that may hold a lock (the allocator's
//   included) would deadlock the process later. Callers treat it as a
//   thread that could not be stopped.
// - A thread's message queue (message.h) is removed when the thread ends.
#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "platform/types.h"

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID lpThreadParameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);

// The C runtime's variant: returns the handle as an integer, 0 on failure
// (errno is set as well as the last error).
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* startAddress)(void*),
                              void* argList, unsigned initFlag, unsigned* threadId);

// Returns the previous suspend count (1 for a thread created suspended, 0
// for a running one), or (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
DWORD GetThreadId(HANDLE hThread);

namespace fvp {
// The calling thread's id (gettid), as GetCurrentThreadId gives it.
DWORD CurrentThreadId();
}  // namespace fvp
