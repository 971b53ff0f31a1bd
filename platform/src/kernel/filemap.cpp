// File mappings backed by the paging file.
//
// A named mapping is a namespace object (for its name, lifetime and owner)
// whose header names a POSIX shared-memory object holding the data; an
// unnamed one is a memfd. Views keep their mapping alive like handles do.
//
// Divisions: mappings and views; the guard against data cut short under a
// view; the data object of a named mapping; the calls.
#include "platform/filemap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kernel/kernel_internal.h"
#include "platform/faults.h"

namespace fvp::kernel {
namespace {

// ---- Mappings and views ---------------------------------------------------------------
constexpr ULONGLONG kAllocationGranularity = 65536;

// The data of one mapping, shared by its handle and its views.
struct MappingData {
  ~MappingData() {
    if (fd >= 0) close(fd);
  }
  std::unique_ptr<NamedHolder> holder;  // null for an unnamed mapping
  int fd = -1;
  ULONGLONG size = 0;
  bool writable = true;  // created PAGE_READWRITE
};

class MappingObject final : public KernelObject {
 public:
  explicit MappingObject(std::shared_ptr<MappingData> data) : m_data(std::move(data)) {}
  const char* KindName() const override { return "file mapping"; }
  const std::shared_ptr<MappingData>& Data() const { return m_data; }

 private:
  std::shared_ptr<MappingData> m_data;
};

struct View {
  SIZE_T length;
  std::shared_ptr<MappingData> data;
  int guard = -1;  // the view's guard slot (named mappings), or -1
};

// ---- The guard against data cut short under a view ----------------------------
//
// Whoever may write a named mapping's data can also shrink them, and an
// access past the new end raises SIGBUS. So every view of a named mapping
// has a slot here; the handler finds the view the fault lies in, puts zero
// pages over the rest of it (the access that faulted and every later one
// succeed, writes go nowhere) and marks it cut, and UnmapViewOfFile reports
// the cut. A fault in no view goes on to the handler that was there before.
// The handler only reads atomics and calls mmap, which is safe in a signal.

struct GuardSlot {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> start{0};  // 0 while the slot is being set up or freed
  std::atomic<std::uintptr_t> end{0};
  std::atomic<int> protection{0};
  std::atomic<bool> cut{false};
};

constexpr int kGuardSlots = 4096;
GuardSlot g_guards[kGuardSlots];
struct sigaction g_previousBusAction;
std::uintptr_t g_pageSize = 4096;

void OnBusError(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardSlot& slot : g_guards) {
    const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start == 0 || address < start) continue;
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (address >= end) continue;
    const std::uintptr_t page = address & ~(g_pageSize - 1);
    mmap(reinterpret_cast<void*>(page), end - page, slot.protection.load(),
         MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    slot.cut.store(true);
    errno = savedErrno;
    return;
  }
  errno = savedErrno;
  const struct sigaction& previous = g_previousBusAction;
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(signal, info, context);
  } else if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL &&
             previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  } else {
    // The fault repeats on return and ends the process as it would have.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &fallback, nullptr);
  }
}

void InstallBusGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previousBusAction);
  });
}

int ClaimGuard(void* address, SIZE_T length, int protection) {
  InstallBusGuard();
  for (int i = 0; i < kGuardSlots; ++i) {
    bool expected = false;
    if (!g_guards[i].used.compare_exchange_strong(expected, true)) continue;
    g_guards[i].cut.store(false);
    g_guards[i].protection.store(protection);
    g_guards[i].end.store(reinterpret_cast<std::uintptr_t>(address) + length, std::memory_order_release);
    g_guards[i].start.store(reinterpret_cast<std::uintptr_t>(address), std::memory_order_release);
    return i;
  }
  return -1;
}

// Frees a slot; true when its view was cut.
bool ReleaseGuard(int index) {
  GuardSlot& slot = g_guards[index];
  slot.start.store(0, std::memory_order_release);
  slot.end.store(0, std::memory_order_release);
  const bool cut = slot.cut.load();
  slot.used.store(false, std::memory_order_release);
  return cut;
}

}  // namespace

