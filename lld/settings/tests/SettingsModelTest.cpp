// The settings model over the embedded template: the template itself, the
// documents Reset builds, the tree helpers and the failure paths that must
// leave both documents as they were.
//
// Divisions: the template; current document; node paths and module settings;
// failures leave both documents as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fvlogtest/recording_sink.h"
#include "fvtest/temp_root.h"
#include "log/LogInterface.h"
#include "platform/atl.h"
#include "platform/loader.h"
#include "platform/resource.h"
#include "settings/CScannerSettings_Fvx.h"
#include "settings/DeviceStoredValues.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace {

using fvlogtest::RecordingSink;

// The engine half reduced to what the base needs, with its answers set by
// the test.
class FakeSettings : public CQRNScannerSettingsBase {
 public:
  bool IsSettingsReady() override { return ready; }
  bool ConvertXmlToSettings(BSTR) override {
    ++conversions;
    return convertOk;
  }
  void SetSleepTimeout(DWORD) override {}
  void SetOffTimeout(DWORD) override {}
  bool ApplyNvData() override {
    ++nvApplied;
    return true;
  }
  bool ready = true;
  bool convertOk = true;
  int conversions = 0;
  int nvApplied = 0;
};

std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// Owns a BSTR handed out by the model.
std::wstring Take(BSTR b) {
  std::wstring text = Text(b);
  SysFreeString(b);
  return text;
}

std::unique_ptr<MSXML6StoreBSTR> Parse(const std::wstring& text) {
  auto store = std::make_unique<MSXML6StoreBSTR>();
  EXPECT_TRUE(store->ParseXML(text.c_str()));
  return store;
}

int Count(MSXML6StoreBSTR& store, const wchar_t* xpath) {
  if (!store.SetContext(xpath)) return 0;
  int n = 1;
  while (store.SeekNext()) ++n;
  return n;
}

// The texts of every node the path selects.
std::vector<std::wstring> Texts(MSXML6StoreBSTR& store, const wchar_t* xpath) {
  std::vector<std::wstring> texts;
  if (store.SetContext(xpath)) do {
      CComBSTR text;
      EXPECT_TRUE(store.GetString(text));
      texts.push_back(Text(text));
    } while (store.SeekNext());
  return texts;
}

std::wstring StringAt(MSXML6StoreBSTR& store, const wchar_t* xpath) {
  CComBSTR value;
  store.SeekRootNode();
  return store.GetString(xpath, value) ? Text(value) : L"<missing>";
}

std::wstring AttributeAt(MSXML6StoreBSTR& store, const wchar_t* xpath, const wchar_t* name) {
  CComBSTR value;
  if (!store.SetContext(xpath)) return L"<missing>";
  return store.GetAttribute(name, value) ? Text(value) : L"<none>";
}

constexpr wchar_t kColor1[] =
    L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]/ImageSources/List/Item[@ID=\"Front1\"]/Streams/List/"
    L"Item[@ID=\"Color1\"]";

class SettingsModel : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ResetDeviceStoredValues();
    m_holder.Set(m_sink);
  }
  std::shared_ptr<RecordingSink> m_sink = std::make_shared<RecordingSink>(fvlogtest::Levels::AllOn);
  CLogInterfacePtr m_holder;
};

// ---- The template ------------------------------------------------------------

TEST_F(SettingsModel, TemplateResourceIsTheDocumentAsHandedOut) {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(IDR_XML_SUPPORTED_SETTINGS), L"XML");
  ASSERT_NE(info, nullptr);
  const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, info)));
  DWORD size = SizeofResource(module, info);
  ASSERT_GT(size, 100u);
  // Byte-order mark, then the root element at once, lines ending in CR LF.
  const char16_t expectedStart[] = u"\xFEFF<Scanner Name=\"Brelt Folvanix 2650\">\r\n  <WIA>";
  ASSERT_EQ(0, std::memcmp(data, expectedStart, sizeof expectedStart - 2));
}

