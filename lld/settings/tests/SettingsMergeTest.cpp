// The settings merge over the embedded template: what each kind of setting
// takes, what it turns into an allowed value, what it refuses, and that a
// refusal leaves documents, records and stored times as they were.
//
// Divisions: range numbers; the merge; supported documents the template does
// not show.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/LLDTypes.h"
#include "fvlogtest/recording_sink.h"
#include "fvtest/temp_root.h"
#include "log/LogInterface.h"
#include "platform/atl.h"
#include "settings/CScannerSettings_Fvx.h"
#include "settings/DeviceStoredValues.h"
#include "settings/SettingsMerge.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace {

using settings_merge::AllowedRangeValue;
using settings_merge::FormatRangeValue;
using settings_merge::ReadRangeNumber;

constexpr INT64 kM = 1000000;  // one in millionths
constexpr INT64 kMax64 = INT64_MAX;

// ---- Range numbers -----------------------------------------------------------

TEST(RangeNumber, ReadsDecimalTextExactlyAndNothingElseAsPlain) {
  const struct {
    const wchar_t* text;
    INT64 millionths;
    bool plain;
  } cases[] = {
      {L"15", 15 * kM, true},
      {L" 15.0 ", 15 * kM, true},
      {L"+7", 7 * kM, true},
      {L".5", kM / 2, true},
      {L"5.", 5 * kM, true},
      // Grid values that a binary product would put just below the grid.
      {L"4.1", 4100000, true},
      {L"8.2", 8200000, true},
      {L"16.4", 16400000, true},
      {L"0.0000005", 1, true},  // to the nearest millionth, halves away from zero
      {L"-0.0000005", -1, true},
      {L"0.0000004", 0, true},
      {L"128.4999999", 128500000, true},
      {L"99999999999999999999", kMax64, true},  // saturates
      {L"-99999999999999999999", -kMax64, true},
      // Not plain decimal text: never stored as sent.
      {L"1e2", 100 * kM, false},
      {L"1e400", kMax64, false},
      {L"1e-400", 0, false},
      {L"15abc", 15 * kM, false},
      {L"inf", kMax64, false},
      {L"-Infinity", -kMax64, false},
      {L"nan", 0, false},
      {L"0x1F", 0, false},
      {L"abc", 0, false},
      {L"", 0, false},
      {L".", 0, false},
      {L"0,5", 0, false},
  };
  for (const auto& c : cases) {
    settings_merge::RangeNumber n = ReadRangeNumber(c.text);
    EXPECT_EQ(n.millionths, c.millionths) << testing::PrintToString(std::wstring(c.text));
    EXPECT_EQ(n.plain, c.plain) << testing::PrintToString(std::wstring(c.text));
  }
  EXPECT_EQ(ReadRangeNumber(nullptr).millionths, 0);
}

TEST(RangeNumber, AllowedValueAndItsText) {
  const struct {
    INT64 value, minimum, maximum, step;
    const wchar_t* text;
  } cases[] = {
      {300 * kM, 1 * kM, 255 * kM, kM, L"255"},
      {0, 1 * kM, 255 * kM, kM, L"1"},
      {128500000, 1 * kM, 255 * kM, kM, L"128"},
      {1050000, 500000, 4 * kM, 100000, L"1.0"},     // down to the grid point below
      {30 * kM, 400000, 25900000, 100000, L"25.9"},  // a fractional maximum
      {-5 * kM, -1 * kM, 1 * kM, kM, L"-1"},
      {-2 * kM, -500000, kM, 250000, L"-0.50"},
      {kMax64, 0, 4294967295 * kM, kM, L"4294967295"},        // wider than 32 bits
      {3 * kM, 0, 10 * kM, 100000, L"3.000000"},              // a whole minimum counts six decimals
      {kMax64, -kMax64, kMax64, 3, L"9223372036854.775805"},  // no overflow at the limits
      {9 * kM, kM / 2, 8250000, kM / 2, L"8.2"},              // a maximum off the decimals goes inward
  };
  for (const auto& c : cases) {
    INT64 allowed = AllowedRangeValue(c.value, c.minimum, c.maximum, c.step);
    EXPECT_EQ(FormatRangeValue(allowed, c.minimum, c.step), c.text) << c.value;
  }
}

