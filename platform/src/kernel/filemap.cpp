// File mappings backed by the paging file.
//
// A named mapping is a namespace object (for its name, lifetime and owner)
// whose header names a POSIX shared-memory object holding the data; an
// unnamed one is a memfd. Views keep their mapping alive like handles do.
#include "platform/filemap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "kernel/kernel_internal.h"

namespace fvp::kernel {
namespace {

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
};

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

DWORD InitMapping(ObjectHeader* header, const void* context) {
  auto* init = static_cast<MappingInit*>(const_cast<void*>(context));
  unsigned char random[8];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return ERROR_GEN_FAILURE;
  std::snprintf(header->shmName, sizeof header->shmName, "/fv2650-%02x%02x%02x%02x%02x%02x%02x%02x", random[0],
                random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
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

}  // namespace

void RemoveMappingData(const ObjectHeader& header) {
  if (header.shmName[0] == '/' && std::memchr(header.shmName, 0, sizeof header.shmName))
    shm_unlink(header.shmName);
}

}  // namespace fvp::kernel

using fvp::kernel::MappingData;
using fvp::kernel::MappingObject;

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
  if (DWORD fault = InjectedFault(fvp::KernelFault::kMappingCreate, name); fault != 0) {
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
    const ObjectHeader& header = *data->holder->Header();
    data->size = header.mappingSize;
    data->writable = header.mappingProtect == PAGE_READWRITE && protect == PAGE_READWRITE;
    data->fd = existed ? shm_open(header.shmName, O_RDWR | O_CLOEXEC, 0) : init.fd;
    if (data->fd < 0) {
      fvp::SetLastLinuxCause("shm_open", errno);
      fvp::SetLastErrorFromErrno(errno);
      return nullptr;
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
  if (DWORD fault = InjectedFault(fvp::KernelFault::kMappingOpen, lpName); fault != 0) {
    SetLastError(fault);
    return nullptr;
  }
  auto data = std::make_shared<MappingData>();
  data->holder = NamespaceAccess::Open(lpName, ObjectKind::kMapping);
  if (!data->holder) return nullptr;
  const ObjectHeader& header = *data->holder->Header();
  const bool wantsWrite = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
  if (wantsWrite && header.mappingProtect != PAGE_READWRITE) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  data->size = header.mappingSize;
  data->writable = wantsWrite;
  data->fd = shm_open(header.shmName, (wantsWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  if (data->fd < 0) {
    fvp::SetLastLinuxCause("shm_open", errno);
    fvp::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return fvp::InsertHandle(std::make_shared<MappingObject>(std::move(data)), dwDesiredAccess);
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  using namespace fvp::kernel;
  auto mapping = fvp::LookupHandleAs<MappingObject>(hFileMappingObject);
  if (!mapping) return nullptr;
  const auto& data = mapping->Data();
  if (DWORD fault = InjectedFault(fvp::KernelFault::kMapView, {}); fault != 0) {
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
  void* address = mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, data->fd,
                       static_cast<off_t>(offset));
  if (address == MAP_FAILED) {
    fvp::SetLastLinuxCause("mmap", errno);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard guard(g_viewLock);
  Views().emplace(reinterpret_cast<std::uintptr_t>(address), View{length, data});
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
  munmap(const_cast<void*>(lpBaseAddress), view.length);
  return TRUE;  // `view` drops its hold on the mapping here
}

BOOL fvp::GetFileMappingOwner(LPCWSTR name, uid_t* ownerUid, DWORD* creatorPid) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto holder = kernel::NamespaceAccess::Open(name, kernel::ObjectKind::kMapping);
  if (!holder) return FALSE;
  if (ownerUid) *ownerUid = holder->Header()->creatorUid;
  if (creatorPid) *creatorPid = holder->Header()->creatorPid;
  return TRUE;
}

ULONGLONG fvp::FileMappingSize(HANDLE mapping) {
  auto object = LookupHandleAs<MappingObject>(mapping);
  return object ? object->Data()->size : 0;
}
