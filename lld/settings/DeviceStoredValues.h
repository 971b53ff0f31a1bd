// What the driver knows about the device of this process: the values the
// device stores about itself (times, counters, support information, serial
// number, firmware version), the power-off limits and the settings-
// initialised flag.
//
// Contract:
// - One copy per process, shared by every driver object; all driver objects
//   and, in the service, its two threads reach it only through the functions
//   below, which take one process-wide lock. No other lock is taken while
//   it is held, and no callback runs under it except the editor handed to
//   UpdateDeviceStoredValues, which must not call back into this module.
// - Values at load: sleep time 15, power-off time 0, power-off limits 0,
//   4320, 0, counters 0, support information zero, texts empty, not
//   initialised.
// - The support information is the 32-byte record the device answers, with
//   its multi-byte fields already in host order: byte 0 is
//   bySupportedFeatures (bit 7 front background, bit 6 back background,
//   bit 1 front pre-imprinter, bit 0 back post-imprinter), bytes 2 and 3
//   wTotalMemorySize.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include "platform/types.h"

struct DeviceStoredValues {
  static constexpr size_t kSupportInfoSize = 32;

  DWORD dwSleepTime = 15;     // minutes
  DWORD dwOffTime = 0;        // minutes
  WORD wPowerOffMinimum = 0;  // minutes
  WORD wPowerOffMaximum = 4320;
  WORD wPowerOffDefault = 0;
  DWORD dwADFCount = 0;  // the device's usage counters
  DWORD dwRollerScanCount = 0;
  DWORD dwClearRollerScanCount = 0;
  DWORD dwRollerScanWarning = 0;
  DWORD dwClearRollerScanWarning = 0;
  BYTE abySupportInfo[kSupportInfoSize] = {};
  std::wstring strSerialNumber;
  std::wstring strFirmwareVersion;
  bool bSettingsInitialised = false;  // set by the first successful Init

  BYTE SupportedFeatures() const { return abySupportInfo[0]; }
  WORD TotalMemorySize() const {
    WORD w;
    std::memcpy(&w, abySupportInfo + 2, sizeof w);
    return w;
  }
};

// Bits of bySupportedFeatures.
constexpr BYTE kFeatureFrontBackground = 0x80;
constexpr BYTE kFeatureBackBackground = 0x40;
constexpr BYTE kFeatureFrontPreImprinter = 0x02;
constexpr BYTE kFeatureBackPostImprinter = 0x01;

// A copy of the values, taken under the lock.
DeviceStoredValues GetDeviceStoredValues();

// Runs `edit` on the values under the lock, so a group of fields changes at
// once for every reader.
void UpdateDeviceStoredValues(const std::function<void(DeviceStoredValues&)>& edit);

// Puts the values back to their state at load (for tests of a fresh process).
void ResetDeviceStoredValues();
