// The HAL scanner object: the work behind one client's IQRNHAL (and behind
// the service's own poll scanner) over the low-level driver.
//
// Contract:
// - The constructor binds the driver itself: LoadLibraryW of the plain file
//   name (the DLL search path applies) and "Control"/"Read" by name. When
//   either export is missing the library is freed again and the object
//   works without a driver: LockScanner and every driver code answer
//   E_FAIL, Read answers QRNHAL_E_NOT_LOCKED.
// - raw_LockScanner/raw_UnlockScanner/raw_Control/raw_Read are IQRNHAL's
//   operations with its result codes; no exception leaves them. A refused
//   driver request is the success-class QRNHAL_S_LLD_FAILED (12), or
//   QRNHAL_S_SCANNER_BUSY (170) where the device is in use; the driver's
//   result document goes to the log only.
// - The object holds at most one driver device handle and knows whether it
//   holds the device lock. The destructor gives back the lock, closes the
//   device, closes every mapping code 20 left open, releases the manager of
//   code 16 and frees the driver library.
// - The owner is the client process LockScanner or code 35 names, recorded
//   with a handle on that process: a pid a new process reuses still reads
//   as the owner's death (IsLockOwnerAlive). A pid that is not the calling
//   client's own is logged.
// - A second code 14 while the device is open answers S_OK and keeps the
//   handle (and its lock): an in-process HAL shares one object among its
//   front ends.
// - Threads: the raw_* operations run on one thread (the apartment's).
//   SessionStateChanged is also called from the service control handler's
//   thread. Every driver call of an object runs under its object lock, so a
//   session event waits for the driver call in progress (never for a whole
//   Read) and is neither refused as busy nor breaks the call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hal/MetaBlock.h"
#include "halcore/IHALScannerParent.h"
#include "log/LogClient.h"
#include "platform/atl.h"
#include "platform/atlbase.h"
#include "platform/bstr.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "platform/variant.h"

class MSXML6StoreSTL;
struct IRasterBlockManager;
struct IRasterBlockDescriptor;

// The driver's two exports.
using LLDControlProc = BOOL (*)(PVOID pvDevHandle, DWORD dwControlCode, LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn,
                                SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstOutBuffSize, BSTR* pstrResult);
using LLDReadProc = BOOL (*)(PVOID pvDevHandle, PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                             DWORD* pdwBoundary);

// The abstract scanner: the operations the service module and the client
// objects call.
class IQRNHALScannerBase {
 public:
  virtual HRESULT raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) = 0;
  virtual HRESULT raw_UnlockScanner(LONG* lpStatus) = 0;
  virtual HRESULT raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) = 0;
  virtual HRESULT raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) = 0;
  virtual HRESULT SessionStateChanged(DWORD dwEventType) = 0;
  virtual DWORD ButtonThread() = 0;
  virtual bool IsFirmwareUpdateNeeded() = 0;
  virtual DWORD GetLockOwnerProcessId() = 0;
  virtual IHALScannerParent* GetParent() = 0;
  virtual bool IsCalibrationNeeded() = 0;
  virtual void SetButtonPollAllowed(bool bAllowed) = 0;

 protected:
  ~IQRNHALScannerBase() = default;
};

class CQRNHALScannerBase : public IQRNHALScannerBase, public CLogClient {
 public:
  CQRNHALScannerBase(IHALScannerParent* pParent, const std::wstring& strDeviceName,
                     const std::wstring& strDriverFileName, const std::wstring& strFirmwareUpdater,
                     bool bServiceMode);
  ~CQRNHALScannerBase() override;
  CQRNHALScannerBase(const CQRNHALScannerBase&) = delete;
  CQRNHALScannerBase& operator=(const CQRNHALScannerBase&) = delete;

