// FvPipeline.so: the pipeline job and the payload a source module fills,
// on the COM server kit; see pipeline/QRNPipeline.h.
#include <atomic>
#include <mutex>
#include <vector>

#include "pipeline/QRNPipeline.h"
#include "platform/atl.h"
#include "platform/atlbase.h"
#include "platform/atlcom.h"
#include "platform/com.h"
#include "sharedbuffers/SharedBuffers.h"

// Gives the four module entry points at the end C linkage and default visibility, so they can be
// looked up by their plain names in FvPipeline.so.
#define FVPL_EXPORT extern "C" __attribute__((visibility("default")))

class CFvPipelineModule : public CAtlDllModuleT<CFvPipelineModule> {
 public:
  // Lets the registry scripts refer to both class IDs as CLSID_JOB and CLSID_PAYLOAD. The second
  // is added only if the first succeeded, and the first failure is returned.
  HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) override {
    HRESULT hr = pRegistrar->AddReplacement(L"CLSID_JOB", fvp::GuidToString(CLSID_QRNPipelineJob).c_str());
    if (SUCCEEDED(hr))
      hr = pRegistrar->AddReplacement(L"CLSID_PAYLOAD", fvp::GuidToString(CLSID_QRNPayload).c_str());
    return hr;
  }
};

// ---- The job ----------------------------------------------------------------------

