// The merge of a settings request into a copy of the supported document
// (SetCurrent): each setting kind's rule, the range numbers they compare,
// and the power-saving times and eject direction taken from the result.
//
// Divisions: range numbers; the merge run; enum; list; range; frame;
// gamma, matrix, imprinter template; power-saving times and eject
// direction; SetCurrent.
#include "settings/SettingsMerge.h"

#include <initializer_list>
#include <limits>
#include <string_view>

#include "api/LLDTypes.h"
#include "log/FuncTrace.h"
#include "log/Utils.h"
#include "platform/atl.h"
#include "settings/CQRNScannerSettingsBase.h"
#include "settings/Imprinter.h"
#include "settings/SettingsText.h"
#include "xmlstore/MSXML6StoreBSTR.h"

using settings_text::IsCSpace;
using settings_text::IsDigit;

// ---- Range numbers ----------------------------------------------------------------

namespace settings_merge {
namespace {

constexpr INT64 kMillion = 1000000;
constexpr INT64 kMax64 = std::numeric_limits<INT64>::max();

// Whether `p` begins with `word`, ignoring ASCII case.
bool StartsWithNoCase(const wchar_t* p, std::wstring_view word) {
  for (wchar_t w : word) {
    wchar_t c = *p++;
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != w) return false;
  }
  return true;
}

// Decimals of a non-negative amount in millionths: 6 less its trailing
// decimal zeros (0 for a whole amount or zero).
int Decimals(INT64 amount) {
  if (amount == 0) return 0;
  int decimals = 6;
  while (decimals > 0 && amount % 10 == 0) {
    amount /= 10;
    --decimals;
  }
  return decimals;
}

INT64 Abs(INT64 v) { return v < 0 ? -v : v; }  // never given INT64_MIN

}  // namespace

// The result is the digit string times 10^(exponent + 6), rounded half up on the first dropped
// digit. `plain` is set only when there is no exponent and nothing but blanks follows the number.
RangeNumber ReadRangeNumber(const wchar_t* text) {
  RangeNumber result;
  if (text == nullptr) return result;
  const settings_text::DecimalText number = settings_text::ScanDecimal(text);
  if (!number.read) {  // nothing reads: 0, not plain; or an infinity
    // "inf" after the sign saturates to ±kMax64, and other unreadable text stays 0; neither case
    // is plain.
    if (StartsWithNoCase(number.afterSign, L"inf")) result.millionths = number.negative ? -kMax64 : kMax64;
    return result;
  }
  const wchar_t* p = number.end;
  while (IsCSpace(*p)) ++p;
  result.plain = !number.hasExponent && *p == L'\0';
  const std::string& digits = number.digits;
  const bool negative = number.negative;

  // Scale to millionths: keep the digits down to the sixth decimal, round
  // on the first one dropped, and saturate on overflow.
  const long long shift = number.exponent + 6;
  long long kept = static_cast<long long>(digits.size());
  bool roundUp = false;
  if (shift < 0) {
    kept += shift;
    if (kept >= 0 && kept < static_cast<long long>(digits.size())) roundUp = digits[kept] >= '5';
    // When shift drops every digit the value is 0, rounding then comes from digits[0] only if kept
    // was exactly 0.
    if (kept < 0) kept = 0;
  }
  INT64 value = 0;
  bool saturated = false;
  auto push = [&](int d) {
    // Refuses the step that would pass kMax64, so a huge number saturates instead of wrapping.
    if (value > (kMax64 - d) / 10)
      saturated = true;
    else
      value = value * 10 + d;
  };
  for (long long i = 0; i < kept && !saturated; ++i) push(digits[i] - '0');
  // Zero stays zero without looping, and the loop stops as soon as saturation is hit.
  for (long long i = 0; i < shift && value != 0 && !saturated; ++i) push(0);
  if (!saturated && roundUp) {
    if (value == kMax64)
      saturated = true;
    else
      ++value;
  }
  if (saturated) value = kMax64;
  result.millionths = negative ? -value : value;
  return result;
}