TEST(RangeNumber, StepOfZeroOrLessHasNoGrid) {
  for (INT64 step : {INT64{0}, INT64{-kM}}) {
    EXPECT_EQ(AllowedRangeValue(7300000, 0, 10 * kM, step), 7300000);
    EXPECT_EQ(AllowedRangeValue(11 * kM, 0, 10 * kM, step), 10 * kM);
    EXPECT_EQ(AllowedRangeValue(-1, 0, 10 * kM, step), 0);
  }
}

// ---- The merge ------------------------------------------------------------------

// The real model, whose conversion a test can make fail.
class Model : public CScannerSettings_Fvx {
 public:
  bool ConvertXmlToSettings(BSTR text) override {
    return !failConversion && CScannerSettings_Fvx::ConvertXmlToSettings(text);
  }
  bool failConversion = false;
};

std::wstring Str(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// `inner` inside the elements a "/"-separated path names.
std::wstring Nest(const std::wstring& path, const std::wstring& inner) {
  std::wstring open, close;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L'/', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring name = path.substr(start, end - start);
    open += L"<" + name + L">";
    close.insert(0, L"</" + name.substr(0, name.find(L' ')) + L">");
    start = end + 1;
  }
  return open + inner + close;
}

std::wstring AtAdf(const std::wstring& inner) {
  return Nest(L"Scanner/DocumentSources/List/Item ID=\"ADF\"", inner);
}
std::wstring AtSide(const std::wstring& side, const std::wstring& inner) {
  return AtAdf(Nest(L"ImageSources/List/Item ID=\"" + side + L"\"", inner));
}
std::wstring AtStream(const std::wstring& stream, const std::wstring& inner) {
  return AtSide(L"Front1", Nest(L"Streams/List/Item ID=\"" + stream + L"\"", inner));
}
std::wstring RangeOf(const std::wstring& value) { return L"<Range><Value>" + value + L"</Value></Range>"; }
std::wstring Hardware(const std::wstring& inner) { return Nest(L"Scanner/HardwareSettings", inner); }

const std::wstring kAdf = L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]";
const std::wstring kFront1 = kAdf + L"/ImageSources/List/Item[@ID=\"Front1\"]";
const std::wstring kStreams = kFront1 + L"/Streams/List";
const std::wstring kColor1 = kStreams + L"/Item[@ID=\"Color1\"]";
const std::wstring kMono1 = kStreams + L"/Item[@ID=\"Mono1\"]";

// The text without the marks the merge sets again.
std::wstring WithoutMarks(std::wstring text) {
  for (const std::wstring mark : {L" IsCurrent=\"true\"", L" IsSet=\"true\""})
    for (size_t at; (at = text.find(mark)) != std::wstring::npos;) text.erase(at, mark.size());
  return text;
}

// Everything a refused request must leave as it was.
struct Snapshot {
  std::wstring supported;
  std::wstring current;
  std::vector<BYTE> records;
  DWORD sleep;
  DWORD off;
  bool operator==(const Snapshot&) const = default;
};

