// Internals shared by the kernel facility's files.
//
// The file is divided as the facility is:
//   1. process-wide wait machinery (wait.cpp, handle.cpp)
//   2. the machine-wide named-object namespace (namespace.cpp)
//   3. the message-queue hook the wait engine calls (message.cpp)
// Keep new declarations in the division they belong to.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"

namespace fvp::kernel {

// ---- 1. Waits ------------------------------------------------------------------

// Optional extra condition of a wait (the caller's message queue). Evaluated
// with the wait lock held; true ends the wait with WAIT_OBJECT_0 + count.
using InputCheck = bool (*)(void* context);

// The one wait engine behind every Wait* call. `objects` must be valid
// waitables; returns a WAIT_* value (WAIT_FAILED with the last error set).
DWORD WaitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, DWORD milliseconds,
                     InputCheck inputCheck = nullptr, void* inputContext = nullptr);

// Resolves handles to waitables (ERROR_INVALID_HANDLE / ERROR_ACCESS_DENIED
// when one is not a live waitable handle granting SYNCHRONIZE).
bool ResolveWaitables(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<Waitable>>* out);

// Monotonic milliseconds.
std::uint64_t MonotonicMs();

// ---- 2. The named-object namespace ------------------------------------------

enum class ObjectKind : std::uint32_t { kEvent = 1, kSemaphore = 2, kMapping = 3 };

// Shared control block of one machine root: the locks and the generation
// word every machine-wide wait sleeps on. Lives in <root>/objects/.control.
struct MachineControl {
  std::uint32_t magic;
  std::uint32_t version;
  pthread_mutex_t namespaceLock;  // create/open/close of named objects
  pthread_mutex_t stateLock;      // the state of every named object
  std::atomic<std::uint32_t> generation;  // bumped (and woken) on every state change
};

// A robust, process-shared lock: a holder that died leaves it usable.
class MachineLock {
 public:
  explicit MachineLock(pthread_mutex_t* mutex);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

// The control block of the current root (mapped once per root). Null with
// the last error set when the namespace cannot be reached.
MachineControl* CurrentControl();
// Bumps the generation and wakes every waiter of every process.
void NotifyMachine(MachineControl* control);

// State of a named object, in its file (one page). Changed only under
// MachineControl::stateLock.
struct ObjectHeader {
  std::uint32_t magic;
  ObjectKind kind;
  std::uint32_t creatorUid;
  std::uint32_t creatorPid;
  // events
  std::uint32_t manualReset;
  std::uint32_t signalled;
  // semaphores
  std::int32_t count;
  std::int32_t maximum;
  // mappings
  std::uint64_t mappingSize;
  std::uint32_t mappingProtect;
  char shmName[44];  // the POSIX shared-memory object holding the data
  // the full name, as a check against a file-name collision of long names
  std::uint32_t nameBytes;
  char name[1100];
};

// One holder of a named object: an open file description with a shared OFD
// lock on the object's file, and the file's header mapped. The destructor
// ends the hold; the last holder of the machine removes the object.
class NamedHolder {
 public:
  ~NamedHolder();
  NamedHolder(const NamedHolder&) = delete;
  NamedHolder& operator=(const NamedHolder&) = delete;

  ObjectHeader* Header() const { return m_header; }
  MachineControl* Control() const { return m_control; }
  // The object's file, opened by this holder (for fstat: its real owner,
  // mode and identity, which no header field can change).
  int File() const { return m_fd; }

 private:
  friend struct NamespaceAccess;
  NamedHolder() = default;

  MachineControl* m_control = nullptr;
  std::string m_path;  // the object's file
  int m_fd = -1;       // holds the shared lock
  ObjectHeader* m_header = nullptr;
};

// How a create initialises a fresh object (called with the header zeroed,
// under the namespace lock, with the object's file); returns 0 or a Win32
// code.
using InitObject = DWORD (*)(ObjectHeader* header, int file, const void* context);

struct NamespaceAccess {
  // Create: opens the live object of that name or makes a new one. `existed`
  // tells which. Returns null with the last error set on failure (a name
  // held by another kind: ERROR_INVALID_HANDLE).
  static std::unique_ptr<NamedHolder> Create(std::wstring_view name, ObjectKind kind, unsigned mode,
                                             InitObject init, const void* context, bool* existed);
  // Open: the live object of that name, or null with ERROR_FILE_NOT_FOUND.
  static std::unique_ptr<NamedHolder> Open(std::wstring_view name, ObjectKind kind);
};

// The name as the namespace keys it: the "Global\" / "Local\" prefix
// dropped. Returns false (ERROR_FILENAME_EXCED_RANGE) when it is too long.
bool NormaliseName(std::wstring_view name, std::wstring* out);
// The object file's name for a normalised name (escaped, bounded length).
std::string EncodeName(std::wstring_view normalisedName);

// Removes the shared-memory data of the mapping whose object file is open
// on `file` (used by the last holder and by stale-object cleanup); only
// data that belong to that very file go, whatever its header names.
void RemoveMappingData(const ObjectHeader& header, int file);

// The exit code behind the thread handle of a child we started (its main
// thread); false when `thread` is not such a handle.
bool ProcessThreadExitCode(HANDLE thread, DWORD* exitCode);

// ---- 3. Message-queue hooks ----------------------------------------------------

// Called by a thread's end (thread.cpp) and thread_local clean-up.
void DropCurrentQueue();

// Fault seam check: the Win32 code the hook asks for, or 0.
DWORD InjectedFault(KernelFault point, std::wstring_view name);

}  // namespace fvp::kernel
