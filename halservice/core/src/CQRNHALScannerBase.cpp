// The scanner object's life: driver binding, lock and unlock, session
// events, destruction.
#include "halcore/CQRNHALScanner.h"

#include "api/LLDTypes.h"
#include "hal/QRNHAL.h"
#include "log/CallTrace.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/process.h"
#include "platform/rpc.h"
#include "platform/sync.h"
#include "xmlstore/MSXML6StoreSTL.h"

CQRNHALScannerBase::CQRNHALScannerBase(IHALScannerParent* pParent, const std::wstring& strDeviceName,
                                       const std::wstring& strDriverFileName,
                                       const std::wstring& strFirmwareUpdater, bool bServiceMode)
    : CLogClient(L"CQRNHALScannerBase Interface"),
      m_pParent(pParent),
      m_strDeviceName(strDeviceName),
      m_strDriverFileName(strDriverFileName),
      m_strFirmwareUpdater(strFirmwareUpdater),
      m_bServiceMode(false) {
  ::CoFreeUnusedLibraries();
  CCallTrace trace(this, L"CQRNHALScannerBase");

  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Attempting to load LLD named %s", m_strDriverFileName.c_str());
  // A load failure is only logged; the object then has no driver and every driver call returns
  // FALSE.
  m_hDriver = ::LoadLibraryW(m_strDriverFileName.c_str());
  if (!m_hDriver) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"Failed to Load LLD Name: %s, GetLastError=0x%08X", m_strDriverFileName.c_str(),
                   ::GetLastError());
  } else {
    m_pfnControl = reinterpret_cast<LLDControlProc>(::GetProcAddress(m_hDriver, "Control"));
    if (!m_pfnControl && LogOn(LOG_ERROR))
      _LogFmtError(L"Failed to import Control function, GetLastError=0x%08X", ::GetLastError());
    m_pfnRead = reinterpret_cast<LLDReadProc>(::GetProcAddress(m_hDriver, "Read"));
    if (!m_pfnRead && LogOn(LOG_ERROR))
      _LogFmtError(L"Failed to import Read function, GetLastError=0x%08X", ::GetLastError());
    // Both exports are required: if either is missing, the library is freed and both pointers stay
    // null.
    if (!m_pfnControl || !m_pfnRead) {
      m_pfnControl = nullptr;
      m_pfnRead = nullptr;
      ::FreeLibrary(m_hDriver);
      m_hDriver = nullptr;
    }
  }
  m_bServiceMode = bServiceMode;
  // m_pResultStore is used without a null check by ResultErrorCode and the XML readers of the
  // dispatcher, so it must exist from here on.
  m_pResultStore = std::make_unique<MSXML6StoreSTL>();
  m_pMetaStore = std::make_unique<MSXML6StoreSTL>();
}

CQRNHALScannerBase::~CQRNHALScannerBase() {
  CCallTrace trace(this, L"CQRNHALScannerBase::~CQRNHALScannerBase");
  // The button thread goes first: it calls into the driver, and the driver is unloaded below.
  StopButtonThread();
  // Kept rasters are dropped before any mapping is closed, in the same order ReleaseVBuffer keeps.
  DropKeptRasters();
  // Mappings a client never released are closed here; a null entry is only logged.
  for (auto& [name, handle] : m_VBuffers) {
    if (LogOn(LOG_INFO)) _LogFmtInfo(L"Closing orphaned MMFile: %s", name.c_str());
    if (handle) ::CloseHandle(handle);
  }
  m_VBuffers.clear();
  ReleaseRasterBlocks();
  m_pResultStore.reset();
  m_pMetaStore.reset();

  // Gives the lock back and closes the device, as code 15 does.
  CloseScanner();
  // CloseScanner above still calls the driver, so the pointers and the library go only after it.
  m_pfnControl = nullptr;
  m_pfnRead = nullptr;
  if (m_hDriver) ::FreeLibrary(m_hDriver);
  m_hDriver = nullptr;
  // The owner process handle that RecordOwner opened is closed last.
  if (m_hOwnerProcess) ::CloseHandle(m_hOwnerProcess);
}