// Clamps to minimum..maximum, then snaps down onto the grid counted from the minimum. Minimum 1,
// step 2 and value 4.5 give distance 3.5, of which 2 is kept, so 3. The maximum itself is returned
// even when it is off the grid.
INT64 AllowedRangeValue(INT64 value, INT64 minimum, INT64 maximum, INT64 step) {
  if (value < minimum) return minimum;
  if (value > maximum) return maximum;
  if (step <= 0) return value;
  // minimum <= value here, so the distance fits unsigned 64 bits.
  const UINT64 distance = static_cast<UINT64>(value) - static_cast<UINT64>(minimum);
  const UINT64 below = distance - distance % static_cast<UINT64>(step);
  return static_cast<INT64>(static_cast<UINT64>(minimum) + below);
}

std::wstring FormatRangeValue(INT64 value, INT64 minimum, INT64 step) {
  wchar_t buffer[40];
  // Whole step and minimum print the value in whole units, truncated toward zero.
  if (step % kMillion == 0 && minimum % kMillion == 0) {
    BufferPrintfC(buffer, 40, L"%I64d", value / kMillion);
    return buffer;
  }
  const INT64 minimumFraction = Abs(minimum) % kMillion;
  int decimals = Decimals(Abs(step));
  const int minimumDecimals = minimumFraction == 0 ? 6 : Decimals(minimumFraction);
  // Minimum 0.5 and step 0.25 give max(1, 2) = 2 decimals.
  if (minimumDecimals > decimals) decimals = minimumDecimals;
  if (decimals < 1) decimals = 1;

  // Rounded down to the decimals: grid points and the minimum have no more
  // than these, so only a maximum with more decimals moves, and inward.
  INT64 unit = 1;
  for (int i = decimals; i < 6; ++i) unit *= 10;
  INT64 units = value / unit;
  // Rounds toward minus infinity: −1.25 with 1 decimal gives units −12 remainder −50000, then −13,
  // printed as "-1.3".
  if (value % unit != 0 && value < 0) --units;
  const bool negative = units < 0;
  // Negating through unsigned avoids overflow on the most negative count.
  const UINT64 magnitude = negative ? 0 - static_cast<UINT64>(units) : static_cast<UINT64>(units);
  UINT64 scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  BufferPrintfC(buffer, 40, L"%s%I64u.%0*I64u", negative ? L"-" : L"", magnitude / scale, decimals,
                magnitude % scale);
  return buffer;
}

}  // namespace settings_merge

// ---- The merge run ------------------------------------------------------------------

namespace {

using settings_merge::ReadRangeNumber;

constexpr DWORD kOk = errOK;
constexpr DWORD kAdjusted = errValueAdjusted;
constexpr DWORD kInvalidXml = errInvalidXml;
constexpr DWORD kInvalidXmlValue = errInvalidXmlValue;
constexpr DWORD kDriverCrashed = errDriverCrashed;

// Frame numbers are far below this; reading saturates here so sums of two
// of them stay exact.
constexpr INT64 kFrameLimit = 1000000000000000LL;

// A null BSTR gives an empty string, so callers never see null text.
std::wstring Str(const CComBSTR& b) { return b.m_str ? std::wstring(b.m_str, b.Length()) : std::wstring(); }

bool GetText(MSXML6StoreBSTR& store, std::wstring& text) {
  CComBSTR b;
  if (!store.GetString(b)) return false;
  text = Str(b);
  return true;
}

bool GetText(MSXML6StoreBSTR& store, const wchar_t* path, std::wstring& text) {
  CComBSTR b;
  if (!store.GetString(path, b)) return false;
  text = Str(b);
  return true;
}

bool GetAttr(MSXML6StoreBSTR& store, const wchar_t* name, std::wstring& value) {
  CComBSTR b;
  if (!store.GetAttribute(name, b)) return false;
  value = Str(b);
  return true;
}

bool AttrIs(MSXML6StoreBSTR& store, const wchar_t* name, std::wstring_view expected) {
  std::wstring value;
  return GetAttr(store, name, value) && value == expected;
}

// A decimal integer as _wtol reads it (blanks, sign, leading digits; 0 when
// none), saturated at kFrameLimit.
INT64 ReadInteger(const std::wstring& text) {
  const wchar_t* p = text.c_str();
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  INT64 value = 0;
  // Digits past the limit are still consumed but no longer grow the value. One extra step can
  // overshoot by up to ten times, which still fits INT64 and is cut back below.
  for (; IsDigit(*p); ++p)
    if (value < kFrameLimit) value = value * 10 + (*p - L'0');
  if (value > kFrameLimit) value = kFrameLimit;
  return negative ? -value : value;
}

std::wstring Decimal(INT64 value) {
  wchar_t buffer[32];
  BufferPrintfC(buffer, 32, L"%I64d", value);
  return buffer;
}

// One run of SetCurrent: the working copy, the request and the result.
class CSettingsMerge {
 public:
  explicit CSettingsMerge(CQRNScannerSettingsBase& settings) : m_settings(settings) {}

