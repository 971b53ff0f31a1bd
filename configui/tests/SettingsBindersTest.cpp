// The settings binders on real widgets against a store, and the committers
// against a scripted HAL: what reaches the scanner, what is announced, and
// what is refused before anything is sent.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>

#include "RZScannerQTModule.h"
#include "SettingsBinders.h"
#include "settings_bench.h"

namespace cfgtest {
namespace {

// Items for ranges with a step, a step of 0, one allowed value, reals and no Maximum, enums of
// three, one and two values, an IsEnabled/Action pair, and a three-value enum.
const wchar_t kItems[] =
    L"<Scanner>"
    L"<Dpi><Range><Value Minimum=\"100\" Maximum=\"600\" Step=\"50\">300</Value></Range></Dpi>"
    L"<NoStep><Range><Value Minimum=\"0\" Maximum=\"10\" Step=\"0\">4</Value></Range></NoStep>"
    L"<Fixed><Range><Value Minimum=\"7\" Maximum=\"7\" Step=\"1\">7</Value></Range></Fixed>"
    L"<Gamma><Range><Value Minimum=\"0.5\" Maximum=\"3.0\" Step=\"0.1\">2.2</Value></Range></Gamma>"
    L"<NoMax><Range><Value Minimum=\"0\" Step=\"1\">3</Value></Range></NoMax>"
    L"<Color><Enum><Value>Gray</Value><Value "
    L"IsCurrent=\"true\">Color</Value><Value>Mono</Value></Enum></Color>"
    L"<Only><Enum><Value IsCurrent=\"true\">Color</Value></Enum></Only>"
    L"<Skew><Enum><Value>Off</Value><Value IsCurrent=\"true\">On</Value></Enum></Skew>"
    L"<Patch><IsEnabled><Enum><Value IsCurrent=\"true\">On</Value><Value>Off</Value></Enum></IsEnabled>"
    L"<Action><Enum><Value IsCurrent=\"true\">Split</Value><Value>Skip</Value></Enum></Action></Patch>"
    L"<Pages><Enum><Value IsCurrent=\"true\">A</Value><Value>B</Value><Value>C</Value></Enum></Pages>"
    L"</Scanner>";

// The tooltip texts in the order the expectations use: normal, unsupported, fixed, missing.
const BinderTooltips kTips{"normal", "unsupported", "fixed", "missing"};

class BindersTest : public fvtest::RootTest {
 protected:
  // Each test starts with the document parsed and the store at its root node.
  void SetUp() override { ASSERT_TRUE(m_store.ParseXML(kItems) && m_store.SeekRootNode()); }
  // The control's and its companion's state: "enabled/tip|enabled/tip".
  static std::string State(QWidget* control, QWidget* companion) {
    // Enabled state and tooltip of one widget, as "on/" or "off/" followed by the tip; a companion
    // in its normal state has an empty tip.
    auto one = [](QWidget* w) {
      return std::string(w->isEnabled() ? "on/" : "off/") + w->toolTip().toStdString();
    };
    return one(control) + "|" + one(companion);
  }
  MSXML6StoreSTL m_store;
  QLabel m_label;
};

// Only on, yes and true in any case count; digits, short forms and trailing spaces do not.
TEST(IsTrueTextTest, OnlyTheThreeWordsInAnyCase) {
  for (const char* text : {"on", "ON", "Yes", "tRuE"}) EXPECT_TRUE(IsTrueText(text)) << text;
  for (const char* text : {"1", "", "off", "true ", "y"}) EXPECT_FALSE(IsTrueText(text)) << text;
}

TEST_F(BindersTest, RangesSetTheControlsRangeValueAndState) {
  QSpinBox spin;
  // The call returns E_FAIL although the control is set up as checked below.
  EXPECT_EQ(BindRangeWidget(m_store, L"/Scanner/Dpi", &spin, {&m_label}, true, kTips, true), E_FAIL);
  // Dpi 100 to 600 in steps of 50 becomes 2 to 12, while the value 300 is put in unchanged and
  // clamped to 12.
  EXPECT_EQ(spin.minimum(), 2);  // the range in steps, the value in the item's units
  EXPECT_EQ(spin.maximum(), 12);
  EXPECT_EQ(spin.singleStep(), 1);
  EXPECT_EQ(spin.value(), 12) << "300 clamped to the range in steps";
  EXPECT_EQ(State(&spin, &m_label), "on/normal|on/");

  QSlider slider;
  // A step of 0 would divide the range by zero, so it counts as 1: 0 to 10, page step 1.
  BindRangeWidget(m_store, L"/Scanner/NoStep", &slider, {&m_label}, true, kTips, true);
  EXPECT_EQ(slider.minimum(), 0);
  EXPECT_EQ(slider.maximum(), 10) << "a step of 0 counts as 1";
  EXPECT_EQ(slider.pageStep(), 1);
  EXPECT_EQ(slider.value(), 4);

  QDoubleSpinBox real;
  // With the last argument false the real bounds, step and value go in as they are.
  BindRangeWidget(m_store, L"/Scanner/Gamma", &real, {&m_label}, true, kTips, false);
  EXPECT_DOUBLE_EQ(real.minimum(), 0.5);
  EXPECT_DOUBLE_EQ(real.maximum(), 3.0);
  EXPECT_DOUBLE_EQ(real.singleStep(), 0.1);
  EXPECT_DOUBLE_EQ(real.value(), 2.2);

  QSpinBox fixed;
  // Minimum equal to Maximum leaves one value: both widgets off with the fixed tip, the value
  // still set to 7.
  BindRangeWidget(m_store, L"/Scanner/Fixed", &fixed, {&m_label}, true, kTips, true);
  EXPECT_EQ(State(&fixed, &m_label), "off/fixed|off/fixed");
  EXPECT_EQ(fixed.value(), 7);
}

TEST_F(BindersTest, RangeCasesThatLeaveTheValueAlone) {
  QSpinBox spin;
  spin.setRange(0, 99);
  spin.setValue(42);
  // With supported false both widgets go off with the unsupported tip and the range and value
  // stay.
  EXPECT_EQ(BindRangeWidget(m_store, L"/Scanner/Dpi", &spin, {&m_label}, false, kTips, true), S_OK);
  EXPECT_EQ(State(&spin, &m_label), "off/unsupported|off/unsupported");
  BindRangeWidget(m_store, L"/Scanner/Absent", &spin, {&m_label}, true, kTips, true);
  EXPECT_EQ(State(&spin, &m_label), "off/missing|off/missing");
  spin.setEnabled(true);
  // The spin box is switched on again so the NoMax case starts from an enabled control.
  BindRangeWidget(m_store, L"/Scanner/NoMax", &spin, {&m_label}, true, kTips, true);
  EXPECT_EQ(spin.value(), 42) << "a range without its Maximum";
  // Real items for a whole-number control are refused, leaving the control's range as it was.
  EXPECT_EQ(BindRangeWidget(m_store, L"/Scanner/Gamma", &spin, {}, true, kTips, false), E_FAIL)
      << "reals for a whole-number control";
  EXPECT_EQ(spin.maximum(), 99);

  QLineEdit edit;
  // A line edit is no range control, and a null control is refused too.
  EXPECT_EQ(BindRangeWidget(m_store, L"/Scanner/Dpi", &edit, {}, true, kTips, true), E_FAIL);
  EXPECT_EQ(BindRangeWidget(m_store, L"/Scanner/Dpi", nullptr, {}, false, kTips, true), E_FAIL);

  // The user is at the control: nothing changes, not even its state.
  QWidget window;
  auto* focused = new QSpinBox(&window);
  focused->setRange(0, 99);
  focused->setValue(42);
  window.show();
  focused->setFocus();
  // Focus arrives through the event loop, so the test waits for it.
  ASSERT_TRUE(WaitFor([&] { return focused->hasFocus(); }, 2000));
  BindRangeWidget(m_store, L"/Scanner/Fixed", focused, {&m_label}, true, kTips, true);
  EXPECT_EQ(focused->value(), 42);
  EXPECT_TRUE(focused->isEnabled());
}

TEST_F(BindersTest, EnumsPickTheMapsIndexOfTheCurrentValue) {
  const std::map<std::wstring, int> colours{{L"Gray", 0}, {L"Color", 1}, {L"Mono", 2}};
  QComboBox combo;
  combo.addItems({"gray", "color", "mono"});
  BindEnumWidget(m_store, L"/Scanner/Color", colours, &combo, {&m_label}, true, kTips);
  // Color is current, which the map puts at index 1.
  EXPECT_EQ(combo.currentIndex(), 1);
  EXPECT_EQ(State(&combo, &m_label), "on/normal|on/");

  QCheckBox check;
  BindEnumWidget(m_store, L"/Scanner/Skew", {{L"Off", 0}, {L"On", 1}}, &check, {}, true, kTips);
  EXPECT_TRUE(check.isChecked());
  QListWidget list;
  list.addItems({"a", "b", "c"});
  // The list picks row 0 for A although the map has no entry for C.
  BindEnumWidget(m_store, L"/Scanner/Pages", {{L"A", 0}, {L"B", 1}}, &list, {}, true, kTips);
  EXPECT_EQ(list.currentRow(), 0);
  // When the current value is not in the map the control has no selection.
  BindEnumWidget(m_store, L"/Scanner/Color", {{L"Gray", 0}, {L"Mono", 1}}, &combo, {}, true, kTips);
  EXPECT_EQ(combo.currentIndex(), -1) << "a value the map does not know";

  // One allowed value: fixed, however many entries the map has.
  BindEnumWidget(m_store, L"/Scanner/Only", colours, &combo, {&m_label}, true, kTips);
  EXPECT_EQ(State(&combo, &m_label), "off/fixed|off/fixed");
  BindEnumWidget(m_store, L"/Scanner/Absent", colours, &combo, {&m_label}, true, kTips);
  EXPECT_EQ(State(&combo, &m_label), "off/missing|off/missing");
  QSpinBox spin;
  // A spin box is no enum control.
  EXPECT_EQ(BindEnumWidget(m_store, L"/Scanner/Color", colours, &spin, {}, true, kTips), E_FAIL);
}

TEST_F(BindersTest, IsEnabledActionTakesIsEnabledFirstThenAction) {
  QComboBox combo;
  combo.addItems({"off", "split", "skip"});
  // IsEnabled is read first; its value On is not in the map, so the Action value Split picks index
  // 1.
  BindIsEnabledActionWidget(m_store, L"/Scanner/Patch", {{L"Off", 0}, {L"Split", 1}, {L"Skip", 2}}, &combo,
                            {&m_label}, true, kTips);
  EXPECT_EQ(combo.currentIndex(), 1) << "IsEnabled On is not in the map: the Action decides";
  EXPECT_EQ(State(&combo, &m_label), "on/normal|on/");
  // With On in the map, IsEnabled decides and picks 2 before Action is looked at.
  BindIsEnabledActionWidget(m_store, L"/Scanner/Patch", {{L"On", 2}, {L"Split", 1}}, &combo, {}, true, kTips);
  EXPECT_EQ(combo.currentIndex(), 2);
  // An item without an IsEnabled child counts as missing.
  BindIsEnabledActionWidget(m_store, L"/Scanner/Color", {{L"On", 2}, {L"Split", 1}}, &combo, {&m_label}, true,
                            kTips);
  EXPECT_EQ(State(&combo, &m_label), "off/missing|off/missing");
  QCheckBox check;
  // A check box with an empty map is refused.
  EXPECT_EQ(BindIsEnabledActionWidget(m_store, L"/Scanner/Patch", {}, &check, {}, true, kTips), E_FAIL);
}

class Owner {
 public:
  // The member predicate compares the exact text, so only "On" counts.
  bool IsOn(const QString& text) { return text == QLatin1String("On"); }
};

TEST_F(BindersTest, CheckBoxesGoThroughThePredicate) {
  Owner owner;
  QCheckBox check;
  // This form takes an object and a member function as the predicate.
  EXPECT_EQ(BindCheckWidget(&owner, m_store, L"/Scanner/Skew", &Owner::IsOn, &check, {&m_label}, true, kTips),
            S_OK);
  EXPECT_TRUE(check.isChecked());
  EXPECT_EQ(State(&check, &m_label), "on/normal|on/");
  // Only's current value Color is not true text, so the box is unchecked, and its single value
  // makes it fixed.
  BindCheckWidget(m_store, L"/Scanner/Only", IsTrueText, &check, {&m_label}, true, kTips);
  EXPECT_FALSE(check.isChecked());
  EXPECT_EQ(State(&check, &m_label), "off/fixed|off/fixed");
  // An empty predicate is refused, as is a combo box in place of a check box.
  EXPECT_EQ(BindCheckWidget(m_store, L"/Scanner/Skew", {}, &check, {}, true, kTips), E_FAIL)
      << "no predicate";
  QComboBox combo;
  EXPECT_EQ(BindCheckWidget(m_store, L"/Scanner/Skew", IsTrueText, &combo, {}, true, kTips), E_FAIL);
}

// A module whose HAL is scripted; what was sent is read back.
class CommitTest : public fvtest::RootTest {
 protected:
  // Each commit fetches kItems through GET_SUPPORTED, changes that document and sends it with
  // SET_CURRENT.
  void SetUp() override {
    m_hal.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, kItems};
    m_hal.answers[QRNHAL_CC_SET_CURRENT] = {S_OK, L""};
    m_module = std::make_unique<RZScannerQTModule>();
    m_module->setModule_Instance(&m_hal);
    m_changes = std::make_unique<QSignalSpy>(m_module.get(), &RZScannerQTModule::moduleSettingsHaveChanged);
  }
  void TearDown() override {
    // The spy goes before the module it listens to.
    m_changes.reset();
    m_module.reset();
  }
  int Sends() { return m_hal.calls[QRNHAL_CC_SET_CURRENT]; }
  // The document of the last send, parsed for reading back.
  SettingsDoc Sent() { return SettingsDoc(m_hal.inputs[QRNHAL_CC_SET_CURRENT]); }

