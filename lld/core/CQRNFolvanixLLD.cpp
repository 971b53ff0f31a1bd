// Driver objects: identity, open, lock, status and cancel.
//
// Divisions: device semaphore; open and close; lock and status; power-off
// limits; this model.
#include "core/CQRNFolvanixLLD.h"

#include <cstring>
#include <mutex>

#include "api/DeviceIds.h"
#include "api/LLDError.h"
#include "core/ProcessCache.h"
#include "log/ConfigServices.h"
#include "log/FuncTrace.h"
#include "log/Utils.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "settings/DeviceStoredValues.h"

namespace {

// Used only for the wake command at open; the time-out is lowered right after it.
constexpr DWORD kWakeTimeout = 30000;      // ms: the first command may wake the engine
constexpr DWORD kInquiryTimeout = 2000;    // ms
// Bounds each key-event read while draining at open and at cancel.
constexpr DWORD kKeyDrainTimeout = 10000;  // ms

// The instance part of a device path: after the first "#" behind the first
// "pid_" up to the next "#"; to the end when no "#" follows.
std::wstring InstancePart(const std::wstring& path) {
  // With the path "x#pid_2#ABC#y", "pid_" is found at 2, the next "#" at 7, and the result is the
  // "ABC" that ends at the "#" at 11; with no "pid_" the result is empty and the open fails.
  size_t pid = path.find(L"pid_");
  if (pid == std::wstring::npos) return {};
  size_t start = path.find(L'#', pid);
  // With no "#" after "pid_", the text from "pid_" to the end comes back, "pid_" included.
  if (start == std::wstring::npos) return path.substr(pid);
  ++start;
  size_t end = path.find(L'#', start);
  return path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

}  // namespace

namespace lld {

InquiryCache& ProcessInquiry() {
  // Allocated once and never deleted, so the cache stays usable while static objects are destroyed
  // at process end.
  static auto* cache = new InquiryCache;
  return *cache;
}

void InquiryCache::Store(const BYTE* inquiry) {
  std::lock_guard guard(m_lock);
  // The caller's buffer must hold kInquirySize bytes; the cache is marked valid from then on.
  std::memcpy(m_data, inquiry, kInquirySize);
  m_valid = true;
}

bool InquiryCache::Copy(BYTE* inquiry) const {
  std::lock_guard guard(m_lock);
  // The bytes are copied whether or not a Store has happened; the result says whether they came
  // from one.
  std::memcpy(inquiry, m_data, kInquirySize);
  return m_valid;
}

}  // namespace lld

CQRNFolvanixLLD::CQRNFolvanixLLD(const std::wstring& devicePath) : CQRNBaseLLD(devicePath) {
  SetLogFeature(L"QRN Folvanix LLD");
}

// On an object that is already closed, CloseScanner only answers errWrongSequence and changes
// nothing.
CQRNFolvanixLLD::~CQRNFolvanixLLD() { CloseScanner(); }

std::wstring CQRNFolvanixLLD::GetLastErrorString(LONG error) {
  CFuncTraceHolder trace(BeginFuncTrace(this, L"GetLastErrorString"));
  std::wstring text = lld::DeviceErrorText(error);
  if (trace) trace->SetResultString(&text, L"ErrorCode = 0x%X", static_cast<unsigned>(error));
  return text;
}

// These are the texts GetScannerCfg stores when it initialises with the device held.
std::wstring CQRNFolvanixLLD::GetCachedSerialNumber() { return GetDeviceStoredValues().strSerialNumber; }
std::wstring CQRNFolvanixLLD::GetCachedFirmwareVersion() {
  return GetDeviceStoredValues().strFirmwareVersion;
}

void CQRNFolvanixLLD::SetCommandTimeout(DWORD dwMilliseconds) {
  m_FolvanixScanner.SetTimeout(dwMilliseconds);
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"Timeout set to %d ms", dwMilliseconds);
}

// Decodes the sense data the last command left in the cache.
LLDError CQRNFolvanixLLD::LastDeviceError() {
  return static_cast<LLDError>(m_FolvanixScanner.DecodeSense(m_FolvanixScanner.SenseCache()));
}

