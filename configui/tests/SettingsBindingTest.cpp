// The settings binding: the XPath of a node, child counts, "C" numbers,
// XPath literals and combo tool tips on a store; the settings timer's queue
// against a scripted HAL (fetch failures, dropped entries, refused writes,
// a module that goes with changes queued).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QSignalSpy>
#include <clocale>

#include "RZScannerQTModule.h"
#include "SettingsBinding.h"
#include "settings_bench.h"

namespace cfgtest {
namespace {

// The document every BindingTest parses: the ADF Item's SkewMode holds an Enum with two Value
// elements and a comment between them, its Mode carries DependsOnValue, and the second Item has
// one attribute value with double quotes and one with an apostrophe.
const wchar_t kSources[] =
    L"<Scanner Name=\"S\"><DocumentSources><List>"
    L"<Item Name=\"DocumentSource\" ID=\"ADF\" Type=\"ADF\"><SkewMode><Enum><Value>0</Value><!-- none -->"
    L"<Value IsCurrent=\"true\">2</Value></Enum></SkewMode>"
    L"<Mode DependsOnValue=\"Gray\"><Enum><Value>x</Value></Enum></Mode></Item>"
    L"<Item Name=\"DocumentSource\" ID='Say \"cheese\"' Type=\"it's\"><SkewMode/></Item>"
    L"</List></DocumentSources></Scanner>";

// Each test gets a fresh store parsed from kSources with the root as its context; if the parse
// fails, SetUp stops the test.
class BindingTest : public fvtest::RootTest {
 protected:
  void SetUp() override { ASSERT_TRUE(m_store.ParseXML(kSources) && m_store.SeekRootNode()); }
  // The name and ID of the context node, to see that it did not move.
  std::wstring Where() {
    std::wstring name, id;
    m_store.GetNodeName(name);
    m_store.GetAttribute(L"ID", id);
    return name + L"#" + id;
  }
  MSXML6StoreSTL m_store;
};

// From these expectations, the first flag adds the last node's text, the second its DependsOnValue
// test, the third the Type predicate and the fourth the ID predicate.
TEST_F(BindingTest, BuildNodeXPathNamesTheContextNodeAndLeavesItThere) {
  ASSERT_TRUE(m_store.SetContext(L"/.//Item[@ID='ADF']/SkewMode"));
  // The Items get ID then Type, while only the last step, SkewMode, gets a DependsOnValue test, as
  // not() because it has no such attribute.
  EXPECT_EQ(BuildNodeXPath(m_store, false, true, true, true),
            L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"][@Type=\"ADF\"]/SkewMode[not(@DependsOnValue)]");
  // Building the path walks up the tree but leaves the context on SkewMode.
  EXPECT_EQ(Where(), L"SkewMode#");
  EXPECT_EQ(BuildNodeXPath(m_store, false, false, false, false),
            L"/Scanner/DocumentSources/List/Item/SkewMode");

  ASSERT_TRUE(m_store.SetContext(L"/.//Value[@IsCurrent='true']"));
  // The current Value's text becomes [.="2"], and its Item gets ID without Type because the third
  // flag is off.
  EXPECT_EQ(BuildNodeXPath(m_store, true, false, false, true),
            L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]/SkewMode/Enum/Value[.=\"2\"]");
  ASSERT_TRUE(m_store.SetContext(L"/.//Mode"));
  // Mode has the attribute, so the test names its value; the first flag adds no text predicate
  // here.
  EXPECT_EQ(BuildNodeXPath(m_store, true, true, false, false),
            L"/Scanner/DocumentSources/List/Item/Mode[@DependsOnValue=\"Gray\"]");

  ASSERT_TRUE(m_store.SeekRootNode());
  // At the root the path is a single step that still carries the not() test.
  EXPECT_EQ(BuildNodeXPath(m_store, false, true, true, true), L"/Scanner[not(@DependsOnValue)]");
  EXPECT_EQ(Where(), L"Scanner#");
}

TEST_F(BindingTest, ValuesWithQuotesStayOneLiteral) {
  ASSERT_TRUE(m_store.SetContext(L"/.//Item[@Type=\"it's\"]/SkewMode"));
  const std::wstring path = BuildNodeXPath(m_store, false, false, true, true);
  // The ID holds double quotes, so it is written in single quotes; the Type holds an apostrophe,
  // so it is written in double quotes.
  EXPECT_EQ(path, L"/Scanner/DocumentSources/List/Item[@ID='Say \"cheese\"'][@Type=\"it's\"]/SkewMode");
  ASSERT_TRUE(m_store.SeekRootNode());
  // Round trip: the built path selects the same node, and rebuilding from there gives the same
  // text.
  ASSERT_TRUE(m_store.SetContext(path.c_str())) << "the path finds its node";
  EXPECT_EQ(BuildNodeXPath(m_store, false, false, true, true), path);

  // Cases with neither quote kind, with one, with both, and the empty text.
  for (const std::wstring& text : {std::wstring(L"plain"), std::wstring(L"a\"b"), std::wstring(L"it's"),
                                   std::wstring(L"\"it's\""), std::wstring(L"'\"'\""), std::wstring()}) {
    const std::wstring literal = XPathLiteral(text);
    MSXML6StoreSTL doc;
    // Each text becomes the whole content of a one-element document R, and its literal must match
    // it exactly in an equality predicate.
    ASSERT_TRUE(doc.Initialize() && doc.CreateNode(L"R") && doc.SetString(text.c_str()));
    std::wstring found;
    EXPECT_TRUE(doc.GetString((L"/R[.=" + literal + L"]").c_str(), found)) << fvp::Utf8FromWide(literal);
  }
  // A text with both quote kinds is split and joined with concat: "a" in double quotes, the lone
  // double quote in single quotes, then "b'c" in double quotes.
  EXPECT_EQ(XPathLiteral(L"a\"b'c"), L"concat(\"a\",'\"',\"b'c\")");
}

TEST_F(BindingTest, CountChildNodes) {
  const std::wstring enumPath = L"/.//Item[@ID='ADF']/SkewMode/Enum";
  EXPECT_EQ(CountChildNodes(m_store, enumPath.c_str(), L"Value"), 2);
  // With a null name every child node is counted: two Values and the comment make 3.
  EXPECT_EQ(CountChildNodes(m_store, enumPath.c_str(), nullptr), 3) << "the comment counts too";
  ASSERT_TRUE(m_store.SetContext(L"/.//Item[@ID='ADF']"));
  // A relative path is resolved from the context node, here the ADF Item.
  EXPECT_EQ(CountChildNodes(m_store, L"SkewMode/Enum", L"Value"), 2) << "from the context node";
  EXPECT_EQ(Where(), L"Item#ADF");
  // A path that selects nothing and an element without children both give 0, and neither moves the
  // context.
  EXPECT_EQ(CountChildNodes(m_store, L"/.//Nothing", nullptr), 0);
  EXPECT_EQ(CountChildNodes(m_store, L"/.//Item[@Type=\"it's\"]/SkewMode", nullptr), 0);
  EXPECT_EQ(Where(), L"Item#ADF");
}

TEST_F(BindingTest, ParseDoubleCIgnoresTheUsersLocale) {
  // A decimal comma locale, where the machine has one.
  const char* oldLocale = std::setlocale(LC_ALL, nullptr);
  // The name is copied because a later setlocale call may overwrite the string it returned.
  const std::string saved = oldLocale ? oldLocale : "C";
  // If the machine lacks this locale the call fails and the cases run under the old one.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  // Parsing stops at the first character that is not part of a "C" number, so "2,5" gives 2 and "
  // -1.5x" gives -1.5; no number, nan, inf, the overflowing 1e400 and a null pointer all give 0.
  const struct {
    const wchar_t* text;
    double value;
  } cases[] = {{L"0.4", 0.4}, {L"25.9", 25.9}, {L"2,5", 2.0}, {L" -1.5x", -1.5}, {L"abc", 0.0},
               {L"", 0.0},    {L"nan", 0.0},   {L"inf", 0.0}, {L"1e400", 0.0},   {nullptr, 0.0}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(ParseDoubleC(c.text), c.value) << (c.text ? fvp::Utf8FromWide(c.text) : "null");
  // Restored so the locale does not reach later tests.
  std::setlocale(LC_ALL, saved.c_str());
}

// An empty combo gains no items and a null combo is accepted; then item 0, which has no tool tip,
// gets its text as one, while item 1 keeps its own.
TEST_F(BindingTest, FillComboItemDataKeepsToolTipsThatExist) {
  RZScannerQTModule module;
  QComboBox combo;
  module.FillComboItemData(&combo);
  EXPECT_EQ(combo.count(), 0);
  module.FillComboItemData(nullptr);
  combo.addItem("One");
  combo.addItem("Two");
  combo.setItemData(1, "Own tip", Qt::ToolTipRole);
  module.FillComboItemData(&combo);
  EXPECT_EQ(combo.itemData(0, Qt::ToolTipRole).toString(), "One");
  EXPECT_EQ(combo.itemData(1, Qt::ToolTipRole).toString(), "Own tip");
}

// ---- The settings timer ---------------------------------------------------------------

const wchar_t kRanges[] =
    L"<Scanner><A><Range><Value Minimum=\"0\" Maximum=\"9\" Step=\"1\">1</Value></Range></A>"
    L"<B><Range><Value Minimum=\"0\" Maximum=\"9\" Step=\"1\">1</Value></Range></B></Scanner>";

// A module (no panels are needed) whose queue the test fills as the slider
// handlers do.
class TimerTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    // The CountingHal forwards to this script: GET_SUPPORTED answers kRanges and SET_CURRENT
    // succeeds with empty text.
    m_script.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, kRanges};
    m_script.answers[QRNHAL_CC_SET_CURRENT] = {S_OK, L""};
    m_module = std::make_unique<Module>();
    m_module->setModule_Instance(&m_hal);
    // Counts each moduleSettingsHaveChanged signal, which the tests expect only after an accepted
    // write.
    m_changes = std::make_unique<QSignalSpy>(m_module.get(), &RZScannerQTModule::moduleSettingsHaveChanged);
    // Fetches made before any change is queued, so later checks count only the timer's.
    m_fetches = m_hal.Calls(QRNHAL_CC_GET_SUPPORTED);
  }
  void TearDown() override {
    // The spy goes before the module it watches, since destroying the module can still write
    // queued changes.
    m_changes.reset();
    m_module.reset();
  }
  // What the test reaches of the base.
  class Module : public RZScannerQTModule {
   public:
    using CRZScannerQTModuleBase::QueueSettingText;
  };
  int Writes() const { return m_hal.Calls(QRNHAL_CC_SET_CURRENT); }
  // Parses the last document forwarded with SET_CURRENT.
  SettingsDoc Sent() { return SettingsDoc(m_hal.sent[QRNHAL_CC_SET_CURRENT]); }