  ScriptedHal m_hal;
  std::unique_ptr<RZScannerQTModule> m_module;
  std::unique_ptr<QSignalSpy> m_changes;
};

TEST_F(CommitTest, NodeTextAndAttributeReachTheScannerAndAreAnnounced) {
  EXPECT_EQ(CommitNodeText(*m_module, L"/Scanner/Dpi/Range/Value", L"400", true), S_OK);
  EXPECT_EQ(Sent().Text(L"/Scanner/Dpi/Range/Value"), L"400");
  // notify true emits moduleSettingsHaveChanged once after a successful send.
  EXPECT_EQ(m_changes->count(), 1);
  EXPECT_EQ(
      CommitNodeAttribute(*m_module, L"/Scanner/Skew/Enum/Value[.='Off']", L"IsCurrent", L"true", false),
      S_OK);
  EXPECT_EQ(Sent().Attribute(L"/Scanner/Skew/Enum/Value[.='Off']", L"IsCurrent"), L"true");
  // notify false sends but announces nothing.
  EXPECT_EQ(m_changes->count(), 1) << "notify clear";

  // A path without a node still returns S_OK but sends nothing, so the count stays at 2.
  EXPECT_EQ(CommitNodeText(*m_module, L"/Scanner/Absent", L"1", true), S_OK);
  EXPECT_EQ(Sends(), 2) << "nothing sent for a path without a node";

  m_hal.answers[QRNHAL_CC_SET_CURRENT].hr = QRNHAL_S_LLD_FAILED;
  // A send's failure code comes back to the caller and the change is not announced.
  EXPECT_EQ(CommitNodeText(*m_module, L"/Scanner/Dpi/Range/Value", L"400", true), QRNHAL_S_LLD_FAILED);
  EXPECT_EQ(m_changes->count(), 1) << "a refused send is not announced";
}

TEST_F(CommitTest, AFailedOrUnreadableFetchSendsNothing) {
  m_hal.answers[QRNHAL_CC_GET_SUPPORTED] = {E_ACCESSDENIED, L""};
  // A failed fetch returns its own code, and a document that does not parse gives E_FAIL; neither
  // sends or announces.
  EXPECT_EQ(CommitNodeText(*m_module, L"/Scanner/Dpi/Range/Value", L"400", true), E_ACCESSDENIED);
  m_hal.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, L"<Scanner><unclosed>"};
  EXPECT_EQ(CommitEnumFlags(*m_module, L"/Scanner/Color", {{L"Gray", true}}, true), E_FAIL);
  EXPECT_EQ(Sends(), 0);
  EXPECT_EQ(m_changes->count(), 0);
}

