// The shared buffer components: the shared-memory buffer, the raster-block
// manager and the raster-block descriptor, served in process by
// FvSharedBuffers.so (created with CoCreateInstance, CLSCTX_ALL). Image data
// and metadata travel between the HAL service and its clients through them.
//
// Contract:
// - Shared-memory buffer (CLSID_SharedMemoryBuffer): one object stands for
//   one named file mapping. AllocateBuffer makes a new mapping of that size
//   (a name that already exists: HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS),
//   since two owners of one mapping would overwrite each other's data);
//   SetName opens an existing one (ERROR_FILE_NOT_FOUND as an HRESULT for an
//   unknown name). Sizes are 1 byte to kMaxSharedBufferSize. MapView maps
//   [offset, offset + length) of the mapping for writing; a range outside it
//   gives E_INVALIDARG and a null address, never a view past the end.
//   UnmapView takes an address MapView returned (others: E_INVALIDARG). The
//   data stay in the mapping while any object, handle or view in any
//   process holds it. The object also answers ISharedBufferName and
//   ISharedBufferViews.
// - Raster-block manager (CLSID_RasterBlockManager): lays blocks out in a
//   buffer whose first bytes hold the layout (RasterBlockArea below): block
//   geometry, each block's used count and level, the manager's own record
//   and a list of descriptor copies, so a manager in another process that
//   attaches the same mapping sees the same blocks. AllocateBlocks makes a
//   new buffer of the manager's own, named "FvRasterBlocks.<pid>.<n>".
//   AttachBuffer takes a buffer that a manager laid out (its layout is
//   checked against the mapping's size: E_INVALIDARG when it does not fit)
//   and starts a new fill of it: used counts, levels, the manager's record
//   and the descriptor list are cleared. FirstBlock/NextBlock move the
//   current block (S_FALSE past the last one, which stays current).
//   MapBlock maps part of the current block; a part beyond the block gives
//   E_INVALIDARG and a null address. Operations that need blocks before
//   there are any, or a current block before FirstBlock: E_UNEXPECTED.
//   The manager answers IRasterBlockDescriptor for its own record (kept in
//   the layout, so the filler's error code and level reach the consumer);
//   its AppendDescriptor copies the given descriptor's properties into the
//   list (E_OUTOFMEMORY when the list is full: kDescriptorsPerBlock per
//   block). Background data handed over is copied during the call.
// - Raster-block descriptor (CLSID_RasterBlockDescriptor): a record of
//   signed 32-bit properties, all 0 at first, and a metadata document. A
//   plain descriptor has no list: its AppendDescriptor answers E_NOTIMPL.
// - Null out pointers give E_POINTER. Objects guard themselves and may be
//   called from any thread. The layout in shared memory is written by one
//   side at a time (the filler during a Read, the consumer after it); every
//   value read from it is checked before use.
#pragma once

#include <cstddef>

#include "platform/bstr.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/types.h"
#include "platform/unknown.h"

inline constexpr ULONGLONG kMaxSharedBufferSize = 4ull << 30;
inline constexpr DWORD kMaxRasterBlocks = 65536;
inline constexpr DWORD kDescriptorsPerBlock = 64;

struct ISharedMemoryBuffer : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetBufferName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetName(BSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE AllocateBuffer(ULONGLONG size, BSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE MapView(ULONGLONG offset, ULONGLONG length, LPVOID* address) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnmapView(LPVOID address) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSize(ULONGLONG* size) = 0;

 protected:
  ~ISharedMemoryBuffer() = default;
};
FV_DECLARE_UUID(ISharedMemoryBuffer, "3B7A51C0-26F1-4E8A-B5D2-9C40F1E2A601")

struct ISharedBufferName : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetName(BSTR* name) = 0;

 protected:
  ~ISharedBufferName() = default;
};
FV_DECLARE_UUID(ISharedBufferName, "3B7A51C0-26F1-4E8A-B5D2-9C40F1E2A602")

// Views kept for as long as their keeper uses the buffer, so that its
// pages are not faulted in afresh for every use (an addition of this
// stand-in: a caller that does not find it maps afresh).
// - KeepViews: from now on MapView hands out ranges of one view of the whole
//   mapping, mapped at the first MapView and kept; E_NOTIMPL where the
//   stand-in cannot tell a view whose data were cut short under it (then
//   views stay fresh ones).
// - UnmapView of a kept range keeps the view unless a page of the range was
//   lost to data cut short under it (a client that shrank its mapping):
//   then the view is given up as soon as no range of it is handed out, the
//   call answers HRESULT_FROM_WIN32(ERROR_FILE_INVALID), and the next
//   MapView maps anew.
// - ReleaseViews, and the object's release, unmap every kept view; ranges
//   still handed out are invalid from then on.
struct ISharedBufferViews : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE KeepViews() = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseViews() = 0;

 protected:
  ~ISharedBufferViews() = default;
};
FV_DECLARE_UUID(ISharedBufferViews, "3B7A51C0-26F1-4E8A-B5D2-9C40F1E2A605")

struct IRasterBlockDescriptor;