  HRESULT raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override;
  HRESULT raw_UnlockScanner(LONG* lpStatus) override;
  HRESULT raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) override;
  HRESULT raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override;
  // Client objects hand the event to the driver (S_OK, or 12 when it
  // refused). The poll scanner starts its button thread on device arrival
  // (0x8000) and stops it on removal (0x8004) and service stop (0).
  HRESULT SessionStateChanged(DWORD dwEventType) override;
  // The poll scanner's button thread: starts it once (nothing without a
  // driver) and waits, pumping messages, until it polls; stops it and
  // waits until it has ended.
  virtual void StartButtonThread();
  virtual void StopButtonThread();
  bool IsButtonThreadRunning() const { return m_hButtonThread != nullptr; }
  DWORD ButtonThread() override { return 0; }
  bool IsFirmwareUpdateNeeded() override { return false; }
  DWORD GetLockOwnerProcessId() override { return m_dwOwnerProcess; }
  // No owner (0), or the process recorded as owner has not ended.
  bool IsLockOwnerAlive();
  IHALScannerParent* GetParent() override { return m_pParent; }
  bool IsCalibrationNeeded() override { return false; }
  void SetButtonPollAllowed(bool bAllowed) override { m_bButtonPollAllowed = bAllowed; }

  // State a test or the service module may look at.
  bool HasDriver() const { return m_pfnControl != nullptr; }
  bool IsConnected() const { return m_bConnected != FALSE; }
  bool IsLocked() const { return m_bLocked != FALSE; }
  bool IsButtonPollAllowed() const { return m_bButtonPollAllowed; }

 protected:
  // One driver Control call; the result document (possibly null) is handed
  // to the caller, who owns it.
  BOOL CallDriver(PVOID hDevice, DWORD dwCode, LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn,
                  PVOID pOut, SIZE_T* pstOutSize, CComBSTR& result);
  // One driver Read call, under the object lock.
  BOOL ReadDriver(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary);
  // "/Result/ErrorCode" of a result document (1 when missing or unparsable).
  LONG ResultErrorCode(BSTR strResult);
  // Makes `pid` the owner, with a handle on the process it names now.
  void RecordOwner(DWORD pid);

  IHALScannerParent* m_pParent;       // the owner called back
  DWORD m_dwOwnerProcess = 0;         // client process that owns the object
  HANDLE m_hOwnerProcess = nullptr;   // ... as it was when recorded; null when it could not be opened
  BOOL m_bLocked = FALSE;             // the driver lock is held by m_hDevice
  bool m_bButtonPollAllowed = true;   // read by the button thread without a lock
  CComAutoCriticalSection m_csObjectLock;     // every driver call, lock and unlock, session events
  std::map<std::wstring, HANDLE> m_VBuffers;  // mappings opened by code 20, by name
  // The views of a buffer of m_VBuffers, kept from the first Read into it
  // until unlock, close, its code 21 or the object's end (ReadPath.cpp).
  struct KeptRaster;
  std::map<std::wstring, std::shared_ptr<KeptRaster>> m_keptRasters;
  std::mutex m_keptLock;  // m_VBuffers and m_keptRasters
  HMODULE m_hDriver = nullptr;        // the bound driver library
  LLDControlProc m_pfnControl = nullptr;
  LLDReadProc m_pfnRead = nullptr;
  BOOL m_bConnected = FALSE;          // the device is open
  PVOID m_hDevice = nullptr;          // the driver's handle of the open device
  std::wstring m_strDeviceName;       // the instance's SymbolicName
  std::wstring m_strDriverFileName;   // plain name of the driver library
  std::wstring m_strFirmwareUpdater;  // kept for the firmware-update hook
  bool m_bServiceMode;                // true only for the poll scanner
  bool m_bConnectFlag = false;        // nothing sets it in this system
  HANDLE m_hButtonThread = nullptr;   // the poll scanner's button thread
  HANDLE m_hStopEvent = nullptr;      // set: the button thread ends
  HANDLE m_hStartedEvent = nullptr;   // set by the thread when it polls, and when it ends
  bool m_bThreadRunning = false;      // the thread got as far as polling
  std::unique_ptr<MSXML6StoreSTL> m_pMetaStore;    // the <Operation> document of Read
  std::unique_ptr<MSXML6StoreSTL> m_pResultStore;  // parses result and metadata documents
  IRasterBlockManager* m_pRasterBlocks = nullptr;      // the manager of code 16

 private:
  HRESULT OpenScanner();
  HRESULT CloseScanner();
  HRESULT AllocateRasterBlocks(BSTR strXMLIn, BSTR* strXMLOut);
  HRESULT AllocateVBuffer(BSTR strXMLIn);
  HRESULT ReleaseVBuffer(BSTR strXMLIn);
  void ReleaseRasterBlocks();
  // Fills a new descriptor from the metadata document in the result store.
  bool CopyMetaToRasterBlock(MSXML6StoreSTL* pStore, IRasterBlockDescriptor* pDescriptor);
  // Appends the result store's document under <Operation> (the context
  // stays on <Operation>).
  void AppendToOperation();
  // raw_Read's phases (ReadPath.cpp): the buffers and the block manager,
  // the loop over the raster blocks with one driver read a step, the
  // background data fetched with the first lines of an image, and the
  // metadata block written at the end.
  struct ReadCall;
  enum class ReadStep { kMoreInBlock, kBlockDone, kStop };
  HRESULT SetUpRead(BSTR strMMRasterName, BSTR strMMMetaData, ReadCall& call);
  HRESULT ReadBlocks(ReadCall& call);
  ReadStep ReadIntoBlock(ReadCall& call, ULONGLONG& spaceLeft, bool firstOfBlock, HRESULT& hr);
  HRESULT DescribeRead(ReadCall& call, bool firstOfBlock);
  bool FetchBackground(ReadCall& call);
  void RecordRefusal(ReadCall& call, BSTR document);
  HRESULT WriteMetaBlock(ReadCall& call, HRESULT hr);
  // The kept buffer and manager of a name code 20 registered, made at the
  // first use; null for any other name, or where views cannot be kept.
  std::shared_ptr<KeptRaster> KeptRasterFor(BSTR name);
  // Lets go of the kept views of `name`, or of every buffer (called with
  // m_keptLock held).
  void DropKeptRasters(const std::wstring* name = nullptr);
  HRESULT DriverCode(DWORD code, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  void UnbindDriver();
  static DWORD WINAPI ButtonThreadEntry(LPVOID pScanner);
};

