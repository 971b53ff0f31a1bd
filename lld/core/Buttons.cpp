// Buttons and sensors: key events into the process-wide button tables,
// button and sensor polls named by items of the supported-settings
// document.
#include "core/Buttons.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "core/CQRNFolvanixLLD.h"
#include "core/SupportedItems.h"
#include "log/FuncTrace.h"
#include "log/Utils.h"

namespace {

constexpr DWORD kKeyReadTimeout = 10000;  // ms

UINT_PTR Addr(const void* p) { return reinterpret_cast<UINT_PTR>(p); }

void Put(PVOID pOut, DWORD value) { std::memcpy(pOut, &value, sizeof value); }

// Bits 4 and 5 of a record's first event byte name the button of all its events.
int ButtonOf(const KeyEvent& record) { return (record.byKeyData >> 4) & 0x03; }

// The device says how many event bytes follow; the record holds no more
// than kKeyEventBytes of them.
DWORD EventCount(const KeyEvent& record) {
  return std::min<DWORD>(record.byRemainAndNumEvents & 0x7F, lld::kKeyEventBytes);
}

bool MoreFollow(const KeyEvent& record) { return (record.byRemainAndNumEvents & 0x80) != 0; }

// "Button<n>" with a decimal n; false when no number follows the prefix.
bool ParseButtonId(const std::wstring& id, long* number) {
  static constexpr wchar_t kPrefix[] = L"Button";
  constexpr size_t kPrefixLength = sizeof kPrefix / sizeof kPrefix[0] - 1;
  if (id.compare(0, kPrefixLength, kPrefix) != 0) return false;
  const wchar_t* digits = id.c_str() + kPrefixLength;
  wchar_t* end = nullptr;
  const long value = std::wcstol(digits, &end, 10);
  if (end == digits) return false;
  *number = value;
  return true;
}

}  // namespace

namespace lld {

ProcessButtons& ProcessButtons::Get() {
  static auto* buttons = new ProcessButtons;
  return *buttons;
}

bool ReadKeyRecords(const std::function<bool(KeyEvent*)>& read, ButtonTables& tables) {
  KeyEvent record = {};
  DWORD taken = 0;
  bool failed = false;
  // False at the limit too: a device that keeps saying "more" is read no
  // further.
  auto next = [&] {
    if (taken == kKeyRecordLimit) return false;
    ++taken;
    record = {};
    failed = !read(&record);
    return !failed;
  };
  while (next()) {
    int b = ButtonOf(record);
    DWORD count = EventCount(record);
    const BYTE* events = &record.byKeyData;
    for (DWORD i = 0; i < count; ++i) {
      switch (events[i] & 0xC0) {
        case kKindPress:
          tables.state[b] = 0;
          tables.press[b] = 0;
          break;
        case kKindRelease:
          if (tables.state[b] != 0) {
            tables.state[b] = 0;  // the end of a long press: its press stays
          } else {
            tables.state[b] = 1;
            tables.press[b] = 1;
          }
          break;
        case kKindLong:
          tables.state[b] = 2;
          tables.press[b] = 2;
          break;
        case kKindMore:
          // The events go on from the next index of the last record read.
          do {
            if (!next()) return !failed;
          } while (MoreFollow(record));
          tables.state[b] = 0;
          b = ButtonOf(record);
          count = EventCount(record);
          break;
      }
    }
    if (!MoreFollow(record)) return true;
  }
  return !failed;
}

std::wstring ButtonsDocument(int button, BYTE press) {
  // Buttons 0 and 1 know no long press.
  const wchar_t* event = press == 2 && button >= 2 ? L"Long" : L"Short";
  return StringPrintfC(
      L"<Buttons>\r\n<Button ID=\"%d\">\r\n<Event Function=\"0\">%s</Event>\r\n"
      L"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button%d\"]]]></XPath>\r\n</Button>\r\n</Buttons>",
      button, event, button);
}

}  // namespace lld

