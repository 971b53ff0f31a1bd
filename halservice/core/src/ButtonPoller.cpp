// The poll scanner's button thread: one lock, poll and unlock round every
// 250 ms on a device handle of its own, presses signalled through two
// named events the button application watches.
#include "api/LLDTypes.h"
#include "hal/ButtonEvents.h"
#include "halcore/CQRNHALScanner.h"
#include "log/Utils.h"
#include "platform/com.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

// The driver's ccPollButton reads the button this path selects; the thread passes it on every poll
// round.
const wchar_t kButtonItem[] = L"/Scanner/Buttons/List/Item[@ID=\"Button3\"]";
// Milliseconds the thread waits on the stop event between rounds, so a stop request is seen within
// one interval plus the driver calls already under way.
constexpr DWORD kPollInterval = 250;
// StartButtonThread waits this long for the thread's first signal, which comes only after the
// thread's start delay, so a start delay of 60 s or more makes every start fail.
constexpr DWORD kStartTimeout = 60000;

// Any local user may open the events: the button application runs in the
// user's session, the service does not.
HANDLE CreateButtonEvent(DWORD, BOOL bManualReset, BOOL bInitialState, const std::wstring& name) {
  // The handle is not inheritable; the event type and initial state come from the caller.
  SECURITY_ATTRIBUTES sa{sizeof sa, fvp::AnyLocalUserDescriptor(), FALSE};
  return ::CreateEventW(&sa, bManualReset, bInitialState, name.c_str());
}

}  // namespace

// After this, CallDriver and ReadDriver return FALSE at once and StartButtonThread returns early,
// so a scanner whose thread failed to start is not started again.
void CQRNHALScannerBase::UnbindDriver() {
  if (m_hDriver) ::FreeLibrary(m_hDriver);
  m_hDriver = nullptr;
  m_pfnControl = nullptr;
  m_pfnRead = nullptr;
}

DWORD WINAPI CQRNHALScannerBase::ButtonThreadEntry(LPVOID pScanner) {
  return static_cast<CQRNHALScannerBase*>(pScanner)->ButtonThread();
}

void CQRNHALScannerBase::StartButtonThread() {
  // A thread already running, or no bound driver, ends the call, so a second start does nothing.
  if (m_hButtonThread || !m_pfnControl) return;
  // Both events are unnamed and auto-reset: one wakes the thread's loop to stop, the other tells
  // the starter that setup is done.
  m_hStopEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hStartedEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_hStopEvent || !m_hStartedEvent) {
    if (m_hStopEvent) ::CloseHandle(m_hStopEvent);
    if (m_hStartedEvent) ::CloseHandle(m_hStartedEvent);
    m_hStopEvent = m_hStartedEvent = nullptr;
    return;
  }
  // The thread clears this on entry and sets it again just before it signals, so the check after
  // the wait sees the thread's own value.
  m_bThreadRunning = true;
  m_hButtonThread = ::CreateThread(nullptr, 0, &ButtonThreadEntry, this, 0, nullptr);
  if (!m_hButtonThread) {
    ::CloseHandle(m_hStopEvent);
    ::CloseHandle(m_hStartedEvent);
    m_hStopEvent = m_hStartedEvent = nullptr;
    // Without a thread the driver is unbound, so every later driver call on this object fails.
    UnbindDriver();
    return;
  }
  // Success needs both the started signal within the timeout and the running flag; a timeout or
  // failed wait stops the thread and unbinds the driver.
  const DWORD wait = WaitWithMessagePump(m_hStartedEvent, kStartTimeout);
  if (wait == WAIT_OBJECT_0 && m_bThreadRunning) return;
  StopButtonThread();
  UnbindDriver();
}

void CQRNHALScannerBase::StopButtonThread() {
  // Nothing was started, or a previous stop already ran: nothing to do.
  if (!m_hButtonThread) return;
  ::SetEvent(m_hStopEvent);
  // The thread looks at the stop event every 250 ms besides one driver
  // call; it is never killed, since it may hold the device.
  WaitWithMessagePump(m_hButtonThread, INFINITE);
  ::CloseHandle(m_hButtonThread);
  ::CloseHandle(m_hStopEvent);
  ::CloseHandle(m_hStartedEvent);
  // Cleared so a later StartButtonThread can create a new thread.
  m_hButtonThread = m_hStopEvent = m_hStartedEvent = nullptr;
}

