/*
 * Adapts the generic device file to the still-image USB driver. The vendor and product ids are
 * parsed from the path whenever the unique name changes. A general failure on a first attempt is
 * answered with a pipe reset. The first open drains stale data between two rounds of pipe resets.
 */
#include "device/USBDevice.h"

#include "api/LLDError.h"
#include "platform/errors.h"

namespace {

// Hexadecimal digits right after the first `marker` of the path; the value
// is kept when the marker is missing. Digits past eight are ignored, so a
// hostile path cannot overflow the identifier.
void ParseHexAfter(const std::wstring& path, const wchar_t* marker, DWORD& value) {
  const auto at = path.find(marker);
  if (at == std::wstring::npos) return;
  // Adding 4 skips the marker itself, which is four characters long for both "vid_" and "pid_".
  lld::ReadHexDigits(std::wstring_view(path).substr(at + 4), 8, &value);
}

}  // namespace

CUSBDevice::CUSBDevice() { SetLogFeature(L"USB Device"); }

CUSBDevice::~CUSBDevice() = default;

void CUSBDevice::UniqueNameChanged() {
  CDevice::UniqueNameChanged();
  ParseHexAfter(m_strUniqueName, L"vid_", m_dwVendorId);
  ParseHexAfter(m_strUniqueName, L"pid_", m_dwProductId);
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Detected VID = 0x%04X, PID = 0x%04X", m_dwVendorId, m_dwProductId);
}

bool CUSBDevice::IoErrorOccurred(DWORD dwError, LONG lRetry, LONG lDirection) {
  if (CDevice::IoErrorOccurred(dwError, lRetry, lDirection)) return true;
  // Only a first attempt failing with ERROR_GEN_FAILURE is handled here. The result is whether the
  // reset succeeded; direction 2 picks the bulk-out pipe and any other value the bulk-in pipe.
  if (lRetry >= 1 || dwError != ERROR_GEN_FAILURE) return false;
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Try something here");
  return ResetPipe(lDirection == 2 ? kWriteDataPipe : kReadDataPipe);
}

bool CUSBDevice::ResetPipe(LONG lPipe) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Executing Reset on Pipe %d", lPipe);
  return DeviceIoControl(IOCTL_RESET_PIPE, &lPipe, sizeof lPipe, nullptr, 0, nullptr, false) != FALSE;
}

bool CUSBDevice::CancelPipeIo(LONG lPipe) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Executing Cancel IO on Pipe %d", lPipe);
  return DeviceIoControl(IOCTL_CANCEL_IO, &lPipe, sizeof lPipe, nullptr, 0, nullptr, false) != FALSE;
}

bool CUSBDevice::Open(bool bFirst) {
  bool ok = CDevice::Open();
  if (ok && bFirst) {
    ResetPipe(kWriteDataPipe);
    ResetPipe(kReadDataPipe);
    SetTimeout(100);
    BYTE block[1024];
    bool drained = false;
    // Reads 1024-byte blocks under the short timeout until one returns nothing, giving up after
    // 0x100000 reads (at most 1 GiB). The 10000 timeout is restored either way.
    for (DWORD reads = 0; reads < 0x100000; ++reads) {
      if (Read(block, sizeof block, false) == 0) {
        drained = true;
        break;
      }
    }
    ResetPipe(kWriteDataPipe);
    ResetPipe(kReadDataPipe);
    SetTimeout(10000);
    if (!drained) Close();
    ok = drained;
  }
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device Open Entered");
  return ok;
}
