// Scanner information and the settings documents across the driver
// boundary.
#include <cstdint>
#include <cstring>

#include "core/CQRNFolvanixLLD.h"
#include "log/FuncTrace.h"
#include "log/Utils.h"
#include "settings/DeviceStoredValues.h"
#include "xmlstore/XmlText.h"

namespace {

// Used only for the sleep-time read in ReadDeviceValues.
constexpr DWORD kInfoReadTimeout = 30000;  // ms

UINT_PTR Addr(const void* p) { return reinterpret_cast<UINT_PTR>(p); }

// Characters XML 1.0 can carry.
bool XmlChar(wchar_t c) {
  // Below space, only tab, line feed and carriage return are allowed. Each surrogate value is
  // refused on its own, so with a 16-bit wchar_t a character outside the basic plane, held as a
  // pair, is dropped whole; the 0x10FFFF bound matters only for a 32-bit wchar_t.
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x20) return u == 0x09 || u == 0x0A || u == 0x0D;
  if (u >= 0xD800 && u <= 0xDFFF) return false;
  return u != 0xFFFE && u != 0xFFFF && u <= 0x10FFFF;
}

BSTR NewBSTR(const std::wstring& text) {
  // Allocates by length, so the string is not cut at an embedded zero.
  return ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

}  // namespace

namespace lld {

std::wstring CDataText(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    // Characters XML cannot carry are dropped before the check below, and the check looks at the
    // output, so a dropped character between "]]" and ">" does not prevent the split.
    if (!XmlChar(c)) continue;
    // Example: "a]]>b" becomes "a]]]]><![CDATA[>b", which a parser reads back as "a]]>b" across
    // the two sections.
    out += c;
    // "]]>" would end the section: close it after "]]" and open another.
    if (c == L'>' && out.size() >= 3 && out.compare(out.size() - 3, 3, L"]]>") == 0)
      out.insert(out.size() - 1, L"]]><![CDATA[");
  }
  return out;
}

std::wstring XmlText(const std::wstring& text) {
  std::wstring out;
  // Characters XML cannot carry are removed first, so only characters a document can hold reach
  // the escaper.
  fvxml::AppendEscaped(out, std::wstring_view(XmlChars(text)));
  return out;
}

std::wstring XmlChars(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text)
    if (XmlChar(c)) out += c;
  return out;
}

std::wstring TextFromDeviceBytes(const BYTE* bytes, size_t count) {
  std::wstring text;
  // Each byte becomes the character with the same code, 0 to 255; reading stops at the first zero
  // byte or after `count` bytes, so 'A', 0, 'B' gives "A".
  for (size_t i = 0; i < count && bytes[i] != 0; ++i) text += static_cast<wchar_t>(bytes[i]);
  return XmlChars(text);
}

}  // namespace lld

bool CQRNFolvanixLLD::ReadDeviceValues() {
  // The sleep-time read runs under kInfoReadTimeout, and the usual command timeout is set again
  // before the remaining reads.
  SetCommandTimeout(kInfoReadTimeout);
  WORD sleepTime = 0;
  WORD offTime = 0;
  if (!m_FolvanixScanner.GetSleepTime(sleepTime, offTime)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"GetScannerCfg failed because GetSleepTime() failed");
    return false;
  }
  SetCommandTimeout(m_dwCommandTimeout);
  return ReadCountersAndSupport(sleepTime, offTime);
}

// Nothing is stored unless all three reads succeed, so a failure leaves the settings and stored
// values as they were. The reads from ReadSupportInfo on run under m_dwDeviceTimeout, which is
// still set on return.
bool CQRNFolvanixLLD::ReadCountersAndSupport(WORD wSleepTime, WORD wOffTime) {
  auto fail = [this](const wchar_t* line) {
    if (LogOn(LOG_ERROR)) _LogFmtError(line);
    return false;
  };
  AllCounters counters = {};
  if (!m_FolvanixScanner.GetAllCounters(&counters))
    return fail(L"GetScannerCfg failed because GetAllCounters() failed");
  TotalCounter total = {};
  if (!m_FolvanixScanner.GetCounter(&total)) return fail(L"GetScannerCfg failed because GetCounter() failed");
  SetCommandTimeout(m_dwDeviceTimeout);
  SupportInfo support = {};
  if (!m_FolvanixScanner.ReadSupportInfo(&support))
    return fail(L"GetScannerCfg failed because ReadSupportInfo() failed");

  m_Settings.SetSleepTimeout(wSleepTime);
  m_Settings.SetOffTimeout(wOffTime);
  // The counters and the raw support bytes are written in one update, and ApplyNvData runs only
  // after that update.
  UpdateDeviceStoredValues([&](DeviceStoredValues& values) {
    values.dwADFCount = total.dwTotalCounter;
    values.dwClearRollerScanCount = counters.dwClearRollerScanCount;
    values.dwRollerScanCount = counters.dwRollerScanCount;
    values.dwClearRollerScanWarning = counters.dwClearRollerScanWarning;
    values.dwRollerScanWarning = counters.dwRollerScanWarning;
    std::memcpy(values.abySupportInfo, &support, sizeof support);
  });
  m_Settings.ApplyNvData();
  return true;
}