TEST_F(SettingsModel, TemplateKeepsTheRulesTheModelRelies) {
  FakeSettings model;
  ASSERT_TRUE(model.Reset());
  auto doc = Parse(Take(model.GetSupported()));
  // Exactly one current and one default value per Enum, and they agree.
  int enums = Count(*doc, L"//Enum");
  EXPECT_GT(enums, 100);
  EXPECT_EQ(Count(*doc, L"//Enum[count(Value[@IsCurrent=\"true\"]) = 1][count(Value[@IsDefault]) = 1]"),
            enums);
  EXPECT_EQ(Count(*doc, L"//Value[@IsDefault][not(@IsCurrent=\"true\")]"), 0);
  EXPECT_EQ(Count(*doc, L"//Value[@IsDefault!=\"true\" or @IsCurrent!=\"true\"]"), 0);
  // Only set items are set by default; comments only inside Enum or List.
  EXPECT_EQ(Count(*doc, L"//Item[@IsSetByDefault][not(@IsSet=\"true\")]"), 0);
  EXPECT_EQ(Count(*doc, L"//comment()[not(parent::Enum or parent::List)]"), 0);
  EXPECT_GT(Count(*doc, L"//Enum/comment()"), 10);
  // IDs are unique among same-named siblings and free of double quotes.
  EXPECT_EQ(Count(*doc, L"//*[@ID = following-sibling::*/@ID]"), 0);
  EXPECT_EQ(Count(*doc, L"//@ID[contains(., '\"')]"), 0);
  EXPECT_EQ(Count(*doc, L"//*[@ModuleID]"), 56);
  EXPECT_EQ(Count(*doc, L"//*[@ModuleID][@ModuleID != //*[@ModuleID]/@ModuleID]"), 0);
}

TEST_F(SettingsModel, EveryGammaTableAndMatrixOfTheTemplateParses) {
  FakeSettings model;
  ASSERT_TRUE(model.Reset());
  auto doc = Parse(Take(model.GetSupported()));

  std::vector<std::wstring> tables = Texts(*doc, L"//Gamma/EightBit/*");
  EXPECT_EQ(tables.size(), 2u * (3 + 1 + 1));
  for (const std::wstring& text : tables) {
    BYTE table[512];
    ASSERT_TRUE(model.ParseGamma(text.c_str(), table));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(table[i], i);
  }
  std::vector<std::wstring> matrices = Texts(*doc, L"//Matrix/TwelveBitMatrix");
  for (const std::wstring& text : matrices) {
    WORD matrix[9];
    EXPECT_TRUE(model.ParseMatrix(text.c_str(), matrix)) << text;
  }
  EXPECT_EQ(matrices.size(), 6u);
}

TEST_F(SettingsModel, SupportedDocumentAtAHandfulOfNodes) {
  CScannerSettings_Fvx model;
  ASSERT_TRUE(model.Init());
  auto doc = Parse(Take(model.GetSupported()));
  EXPECT_EQ(AttributeAt(*doc, L"/Scanner", L"Name"), L"Brelt Folvanix 2650");
  EXPECT_EQ(StringAt(*doc, L"//DocumentSourceSettingsMode/Enum/Value[@IsCurrent=\"true\"]"), L"Independant");
  EXPECT_EQ(StringAt(*doc, L"//HardwareSettings/DatOfFirstScan"), L"2010 12 28");
  EXPECT_EQ(StringAt(*doc, L"//HardwareSettings/SleepTimeout/Range/Value"), L"15");
  std::wstring ratio = std::wstring(kColor1) + L"/Format/CompressionRatio/Range/Value";
  EXPECT_EQ(StringAt(*doc, ratio.c_str()), L"80");
  EXPECT_EQ(AttributeAt(*doc, ratio.c_str(), L"Default"), L"1");
  EXPECT_EQ(StringAt(*doc, L"//Item[@ID=\"ADF\"]/Limits/LongLength"), L"100000");
  EXPECT_EQ(StringAt(*doc, L"//Item[@ID=\"Mono2\"]/ImageQuality/Matrix/TwelveBitMatrix"),
            L"0x12B 0x24B 0x072 0x12B 0x24B 0x072 0x12B 0x24B 0x072");
  // The driver's own element comes before the module's of the same name.
  EXPECT_EQ(StringAt(*doc, L"//Item[@ID=\"Mono1\"]/ImageQuality/Brightness/Range/Value"), L"128");
  EXPECT_EQ(Count(*doc, L"//Item[@ID=\"Mono1\"]/ImageQuality/Brightness"), 2);
  EXPECT_TRUE(model.m_bTwoSources == false);
  EXPECT_EQ(model.GetActiveSourceId(), L"ADF");
}

// ---- Current document ------------------------------------------------------------