class SettingsMerge : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ResetDeviceStoredValues();
    // Both imprinters, so their settings are in the document.
    UpdateDeviceStoredValues([](DeviceStoredValues& v) { v.abySupportInfo[0] = 0xC3; });
    g_LogObject.Set(m_sink);
    ASSERT_TRUE(m_model.Init());
  }
  void TearDown() override { g_LogObject.Take(); }

  DWORD Set(const std::wstring& request) { return m_model.SetCurrent(CComBSTR(request.c_str())); }

  std::wstring Supported() {
    CComBSTR text;
    text.Attach(m_model.GetSupported());
    return Str(text);
  }
  // The text of the first node the path selects in the supported document.
  std::wstring At(const std::wstring& xpath, const wchar_t* attribute = nullptr) {
    MSXML6StoreBSTR doc;
    CComBSTR text;
    if (!doc.ParseXML(CComBSTR(Supported().c_str())) || !doc.SetContext(xpath.c_str())) return L"<missing>";
    bool found = attribute ? doc.GetAttribute(attribute, text) : doc.GetString(text);
    return found ? Str(text) : L"<none>";
  }
  int Count(const std::wstring& xpath) {
    MSXML6StoreBSTR doc;
    if (!doc.ParseXML(CComBSTR(Supported().c_str())) || !doc.SetContext(xpath.c_str())) return 0;
    int n = 1;
    while (doc.SeekNext()) ++n;
    return n;
  }
  Snapshot Take() {
    Snapshot s{Supported(), Str(m_model.GetCurrent()), {}, 0, 0};
    auto add = [&s](const auto& member) {
      const BYTE* p = reinterpret_cast<const BYTE*>(&member);
      s.records.insert(s.records.end(), p, p + sizeof member);
    };
    add(m_model.m_Windows);
    add(m_model.m_SourceFlags);
    add(m_model.m_Imprinters);
    add(m_model.m_GammaBlocks);
    for (wchar_t c : m_model.m_strFirstSourceId) s.records.push_back(static_cast<BYTE>(c));
    DeviceStoredValues v = GetDeviceStoredValues();
    s.sleep = v.dwSleepTime;
    s.off = v.dwOffTime;
    return s;
  }

  // Every level on, so every message of the merge is formatted.
  std::shared_ptr<fvlogtest::RecordingSink> m_sink =
      std::make_shared<fvlogtest::RecordingSink>(fvlogtest::Levels::AllOn);
  Model m_model;
};

// The XPath of a path in Nest's form: `Item ID="x"` becomes `Item[@ID="x"]`.
std::wstring XPathOf(std::wstring path) {
  for (size_t at; (at = path.find(L" ID=\"")) != std::wstring::npos;) {
    size_t end = path.find(L'"', at + 5);
    path.replace(at, end + 1 - at, L"[@ID=\"" + path.substr(at + 5, end - at - 5) + L"\"]");
  }
  return L"/" + path;
}

TEST_F(SettingsMerge, RangesTakeValidTextAsSentAndAdjustTheRest) {
  const std::wstring front1 =
      L"Scanner/DocumentSources/List/Item ID=\"ADF\"/ImageSources/List/Item ID=\"Front1\"";
  const std::wstring color1 = front1 + L"/Streams/List/Item ID=\"Color1\"/ImageQuality/";
  const std::wstring topOffset = front1 + L"/Imprinters/List/Item ID=\"TopBefore\"/TopOffset";
  const std::wstring counterStart =
      L"Scanner/DocumentSources/List/Item ID=\"ADF\"/ImageSources/List/Item ID=\"Back1\""
      L"/Imprinters/List/Item ID=\"BottomAfter\"/CounterStart";
  const struct {
    std::wstring setting;
    const wchar_t* sent;
    const wchar_t* stored;
    DWORD result;
  } cases[] = {
      {color1 + L"Brightness", L"300", L"255", errValueAdjusted},
      {color1 + L"Brightness", L"0", L"1", errValueAdjusted},
      {color1 + L"Brightness", L"128.5", L"128", errValueAdjusted},
      {color1 + L"Brightness", L"15.0", L"15.0", errOK},
      {color1 + L"Brightness", L"nan", L"1", errValueAdjusted},
      {color1 + L"Brightness", L"1e2", L"100", errValueAdjusted},
      {color1 + L"Highlight", L"abc", L"0", errValueAdjusted},
      {color1 + L"GammaCorrection", L"1.05", L"1.0", errValueAdjusted},
      {topOffset, L"30", L"25.9", errValueAdjusted},
      {topOffset, L"16.4", L"16.4", errOK},
      {topOffset, L"4.1", L"4.1", errOK},
      {counterStart, L"5000000000", L"4294967295", errValueAdjusted},
      {L"Scanner/HardwareSettings/SleepTimeout", L"61", L"60", errValueAdjusted},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_model.Reset());
    const std::wstring xpath = XPathOf(c.setting) + L"/Range/Value";
    EXPECT_EQ(Set(Nest(c.setting, RangeOf(c.sent))), c.result) << xpath << " " << c.sent;
    EXPECT_EQ(At(xpath), c.stored) << xpath;
  }
}

