// The client objects: the least of the class library's object plumbing
// (a single-threaded reference count, the object wrapper, a class factory)
// around CHALScannnerT, which owns the scanner and answers its call-backs.
#include "halcore/HALScannerObject.h"

#include <atomic>
#include <new>

namespace {

IHALScannerModule* g_pModule = nullptr;

// The single-threaded model: the apartment serialises every call.
struct CComSingleThreadModel {
  static ULONG Increment(ULONG* p) { return ++*p; }
  static ULONG Decrement(ULONG* p) { return --*p; }
};

template <class ThreadModel>
class CComObjectRootEx {
 public:
  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

 protected:
  ULONG m_dwRef = 0;
};

// Owns the scanner of one client object and answers its call-backs.
template <class TScanner>
class CHALScannnerT : public IHALScannerParent {
 public:
  void ReleaseScanner() override {
    TScanner* scanner = m_pScanner;
    if (!scanner) return;
    m_pScanner = nullptr;
    if (g_pModule) g_pModule->RemoveScanner(scanner);
    scanner->CloseDuplexEvents();
    delete scanner;
  }
  void PurgeDeadClients() override {}
  void DisableButtonPoll(CQRNHALScanner* pScanner, DWORD dwProcessId) override {
    if (g_pModule) g_pModule->DisableButtonPoll(pScanner, dwProcessId);
  }
  void EnableButtonPoll(CQRNHALScanner* pScanner) override {
    if (g_pModule) g_pModule->EnableButtonPoll(pScanner);
  }

 protected:
  ~CHALScannnerT() { ReleaseScanner(); }
  TScanner* m_pScanner = nullptr;
};

// One client object of the instance class; every instance has the same code.
class CQRNHALScannerObject final : public CComObjectRootEx<CComSingleThreadModel>,
                             public IQRNHAL,
                             public CHALScannnerT<CQRNHALScanner> {
 public:
  HRESULT FinalConstruct() {
    static const std::wstring kNone;
    m_pScanner = new (std::nothrow) CQRNHALScanner(static_cast<IHALScannerParent*>(this),
                                                   g_pModule ? g_pModule->GetSymbolicName() : kNone,
                                                   L"FV2650LD.dll",
                                                   g_pModule ? g_pModule->GetFirmwareUpdater() : kNone, false);
    if (!m_pScanner) return E_OUTOFMEMORY;
    if (g_pModule) g_pModule->AddScanner(m_pScanner);
    return S_OK;
  }
  void FinalRelease() { ReleaseScanner(); }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IQRNHAL) {
      *ppv = static_cast<IQRNHAL*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InternalAddRef(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG count = InternalRelease();
    if (count == 0) {
      FinalRelease();
      delete this;
    }
    return count;
  }

  // IQRNHAL
  STDMETHODIMP LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    if (g_pModule) g_pModule->PurgeDeadClients();
    return m_pScanner ? m_pScanner->raw_LockScanner(lPID, lpStatus, dwTimeout) : E_FAIL;
  }
  STDMETHODIMP UnlockScanner(LONG* lpStatus) override {
    return m_pScanner ? m_pScanner->raw_UnlockScanner(lpStatus) : E_FAIL;
  }
  STDMETHODIMP Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) override {
    if (lCC == QRNHAL_CC_OPEN_SCANNER && g_pModule) g_pModule->PurgeDeadClients();
    return m_pScanner ? m_pScanner->raw_Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut) : E_FAIL;
  }
  STDMETHODIMP Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    return m_pScanner ? m_pScanner->raw_Read(strMMRasterName, strMMMetaData, lSessionBoundary) : E_FAIL;
  }

 private:
  ~CQRNHALScannerObject() = default;
};

class CHALScannerClassFactory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_dwRef; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG count = --m_dwRef;
    if (count == 0) delete this;
    return count;
  }
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) CQRNHALScannerObject;
    if (!object) return E_OUTOFMEMORY;
    object->AddRef();
    HRESULT hr = object->FinalConstruct();
    if (SUCCEEDED(hr)) hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  // The module's lock count and idle shutdown belong to the service run.
  STDMETHODIMP LockServer(BOOL fLock) override { return S_OK; }

 private:
  ~CHALScannerClassFactory() = default;
  std::atomic<ULONG> m_dwRef{0};
};

}  // namespace

void SetHALScannerModule(IHALScannerModule* pModule) { g_pModule = pModule; }
IHALScannerModule* GetHALScannerModule() { return g_pModule; }

HRESULT CreateHALScannerClassObject(unsigned instance, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (instance >= QRNHAL_SERVICE_CLASS_COUNT) return E_INVALIDARG;
  auto* factory = new (std::nothrow) CHALScannerClassFactory;
  if (!factory) return E_OUTOFMEMORY;
  factory->AddRef();
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}
