// Events, semaphores, waits and critical sections.
//
// Contract:
// - Events are manual- or auto-reset with an initial state; semaphores have
//   an initial and a maximum count. Unnamed objects live in the process;
//   named ones in one machine-wide namespace under the machine root.
// - Names: a leading "Global\" or "Local\" (either case) is dropped, so both
//   and the bare name denote one machine-wide object: there is one session
//   here. The rest is case-sensitive, at most 260 characters, and is encoded
//   (every byte outside [A-Za-z0-9._-] of its UTF-8 becomes %XX) into the
//   object's file name, so no name can reach outside the namespace. Events,
//   semaphores and file mappings share the namespace: creating one kind
//   under a name held by another kind fails with ERROR_INVALID_HANDLE.
// - Lifetime: a named object exists while a handle to it is open in any
//   process. Closing the last handle, or the death of the last holder (a
//   crash or kill -9 included), ends it; a later create starts from the
//   initial state. Two handles in one process are two holders.
// - Create of an existing name returns a handle to it with last error
//   ERROR_ALREADY_EXISTS (the initial-state arguments are ignored); a fresh
//   create sets last error 0. Open of a name nobody holds:
//   ERROR_FILE_NOT_FOUND. A mode that refuses the caller: ERROR_ACCESS_DENIED
//   (see handle.h for how security attributes become modes).
// - Handles from Open grant the access asked for; SetEvent/ResetEvent need
//   EVENT_MODIFY_STATE, ReleaseSemaphore SEMAPHORE_MODIFY_STATE, waits
//   SYNCHRONIZE (else ERROR_ACCESS_DENIED). Create grants all access.
// - Waits: a satisfied wait consumes atomically (an auto-reset event
//   resets, a semaphore count is taken); a wait-all takes all objects at
//   once or none. Waits on threads and processes end when they end. A wait
//   never misses a change that happens after it started. Time-outs are in
//   milliseconds of the monotonic clock; 0 tests without waiting; INFINITE
//   waits for ever. At most MAXIMUM_WAIT_OBJECTS handles; an invalid
//   handle or count gives WAIT_FAILED with the last error set.
// - ReleaseSemaphore past the maximum fails with ERROR_TOO_MANY_POSTS and
//   leaves the count unchanged.
// - CRITICAL_SECTION is a recursive in-process lock, as on Windows.
#pragma once

#include <mutex>

#include "platform/handle.h"
#include "platform/types.h"

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR lpName);
HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// ---- Critical sections -------------------------------------------------------
struct CRITICAL_SECTION {
  alignas(std::recursive_mutex) unsigned char storage[sizeof(std::recursive_mutex)];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
