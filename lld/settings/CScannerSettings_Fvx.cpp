/*
 * Implements the device-stored-value side of the engine half. The two power-saving setters and
 * Init change the process-wide DeviceStoredValues through UpdateDeviceStoredValues, and
 * ApplyNvData copies a snapshot of those values and this object's identity strings into the
 * supported document. ApplyNvData passes every HardwareSettings element to WriteHardwareSettings,
 * then removes or marks the imprinter items and sets each image source's Background level. Reset
 * calls ApplyNvData before it derives the current document, so these writes reach UpdateCurrent.
 * Writes go straight into the supported store, so a failure part-way leaves the earlier writes in
 * place.
 */
#include "settings/CScannerSettings_Fvx.h"

#include "platform/atl.h"
#include "settings/DeviceStoredValues.h"
#include "xmlstore/MSXML6StoreBSTR.h"

// Sets the log feature name under which this object's messages are logged.
CScannerSettings_Fvx::CScannerSettings_Fvx() { SetLogFeature(L"CScannerSettings_Fvx LLD settings"); }

CScannerSettings_Fvx::~CScannerSettings_Fvx() = default;

// Init is Reset plus a flag: the process-wide settings-initialised flag is set only after Reset
// succeeds, so a failed Reset leaves the flag as it was.
bool CScannerSettings_Fvx::Init() {
  if (!Reset()) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Init failed because Reset() failed");
    return false;
  }
  UpdateDeviceStoredValues([](DeviceStoredValues& values) { values.bSettingsInitialised = true; });
  return true;
}

// Index 0 is the first source's front record and 2 is the second source's; callers reach the back
// record at the next index, so the front-then-back-per-source layout of m_Windows must not change.
WindowDescriptor* CScannerSettings_Fvx::GetWindowDescription() {
  return &m_Windows[m_bSecondSourceActive ? 2 : 0];
}

// ---- Device-stored values ------------------------------------------------------

void CScannerSettings_Fvx::SetSleepTimeout(DWORD dwMinutes) {
  UpdateDeviceStoredValues([dwMinutes](DeviceStoredValues& values) { values.dwSleepTime = dwMinutes; });
}

void CScannerSettings_Fvx::SetOffTimeout(DWORD dwMinutes) {
  UpdateDeviceStoredValues([dwMinutes](DeviceStoredValues& values) { values.dwOffTime = dwMinutes; });
}

