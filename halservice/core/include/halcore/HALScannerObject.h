// The service's COM objects: one per client connection, each owning one
// scanner object, for the ten instance classes QRNHALFV2650_0 .. _9.
//
// Contract:
// - An object is made by its instance's class factory (CreateHALScannerClassObject).
//   Right after creation it makes its CQRNHALScanner from the module's
//   instance identity and adds it to the module's scanner list; when the
//   scanner cannot be made the creation fails with E_OUTOFMEMORY.
// - The classes are kPD_CLS_CQRNHALSCANNER_0 .. _9 (CQRNHALScannerObjectT
//   of the digit), built on the platform's COM server kit. QueryInterface
//   answers IUnknown, IQRNHAL, IDispatch (the IQRNHAL part) and
//   IConnectionPointContainer, whose one connection point takes
//   IQRNHALEvents sinks (none is ever called). The classes can be
//   aggregated.
// - LockScanner runs the module's dead-client check first, and so do a
//   Control whose whole control word is 14 (open) and code 33 (which
//   records the scanner in the module). Every entry point answers E_FAIL
//   once the object no longer owns a scanner: the check may release it,
//   even during the same call. The check runs only here, between calls of
//   the scanner: the module destroys no scanner while one of its calls runs
//   (BeginScannerCall/EndScannerCall).
// - LockScanner waits for the device in slices of at most kLockSlice ms,
//   with the dead-client check between them, so the wait ends as soon as a
//   dead client that held the device is released; it ends early, busy,
//   when the module is stopping. INFINITE waits until one of these.
// - The final release (or ReleaseScanner from the dead-client check)
//   removes the scanner from the module, closes its button events and
//   destroys it, which unlocks and closes the device.
// - Calls run on the apartment's thread, one at a time.
#pragma once

#include <algorithm>
#include <new>
#include <string>

#include "hal/QRNHAL.h"
#include "halcore/CQRNHALScanner.h"
#include "platform/atlcom.h"
#include "platform/com.h"
#include "platform/time.h"

// What the service module offers its client objects: the instance
// identity the scanners are made with, the scanner list and the
// poll-disabled set. The module sets itself with SetHALScannerModule
// before it registers its class object.
struct IHALScannerModule {
  virtual const std::wstring& GetSymbolicName() = 0;
  virtual const std::wstring& GetFirmwareUpdater() = 0;
  virtual void AddScanner(CQRNHALScanner* pScanner) = 0;
  virtual void RemoveScanner(CQRNHALScanner* pScanner) = 0;
  virtual void PurgeDeadClients() = 0;
  virtual void DisableButtonPoll(CQRNHALScanner* pScanner, DWORD dwProcessId) = 0;
  virtual void EnableButtonPoll(CQRNHALScanner* pScanner) = 0;
  // A client object calls its scanner in between (calls do not nest). A
  // module that destroys scanners only when asked may ignore them.
  virtual void BeginScannerCall() {}
  virtual void EndScannerCall() {}
  // The service is on its way out: waits for the device end.
  virtual bool IsStopping() { return false; }
  // The class registration (the instance's script) of every class entry.
  virtual HRESULT UpdateScannerRegistry(BOOL bRegister) = 0;

 protected:
  ~IHALScannerModule() = default;
};

void SetHALScannerModule(IHALScannerModule* pModule);
IHALScannerModule* GetHALScannerModule();

// The class object of instance digit `instance` (0 to 9): an IClassFactory
// whose objects are that instance's class. E_INVALIDARG for another digit.
HRESULT CreateHALScannerClassObject(unsigned instance, REFIID riid, void** ppv);

// Owns the scanner of one client object and answers its call-backs.
template <class TScanner>
class CHALScannnerT : public IHALScannerParent {
 public:
  void ReleaseScanner() override {
    TScanner* scanner = m_pScanner;
    if (!scanner) return;
    m_pScanner = nullptr;
    if (IHALScannerModule* module = GetHALScannerModule()) module->RemoveScanner(scanner);
    scanner->CloseDuplexEvents();
    delete scanner;
  }
  void PurgeDeadClients() override {}
  void DisableButtonPoll(CQRNHALScanner* pScanner, DWORD dwProcessId) override {
    if (IHALScannerModule* module = GetHALScannerModule()) module->DisableButtonPoll(pScanner, dwProcessId);
  }
  void EnableButtonPoll(CQRNHALScanner* pScanner) override {
    if (IHALScannerModule* module = GetHALScannerModule()) module->EnableButtonPoll(pScanner);
  }

 protected:
  ~CHALScannnerT() { ReleaseScanner(); }
  TScanner* m_pScanner = nullptr;
};

// How long one driver wait of LockScanner lasts at most.
inline constexpr DWORD kLockSlice = 250;

// Marks a call of a client object's scanner for the module.
class CScannerCall {
 public:
  explicit CScannerCall(IHALScannerModule* module) : m_module(module) {
    if (m_module) m_module->BeginScannerCall();
  }
  ~CScannerCall() {
    if (m_module) m_module->EndScannerCall();
  }
  CScannerCall(const CScannerCall&) = delete;
  CScannerCall& operator=(const CScannerCall&) = delete;

 private:
  IHALScannerModule* m_module;
};

// The connection point of IQRNHALEvents; nothing fires it.
template <class T>
class CProxy_IQRNHALEvents : public IConnectionPointImpl<T, &IID_IQRNHALEvents, CComDynamicUnkArray> {};