LLDError CQRNFolvanixLLD::ReadButtons() {
  lld::Call call(this, L"ReadButtons");
  // The time-out in force before comes back afterwards, so the commands of
  // the caller that follow run as they would have without this read.
  const DWORD before = m_ScannerDevice.GetTimeout();
  SetCommandTimeout(kKeyReadTimeout);
  bool ok = lld::ProcessButtons::Get().With([this](lld::ButtonTables& tables) {
    return lld::ReadKeyRecords([this](KeyEvent* record) { return m_FolvanixScanner.GetKeyEvent(record); },
                               tables);
  });
  LLDError err = errOK;
  if (!ok) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ReadButtons failed because GetKeyEvent failed");
    err = FailedCommandError();
  }
  SetCommandTimeout(before);
  return call.Return(err);
}

LLDError CQRNFolvanixLLD::PollButton(PVOID pOut, LPCWSTR strXMLIn) {
  lld::Call call(this, L"PollButton", L"pulState = 0x%X, strButton = %s", static_cast<unsigned>(Addr(pOut)),
                 lld::Shown(strXMLIn));
  DWORD state = 0;
  call.Output(L"*pulState = %d", &state, TRACE_LONG);
  Put(pOut, state);

  MSXML6StoreBSTR store;
  if (const LLDError e = lld::SelectItemFor(L"PollButton", *this, m_Settings, store, strXMLIn); e != errOK)
    return call.Return(e);
  std::wstring type;
  if (!lld::Attribute(store, L"Type", &type))
    return call.Fail(errDriverCrashed, L"PollButton failed to GetAttribute Type");

  // The double-feed buttons are sensor flags: they need no lock.
  if (type == L"DFDIgnore" || type == L"DFDStop") {
    BYTE flags[kSensorFlagsSize] = {};
    if (m_FolvanixScanner.GetSensorFlags(flags)) {
      const BYTE bit = type == L"DFDIgnore" ? 0x01 : 0x02;
      state = (flags[2] & bit) ? 1 : 0;
    }
    Put(pOut, state);
    return errOK;
  }

  if (!call.RequireStatus(m_ulStatus == statusLocked, m_ulStatus)) return call.Result();
  std::wstring id;
  if (!lld::Attribute(store, L"ID", &id))
    return call.Fail(errDriverCrashed, L"PollButton failed to GetAttribute ID");
  long number = 0;
  if (!ParseButtonId(id, &number))
    return call.Fail(errDriverCrashed, L"PollButton failed because of bad format of strN - %s", id.c_str());
  if (number < 0 || number >= lld::kButtonCount)
    return call.Fail(errInvalidXmlValue, L"PollButton failed because of bad button index - %d",
                     static_cast<int>(number));
  if (const LLDError e = ReadButtons(); e != errOK) return call.Return(e);
  // A press is reported once.
  state = lld::ProcessButtons::Get().With([number](lld::ButtonTables& tables) {
    const BYTE press = tables.press[number];
    tables.press[number] = 0;
    return press;
  });
  Put(pOut, state);
  return errOK;
}

LLDError CQRNFolvanixLLD::PollButtons(BSTR* pstrOut) {
  lld::Call call(this, L"PollButtons", L"pstrOut = 0x%X", static_cast<unsigned>(Addr(pstrOut)));
  *pstrOut = nullptr;
  if (!call.RequireStatus(m_ulStatus >= statusLocked, m_ulStatus)) return call.Result();
  // A failed read leaves the presses for the next poll; the caller sees
  // success with no document.
  if (ReadButtons() != errOK) return errOK;
  std::wstring document = lld::ProcessButtons::Get().With([](lld::ButtonTables& tables) {
    std::wstring text;
    for (int i = 0; i < lld::kButtonCount; ++i) {
      if (tables.press[i] == 0) continue;
      text = lld::ButtonsDocument(i, tables.press[i]);
      break;
    }
    // Only the lowest is reported; the others are dropped with it.
    std::memset(tables.press, 0, sizeof tables.press);
    return text;
  });
  if (!document.empty()) *pstrOut = ::SysAllocStringLen(document.data(), static_cast<UINT>(document.size()));
  return errOK;
}