LLDError CQRNFolvanixLLD::FailedCommandError() {
  const LLDError err = LastDeviceError();
  return err == errOK ? errDriverCrashed : err;
}

// ---- Device semaphore ----------------------------------------------------------
// The handle is kept only while the count is held or waited for: a holder
// that dies then leaves no handle behind, so the object ends with it and
// the next open starts from a free count.

LLDError CQRNFolvanixLLD::OpenDeviceSemaphore() {
  // A handle that is already open is reused, so the semaphore is opened only once per object.
  if (m_hSemaphore) return errOK;
  const std::wstring instance = InstancePart(m_strDevicePath);
  if (instance.empty()) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"OpenScanner failed because the device path has no instance part");
    return errCannotConnect;
  }
  // The instance part stands in as the serial number until the device reports one.
  if (m_strSerialNumber.empty()) m_strSerialNumber = instance;
  const std::wstring name = m_strSemaphorePrefix + instance;
  const DWORD access = SYNCHRONIZE | SEMAPHORE_MODIFY_STATE;
  // Clears the recorded cause, so a failure below reports only its own cause.
  fvp::SetLastLinuxCause(nullptr, 0);
  HANDLE semaphore = ::OpenSemaphoreW(access, FALSE, name.c_str());
  if (!semaphore) {
    // Initial and maximum count 1; the descriptor lets every local user open it, and the handle
    // can be inherited.
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, fvp::AnyLocalUserDescriptor(), TRUE};
    semaphore = ::CreateSemaphoreW(&attributes, 1, 1, name.c_str());
    // When creation is refused with access denied, a second open with the same rights is tried.
    if (!semaphore && ::GetLastError() == ERROR_ACCESS_DENIED)
      semaphore = ::OpenSemaphoreW(access, FALSE, name.c_str());
  }
  if (!semaphore) {
    const DWORD error = ::GetLastError();
    const char* cause = fvp::LastLinuxCause();
    if (LogOn(LOG_ERROR))
      _LogFmtError(
          L"OpenScanner failed to create named semaphore - %s, GetLastError = 0x%08X, Linux cause: %hs",
          name.c_str(), error, *cause ? cause : "none");
    // Any failure to get a handle answers errOutOfMemory, whatever the system error.
    return errOutOfMemory;
  }
  m_hSemaphore = semaphore;
  return errOK;
}

LLDError CQRNFolvanixLLD::ReserveDeviceSemaphore(DWORD dwMilliseconds) {
  // The count is 1, so waiting again would block against this object's own hold.
  if (m_bSemaphoreHeld) return errOK;
  LLDError err = OpenDeviceSemaphore();
  if (err != errOK) return err;
  fvp::SetLastLinuxCause(nullptr, 0);
  DWORD wait = WaitWithMessagePump(m_hSemaphore, dwMilliseconds);
  if (wait == WAIT_OBJECT_0) {
    m_bSemaphoreHeld = true;
    return errOK;
  }
  // Taken before ReleaseDeviceSemaphore, whose calls could overwrite the last error.
  const DWORD lastError = ::GetLastError();
  // A failed wait also drops the handle, so the object keeps a handle only while it holds or waits
  // for the count.
  ReleaseDeviceSemaphore();
  if (wait == WAIT_TIMEOUT) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"OpenScanner failed to reserve the semaphore because is in use");
    return errScannerInUse;
  }
  const char* cause = fvp::LastLinuxCause();
  if (LogOn(LOG_ERROR))
    _LogFmtError(L"OpenScanner failed to reserve semaphore. GetLastError()=0x%X, Linux cause: %hs", lastError,
                 *cause ? cause : "none");
  return errOutOfMemory;
}

// Gives back a held count, then closes the handle.
void CQRNFolvanixLLD::ReleaseDeviceSemaphore() {
  // Only a held count is given back, so a second release cannot raise the count above 1.
  if (m_bSemaphoreHeld && m_hSemaphore) ::ReleaseSemaphore(m_hSemaphore, 1, nullptr);
  m_bSemaphoreHeld = false;
  if (m_hSemaphore) ::CloseHandle(m_hSemaphore);
  m_hSemaphore = nullptr;
}