  // Returns errOK, errValueAdjusted, or the code of the first refusal or internal failure.
  DWORD Run(BSTR strSettings);

 private:
  using Rule = DWORD (CSettingsMerge::*)(const std::wstring& path);

  DWORD MergeSection(const wchar_t* query, Rule rule);
  DWORD MergeEnum(const std::wstring& path);
  DWORD MergeList(const std::wstring& path);
  DWORD MergeRange(const std::wstring& path);
  DWORD MergeFrame(const std::wstring& path);
  DWORD MergeGamma(const std::wstring& path);
  DWORD MergeMatrix(const std::wstring& path);
  DWORD MergePrinterEscString(const std::wstring& path);
  DWORD ReadTimeouts();
  // Removes the marks from every child of the supported container; false
  // when it has no child.
  bool ClearChildMarks(std::initializer_list<const wchar_t*> marks);
  void ApplyEjectDirection();

  // Node path of the request's current node.
  std::wstring RequestPath() {
    CComBSTR path;
    // Attach makes the CComBSTR own the returned string, so it is freed when `path` goes out of
    // scope.
    path.Attach(m_settings.BuildNodePath(m_request));
    return Str(path);
  }
  // The request's current node as one relative step: its name, and its ID
  // predicate when it has one.
  std::wstring RequestStep();
  // Sticky: once set, a successful run returns errValueAdjusted and the power-saving times are not
  // applied.
  void Adjusted() { m_dwResult = kAdjusted; }
  // The format gets `text` as its single string argument.
  DWORD Fail(DWORD dwCode, const wchar_t* format, const std::wstring& text = std::wstring()) {
    if (m_settings.LogOn(LOG_ERROR)) m_settings._LogFmtError(format, text.c_str());
    return dwCode;
  }
  // An adjustment, logged at the error level like the refusals.
  void Adjust(const wchar_t* format, const std::wstring& text) {
    Fail(kAdjusted, format, text);
    Adjusted();
  }

