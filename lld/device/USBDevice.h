// CUSBDevice: the still-image USB driver's device file: pipe reset and
// cancel, the USB identifiers read from the device path, and the drain of
// stale data on the first open.
#pragma once

#include "device/Device.h"

// Pipes in the still-image driver's numbering.
constexpr LONG kReadDataPipe = 1;   // bulk in
constexpr LONG kWriteDataPipe = 2;  // bulk out

class CUSBDevice : public CDevice {
 public:
  CUSBDevice();
  ~CUSBDevice() override;

  using CDevice::Open;
  // Opens the file and, when `bFirst`, clears out what the device still
  // holds from earlier use; false (file closed) when it keeps sending.
  bool Open(bool bFirst);
  bool ResetPipe(LONG lPipe);
  bool CancelPipeIo(LONG lPipe);

  void UniqueNameChanged() override;
  bool IoErrorOccurred(DWORD dwError, LONG lRetry, LONG lDirection) override;

  DWORD GetVendorId() const { return m_dwVendorId; }
  DWORD GetProductId() const { return m_dwProductId; }

 private:
  DWORD m_dwVendorId = 0;   // hexadecimal after the first "vid_" of the path
  DWORD m_dwProductId = 0;  // hexadecimal after the first "pid_"
};