// ---- Open and close -------------------------------------------------------------

LLDError CQRNFolvanixLLD::OpenScanner() {
  lld::Call call(this, L"OpenScanner");
  if (m_ulStatus != statusClosed)
    return call.Fail(errWrongSequence, L"OpenScanner failed because scanner is already open");
  if (const LLDError opened = OpenDeviceSemaphore(); opened != errOK) return call.Return(opened);

  const bool initialised = GetDeviceStoredValues().bSettingsInitialised;
  // In a process that has initialised, the count is only tested; otherwise the wait lasts the
  // device time-out (10000 ms for this model).
  LLDError err = ReserveDeviceSemaphore(initialised ? 0 : m_dwDeviceTimeout);
  // In a process that has initialised, another handle holding the device
  // does not stop the open: it goes on from the cache.
  if (err == errScannerInUse && initialised) err = errOK;
  if (err != errOK) {
    ReleaseDeviceSemaphore();
    return call.Return(err);
  }
  // Whether the device may be asked: it decides how the device file opens and whether the
  // configuration comes from the device or from the cache.
  const bool held = m_bSemaphoreHeld;

  // Every failure from here on closes the device file and gives back the semaphore before it
  // answers.
  auto fail = [&](LONG error) {
    if (m_ScannerDevice.IsOpen()) m_ScannerDevice.Close();
    ReleaseDeviceSemaphore();
    return call.Return(error);
  };

  m_ScannerDevice.SetUniqueName(m_strDevicePath);
  if (!m_ScannerDevice.Open(held)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"OpenScanner failed because m_ScannerDevice.Open() failed");
    return fail(errCannotConnect);
  }
  if (!m_FolvanixScanner.SetDevice(&m_ScannerDevice)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"OpenScanner failed because m_FolvanixScanner.SetDevice() failed");
    return fail(errCannotConnect);
  }
  // Only the first initialisation in a process, with the device held, drains stale key events; the
  // plain command time-out (500 ms by default) is set again afterwards.
  if (held && !initialised) {
    SetCommandTimeout(kKeyDrainTimeout);
    DrainKeyEvents();
    SetCommandTimeout(m_dwCommandTimeout);
  }
  LLDError cfg = GetScannerCfg(held);
  if (cfg != errOK) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"OpenScanner failed because GetScannerCfg() failed with error %d", cfg);
    return fail(cfg);
  }
  // The semaphore is held only while initialising; LockScanner takes it again for a session.
  ReleaseDeviceSemaphore();
  m_ulStatus = statusOpen;
  return errOK;
}

void CQRNFolvanixLLD::DrainKeyEvents() {
  // The device decides how many events are pending; a device that keeps
  // reporting more, or stops answering, must not keep the open waiting.
  for (DWORD i = 0; i < kKeyEventDrainLimit; ++i) {
    KeyEvent event = {};
    if (!m_FolvanixScanner.GetKeyEvent(&event)) return;
    if ((event.byRemainAndNumEvents & 0x80) == 0) return;
  }
  if (LogOn(LOG_WARNING)) _LogFmtWarn(L"DrainKeyEvents stopped after %d events", kKeyEventDrainLimit);
}