bool CutShrunkView(void* address, std::size_t length) {
  const auto first = reinterpret_cast<std::uintptr_t>(address);
  if (length == 0 || first + length < first) return false;
  for (GuardSlot& slot : g_guards) {
    const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start == 0 || first < start || first + length > slot.end.load(std::memory_order_acquire)) continue;
    if (slot.cut.load()) return false;  // cut pages are private memory and take any write
    // Touching each page lets the bus-error guard find the first one the
    // data no longer reach.
    for (std::uintptr_t page = first & ~(g_pageSize - 1); page < first + length; page += g_pageSize)
      (void)*reinterpret_cast<volatile const std::uint8_t*>(page);
    return slot.cut.load();
  }
  return false;
}

namespace {

std::mutex g_viewLock;
std::map<std::uintptr_t, View>& Views() {
  static auto* views = new std::map<std::uintptr_t, View>;
  return *views;
}

struct MappingInit {
  ULONGLONG size;
  DWORD protect;
  unsigned mode;
  int fd;  // out: the data's descriptor
};

// ---- The data object of a named mapping -----------------------------------------------
// The data object of a mapping is named after its object file's inode
// ("/fv2650-m<inode>-<random>"), so a header rewritten by whoever may write
// the object file can only name data made for that very file.
constexpr char kDataPrefix[] = "/fv2650-m";
constexpr std::size_t kDataNameLength = sizeof kDataPrefix - 1 + 16 + 1 + 16;
static_assert(kDataNameLength < sizeof(ObjectHeader::shmName));

std::string DataPrefixFor(const struct stat& file) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%s%016llx-", kDataPrefix,
                static_cast<unsigned long long>(file.st_ino));
  return prefix;
}

DWORD InitMapping(ObjectHeader* header, int file, const void* context) {
  auto* init = static_cast<MappingInit*>(const_cast<void*>(context));
  struct stat fileInfo {};
  if (fstat(file, &fileInfo) != 0) return fvp::SetLastErrorFromErrno(errno);
  unsigned char random[8];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return ERROR_GEN_FAILURE;
  std::snprintf(header->shmName, sizeof header->shmName, "%s%02x%02x%02x%02x%02x%02x%02x%02x",
                DataPrefixFor(fileInfo).c_str(), random[0], random[1], random[2], random[3], random[4],
                random[5], random[6], random[7]);
  int fd = shm_open(header->shmName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastLinuxCause("shm_open", errno);
    return Win32FromErrno(errno);
  }
  fchmod(fd, init->mode);
  if (ftruncate(fd, static_cast<off_t>(init->size)) != 0) {
    SetLastLinuxCause("ftruncate", errno);
    const DWORD error = errno == EFBIG || errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : Win32FromErrno(errno);
    close(fd);
    shm_unlink(header->shmName);
    return error;
  }
  header->mappingSize = init->size;
  header->mappingProtect = init->protect;
  init->fd = fd;
  return 0;
}

bool ValidProtect(DWORD protect) { return protect == PAGE_READWRITE || protect == PAGE_READONLY; }

