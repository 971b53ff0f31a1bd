// Indicators, counters, controls of the document source, session events.
#include <atomic>
#include <cstring>

#include "core/CQRNFolvanixLLD.h"
#include "core/SupportedItems.h"
#include "log/FuncTrace.h"
#include "settings/DeviceStoredValues.h"

namespace {

// Replaces the device timeout for the Lamp control in ExecControl only.
constexpr DWORD kLampTimeout = 30000;  // ms: the lamp may take long to come on

// What a segment indicator shows; no key event of this model changes it.
std::atomic<BYTE> g_bySegmentValue{1};

UINT_PTR Addr(const void* p) { return reinterpret_cast<UINT_PTR>(p); }

// memcpy reads the first four bytes of the caller's buffer whatever its alignment; each caller
// first checks that stSizeIn is at least sizeof(DWORD).
DWORD ValueOf(PVOID pIn) {
  DWORD value;
  std::memcpy(&value, pIn, sizeof value);
  return value;
}

}  // namespace

// Answers only for a Segment indicator: after the item is selected and its type checked, it reads
// the button status and then copies the stored segment value out as one DWORD.
LLDError CQRNFolvanixLLD::GetIndicator(PVOID pOut, SIZE_T* pstOutBuffSize, LPCWSTR strXMLIn) {
  lld::Call call(this, L"GetIndicator", L"pOut = 0x%X, pstActualSizeOut = 0x%X, strIndicator = %s",
                 static_cast<unsigned>(Addr(pOut)), static_cast<unsigned>(Addr(pstOutBuffSize)),
                 lld::Shown(strXMLIn));
  // The output trace is registered only when both pointers exist, since it refers to what they
  // point at.
  if (pOut && pstOutBuffSize)
    call.Output(L"*pOut = %d", pOut, TRACE_LONG, L"*pstActualSizeOut = %d", pstOutBuffSize, TRACE_INT64);
  if (!call.RequireStatus(m_ulStatus == statusLocked, m_ulStatus)) return call.Result();
  MSXML6StoreBSTR store;
  // Positions store on the item that strXMLIn names; its error is returned unchanged.
  if (const LLDError e = lld::SelectItemFor(L"GetIndicator", *this, m_Settings, store, strXMLIn); e != errOK)
    return call.Return(e);
  std::wstring type;
  // A selected item without a Type is reported as errDriverCrashed here, while SetIndicator
  // reports the same case as errInvalidXmlValue.
  if (!lld::Attribute(store, L"Type", &type))
    return call.Fail(errDriverCrashed, L"GetIndicator failed to GetAttribute Type");
  auto unsupported = [&] {
    return call.Fail(errInvalidXmlValue, L"GetIndicator failed because of unsupported Type = %s",
                     type.c_str());
  };
  // LED passes this first test, so an LED request with a 2-byte buffer gets errInvalidParameter,
  // while one with 4 bytes reaches the LED refusal below.
  if (type != L"Segment" && type != L"LED") return unsupported();
  // Capacity counts as 0 when either pointer is null, so that case fails the size test.
  const SIZE_T capacity = pOut && pstOutBuffSize ? *pstOutBuffSize : 0;
  if (capacity < sizeof(DWORD))
    return call.Fail(errInvalidParameter, L"GetIndicator failed because *pstActualSizeOut = %d",
                     static_cast<int>(capacity));
  if (type == L"LED") return unsupported();
  // The button status must be read successfully before a value is returned; on failure the
  // reported size becomes 0.
  if (ReadButtons() != errOK) {
    *pstOutBuffSize = 0;
    return call.Fail(FailedCommandError(), L"GetIndicator failed because ReadButtonStatus failed");
  }
  // The byte is widened to a full DWORD so that exactly sizeof(DWORD) bytes are written, the size
  // that was checked above.
  const DWORD value = g_bySegmentValue.load();
  std::memcpy(pOut, &value, sizeof value);
  *pstOutBuffSize = sizeof value;
  return errOK;
}