std::wstring CQRNFolvanixLLD::BuildScannerInfo() {
  // Built from a snapshot of the stored values and from the settings, with no device call; the
  // elements always come in this order.
  const DeviceStoredValues values = GetDeviceStoredValues();
  const BYTE features = values.SupportedFeatures();
  std::wstring doc = L"<QRNScanner>\r\n";
  auto cdata = [&doc](const wchar_t* name, const std::wstring& text) {
    // Text goes through CDataText, so "]]>" or characters XML cannot carry cannot break the
    // element: a serial "AB12" gives <SerialNumber><![CDATA[AB12]]></SerialNumber> on its own
    // tab-indented line.
    doc += StringPrintfC(L"\t<%s><![CDATA[%s]]></%s>\r\n", name, lld::CDataText(text).c_str(), name);
  };
  auto number = [&doc](const wchar_t* name, DWORD value) {
    doc += StringPrintfC(L"\t<%s>%u</%s>\r\n", name, value, name);
  };
  // A feature element is 1 when its mask bit is set in the features byte, and 0 otherwise.
  auto bit = [features](BYTE mask) -> DWORD { return (features & mask) ? 1 : 0; };

  cdata(L"ProductName", m_Settings.m_strProductName);
  cdata(L"VendorName", m_Settings.m_strVendorName);
  // USB ids are written as four upper-case hex digits, so 0x1A2B shows as "1A2B".
  cdata(L"ModelID", StringPrintfC(L"%04X", m_Settings.m_dwUsbProductId));
  cdata(L"VendorID", StringPrintfC(L"%04X", m_Settings.m_dwUsbVendorId));
  cdata(L"ScannerModel", m_Settings.m_strModelName);
  cdata(L"SerialNumber", m_strSerialNumber);
  cdata(L"FirmwareVersion", m_strFirmwareVersion);
  cdata(L"DriverVersion", m_strDriverVersion);
  cdata(L"TWAINDSVersion", m_strTwainDSVersion);
  number(L"PowerSaveTimeout", values.dwSleepTime);
  // PowerOffTimeout appears only when the scanner reports power-off support.
  if (m_FolvanixScanner.GetPowerOffSupport()) number(L"PowerOffTimeout", values.dwOffTime);
  number(L"ClearRollerScanCount", values.dwClearRollerScanCount);
  number(L"RollerScanCount", values.dwRollerScanCount);
  number(L"RollerScanWarning", values.dwRollerScanWarning);
  number(L"ClearRollerScanWarning", values.dwClearRollerScanWarning);
  number(L"ADFCount", values.dwADFCount);
  number(L"FrontBackground", bit(kFeatureFrontBackground));
  number(L"BackBackground", bit(kFeatureBackBackground));
  number(L"ScannerMemory", values.TotalMemorySize());
  number(L"FrontPreImprinter", bit(kFeatureFrontPreImprinter));
  number(L"BackPostImprinter", bit(kFeatureBackPostImprinter));
  number(L"CanUpdateFirmware", m_Settings.m_byCanUpdateFirmware ? 1 : 0);
  // DefaultFirmwareVersion is written as escaped text rather than CDATA, and only when firmware
  // can be updated.
  if (m_Settings.m_byCanUpdateFirmware)
    doc += L"\t<DefaultFirmwareVersion>" + lld::XmlText(m_Settings.m_strDefaultFirmwareVersion) +
           L"</DefaultFirmwareVersion>\r\n";
  doc += L"</QRNScanner>\r\n";
  return doc;
}

LLDError CQRNFolvanixLLD::GetScannerInfoString(BSTR* pstrOut) {
  // *pstrOut is set to null before any check, so every failing return leaves the caller with no
  // string.
  lld::Call call(this, L"GetScannerInfoString", L"pstrOut = 0x%X", static_cast<unsigned>(Addr(pstrOut)));
  *pstrOut = nullptr;
  if (!call.RequireStatus(m_ulStatus >= statusOpen, m_ulStatus)) return call.Result();
  bool tookLock = false;
  // When the scanner is only open, a lock is tried with a zero wait; if it is held elsewhere, the
  // cached values answer instead.
  if (m_ulStatus == statusOpen) {
    DWORD noWait = 0;
    tookLock = LockScanner(&noWait, sizeof noWait) == errOK;
  }
  // Locked: the device's own values. Held elsewhere or scanning: the cache.
  if (m_ulStatus == statusLocked && !ReadDeviceValues()) {
    // A lock taken here is released on the failure path as well as the success path.
    if (tookLock) UnlockScanner();
    return call.Return(errDriverCrashed);
  }
  // The lock is released before the document is built, because building reads only stored values.
  if (tookLock) UnlockScanner();
  *pstrOut = NewBSTR(BuildScannerInfo());
  call.Output(L"*pstrOut = \r\n%s", pstrOut, TRACE_PTR);
  return errOK;
}