// The driver refuses a second call on a busy handle: a session event from
// the control handler's thread waits here for the call in progress instead.
BOOL CQRNHALScannerBase::CallDriver(PVOID hDevice, DWORD dwCode, LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn,
                                    SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstOutSize, CComBSTR& result) {
  // Emptied first, so a caller reading result sees only this call's text, even when no driver is
  // bound.
  result.Empty();
  if (!m_pfnControl) return FALSE;
  // Windows critical sections let the owning thread enter again, so callers already holding
  // m_csObjectLock, such as raw_LockScanner and SessionStateChanged, can call this.
  CComCritSecLock lock(m_csObjectLock);
  return m_pfnControl(hDevice, dwCode, strXMLIn, pstrOut, pIn, stSizeIn, pOut, pstOutSize, &result);
}

BOOL CQRNHALScannerBase::ReadDriver(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                                    DWORD* pdwBoundary) {
  // Reads from the scanner's own device handle, under the same lock as CallDriver.
  if (!m_pfnRead) return FALSE;
  CComCritSecLock lock(m_csObjectLock);
  return m_pfnRead(m_hDevice, pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
}

void CQRNHALScannerBase::RecordOwner(DWORD pid) {
  fvp::rpc::CallPeer peer{};
  // The RPC caller's process may differ from the one named; this only warns, and the named pid is
  // what gets recorded.
  if (fvp::rpc::CurrentCallPeer(&peer) && peer.processId != pid && LogOn(LOG_WARNING))
    _LogFmtWarn(L"Client process %u names process %u as the owner", peer.processId, pid);
  // The same pid whose process still runs keeps the handle already open, with no new OpenProcess.
  if (pid == m_dwOwnerProcess && m_hOwnerProcess && ::WaitForSingleObject(m_hOwnerProcess, 0) == WAIT_TIMEOUT)
    return;  // the same process, still there
  if (m_hOwnerProcess) ::CloseHandle(m_hOwnerProcess);
  m_dwOwnerProcess = pid;
  // A pid of 0 records no owner; a failed OpenProcess leaves a null handle, which IsLockOwnerAlive
  // reports as not alive.
  m_hOwnerProcess = pid ? ::OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr;
}

bool CQRNHALScannerBase::IsLockOwnerAlive() {
  // No recorded owner counts as alive. Example: owner 1234 exits, the wait returns WAIT_OBJECT_0,
  // and the result is false.
  if (m_dwOwnerProcess == 0) return true;
  return m_hOwnerProcess && ::WaitForSingleObject(m_hOwnerProcess, 0) == WAIT_TIMEOUT;
}

LONG CQRNHALScannerBase::ResultErrorCode(BSTR strResult) {
  // Missing text, a document that does not parse, one without a root, or one without ErrorCode all
  // yield 1.
  if (!strResult || !m_pResultStore->ParseXML(strResult) || !m_pResultStore->SeekRootNode()) return 1;
  return m_pResultStore->GetInt(L"/Result/ErrorCode", 1);
}

HRESULT CQRNHALScannerBase::raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
  HRESULT hr = E_INVALIDARG;
  CCallTrace trace(this, L"CQRNHALScannerBase::raw_LockScanner", &hr,
                   L"LONG lPID = 0x%08X, LONG* lpStatus = 0x%08X, DWORD dwTimeout = %d", lPID,
                   static_cast<DWORD>(reinterpret_cast<UINT_PTR>(lpStatus)), dwTimeout);
  if (lpStatus) trace.Output(L"*lpStatus = 0x%08X", lpStatus, TRACE_LONG);
  // A zero process id or a null status pointer returns E_INVALIDARG before any lock is taken.
  if (lPID == 0 || !lpStatus) return hr;

  {
    CComCritSecLock lock(m_csObjectLock);
    hr = E_FAIL;
    *lpStatus = 0;
    if (m_pfnControl) {
      // Already locked: no driver call is made, and the caller's pid replaces or refreshes the
      // recorded owner.
      if (m_bLocked) {
        hr = S_OK;
        RecordOwner(static_cast<DWORD>(lPID));
      } else {
        CComBSTR result;
        // The caller's timeout goes to the driver by address, and m_bLocked takes the driver's
        // answer.
        m_bLocked = CallDriver(m_hDevice, ccLockScanner, nullptr, nullptr, &dwTimeout, sizeof dwTimeout,
                               nullptr, nullptr, result);
        if (m_bLocked) {
          hr = S_OK;
          RecordOwner(static_cast<DWORD>(lPID));
        } else if (ResultErrorCode(result) == errScannerInUse) {
          hr = QRNHAL_S_SCANNER_BUSY;
        }
      }
    }
  }
  // *lpStatus was set to 0 above and never changed, so this always logs 0.
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"LockScanner Exit. lpStatus = [0x%08X]", *lpStatus);
  return hr;
}

