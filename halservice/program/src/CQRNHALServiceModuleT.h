// The service layer of the HAL service program: the instance identity the
// scanners are made with, the list of every client object's scanner, the
// set of scanners whose clients switched button polling off, and the
// service's own poll scanner, whose parent it is.
//
// Contract:
// - Lock A guards the scanner list, lock B the poll-disabled set; whenever
//   both are held, A is taken first. Both are recursive.
// - PurgeDeadClients releases the scanner of every client whose recorded
//   process has ended (or could not be opened); a process id of 0 is alive.
//   Every scanner the dead process had switched polling off for is
//   switched on again first. Scanners are destroyed only on the message
//   loop's thread and never while a scanner call runs there: asked from
//   another thread (the button thread) or during a call, the check is
//   posted to the loop, which runs it between calls (one request pending
//   at a time).
// - DisableButtonPoll keeps the first process id of a scanner and records
//   only a scanner of the list (its client object ran the dead-client check
//   before the call); the poll scanner polls only while the set is empty.
// - NotifyAllLLDs hands an event to the poll scanner, then to every
//   scanner of the list in list order. Lock P guards the poll scanner
//   pointer (and the device-present event) between the control handler's
//   thread and the service thread that makes and ends them.
// - Locks: A before B; P is never held together with A or B.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "halcore/CQRNHALScanner.h"
#include "halcore/HALScannerObject.h"
#include "halcore/IHALScannerParent.h"
#include "log/CallTrace.h"
#include "log/LogClient.h"
#include "platform/atlbase.h"
#include "platform/message.h"
#include "platform/services.h"
#include "platform/sync.h"

template <class TScanner>
class CQRNHALServiceModuleT : public IHALScannerParent, public CLogClient, public IHALScannerModule {
 public:
  CQRNHALServiceModuleT() : CLogClient(L"HAL Service Module") {
    CCallTrace trace(this, L"CQRNHALServiceModuleT::CTOR");
  }
  ~CQRNHALServiceModuleT() override { CCallTrace trace(this, L"CQRNHALServiceModuleT::~CTOR"); }

  // ---- IHALScannerParent of the poll scanner
  void ReleaseScanner() override {}

  void PurgeDeadClients() override {
    if (GetCurrentThreadId() != m_dwMessageLoopThread || m_nScannerCalls > 0) {
      RequestPurge();
      return;
    }
    CComCritSecLock scanners(m_csScanners);
    for (std::size_t i = 0; i < m_Scanners.size();) {
      TScanner* scanner = m_Scanners[i];
      if (scanner->IsLockOwnerAlive()) {
        ++i;
        continue;
      }
      const DWORD pid = scanner->GetLockOwnerProcessId();
      if (LogOn(LOG_INFO)) _LogFmtInfo(L"Releasing the scanner of dead client process %u", pid);
      {
        CComCritSecLock pollDisabled(m_csPollDisabled);
        for (;;) {
          auto owned = std::find_if(m_PollDisabledOwners.begin(), m_PollDisabledOwners.end(),
                                    [pid](const auto& entry) { return entry.second == pid; });
          if (owned == m_PollDisabledOwners.end()) break;
          EnableButtonPoll(owned->first);
        }
      }
      scanner->GetParent()->ReleaseScanner();  // removes it from the list
      i = 0;
    }
  }

  void DisableButtonPoll(CQRNHALScanner* pScanner, DWORD dwProcessId) override {
    CComCritSecLock scanners(m_csScanners);
    const bool listed = std::find(m_Scanners.begin(), m_Scanners.end(), pScanner) != m_Scanners.end();
    CComCritSecLock pollDisabled(m_csPollDisabled);
    if (listed && std::find(m_PollDisabled.begin(), m_PollDisabled.end(), pScanner) == m_PollDisabled.end()) {
      m_PollDisabled.push_back(pScanner);
      m_PollDisabledOwners[pScanner] = dwProcessId;
      if (m_pPollScanner) m_pPollScanner->SetButtonPollAllowed(m_PollDisabled.empty());
    }
  }