  // Declared before m_hal, so it is built before and destroyed after the HAL that forwards to it.
  ScriptedHal m_script;
  CountingHal m_hal{&m_script};
  // Declared after the HALs, so the module goes first and can still write through them.
  std::unique_ptr<Module> m_module;
  std::unique_ptr<QSignalSpy> m_changes;
  int m_fetches = 0;
};

// The third argument is the delay in ms: the first change is at t=0 and the last at t=300, so at
// t=700 nothing has gone out and the write comes near t=800.
TEST_F(TimerTest, ChangesQueuedWithinTheDelayGoOutTogether) {
  m_module->QueueSettingText(L"/.//A/Range/Value", L"5", 500);
  Pump(300);
  m_module->QueueSettingText(L"/.//B/Range/Value", L"6", 500);
  m_module->QueueSettingText(L"/.//A/Range/Value", L"7", 500);
  Pump(400);
  EXPECT_EQ(Writes(), 0) << "the delay counts from the last change";
  ASSERT_TRUE(WaitFor([&] { return Writes() == 1; }, 2000));
  EXPECT_EQ(m_hal.Calls(QRNHAL_CC_GET_SUPPORTED), m_fetches + 1) << "one fetch for the whole queue";
  SettingsDoc sent = Sent();
  EXPECT_EQ(sent.Text(L"/.//A/Range/Value"), L"7") << "the later entry wins";
  EXPECT_EQ(sent.Text(L"/.//B/Range/Value"), L"6");
  EXPECT_EQ(m_changes->count(), 1);
  EXPECT_TRUE(m_module->PendingChanges().isEmpty());
}