HRESULT CQRNHALScannerBase::raw_UnlockScanner(LONG* lpStatus) {
  HRESULT hr = E_INVALIDARG;
  CCallTrace trace(this, L"CQRNHALScannerBase::raw_UnlockScanner", &hr, L"LONG* lpStatus = 0x%08X",
                   static_cast<DWORD>(reinterpret_cast<UINT_PTR>(lpStatus)));
  trace.Output(L"hr = 0x%08X", &hr, TRACE_HRESULT);
  if (!lpStatus) return hr;

  CComCritSecLock lock(m_csObjectLock);
  hr = E_FAIL;
  *lpStatus = 0;
  {
    // A session's views end with its lock.
    std::lock_guard lock(m_keptLock);
    // m_keptLock is taken here while m_csObjectLock is held.
    DropKeptRasters();
  }
  if (m_pfnControl) {
    if (m_bLocked) {
      CComBSTR result;
      hr = CallDriver(m_hDevice, ccUnlockScanner, nullptr, nullptr, nullptr, 0, nullptr, nullptr, result) ? S_OK
                                                                                                       : E_FAIL;
      // Cleared even when the driver call fails, so a failed unlock is reported once and not tried
      // again.
      m_bLocked = FALSE;
    } else {
      // Unlocking a scanner that is not locked succeeds; without a driver the result stays E_FAIL.
      hr = S_OK;
    }
  }
  return hr;
}

HRESULT CQRNHALScannerBase::SessionStateChanged(DWORD dwEventType) {
  HRESULT hr = S_OK;
  CCallTrace trace(this, L"CQRNHALScannerBase::SessionStateChanged", &hr, L"dwEventType = 0x%X", dwEventType);
  // In service mode the event only starts or stops the button thread; nothing is sent to the
  // driver.
  if (m_bServiceMode) {
    // Firmware-update and calibration hooks are asked on arrival; both
    // answer false for this model.
    if ((dwEventType == 0x8000 || dwEventType == 1) && (IsFirmwareUpdateNeeded() || IsCalibrationNeeded())) return hr;
    // Type 0x8000 starts the thread, 0x8004 and 0 stop it, and every other type changes nothing.
    if (dwEventType == 0x8000) StartButtonThread();
    if (dwEventType == 0x8004 || dwEventType == 0) StopButtonThread();
    return hr;
  }
  if (!m_pfnControl) return hr;
  CComCritSecLock lock(m_csObjectLock);
  // Without an open device the event is not forwarded, and S_OK is returned.
  if (m_hDevice) {
    CComBSTR result;
    if (!CallDriver(m_hDevice, ccSessionStateChanged, nullptr, nullptr, &dwEventType, sizeof dwEventType, nullptr,
                    nullptr, result)) {
      // A driver failure returns QRNHAL_S_LLD_FAILED and logs the driver's result text.
      hr = QRNHAL_S_LLD_FAILED;
      if (LogOn(LOG_ERROR))
        _LogFmtError(L"ccSessionStateChanged Failed: \"%s\"", result.m_str ? result.m_str : L"NULL");
    }
  }
  return hr;
}

// The thread runs this class's ButtonThread: it ends before this part does.
CQRNHALScanner::~CQRNHALScanner() {
  StopButtonThread();
  // This runs after the thread is gone, so no SetEvent can overlap the close; handles the thread
  // already closed are null here.
  CloseDuplexEvents();
}

void CQRNHALScanner::CloseDuplexEvents() {
  if (m_hDuplexShort) ::CloseHandle(m_hDuplexShort);
  if (m_hDuplexLong) ::CloseHandle(m_hDuplexLong);
  // Nulled so that a second call, as in the destructor after the thread's own call, does nothing.
  m_hDuplexShort = m_hDuplexLong = nullptr;
}