struct IRasterBlockManager : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AllocateBlocks(ULONGLONG blockSize, DWORD blockCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE FirstBlock() = 0;
  virtual HRESULT STDMETHODCALLTYPE NextBlock() = 0;
  virtual HRESULT STDMETHODCALLTYPE MapBlock(ULONGLONG offset, ULONGLONG length, LPVOID* address) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnmapBlock(LPVOID address) = 0;
  // The buffer object (answers ISharedMemoryBuffer and ISharedBufferName).
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(IUnknown** buffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE AttachBuffer(IUnknown* buffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBlockSize(ULONGLONG* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBlockUsed(ULONGLONG* used) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBlockUsed(ULONGLONG used) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBlockBoundary(LONG level) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFrontBackgroundData(const BYTE* data, DWORD size) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBackBackgroundData(const BYTE* data, DWORD size) = 0;

 protected:
  ~IRasterBlockManager() = default;
};
FV_DECLARE_UUID(IRasterBlockManager, "3B7A51C0-26F1-4E8A-B5D2-9C40F1E2A603")

#define FV_RB_PROPERTY(Name)                                    \
  virtual HRESULT STDMETHODCALLTYPE Get##Name(LONG* value) = 0; \
  virtual HRESULT STDMETHODCALLTYPE Set##Name(LONG value) = 0;

struct IRasterBlockDescriptor : IUnknown {
  FV_RB_PROPERTY(Compression)
  FV_RB_PROPERTY(Pixels)
  FV_RB_PROPERTY(Interleave)
  FV_RB_PROPERTY(Alignment)
  FV_RB_PROPERTY(LineOrder)
  FV_RB_PROPERTY(PixelOrder)
  FV_RB_PROPERTY(PixelGender)
  FV_RB_PROPERTY(BitOrder)
  FV_RB_PROPERTY(BytesPerLine)
  FV_RB_PROPERTY(Page)
  FV_RB_PROPERTY(Image)
  FV_RB_PROPERTY(Side)
  FV_RB_PROPERTY(LineOffset)
  FV_RB_PROPERTY(NumberOfLines)
  FV_RB_PROPERTY(Left)
  FV_RB_PROPERTY(Top)
  FV_RB_PROPERTY(Width)
  FV_RB_PROPERTY(Length)
  FV_RB_PROPERTY(XResolution)
  FV_RB_PROPERTY(YResolution)
  FV_RB_PROPERTY(ErrorCode)
  FV_RB_PROPERTY(Boundary)
  // Adds a copy of `descriptor`'s properties to the manager's list.
  virtual HRESULT STDMETHODCALLTYPE AppendDescriptor(IRasterBlockDescriptor* descriptor) = 0;
  FV_RB_PROPERTY(BitsPerPixel)
  virtual HRESULT STDMETHODCALLTYPE SetMetaData(BSTR metadata) = 0;
  FV_RB_PROPERTY(LinesPerSide)
  FV_RB_PROPERTY(SideOrder)

 protected:
  ~IRasterBlockDescriptor() = default;
};
#undef FV_RB_PROPERTY
FV_DECLARE_UUID(IRasterBlockDescriptor, "3B7A51C0-26F1-4E8A-B5D2-9C40F1E2A604")

inline constexpr CLSID CLSID_SharedMemoryBuffer = fvp::GuidLiteral("{3B7A51C0-26F1-4E8A-B5D2-9C40F1E2A610}");
inline constexpr CLSID CLSID_RasterBlockManager = fvp::GuidLiteral("{3B7A51C0-26F1-4E8A-B5D2-9C40F1E2A611}");
inline constexpr CLSID CLSID_RasterBlockDescriptor =
    fvp::GuidLiteral("{3B7A51C0-26F1-4E8A-B5D2-9C40F1E2A612}");

// ---- The layout a raster-block manager keeps in its buffer ---------------
// Host byte order (little-endian), at offset 0: RasterBlockArea, then
// blockCount RasterBlockEntry, then descriptorCapacity RasterBlockRecord;
// the blocks follow at dataOffset (a multiple of 65536), each blockSize
// bytes. Readers check every field against the mapping's size.

// The properties of a descriptor record, in interface order.
enum RasterBlockProperty : DWORD {
  kRbCompression,
  kRbPixels,
  kRbInterleave,
  kRbAlignment,
  kRbLineOrder,
  kRbPixelOrder,
  kRbPixelGender,
  kRbBitOrder,
  kRbBytesPerLine,
  kRbPage,
  kRbImage,
  kRbSide,
  kRbLineOffset,
  kRbNumberOfLines,
  kRbLeft,
  kRbTop,
  kRbWidth,
  kRbLength,
  kRbXResolution,
  kRbYResolution,
  kRbErrorCode,
  kRbBoundary,
  kRbBitsPerPixel,
  kRbLinesPerSide,
  kRbSideOrder,
  kRbPropertyCount
};

struct RasterBlockRecord {
  LONG values[kRbPropertyCount];
};
static_assert(sizeof(RasterBlockRecord) == 100);

inline constexpr DWORD kRasterBlockMagic = 0x42525646;  // "FVRB"
inline constexpr DWORD kRasterBlockVersion = 1;

struct RasterBlockArea {
  DWORD magic;
  DWORD version;
  ULONGLONG blockSize;
  DWORD blockCount;
  DWORD descriptorCapacity;
  ULONGLONG dataOffset;
  DWORD descriptorCount;
  DWORD reserved;
  RasterBlockRecord manager;  // the manager's own descriptor properties
  DWORD reserved2;
};
static_assert(sizeof(RasterBlockArea) == 144);
static_assert(offsetof(RasterBlockArea, manager) == 40);

struct RasterBlockEntry {
  ULONGLONG used;  // bytes filled, at most blockSize
  LONG boundary;   // level reached with this block (0: none yet)
  DWORD reserved;
};
static_assert(sizeof(RasterBlockEntry) == 16);
