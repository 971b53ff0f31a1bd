// The COM class QRNHALFV2650InProc that front ends create: IQRNHAL,
// IQRNModule, IQRNMemMgr and IQRNUIModule over CQRNHALScannerInProc, which
// does all the work. Free-threaded (registered "Both") and aggregatable.
#pragma once

#include "hal/QRNHAL.h"
#include "inproc/CQRNHALScannerInProc.h"
#include "inproc/QRNModule.h"
#include "platform/atlbase.h"
#include "platform/atlcom.h"

class CQRNHALFV2650InProc
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CQRNHALFV2650InProc, &CLSID_QRNHALFV2650InProc>,
      public IDispatchImpl<IQRNHAL, &IID_IQRNHAL, &LIBID_QRNHALLib, 1, 0>,
      public IDispatchImpl<IQRNMemMgr, &IID_IQRNMemMgr, &LIBID_QRNMemMgrLib, 1, 0>,
      public IDispatchImpl<IQRNUIModule, &IID_IQRNUIModule, &LIBID_QRNUIModuleLib, 1, 0>,
      public IDispatchImpl<IQRNModule, &IID_IQRNModule, &LIBID_QRNModuleLib, 1, 0>,
      public CQRNHALScannerInProc {
 public:
  // Registration is the module's (script 104 with its replacements).
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CQRNHALFV2650InProc)
  COM_INTERFACE_ENTRY2(IDispatch, IQRNHAL)
  COM_INTERFACE_ENTRY(IQRNHAL)
  COM_INTERFACE_ENTRY(IQRNModule)
  COM_INTERFACE_ENTRY(IQRNMemMgr)
  COM_INTERFACE_ENTRY(IQRNUIModule)
  END_COM_MAP()

  IQRNMemMgr* GetMemMgr() override { return static_cast<IQRNMemMgr*>(this); }

  // IQRNHAL
  STDMETHODIMP LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    return raw_LockScanner(lPID, lpStatus, dwTimeout);
  }
  STDMETHODIMP UnlockScanner(LONG* lpStatus) override { return raw_UnlockScanner(lpStatus); }
  // IQRNHAL's and IQRNModule's Control alike.
  STDMETHODIMP Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                       VARIANT* pvBufOut) override {
    return raw_Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
  }
  STDMETHODIMP Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    return raw_Read(strMMRasterName, strMMMetaData, lSessionBoundary);
  }
  // IQRNModule (the interface's slots and the work's are one function)
  STDMETHODIMP Configure(IUnknown* pPipeline, IQRNModule* modPrecursor, IUnknown* modSuccessor,
                         IUnknown* pJob, BSTR strSettings) override {
    return CQRNHALScannerInProc::Configure(pPipeline, modPrecursor, modSuccessor, pJob, strSettings);
  }
  STDMETHODIMP Produce(IUnknown* plData) override { return CQRNHALScannerInProc::Produce(plData); }
  // IQRNMemMgr
  STDMETHODIMP CreateMMFile(BSTR strName, LONG lReqSize) override {
    return CQRNHALScannerInProc::CreateMMFile(strName, lReqSize);
  }
  STDMETHODIMP ReleaseMMFile(BSTR strName) override { return CQRNHALScannerInProc::ReleaseMMFile(strName); }
  // IQRNUIModule
  STDMETHODIMP DLLPath(BSTR* strDLLPath) override { return raw_DLLPath(strDLLPath); }
};
