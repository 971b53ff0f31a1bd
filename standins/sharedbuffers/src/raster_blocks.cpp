/*
 * Lays out a shared memory buffer for raster blocks and serves the descriptor properties over it.
 * A layout is a control part (a RasterBlockArea header, one RasterBlockEntry per block, then a
 * list of RasterBlockRecord descriptors), followed at a 65536-rounded dataOffset by blockCount
 * data blocks of blockSize bytes each. AllocateBlocks makes a new buffer and writes the header;
 * AttachBuffer adopts an existing buffer after checking a private copy of its header, then clears
 * the fill state. Both hand the result to Install, which resets the current block, so FirstBlock
 * must come before MapBlock, GetBlockUsed, SetBlockUsed or GetBlockSize. AppendDescriptor copies
 * another descriptor's values, read through its getters, into the shared list.
 */
#include "raster_blocks.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

namespace fvsb {

namespace {

// Data start on a 65536-byte boundary, the same step to which SharedBuffer::MapView rounds a
// view's start down.
constexpr ULONGLONG kDataAlignment = 65536;

// Computed in 64 bits, so a DWORD count times a structure size cannot wrap before the sum is
// taken.
ULONGLONG ControlSize(DWORD blockCount, DWORD descriptorCapacity) {
  return sizeof(RasterBlockArea) + ULONGLONG{blockCount} * sizeof(RasterBlockEntry) +
         ULONGLONG{descriptorCapacity} * sizeof(RasterBlockRecord);
}

// Rounds up to a multiple of step, e.g. RoundUp(70000, 65536) = 135535 / 65536 * 65536 = 131072,
// while RoundUp(65536, 65536) stays 65536.
ULONGLONG RoundUp(ULONGLONG value, ULONGLONG step) { return (value + step - 1) / step * step; }

using Getter = HRESULT (STDMETHODCALLTYPE IRasterBlockDescriptor::*)(LONG*);
// Indexed by RasterBlockProperty.
constexpr Getter kGetters[kRbPropertyCount] = {
    &IRasterBlockDescriptor::GetCompression,  &IRasterBlockDescriptor::GetPixels,
    &IRasterBlockDescriptor::GetInterleave,   &IRasterBlockDescriptor::GetAlignment,
    &IRasterBlockDescriptor::GetLineOrder,    &IRasterBlockDescriptor::GetPixelOrder,
    &IRasterBlockDescriptor::GetPixelGender,  &IRasterBlockDescriptor::GetBitOrder,
    &IRasterBlockDescriptor::GetBytesPerLine, &IRasterBlockDescriptor::GetPage,
    &IRasterBlockDescriptor::GetImage,        &IRasterBlockDescriptor::GetSide,
    &IRasterBlockDescriptor::GetLineOffset,   &IRasterBlockDescriptor::GetNumberOfLines,
    &IRasterBlockDescriptor::GetLeft,         &IRasterBlockDescriptor::GetTop,
    &IRasterBlockDescriptor::GetWidth,        &IRasterBlockDescriptor::GetLength,
    &IRasterBlockDescriptor::GetXResolution,  &IRasterBlockDescriptor::GetYResolution,
    &IRasterBlockDescriptor::GetErrorCode,    &IRasterBlockDescriptor::GetBoundary,
    &IRasterBlockDescriptor::GetBitsPerPixel, &IRasterBlockDescriptor::GetLinesPerSide,
    &IRasterBlockDescriptor::GetSideOrder,
};

// Shared by every manager in the process and atomic, so each naming attempt on any thread gets a
// new suffix.
std::atomic<unsigned> g_bufferNumber{0};

}  // namespace

// ---- DescriptorProperties ---------------------------------------------------

HRESULT DescriptorProperties::Get(DWORD property, LONG* value) {
  // property is one of the kRb indexes passed by the accessors the header generates; it indexes
  // values directly.
  if (!value) return E_POINTER;
  // The same mutex the manager's block methods hold, so Record() cannot see m_layout replaced
  // partway through.
  std::lock_guard lock(m_lock);
  *value = Record().values[property];
  return S_OK;
}

HRESULT DescriptorProperties::Set(DWORD property, LONG value) {
  std::lock_guard lock(m_lock);
  // For a manager with a layout, this writes straight into the shared header's manager record,
  // visible to other processes mapping the buffer.
  Record().values[property] = value;
  return S_OK;
}

HRESULT DescriptorProperties::SetMetaData(BSTR metadata) {
  // The copy is made before locking, so the allocation happens outside m_lock; a null metadata
  // clears the stored string.
  BSTR copy = nullptr;
  if (metadata) {
    copy = SysAllocStringLen(metadata, SysStringLen(metadata));
    if (!copy) return E_OUTOFMEMORY;
  }
  std::lock_guard lock(m_lock);
  m_metadata.Attach(copy);
  return S_OK;
}

// Fills values[i] from the i-th getter of kGetters; on the first failing getter it returns at
// once, leaving the values already read in place.
HRESULT DescriptorProperties::ReadAll(IRasterBlockDescriptor* descriptor, RasterBlockRecord* record) {
  LONG* value = record->values;
  for (Getter getter : kGetters) {
    // value advances in step with the getter, so each result lands at its property's index.
    HRESULT hr = (descriptor->*getter)(value++);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// ---- RasterBlockDescriptor --------------------------------------------------

HRESULT RasterBlockDescriptor::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // A plain descriptor answers only IUnknown and IRasterBlockDescriptor.
  if (riid != IID_IUnknown && riid != __uuidof(IRasterBlockDescriptor)) return *ppv = nullptr, E_NOINTERFACE;
  *ppv = static_cast<IRasterBlockDescriptor*>(this);
  // The reference handed to the caller.
  AddRef();
  return S_OK;
}

ULONG RasterBlockDescriptor::Release() {
  // The object deletes itself when the count reaches zero; the returned 0 is then the only thing
  // left to read.
  const ULONG left = --m_refs;
  if (!left) delete this;
  return left;
}

// ---- RasterBlockManager -----------------------------------------------------

HRESULT RasterBlockManager::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The manager also answers as a descriptor, so it can be passed to AppendDescriptor, including
  // its own.
  if (riid == IID_IUnknown || riid == __uuidof(IRasterBlockManager))
    *ppv = static_cast<IRasterBlockManager*>(this);
  else if (riid == __uuidof(IRasterBlockDescriptor))
    *ppv = static_cast<IRasterBlockDescriptor*>(this);
  else
    return *ppv = nullptr, E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG RasterBlockManager::Release() {
  const ULONG left = --m_refs;
  if (!left) delete this;
  return left;
}

// Installing an empty Layout unmaps the control view and drops the buffer reference the old layout
// held.
RasterBlockManager::~RasterBlockManager() { Install(Layout()); }

// Maps only the control part at offset 0; the data blocks are mapped one range at a time by
// MapBlock.
HRESULT RasterBlockManager::MapLayout(ISharedMemoryBuffer* buffer, const Geometry& geometry, Layout* layout) {
  void* view = nullptr;
  HRESULT hr = buffer->MapView(0, ControlSize(geometry.blockCount, geometry.descriptorCapacity), &view);
  if (FAILED(hr)) return hr;
  // A success that yields no address is reported as out of memory.
  if (!view) return E_OUTOFMEMORY;
  layout->buffer = buffer;
  layout->area = static_cast<RasterBlockArea*>(view);
  layout->geometry = geometry;
  return S_OK;
}

// Takes `layout` in place of the current one (called under m_lock, or from
// the destructor). Block views the caller still holds stay valid: they
// hold the mapping themselves.
void RasterBlockManager::Install(Layout layout) {
  // The old view is unmapped through the old buffer before the move replaces that buffer
  // reference.
  if (m_layout.area) m_layout.buffer->UnmapView(m_layout.area);
  m_layout = std::move(layout);
  // A new layout restarts the block walk: FirstBlock is needed again before any per-block call.
  m_current = kNoBlock;
  // Only the bookkeeping is cleared; an address from the old layout later passed to UnmapBlock is
  // refused with E_INVALIDARG.
  m_blockViews.clear();
}

HRESULT RasterBlockManager::AllocateBlocks(ULONGLONG blockSize, DWORD blockCount) {
  // Zero sizes and more than kMaxRasterBlocks blocks are refused before anything is allocated.
  if (blockSize == 0 || blockCount == 0 || blockCount > kMaxRasterBlocks) return E_INVALIDARG;
  Geometry geometry;
  geometry.blockSize = blockSize;
  geometry.blockCount = blockCount;
  geometry.descriptorCapacity = blockCount * kDescriptorsPerBlock;
  geometry.dataOffset = RoundUp(ControlSize(blockCount, geometry.descriptorCapacity), kDataAlignment);
  // Checks blockSize * blockCount <= kMaxSharedBufferSize - dataOffset by division, so the product
  // is never formed when it could wrap.
  if (blockSize > (kMaxSharedBufferSize - geometry.dataOffset) / blockCount) return E_INVALIDARG;
  // E.g. blockSize 1048576, blockCount 4 and dataOffset 65536 give 65536 + 4194304 = 4259840
  // bytes.
  const ULONGLONG total = geometry.dataOffset + blockSize * blockCount;

  CComPtr<ISharedMemoryBuffer> buffer;
  // Assigned to p directly rather than through operator=, so the CComPtr adds no reference of its
  // own.
  buffer.p = new (std::nothrow) SharedBuffer;
  if (!buffer) return E_OUTOFMEMORY;
  HRESULT hr = E_FAIL;
  // A name left by a process whose id was reused is passed over.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring name =
        L"FvRasterBlocks." + std::to_wstring(::getpid()) + L"." + std::to_wstring(++g_bufferNumber);
    CComBSTR text(name.c_str());
    hr = buffer->AllocateBuffer(total, text);
    if (hr != HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) break;
  }
  // After 16 collisions hr still holds the ERROR_ALREADY_EXISTS result, which counts as a failure
  // here.
  if (FAILED(hr)) return hr;
  Layout layout;
  hr = MapLayout(buffer, geometry, &layout);
  if (FAILED(hr)) return hr;
  // The mapping starts zero-filled: every block empty, no descriptor.
  RasterBlockArea& area = *layout.area;
  // The header is written before the lock is taken: the new layout is not yet reachable through
  // m_layout.
  area.magic = kRasterBlockMagic;
  area.version = kRasterBlockVersion;
  area.blockSize = blockSize;
  area.blockCount = blockCount;
  area.descriptorCapacity = geometry.descriptorCapacity;
  area.dataOffset = geometry.dataOffset;
  // The lock covers only the swap, and Install drops the previous layout under it.
  std::lock_guard lock(m_lock);
  Install(std::move(layout));
  return S_OK;
}

HRESULT RasterBlockManager::AttachBuffer(IUnknown* object) {
  if (!object) return E_POINTER;
  CComPtr<ISharedMemoryBuffer> buffer;
  // Any object answering ISharedMemoryBuffer is accepted, not only one made by this module.
  HRESULT hr = object->QueryInterface(__uuidof(ISharedMemoryBuffer), reinterpret_cast<void**>(&buffer.p));
  if (FAILED(hr)) return hr;
  ULONGLONG size = 0;
  hr = buffer->GetSize(&size);
  if (FAILED(hr)) return hr;
  // Too small to hold even the header.
  if (size < sizeof(RasterBlockArea)) return E_INVALIDARG;

  // Read the header once, check it against the mapping, then use only the
  // checked copy.
  void* view = nullptr;
  hr = buffer->MapView(0, sizeof(RasterBlockArea), &view);
  if (FAILED(hr)) return hr;
  RasterBlockArea header;
  // The copy fixes the values, so a write by another process between the checks and their use
  // cannot change them.
  std::memcpy(&header, view, sizeof header);
  buffer->UnmapView(view);
  Geometry geometry;
  geometry.blockSize = header.blockSize;
  geometry.blockCount = header.blockCount;
  geometry.descriptorCapacity = header.descriptorCapacity;
  geometry.dataOffset = header.dataOffset;
  // dataOffset <= size is tested before size - dataOffset is computed, so that subtraction cannot
  // wrap, and the block fit is tested by division as in AllocateBlocks.
  const bool valid =
      header.magic == kRasterBlockMagic && header.version == kRasterBlockVersion && geometry.blockSize > 0 &&
      geometry.blockCount > 0 && geometry.blockCount <= kMaxRasterBlocks &&
      geometry.descriptorCapacity <= kMaxRasterBlocks * kDescriptorsPerBlock &&
      geometry.dataOffset >= ControlSize(geometry.blockCount, geometry.descriptorCapacity) &&
      geometry.dataOffset <= size && geometry.blockSize <= (size - geometry.dataOffset) / geometry.blockCount;
  if (!valid) return E_INVALIDARG;

  Layout layout;
  hr = MapLayout(buffer, geometry, &layout);
  if (FAILED(hr)) return hr;
  // A new fill begins: no block used, no level, no descriptor, no error.
  std::memset(layout.Entries(), 0, sizeof(RasterBlockEntry) * geometry.blockCount);
  layout.area->descriptorCount = 0;
  // Clears the manager's own property values held in the shared header.
  layout.area->manager = RasterBlockRecord{};
  std::lock_guard lock(m_lock);
  Install(std::move(layout));
  return S_OK;
}

HRESULT RasterBlockManager::FirstBlock() {
  std::lock_guard lock(m_lock);
  // Needs a layout; the walk then starts at block 0.
  if (!m_layout.area) return E_UNEXPECTED;
  m_current = 0;
  return S_OK;
}

HRESULT RasterBlockManager::NextBlock() {
  std::lock_guard lock(m_lock);
  if (m_current == kNoBlock) return E_UNEXPECTED;
  // At the last block the position stays put and S_FALSE ends the walk; with blockCount 3,
  // m_current 2 gives 3 >= 3.
  if (m_current + 1 >= m_layout.geometry.blockCount) return S_FALSE;
  ++m_current;
  return S_OK;
}

HRESULT RasterBlockManager::MapBlock(ULONGLONG offset, ULONGLONG length, LPVOID* address) {
  if (!address) return E_POINTER;
  *address = nullptr;
  std::lock_guard lock(m_lock);
  if (m_current == kNoBlock) return E_UNEXPECTED;
  const Geometry& geometry = m_layout.geometry;
  // The range must lie inside the current block: with blockSize 4096 and offset 4000, length may
  // be 1 to 96.
  if (length == 0 || offset > geometry.blockSize || length > geometry.blockSize - offset) return E_INVALIDARG;
  // E.g. dataOffset 65536, blockSize 1048576, block 2 and offset 100 map at 65536 + 2097152 + 100
  // = 2162788.
  HRESULT hr = m_layout.buffer->MapView(geometry.dataOffset + m_current * geometry.blockSize + offset, length,
                                        address);
  // Remembered so UnmapBlock accepts only addresses this manager handed out for its current
  // layout.
  if (SUCCEEDED(hr)) m_blockViews.insert(*address);
  return hr;
}

HRESULT RasterBlockManager::UnmapBlock(LPVOID address) {
  std::lock_guard lock(m_lock);
  // An address never handed out, already unmapped, or from a replaced layout is refused here.
  if (!m_blockViews.erase(address)) return E_INVALIDARG;
  return m_layout.buffer->UnmapView(address);
}

HRESULT RasterBlockManager::GetBuffer(IUnknown** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = nullptr;
  std::lock_guard lock(m_lock);
  if (!m_layout.buffer) return E_UNEXPECTED;
  // The query gives the caller a reference of its own.
  return m_layout.buffer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(buffer));
}

