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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"

namespace fvp::kernel {

// ---- 1. Waits ------------------------------------------------------------------

// Optional extra condition of a wait (the caller's message queue). Evaluated
// with the wait lock held; true ends the wait with WAIT_OBJECT_0 + count.
using InputCheck = bool (*)(void* context);

class WaitPump;

// The word a wait for one thread's input sleeps on, bumped by every change
// of that input (a post to the thread's queue), so that a post wakes the
// thread it is for and no other sleeper of the process.
struct InputWord {
  std::atomic<std::uint32_t> generation{0};
  std::atomic<std::uint32_t> sleepers{0};  // threads asleep, or about to sleep, on it
  // What the owner's waits for this input pump instead of sleeping when
  // none of their objects has a pump, and its looks for input poll (null:
  // none). The owner's only.
  std::shared_ptr<WaitPump> pump;
};
// Wakes the waits for that input: call after the change, outside the wait lock.
void NotifyInput(InputWord& word);

// The one wait engine behind every Wait* call. `objects` must be valid
// waitables; returns a WAIT_* value (WAIT_FAILED with the last error set).
// `inputWord` is the word whose changes can satisfy `inputCheck`.
DWORD WaitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, DWORD milliseconds,
                     InputCheck inputCheck = nullptr, void* inputContext = nullptr,
                     InputWord* inputWord = nullptr);

// Resolves handles to waitables (ERROR_INVALID_HANDLE / ERROR_ACCESS_DENIED
// when one is not a live waitable handle granting SYNCHRONIZE).
bool ResolveWaitables(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<Waitable>>* out);

// Monotonic milliseconds.
std::uint64_t MonotonicMs();

// Work a waiting thread can do itself instead of sleeping until another
// thread has done it: a device file takes in its device's answers on the
// thread that waits for them, which spares the hand-over from its I/O
// thread (a wake-up of a second thread for every answer).
class WaitPump {
 public:
  virtual ~WaitPump() = default;
  // An eventfd of the pump's own, rung while a thread pumps whenever a
  // wait of the process may have been satisfied; -1 when it has none.
  virtual int Doorbell() = 0;
  // Waits at most `timeoutMs` for the device or the doorbell, and takes
  // in what arrived. False when it cannot pump now (nothing outstanding,
  // or another thread is receiving): the wait then sleeps as usual.
  virtual bool Pump(int timeoutMs) = 0;
  // The longest one Pump call may last before the wait looks again
  // (-1: as long as the wait).
  virtual int MaxSliceMs() const { return 250; }

  // An input pump (InputWord::pump) is lent while its owner waits for its
  // input without pumping it: another thread must do its work meanwhile.
  virtual void Lend(bool) {}
  // ... and lent for good once the owner is gone.
  virtual void OwnerGone() {}
};

// The event behind `handle` (which must grant EVENT_MODIFY_STATE), reset
// for a transfer that starts, with waits on it pumping `pump` until the
// next start; null with the last error when `handle` is no such event.
std::shared_ptr<Waitable> StartCompletionEvent(HANDLE handle, std::weak_ptr<WaitPump> pump);
// Sets an event StartCompletionEvent gave.
void SetCompletionEvent(Waitable& event);

// ---- 2. The named-object namespace ------------------------------------------

enum class ObjectKind : std::uint32_t { kEvent = 1, kSemaphore = 2, kMapping = 3 };

inline constexpr std::uint32_t kObjectMagic = 0x324F5646;  // "FVO2"
inline constexpr std::uint32_t kObjectVersion = 2;

// A named object's record: the whole of its file, fixed-width fields only
// (32-bit and 64-bit processes share objects). Written whole before the
// file gets its name; afterwards only the state (generation .. maximum)
// changes, under the object's state lock and by pwrite. No process touches
// the file through a mapping, so a file cut short or scribbled over by
// someone who may write it gives errors, never a fault.
struct ObjectHeader {
  std::uint32_t magic;
  std::uint32_t version;
  ObjectKind kind;
  std::uint32_t creatorUid;
  std::uint32_t creatorPid;
  // the state
  std::uint32_t generation;  // bumped on every change: the word waits sleep on
  std::uint32_t manualReset;
  std::uint32_t signalled;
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
static_assert(sizeof(ObjectHeader) == 1200);
static_assert(offsetof(ObjectHeader, generation) == 20 && offsetof(ObjectHeader, mappingSize) == 40 &&
              offsetof(ObjectHeader, name) == 100);

struct Joiner;

// One holder of a named object: its own open file description of the
// object's file, with a shared OFD lock on the first byte that the kernel
// drops when the holder closes or dies. The destructor ends the hold; the
// last holder removes the object.
class NamedHolder {
 public:
  ~NamedHolder();
  NamedHolder(const NamedHolder&) = delete;
  NamedHolder& operator=(const NamedHolder&) = delete;