TEST_F(TimerTest, EntriesForMissingNodesAreDroppedAndTheRestIsWritten) {
  m_module->QueueSettingText(L"/.//Missing", L"1", 1);
  m_module->QueueSettingText(L"/.//B/Range/Value", L"3", 1);
  ASSERT_TRUE(WaitFor([&] { return Writes() == 1; }, 2000));
  EXPECT_EQ(Sent().Text(L"/.//B/Range/Value"), L"3");
  EXPECT_EQ(m_changes->count(), 1);

  // In this round every entry fails, one for a missing node and one for a control character, so
  // the queue empties with no write and no signal.
  m_module->QueueSettingText(L"/.//Missing", L"1", 1);
  m_module->QueueSettingText(L"/.//B/Range/Value", L"bad\x01text", 1);  // text XML cannot carry
  ASSERT_TRUE(WaitFor([&] { return m_module->PendingChanges().isEmpty(); }, 2000));
  // Gives a late write time to show up.
  Pump(50);
  EXPECT_EQ(Writes(), 1) << "nothing applied, nothing sent";
  EXPECT_EQ(m_changes->count(), 1);
}

TEST_F(TimerTest, ARefusedWriteIsNotAnnounced) {
  // SET_CURRENT now answers QRNHAL_S_LLD_FAILED instead of reaching the script.
  m_hal.refuseSet = true;
  m_module->QueueSettingText(L"/.//A/Range/Value", L"4", 1);
  ASSERT_TRUE(WaitFor([&] { return Writes() == 1; }, 2000));
  Pump(50);
  EXPECT_EQ(m_changes->count(), 0);
  // The refused entry is not kept for another try.
  EXPECT_TRUE(m_module->PendingChanges().isEmpty());
}