// The class identifiers as template arguments.
inline constexpr const CLSID* kQRNHALServiceClsidOf[QRNHAL_SERVICE_CLASS_COUNT] = {
    &CLSID_QRNHALFV2650_0, &CLSID_QRNHALFV2650_1, &CLSID_QRNHALFV2650_2, &CLSID_QRNHALFV2650_3,
    &CLSID_QRNHALFV2650_4, &CLSID_QRNHALFV2650_5, &CLSID_QRNHALFV2650_6, &CLSID_QRNHALFV2650_7,
    &CLSID_QRNHALFV2650_8, &CLSID_QRNHALFV2650_9,
};

// One client object of instance class `N`; every instance has the same code.
template <unsigned N>
class CQRNHALScannerObjectT : public CComObjectRootEx<CComSingleThreadModel>,
                              public CComCoClass<CQRNHALScannerObjectT<N>, kQRNHALServiceClsidOf[N]>,
                              public IConnectionPointContainerImpl<CQRNHALScannerObjectT<N>>,
                              public CProxy_IQRNHALEvents<CQRNHALScannerObjectT<N>>,
                              public IDispatchImpl<IQRNHAL, &IID_IQRNHAL, &LIBID_QRNHALLib, 1, 0>,
                              public CHALScannnerT<CQRNHALScanner> {
 public:
  static_assert(N < QRNHAL_SERVICE_CLASS_COUNT);

  // Every class registers with the selected instance's script.
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {
    IHALScannerModule* module = GetHALScannerModule();
    return module ? module->UpdateScannerRegistry(bRegister) : E_UNEXPECTED;
  }

  BEGIN_COM_MAP(CQRNHALScannerObjectT)
  COM_INTERFACE_ENTRY(IQRNHAL)
  COM_INTERFACE_ENTRY2(IDispatch, IQRNHAL)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CQRNHALScannerObjectT)
  CONNECTION_POINT_ENTRY(IID_IQRNHALEvents)
  END_CONNECTION_POINT_MAP()

  virtual ~CQRNHALScannerObjectT() = default;

  HRESULT FinalConstruct() {
    static const std::wstring kNone;
    IHALScannerModule* module = GetHALScannerModule();
    m_pScanner = new (std::nothrow)
        CQRNHALScanner(static_cast<IHALScannerParent*>(this), module ? module->GetSymbolicName() : kNone,
                       L"FV2650LD.dll", module ? module->GetFirmwareUpdater() : kNone, false);
    if (!m_pScanner) return E_OUTOFMEMORY;
    if (module) module->AddScanner(m_pScanner);
    return S_OK;
  }
  void FinalRelease() { ReleaseScanner(); }

  // IQRNHAL
  HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    IHALScannerModule* module = GetHALScannerModule();
    const DWORD start = ::GetTickCount();
    for (;;) {
      if (module) module->PurgeDeadClients();
      if (!m_pScanner) return E_FAIL;
      const DWORD waited = ::GetTickCount() - start;
      const DWORD left = dwTimeout == INFINITE ? INFINITE : dwTimeout - std::min(waited, dwTimeout);
      const DWORD slice = std::min(left, kLockSlice);
      HRESULT hr;
      {
        CScannerCall call(module);
        hr = m_pScanner->raw_LockScanner(lPID, lpStatus, slice);
      }
      if (hr != QRNHAL_S_SCANNER_BUSY || left <= slice || (module && module->IsStopping())) return hr;
    }
  }
  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) override {
    if (!m_pScanner) return E_FAIL;
    CScannerCall call(GetHALScannerModule());
    return m_pScanner->raw_UnlockScanner(lpStatus);
  }
  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                    VARIANT* pvBufOut) override {
    IHALScannerModule* module = GetHALScannerModule();
    const bool records = !QRNHAL_CC_IS_NOTIMPL(lCC) && QRNHAL_CC_CODE(lCC) == QRNHAL_CC_DISABLE_BUTTON_THREAD;
    if (module && (lCC == QRNHAL_CC_OPEN_SCANNER || records)) module->PurgeDeadClients();
    if (!m_pScanner) return E_FAIL;
    CScannerCall call(module);
    return m_pScanner->raw_Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
  }
  HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    if (!m_pScanner) return E_FAIL;
    CScannerCall call(GetHALScannerModule());
    return m_pScanner->raw_Read(strMMRasterName, strMMMetaData, lSessionBoundary);
  }
};

using kPD_CLS_CQRNHALSCANNER_0 = CQRNHALScannerObjectT<0>;
using kPD_CLS_CQRNHALSCANNER_1 = CQRNHALScannerObjectT<1>;
using kPD_CLS_CQRNHALSCANNER_2 = CQRNHALScannerObjectT<2>;
using kPD_CLS_CQRNHALSCANNER_3 = CQRNHALScannerObjectT<3>;
using kPD_CLS_CQRNHALSCANNER_4 = CQRNHALScannerObjectT<4>;
using kPD_CLS_CQRNHALSCANNER_5 = CQRNHALScannerObjectT<5>;
using kPD_CLS_CQRNHALSCANNER_6 = CQRNHALScannerObjectT<6>;
using kPD_CLS_CQRNHALSCANNER_7 = CQRNHALScannerObjectT<7>;
using kPD_CLS_CQRNHALSCANNER_8 = CQRNHALScannerObjectT<8>;
using kPD_CLS_CQRNHALSCANNER_9 = CQRNHALScannerObjectT<9>;