TEST_F(SettingsMerge, RangeWithoutValueIsMalformed) {
  EXPECT_EQ(Set(AtStream(L"Color1", Nest(L"ImageQuality/Brightness", L"<Range/>"))), errInvalidXml);
}

TEST_F(SettingsMerge, EnumMarksOneMatchingValueOrFallsBackToTheDefault) {
  const std::wstring current = kAdf + L"/LengthDetection/Enum/Value[@IsCurrent=\"true\"]";
  const struct {
    const wchar_t* values;
    const wchar_t* current;  // null when the request is refused
    DWORD result;
  } cases[] = {
      {L"<Value IsCurrent=\"true\">Off</Value>", L"Off", errOK},
      {L"<!-- note --><Value>On</Value><Value IsCurrent=\"true\">Off</Value>", L"Off", errOK},
      {L"<Value IsCurrent=\"true\">Off</Value><Value IsCurrent=\"true\">On</Value>", L"Off",
       errValueAdjusted},
      {L"<Value>Off</Value>", L"On", errValueAdjusted},
      {L"<Value IsCurrent=\"true\">Sometimes</Value>", L"On", errValueAdjusted},
      {L"<Value IsCurrent=\"true\">off</Value>", L"On", errValueAdjusted},  // case counts
      {L"<Value IsCurrent=\"TRUE\">Off</Value>", L"On", errValueAdjusted},
      {L"", nullptr, errInvalidXml},
      {L"<Item IsCurrent=\"true\">Off</Item>", nullptr, errInvalidXml},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_model.Reset());
    // The other Enum of the request is merged first and must not survive a
    // refusal.
    std::wstring request = AtAdf(Nest(L"PaperHandling/Enum", L"<Value IsCurrent=\"true\">Fragile</Value>") +
                                 Nest(L"LengthDetection/Enum", c.values));
    EXPECT_EQ(Set(request), c.result) << testing::PrintToString(std::wstring(c.values));
    EXPECT_EQ(At(current), c.current ? c.current : L"On");
    EXPECT_EQ(Count(kAdf + L"/LengthDetection/Enum/Value[@IsCurrent]"), 1);
    EXPECT_EQ(At(kAdf + L"/PaperHandling/Enum/Value[@IsCurrent=\"true\"]"),
              c.current ? L"Fragile" : L"Normal");
  }
}

TEST_F(SettingsMerge, ListMarksReplaceTheSupportedOnes) {
  auto streams = [](const std::wstring& items) { return AtSide(L"Front1", Nest(L"Streams/List", items)); };
  auto setIds = [this] {
    std::wstring ids;
    for (const wchar_t* id : {L"Color1", L"Gray1", L"Mono1"})
      if (At(kStreams + L"/Item[@ID=\"" + id + L"\"]", L"IsSet") == L"true") ids += id;
    return ids;
  };

  EXPECT_EQ(Set(streams(L"<Item ID=\"Color1\" Name=\"Stream\" IsSet=\"true\" IsSelected=\"true\"/>")), errOK);
  EXPECT_EQ(setIds(), L"Color1");
  EXPECT_EQ(At(kColor1, L"IsSelected"), L"true");

  // None set: the item set by default.
  EXPECT_EQ(Set(streams(L"<Item ID=\"Gray1\"/>")), errOK);
  EXPECT_EQ(setIds(), L"Mono1");
  EXPECT_EQ(At(kColor1, L"IsSelected"), L"<none>");

  // Unknown, missing ID or no items: refused, nothing applied.
  const std::wstring before = Supported();
  for (const wchar_t* items : {L"<Item ID=\"Color1\" IsSet=\"true\"/><Item ID=\"Color9\" IsSet=\"true\"/>",
                               L"<Item IsSet=\"true\"/>", L""}) {
    EXPECT_EQ(Set(streams(items)), errInvalidXml) << testing::PrintToString(std::wstring(items));
    EXPECT_EQ(Supported(), before);
  }
}