TEST_F(TimerTest, AFailedFetchKeepsTheQueueAndTriesAgain) {
  m_hal.failSupported = 2;  // the timer's run and its first retry
  m_module->QueueSettingText(L"/.//A/Range/Value", L"4", 1);
  // After the first failed fetch the entry is still queued; the third fetch, the second retry,
  // succeeds.
  ASSERT_TRUE(WaitFor([&] { return m_hal.Calls(QRNHAL_CC_GET_SUPPORTED) == m_fetches + 1; }, 2000));
  EXPECT_EQ(m_module->PendingChanges().size(), 1) << "kept";
  ASSERT_TRUE(WaitFor([&] { return Writes() == 1; }, 5000)) << "a retry sends it";
  EXPECT_EQ(Sent().Text(L"/.//A/Range/Value"), L"4");
  EXPECT_EQ(m_changes->count(), 1);
}

TEST_F(TimerTest, AfterTheRetriesTheQueueWaitsForTheNextChange) {
  m_hal.failSupported = 4;  // the run and three retries
  m_module->QueueSettingText(L"/.//A/Range/Value", L"4", 1);
  // The four failures are used up by the run and three retries.
  ASSERT_TRUE(WaitFor([&] { return m_hal.failSupported == 0; }, 6000));
  // Ample time for a fourth retry: none comes, and the entry stays.
  Pump(1200);
  EXPECT_EQ(Writes(), 0);
  EXPECT_EQ(m_module->PendingChanges().size(), 1);
  // A new change starts the timer again, and the old entry goes out with it.
  m_module->QueueSettingText(L"/.//B/Range/Value", L"5", 1);
  ASSERT_TRUE(WaitFor([&] { return Writes() == 1; }, 2000));
  SettingsDoc sent = Sent();
  EXPECT_EQ(sent.Text(L"/.//A/Range/Value"), L"4") << "the old entry";
  EXPECT_EQ(sent.Text(L"/.//B/Range/Value"), L"5") << "and the new one";
}

TEST_F(TimerTest, ChangesStillQueuedAreSentWhenTheModuleGoes) {
  m_module->QueueSettingText(L"/.//A/Range/Value", L"8", 500);
  m_changes.reset();
  // The entry's 500 ms delay has not passed, so the write is made while the module is destroyed.
  m_module.reset();
  EXPECT_EQ(Writes(), 1);
  EXPECT_EQ(Sent().Text(L"/.//A/Range/Value"), L"8");

  // Without a document they are dropped, with a log line.
  m_module = std::make_unique<Module>();
  m_module->setModule_Instance(&m_hal);
  // The fetch the destructor makes fails, so "9" is never written.
  m_hal.failSupported = 1;
  m_module->QueueSettingText(L"/.//A/Range/Value", L"9", 500);
  m_module.reset();
  EXPECT_EQ(Writes(), 1);
  // refs starts at 1 for the test's own reference, so 1 means the module released every reference
  // it took.
  EXPECT_EQ(m_hal.refs, 1u) << "and the HAL is released";
}

}  // namespace
}  // namespace cfgtest