// One HardwareSettings item: the device's features, times, counters and
// identity, and what the document says of its firmware.
bool CScannerSettings_Fvx::WriteHardwareSettings(MSXML6StoreBSTR& store, const DeviceStoredValues& values) {
  const BYTE byFeatures = values.SupportedFeatures();
  // Maps a feature mask to 0 or 1, the form the document stores and also the index into the
  // background-level tables.
  auto bit = [byFeatures](BYTE mask) { return (byFeatures & mask) ? 1 : 0; };
  struct IntValue {
    const wchar_t* path;
    LONG value;
    const wchar_t* failure;
  };
  // The messages name the device's own terms for the values.
  const IntValue head[] = {
      {L"FrontBackground", bit(kFeatureFrontBackground), L"ApplyNvData failed to set kFRONT_BKG = %d"},
      {L"BackBackground", bit(kFeatureBackBackground), L"ApplyNvData failed to set kBACK_BKG = %d"},
      {L"FrontPreImprinter", bit(kFeatureFrontPreImprinter),
       L"ApplyNvData failed to set kFRONT_PRE_IMPRINTER = %d"},
      {L"BackPostImprinter", bit(kFeatureBackPostImprinter),
       L"ApplyNvData failed to set kBACK_PRE_IMPRINTER = %d"},
      {L"ScannerMemory", values.TotalMemorySize(), L"ApplyNvData failed to set kSCANNER_MEMORY = %d"},
      {L"SleepTimeout/Range/Value", static_cast<LONG>(values.dwSleepTime),
       L"ApplyNvData failed to set PowerSavingTime = %d"},
  };
  // Writes the entries in order and stops at the first SetInt that fails, logging that entry's
  // message with its value; the entries after it are then not written.
  auto writeAll = [this, &store](const auto& table) {
    for (const IntValue& v : table) {
      if (!store.SetInt(v.path, v.value)) {
        if (LogOn(LOG_ERROR)) _LogFmtError(v.failure, v.value);
        return false;
      }
    }
    return true;
  };
  if (!writeAll(head)) return false;

  // A device without a power-off time leaves the document's.
  if (!store.SetInt(L"OffTimeout/Range/Value", static_cast<LONG>(values.dwOffTime))) {
    // Unlike the other writes, a failure here is only logged and the method goes on.
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ApplyNvData failed to set PowerOffTime = %d", values.dwOffTime);
  }
  {
    // The guard returns the cursor to the HardwareSettings item after the attribute writes, which
    // ApplyNvData's SeekNext loop depends on; the results of the attribute writes are not checked.
    CStoreCursorGuard guard(store);
    if (store.SetContext(L"OffTimeout/Range/Value")) {
      store.SetAttributeInt(L"Minimum", values.wPowerOffMinimum);
      store.SetAttributeInt(L"Maximum", values.wPowerOffMaximum);
      store.SetAttributeInt(L"Default", values.wPowerOffDefault);
    }
  }

  const IntValue counters[] = {
      {L"RollerScanCount", static_cast<LONG>(values.dwRollerScanCount),
       L"ApplyNvData failed to set m_dwRollerReplaceCount = %d"},
      {L"ClearRollerScanCount", static_cast<LONG>(values.dwClearRollerScanCount),
       L"ApplyNvData failed to set RollerCount = %d"},
      {L"ADFCount", static_cast<LONG>(values.dwADFCount),
       L"ApplyNvData failed to set ADFSingleModeScanCount = %d"},
      {L"RollerScanWarning", static_cast<LONG>(values.dwRollerScanWarning),
       L"ApplyNvData failed to set ADFDuplexModeScanCount = %d"},
      {L"ClearRollerScanWarning", static_cast<LONG>(values.dwClearRollerScanWarning),
       L"ApplyNvData failed to set MultifeedCount = %d"},
  };
  if (!writeAll(counters)) return false;

  struct TextValue {
    const wchar_t* path;
    const std::wstring* pValue;  // null: a number follows in `number`
    LONG number;
    const wchar_t* failure;
  };
  const TextValue identity[] = {
      {L"ProductName", &m_strProductName, 0, L"ApplyNvData failed to set ProductName = %s"},
      {L"VendorName", &m_strVendorName, 0, L"ApplyNvData failed to set VendorName = %s"},
      {L"ModelID", nullptr, static_cast<LONG>(m_dwUsbProductId), L"ApplyNvData failed to set ModelID = %d"},
      {L"VendorID", nullptr, static_cast<LONG>(m_dwUsbVendorId), L"ApplyNvData failed to set VendorID = %d"},
      {L"ScannerModel", &m_strModelName, 0, L"ApplyNvData failed to set ModelName = %s"},
      {L"SerialNumber", &values.strSerialNumber, 0, L"ApplyNvData failed to set SerialNumber = %s"},
      {L"FirmwareVersion", &values.strFirmwareVersion, 0, L"ApplyNvData failed to set FirmwareVersion = %s"},
      {L"DriverVersion", &m_strDriverVersion, 0, L"ApplyNvData failed to set DriverVersion = %s"},
      {L"TWAINDSVersion", &m_strTwainDsVersion, 0, L"ApplyNvData failed to set TWAINDSVersion = %s"},
  };
  for (const TextValue& v : identity) {
    // An entry with a string pointer is written as text and one without it as a number; the same
    // test picks the log format, %s with the string or %d with the number.
    bool bWritten = v.pValue ? store.SetString(v.path, v.pValue->c_str()) : store.SetInt(v.path, v.number);
    if (!bWritten) {
      if (LogOn(LOG_ERROR)) {
        if (v.pValue)
          _LogFmtError(v.failure, v.pValue->c_str());
        else
          _LogFmtError(v.failure, v.number);
      }
      return false;
    }
  }

  CComBSTR bstrDefaultFirmware;
  // Cleared first so that an item without DefaultFirmwareVersion, or with a null value, leaves it
  // empty; with several HardwareSettings items, the last one's value stays.
  m_strDefaultFirmwareVersion.clear();
  if (store.GetString(L"DefaultFirmwareVersion", bstrDefaultFirmware) && bstrDefaultFirmware.m_str)
    m_strDefaultFirmwareVersion.assign(bstrDefaultFirmware.m_str, bstrDefaultFirmware.Length());
  // Any nonzero CanUpdateFirmware becomes 1; an absent value reads as 0.
  m_byCanUpdateFirmware = store.GetInt(L"CanUpdateFirmware", 0) != 0 ? 1 : 0;
  return true;
}