LLDError CQRNFolvanixLLD::GetScannerCfg(bool bSemaphoreHeld) {
  lld::Call call(this, L"GetScannerCfg", L"bSemaphoreHeld = %d", bSemaphoreHeld ? 1 : 0);

  if (!bSemaphoreHeld) {
    // Without the device, the identity strings come from the cache that an earlier initialisation
    // filled.
    m_strSerialNumber = GetCachedSerialNumber();
    m_strFirmwareVersion = GetCachedFirmwareVersion();
  } else {
    SetCommandTimeout(kWakeTimeout);
    m_FolvanixScanner.Wakup_Sleep(true);  // a sleeping engine wakes; the answer does not matter
    SetCommandTimeout(kInquiryTimeout);

    BYTE inquiry[kInquirySize] = {};
    // A failed inquiry still goes on when the first answer byte is 0x06; otherwise the answer is
    // the sense condition.
    if (!m_FolvanixScanner.Inquiry(inquiry) && inquiry[0] != 0x06)
      return call.Fail(FailedCommandError(),
                       L"GetScannerCfg failed because FolvanixInq.byQualifierDevType=%d", inquiry[0]);
    // Inquiry bytes 32 to 35 give a first firmware text; the version command below replaces it
    // when that command succeeds.
    m_strFirmwareVersion = lld::TextFromDeviceBytes(inquiry + 32, 4);

    std::wstring serial;
    if (!m_FolvanixScanner.GetSN(serial))
      return call.Fail(errDriverCrashed, L"GetScannerCfg failed because GetSN() failed");
    // Device texts reach XML documents: only characters XML can carry.
    m_strSerialNumber = lld::XmlChars(serial);

    SetCommandTimeout(m_dwDeviceTimeout);
    BYTE version[kVersionSize] = {};
    if (m_FolvanixScanner.GetVersion(version))
      m_strFirmwareVersion = lld::TextFromDeviceBytes(version + 4, 4);

    SetCommandTimeout(kInquiryTimeout);
    WORD sleepTime = 0;
    WORD offTime = 0;
    if (!m_FolvanixScanner.GetSleepTime(sleepTime, offTime))
      return call.Fail(errDriverCrashed, L"GetScannerCfg failed because GetSleepTime() failed");

    // This must run before the stored values are read, because it writes the limits that the
    // checks below compare with.
    const bool limits = UpdatePowerOffLimits(inquiry);
    const DeviceStoredValues stored = GetDeviceStoredValues();
    // With power-off disabled, a nonzero off time is set to 0. Otherwise, when limits apply and
    // the off time is below the minimum, the default is sent: with limits 30/4320/240 and an off
    // time of 15, 240 is sent. offTime changes only when the set command succeeds.
    if (IsPowerOffDisabled() && offTime != 0) {
      SetCommandTimeout(m_dwDeviceTimeout);
      if (m_FolvanixScanner.SetSleepTime(sleepTime, 0)) offTime = 0;
    } else if (limits && offTime < stored.wPowerOffMinimum) {
      SetCommandTimeout(m_dwDeviceTimeout);
      if (m_FolvanixScanner.SetSleepTime(sleepTime, stored.wPowerOffDefault))
        offTime = stored.wPowerOffDefault;
    }

    // The texts first: applying the values writes them into the documents.
    UpdateDeviceStoredValues([&](DeviceStoredValues& values) {
      values.strSerialNumber = m_strSerialNumber;
      values.strFirmwareVersion = m_strFirmwareVersion;
    });
    // Kept for later opens in this process that cannot ask the device.
    lld::ProcessInquiry().Store(inquiry);
    if (!ReadCountersAndSupport(sleepTime, offTime)) return call.Return(errDriverCrashed);
  }

  // Both branches end here: the settings model takes the two version texts and is built from the
  // stored values.
  m_Settings.m_strTwainDsVersion = m_strTwainDSVersion;
  m_Settings.m_strDriverVersion = m_strDriverVersion;
  if (!m_Settings.Init()) return call.Fail(errDriverCrashed, L"GetScannerCfg failed because Init() failed");
  return errOK;
}

LLDError CQRNFolvanixLLD::CloseScanner() {
  lld::Call call(this, L"CloseScanner");
  if (m_ulStatus == statusClosed)
    return call.Fail(errWrongSequence, L"CloseScanner failed because scanner is not open");
  // When locked, this cancels any scan and gives back the semaphore; when only open, it answers
  // errWrongSequence, which is not checked here.
  UnlockScanner();
  if (m_ScannerDevice.IsOpen()) m_ScannerDevice.Close();
  ReleaseDeviceSemaphore();
  m_ulStatus = statusClosed;
  return errOK;
}