// The numeric value is range-checked before any XML work; with m_dwMaxIndicatorValue 9, a value of
// 10 fails with errInvalidXmlValue.
LLDError CQRNFolvanixLLD::SetIndicator(PVOID pIn, SIZE_T stSizeIn, LPCWSTR strXMLIn) {
  lld::Call call(this, L"SetIndicator", L"pIn = 0x%X, stSizeIn = %d, strIndicator = %s",
                 static_cast<unsigned>(Addr(pIn)), static_cast<int>(stSizeIn), lld::Shown(strXMLIn));
  if (!call.RequireStatus(m_ulStatus == statusLocked, m_ulStatus)) return call.Result();
  if (!pIn || stSizeIn < sizeof(DWORD))
    return call.Fail(errInvalidParameter, L"SetIndicator failed because *stSizeIn = %d",
                     static_cast<int>(stSizeIn));
  const DWORD value = ValueOf(pIn);
  if (value > m_dwMaxIndicatorValue)
    return call.Fail(errInvalidXmlValue, L"SetIndicator failed because *pIn = %d", value);
  MSXML6StoreBSTR store;
  if (const LLDError e = lld::SelectItemFor(L"SetIndicator", *this, m_Settings, store, strXMLIn); e != errOK)
    return call.Return(e);
  std::wstring type;
  if (!lld::Attribute(store, L"Type", &type))
    return call.Fail(errInvalidXmlValue, L"SetIndicator failed to GetAttribute Type");
  if (type != L"Segment")
    return call.Fail(errInvalidXmlValue, L"SetIndicator failed because of unsupported Type = %s",
                     type.c_str());
  SetCommandTimeout(m_dwCommandTimeout);
  // The BYTE cast keeps the value intact when m_dwMaxIndicatorValue is at most 255.
  if (m_FolvanixScanner.SetIndicator(static_cast<BYTE>(value))) return errOK;
  if (LogOn(LOG_ERROR)) _LogFmtError(L"SetIndicator failed because SendLEDNum failed");
  SetCommandTimeout(m_dwCommandTimeout);
  // This model's command set refuses the indicator without a sense.
  return call.Return(FailedCommandError());
}

// Treats strXMLIn as a path inside the scanner-info XML; the node found there names the counter or
// threshold, and the DWORD at pIn is its new value.
LLDError CQRNFolvanixLLD::ResetScannerCounter(PVOID pIn, SIZE_T stSizeIn, LPCWSTR strXMLIn) {
  lld::Call call(this, L"ResetScannerCounter", L"pIn = 0x%X, stSizeIn = 0x%X, strCounter = %s",
                 static_cast<unsigned>(Addr(pIn)), static_cast<unsigned>(stSizeIn), lld::Shown(strXMLIn));
  if (!call.RequireStatus(m_ulStatus == statusLocked, m_ulStatus)) return call.Result();
  if (!pIn || stSizeIn < sizeof(DWORD))
    return call.Fail(errInvalidParameter, L"ResetScannerCounter failed because stSizeIn = %d",
                     static_cast<int>(stSizeIn));
  BSTR info = nullptr;
  if (const LLDError err = GetScannerInfoString(&info); err != errOK)
    return call.Fail(err, L"ResetScannerCounter failed because GetScannerInfoString failed");
  MSXML6StoreBSTR store;
  // The info string is freed right after parsing, whether or not the parse succeeded.
  const bool parsed = store.ParseXML(info);
  ::SysFreeString(info);
  if (!parsed) return call.Fail(errDriverCrashed, L"ResetScannerCounter failed because ParseXML failed");
  if (!strXMLIn || !store.SetContext(strXMLIn))
    return call.Fail(errInvalidXmlValue, L"ResetScannerCounter failed because SetContext failed - %s",
                     lld::Shown(strXMLIn));
  CComBSTR nodeName;
  if (!store.GetNodeName(nodeName) || !nodeName.m_str)
    return call.Fail(errInvalidXmlValue, L"ResetScannerCounter failed because GetCurrentNodeName failed - %s",
                     lld::Shown(strXMLIn));
  // SysStringLen takes the BSTR's stored length rather than scanning for a terminator.
  const std::wstring name(nodeName.m_str, ::SysStringLen(nodeName.m_str));
  const DWORD value = ValueOf(pIn);
  SetCommandTimeout(m_dwDeviceTimeout);

  // Counters can only be reset, so any value other than 0 is logged and refused.
  auto refuseNonZero = [&] {
    if (value == 0) return false;
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ResetScannerCounter failed because *pIn = %d", value);
    return true;
  };
  bool sent;
  if (name == L"RollerScanCount" || name == L"ClearRollerScanCount") {
    if (refuseNonZero()) return call.Return(errInvalidXmlValue);
    const bool roller = name == L"RollerScanCount";
    // The cached stored value is zeroed only after the device accepts the clear.
    sent = m_FolvanixScanner.ClearWarning(roller ? kClearRollerScan : kClearRollerScanCount);
    if (sent)
      UpdateDeviceStoredValues([roller](DeviceStoredValues& values) {
        (roller ? values.dwRollerScanCount : values.dwClearRollerScanCount) = 0;
      });
  } else if (name == L"RollerScanWarning" || name == L"ClearRollerScanWarning") {
    // One threshold changes; the other goes back as the device has it.
    AllCounters counters = {};
    // Both thresholds are read so that the unchanged one can be sent back. Example:
    // RollerScanWarning with value 5000 while the device holds 300 sends SetWarningThresholds(300,
    // 5000).
    if (!m_FolvanixScanner.GetAllCounters(&counters))
      return call.Fail(errDriverCrashed, L"GetScannerCfg failed because GetAllCounters() failed");
    const bool roller = name == L"RollerScanWarning";
    const DWORD clearRoller = roller ? counters.dwClearRollerScanWarning : value;
    const DWORD rollerWarning = roller ? value : counters.dwRollerScanWarning;
    sent = m_FolvanixScanner.SetWarningThresholds(clearRoller, rollerWarning);
    if (sent)
      UpdateDeviceStoredValues([&](DeviceStoredValues& values) {
        values.dwClearRollerScanWarning = clearRoller;
        values.dwRollerScanWarning = rollerWarning;
      });
  } else {
    return call.Fail(errInvalidXmlValue, L"ResetScannerCounter failed because of unsupported counter - %s",
                     name.c_str());
  }
  if (!sent) return call.Fail(FailedCommandError(), L"ResetScannerCounter failed because SendNVRAM failed");
  return errOK;
}

