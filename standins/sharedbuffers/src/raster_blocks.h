// The raster-block descriptor and the raster-block manager.
#pragma once

#include <mutex>
#include <set>
#include <vector>

#include "platform/atl.h"
#include "shared_buffer.h"

namespace fvsb {

// The properties of IRasterBlockDescriptor over a record that the derived
// class places (in its own memory, or in a buffer's layout).
class DescriptorProperties : public IRasterBlockDescriptor {
 public:
// E.g. FVSB_PROPERTY(Width) defines GetWidth and SetWidth, which call Get(kRbWidth, value) and
// Set(kRbWidth, value).
#define FVSB_PROPERTY(Name)                                                                   \
  HRESULT STDMETHODCALLTYPE Get##Name(LONG* value) override { return Get(kRb##Name, value); } \
  HRESULT STDMETHODCALLTYPE Set##Name(LONG value) override { return Set(kRb##Name, value); }
  // A new property also needs its getter in kGetters at its RasterBlockProperty position, since
  // ReadAll stores the i-th getter's value at values[i].
  FVSB_PROPERTY(Compression)
  FVSB_PROPERTY(Pixels)
  FVSB_PROPERTY(Interleave)
  FVSB_PROPERTY(Alignment)
  FVSB_PROPERTY(LineOrder)
  FVSB_PROPERTY(PixelOrder)
  FVSB_PROPERTY(PixelGender)
  FVSB_PROPERTY(BitOrder)
  FVSB_PROPERTY(BytesPerLine)
  FVSB_PROPERTY(Page)
  FVSB_PROPERTY(Image)
  FVSB_PROPERTY(Side)
  FVSB_PROPERTY(LineOffset)
  FVSB_PROPERTY(NumberOfLines)
  FVSB_PROPERTY(Left)
  FVSB_PROPERTY(Top)
  FVSB_PROPERTY(Width)
  FVSB_PROPERTY(Length)
  FVSB_PROPERTY(XResolution)
  FVSB_PROPERTY(YResolution)
  FVSB_PROPERTY(ErrorCode)
  FVSB_PROPERTY(Boundary)
  FVSB_PROPERTY(BitsPerPixel)
  FVSB_PROPERTY(LinesPerSide)
  FVSB_PROPERTY(SideOrder)
#undef FVSB_PROPERTY
  HRESULT STDMETHODCALLTYPE SetMetaData(BSTR metadata) override;

  // Every property of `descriptor`, read through its interface.
  static HRESULT ReadAll(IRasterBlockDescriptor* descriptor, RasterBlockRecord* record);

 protected:
  // Protected and non-virtual: objects are destroyed only through their derived class's Release.
  ~DescriptorProperties() = default;
  // The record, called under m_lock.
  virtual RasterBlockRecord& Record() = 0;

  // Guards the record and metadata; the manager also takes it for its layout, current block, block
  // views and background data.
  std::mutex m_lock;
  // The plain descriptor's record; the manager uses it only while no layout is installed.
  RasterBlockRecord m_local{};
  // Held only in this object; ReadAll and AppendDescriptor do not copy it into records.
  CComBSTR m_metadata;

 private:
  // Both take m_lock and index Record().values by the property's kRb index.
  HRESULT Get(DWORD property, LONG* value);
  HRESULT Set(DWORD property, LONG value);
};

// Its record is m_local, in process memory, so its values are not shared with other processes.
class RasterBlockDescriptor final : public DescriptorProperties, private ObjectCount {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override;
  // A plain descriptor keeps no list.
  HRESULT STDMETHODCALLTYPE AppendDescriptor(IRasterBlockDescriptor*) override { return E_NOTIMPL; }