// ---- Lock and status -------------------------------------------------------------

LLDError CQRNFolvanixLLD::LockScanner(PVOID pIn, SIZE_T stSizeIn) {
  lld::Call call(this, L"LockScanner");
  if (m_ulStatus != statusOpen)
    return call.Fail(errWrongSequence, L"LockScanner failed because m_ulStatus=%d", m_ulStatus);
  // The four bytes are copied with memcpy, so pIn needs no alignment.
  if (!pIn || stSizeIn < sizeof(DWORD)) return call.Return(errInvalidParameter);
  DWORD timeout;
  std::memcpy(&timeout, pIn, sizeof timeout);
  if (const LLDError reserved = ReserveDeviceSemaphore(timeout); reserved != errOK)
    return call.Return(reserved);
  // Each lock starts at a session boundary.
  m_ulBoundary = boundarySession;
  m_ulStatus = statusLocked;
  return errOK;
}

LLDError CQRNFolvanixLLD::UnlockScanner() {
  lld::Call call(this, L"UnlockScanner");
  // Any status numerically at or above statusLocked passes.
  if (m_ulStatus < statusLocked)
    return call.Fail(errWrongSequence, L"UnlockScanner failed because is not locked");
  // The cancel runs before the release, so a running scan is stopped while the device is still
  // held.
  CancelOperation();
  ReleaseDeviceSemaphore();
  m_ulStatus = statusOpen;
  return errOK;
}

ULONG CQRNFolvanixLLD::GetStatus() {
  CFuncTraceHolder trace(BeginFuncTrace(this, L"GetStatus"));
  DWORD status = m_ulStatus;
  // The trace holds the address of `status`, so each assignment below becomes the traced result.
  if (trace) trace->SetResultDWORD(&status);
  if (m_ulStatus != statusLocked) return status;
  SetCommandTimeout(m_dwDeviceTimeout);
  // Ready answers locked, and a warming lamp answers warming up. Otherwise the present event picks
  // open, reopening the device file if it is closed, or closed. m_ulStatus is left as it was.
  if (m_FolvanixScanner.TestUnitReady()) return status = statusLocked;
  if (LastDeviceError() == errLampWarmingUp) return status = statusWarmingUp;
  if (lld::IsDevicePresent(m_strDevicePath)) {
    if (!m_ScannerDevice.IsOpen()) m_ScannerDevice.Open(true);
    return status = statusOpen;
  }
  return status = statusClosed;
}

LLDError CQRNFolvanixLLD::ResetCurrentSettings(BSTR* pstrOut) {
  lld::Call call(this, L"ResetCurrentSettings");
  *pstrOut = nullptr;
  if (!call.RequireStatus(m_ulStatus == statusOpen || m_ulStatus == statusLocked, m_ulStatus))
    return call.Result();
  if (!m_Settings.Reset())
    return call.Fail(errDriverCrashed, L"ResetCurrentSettings failed m_Settings.Reset() failed");
  BSTR current = m_Settings.GetCurrent();
  *pstrOut = current ? ::SysAllocStringLen(current, ::SysStringLen(current)) : nullptr;
  if (!*pstrOut)
    return call.Fail(errDriverCrashed, L"ResetCurrentSettings failed m_Settings.GetCurrent() failed");
  return errOK;
}

LLDError CQRNFolvanixLLD::ResetHardware() { return errOK; }