HRESULT RasterBlockManager::GetBlockSize(ULONGLONG* size) {
  if (!size) return E_POINTER;
  std::lock_guard lock(m_lock);
  if (m_current == kNoBlock) return *size = 0, E_UNEXPECTED;
  *size = m_layout.geometry.blockSize;
  return S_OK;
}

HRESULT RasterBlockManager::GetBlockUsed(ULONGLONG* used) {
  if (!used) return E_POINTER;
  *used = 0;
  std::lock_guard lock(m_lock);
  if (m_current == kNoBlock) return E_UNEXPECTED;
  // Read from shared memory on each call and checked against the private geometry, since another
  // process may have written it.
  const ULONGLONG value = m_layout.Entries()[m_current].used;
  if (value > m_layout.geometry.blockSize) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  *used = value;
  return S_OK;
}

HRESULT RasterBlockManager::SetBlockUsed(ULONGLONG used) {
  std::lock_guard lock(m_lock);
  if (m_current == kNoBlock) return E_UNEXPECTED;
  // used may equal blockSize, a full block.
  if (used > m_layout.geometry.blockSize) return E_INVALIDARG;
  m_layout.Entries()[m_current].used = used;
  return S_OK;
}

// Without a current block (the payload's owner, which never walks its
// blocks) the level goes with the last block that holds data, else the
// first, so a consumer finds it where the data end.
HRESULT RasterBlockManager::SetBlockBoundary(LONG level) {
  std::lock_guard lock(m_lock);
  if (!m_layout.area) return E_UNEXPECTED;
  // E.g. used values 5, 0, 7, 0 pick block 2; if every block is empty, block 0 gets the level.
  DWORD block = m_current;
  if (block == kNoBlock) {
    block = 0;
    for (DWORD i = 0; i < m_layout.geometry.blockCount; ++i)
      if (m_layout.Entries()[i].used) block = i;
  }
  // block is always below blockCount: m_current moves only through FirstBlock and NextBlock, and
  // the loop index stays in range.
  m_layout.Entries()[block].boundary = level;
  return S_OK;
}

