#include "shared_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/filemap.h"

namespace fvsb {

std::atomic<long> g_moduleLocks{0};

namespace {
constexpr ULONGLONG kViewAlignment = 65536;

bool ValidName(BSTR name) { return name && SysStringLen(name) > 0; }

// Whether the pages of a kept range still reach the mapping's data. Data
// cut short under a view leave private pages in its place from the fault
// on (the platform's guard), and every page this process touched there is
// present (or swapped) without being a page of shared memory; pages never
// touched lost nothing. Read from the process's page map, one entry per page.
enum class RangeState { kIntact, kLost, kUnknown };

// Opened for each check: a descriptor held for good would outlive every
// client of a long-running service.
struct PageMap {
  PageMap() : fd(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)) {}
  ~PageMap() {
    if (fd >= 0) ::close(fd);
  }
  const int fd;
};

RangeState CheckRange(const BYTE* address, ULONGLONG length) {
  constexpr std::uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62, kShared = 1ull << 61;
  static const std::uintptr_t pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (length == 0) return RangeState::kIntact;
  const PageMap map;
  const int fd = map.fd;
  if (fd < 0) return RangeState::kUnknown;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(address) / pageSize;
  const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(address) + length - 1) / pageSize;
  std::uint64_t entries[512];
  for (std::uintptr_t page = first; page <= last;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uintptr_t>(last - page + 1, 512));
    const ssize_t got = ::pread(fd, entries, count * sizeof entries[0], static_cast<off_t>(page * sizeof entries[0]));
    if (got != static_cast<ssize_t>(count * sizeof entries[0])) return RangeState::kUnknown;
    for (std::size_t i = 0; i < count; ++i)
      if ((entries[i] & (kPresent | kSwapped)) && !(entries[i] & kShared)) return RangeState::kLost;
    page += count;
  }
  return RangeState::kIntact;
}
}  // namespace

HRESULT LastErrorResult(HRESULT fallback) {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : fallback;
}

HRESULT SharedBuffer::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == __uuidof(ISharedMemoryBuffer))
    *ppv = static_cast<ISharedMemoryBuffer*>(this);
  else if (riid == __uuidof(ISharedBufferName))
    *ppv = static_cast<ISharedBufferName*>(this);
  else if (riid == __uuidof(ISharedBufferViews))
    *ppv = static_cast<ISharedBufferViews*>(this);
  else
    return *ppv = nullptr, E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG SharedBuffer::Release() {
  const ULONG left = --m_refs;
  if (!left) delete this;
  return left;
}

// Views outlive the object, as views outlive handles: a caller still
// holding one keeps valid memory (and the mapping) until it unmaps. Kept
// views go with the object.
SharedBuffer::~SharedBuffer() {
  DropKeptViews();
  if (m_mapping) CloseHandle(m_mapping);
}

void SharedBuffer::Replace(HANDLE mapping, std::wstring name, ULONGLONG size) {
  DropKeptViews();  // views of the mapping that is let go
  if (m_mapping) CloseHandle(m_mapping);
  m_mapping = mapping;
  m_name = std::move(name);
  m_size = size;
}

HRESULT SharedBuffer::GetBufferName(BSTR* name) {
  if (!name) return E_POINTER;
  *name = nullptr;
  std::lock_guard lock(m_lock);
  if (!m_mapping) return E_UNEXPECTED;
  *name = SysAllocStringLen(m_name.data(), static_cast<UINT>(m_name.size()));
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT SharedBuffer::SetName(BSTR name) {
  if (!ValidName(name)) return E_INVALIDARG;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
  if (!mapping) return LastErrorResult(E_FAIL);
  const ULONGLONG size = fvp::FileMappingSize(mapping);
  if (size == 0) {
    CloseHandle(mapping);
    return E_UNEXPECTED;
  }
  std::lock_guard lock(m_lock);
  Replace(mapping, std::wstring(name, SysStringLen(name)), size);
  return S_OK;
}

HRESULT SharedBuffer::AllocateBuffer(ULONGLONG size, BSTR name) {
  if (size == 0 || size > kMaxSharedBufferSize || !ValidName(name)) return E_INVALIDARG;
  SetLastError(0);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                      static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), name);
  if (!mapping) return LastErrorResult(E_OUTOFMEMORY);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Someone else's data live there: taking it over would mix the two.
    CloseHandle(mapping);
    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  }
  std::lock_guard lock(m_lock);
  Replace(mapping, std::wstring(name, SysStringLen(name)), size);
  return S_OK;
}