bool CScannerSettings_Fvx::ApplyNvData() {
  // One consistent copy: another thread may refresh the values meanwhile.
  const DeviceStoredValues values = GetDeviceStoredValues();
  const BYTE byFeatures = values.SupportedFeatures();
  auto bit = [byFeatures](BYTE mask) { return (byFeatures & mask) ? 1 : 0; };
  MSXML6StoreBSTR& store = SupportedStore();

  // Each search starts from the root, so the cursor left by earlier steps does not matter.
  store.SeekRootNode();
  if (store.SetContext(L"//HardwareSettings")) {
    // WriteHardwareSettings leaves the cursor on the item, so SeekNext moves on to the next
    // HardwareSettings; the first item that fails ends ApplyNvData with the earlier writes kept.
    do {
      if (!WriteHardwareSettings(store, values)) return false;
    } while (store.SeekNext());
  }

  // Imprinters the device lacks leave the document; present ones become
  // current, the front one before the back one.
  struct Imprinter {
    const wchar_t* path;
    BYTE feature;
  };
  const Imprinter imprinters[] = {
      {L"//Item[@ID=\"TopBefore\"]", kFeatureFrontPreImprinter},
      {L"//Item[@ID=\"BottomAfter\"]", kFeatureBackPostImprinter},
  };
  bool bImprinterCurrent = false;
  for (const Imprinter& imprinter : imprinters) {
    store.SeekRootNode();
    if (!store.SetContext(imprinter.path)) continue;
    if ((byFeatures & imprinter.feature) == 0) {
      // For an absent imprinter the cursor climbs two levels from the item, and that node is
      // deleted with everything under it, including the item; any step that fails makes
      // ApplyNvData fail.
      if (!store.SeekParent() || !store.SeekParent() || !store.DeleteNode()) {
        if (LogOn(LOG_ERROR)) _LogFmtError(L"ApplyNvData failed to set Imprinters");
        return false;
      }
    } else if (!bImprinterCurrent) {
      // Only the first present imprinter is marked: with both present, TopBefore gets IsCurrent
      // and BottomAfter is not touched. The result of the attribute write is not checked.
      store.SetAttribute(L"IsCurrent", L"true");
      bImprinterCurrent = true;
    }
  }

  store.SeekRootNode();
  if (store.SetContext(L"/.//Item[@Name='ImageSource'][@Background]")) {
    do {
      CComBSTR bstrType;
      // In a do-while, continue jumps to the SeekNext condition, so an item without Type is
      // skipped and the walk goes on.
      if (!store.GetAttribute(L"Type", bstrType)) continue;
      // Any Type other than "Back" uses the front table, and the feature bit picks the entry. For
      // example, a device without the front background feature gets m_byFrontBackground[0] (255 by
      // default), and one with it gets index 1 (0 by default).
      LONG lLevel = bstrType == L"Back" ? m_byBackBackground[bit(kFeatureBackBackground)]
                                        : m_byFrontBackground[bit(kFeatureFrontBackground)];
      store.SetAttributeInt(L"Background", lLevel);
    } while (store.SeekNext());
  }
  return true;
}