  CQRNScannerSettingsBase& m_settings;
  MSXML6StoreBSTR m_working;  // the supported document being merged into
  // Parsed from the caller's request; read only, never written.
  MSXML6StoreBSTR m_request;
  DWORD m_dwResult = kOk;
  // Filled by ReadTimeouts from the merged copy and handed to the settings object only after a
  // clean commit.
  DWORD m_dwSleepTimeout = 0;
  DWORD m_dwOffTimeout = 0;
  bool m_bHasOffTimeout = false;
};

std::wstring CSettingsMerge::RequestStep() {
  CComBSTR name;
  m_request.GetNodeName(name);
  std::wstring step = Str(name);
  std::wstring id;
  if (GetAttr(m_request, L"ID", id)) step += L"[@ID=\"" + id + L"\"]";
  return step;
}

DWORD CSettingsMerge::Run(BSTR strSettings) {
  // The request first: a malformed one is refused before the supported
  // document is copied.
  if (!m_request.ParseXML(strSettings)) return Fail(kInvalidXml, L"SetCurrent cannot parse strSettings");
  // Node paths quote IDs in double quotes; one inside an ID would end the
  // literal and turn the rest into query text.
  if (m_request.SetContext(L"//@ID[contains(., '\"')]")) {
    std::wstring id;
    // Only the first such ID is logged.
    GetText(m_request, id);
    return Fail(kInvalidXml, L"SetCurrent failed because of bad ID - %s", id);
  }

  CComBSTR supported;
  if (!m_settings.SupportedStore().GetXML(supported) || !m_working.ParseXML(supported))
    return Fail(kDriverCrashed, L"SetCurrent cannot parse strXML");
  m_working.SetContext(L"/*");
  if (!m_settings.RemoveModuleNodes(m_working))
    return Fail(kDriverCrashed, L"SetCurrent failed because RemoveModuleNodes failed");

  // Merged in this order; the first non-OK code returns before commit, so a refused request
  // changes nothing in the settings object.
  const struct {
    const wchar_t* query;
    Rule rule;
  } sections[] = {
      {L"//Enum", &CSettingsMerge::MergeEnum},
      {L"//List", &CSettingsMerge::MergeList},
      {L"//Range", &CSettingsMerge::MergeRange},
      {L"//Frame", &CSettingsMerge::MergeFrame},
      {L"//Gamma/EightBit", &CSettingsMerge::MergeGamma},
      {L"//Matrix/TwelveBitMatrix", &CSettingsMerge::MergeMatrix},
      {L"//PrinterEscString", &CSettingsMerge::MergePrinterEscString},
  };
  for (const auto& section : sections) {
    DWORD dwCode = MergeSection(section.query, section.rule);
    if (dwCode != kOk) return dwCode;
  }

  // Read from the merged copy, so they already hold the request's values.
  if (DWORD dwCode = ReadTimeouts(); dwCode != kOk) return dwCode;
  ApplyEjectDirection();

  CComBSTR merged;
  if (!m_working.GetXML(merged))
    return Fail(kDriverCrashed, L"SetCurrent failed because the merged settings have no root");
  // Reached with or without adjustments: an adjusted request is still committed, only with its
  // values replaced.
  switch (m_settings.CommitSupported(merged)) {
    case CQRNScannerSettingsBase::CommitResult::ok:
      break;
    case CQRNScannerSettingsBase::CommitResult::parseFailed:
      return Fail(kDriverCrashed, L"SetCurrent failed to parse new settings - %s", Str(merged));
    case CQRNScannerSettingsBase::CommitResult::updateFailed:
      return Fail(kDriverCrashed, L"SetCurrent failed because UpdateCurrent() failed");
  }

  if (m_dwResult == kOk) {
    m_settings.SetSleepTimeout(m_dwSleepTimeout);
    if (m_bHasOffTimeout) m_settings.SetOffTimeout(m_dwOffTimeout);
  }
  return m_dwResult;
}

// Visits every request node the query matches. Nodes under a ModuleID ancestor, or with no node at
// the same path in the working copy, are skipped with an info log. Otherwise the rule runs with
// the working copy at the counterpart and the request at the match.
DWORD CSettingsMerge::MergeSection(const wchar_t* query, Rule rule) {
  if (!m_request.SetContext(query)) return kOk;
  do {
    CStoreCursorGuard atNode(m_request);  // the selection goes on from here
    const std::wstring path = RequestPath();
    const bool bModule = m_request.SetContext(L"ancestor-or-self::*[@ModuleID]");
    // Put back before anything else, because the ancestor lookup replaced the request's match list
    // that SeekNext goes on with.
    atNode.Restore();
    if (bModule || !m_working.SetContext(path.c_str())) {
      if (m_settings.LogOn(LOG_INFO)) m_settings._LogFmtInfo(L"SetCurrent skipping %s", path.c_str());
      continue;
    }
    if (DWORD dwCode = (this->*rule)(path); dwCode != kOk) return dwCode;
  } while (m_request.SeekNext());
  return kOk;
}

// On success the working copy is left back at the container, which the rules rely on.
bool CSettingsMerge::ClearChildMarks(std::initializer_list<const wchar_t*> marks) {
  if (!m_working.SeekFirstChild()) return false;
  do {
    for (const wchar_t* mark : marks) m_working.RemoveAttribute(mark);
  } while (m_working.SeekNextSibling());
  m_working.SeekParent();
  return true;
}

// ---- Enum ---------------------------------------------------------------------

DWORD CSettingsMerge::MergeEnum(const std::wstring& path) {
  if (!ClearChildMarks({L"IsCurrent"}))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings XML - %s", path);

  if (!m_request.SeekFirstChild())
    return Fail(kInvalidXml, L"SetCurrent failed because of bad Enum (no items)- %s", path);
  bool bMadeCurrent = false;
  do {
    if (!AttrIs(m_request, L"IsCurrent", L"true")) continue;
    const std::wstring valuePath = RequestPath();
    if (bMadeCurrent) {
      Adjust(L"SetCurrent failed because of bad Enum (more then one current value)- %s", valuePath);
      break;
    }
    // The value's own step, from the supported Enum: it must name Value
    // elements there.
    CStoreCursorGuard atEnum(m_working);
    if (!m_working.SetContext(RequestStep().c_str()))
      return Fail(kInvalidXml, L"SetCurrent failed because of bad Enum (bad tag)- %s", valuePath);
    atEnum.Restore();
    std::wstring text;
    if (!GetText(m_request, text))
      return Fail(kInvalidXml, L"SetCurrent failed because of bad Enum (bad value)- %s", valuePath);

    if (!m_working.SeekFirstChild()) continue;
    do {
      CComBSTR name;
      if (!m_working.GetNodeName(name) || !(name == L"Value")) continue;
      std::wstring supported;
      if (!GetText(m_working, supported))
        return Fail(kDriverCrashed, L"SetCurrent failed because bad Supported settings XML- %s", path);
      if (supported != text) continue;
      if (!m_working.SetAttribute(L"IsCurrent", L"true"))
        return Fail(kDriverCrashed, L"SetCurrent failed because SetString failed- %s", path);
      bMadeCurrent = true;
      break;
    } while (m_working.SeekNextSibling());
    atEnum.Restore();
  } while (m_request.SeekNextSibling());

  // No supported value matched: the run is marked adjusted and the default value, if there is one,
  // becomes current.
  if (!bMadeCurrent) {
    Adjust(L"SetCurrent failed because of bad Enum (no current value)- %s", path);
    if (m_working.SetContext(L"Value[@IsDefault]")) m_working.SetAttribute(L"IsCurrent", L"true");
  }
  return kOk;
}

// ---- List ---------------------------------------------------------------------

DWORD CSettingsMerge::MergeList(const std::wstring& path) {
  if (!ClearChildMarks({L"IsSet", L"IsSelected"}))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings XML - %s", path);

  if (!m_request.SeekFirstChild())
    return Fail(kInvalidXml, L"SetCurrent failed because of bad List (no items)- %s", path);
  CStoreCursorGuard atList(m_working);
  bool bAnySet = false;
  do {
    const bool bSet = AttrIs(m_request, L"IsSet", L"true");
    std::wstring name;
    const bool bSelected = GetAttr(m_request, L"Name", name) &&
                           (name == L"Stream" || name == L"ImageSource" || name == L"DocumentSource") &&
                           AttrIs(m_request, L"IsSelected", L"true");
    if (!bSet && !bSelected) continue;
    const bool bFound = m_working.SetContext(RequestStep().c_str());
    if (bSet) {
      if (!bFound)
        return Fail(kInvalidXml, L"SetCurrent failed because of bad List (bad tag)- %s", RequestPath());
      std::wstring id;
      if (!GetAttr(m_request, L"ID", id))
        return Fail(kInvalidXml, L"SetCurrent failed because of bad List (no ID)- %s", RequestPath());
      if (!m_working.SetAttribute(L"IsSet", L"true"))
        return Fail(kDriverCrashed, L"SetCurrent failed because SetString failed- %s", RequestPath());
      bAnySet = true;
    }
    if (bSelected && bFound) m_working.SetAttribute(L"IsSelected", L"true");
    atList.Restore();
  } while (m_request.SeekNextSibling());

  // With nothing set, an item marked IsSetByDefault is set instead.
  if (!bAnySet && m_working.SetContext(L"*[@IsSetByDefault]")) m_working.SetAttribute(L"IsSet", L"true");
  return kOk;
}

// ---- Range --------------------------------------------------------------------

DWORD CSettingsMerge::MergeRange(const std::wstring& path) {
  if (!m_working.SetContext(L"Value"))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings XML - %s", path);
  std::wstring minimum, maximum, step;
  if (!GetAttr(m_working, L"Minimum", minimum))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings XML(Min) - %s", path);
  if (!GetAttr(m_working, L"Maximum", maximum))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings XML(Max) - %s", path);
  if (!GetAttr(m_working, L"Step", step))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings XML(Step) - %s", path);

  std::wstring text;
  if (!GetText(m_request, L"Value", text))
    return Fail(kInvalidXml, L"SetCurrent failed because of bad Range (no value)- %s", path);

  const INT64 llMinimum = ReadRangeNumber(minimum.c_str()).millionths;
  const INT64 llStep = ReadRangeNumber(step.c_str()).millionths;
  const settings_merge::RangeNumber value = ReadRangeNumber(text.c_str());
  const INT64 llAllowed = settings_merge::AllowedRangeValue(
      value.millionths, llMinimum, ReadRangeNumber(maximum.c_str()).millionths, llStep);
  if (!value.plain || llAllowed != value.millionths) {
    Adjust(L"SetCurrent failed because of bad Range (value out of range)- %s", path);
    text = settings_merge::FormatRangeValue(llAllowed, llMinimum, llStep);
  }
  if (!m_working.SetString(text.c_str()))
    return Fail(kDriverCrashed, L"SetCurrent failed because SetString failed- %s", path);
  return kOk;
}

// ---- Frame --------------------------------------------------------------------

DWORD CSettingsMerge::MergeFrame(const std::wstring& path) {
  // The Limits of the document source that holds the frame: beside the
  // outermost ImageSources above it.
  std::wstring limitsPath;
  {
    CStoreCursorGuard atFrame(m_request);
    // The outermost ImageSources' parent is the document source, whose Limits hold the bounds.
    if (m_request.SetContext(L"ancestor::ImageSources[last()]") && m_request.SeekParent())
      limitsPath = RequestPath() + L"/Limits";
  }
  if (limitsPath.empty() || !m_working.SetContext(limitsPath.c_str()))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings XML - %s", path);

  auto limit = [this](const wchar_t* name, INT64& value) {
    std::wstring text;
    if (!GetText(m_working, name, text)) return false;
    value = ReadInteger(text);
    return true;
  };
  INT64 width, length, minWidth, minLength;
  if (!limit(L"Width", width))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings(Frame.Width) - %s",
                path);
  // LongLength wins over Length when both are present.
  if (!limit(L"LongLength", length) && !limit(L"Length", length))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings(Frame.Length) - %s",
                path);
  if (!limit(L"MinWidth", minWidth))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings(Frame.MinWidth) - %s",
                path);
  if (!limit(L"MinLength", minLength))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings(Frame.MinLength) - %s",
                path);

  if (!m_working.SetContext(path.c_str()))
    return Fail(kDriverCrashed, L"SetCurrent failed because of bad Supported settings - %s", path);

  // A missing or unreadable edge becomes −1, which breaks its rule and is replaced.
  auto requested = [this](const wchar_t* name) {
    std::wstring text;
    return GetText(m_request, name, text) ? ReadInteger(text) : INT64{-1};
  };
  // Each edge in turn, the later ones against the earlier ones as written:
  // a broken rule logs, adjusts and replaces the value.
  auto settle = [&](const wchar_t* edge, INT64& value, bool valid, INT64 replacement, const wchar_t* bad,
                    const wchar_t* setFailed) {
    if (!valid) {
      Adjust(bad, path);
      value = replacement;
    }
    if (m_working.SetString(edge, Decimal(value).c_str())) return true;
    Fail(kDriverCrashed, setFailed, path);
    return false;
  };
  INT64 top = requested(L"Top");
  INT64 left = requested(L"Left");
  INT64 len = requested(L"Length");
  INT64 wid = requested(L"Width");
  // With length 1000 and minLength 100, top 500 is kept. Length 600 would end at 1100, so it
  // becomes 1000 − 500 = 500. A top of 950 is not below 900, so it becomes 0. A failed write stops
  // the later edges and returns errDriverCrashed, already logged.
  if (!settle(L"Top", top, top >= 0 && top < length - minLength, 0,
              L"SetCurrent failed because of bad Frame.Top value - %s",
              L"SetCurrent failed to set Frame.Top - %s") ||
      !settle(L"Left", left, left >= 0 && left < width - minWidth, 0,
              L"SetCurrent failed because of bad Frame.Left value - %s",
              L"SetCurrent failed to set Frame.Left - %s") ||
      !settle(L"Length", len, len >= minLength && top + len <= length,
              top + len > length ? length - top : minLength,
              L"SetCurrent failed because of bad Frame.Length value - %s",
              L"SetCurrent failed to set Frame.Length - %s") ||
      !settle(L"Width", wid, wid >= minWidth && left + wid <= width,
              left + wid > width ? width - left : minWidth,
              L"SetCurrent failed because of bad Frame.Width value - %s",
              L"SetCurrent failed to set Frame.Width - %s"))
    return kDriverCrashed;

  // OverScan of each edge: a known value is taken, an empty one means
  // "Off", any other one leaves the supported value.
  for (const wchar_t* edge : {L"Top", L"Left", L"Width", L"Length"}) {
    std::wstring overScan;
    {
      CStoreCursorGuard atFrame(m_request);
      if (!m_request.SetContext(edge) || !GetAttr(m_request, L"OverScan", overScan)) continue;
    }
    if (overScan.empty()) overScan = L"Off";
    if (overScan != L"Off" && overScan != L"On" && overScan != L"Auto") continue;
    // Each edge is looked up from the frame, so the guard returns the working copy there for the
    // next edge.
    CStoreCursorGuard atFrame(m_working);
    if (m_working.SetContext(edge)) m_working.SetAttribute(L"OverScan", overScan.c_str());
  }
  return kOk;
}