TEST_F(SettingsMerge, FrameStaysInsideTheLimitsOfItsDocumentSource) {
  auto frame = [](const std::wstring& edges) { return AtStream(L"Color1", Nest(L"Frame", edges)); };
  auto edges = [this] {
    std::wstring text;
    for (const wchar_t* edge : {L"Top", L"Left", L"Width", L"Length"})
      text += At(kColor1 + L"/Frame/" + edge) + L"," + At(kColor1 + L"/Frame/" + edge, L"OverScan") + L";";
    return text;
  };
  const struct {
    const wchar_t* edges;
    const wchar_t* stored;
    DWORD result;
  } cases[] = {
      {L"<Top>100</Top><Left>200</Left><Width>8000</Width><Length>90000</Length>",
       L"100,Auto;200,Auto;8000,Auto;90000,Auto;", errOK},
      // Width beyond the limit from its left edge; missing Top.
      {L"<Left>3000</Left><Width>9000</Width><Length>11000</Length>",
       L"0,Auto;3000,Auto;8890,Auto;11000,Auto;", errValueAdjusted},
      // Too long for the long-document limit; too narrow; negative.
      {L"<Top>500</Top><Left>-1</Left><Width>10</Width><Length>200000</Length>",
       L"500,Auto;0,Auto;1900,Auto;99500,Auto;", errValueAdjusted},
      {L"<Top>99000</Top><Left>0</Left><Width>8500</Width><Length>11000</Length>",
       L"0,Auto;0,Auto;8500,Auto;11000,Auto;", errValueAdjusted},
      {L"<Top OverScan=\"\">0</Top><Left OverScan=\"On\">0</Left><Width OverScan=\"Maybe\">8500</Width>"
       L"<Length OverScan=\"Off\">11000</Length>",
       L"0,Off;0,On;8500,Auto;11000,Off;", errOK},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_model.Reset());
    EXPECT_EQ(Set(frame(c.edges)), c.result) << testing::PrintToString(std::wstring(c.edges));
    EXPECT_EQ(edges(), c.stored);
  }
}

// 256 (or `count`) gamma tokens of the identity, reversed.
std::wstring GammaText(int count) {
  std::wstring text;
  for (int i = 0; i < count; ++i) {
    wchar_t token[8];
    swprintf(token, 8, L"0x%02X", 255 - i);
    text += (i ? (i % 16 ? L" " : L"\n") : L"") + std::wstring(token);
  }
  return text;
}

TEST_F(SettingsMerge, GammaAndMatrixTextsMustParse) {
  const std::wstring gray = kMono1 + L"/ImageQuality/Gamma/EightBit/Gray";
  const std::wstring matrix = kMono1 + L"/ImageQuality/Matrix/TwelveBitMatrix";
  const std::wstring identity = At(gray);

  EXPECT_EQ(Set(AtStream(L"Mono1", Nest(L"ImageQuality/Gamma/EightBit/Gray", GammaText(256)))), errOK);
  EXPECT_EQ(At(gray), GammaText(256));

  const std::wstring before = Supported();
  EXPECT_EQ(Set(AtStream(L"Mono1", Nest(L"ImageQuality/Gamma/EightBit/Gray", GammaText(255)))),
            errInvalidXmlValue);
  EXPECT_EQ(Set(AtStream(L"Mono1", Nest(L"ImageQuality/Matrix/TwelveBitMatrix", L"0x400 0x000 0x000"))),
            errInvalidXmlValue);
  EXPECT_EQ(Supported(), before);

  const wchar_t* text = L"0x400 0x000 0x000 0x000 0x400 0x000 0x000 0x000 0x401";
  EXPECT_EQ(Set(AtStream(L"Mono1", Nest(L"ImageQuality/Matrix/TwelveBitMatrix", text))), errOK);
  EXPECT_EQ(At(matrix), text);
  EXPECT_NE(identity, GammaText(256));
}