HRESULT RasterBlockManager::SetBackground(std::vector<BYTE>& target, const BYTE* data, DWORD size) {
  // A null pointer is accepted only with size 0, which leaves an empty copy.
  if (!data && size) return E_POINTER;
  try {
    // Copied before locking; since the lock guard is declared after copy, the old contents swapped
    // into copy are freed after the unlock.
    std::vector<BYTE> copy(data, data + size);
    std::lock_guard lock(m_lock);
    target.swap(copy);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT RasterBlockManager::SetFrontBackgroundData(const BYTE* data, DWORD size) {
  return SetBackground(m_front, data, size);
}

HRESULT RasterBlockManager::SetBackBackgroundData(const BYTE* data, DWORD size) {
  return SetBackground(m_back, data, size);
}

HRESULT RasterBlockManager::AppendDescriptor(IRasterBlockDescriptor* descriptor) {
  if (!descriptor) return E_POINTER;
  // Read before locking: the descriptor may be this manager.
  RasterBlockRecord record{};
  // A failing getter ends the call before anything is written to the list.
  HRESULT hr = ReadAll(descriptor, &record);
  if (FAILED(hr)) return hr;
  std::lock_guard lock(m_lock);
  if (!m_layout.area) return E_UNEXPECTED;
  const DWORD count = m_layout.area->descriptorCount;
  // descriptorCount comes from shared memory: above capacity it is treated as bad data, equal to
  // capacity as a full list.
  if (count > m_layout.geometry.descriptorCapacity) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  if (count == m_layout.geometry.descriptorCapacity) return E_OUTOFMEMORY;
  // Records() is placed by the private geometry, so a changed shared header cannot move where the
  // record goes.
  m_layout.Records()[count] = record;
  // The count rises only after the record is written.
  m_layout.area->descriptorCount = count + 1;
  return S_OK;
}

}  // namespace fvsb
