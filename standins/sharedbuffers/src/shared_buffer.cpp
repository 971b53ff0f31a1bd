#include "shared_buffer.h"

#include "platform/filemap.h"

namespace fvsb {

std::atomic<long> g_moduleLocks{0};

namespace {
constexpr ULONGLONG kViewAlignment = 65536;

bool ValidName(BSTR name) { return name && SysStringLen(name) > 0; }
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
// holding one keeps valid memory (and the mapping) until it unmaps.
SharedBuffer::~SharedBuffer() {
  if (m_mapping) CloseHandle(m_mapping);
}

void SharedBuffer::Replace(HANDLE mapping, std::wstring name, ULONGLONG size) {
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
  if (found == m_views.end()) return E_INVALIDARG;
  void* base = found->second;
  m_views.erase(found);
  return UnmapViewOfFile(base) ? S_OK : LastErrorResult(E_FAIL);
}

HRESULT SharedBuffer::GetSize(ULONGLONG* size) {
  if (!size) return E_POINTER;
  std::lock_guard lock(m_lock);
  if (!m_mapping) return *size = 0, E_UNEXPECTED;
  *size = m_size;
  return S_OK;
}

}  // namespace fvsb