// The class that is instantiated, for the client objects and the poll
// scanner: adds the two button events (null until a button thread makes
// them).
class CQRNHALScanner : public CQRNHALScannerBase {
 public:
  using CQRNHALScannerBase::CQRNHALScannerBase;
  ~CQRNHALScanner() override;

  // Closes the button events when open.
  void CloseDuplexEvents();

  // The instance's FriendlyName, the stem of the button events'
  // names "Global\<FriendlyName> DuplexShort" and "... DuplexLong".
  // The loop thread may set it while a button thread starts.
  void SetFriendlyName(const std::wstring& name) {
    std::lock_guard<std::mutex> hold(m_nameLock);
    m_strFriendlyName = name;
  }
  // How long the button thread waits before it first polls (2000 ms).
  void SetButtonStartDelay(DWORD ms) { m_dwStartDelay = ms; }

  // Polls the button every 250 ms with a handle of its own and sets
  // DuplexShort (state 1) or DuplexLong (any other non-zero state).
  DWORD ButtonThread() override;

 protected:
  void CreateDuplexEvents();

  HANDLE m_hDuplexShort = nullptr;
  HANDLE m_hDuplexLong = nullptr;
  std::mutex m_nameLock;  // guards m_strFriendlyName
  std::wstring m_strFriendlyName;
  DWORD m_dwStartDelay = 2000;
};
