// The service layer of the HAL service program: the instance identity the
// scanners are made with, the list of every client object's scanner, the
// set of scanners whose clients switched button polling off, and the
// service's own poll scanner, whose parent it is.
//
// Contract:
// - Lock A guards the scanner list, lock B the poll-disabled set; whenever
//   both are held, A is taken first. Both are recursive.
// - PurgeDeadClients releases the scanner of every client whose recorded
//   process has ended (or cannot be opened); a process id of 0 is alive.
//   Every scanner the dead process had switched polling off for is
//   switched on again first.
// - DisableButtonPoll keeps the first process id of a scanner; the poll
//   scanner polls only while the set is empty.
// - NotifyAllLLDs hands an event to the poll scanner, then to every
//   scanner of the list in list order.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "halcore/CQRNHALScanner.h"
#include "halcore/HALScannerObject.h"
#include "halcore/IHALScannerParent.h"
#include "log/FuncTrace.h"
#include "log/LogClient.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sync.h"

template <class TScanner>
class CQRNHALServiceModuleT : public IHALScannerParent, public CLogClient, public IHALScannerModule {
 public:
  CQRNHALServiceModuleT() : CLogClient(L"HAL Service Module") {
    CFuncTraceHolder trace(BeginFuncTrace(this, L"CQRNHALServiceModuleT::CTOR"));
    InitializeCriticalSection(&m_csScanners);
    InitializeCriticalSection(&m_csPollDisabled);
  }
  ~CQRNHALServiceModuleT() override {
    CFuncTraceHolder trace(BeginFuncTrace(this, L"CQRNHALServiceModuleT::~CTOR"));
    DeleteCriticalSection(&m_csPollDisabled);
    DeleteCriticalSection(&m_csScanners);
  }

  // ---- IHALScannerParent of the poll scanner
  void ReleaseScanner() override {}

  void PurgeDeadClients() override {
    EnterCriticalSection(&m_csScanners);
    for (std::size_t i = 0; i < m_Scanners.size();) {
      TScanner* scanner = m_Scanners[i];
      const DWORD pid = scanner->GetLockOwnerProcessId();
      if (pid == 0 || IsProcessAlive(pid)) {
        ++i;
        continue;
      }
      EnterCriticalSection(&m_csPollDisabled);
      for (;;) {
        auto owned = std::find_if(m_PollDisabledOwners.begin(), m_PollDisabledOwners.end(),
                                  [pid](const auto& entry) { return entry.second == pid; });
        if (owned == m_PollDisabledOwners.end()) break;
        EnableButtonPoll(owned->first);
      }
      LeaveCriticalSection(&m_csPollDisabled);
      scanner->GetParent()->ReleaseScanner();  // removes it from the list
      i = 0;
    }
    LeaveCriticalSection(&m_csScanners);
  }

  void DisableButtonPoll(CQRNHALScanner* pScanner, DWORD dwProcessId) override {
    PurgeDeadClients();
    EnterCriticalSection(&m_csPollDisabled);
    if (std::find(m_PollDisabled.begin(), m_PollDisabled.end(), pScanner) == m_PollDisabled.end()) {
      m_PollDisabled.push_back(pScanner);
      m_PollDisabledOwners[pScanner] = dwProcessId;
      if (m_pPollScanner) m_pPollScanner->SetButtonPollAllowed(m_PollDisabled.empty());
    }
    LeaveCriticalSection(&m_csPollDisabled);
  }

  void EnableButtonPoll(CQRNHALScanner* pScanner) override {
    EnterCriticalSection(&m_csPollDisabled);
    auto it = std::find(m_PollDisabled.begin(), m_PollDisabled.end(), pScanner);
    if (it != m_PollDisabled.end()) {
      m_PollDisabledOwners.erase(pScanner);
      m_PollDisabled.erase(it);
    }
    if (m_pPollScanner) m_pPollScanner->SetButtonPollAllowed(m_PollDisabled.empty());
    LeaveCriticalSection(&m_csPollDisabled);
  }

  virtual void NotifyAllLLDs(DWORD dwEventType) {
    CFuncTraceHolder trace(BeginFuncTrace(this, L"CQRNHALServiceModuleT::NotifyAllLLDs"));
    if (trace) trace->LogParams(L"dwEventType = 0x%X", dwEventType);
    if (m_pPollScanner) m_pPollScanner->SessionStateChanged(dwEventType);
    EnterCriticalSection(&m_csScanners);
    for (TScanner* scanner : m_Scanners) scanner->SessionStateChanged(dwEventType);
    LeaveCriticalSection(&m_csScanners);
  }

  // ---- IHALScannerModule of the client objects
  const std::wstring& GetSymbolicName() override { return m_strSymbolicName; }
  const std::wstring& GetFirmwareUpdater() override { return m_strFirmwareUpdater; }
  void AddScanner(CQRNHALScanner* pScanner) override {
    EnterCriticalSection(&m_csScanners);
    m_Scanners.push_back(static_cast<TScanner*>(pScanner));
    LeaveCriticalSection(&m_csScanners);
  }
  void RemoveScanner(CQRNHALScanner* pScanner) override {
    EnterCriticalSection(&m_csScanners);
    auto it = std::find(m_Scanners.begin(), m_Scanners.end(), pScanner);
    if (it != m_Scanners.end()) m_Scanners.erase(it);
    EnableButtonPoll(pScanner);
    LeaveCriticalSection(&m_csScanners);
  }

 protected:
  // Alive: it can be opened and has not ended.
  static bool IsProcessAlive(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return false;
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
  }

  std::vector<TScanner*> m_Scanners;                      // every client object's scanner, in creation order
  CRITICAL_SECTION m_csScanners;                          // lock A
  LONG m_lInstanceNumber = -1;                            // the digit d
  CLSID m_clsid{};                                        // the selected class
  std::wstring m_strDeviceKeyNumber;                      // nnnn
  std::wstring m_strSymbolicName;                         // the device path, from the device key
  std::wstring m_strModulePath;                           // MODULE
  std::wstring m_strHALName;                              // HAL_NAME, also the service name
  std::wstring m_strAppId;                                // APPID
  std::wstring m_strClsid;                                // HAL_CLSID
  std::wstring m_strInstanceNumber;                       // INSTANCE_NUMBER
  std::wstring m_strTypeLibId;                            // TLB_ID
  std::wstring m_strShortName;                            // SHORT_NAME
  std::wstring m_strCategoryId;                           // QRN_HAL_CATEGORY_ID
  std::wstring m_strDeviceKeyPath;                        // under HKEY_LOCAL_MACHINE
  std::wstring m_strDriverFileName;                       // "FV2650LD.dll"
  std::wstring m_strFirmwareUpdater;                      // FIRMWARE_UPDATER of the device key
  std::wstring m_strFriendlyName;                         // FriendlyName of the device key
  BYTE m_bStiEsc = 0;                                     // written into the device key as STI_ESC
  HDEVNOTIFY m_hDevNotify = nullptr;                      // the device-interface notification
  HANDLE m_hStopEvent = nullptr;                          // ends the message loop
  DWORD m_dwMessageLoopThread = 0;                        // the thread of RunMessageLoop
  HANDLE m_hDevicePresent = nullptr;                      // Global\QRN_<device ids>_ON
  std::vector<CQRNHALScanner*> m_PollDisabled;            // scanners whose clients stopped polling
  std::map<CQRNHALScanner*, DWORD> m_PollDisabledOwners;  // ... and the process each gave
  CRITICAL_SECTION m_csPollDisabled;                      // lock B
  TScanner* m_pPollScanner = nullptr;                     // the service's own scanner
};