  void EnableButtonPoll(CQRNHALScanner* pScanner) override {
    CComCritSecLock pollDisabled(m_csPollDisabled);
    auto it = std::find(m_PollDisabled.begin(), m_PollDisabled.end(), pScanner);
    if (it != m_PollDisabled.end()) {
      m_PollDisabledOwners.erase(pScanner);
      m_PollDisabled.erase(it);
    }
    if (m_pPollScanner) m_pPollScanner->SetButtonPollAllowed(m_PollDisabled.empty());
  }

  virtual void NotifyAllLLDs(DWORD dwEventType) {
    CCallTrace trace(this, L"CQRNHALServiceModuleT::NotifyAllLLDs", L"dwEventType = 0x%X", dwEventType);
    {
      CComCritSecLock pollScanner(m_csPollScanner);
      if (m_pPollScanner) m_pPollScanner->SessionStateChanged(dwEventType);
    }
    CComCritSecLock scanners(m_csScanners);
    for (TScanner* scanner : m_Scanners) scanner->SessionStateChanged(dwEventType);
  }

  // ---- IHALScannerModule of the client objects
  const std::wstring& GetSymbolicName() override { return m_strSymbolicName; }
  const std::wstring& GetFirmwareUpdater() override { return m_strFirmwareUpdater; }
  void AddScanner(CQRNHALScanner* pScanner) override {
    CComCritSecLock scanners(m_csScanners);
    m_Scanners.push_back(static_cast<TScanner*>(pScanner));
  }
  void RemoveScanner(CQRNHALScanner* pScanner) override {
    CComCritSecLock scanners(m_csScanners);
    auto it = std::find(m_Scanners.begin(), m_Scanners.end(), pScanner);
    if (it != m_Scanners.end()) m_Scanners.erase(it);
    EnableButtonPoll(pScanner);
  }
  void BeginScannerCall() override { ++m_nScannerCalls; }
  void EndScannerCall() override { --m_nScannerCalls; }
  bool IsStopping() override { return m_bStopping.load(); }

 protected:
  // The loop runs the dead-client check as soon as it is between calls.
  void RequestPurge() {
    if (m_bPurgeRequested.exchange(true)) return;
    const bool posted = m_dwMessageLoopThread && fvp::PostCallback(
                                                     m_dwMessageLoopThread,
                                                     [this] {
                                                       m_bPurgeRequested = false;
                                                       PurgeDeadClients();
                                                     },
                                                     fvp::CallbackKind::kSerialized);
    if (!posted) m_bPurgeRequested = false;
  }

  // Ends every client object's scanner (the service is ending): each gives
  // its lock back and closes its device. On the loop's thread, after the loop.
  void ReleaseAllScanners() {
    CComCritSecLock scanners(m_csScanners);
    while (!m_Scanners.empty()) m_Scanners.front()->GetParent()->ReleaseScanner();
  }

  std::vector<TScanner*> m_Scanners;                      // every client object's scanner, in creation order
  CComAutoCriticalSection m_csScanners;                   // lock A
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
  std::atomic<DWORD> m_dwMessageLoopThread{0};            // the thread of RunMessageLoop
  HANDLE m_hDevicePresent = nullptr;                      // Global\QRN_<device ids>_ON
  std::vector<CQRNHALScanner*> m_PollDisabled;            // scanners whose clients stopped polling
  std::map<CQRNHALScanner*, DWORD> m_PollDisabledOwners;  // ... and the process each gave
  CComAutoCriticalSection m_csPollDisabled;               // lock B
  TScanner* m_pPollScanner = nullptr;                     // the service's own scanner
  CComAutoCriticalSection m_csPollScanner;                // lock P: the poll scanner and the present event
  int m_nScannerCalls = 0;                                // scanner calls running on the loop's thread
  std::atomic<bool> m_bPurgeRequested{false};             // a check is posted to the loop
  std::atomic<bool> m_bStopping{false};                   // a stop or shutdown control came
};