// The data object's name as the header gives it, copied first (the header
// may change under us) and accepted only when it is bound to `fileInfo`.
bool BoundDataName(const ObjectHeader& header, const struct stat& fileInfo, std::string* name) {
  char copy[sizeof header.shmName];
  std::memcpy(copy, header.shmName, sizeof copy);
  copy[sizeof copy - 1] = 0;
  const std::string text(copy);
  const std::string prefix = DataPrefixFor(fileInfo);
  if (text.size() != kDataNameLength || text.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < text.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  *name = text;
  return true;
}

// Opens the data of the live mapping whose object file the holder has open,
// checked against the real objects: the data must be a regular file of the
// object file's owner, made for that file, and a thread acting for a client
// opens only what that client could open itself. The size is the data's
// own. Returns the descriptor, or -1 with the last error set.
int OpenData(const NamedHolder& holder, bool write, ULONGLONG* size) {
  struct stat fileInfo {};
  if (fstat(holder.File(), &fileInfo) != 0) {
    fvp::SetLastErrorFromErrno(errno);
    return -1;
  }
  std::string name;
  if (!BoundDataName(holder.Header(), fileInfo, &name)) {
    SetLastError(ERROR_FILE_INVALID);
    return -1;
  }
  const fvp::ClientIdentity* client = fvp::ThreadClient();
  if (client && !fvp::ClientMayOpen(*client, fileInfo.st_uid, fileInfo.st_gid, fileInfo.st_mode, true)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  const int fd = shm_open(name.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) {
    fvp::SetLastLinuxCause("shm_open", errno);
    fvp::SetLastErrorFromErrno(errno);
    return -1;
  }
  struct stat data {};
  DWORD error = 0;
  if (fstat(fd, &data) != 0) {
    error = Win32FromErrno(errno);
  } else if (!S_ISREG(data.st_mode) || data.st_uid != fileInfo.st_uid || data.st_size <= 0) {
    error = ERROR_FILE_INVALID;
  } else if (client && !fvp::ClientMayOpen(*client, data.st_uid, data.st_gid, data.st_mode, write)) {
    error = ERROR_ACCESS_DENIED;
  }
  if (error) {
    close(fd);
    SetLastError(error);
    return -1;
  }
  *size = static_cast<ULONGLONG>(data.st_size);
  return fd;
}

}  // namespace

void RemoveMappingData(const ObjectHeader& header, int file) {
  struct stat fileInfo {};
  std::string name;
  if (fstat(file, &fileInfo) != 0 || !BoundDataName(header, fileInfo, &name)) return;
  // Only the object file's owner's data go: a name in a header is no
  // licence to delete what someone else made.
  const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return;
  struct stat data {};
  const bool owned = fstat(fd, &data) == 0 && S_ISREG(data.st_mode) && data.st_uid == fileInfo.st_uid;
  close(fd);
  if (owned) shm_unlink(name.c_str());
}

}  // namespace fvp::kernel

using fvp::kernel::MappingData;
using fvp::kernel::MappingObject;