TEST_F(CommitTest, RangeValuesAreClampedAndWrittenInTheirForm) {
  QSpinBox spin;
  spin.setRange(0, 10000);
  spin.setValue(5000);
  // 5000 is clamped to the item's Maximum of 600 before it is written.
  EXPECT_EQ(CommitRangeWidget(*m_module, L"/Scanner/Dpi", &spin, -1, true), S_OK);
  EXPECT_EQ(Sent().Text(L"/Scanner/Dpi/Range/Value"), L"600");
  EXPECT_EQ(m_changes->count(), 1);

  QDoubleSpinBox real;
  real.setRange(-5, 5);
  real.setValue(-1);
  // -1 is clamped to the Minimum of 0.5.
  EXPECT_EQ(CommitRangeWidget(*m_module, L"/Scanner/Gamma", &real, -1, false), S_OK);
  EXPECT_EQ(Sent().Text(L"/Scanner/Gamma/Range/Value"), L"0.5");
  real.setValue(2.21);
  CommitRangeWidget(*m_module, L"/Scanner/Gamma", &real, -1, false);
  EXPECT_EQ(Sent().Text(L"/Scanner/Gamma/Range/Value"), L"2.2") << "one decimal place";

  // Later: queued for the settings timer, which sends it.
  QSlider slider;
  slider.setRange(0, 20);
  slider.setValue(9);
  // A delay of 50 queues the value as "9" and returns 1; the module's settings timer sends it
  // within the wait.
  EXPECT_EQ(CommitRangeWidget(*m_module, L"/Scanner/NoStep", &slider, 50, true), 1);
  ASSERT_EQ(m_module->PendingChanges().size(), 1);
  EXPECT_EQ(m_module->PendingChanges()[0].strValue, "9");
  ASSERT_TRUE(WaitFor([&] { return m_module->PendingChanges().isEmpty(); }, 3000));
  EXPECT_EQ(Sent().Text(L"/Scanner/NoStep/Range/Value"), L"9");

  const int sends = Sends();
  // A null control and an item without Maximum both return S_OK, a line edit gives E_FAIL, and
  // none of them sends.
  EXPECT_EQ(CommitRangeWidget(*m_module, L"/Scanner/Dpi", nullptr, -1, true), S_OK);
  EXPECT_EQ(CommitRangeWidget(*m_module, L"/Scanner/NoMax", &spin, -1, true), S_OK);
  QLineEdit edit;
  EXPECT_EQ(CommitRangeWidget(*m_module, L"/Scanner/Dpi", &edit, -1, true), E_FAIL);
  EXPECT_EQ(Sends(), sends);
}