void CQRNHALScanner::CreateDuplexEvents() {
  std::wstring name;
  {
    // The name is copied under m_nameLock, and the lock is dropped before the events are created.
    std::lock_guard<std::mutex> hold(m_nameLock);
    name = m_strFriendlyName;
  }
  // Auto-reset and unsignalled at first, so each press releases one waiter; a failed create leaves
  // a null handle, which the loop skips.
  m_hDuplexShort =
      CreateButtonEvent(EVENT_ALL_ACCESS, FALSE, FALSE, hal::ButtonEventName(name, hal::ButtonPress::kShort));
  m_hDuplexLong =
      CreateButtonEvent(EVENT_ALL_ACCESS, FALSE, FALSE, hal::ButtonEventName(name, hal::ButtonPress::kLong));
}

DWORD CQRNHALScanner::ButtonThread() {
  m_bThreadRunning = false;
  // Scanners of clients that have ended are released before the start delay.
  if (m_pParent) m_pParent->PurgeDeadClients();
  ::Sleep(m_dwStartDelay);
  CreateDuplexEvents();
  // Kept so CoUninitialize runs only when this call succeeded.
  const HRESULT coInit = ::CoInitialize(nullptr);
  m_bThreadRunning = true;
  ::SetEvent(m_hStartedEvent);

  PVOID hDevice = nullptr;  // the thread's own; the scanner's handle is not touched
  auto open = [&] {
    CComBSTR result;
    SIZE_T size = sizeof hDevice;
    // The size goes in as the handle's size; on failure the handle is reset, so the next round's
    // lock fails and opens again.
    m_bConnected = CallDriver(nullptr, ccOpenScanner, m_strDeviceName.c_str(), nullptr, nullptr, 0, &hDevice, &size,
                              result);
    if (!m_bConnected) hDevice = nullptr;
  };
  open();
  // Set while polling is switched off, so the first poll after it is switched back on is read but
  // never signalled.
  bool ignoreNext = false;
  while (::WaitForSingleObject(m_hStopEvent, kPollInterval) == WAIT_TIMEOUT) {
    if (!m_bButtonPollAllowed) {
      ignoreNext = true;
      continue;
    }
    CComBSTR result;
    DWORD timeout = 0;
    // A zero timeout is passed each round. A refused lock skips the round: dead clients are
    // purged, which may release a lock they held, and a missing handle is opened again.
    if (!CallDriver(hDevice, ccLockScanner, nullptr, nullptr, &timeout, sizeof timeout, nullptr, nullptr, result)) {
      if (m_pParent) m_pParent->PurgeDeadClients();
      if (!hDevice) open();
      continue;
    }
    DWORD state = 0;
    SIZE_T size = sizeof state;
    const BOOL polled = CallDriver(hDevice, ccPollButton, kButtonItem, nullptr, nullptr, 0, &state, &size, result);
    // The unlock follows every granted lock, whatever the poll returned.
    CallDriver(hDevice, ccUnlockScanner, nullptr, nullptr, nullptr, 0, nullptr, nullptr, result);
    if (polled && !ignoreNext && state != 0) {
      // State 1 signals the short-press event; any other nonzero value, such as 2, signals the
      // long one.
      HANDLE event = state == 1 ? m_hDuplexShort : m_hDuplexLong;
      if (event) ::SetEvent(event);
    }
    ignoreNext = false;
  }
  // Only a handle this thread opened is closed, and m_bConnected is cleared with it.
  if (hDevice) {
    CComBSTR result;
    CallDriver(hDevice, ccCloseScanner, nullptr, nullptr, nullptr, 0, nullptr, nullptr, result);
    m_bConnected = FALSE;
  }
  CloseDuplexEvents();
  ::SetEvent(m_hStartedEvent);
  if (SUCCEEDED(coInit)) ::CoUninitialize();
  return 0;
}