LLDError CQRNFolvanixLLD::CancelOperation() {
  lld::Call call(this, L"CancelOperation");
  // There is work only while scanning or while a double-feed or folded-corner condition is
  // deferred; otherwise the call succeeds at once.
  if (m_ulStatus != statusScanning && m_errDFDErrWait == errOK) {
    if (LogOn(LOG_INFO)) _LogFmtInfo(L"Cancel operation no work to do, m_ulStatus is %d", m_ulStatus);
    return errOK;
  }
  // The state is reset before the device is told, so even a failing command below leaves the
  // object locked and at a session boundary.
  m_errDFDErrWait = errOK;
  m_ulStatus = statusLocked;
  m_ulBoundary = boundarySession;

  // The drain gets its own time-out, and the one in force before it is restored.
  const DWORD before = m_ScannerDevice.GetTimeout();
  SetCommandTimeout(kKeyDrainTimeout);
  DrainKeyEvents();
  SetCommandTimeout(before);

  SetCommandTimeout(m_dwCancelTimeout);
  // The result of the release is not checked; only SetWindow's failure decides the answer.
  m_FolvanixScanner.ReleaseUnit();
  if (!m_FolvanixScanner.SetWindow(nullptr)) {
    const LLDError err = FailedCommandError();
    return call.Fail(err, L"CancelOperation failed because SetWindow() failed with %d", err);
  }
  return errOK;
}

// ---- Power-off limits ------------------------------------------------------------

bool CQRNFolvanixLLD::UpdatePowerOffLimits(const BYTE* pInquiry) {
  CFuncTraceHolder trace(BeginFuncTrace(this, L"UpdatePowerOffLimits"));
  bool applies = false;
  if (trace) trace->SetResultBool(&applies);
  // Inquiry bytes 16 to 31 are the product field, and bytes 32 to 35 are the revision, compared as
  // four raw bytes.
  const std::string product(reinterpret_cast<const char*>(pInquiry + 16), 16);
  const char* revision = reinterpret_cast<const char*>(pInquiry + 32);
  auto contains = [&](const char* model) { return product.find(model) != std::string::npos; };

  WORD minimum = 0, maximum = 0, byDefault = 0;
  // In the first group, revisions above "1.02" get minimum 30, maximum 4320 and default 240, and
  // others get 0/60/45. In the second group, exactly "1.10" gets 0/60/45, above it 30/4320/240,
  // and below it no limits: "1.05" compares lower, so the call answers false.
  if (contains("3310") || contains("3325")) {
    if (std::memcmp(revision, "1.02", 4) > 0) {
      minimum = 30, maximum = 4320, byDefault = 240;
    } else {
      minimum = 0, maximum = 60, byDefault = 45;
    }
    applies = true;
  } else if (contains("2640") || contains("2650")) {
    const int order = std::memcmp(revision, "1.10", 4);
    if (order == 0) {
      minimum = 0, maximum = 60, byDefault = 45;
      applies = true;
    } else if (order > 0) {
      minimum = 30, maximum = 4320, byDefault = 240;
      applies = true;
    }
  }
  if (!applies) return false;
  // In the North American region the minimum and default drop to 0, and the maximum stays.
  if (IsNorthAmericanRegion()) minimum = 0, byDefault = 0;
  UpdateDeviceStoredValues([&](DeviceStoredValues& values) {
    values.wPowerOffMinimum = minimum;
    values.wPowerOffMaximum = maximum;
    values.wPowerOffDefault = byDefault;
  });
  return true;
}

// ---- This model ---------------------------------------------------------------------

CScannerLLD::CScannerLLD(const std::wstring& devicePath) : CQRNFolvanixLLD(devicePath) {
  SetLogFeature(L"QRN 2650 LLD");
  // The prefix is joined with the device path's instance part to name the semaphore.
  m_strSemaphorePrefix = L"Global\\FV2650LLD_";
  // Ten seconds for both the semaphore wait at open and ordinary commands.
  m_dwDeviceTimeout = 10000;
  m_Settings.m_strProductName = L"Brelt Folvanix 2650";
  m_Settings.m_strVendorName = L"Brelt Incorporated";
  m_Settings.m_strModelName = L"FV2650";
  m_Settings.m_dwUsbVendorId = lld::kVendorId;
  m_Settings.m_dwUsbProductId = lld::kProductId;
  m_Settings.m_lOverscan = 500;
  m_Settings.m_byFrontBackground[0] = 240;
  m_Settings.m_byFrontBackground[1] = 10;
  m_Settings.m_byBackBackground[0] = 240;
  m_Settings.m_byBackBackground[1] = 10;
}

CScannerLLD::~CScannerLLD() = default;