TEST_F(SettingsMerge, RefusalLeavesDocumentsRecordsAndTimesAsTheyWere) {
  // Each request changes the sleep time and a brightness before it is
  // refused, so a half-merged state would show.
  auto withChanges = [](const std::wstring& stream) {
    return L"<Scanner><HardwareSettings><SleepTimeout>" + RangeOf(L"30") +
           L"</SleepTimeout></HardwareSettings>" + stream.substr(std::wstring(L"<Scanner>").size());
  };
  const std::wstring brightness = Nest(L"ImageQuality/Brightness", RangeOf(L"200"));
  const struct {
    std::wstring request;
    DWORD result;
    bool failConversion;
  } cases[] = {
      {L"<Scanner><HardwareSettings>", errInvalidXml, false},
      {L"", errInvalidXml, false},
      {withChanges(
           AtStream(L"Color1", Nest(L"ImageQuality", Nest(L"Brightness", RangeOf(L"200")) +
                                                         Nest(L"Gamma/EightBit/Red", GammaText(255))))),
       errInvalidXmlValue, false},
      {withChanges(
           AtSide(L"Front1", Nest(L"Streams/List", L"<Item ID=\"Color1\" IsSet=\"true\">" + brightness +
                                                       L"</Item><Item ID=\"Nope\" IsSet=\"true\"/>"))),
       errInvalidXml, false},
      // An ID that would end its quoted literal and name other nodes.
      {withChanges(L"<Scanner><DocumentSources><List>"
                   L"<Item ID='ADF\"]/ImageSources/List/Item[@ID=\"Front1'>" +
                   Nest(L"Streams/List/Item ID=\"Color1\"", brightness) +
                   L"</Item></List></DocumentSources></Scanner>"),
       errInvalidXml, false},
      {withChanges(AtStream(L"Color1", brightness)), errDriverCrashed, true},
      // A template longer than the imprinter holds is the request's fault.
      {withChanges(AtSide(L"Front1", Nest(L"Imprinters/List/Item ID=\"TopBefore\"/PrinterEscString",
                                          std::wstring(73, L'x')))),
       errInvalidXmlValue, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_model.Reset());
    const Snapshot before = Take();
    m_model.failConversion = c.failConversion;
    EXPECT_EQ(Set(c.request), c.result) << testing::PrintToString(c.request);
    m_model.failConversion = false;
    EXPECT_TRUE(Take() == before) << testing::PrintToString(c.request);
  }
  EXPECT_TRUE(m_sink->Saw(L"SetCurrent failed because of bad ID - "));
}

TEST_F(SettingsMerge, TimesReachTheModelOnlyWhenNothingWasAdjusted) {
  const std::wstring times =
      L"<SleepTimeout>" + RangeOf(L"30") + L"</SleepTimeout><OffTimeout>" + RangeOf(L"20") + L"</OffTimeout>";
  const std::wstring brightness300 =
      AtStream(L"Color1", Nest(L"ImageQuality/Brightness", RangeOf(L"300"))).substr(9);  // past "<Scanner>"

  // Adjusted: applied to the documents, but the stored times still tell what
  // the device has.
  EXPECT_EQ(Set(L"<Scanner><HardwareSettings>" + times + L"</HardwareSettings>" + brightness300),
            errValueAdjusted);
  EXPECT_EQ(At(L"//SleepTimeout/Range/Value"), L"30");
  EXPECT_EQ(At(kColor1 + L"/ImageQuality/Brightness/Range/Value"), L"255");
  EXPECT_EQ(GetDeviceStoredValues().dwSleepTime, 15u);
  EXPECT_EQ(GetDeviceStoredValues().dwOffTime, 0u);

  EXPECT_EQ(Set(Hardware(times)), errOK);
  EXPECT_EQ(GetDeviceStoredValues().dwSleepTime, 30u);
  EXPECT_EQ(GetDeviceStoredValues().dwOffTime, 20u);
}