LLDError CQRNFolvanixLLD::PollSensor(PVOID pOut, LPCWSTR strXMLIn) {
  lld::Call call(this, L"PollSensor", L"pulState = 0x%X, strSensor = %s", static_cast<unsigned>(Addr(pOut)),
                 lld::Shown(strXMLIn));
  DWORD state = 0;
  call.Output(L"*pulState = %d", &state, TRACE_LONG);
  Put(pOut, state);
  // Between sheets, or after the session's end, the sensors may be read
  // while scanning.
  const bool allowed =
      m_ulStatus == statusLocked || (m_ulStatus == statusScanning && m_ulBoundary >= boundaryPage);
  if (!call.RequireStatus(allowed, m_ulStatus)) return call.Result();
  auto unrecognised = [&](const wchar_t* line) {
    if (line && LogOn(LOG_ERROR)) _LogFmtError(line, lld::Shown(strXMLIn));
    return call.Fail(errInvalidXmlValue,
                     L"PollSensor failed because of unrecognized sensor type or bad XPath");
  };

  MSXML6StoreBSTR store;
  switch (lld::SelectSupportedItem(m_Settings, store, strXMLIn)) {
    case lld::ItemLookup::found:
      break;
    case lld::ItemLookup::noDocument:
      return call.Fail(errDriverCrashed, L"PollSensor failed because GetSupported failed");
    case lld::ItemLookup::notParsed:
      return unrecognised(L"PollSensor failed because ParseXML failed");
    case lld::ItemLookup::noMatch:
      return unrecognised(L"PollSensor failed because SetContext failed - %s");
  }
  std::wstring usage, type;
  if (!lld::Attribute(store, L"Usage", &usage) || usage != L"Poll")
    return unrecognised(L"PollSensor failed because GetAttribute \"Usage\" failed");
  if (!lld::Attribute(store, L"Type", &type))
    return unrecognised(L"PollSensor failed because GetAttribute \"Type\" failed");

  if (type == L"Media") {
    // Item, List, Sensors, then the document source the sensor belongs to.
    static const wchar_t* const kSteps[] = {L"PollSensor failed because SeekParent_0 failed",
                                            L"PollSensor failed because SeekParent_1 failed",
                                            L"PollSensor failed because SeekParent_2 failed"};
    std::wstring source;
    bool reached = true;
    for (const wchar_t* line : kSteps) {
      if (store.SeekParent()) continue;
      if (LogOn(LOG_ERROR)) _LogFmtError(line);
      reached = false;
      break;
    }
    if (!reached || !lld::Attribute(store, L"Type", &source) || (source != L"ADF" && source != L"Feeder"))
      return call.Fail(errInvalidXmlValue, L"PollSensor failed because of unsupported document source");
    SetCommandTimeout(m_dwDeviceTimeout);
    bool present = false;
    BYTE size = 0;
    if (!m_FolvanixScanner.ReadDocument(present, size)) {
      const LLDError err = FailedCommandError();
      return call.Fail(err, L"PollSensor failed because MediaCheck failed with %d", err);
    }
    if (present && source == L"ADF") state = 1;
    Put(pOut, state);
    return errOK;
  }
  if (type == L"Cover") {
    // After a failed command the sense is answered from the cache, which
    // still tells why it failed; otherwise the device's clear sense.
    SetCommandTimeout(m_dwDeviceTimeout);
    BYTE sense[kSenseSize] = {};
    m_FolvanixScanner.RequestSense(sense);
    const LONG condition = LastDeviceError();
    state = condition == errCoverOpen || condition == errImprinterCoverOpen ? 1 : 0;
    Put(pOut, state);
    return errOK;
  }
  return unrecognised(nullptr);
}