LLDError CQRNFolvanixLLD::GetScannerSupportedString(BSTR* pstrOut) {
  // Needs no status. The BSTR from GetSupported goes to the caller, who then owns it;
  // SelectSupportedItem frees the same kind of result once it is done with it.
  lld::Call call(this, L"GetScannerSupportedString", L"pstrOut = 0x%X", static_cast<unsigned>(Addr(pstrOut)));
  *pstrOut = m_Settings.GetSupported();
  if (!*pstrOut)
    return call.Fail(errDriverCrashed,
                     L"GetScannerSupportedString failed because m_Settings.GetSupported failed");
  return errOK;
}

LLDError CQRNFolvanixLLD::GetScannerCurrentString(BSTR* pstrOut) {
  lld::Call call(this, L"GetScannerCurrentString", L"pstrOut = 0x%X", static_cast<unsigned>(Addr(pstrOut)));
  // The BSTR from GetCurrent is not freed here; the caller gets its own copy of the same length.
  BSTR current = m_Settings.GetCurrent();
  *pstrOut = current ? ::SysAllocStringLen(current, ::SysStringLen(current)) : nullptr;
  if (!*pstrOut)
    return call.Fail(errDriverCrashed,
                     L"GetScannerCurrentString failed because m_Settings.GetCurrent failed");
  return errOK;
}

LLDError CQRNFolvanixLLD::SetScannerCurrentString(LPCWSTR strXML) {
  lld::Call call(this, L"SetScannerCurrentString");
  if (!call.RequireStatus(m_ulStatus == statusOpen || m_ulStatus == statusLocked, m_ulStatus))
    return call.Result();
  // Snapshots taken before the merge: the stored times, and the current document kept as a string
  // so that it can be applied again if the device refuses.
  const DeviceStoredValues before = GetDeviceStoredValues();
  BSTR current = m_Settings.GetCurrent();
  const std::wstring previous = current ? std::wstring(current, ::SysStringLen(current)) : std::wstring();
  // Puts back the sleep and off times the device is known to have.
  auto restoreTimes = [&] {
    m_Settings.SetSleepTimeout(before.dwSleepTime);
    m_Settings.SetOffTimeout(before.dwOffTime);
  };

  // SetCurrent needs a BSTR, and the one made from strXML lives only for this call.
  BSTR request = ::SysAllocString(strXML);
  LONG r = static_cast<LONG>(m_Settings.SetCurrent(request));
  ::SysFreeString(request);
  if (r != errOK) {
    // Whatever the merge did, the stored times must keep telling what the
    // device has: nothing of this request reaches it.
    restoreTimes();
    return call.Fail(r, L"SetScannerCurrentString failed because m_Settings.SetCurrent failed with %d", r);
  }
  const DeviceStoredValues after = GetDeviceStoredValues();
  // Only a change of the sleep or off time reaches the device; any other change ends here without
  // a lock.
  if (after.dwSleepTime == before.dwSleepTime && after.dwOffTime == before.dwOffTime) return errOK;

  bool tookLock = false;
  if (m_ulStatus == statusOpen) {
    DWORD noWait = 0;
    // A zero-wait lock; if it fails, r keeps that error and the code below rolls back without a
    // device call.
    r = LockScanner(&noWait, sizeof noWait);
    tookLock = r == errOK;
  }
  SetCommandTimeout(m_dwDeviceTimeout);
  if (r == errOK) {
    // Both times are narrowed to WORD for the device command.
    if (m_FolvanixScanner.SetSleepTime(static_cast<WORD>(after.dwSleepTime),
                                       static_cast<WORD>(after.dwOffTime))) {
      if (tookLock) UnlockScanner();
      return errOK;
    }
    r = FailedCommandError();
  }
  // Rollback: the previous document is applied again and the times are restored, so the stored
  // settings match the device again.
  BSTR old = NewBSTR(previous);
  m_Settings.SetCurrent(old);
  ::SysFreeString(old);
  restoreTimes();
  if (LogOn(LOG_ERROR))
    _LogFmtError(
        L"SetScannerCurrentString failed because m_FolvanixScanner.SendPowerSavingTime failed with %d", r);
  if (tookLock) UnlockScanner();
  return call.Return(r);
}