TEST_F(SettingsMerge, ModuleSettingsOfTheRequestAreSkipped) {
  // A request of module settings only: nothing to merge, and the supported
  // document loses its module settings.
  ASSERT_EQ(Count(L"//*[@ModuleID]"), 56);
  const std::wstring module = L"ModuleID=\"5F8C2E4A-0B7D-4E1F-9A36-C2D4E6F80A1B\"";
  EXPECT_EQ(Set(AtStream(L"Mono1", Nest(L"ImageQuality/RedRed " + module, RangeOf(L"7")))), errOK);
  EXPECT_EQ(Count(L"//*[@ModuleID]"), 0);
  EXPECT_TRUE(m_sink->Saw(L"SetCurrent skipping " + kMono1 + L"/ImageQuality/RedRed/Range"));

  // The whole supported document sent back unchanged, before its first
  // merge: the module's Brightness (120) and DynamicThresholdSensitivity (5)
  // share the driver's paths but leave the driver's values alone.
  ASSERT_TRUE(m_model.Reset());
  const std::wstring whole = Supported();
  const std::pair<int, int> marks(Count(L"//*[not(ancestor-or-self::*[@ModuleID])]/@IsCurrent"),
                                  Count(L"//*[not(ancestor-or-self::*[@ModuleID])]/@IsSet"));
  EXPECT_EQ(Set(whole), errOK);
  EXPECT_EQ(At(kMono1 + L"/ImageQuality/Brightness/Range/Value"), L"128");
  EXPECT_EQ(At(kMono1 + L"/ImageQuality/DynamicThresholdSensitivity/Range/Value"), L"14");
  EXPECT_EQ(At(kMono1 + L"/ImageQuality/Contrast/Range/Value"), L"128");
  EXPECT_EQ(Count(L"//*[@ModuleID]"), 0);
  // Otherwise nothing changed but where the marks stand among the
  // attributes (they are removed and set again).
  MSXML6StoreBSTR expected;
  ASSERT_TRUE(expected.ParseXML(CComBSTR(whole.c_str())));
  ASSERT_TRUE(m_model.RemoveModuleNodes(expected));
  CComBSTR expectedText;
  ASSERT_TRUE(expected.GetXML(expectedText));
  EXPECT_TRUE(WithoutMarks(Supported()) == WithoutMarks(Str(expectedText)));
  EXPECT_EQ(Count(L"//@IsCurrent"), marks.first);
  EXPECT_EQ(Count(L"//@IsSet"), marks.second);
}

TEST_F(SettingsMerge, NodesTheSupportedDocumentLacksAreSkipped) {
  EXPECT_EQ(Set(L"<Other><WIA><Enum><Value IsCurrent=\"true\">TRUE</Value></Enum></WIA></Other>"), errOK);
  EXPECT_EQ(Set(AtStream(L"Color7", Nest(L"ImageQuality/Brightness", RangeOf(L"999")))), errOK);
  EXPECT_EQ(At(kColor1 + L"/ImageQuality/Brightness/Range/Value"), L"128");
  EXPECT_EQ(At(L"/Scanner/WIA/Enum/Value[@IsCurrent=\"true\"]"), L"FALSE");
}

// ---- Supported documents the template does not show ---------------------------------

// The engine half reduced to what the merge calls.
class BareModel : public CQRNScannerSettingsBase {
 public:
  bool IsSettingsReady() override { return true; }
  bool ConvertXmlToSettings(BSTR) override { return true; }
  void SetSleepTimeout(DWORD minutes) override { sleep = minutes; }
  void SetOffTimeout(DWORD) override {}
  bool ApplyNvData() override { return true; }
  DWORD sleep = 0;
};