  // The record as it was when this holder joined (its state part is read
  // again by LockState).
  const ObjectHeader& Header() const { return m_header; }
  // The object's file, opened by this holder (for fstat: its real owner,
  // mode and identity, which no record field can change).
  int File() const { return m_fd; }
  // Device and inode of the file: the same order in every process.
  std::uint64_t Device() const { return m_device; }
  std::uint64_t Inode() const { return m_inode; }

  // The state lock: an OFD write lock on the file's second byte (and this
  // holder's own mutex, for threads sharing the handle), tried until
  // `deadlineMs` (monotonic); then the state is read into State(). False
  // with the last error: ERROR_TIMEOUT, or ERROR_FILE_INVALID when the file
  // no longer holds a state.
  bool LockState(std::uint64_t deadlineMs);
  // The state, while locked. A change must be marked.
  ObjectHeader& State() { return m_header; }
  void MarkChanged() { m_changed = true; }
  // Writes a changed state back with its generation bumped, releases the
  // lock and wakes the object's waiters in every process. False
  // (ERROR_FILE_INVALID) when the state could not be written.
  bool UnlockState();
  // The generation word as the kernel sees it, for futex calls only: the
  // page is mapped read-only and never read through this pointer.
  std::uint32_t* Word() const { return m_word; }

 private:
  friend struct NamespaceAccess;
  friend struct Joiner;
  NamedHolder() = default;
  // Takes `fd` (locked as a holder) as this holder's; on failure closes it.
  bool Adopt(int fd, const std::string& path, const ObjectHeader& header);

  std::string m_path;  // the object's file
  int m_fd = -1;       // holds the shared lock
  std::uint64_t m_device = 0;
  std::uint64_t m_inode = 0;
  void* m_page = nullptr;
  std::uint32_t* m_word = nullptr;
  ObjectHeader m_header{};
  std::timed_mutex m_stateMutex;
  bool m_changed = false;
};

// How a create initialises a fresh object (called with the record zeroed
// but for kind, creator and name, with the object's file before it has its
// name); returns 0 or a Win32 code.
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

// Wakes every process waiting on the word.
void WakeWord(std::uint32_t* word);

// The name as the namespace keys it: the "Global\" / "Local\" prefix
// dropped. Returns false (ERROR_FILENAME_EXCED_RANGE) when it is too long.
bool NormaliseName(std::wstring_view name, std::wstring* out);
// The object file's name for a normalised name (escaped, bounded length).
std::string EncodeName(std::wstring_view normalisedName);

// Removes the shared-memory data of the mapping whose object file is open
// on `file` (used by the last holder and by stale-object cleanup); only
// data that belong to that very file go, whatever its header names.
void RemoveMappingData(const ObjectHeader& header, int file);

// A system call that wrote into [address, address + length) failed with
// EFAULT. When the range lies in one view of a named mapping whose data
// were shrunk under it, the view is cut as a fault in it would cut it (from
// the missing page on private zero pages; its UnmapViewOfFile reports the
// loss) and true comes back: the call may be made again. False when the
// range is in no such view or nothing in it was missing.
bool CutShrunkView(void* address, std::size_t length);

// The exit code behind the thread handle of a child we started (its main
// thread); false when `thread` is not such a handle.
bool ProcessThreadExitCode(HANDLE thread, DWORD* exitCode);

// ---- 3. Message-queue hooks ----------------------------------------------------

// Called by a thread's end (thread.cpp) and thread_local clean-up.
void DropCurrentQueue();

// The calling thread's message waits pump `pump` instead of sleeping (see
// InputWord::pump), and its other message waits lend it.
void SetInputPump(std::shared_ptr<WaitPump> pump);

}  // namespace fvp::kernel