// ---- Gamma, matrix, imprinter template --------------------------------------------

DWORD CSettingsMerge::MergeGamma(const std::wstring&) {
  const struct {
    const wchar_t* name;
    const wchar_t* parseFailed;
    const wchar_t* setFailed;
  } tables[] = {
      {L"Red", L"SetCurrent failed to parse Red Gamma table - %s",
       L"SetCurrent failed to set Red Gamma table - %s"},
      {L"Green", L"SetCurrent failed to parse Green Gamma table - %s",
       L"SetCurrent failed to set Green Gamma table - %s"},
      {L"Blue", L"SetCurrent failed to parse Blue Gamma table - %s",
       L"SetCurrent failed to set Blue Gamma table - %s"},
      {L"Gray", L"SetCurrent failed to parse Gray Gamma table - %s",
       L"SetCurrent failed to set Gray Gamma table - %s"},
  };
  for (const auto& table : tables) {
    std::wstring text;
    if (!GetText(m_request, table.name, text)) continue;
    BYTE scratch[GammaBlock::kSlotSize];
    if (!m_settings.ParseGamma(text.c_str(), scratch)) return Fail(kInvalidXmlValue, table.parseFailed, text);
    if (!m_working.SetString(table.name, text.c_str())) return Fail(kDriverCrashed, table.setFailed, text);
  }
  return kOk;
}