TEST_F(CommitTest, EnumFlagsAreAllOrNothing) {
  // Gray becomes current and Color is marked not current, all in one send that is announced.
  EXPECT_EQ(CommitEnumFlags(*m_module, L"/Scanner/Color", {{L"Gray", true}, {L"Color", false}}, true), S_OK);
  SettingsDoc sent = Sent();
  EXPECT_EQ(sent.Current(L"/Scanner/Color/Enum"), L"Gray");
  EXPECT_EQ(sent.Attribute(L"/Scanner/Color/Enum/Value[.='Color']", L"IsCurrent"), L"false");
  EXPECT_EQ(m_changes->count(), 1);

  // One value the item does not have refuses the whole commit, so nothing of it is sent.
  EXPECT_EQ(CommitEnumFlags(*m_module, L"/Scanner/Color", {{L"Gray", true}, {L"Sepia", false}}, true),
            E_FAIL);
  EXPECT_EQ(Sends(), 1);
  // A value with quotes stays one literal in the query.
  EXPECT_EQ(CommitEnumFlags(*m_module, L"/Scanner/Color", {{L"x'] | //Value[.='Gray", true}}, true), E_FAIL);
  EXPECT_EQ(Sends(), 1);
}

TEST_F(CommitTest, OnOffThenTheSecondItemsFlags) {
  // Skew is set Off, which marks On not current, and C becomes the current page value in the same
  // send.
  EXPECT_EQ(CommitOnOffEnumFlags(*m_module, L"/Scanner/Skew", false, L"/Scanner/Pages",
                                 {{L"A", false}, {L"C", true}}, true),
            S_OK);
  SettingsDoc sent = Sent();
  EXPECT_EQ(sent.Current(L"/Scanner/Skew/Enum"), L"Off");
  EXPECT_EQ(sent.Attribute(L"/Scanner/Skew/Enum/Value[.='On']", L"IsCurrent"), L"false");
  EXPECT_EQ(sent.Current(L"/Scanner/Pages/Enum"), L"C");

  // Color has no On/Off values, so S_OK comes back without a send; a value Z that Pages lacks
  // gives E_FAIL.
  EXPECT_EQ(CommitOnOffEnumFlags(*m_module, L"/Scanner/Color", true, L"/Scanner/Pages", {{L"A", true}}, true),
            S_OK);
  EXPECT_EQ(CommitOnOffEnumFlags(*m_module, L"/Scanner/Skew", true, L"/Scanner/Pages", {{L"Z", true}}, true),
            E_FAIL);
  EXPECT_EQ(Sends(), 1) << "no On/Off item, or a missing value of the second: nothing sent";
}

}  // namespace
}  // namespace cfgtest