TEST_F(SettingsModel, CurrentDocumentKeepsOnlyTheCurrentChoices) {
  FakeSettings model;  // no device data: the template as stored
  ASSERT_TRUE(model.Reset());
  EXPECT_EQ(model.nvApplied, 1);
  auto doc = Parse(Text(model.GetCurrent()));
  struct Case {
    const wchar_t* xpath;
    int count;
  } cases[] = {
      {L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]", 1},
      {L"//Sensors/List/Item[@Usage=\"Setup\"]", 4},
      {L"//Item[@ID=\"PaperPresentADF\"]", 0},
      {L"//ImageSources/List/Item", 1},
      {L"//Item[@ID=\"Front1\"]/Imprinters/List/Item[@ID=\"TopBefore\"]", 1},
      {L"//Item[@ID=\"BottomAfter\"]", 0},
      {L"//Streams/List/Item", 1},
      {L"//Item[@ID=\"Mono1\"]/Frame/Width", 1},
      {L"//Item[@ID=\"Mono1\"]/ImageQuality/Gamma/EightBit/Gray", 1},
      {L"//*[@ModuleID]", 16},
      {L"//DFDsensors/List/Item", 3},
      {L"//HardwareSettings/SerialNumber", 1},
      {L"/Scanner/Buttons", 0},
      {L"//Controls", 0},
      {L"//Limits", 0},
      {L"//comment()", 0},
      {L"//Enum/Value[not(@IsCurrent=\"true\")]", 0},
      {L"//Enum[not(Value)]", 0},
      {L"//Resolutions/Enum/Value", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Count(*doc, c.xpath), c.count) << c.xpath;
  EXPECT_EQ(StringAt(*doc, L"//Item[@ID=\"Mono1\"]/Resolutions/Enum/Value"), L"200");
}

TEST_F(SettingsModel, RemoveNonCurrentItemsRules) {
  FakeSettings model;
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
    bool removedAll;
  } cases[] = {
      // An Enum without a current value goes, with every ancestor it empties.
      {L"<S><A><B><Enum><Value>x</Value></Enum></B></A><C>t</C></S>", L"<S><C>t</C></S>", false},
      // Comments and text inside Enum or List go; elsewhere they stay.
      {L"<S><E><Enum><!--n--><Value IsCurrent=\"true\">y</Value>z</Enum></E><!--k--></S>",
       L"<S><E><Enum><Value IsCurrent=\"true\">y</Value></Enum></E><!--k--></S>", false},
      // A kept item that loses all its children stays; empty elements stay.
      {L"<S><List><Item IsSet=\"true\"><Enum><Value>z</Value></Enum></Item><Item/></List><D/></S>",
       L"<S><List><Item IsSet=\"true\"/></List><D/></S>", false},
      // IsCurrent, Usage "Setup" and IsSet keep an item; marks compare exactly.
      {L"<S><List><Item Usage=\"Setup\"/><Item IsSet=\"True\"/><Item IsCurrent=\"true\"/><Item "
       L"Usage=\"Poll\"/>"
       L"</List></S>",
       L"<S><List><Item Usage=\"Setup\"/><Item IsCurrent=\"true\"/></List></S>", false},
      {L"<S><A><List><Item/></List></A><Enum/></S>", L"<S/>", true},
  };
  for (const Case& c : cases) {
    auto store = Parse(c.in);
    ASSERT_TRUE(store->SetContext(L"/*"));
    bool removedAll = !c.removedAll;
    EXPECT_TRUE(model.RemoveNonCurrentItems(*store, &removedAll)) << c.in;
    EXPECT_EQ(removedAll, c.removedAll) << c.in;
    CComBSTR xml;
    ASSERT_TRUE(store->GetXML(xml));
    EXPECT_EQ(Text(xml), c.out) << c.in;
    CComBSTR name;
    ASSERT_TRUE(store->GetNodeName(name));  // the cursor ends on the node it started on
    EXPECT_EQ(Text(name), L"S");
  }
}

// ---- Node paths and module settings ------------------------------------------------

TEST_F(SettingsModel, BuildNodePath) {
  FakeSettings model;
  ASSERT_TRUE(model.Reset());
  auto doc = Parse(Take(model.GetSupported()));

  ASSERT_TRUE(doc->SetContext(L"//Item[@Name=\"Stream\"]"));
  EXPECT_EQ(Take(model.BuildNodePath(*doc)), kColor1);
  CComBSTR id;  // the cursor stayed where it was
  ASSERT_TRUE(doc->GetAttribute(L"ID", id));
  EXPECT_EQ(Text(id), L"Color1");

  ASSERT_TRUE(doc->SetContext(L"/*"));
  EXPECT_EQ(Take(model.BuildNodePath(*doc)), L"/Scanner");

  // The module's Brightness shares the driver's path, which reaches the
  // driver's element.
  ASSERT_TRUE(doc->SetContext(L"//Item[@ID=\"Mono1\"]//Brightness[@ModuleID]/Range"));
  std::wstring path = Take(model.BuildNodePath(*doc));
  EXPECT_EQ(
      path,
      std::wstring(L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]/ImageSources/List/"
                   L"Item[@ID=\"Front1\"]/Streams/List/Item[@ID=\"Mono1\"]/ImageQuality/Brightness/Range"));
  ASSERT_TRUE(doc->SetContext((path + L"/Value").c_str()));
  CComBSTR value;
  ASSERT_TRUE(doc->GetString(value));
  EXPECT_EQ(Text(value), L"128");
}