class CPipelineJob : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CPipelineJob, &CLSID_QRNPipelineJob>,
                     public IQRNModuleFramework,
                     public IQRNPipelineJob {
 public:
  // The job is registered through registry script resource 101, while the payload declares no
  // registry entries of its own.
  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(CPipelineJob)
  BEGIN_COM_MAP(CPipelineJob)
  COM_INTERFACE_ENTRY(IQRNModuleFramework)
  COM_INTERFACE_ENTRY(IQRNPipelineJob)
  END_COM_MAP()

  STDMETHODIMP IsStopRequested(VARIANT_BOOL* pbStop) override {
    if (!pbStop) return E_POINTER;
    *pbStop = m_stop.load() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP RequestStop() override {
    // An atomic flag, so a request made on any thread is seen by IsStopRequested on another.
    // Repeated requests change nothing, and the flag stays set until Reset.
    m_stop = true;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    m_stop = false;
    return S_OK;
  }

 private:
  std::atomic<bool> m_stop{false};
};

// ---- The payload ------------------------------------------------------------------

// A raster-block manager of the buffer components, with what the source
// module hands on kept for the host.
class CPayload : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CPayload, &CLSID_QRNPayload>,
                 public IRasterBlockManager,
                 public IRasterBlockDescriptor,
                 public IQRNPayload {
 public:
  DECLARE_NO_REGISTRY()
  DECLARE_NOT_AGGREGATABLE(CPayload)
  BEGIN_COM_MAP(CPayload)
  COM_INTERFACE_ENTRY(IRasterBlockManager)
  COM_INTERFACE_ENTRY(IRasterBlockDescriptor)
  COM_INTERFACE_ENTRY(IQRNPayload)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    // The payload's creation fails with this HRESULT unless both the manager and its descriptor
    // interface are obtained. That is why the forwarding methods below use m_manager and m_record
    // without checking them.
    HRESULT hr = CoCreateInstance(CLSID_RasterBlockManager, nullptr, CLSCTX_ALL,
                                  __uuidof(IRasterBlockManager), reinterpret_cast<void**>(&m_manager.p));
    // The manager's own descriptor record, which is kept in the shared layout, so properties set
    // through the payload land in shared memory.
    if (SUCCEEDED(hr)) hr = m_manager.QueryInterface(&m_record.p);
    return hr;
  }

  // IRasterBlockManager: the manager's, but the background data stay here.
  STDMETHODIMP AllocateBlocks(ULONGLONG blockSize, DWORD blockCount) override {
    // Block state lives only in the manager's layout; the payload passes these calls through
    // unchanged.
    return m_manager->AllocateBlocks(blockSize, blockCount);
  }
  STDMETHODIMP FirstBlock() override { return m_manager->FirstBlock(); }
  STDMETHODIMP NextBlock() override { return m_manager->NextBlock(); }
  STDMETHODIMP MapBlock(ULONGLONG offset, ULONGLONG length, LPVOID* address) override {
    return m_manager->MapBlock(offset, length, address);
  }
  STDMETHODIMP UnmapBlock(LPVOID address) override { return m_manager->UnmapBlock(address); }
  STDMETHODIMP GetBuffer(IUnknown** buffer) override { return m_manager->GetBuffer(buffer); }
  STDMETHODIMP AttachBuffer(IUnknown* buffer) override { return m_manager->AttachBuffer(buffer); }
  STDMETHODIMP GetBlockSize(ULONGLONG* size) override { return m_manager->GetBlockSize(size); }
  STDMETHODIMP GetBlockUsed(ULONGLONG* used) override { return m_manager->GetBlockUsed(used); }
  STDMETHODIMP SetBlockUsed(ULONGLONG used) override { return m_manager->SetBlockUsed(used); }
  STDMETHODIMP SetBlockBoundary(LONG level) override { return m_manager->SetBlockBoundary(level); }
  // Background data are not passed on to the manager; they are copied into this object for the
  // host to read.
  STDMETHODIMP SetFrontBackgroundData(const BYTE* data, DWORD size) override {
    return Keep(m_front, data, size);
  }
  STDMETHODIMP SetBackBackgroundData(const BYTE* data, DWORD size) override {
    return Keep(m_back, data, size);
  }

  // IRasterBlockDescriptor: the manager's own record, the document kept here.
#define FVPL_PROPERTY(Name)                                                           \
  STDMETHODIMP Get##Name(LONG* value) override { return m_record->Get##Name(value); } \
  STDMETHODIMP Set##Name(LONG value) override { return m_record->Set##Name(value); }
  // Each Get/Set pair forwards to the manager's record, so a value such as ErrorCode reaches the
  // layout's manager record.
  FVPL_PROPERTY(Compression)
  FVPL_PROPERTY(Pixels)
  FVPL_PROPERTY(Interleave)
  FVPL_PROPERTY(Alignment)
  FVPL_PROPERTY(LineOrder)
  FVPL_PROPERTY(PixelOrder)
  FVPL_PROPERTY(PixelGender)
  FVPL_PROPERTY(BitOrder)
  FVPL_PROPERTY(BytesPerLine)
  FVPL_PROPERTY(Page)
  FVPL_PROPERTY(Image)
  FVPL_PROPERTY(Side)
  FVPL_PROPERTY(LineOffset)
  FVPL_PROPERTY(NumberOfLines)
  FVPL_PROPERTY(Left)
  FVPL_PROPERTY(Top)
  FVPL_PROPERTY(Width)
  FVPL_PROPERTY(Length)
  FVPL_PROPERTY(XResolution)
  FVPL_PROPERTY(YResolution)
  FVPL_PROPERTY(ErrorCode)
  FVPL_PROPERTY(Boundary)
  FVPL_PROPERTY(BitsPerPixel)
  FVPL_PROPERTY(LinesPerSide)
  FVPL_PROPERTY(SideOrder)
#undef FVPL_PROPERTY
  STDMETHODIMP AppendDescriptor(IRasterBlockDescriptor* descriptor) override {
    // The manager's list answers E_OUTOFMEMORY once it holds kDescriptorsPerBlock entries per
    // block.
    return m_record->AppendDescriptor(descriptor);
  }
  STDMETHODIMP SetMetaData(BSTR metadata) override {
    std::lock_guard<std::mutex> guard(m_lock);
    CComBSTR copy;
    // Copies by length, so embedded nulls survive. A null argument stores an empty document, which
    // GetMetaData reports as null. If the allocation fails, the previous document stays in place.
    if (metadata && !(copy.m_str = SysAllocStringLen(metadata, SysStringLen(metadata)))) return E_OUTOFMEMORY;
    m_metadata = std::move(copy);
    return S_OK;
  }

  // IQRNPayload
  STDMETHODIMP GetMetaData(BSTR* metadata) override {
    if (!metadata) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    *metadata = m_metadata.Copy();
    // Copy returns null both when no document is held and when allocation fails; checking
    // m_metadata tells the two cases apart.
    return m_metadata && !*metadata ? E_OUTOFMEMORY : S_OK;
  }
  STDMETHODIMP GetBackgroundData(LONG side, const BYTE** data, DWORD* size) override {
    if (!data || !size) return E_POINTER;
    // Only 0 (front) and 1 (back) are valid; for example, side 2 gives E_INVALIDARG.
    if (side != kPayloadFront && side != kPayloadBack) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    // The pointer refers to the vector's own storage and is handed out after the lock is released.
    // A later Keep or Clear on that side invalidates it.
    const std::vector<BYTE>& kept = side == kPayloadFront ? m_front : m_back;
    *data = kept.empty() ? nullptr : kept.data();
    *size = static_cast<DWORD>(kept.size());
    return S_OK;
  }
  STDMETHODIMP Clear() override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_metadata.Empty();
    m_front.clear();
    m_back.clear();
    return S_OK;
  }

 private:
  HRESULT Keep(std::vector<BYTE>& target, const BYTE* data, DWORD size) {
    // A size of 0 with null data is allowed: it assigns an empty range and clears that side.
    if (size && !data) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    try {
      target.assign(data, data + size);
    } catch (const std::bad_alloc&) {
      // The vector's allocation failure is reported as E_OUTOFMEMORY instead of escaping through
      // the COM method.
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  CComPtr<IRasterBlockManager> m_manager;    // the buffer components' manager
  CComPtr<IRasterBlockDescriptor> m_record;  // its own record
  // Only the three fields below need this lock; m_manager and m_record are set once in
  // FinalConstruct and only read afterwards.
  std::mutex m_lock;                         // guards what follows
  CComBSTR m_metadata;                       // from SetMetaData
  std::vector<BYTE> m_front;                 // background data, front side
  std::vector<BYTE> m_back;                  // background data, back side
};

// Adds both classes to the module's object map, which DllGetClassObject uses to hand out their
// class factories.
OBJECT_ENTRY_AUTO(CLSID_QRNPipelineJob, CPipelineJob)
OBJECT_ENTRY_AUTO(CLSID_QRNPayload, CPayload)

CFvPipelineModule _AtlModule;

// Each entry point delegates to the single module object, _AtlModule.
FVPL_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
FVPL_EXPORT HRESULT DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }
FVPL_EXPORT HRESULT DllRegisterServer() { return _AtlModule.DllRegisterServer(); }
FVPL_EXPORT HRESULT DllUnregisterServer() { return _AtlModule.DllUnregisterServer(); }