// ---- The calls ------------------------------------------------------------------------
HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName) {
  using namespace fvp::kernel;
  if (hFile != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const ULONGLONG size = (static_cast<ULONGLONG>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
  const DWORD protect = flProtect & 0xFF;  // SEC_* attributes in the high bits mean nothing here
  if (size == 0 || !ValidProtect(protect)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (size > static_cast<ULONGLONG>(std::numeric_limits<off_t>::max())) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const std::wstring_view name = lpName && *lpName ? std::wstring_view(lpName) : std::wstring_view();
  if (DWORD fault = fvp::InjectedFault(fvp::FaultPoint::kMappingCreate, name); fault != 0) {
    SetLastError(fault);
    return nullptr;
  }
  auto data = std::make_shared<MappingData>();
  data->writable = protect == PAGE_READWRITE;
  bool existed = false;
  if (name.empty()) {
    data->fd = memfd_create("fv2650-mapping", MFD_CLOEXEC);
    if (data->fd < 0 || ftruncate(data->fd, static_cast<off_t>(size)) != 0) {
      fvp::SetLastLinuxCause("memfd", errno);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    data->size = size;
  } else {
    MappingInit init{size, protect, fvp::ModeFromSecurityAttributes(lpFileMappingAttributes), -1};
    data->holder = NamespaceAccess::Create(name, ObjectKind::kMapping, init.mode, InitMapping, &init, &existed);
    if (!data->holder) return nullptr;
    const ObjectHeader& header = data->holder->Header();
    data->writable = header.mappingProtect == PAGE_READWRITE && protect == PAGE_READWRITE;
    if (existed) {
      if (init.fd >= 0) close(init.fd);  // made in a race another creator won
      data->fd = OpenData(*data->holder, data->writable, &data->size);
      if (data->fd < 0) return nullptr;
    } else {
      data->fd = init.fd;
      data->size = size;
    }
  }
  HANDLE handle = fvp::InsertHandle(std::make_shared<MappingObject>(std::move(data)));
  if (handle) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenFileMappingW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  using namespace fvp::kernel;
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD fault = fvp::InjectedFault(fvp::FaultPoint::kMappingOpen, lpName); fault != 0) {
    SetLastError(fault);
    return nullptr;
  }
  auto data = std::make_shared<MappingData>();
  data->holder = NamespaceAccess::Open(lpName, ObjectKind::kMapping);
  if (!data->holder) return nullptr;
  const ObjectHeader& header = data->holder->Header();
  const bool wantsWrite = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
  if (wantsWrite && header.mappingProtect != PAGE_READWRITE) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  data->writable = wantsWrite;
  data->fd = OpenData(*data->holder, wantsWrite, &data->size);
  if (data->fd < 0) return nullptr;
  return fvp::InsertHandle(std::make_shared<MappingObject>(std::move(data)), dwDesiredAccess);
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  using namespace fvp::kernel;
  auto mapping = fvp::LookupHandleAs<MappingObject>(hFileMappingObject);
  if (!mapping) return nullptr;
  const auto& data = mapping->Data();
  if (DWORD fault = fvp::InjectedFault(fvp::FaultPoint::kMapView); fault != 0) {
    SetLastError(fault);
    return nullptr;
  }
  const bool write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
  if (!(dwDesiredAccess & (FILE_MAP_WRITE | FILE_MAP_READ)) || (write && !data->writable) ||
      !fvp::CheckAccess(hFileMappingObject, write ? FILE_MAP_WRITE : FILE_MAP_READ)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const ULONGLONG offset = (static_cast<ULONGLONG>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  if (offset % kAllocationGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  if (offset >= data->size || dwNumberOfBytesToMap > data->size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const SIZE_T length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : static_cast<SIZE_T>(data->size - offset);
  const int protection = write ? PROT_READ | PROT_WRITE : PROT_READ;
  void* address = mmap(nullptr, length, protection, MAP_SHARED, data->fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) {
    fvp::SetLastLinuxCause("mmap", errno);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Only a named mapping's data can be reached, and shrunk, by others.
  int slot = -1;
  if (data->holder && (slot = ClaimGuard(address, length, protection)) < 0) {
    munmap(address, length);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard guard(g_viewLock);
  Views().emplace(reinterpret_cast<std::uintptr_t>(address), View{length, data, slot});
  return address;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
  using namespace fvp::kernel;
  View view;
  {
    std::lock_guard guard(g_viewLock);
    auto it = Views().find(reinterpret_cast<std::uintptr_t>(lpBaseAddress));
    if (it == Views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = std::move(it->second);
    Views().erase(it);
  }
  const bool cut = view.guard >= 0 && ReleaseGuard(view.guard);
  munmap(const_cast<void*>(lpBaseAddress), view.length);
  if (cut) {
    // The data were shrunk under the view: what was read from it or
    // written to it past the new end is lost.
    SetLastError(ERROR_FILE_INVALID);
    return FALSE;
  }
  return TRUE;  // `view` drops its hold on the mapping here
}

BOOL fvp::GetFileMappingOwner(LPCWSTR name, uid_t* ownerUid, DWORD* creatorPid) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto holder = kernel::NamespaceAccess::Open(name, kernel::ObjectKind::kMapping);
  if (!holder) return FALSE;
  struct stat fileInfo {};
  if (fstat(holder->File(), &fileInfo) != 0) return fvp::SetLastErrorFromErrno(errno), FALSE;
  if (ownerUid) *ownerUid = fileInfo.st_uid;  // the real owner, not what a header says
  if (creatorPid) *creatorPid = holder->Header().creatorPid;
  return TRUE;
}

ULONGLONG fvp::FileMappingSize(HANDLE mapping) {
  auto object = LookupHandleAs<MappingObject>(mapping);
  return object ? object->Data()->size : 0;
}