 private:
  // Private: only Release deletes the object.
  ~RasterBlockDescriptor() = default;
  RasterBlockRecord& Record() override { return m_local; }
};

// Serves both interfaces from one object; its descriptor properties live in the layout's manager
// record once a buffer is allocated or attached.
class RasterBlockManager final : public IRasterBlockManager,
                                 public DescriptorProperties,
                                 private ObjectCount {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE AllocateBlocks(ULONGLONG blockSize, DWORD blockCount) override;
  // FirstBlock and NextBlock move the current block that MapBlock, GetBlockSize, GetBlockUsed,
  // SetBlockUsed and SetBlockBoundary act on.
  HRESULT STDMETHODCALLTYPE FirstBlock() override;
  HRESULT STDMETHODCALLTYPE NextBlock() override;
  HRESULT STDMETHODCALLTYPE MapBlock(ULONGLONG offset, ULONGLONG length, LPVOID* address) override;
  HRESULT STDMETHODCALLTYPE UnmapBlock(LPVOID address) override;
  HRESULT STDMETHODCALLTYPE GetBuffer(IUnknown** buffer) override;
  // Adopts an existing buffer after checking its header, and clears the block table and descriptor
  // list.
  HRESULT STDMETHODCALLTYPE AttachBuffer(IUnknown* buffer) override;
  HRESULT STDMETHODCALLTYPE GetBlockSize(ULONGLONG* size) override;
  HRESULT STDMETHODCALLTYPE GetBlockUsed(ULONGLONG* used) override;
  HRESULT STDMETHODCALLTYPE SetBlockUsed(ULONGLONG used) override;
  HRESULT STDMETHODCALLTYPE SetBlockBoundary(LONG level) override;
  HRESULT STDMETHODCALLTYPE SetFrontBackgroundData(const BYTE* data, DWORD size) override;
  HRESULT STDMETHODCALLTYPE SetBackBackgroundData(const BYTE* data, DWORD size) override;

  HRESULT STDMETHODCALLTYPE AppendDescriptor(IRasterBlockDescriptor* descriptor) override;

 private:
  // The geometry, taken once from the layout when it was made or checked;
  // never read again from shared memory, which another process can write.
  struct Geometry {
    ULONGLONG blockSize = 0;
    DWORD blockCount = 0;
    DWORD descriptorCapacity = 0;
    // Bytes from the start of the buffer to block 0; at least the control size.
    ULONGLONG dataOffset = 0;
  };
  // The layout's control part (header, block table, descriptor list).
  struct Layout {
    // Keeps the buffer alive while the layout is installed.
    CComPtr<ISharedMemoryBuffer> buffer;
    // Null while no layout is installed.
    RasterBlockArea* area = nullptr;
    Geometry geometry;

    // The block table follows the header; Records() follows blockCount entries, counted from the
    // private geometry.
    RasterBlockEntry* Entries() const { return reinterpret_cast<RasterBlockEntry*>(area + 1); }
    RasterBlockRecord* Records() const {
      return reinterpret_cast<RasterBlockRecord*>(Entries() + geometry.blockCount);
    }
  };
  // The value of m_current before FirstBlock and after each Install.
  static constexpr DWORD kNoBlock = 0xFFFFFFFFu;

  ~RasterBlockManager();
  // Values set while no layout existed stay in m_local and are not carried into the shared record.
  RasterBlockRecord& Record() override { return m_layout.area ? m_layout.area->manager : m_local; }
  // Maps the control part of `buffer` for `geometry`.
  static HRESULT MapLayout(ISharedMemoryBuffer* buffer, const Geometry& geometry, Layout* layout);
  void Install(Layout layout);
  HRESULT SetBackground(std::vector<BYTE>& target, const BYTE* data, DWORD size);

  Layout m_layout;
  DWORD m_current = kNoBlock;
  // Addresses from MapBlock not yet passed to UnmapBlock, for the current layout only.
  std::set<void*> m_blockViews;
  // Copies kept by SetFrontBackgroundData and SetBackBackgroundData.
  std::vector<BYTE> m_front;
  std::vector<BYTE> m_back;
};

}  // namespace fvsb
