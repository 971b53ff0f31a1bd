// The in-process HAL's work: what the object that front ends load does
// behind its four faces. It answers the list of HAL service classes itself,
// connects to the chosen service class out of process on the open code, and
// from then on forwards locking, control and reads to that service object.
//
// Contract:
// - Calling order expected from a client: code 0 (optional), code 14,
//   LockScanner, any codes and Read, UnlockScanner, code 15.
// - Forwarded calls return the service's HRESULT unchanged, success codes
//   such as QRNHAL_S_LLD_FAILED (12) and QRNHAL_S_SCANNER_BUSY (170)
//   included; failures are logged. No exception leaves an operation.
// - Not connected -> connected: the first code 14 whose service object was
//   made holds that object until this one is destroyed (code 15 is only
//   forwarded). A later code 14 naming the same class is forwarded to it; one
//   naming another class answers E_FAIL. Concurrent first opens make one
//   service object.
// - Locked: set by every LockScanner that reaches the service (whatever it
//   answered), cleared by every UnlockScanner that reaches it; Read is
//   forwarded only while it is set.
// - Threads: free-threaded. The lock serialises forwarded LockScanner and
//   UnlockScanner; the open lock serialises the making of the service
//   object; every other request runs without a lock. The service serves the
//   forwarded calls one at a time in its own apartment.
// - Pipeline faces: Configure sends the settings (code 8) and makes the
//   object's own metadata buffer once; Produce reads one sheet (level 3)
//   into the payload's buffer and hands the checked metadata block on
//   (MetaBlock.h), then honours the job's stop request (code 11, level 6,
//   E_ABORT). CreateMMFile/ReleaseMMFile send codes 20 and 21 with the name
//   escaped; raw_DLLPath names FV2650CFG.dll beside the module of this code.
// - The destructor releases what it holds and sends nothing to the service
//   (no unlock, no close): the service releases its scanner with its object.
#pragma once

#include <atomic>
#include <string>

#include "hal/QRNHAL.h"
#include "inproc/QRNModule.h"
#include "log/LogClient.h"
#include "pipeline/QRNPipeline.h"
#include "platform/atl.h"
#include "platform/atlbase.h"
#include "platform/sync.h"
#include "sharedbuffers/SharedBuffers.h"

class CQRNHALScannerInProc : public CLogClient {
 public:
  CQRNHALScannerInProc();
  ~CQRNHALScannerInProc() override;
  CQRNHALScannerInProc(const CQRNHALScannerInProc&) = delete;
  CQRNHALScannerInProc& operator=(const CQRNHALScannerInProc&) = delete;

  // The object's own IQRNMemMgr face (no reference added); null here.
  virtual IQRNMemMgr* GetMemMgr();
  // IQRNHAL
  virtual HRESULT raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout);
  virtual HRESULT raw_UnlockScanner(LONG* lpStatus);
  virtual HRESULT raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary);
  virtual HRESULT raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  // IQRNModule
  virtual HRESULT Configure(IUnknown* pPipeline, IQRNModule* modPrecursor, IUnknown* modSuccessor,
                            IUnknown* pJob, BSTR strSettings);
  virtual HRESULT Produce(IUnknown* plData);
  // IQRNMemMgr
  virtual HRESULT CreateMMFile(BSTR strName, LONG lReqSize);
  virtual HRESULT ReleaseMMFile(BSTR strName);
  // IQRNUIModule
  virtual HRESULT raw_DLLPath(BSTR* strDLLPath);

  // A control code with an input document and nothing to hand back: the
  // object's own raw_Control with empty values; an output document that
  // comes back is dropped.
  HRESULT SendHALControl(LONG lControlCode, BSTR strXMLIn);

  // The <HALIDList> document of code 0.
  std::wstring BuildHALIDList() const;

 protected:
  HRESULT OpenService(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  HRESULT ForwardControl(IQRNHAL* pService, LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                         VARIANT* pvBufOut);
  IQRNHAL* Service() const { return m_pService.load(std::memory_order_acquire); }
  // Hands the metadata block of the last Read to the payload (Produce's
  // step 7); `readResult` is what the Read answered.
  HRESULT HandOnMetaBlock(IRasterBlockManager* pManager, IRasterBlockDescriptor* pDescriptor,
                          HRESULT readResult);
  // Clears the metadata block's header before a Read.
  HRESULT ClearMetaBlockHeader();

  CComAutoCriticalSection m_csLock;                  // around forwarded LockScanner and UnlockScanner
  std::atomic<bool> m_bLocked{false};                // set by LockScanner, cleared by UnlockScanner
  std::atomic<IQRNHAL*> m_pService{nullptr};         // the HAL service object, from the first good code 14 on
  CComPtr<ISharedMemoryBuffer> m_pMetaDataBuffer;    // the metadata buffer, made by the first Configure
  std::wstring m_strHeldMetaName;                    // its name, while the service holds it (code 20)
  // Code 21 for the metadata buffer, when the service holds it.
  void LetGoOfMetaBuffer();
  // Code 20 for it, when the service does not hold it yet.
  void HaveServiceHoldMetaBuffer();
  CComPtr<IQRNModuleFramework> m_pPipelineJob;       // the pipeline job's framework face, or null
  CLSID m_clsidService = CLSID_NULL;                 // the class parsed from the last code 14
  CComAutoCriticalSection m_csOpen;                  // makes concurrent first opens create one service
  std::wstring m_strModel = L"FV2650";               // ScannerModel of <HALIDList>
  std::wstring m_strID[QRNHAL_SERVICE_CLASS_COUNT];  // braced class texts of the ten service classes
  std::wstring m_strOwnFileName = L"FV2650IP.dll";   // this library, as the Parts name it
  std::wstring m_strPluginFileName = L"FV2650CFG.dll";  // the configuration plug-in beside it
};
