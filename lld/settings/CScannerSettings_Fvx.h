// The settings model of this scanner engine: the device-stored values it
// writes into the supported document, the two power-saving times, and the
// records the conversion of the current document fills for scan
// preparation (window records, per-source flags, patch-code and imprinter
// parameters, manual feed).
//
// Include as "settings/CScannerSettings_Fvx.h" (link `lld_settings`).
//
// Contract:
// - Lives by value in the driver object; one call at a time.
// - SetSleepTimeout/SetOffTimeout store the process-wide times
//   (DeviceStoredValues.h); neither talks to the device.
// - ApplyNvData writes the process-wide values and this object's identity
//   into the supported document: HardwareSettings, the power-off limits,
//   the imprinters the device has (the others are removed; present ones are
//   marked current, front before back) and each image source's Background
//   level. False when a write failed (the document keeps what was written).
// - Init rebuilds the documents (Reset) and, on success, sets the
//   process-wide settings-initialised flag.
// - ConvertXmlToSettings commits its results only when it succeeds.
#pragma once

#include <string>

#include "settings/CQRNScannerSettingsBase.h"

struct DeviceStoredValues;

class CScannerSettings_Fvx : public CQRNScannerSettingsBase {
 public:
  CScannerSettings_Fvx();
  ~CScannerSettings_Fvx() override;

  bool IsSettingsReady() override { return true; }
  bool ConvertXmlToSettings(BSTR strCurrentSettings) override;
  void SetSleepTimeout(DWORD dwMinutes) override;
  void SetOffTimeout(DWORD dwMinutes) override;
  bool ApplyNvData() override;
  bool WriteHardwareSettings(MSXML6StoreBSTR& store, const DeviceStoredValues& values);
  bool IsGamma16Bit() override { return false; }

  bool Init();
  // The front window record of the active document source; its back record
  // lies directly behind it.
  WindowDescriptor* GetWindowDescription();

  DWORD m_dwHalftonePatternCount = 5;        // a halftone pattern number must be below it
  DWORD m_dwMaxWidth = 11890;                // 1/1000 inch; caps the scan width
  BYTE m_byFrontBackground[2] = {255, 0};    // level without / with the front background feature
  BYTE m_byBackBackground[2] = {255, 0};     // the same for the back
  std::wstring m_strDefaultFirmwareVersion;  // copied from the document by ApplyNvData
  BYTE m_byCanUpdateFirmware = 0;
  DocumentSourceFlags m_SourceFlags[2] = {};  // first and second document source
  WindowDescriptor m_Windows[4] = {};         // first source front, back; second front, back
  ImprinterParams m_Imprinters[2] = {};       // front (TopBefore), back (BottomAfter)
  BYTE m_byImprinterPresent[2] = {};
  BarcodeParams m_BarcodeParams = {};
  BYTE m_byBarcodePresent = 0;
  BYTE m_byManualFeed = 0;  // 1 when AutoFeed is "Off"
};