DWORD CSettingsMerge::MergeMatrix(const std::wstring&) {
  std::wstring text;
  if (!GetText(m_request, text)) return kOk;
  // Parsed only to validate the text, which must fill nine WORDs; the text itself is what gets
  // stored.
  WORD scratch[9];
  if (!m_settings.ParseMatrix(text.c_str(), scratch))
    return Fail(kInvalidXmlValue, L"SetCurrent failed to parse 3x3 Matrix - %s", text);
  if (!m_working.SetString(text.c_str()))
    return Fail(kDriverCrashed, L"SetCurrent failed to set 3x3 Matrix - %s", text);
  return kOk;
}

DWORD CSettingsMerge::MergePrinterEscString(const std::wstring&) {
  std::wstring text;
  if (!GetText(m_request, text)) return kOk;
  // A template the imprinter cannot take is the request's fault, refused
  // as a value, before anything is applied.
  const size_t length = ToWindows1252(text).size();
  // The length is counted in Windows-1252 bytes, one per UTF-16 unit, as the imprinter expansion
  // will count it.
  if (length > kImprinterTemplateMax)
    return Fail(kInvalidXmlValue, L"SetCurrent failed because PrinterEscString is too long - %s", text);
  if (!m_working.SetString(text.c_str()))
    return Fail(kDriverCrashed, L"SetCurrent failed to PrinterEscString - %s", text);
  return kOk;
}