// The four-byte pIn is required for every control, although only Lamp reads it.
LLDError CQRNFolvanixLLD::ExecControl(PVOID pIn, SIZE_T stSizeIn, LPCWSTR strXMLIn) {
  lld::Call call(this, L"ExecControl", L"pIn = 0x%X, stSizeIn = 0x%X, strControl = %s",
                 static_cast<unsigned>(Addr(pIn)), static_cast<unsigned>(stSizeIn), lld::Shown(strXMLIn));
  if (!call.RequireStatus(m_ulStatus == statusLocked, m_ulStatus)) return call.Result();
  if (!pIn || stSizeIn < sizeof(DWORD))
    return call.Fail(errInvalidParameter, L"ExecControl failed because stSizeIn = %d",
                     static_cast<int>(stSizeIn));
  MSXML6StoreBSTR store;
  if (const LLDError e = lld::SelectItemFor(L"ExecControl", *this, m_Settings, store, strXMLIn); e != errOK)
    return call.Return(e);
  std::wstring name, type;
  if (!lld::Attribute(store, L"Name", &name))
    return call.Fail(errInvalidXmlValue, L"ExecControl failed because GetAttribute Name");
  // Only the item whose Name is Control is executed here.
  if (name != L"Control")
    return call.Fail(errInvalidXmlValue, L"ExecControl failed because of unsupported function - %s",
                     name.c_str());
  if (!lld::Attribute(store, L"Type", &type))
    return call.Fail(errInvalidXmlValue, L"ExecControl failed because GetAttribute \"Type\" failed");
  SetCommandTimeout(m_dwDeviceTimeout);

  if (type == L"Load" || type == L"Eject") {
    bool present = false;
    BYTE size = 0;
    // Load and Eject both require a document in the feeder; the size that ReadDocument reports is
    // not used.
    if (!m_FolvanixScanner.ReadDocument(present, size)) {
      const LLDError err = FailedCommandError();
      return call.Fail(err, L"ExecControl failed because ReadDocument failed with %d", err);
    }
    if (!present) return call.Fail(errNoDocument, L"ExecControl failed because no paper in ADF");
    const bool moved =
        type == L"Load" ? m_FolvanixScanner.ObjectPositionLoad() : m_FolvanixScanner.ObjectPositionUnLoad();
    if (!moved)
      return call.Fail(FailedCommandError(), L"ExecControl failed because ObjectPosition(1) failed");
    return errOK;
  }
  if (type == L"Lamp") {
    // This overrides the device timeout set above; any non-zero value passed in pIn gives
    // Wakup_Sleep true.
    SetCommandTimeout(kLampTimeout);
    if (!m_FolvanixScanner.Wakup_Sleep(ValueOf(pIn) != 0))
      return call.Fail(FailedCommandError(), L"ExecControl failed because LampControl() failed");
    return errOK;
  }
  return call.Fail(errInvalidXmlValue, L"ExecControl failed because of unsupported control");
}

// Returns errOK for any input, including a null pIn or a size of 0.
LLDError CQRNFolvanixLLD::SessionStateChanged(PVOID pIn, SIZE_T stSizeIn) {
  lld::Call call(this, L"SessionStateChanged", L"pIn = 0x%X, stSizeIn = %d", static_cast<unsigned>(Addr(pIn)),
                 static_cast<int>(stSizeIn));
  // Session changes and device events need nothing of the driver.
  return errOK;
}