HRESULT SharedBuffer::MapView(ULONGLONG offset, ULONGLONG length, LPVOID* address) {
  if (!address) return E_POINTER;
  *address = nullptr;
  std::lock_guard lock(m_lock);
  if (!m_mapping) return E_UNEXPECTED;
  if (length == 0 || offset > m_size || length > m_size - offset) return E_INVALIDARG;
  if (m_keep) return MapKept(offset, length, address);
  const ULONGLONG start = offset - offset % kViewAlignment;
  const ULONGLONG skip = offset - start;
  void* base = MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, static_cast<DWORD>(start >> 32),
                             static_cast<DWORD>(start), static_cast<SIZE_T>(skip + length));
  if (!base) return LastErrorResult(E_OUTOFMEMORY);
  BYTE* view = static_cast<BYTE*>(base) + skip;
  m_views[view] = base;
  *address = view;
  return S_OK;
}

HRESULT SharedBuffer::UnmapView(LPVOID address) {
  std::lock_guard lock(m_lock);
  auto found = m_views.find(static_cast<BYTE*>(address));
  if (found == m_views.end()) {
    auto kept = m_handed.find(static_cast<BYTE*>(address));
    return kept == m_handed.end() ? E_INVALIDARG : UnmapKept(kept);
  }
  void* base = found->second;
  m_views.erase(found);
  return UnmapViewOfFile(base) ? S_OK : LastErrorResult(E_FAIL);
}

HRESULT SharedBuffer::KeepViews() {
  std::lock_guard lock(m_lock);
  if (m_keep) return S_OK;
  // A page of this very call's stack tells whether the page map answers.
  BYTE probe[1] = {1};
  if (CheckRange(probe, sizeof probe) != RangeState::kLost) return E_NOTIMPL;
  m_keep = true;
  return S_OK;
}

HRESULT SharedBuffer::ReleaseViews() {
  std::lock_guard lock(m_lock);
  DropKeptViews();
  return S_OK;
}

void SharedBuffer::DropKeptViews() {
  for (const auto& view : m_kept) UnmapViewOfFile(view->base);
  m_kept.clear();
  m_handed.clear();
}

HRESULT SharedBuffer::MapKept(ULONGLONG offset, ULONGLONG length, LPVOID* address) {
  if (m_kept.empty() || m_kept.back()->lost) {
    auto view = std::make_unique<KeptView>();
    view->base = static_cast<BYTE*>(MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                                                  static_cast<SIZE_T>(m_size)));
    if (!view->base) return LastErrorResult(E_OUTOFMEMORY);
    m_kept.push_back(std::move(view));
  }
  KeptView* view = m_kept.back().get();
  Populate(view, offset, length);
  BYTE* range = view->base + offset;
  m_handed.emplace(range, HandedRange{view, length});
  ++view->handedOut;
  *address = range;
  return S_OK;
}

// The pages of a range handed out for the first time are taken into the
// view in one call: a page fault costs many times the page itself on a busy
// virtual machine, and the driver writes every page of a block. Pages of
// data cut short meanwhile stop the call; they fault as they are used, and
// the guard of the platform catches them.
void SharedBuffer::Populate(KeptView* view, ULONGLONG offset, ULONGLONG length) {
  if (view->populated.empty()) view->populated.resize(static_cast<std::size_t>((m_size - 1) / kViewAlignment + 1));
  const std::size_t last = static_cast<std::size_t>((offset + length - 1) / kViewAlignment);
  for (std::size_t chunk = static_cast<std::size_t>(offset / kViewAlignment); chunk <= last;) {
    if (view->populated[chunk]) {
      ++chunk;
      continue;
    }
    std::size_t end = chunk;
    while (end <= last && !view->populated[end]) view->populated[end++] = true;
    const ULONGLONG from = chunk * kViewAlignment, to = std::min<ULONGLONG>(end * kViewAlignment, m_size);
    ::madvise(view->base + from, static_cast<std::size_t>(to - from), MADV_POPULATE_WRITE);
    chunk = end;
  }
}

HRESULT SharedBuffer::UnmapKept(std::multimap<BYTE*, HandedRange>::iterator range) {
  KeptView* view = range->second.view;
  const RangeState state = CheckRange(range->first, range->second.length);
  m_handed.erase(range);
  --view->handedOut;
  if (state != RangeState::kIntact) view->lost = true;
  HRESULT hr = state == RangeState::kLost ? HRESULT_FROM_WIN32(ERROR_FILE_INVALID) : S_OK;
  if (view->lost && view->handedOut == 0) {
    // The platform's own verdict on the view, now that nobody uses it.
    if (!UnmapViewOfFile(view->base) && hr == S_OK) hr = LastErrorResult(E_FAIL);
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
      if (it->get() == view) {
        m_kept.erase(it);
        break;
      }
  }
  return hr;
}

HRESULT SharedBuffer::GetSize(ULONGLONG* size) {
  if (!size) return E_POINTER;
  std::lock_guard lock(m_lock);
  if (!m_mapping) return *size = 0, E_UNEXPECTED;
  *size = m_size;
  return S_OK;
}

}  // namespace fvsb