// ---- Power-saving times and eject direction -----------------------------------------

DWORD CSettingsMerge::ReadTimeouts() {
  // A missing or negative value fails; values above 32 bits are clamped to 0xFFFFFFFF.
  auto read = [this](DWORD& minutes) {
    std::wstring text;
    if (!GetText(m_working, text)) return false;
    INT64 value = ReadInteger(text);
    if (value < 0) return false;
    minutes = value > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<DWORD>(value);
    return true;
  };
  if (!m_working.SetContext(L"//SleepTimeout/Range/Value"))
    return Fail(kDriverCrashed, L"SetCurrent failed because cannot find Timeout node in Supported settings");
  if (!read(m_dwSleepTimeout))
    return Fail(kDriverCrashed, L"SetCurrent failed because cannot find Timeout value in Supported settings");
  // OffTimeout is optional; without it only the sleep time is applied.
  if (m_working.SetContext(L"//OffTimeout/Range/Value")) {
    if (!read(m_dwOffTimeout))
      return Fail(kDriverCrashed,
                  L"SetCurrent failed because cannot find Timeout value in Supported settings");
    m_bHasOffTimeout = true;
  }
  return kOk;
}

// A request that feeds from two set document sources and ejects to the back
// of the feeder moves a tray's eject direction to the front.
void CSettingsMerge::ApplyEjectDirection() {
  if (!m_request.SetContext(L"//Item[@Name=\"DocumentSource\"][@IsSet=\"true\"]")) return;
  CStoreCursorGuard first(m_request);
  // Needs at least two set document sources. The direction comes from the second when it is a
  // Feeder and from the first otherwise.
  if (!m_request.SeekNext()) return;
  std::wstring type;
  if (!GetAttr(m_request, L"Type", type)) return;
  if (type != L"Feeder") first.Restore();
  std::wstring eject;
  if (!GetText(m_request, L"EjectDirection/Enum/Value[@IsCurrent=\"true\"]", eject) || eject != L"Back")
    return;

  if (!m_working.SetContext(L"//Item[@Name=\"DocumentSource\"][@ID=\"Tray\"]/EjectDirection/Enum") ||
      !m_working.SeekFirstChild())
    return;
  // Only the first two values of the tray's Enum are looked at. Each change the store reports
  // marks the run adjusted, which also keeps the timeouts from being applied.
  for (int i = 0; i < 2; ++i) {
    std::wstring text;
    GetText(m_working, text);
    if (text == L"Front" && m_working.SetAttribute(L"IsCurrent", L"true")) Adjusted();
    if (text == L"Back" && m_working.RemoveAttribute(L"IsCurrent")) Adjusted();
    if (!m_working.SeekNextSibling()) break;
  }
}

}  // namespace

// ---- SetCurrent ---------------------------------------------------------------------

DWORD CQRNScannerSettingsBase::SetCurrent(BSTR strSettings) {
  DWORD dwResult = errDriverCrashed;
  // The trace is given dwResult's address, so it sees errDriverCrashed until Run's result is
  // stored.
  CFuncTraceHolder trace(BeginFuncTrace(this, L"CQRNScannerSettingsBase::SetCurrent"));
  if (trace) trace->SetResultDWORD(&dwResult);
  // A fresh merge object per call: its working and request stores live only for this request.
  dwResult = CSettingsMerge(*this).Run(strSettings);
  return dwResult;
}