TEST_F(SettingsModel, RemoveModuleNodes) {
  FakeSettings model;
  ASSERT_TRUE(model.Reset());
  auto doc = Parse(Take(model.GetSupported()));
  int elements = Count(*doc, L"//*");
  ASSERT_TRUE(doc->SetContext(L"//HardwareSettings"));
  EXPECT_TRUE(model.RemoveModuleNodes(*doc));
  EXPECT_EQ(Count(*doc, L"//*"), elements - 56 * 3);  // each with its Range and Value
  EXPECT_EQ(Count(*doc, L"//*[@ModuleID]"), 0);

  // Without module settings: true, nothing changes, the cursor stays.
  auto plain = Parse(L"<S><A/></S>");
  ASSERT_TRUE(plain->SetContext(L"/S/A"));
  EXPECT_TRUE(model.RemoveModuleNodes(*plain));
  CComBSTR xml, name;
  ASSERT_TRUE(plain->GetXML(xml));
  EXPECT_EQ(Text(xml), L"<S><A/></S>");
  ASSERT_TRUE(plain->GetNodeName(name));
  EXPECT_EQ(Text(name), L"A");
}

// ---- Failures leave both documents as they were ----------------------------------------

TEST_F(SettingsModel, ResetWithATemplateThatLacksTypeFails) {
  FakeSettings model;
  model.SetLogObject2(&m_holder);
  ASSERT_TRUE(model.Reset());
  std::wstring supported = Take(model.GetSupported());
  BSTR current = model.GetCurrent();

  model.SetTemplateResource(GetModuleHandleW(nullptr), 9110);
  EXPECT_FALSE(model.Reset());
  EXPECT_TRUE(m_sink->SawStart(L"Reset failed because cannot parse IDR_XML_SUPPORTED_SETTINGS - <Scanner"));
  EXPECT_EQ(model.nvApplied, 1);  // not called for the broken template
  EXPECT_EQ(Take(model.GetSupported()), supported);
  EXPECT_EQ(model.GetCurrent(), current);

  model.SetTemplateResource(GetModuleHandleW(nullptr), 9999);
  EXPECT_FALSE(model.Reset());
  EXPECT_TRUE(m_sink->SawStart(
      L"Reset failed because CQRNBaseLLD::GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS) failed"));
}

TEST_F(SettingsModel, FailedConversionKeepsBothDocuments) {
  FakeSettings model;
  model.SetLogObject2(&m_holder);
  ASSERT_TRUE(model.Reset());
  std::wstring supported = Take(model.GetSupported());
  std::wstring current = Text(model.GetCurrent());
  model.convertOk = false;

  EXPECT_FALSE(model.UpdateCurrent());
  EXPECT_TRUE(m_sink->SawStart(L"UpdateCurrent failed because ConvertXmlToSettings failed"));
  EXPECT_EQ(Text(model.GetCurrent()), current);

  EXPECT_FALSE(model.Reset());
  EXPECT_TRUE(m_sink->SawStart(L"Reset failed because UpdateCurrent() failed"));

  // The merge's write-back: a document that does not parse, then one that
  // parses but does not convert, change nothing.
  std::wstring changed = supported;
  changed.replace(changed.find(L"Independant"), 11, L"Independent");
  EXPECT_EQ(model.CommitSupported(L"<Scanner>"), CQRNScannerSettingsBase::CommitResult::parseFailed);
  EXPECT_EQ(model.CommitSupported(changed.c_str()), CQRNScannerSettingsBase::CommitResult::updateFailed);
  EXPECT_EQ(Take(model.GetSupported()), supported);
  EXPECT_EQ(Text(model.GetCurrent()), current);

  model.convertOk = true;
  EXPECT_EQ(model.CommitSupported(changed.c_str()), CQRNScannerSettingsBase::CommitResult::ok);
  EXPECT_EQ(Take(model.GetSupported()), changed);
  EXPECT_NE(Text(model.GetCurrent()).find(L"Independent"), std::wstring::npos);
}

TEST_F(SettingsModel, NotReady) {
  FakeSettings model;
  ASSERT_TRUE(model.Reset());
  model.ready = false;
  EXPECT_EQ(model.GetSupported(), nullptr);
  EXPECT_FALSE(model.UpdateCurrent());
  EXPECT_NE(model.GetCurrent(), nullptr);
}

}  // namespace