TEST(SettingsMergeFixture, RulesOnSmallSupportedDocuments) {
  const std::wstring sleep15 =
      L"<HardwareSettings><SleepTimeout><Range><Value Minimum='0' Maximum='60' Step='1'>15</Value></Range>"
      L"</SleepTimeout></HardwareSettings>";
  const std::wstring level =
      L"<Level><Range><Value Minimum='0' Maximum='10' Step='0'>5</Value></Range></Level>";
  const std::wstring eject =
      L"<EjectDirection><Enum><Value "
      L"IsCurrent='true'>Back</Value><Value>Front</Value></Enum></EjectDirection>";
  const std::wstring sources = L"<DocumentSources><List><Item Name='DocumentSource' ID='Tray' IsSet='true'>" +
                               eject + L"</Item><Item Name='DocumentSource' ID='Feed' Type='Feeder'>" +
                               eject + L"</Item></List></DocumentSources>";
  const struct {
    std::wstring supported;
    std::wstring request;
    DWORD result;
    const wchar_t* xpath;  // what the merge left there
    const wchar_t* text;
  } cases[] = {
      // A step of 0 has no grid: only the bounds hold.
      {sleep15 + level, L"<Level><Range><Value>7.3</Value></Range></Level>", errOK, L"//Level//Value",
       L"7.3"},
      {sleep15 + level, L"<Level><Range><Value>11</Value></Range></Level>", errValueAdjusted,
       L"//Level//Value", L"10"},
      // Feeding from two sources and ejecting to the feeder's back turns the
      // tray's eject direction to the front.
      {sleep15 + sources,
       L"<DocumentSources><List><Item Name='DocumentSource' ID='Tray' IsSet='true'/>"
       L"<Item Name='DocumentSource' ID='Feed' Type='Feeder' IsSet='true'><EjectDirection><Enum>"
       L"<Value IsCurrent='true'>Back</Value></Enum></EjectDirection></Item></List></DocumentSources>",
       errValueAdjusted, L"//Item[@ID='Tray']//Value[@IsCurrent='true']", L"Front"},
      // What a check needs is missing: refused, nothing changes.
      {level, L"<Level><Range><Value>3</Value></Range></Level>", errDriverCrashed, L"//Level//Value", L"5"},
      {sleep15 + L"<Level><Range><Value Minimum='0' Maximum='10'>5</Value></Range></Level>",
       L"<Level><Range><Value>3</Value></Range></Level>", errDriverCrashed, L"//Level//Value", L"5"},
      {sleep15 + L"<Frame><Top>0</Top></Frame>", L"<Frame><Top>1</Top></Frame>", errDriverCrashed, L"//Top",
       L"0"},
      {sleep15 + L"<Mode><Enum/></Mode>", L"<Mode><Enum><Value IsCurrent='true'>A</Value></Enum></Mode>",
       errDriverCrashed, L"//Mode", L""},
  };
  for (const auto& c : cases) {
    BareModel model;
    ASSERT_TRUE(model.SupportedStore().ParseXML((L"<Scanner>" + c.supported + L"</Scanner>").c_str()));
    EXPECT_EQ(model.SetCurrent(CComBSTR((L"<Scanner>" + c.request + L"</Scanner>").c_str())), c.result)
        << testing::PrintToString(c.request);
    CComBSTR text;
    model.SupportedStore().SeekRootNode();
    EXPECT_TRUE(model.SupportedStore().GetString(c.xpath, text)) << testing::PrintToString(c.request);
    EXPECT_EQ(Str(text), c.text) << testing::PrintToString(c.request);
    EXPECT_EQ(model.sleep, c.result == errOK ? 15u : 0u);
  }
}

TEST_F(SettingsMerge, MergedSettingsReachTheWindowRecord) {
  // The default stream is Mono1 with the dynamic threshold, whose record
  // takes brightness and sensitivity from the document.
  const WindowDescriptor& front = m_model.m_Windows[0];
  ASSERT_EQ(front.byImgComposition, 0);
  EXPECT_EQ(WORD{front.wXRes}, 200);  // a copy: the record is packed
  EXPECT_EQ(front.byBrightness, 128);
  EXPECT_EQ(front.byAutoThresholdMode, 14 + 0x11);

  const std::wstring mono1 =
      L"Scanner/DocumentSources/List/Item ID=\"ADF\"/ImageSources/List/Item ID=\"Front1\""
      L"/Streams/List/Item ID=\"Mono1\" IsSet=\"true\"";
  EXPECT_EQ(Set(Nest(mono1, Nest(L"Resolutions/Enum", L"<Value IsCurrent=\"true\">300</Value>") +
                                Nest(L"ImageQuality/Brightness", RangeOf(L"200")))),
            errOK);
  EXPECT_EQ(WORD{front.wXRes}, 300);
  EXPECT_EQ(WORD{front.wYRes}, 300);
  EXPECT_EQ(front.byBrightness, 200);

  // The whole supported document sent back: the module's Brightness (120)
  // and sensitivity (5) of the same paths do not reach the record.
  ASSERT_TRUE(m_model.Reset());
  EXPECT_EQ(Set(Supported()), errOK);
  EXPECT_EQ(front.byBrightness, 128);
  EXPECT_EQ(front.byAutoThresholdMode, 14 + 0x11);
}

}  // namespace
