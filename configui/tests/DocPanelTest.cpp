// The document panel with real widgets: its form, its refresh from the
// scanner's settings, and its handlers writing back through the HAL to the
// simulated scanner (the current settings, then the device's window after a
// scan); scripted documents for the rules a device does not vary.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QToolTip>

#include "RZScannerQTModule.h"
#include "settings_bench.h"

namespace cfgtest {
namespace {

// XPath selectors for the four sensor items. Each matches a Sensor item anywhere below the root by
// its Type, so the same path reads the scripted Document and the documents that Current() and
// Supported() return.
const std::wstring kDfd = L"/.//Item[@Name='Sensor'][@Type='DFD']";
const std::wstring kControl = L"/.//Item[@Name='Sensor'][@Type='ControlSheet']";
const std::wstring kSeparation = L"/.//Item[@Name='Sensor'][@Type='SeparationSheet']";
const std::wstring kPatch = L"/.//Item[@Name='Sensor'][@Type='PatchCode']";

// Tool-tip texts that several tests compare with. Each must match the panel's string exactly,
// since the checks use plain equality.
const QString kNotAvailable = "This option is not available with the current settings";
const QString kDfdHint = "Select \"Detect double feeds\" to enable this option";
const QString kPatchHint = "Select a patch code action to enable this option";

template <typename W>
W* Find(RZScannerQTModule& module, const char* name) {
  // Looks up a widget by object name below panel 0. A missing widget is reported, with its name,
  // as a non-fatal failure, and null is returned.
  W* w = module.getDocPanelUI(0)->findChild<W*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// An Enum of `values` with `current` chosen, as the driver writes one.
std::wstring Enum(std::initializer_list<const wchar_t*> values, const wchar_t* current) {
  // Example: Enum({L"Off", L"On"}, L"On") gives <Enum><Value>Off</Value><Value
  // IsCurrent="true">On</Value></Enum>. A current that equals none of the values marks none of
  // them, which the "no current values" case relies on.
  std::wstring out = L"<Enum>";
  for (const wchar_t* v : values)
    out += std::wstring(L"<Value") + (std::wstring(v) == current ? L" IsCurrent=\"true\"" : L"") + L">" + v +
           L"</Value>";
  return out + L"</Enum>";
}

// A document-source settings document; each part may be replaced.
struct DocParts {
  // Defaults: WIA FALSE, long documents and every sensor Off, sensitivity 0 in -1..1, threshold
  // 128 in 0..255, and skew "2" current. Each test overrides only the parts its rule needs.
  std::wstring wia = Enum({L"FALSE", L"TRUE"}, L"FALSE");
  std::wstring longLength = Enum({L"Off", L"On"}, L"Off");
  std::wstring dfdEnabled = Enum({L"Off", L"On"}, L"Off");
  std::wstring sensitivity = L"<Range><Value Minimum=\"-1\" Maximum=\"1\" Step=\"1\">0</Value></Range>";
  std::wstring controlEnabled = Enum({L"Off", L"On"}, L"Off");
  std::wstring controlAction = Enum({L"IncludeContinue", L"ExcludeContinue"}, L"IncludeContinue");
  std::wstring separationEnabled = Enum({L"Off", L"On"}, L"Off");
  std::wstring patchEnabled = Enum({L"Off", L"On"}, L"Off");
  std::wstring threshold = L"<Range><Value Minimum=\"0\" Maximum=\"255\" Step=\"1\">128</Value></Range>";
  std::wstring skew = Enum({L"0", L"1", L"2"}, L"2");
};

// Builds one ADF source holding a DFD, control-sheet, separation-sheet and patch-code sensor, plus
// paper handling, skew, staples and long-length nodes. Parts outside DocParts are fixed: left and
// right DFD sensors IsSet true and centre false, separation action IncludeStop, patch action
// ExcludeContinue, direction Vertical, search Forward, paper Fragile, staples On.
std::wstring Document(const DocParts& p) {
  return L"<Scanner><WIA>" + p.wia +
         L"</WIA><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" "
         L"Type=\"ADF\"><Sensors><List>"
         L"<Item Name=\"Sensor\" ID=\"Ultrasonic\" Type=\"DFD\"><Sensitivities>" +
         p.sensitivity +
         L"</Sensitivities><DFDsensors><List><Item ID=\"DFDSensorLeft\" IsSet=\"true\"/>"
         L"<Item ID=\"DFDSensorCenter\" IsSet=\"false\"/><Item ID=\"DFDSensorRight\" IsSet=\"true\"/></List>"
         L"</DFDsensors><IsEnabled>" +
         p.dfdEnabled +
         L"</IsEnabled></Item><Item Name=\"Sensor\" ID=\"ControlSheet\" Type=\"ControlSheet\"><IsEnabled>" +
         p.controlEnabled + L"</IsEnabled><Action>" + p.controlAction +
         L"</Action></Item><Item Name=\"Sensor\" ID=\"SeparationSheet\" "
         L"Type=\"SeparationSheet\"><IsEnabled>" +
         p.separationEnabled + L"</IsEnabled><Action>" +
         Enum({L"IncludeContinue", L"ExcludeContinue", L"IncludeStop", L"ExcludeStop"}, L"IncludeStop") +
         L"</Action></Item><Item Name=\"Sensor\" ID=\"PatchCode\" Type=\"PatchCode\"><IsEnabled>" +
         p.patchEnabled + L"</IsEnabled><Action>" +
         Enum({L"IncludeContinue", L"ExcludeContinue"}, L"ExcludeContinue") +
         L"</Action><PatchCodeThreshold>" + p.threshold + L"</PatchCodeThreshold><PatchDirection>" +
         Enum({L"Horizontal", L"Vertical"}, L"Vertical") + L"</PatchDirection><PatchSearch>" +
         Enum({L"Forward", L"Reverse"}, L"Forward") +
         L"</PatchSearch></Item></List></Sensors><PaperHandling>" +
         Enum({L"Normal", L"Fragile"}, L"Fragile") + L"</PaperHandling><SkewMode>" + p.skew +
         L"</SkewMode><StaplesDetect>" + Enum({L"Off", L"On"}, L"On") +
         L"</StaplesDetect><LongLengthEnabled>" + p.longLength +
         L"</LongLengthEnabled></Item></List></DocumentSources></Scanner>";
}

// Fixture whose base supplies the simulated scanner and the helpers used below, such as Hal,
// Current, Supported, WaitFor, Pump and ScanOneSheet.
class DocPanelTest : public SettingsBench {};

// No HAL is attached here, so the checks see the form's own defaults. These are the placeholders
// that a failed fetch must leave as they are.
TEST_F(DocPanelTest, FormBeforeTheFirstRefresh) {
  RZScannerQTModule module;
  QWidget* top = module.getDocPanelUI(0);
  ASSERT_NE(top, nullptr);
  auto* sensitivity = Find<QSlider>(module, "m_sldrScnrDocDfdSens");
  // The module hands out the same slider object as its advanced double-feed widget.
  EXPECT_EQ(module.getAdvancedDFDUI(), sensitivity);
  EXPECT_FALSE(sensitivity->isEnabled());
  EXPECT_EQ(sensitivity->minimum(), 0);
  EXPECT_EQ(sensitivity->maximum(), 2);
  EXPECT_EQ(sensitivity->value(), 1);
  for (const char* name :
       {"m_chkScnrDocDfdSensorLeft", "m_chkScnrDocDfdSensorCentre", "m_chkScnrDocDfdSensorRight"}) {
    auto* box = Find<QCheckBox>(module, name);
    EXPECT_FALSE(box->isEnabled()) << name;
    EXPECT_TRUE(box->isChecked()) << name;
  }
  auto* threshold = Find<QSlider>(module, "m_sldrScnrDocPatchCodesThreshold");
  EXPECT_FALSE(threshold->isEnabled());
  EXPECT_EQ(threshold->value(), 128);
  EXPECT_EQ(threshold->pageStep(), 10);
  EXPECT_EQ(Find<QLabel>(module, "m_lblScnrDocPatchCodesThresholdVal")->text(), "128");
  EXPECT_EQ(Find<QLabel>(module, "m_lblScnrDocDfdSensHdr")->buddy(), sensitivity);
  EXPECT_EQ(Find<QLabel>(module, "m_lblScnrDocSearchDirection")->buddy(),
            Find<QComboBox>(module, "m_cbxScnrDocSearchDirectionVertHoriz"));

  // Each combo's item texts in order, and, per item, a ToolTipRole entry equal to its text.
  const struct {
    const char* combo;
    QStringList items;
  } combos[] = {
      {"m_cbxScnrDocSkewDetection", {"None", "Detect and stop", "Detect and correct"}},
      {"m_cbxScnrDocSpeed", {"Normal", "Delicate"}},
      {"m_cbxScnrDocPatchCodesAction", {"None", "Detect and include", "Detect and exclude"}},
      {"m_cbxScnrDocSearchDirectionVertHoriz", {"Horizontal", "Vertical"}},
      {"m_cbxScnrDocSearchDirectionFwdBack", {"Forward", "Reverse"}},
      {"m_cbxScnrDocControlSheetAction", {"None", "Detect and include", "Detect and exclude"}},
      {"m_cbxScnrDocSeparationSheetAction",
       {"None", "Detect and include", "Detect and exclude", "Stop and include", "Stop and exclude"}},
  };
  for (const auto& c : combos) {
    auto* combo = Find<QComboBox>(module, c.combo);
    ASSERT_EQ(combo->count(), c.items.size()) << c.combo;
    for (int i = 0; i < combo->count(); ++i) {
      EXPECT_EQ(combo->itemText(i), c.items[i]) << c.combo;
      EXPECT_EQ(combo->itemData(i, Qt::ToolTipRole).toString(), c.items[i])
          << c.combo << " has its text as tool tip";
    }
  }
  // Every child widget of the panel has its context menu turned off.
  for (QWidget* w : top->findChildren<QWidget*>())
    EXPECT_EQ(w->contextMenuPolicy(), Qt::NoContextMenu) << qPrintable(w->objectName());

  // Tab order as the form lists it.
  const char* order[] = {"m_chkScnrDocDfd",
                         "m_sldrScnrDocDfdSens",
                         "m_chkScnrDocDfdSensorLeft",
                         "m_chkScnrDocDfdSensorCentre",
                         "m_chkScnrDocDfdSensorRight",
                         "m_cbxScnrDocSkewDetection",
                         "m_chkScnrDocDetectStapledDocs",
                         "m_cbxScnrDocSpeed",
                         "m_cbxScnrDocPatchCodesAction",
                         "m_cbxScnrDocSearchDirectionVertHoriz",
                         "m_cbxScnrDocSearchDirectionFwdBack",
                         "m_sldrScnrDocPatchCodesThreshold",
                         "m_cbxScnrDocControlSheetAction",
                         "m_cbxScnrDocSeparationSheetAction",
                         "m_lnkScnrDocHelp"};
  // Walks the focus chain from each widget, skipping widgets without Tab focus, and checks that
  // the next tab stop is the following name. For example, after m_chkScnrDocDfd the next stop must
  // be m_sldrScnrDocDfdSens.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    QWidget* next = Find<QWidget>(module, order[i])->nextInFocusChain();
    while (!(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
    EXPECT_EQ(next->objectName(), order[i + 1]) << order[i];
  }
}

// setModule_Instance refreshes the panel, so the expected values are the simulated scanner's
// starting settings: detection off, and therefore the dependent widgets disabled with the DFD
// hint.
TEST_F(DocPanelTest, RefreshShowsTheSimulatedScannersSettings) {
  StartScannerWithSheets();
  // A fatal failure inside a called helper returns only from that helper, so this stops the test
  // before the module is built.
  ASSERT_FALSE(HasFatalFailure());
  RZScannerQTModule module;
  module.setModule_Instance(Hal());

  auto* dfd = Find<QCheckBox>(module, "m_chkScnrDocDfd");
  EXPECT_FALSE(dfd->isChecked());
  EXPECT_TRUE(dfd->isEnabled());
  EXPECT_EQ(dfd->toolTip(), "Detect when more than one item is being fed through at a single time");
  auto* sensitivity = Find<QSlider>(module, "m_sldrScnrDocDfdSens");
  EXPECT_EQ(sensitivity->minimum(), -1);
  EXPECT_EQ(sensitivity->maximum(), 1);
  EXPECT_EQ(sensitivity->value(), 0);
  EXPECT_FALSE(sensitivity->isEnabled());
  EXPECT_EQ(sensitivity->toolTip(), kDfdHint);
  EXPECT_EQ(Find<QLabel>(module, "m_lblScnrDocDfdSensMid")->toolTip(), kDfdHint);
  auto* left = Find<QCheckBox>(module, "m_chkScnrDocDfdSensorLeft");
  EXPECT_FALSE(left->isEnabled());
  EXPECT_EQ(left->toolTip(), kDfdHint);
  auto* skew = Find<QComboBox>(module, "m_cbxScnrDocSkewDetection");
  EXPECT_EQ(skew->currentIndex(), 2);
  EXPECT_TRUE(skew->isEnabled());
  EXPECT_EQ(Find<QComboBox>(module, "m_cbxScnrDocSpeed")->currentIndex(), 0);
  EXPECT_TRUE(Find<QComboBox>(module, "m_cbxScnrDocSpeed")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>(module, "m_chkScnrDocDetectStapledDocs")->isChecked());
  auto* patch = Find<QComboBox>(module, "m_cbxScnrDocPatchCodesAction");
  EXPECT_TRUE(patch->isEnabled());
  EXPECT_EQ(patch->currentIndex(), 0);
  auto* direction = Find<QComboBox>(module, "m_cbxScnrDocSearchDirectionVertHoriz");
  EXPECT_FALSE(direction->isEnabled());
  // The refresh sets the value of a disabled row too: Vertical shows as index 1 while the row
  // waits on a patch code action.
  EXPECT_EQ(direction->currentIndex(), 1) << "Vertical";
  EXPECT_EQ(direction->toolTip(), kPatchHint);
  EXPECT_FALSE(Find<QSlider>(module, "m_sldrScnrDocPatchCodesThreshold")->isEnabled());
  EXPECT_EQ(Find<QSlider>(module, "m_sldrScnrDocPatchCodesThreshold")->value(), 128);
}

// A module over a scripted HAL that answers with one document.
class ScriptedPanel {
 public:
  // GET_SUPPORTED answers with the given document and SET_CURRENT with success and empty text. The
  // module is attached last, so the panel has already been refreshed from the document when
  // construction ends.
  explicit ScriptedPanel(const std::wstring& document) {
    hal.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, document};
    hal.answers[QRNHAL_CC_SET_CURRENT] = {S_OK, L""};
    module.setModule_Instance(&hal);
  }
  // Replaces only the supported-settings reply. The next UpdateDocSettings, or a refresh after a
  // handler, reads the new document.
  void Answer(const std::wstring& document) { hal.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, document}; }
  template <typename W>
  W* Get(const char* name) {
    return Find<W>(module, name);
  }

  // Members are destroyed in reverse order, so the module is destroyed before hal.
  ScriptedHal hal;  // outlives the module, which releases it
  RZScannerQTModule module;
};

// Each block builds its own ScriptedPanel from a varied document, and SCOPED_TRACE labels any
// failure with the case.
TEST_F(DocPanelTest, RefreshRulesOfTheDoubleFeedRow) {
  {
    SCOPED_TRACE("detection off, two values offered");
    ScriptedPanel p(Document({}));
    auto* dfd = p.Get<QCheckBox>("m_chkScnrDocDfd");
    EXPECT_FALSE(dfd->isChecked());
    EXPECT_TRUE(dfd->isEnabled());
    for (const char* name : {"m_lblScnrDocDfdSensHdr", "m_lblScnrDocDfdSensMin", "m_lblScnrDocDfdSensMax"}) {
      EXPECT_FALSE(p.Get<QLabel>(name)->isEnabled()) << name;
      EXPECT_EQ(p.Get<QLabel>(name)->toolTip(), kDfdHint) << name;
    }
    EXPECT_FALSE(p.Get<QLabel>("m_lblScnrDocSensors")->isEnabled());
    EXPECT_TRUE(p.Get<QCheckBox>("m_chkScnrDocDfdSensorLeft")->isChecked());
    // The centre box follows DFDSensorCenter IsSet false in Document, while left and right are
    // true.
    EXPECT_FALSE(p.Get<QCheckBox>("m_chkScnrDocDfdSensorCentre")->isChecked()) << "IsSet false";
    EXPECT_EQ(p.Get<QCheckBox>("m_chkScnrDocDfdSensorRight")->toolTip(), kDfdHint);
  }
  {
    SCOPED_TRACE("detection on");
    DocParts parts;
    parts.dfdEnabled = Enum({L"Off", L"On"}, L"On");
    ScriptedPanel p(Document(parts));
    EXPECT_TRUE(p.Get<QCheckBox>("m_chkScnrDocDfd")->isChecked());
    auto* slider = p.Get<QSlider>("m_sldrScnrDocDfdSens");
    EXPECT_TRUE(slider->isEnabled());
    EXPECT_EQ(slider->toolTip(), "Fine-tune the sensitivity level for the double-feed sensor(s)");
    // With detection on, the middle label's DFD hint is cleared.
    EXPECT_EQ(p.Get<QLabel>("m_lblScnrDocDfdSensMid")->toolTip(), "");
    EXPECT_TRUE(p.Get<QCheckBox>("m_chkScnrDocDfdSensorCentre")->isEnabled());
    // An enabled sensor box carries the at-least-one-sensor hint in place of the DFD hint.
    EXPECT_EQ(p.Get<QCheckBox>("m_chkScnrDocDfdSensorCentre")->toolTip(),
              "At least one sensor must be enabled");
  }
  {
    SCOPED_TRACE("always on, and a sensitivity that cannot move");
    DocParts parts;
    // An Enum offering only On leaves nothing to toggle, so the check box is disabled with the
    // always-on text.
    parts.dfdEnabled = Enum({L"On"}, L"On");
    // Minimum equals Maximum, so the slider cannot move and is disabled with its own tool tip.
    parts.sensitivity = L"<Range><Value Minimum=\"1\" Maximum=\"1\" Step=\"0\">1</Value></Range>";
    ScriptedPanel p(Document(parts));
    EXPECT_FALSE(p.Get<QCheckBox>("m_chkScnrDocDfd")->isEnabled());
    EXPECT_EQ(p.Get<QCheckBox>("m_chkScnrDocDfd")->toolTip(), "This option is always turned on");
    EXPECT_FALSE(p.Get<QSlider>("m_sldrScnrDocDfdSens")->isEnabled());
    EXPECT_EQ(p.Get<QSlider>("m_sldrScnrDocDfdSens")->toolTip(), "This option cannot be adjusted");
    EXPECT_EQ(p.Get<QSlider>("m_sldrScnrDocDfdSens")->value(), 1) << "a step of 0 counts as 1";
  }
  {
    // Long-length On disables both double-feed detection and the patch code action, and the action
    // shows None (index 0).
    SCOPED_TRACE("long documents on");
    DocParts parts;
    parts.longLength = Enum({L"Off", L"On"}, L"On");
    ScriptedPanel p(Document(parts));
    EXPECT_FALSE(p.Get<QCheckBox>("m_chkScnrDocDfd")->isEnabled());
    EXPECT_EQ(p.Get<QCheckBox>("m_chkScnrDocDfd")->toolTip(),
              "Deselect \"Long document\" to enable this option");
    auto* patch = p.Get<QComboBox>("m_cbxScnrDocPatchCodesAction");
    EXPECT_EQ(patch->currentIndex(), 0);
    EXPECT_FALSE(patch->isEnabled());
    EXPECT_EQ(patch->toolTip(), "Deselect \"Long document\" to enable this option");
  }
}

TEST_F(DocPanelTest, RefreshRulesOfTheSheetsPatchCodesAndSkew) {
  {
    SCOPED_TRACE("control sheet on, excluded");
    DocParts parts;
    parts.controlEnabled = Enum({L"Off", L"On"}, L"On");
    parts.controlAction = Enum({L"IncludeContinue", L"ExcludeContinue"}, L"ExcludeContinue");
    parts.skew = Enum({L"0", L"1", L"2"}, L"1");
    ScriptedPanel p(Document(parts));
    // ExcludeContinue maps to index 2, "Detect and exclude".
    EXPECT_EQ(p.Get<QComboBox>("m_cbxScnrDocControlSheetAction")->currentIndex(), 2);
    EXPECT_TRUE(p.Get<QComboBox>("m_cbxScnrDocControlSheetAction")->isEnabled());
    // An enabled control sheet blocks patch codes, and the tool tip names the control sheet.
    EXPECT_EQ(p.Get<QComboBox>("m_cbxScnrDocPatchCodesAction")->toolTip(),
              "Deselect \"Control sheet\" to enable this option");
    // Separation is Off, so its combo shows None even though its stored action is IncludeStop.
    EXPECT_EQ(p.Get<QComboBox>("m_cbxScnrDocSeparationSheetAction")->currentIndex(), 0) << "off: None";
    EXPECT_EQ(p.Get<QComboBox>("m_cbxScnrDocSkewDetection")->currentIndex(), 1);
    // Paper handling Fragile in Document maps to index 1, "Delicate". StaplesDetect On checks the
    // staples box.
    EXPECT_EQ(p.Get<QComboBox>("m_cbxScnrDocSpeed")->currentIndex(), 1) << "Fragile";
    EXPECT_TRUE(p.Get<QCheckBox>("m_chkScnrDocDetectStapledDocs")->isChecked());
  }
  {
    SCOPED_TRACE("both sheets on: the file separation text wins");
    DocParts parts;
    parts.controlEnabled = Enum({L"Off", L"On"}, L"On");
    parts.separationEnabled = Enum({L"Off", L"On"}, L"On");
    ScriptedPanel p(Document(parts));
    EXPECT_EQ(p.Get<QComboBox>("m_cbxScnrDocPatchCodesAction")->toolTip(),
              "Deselect \"File separation\" to enable this option");
    // IncludeStop is the fourth item, "Stop and include", at index 3.
    EXPECT_EQ(p.Get<QComboBox>("m_cbxScnrDocSeparationSheetAction")->currentIndex(), 3) << "IncludeStop";
  }
  {
    SCOPED_TRACE("no current values: control sheet and skew not available");
    DocParts parts;
    // An empty current marks no Value, so these nodes have no current value and their rows show as
    // not available.
    parts.controlEnabled = Enum({L"Off", L"On"}, L"");
    parts.skew = Enum({L"0", L"1", L"2"}, L"");
    ScriptedPanel p(Document(parts));
    auto* control = p.Get<QComboBox>("m_cbxScnrDocControlSheetAction");
    EXPECT_EQ(control->currentIndex(), 0);
    EXPECT_FALSE(control->isEnabled());
    EXPECT_EQ(control->toolTip(), kNotAvailable);
    EXPECT_FALSE(p.Get<QLabel>("m_lblScnrDocControlSheetAction")->isEnabled());
    EXPECT_FALSE(p.Get<QComboBox>("m_cbxScnrDocSkewDetection")->isEnabled());
    EXPECT_FALSE(p.Get<QLabel>("m_lblScnrDocSkewDetection")->isEnabled());
  }
  {
    SCOPED_TRACE("patch codes on");
    DocParts parts;
    parts.patchEnabled = Enum({L"Off", L"On"}, L"On");
    ScriptedPanel p(Document(parts));
    // The action shown is the patch item's stored ExcludeContinue, at index 2. With patch codes
    // on, the direction, search and threshold widgets enable.
    EXPECT_EQ(p.Get<QComboBox>("m_cbxScnrDocPatchCodesAction")->currentIndex(), 2) << "ExcludeContinue";
    for (const char* name : {"m_cbxScnrDocSearchDirectionVertHoriz", "m_cbxScnrDocSearchDirectionFwdBack",
                             "m_sldrScnrDocPatchCodesThreshold", "m_lblScnrDocSearchDirection"})
      EXPECT_TRUE(p.Get<QWidget>(name)->isEnabled()) << name;
    auto* threshold = p.Get<QSlider>("m_sldrScnrDocPatchCodesThreshold");
    EXPECT_EQ(threshold->value(), 128);

    // The user is at the slider: a refresh leaves it alone.
    QWidget window;
    // Focus takes effect only in a shown window, and it arrives through the event loop, so the
    // test waits for it.
    p.module.getDocPanelUI(0)->setParent(&window);
    window.show();
    threshold->setFocus();
    ASSERT_TRUE(WaitFor([&] { return threshold->hasFocus(); }, 2000));
    // The new reply both moves the threshold to 40 and turns patch codes off. The focused slider
    // must keep 128 and stay enabled, while the other patch widgets follow the reply.
    parts.threshold = L"<Range><Value Minimum=\"0\" Maximum=\"255\" Step=\"1\">40</Value></Range>";
    parts.patchEnabled = Enum({L"Off", L"On"}, L"Off");
    p.Answer(Document(parts));
    p.module.UpdateDocSettings();
    EXPECT_EQ(threshold->value(), 128);
    EXPECT_TRUE(threshold->isEnabled());
    EXPECT_FALSE(p.Get<QComboBox>("m_cbxScnrDocSearchDirectionVertHoriz")->isEnabled()) << "the rest follows";
    // Detaching before the local window is destroyed keeps the window's destructor from deleting
    // the panel that the module still uses.
    p.module.getDocPanelUI(0)->setParent(nullptr);
  }
}

// With WIA TRUE, the separation and patch code rows are hidden while the control-sheet row stays.
// A later reply with WIA FALSE does not show them again.
TEST_F(DocPanelTest, WiaModeHidesThePatchAndSeparationRowsForGood) {
  DocParts parts;
  parts.wia = Enum({L"FALSE", L"TRUE"}, L"TRUE");
  ScriptedPanel p(Document(parts));
  const char* hidden[] = {"m_lblScnrDocSeparationSheetAction",  "m_cbxScnrDocSeparationSheetAction",
                          "m_lblScnrDocPatchCodesAction",       "m_cbxScnrDocPatchCodesAction",
                          "m_lblScnrDocSearchDirection",        "m_cbxScnrDocSearchDirectionVertHoriz",
                          "m_cbxScnrDocSearchDirectionFwdBack", "m_sldrScnrDocPatchCodesThreshold",
                          "m_lblScnrDocPatchCodesThresholdVal"};
  for (const char* name : hidden) EXPECT_TRUE(p.Get<QWidget>(name)->isHidden()) << name;
  EXPECT_FALSE(p.Get<QWidget>("m_cbxScnrDocControlSheetAction")->isHidden());
  EXPECT_FALSE(p.Get<QWidget>("m_lblScnrDocControlSheetAction")->isHidden());
  p.Answer(Document({}));
  p.module.UpdateDocSettings();
  for (const char* name : hidden) EXPECT_TRUE(p.Get<QWidget>(name)->isHidden()) << name;
}

TEST_F(DocPanelTest, AFailedFetchChangesNoControl) {
  ScriptedHal hal;
  // Malformed XML: the refresh must leave every control as the form made it.
  hal.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, L"<Scanner><Broken"};
  RZScannerQTModule module;
  module.setModule_Instance(&hal);
  EXPECT_FALSE(Find<QSlider>(module, "m_sldrScnrDocDfdSens")->isEnabled());
  // An empty tool tip shows the slider still carries the form default, not the DFD hint that a
  // successful refresh sets.
  EXPECT_EQ(Find<QSlider>(module, "m_sldrScnrDocDfdSens")->toolTip(), "") << "placeholders stay";
  EXPECT_EQ(Find<QComboBox>(module, "m_cbxScnrDocSkewDetection")->currentIndex(), 0);
}

// ---- Handlers against the simulated scanner -------------------------------------------

class DocHandlersTest : public SettingsBench {
 protected:
  // The bench HAL is wrapped in CountingHal so tests can count calls per command, and the spy
  // counts moduleSettingsHaveChanged from the start.
  void SetUp() override {
    StartScannerWithSheets();
    ASSERT_FALSE(HasFatalFailure());
    m_hal = std::make_unique<CountingHal>(Hal());
    m_module = std::make_unique<RZScannerQTModule>();
    m_module->setModule_Instance(m_hal.get());
    m_changes = std::make_unique<QSignalSpy>(m_module.get(), &RZScannerQTModule::moduleSettingsHaveChanged);
  }
  void TearDown() override {
    // Teardown runs in reverse order of setup: the spy before the module it watches, the module
    // before the HAL it uses, and the bench last.
    m_changes.reset();
    m_module.reset();
    m_hal.reset();
    SettingsBench::TearDown();
  }
  template <typename W>
  W* Get(const char* name) {
    return Find<W>(*m_module, name);
  }

  std::unique_ptr<CountingHal> m_hal;
  std::unique_ptr<RZScannerQTModule> m_module;
  std::unique_ptr<QSignalSpy> m_changes;
};

TEST_F(DocHandlersTest, ChoicesReachTheSettingsAndTheDevicesWindow) {
  QSignalSpy capability(m_module.get(), &RZScannerQTModule::moduleSetCapability);
  // One click gives one change signal and a panel refresh, which enables the slider now that
  // detection is on.
  Get<QCheckBox>("m_chkScnrDocDfd")->click();
  EXPECT_EQ(m_changes->count(), 1);
  EXPECT_TRUE(Get<QSlider>("m_sldrScnrDocDfdSens")->isEnabled()) << "the panel is refreshed";
  Get<QCheckBox>("m_chkScnrDocDfdSensorRight")->click();
  Get<QCheckBox>("m_chkScnrDocDetectStapledDocs")->click();
  Get<QComboBox>("m_cbxScnrDocSpeed")->setCurrentIndex(1);
  Get<QComboBox>("m_cbxScnrDocControlSheetAction")->setCurrentIndex(2);
  Get<QComboBox>("m_cbxScnrDocSeparationSheetAction")->setCurrentIndex(3);
  Get<QComboBox>("m_cbxScnrDocSkewDetection")->setCurrentIndex(1);
  // Six handlers ran before the skew change, each giving one change signal. The skew change adds
  // none and is seen only on the capability spy.
  EXPECT_EQ(m_changes->count(), 6) << "the skew change is announced as a capability only";

  ASSERT_EQ(capability.count(), 1);
  // The capability signal carries the chosen skew index 1 and the SkewMode XPath, with an empty
  // fifth argument.
  EXPECT_EQ(capability[0][1].toInt(), 0x805B);
  EXPECT_EQ(capability[0][2].value<DWORD>(), 1u);
  EXPECT_EQ(capability[0][3].toString(),
            "/Scanner/DocumentSources/List/Item[@ID=\"ADF\"][@Type=\"ADF\"]/SkewMode[not(@DependsOnValue)]");
  EXPECT_EQ(capability[0][4].toString(), "");

  SettingsDoc current = Current();
  ASSERT_TRUE(current.Ok());
  EXPECT_EQ(current.Current(kDfd + L"/IsEnabled/Enum"), L"On");
  SettingsDoc supported = Supported();
  // The sensor choice is kept as the IsSet attribute in the supported document, not in the current
  // settings. Right is no longer true while left still is.
  EXPECT_NE(supported.Attribute(kDfd + L"/DFDsensors/List/Item[@ID='DFDSensorRight']", L"IsSet"), L"true");
  EXPECT_EQ(supported.Attribute(kDfd + L"/DFDsensors/List/Item[@ID='DFDSensorLeft']", L"IsSet"), L"true");
  EXPECT_EQ(current.Current(L"/.//StaplesDetect/Enum"), L"On");
  EXPECT_EQ(current.Current(L"/.//PaperHandling/Enum"), L"Fragile");
  EXPECT_EQ(current.Current(kControl + L"/IsEnabled/Enum"), L"On");
  EXPECT_EQ(current.Current(kControl + L"/Action/Enum"), L"ExcludeContinue");
  EXPECT_EQ(current.Current(kSeparation + L"/Action/Enum"), L"IncludeStop");
  EXPECT_EQ(current.Current(L"/.//SkewMode/Enum"), L"1");

  ScanOneSheet();
  ASSERT_FALSE(HasFatalFailure());
  // After one scanned sheet, the device's 66-byte window is checked with bit masks, each named by
  // its failure message.
  const std::vector<std::uint8_t> w = FrontWindow();
  ASSERT_EQ(w.size(), 66u);
  EXPECT_TRUE(w[0x38] & 0x10) << "double feeds detected";
  EXPECT_EQ(w[0x2A] & 0x07, 0x01) << "the right sensor alone is off";
  EXPECT_TRUE(w[0x29] & 0x40) << "staples";
  EXPECT_TRUE(w[0x38] & 0x02) << "fragile paper";
  EXPECT_EQ(w[0x3E] & 0x0E, 0x0E) << "control sheet, separation sheet, stop on it";
}

TEST_F(DocHandlersTest, NoneKeepsTheStoredActionAndTheLastSensorStaysChecked) {
  // Choosing "Detect and exclude" and then None turns the sheet Off, but the action stored by the
  // first choice stays.
  Get<QComboBox>("m_cbxScnrDocControlSheetAction")->setCurrentIndex(2);
  Get<QComboBox>("m_cbxScnrDocControlSheetAction")->setCurrentIndex(0);
  SettingsDoc current = Current();
  EXPECT_EQ(current.Current(kControl + L"/IsEnabled/Enum"), L"Off");
  EXPECT_EQ(current.Current(kControl + L"/Action/Enum"), L"ExcludeContinue") << "None keeps the action";

  // Detection is turned on so that the sensor boxes are enabled and clickable. The shown window
  // lets QToolTip display its text.
  Get<QCheckBox>("m_chkScnrDocDfd")->click();
  auto* left = Get<QCheckBox>("m_chkScnrDocDfdSensorLeft");
  auto* centre = Get<QCheckBox>("m_chkScnrDocDfdSensorCentre");
  auto* right = Get<QCheckBox>("m_chkScnrDocDfdSensorRight");
  QWidget window;
  m_module->getDocPanelUI(0)->setParent(&window);
  window.show();
  left->click();
  centre->click();
  right->click();  // the last one
  EXPECT_TRUE(right->isChecked()) << "checked again at once";
  EXPECT_EQ(QToolTip::text(),
            "You must have at least one sensor checked when double-feed detection is turned on");
  // The refused uncheck leaves right IsSet true, while left, unchecked earlier, is no longer true.
  SettingsDoc after = Supported();
  EXPECT_EQ(after.Attribute(kDfd + L"/DFDsensors/List/Item[@ID='DFDSensorRight']", L"IsSet"), L"true");
  EXPECT_NE(after.Attribute(kDfd + L"/DFDsensors/List/Item[@ID='DFDSensorLeft']", L"IsSet"), L"true");
  m_module->getDocPanelUI(0)->setParent(nullptr);
}

TEST_F(DocHandlersTest, PatchCodesWithTheirDirectionAndThreshold) {
  // Index 1, "Detect and include", is stored as IncludeContinue, and the refresh that follows
  // enables the direction row.
  Get<QComboBox>("m_cbxScnrDocPatchCodesAction")->setCurrentIndex(1);
  EXPECT_TRUE(Get<QComboBox>("m_cbxScnrDocSearchDirectionVertHoriz")->isEnabled())
      << "the panel is refreshed";
  Get<QComboBox>("m_cbxScnrDocSearchDirectionVertHoriz")->setCurrentIndex(0);
  Get<QComboBox>("m_cbxScnrDocSearchDirectionFwdBack")->setCurrentIndex(1);
  auto* threshold = Get<QSlider>("m_sldrScnrDocPatchCodesThreshold");
  const int writes = m_hal->Calls(QRNHAL_CC_SET_CURRENT);
  // Two single steps move 128 to 130. The label follows at once, but the HAL write waits for the
  // delay.
  threshold->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  threshold->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(Get<QLabel>("m_lblScnrDocPatchCodesThresholdVal")->text(), "130");
  EXPECT_EQ(m_hal->Calls(QRNHAL_CC_SET_CURRENT), writes) << "queued, not yet written";
  ASSERT_TRUE(WaitFor([&] { return m_hal->Calls(QRNHAL_CC_SET_CURRENT) > writes; }, 3000));
  // The extra 100 ms would catch a second write. Exactly one must appear for both steps.
  Pump(100);
  EXPECT_EQ(m_hal->Calls(QRNHAL_CC_SET_CURRENT), writes + 1) << "two steps, one write";

  SettingsDoc current = Current();
  EXPECT_EQ(current.Current(kPatch + L"/IsEnabled/Enum"), L"On");
  EXPECT_EQ(current.Current(kPatch + L"/Action/Enum"), L"IncludeContinue");
  EXPECT_EQ(current.Current(kPatch + L"/PatchDirection/Enum"), L"Horizontal");
  EXPECT_EQ(current.Current(kPatch + L"/PatchSearch/Enum"), L"Reverse");
  EXPECT_EQ(current.Text(kPatch + L"/PatchCodeThreshold/Range/Value"), L"130");

  ScanOneSheet();
  ASSERT_FALSE(HasFatalFailure());
  // After a scan, the simulated device's barcode block holds the threshold and the direction byte
  // named in the failure messages.
  const fvsim::Bytes barcode = m_sim->Device().State().barcode;
  ASSERT_EQ(barcode.size(), 86u);
  EXPECT_EQ(barcode[10], 130) << "threshold";
  EXPECT_EQ(barcode[12], 0x02) << "horizontal, read in reverse";
}

TEST_F(DocHandlersTest, SliderChangesApartByLessThanTheDelayBecomeOneWrite) {
  Get<QCheckBox>("m_chkScnrDocDfd")->click();
  // Detection and patch codes are turned on first so that both sliders are enabled.
  Get<QComboBox>("m_cbxScnrDocPatchCodesAction")->setCurrentIndex(1);
  const int writes = m_hal->Calls(QRNHAL_CC_SET_CURRENT);
  const int changes = m_changes->count();
  auto* sensitivity = Get<QSlider>("m_sldrScnrDocDfdSens");
  // Sensitivity moves 0 to 1, then the threshold moves 300 ms later. The single write must come no
  // sooner than 450 ms after the second change and must carry both values.
  sensitivity->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  Pump(300);
  Get<QSlider>("m_sldrScnrDocPatchCodesThreshold")->triggerAction(QAbstractSlider::SliderPageStepSub);
  QElapsedTimer sinceSecond;
  sinceSecond.start();
  ASSERT_TRUE(WaitFor([&] { return m_hal->Calls(QRNHAL_CC_SET_CURRENT) > writes; }, 3000));
  EXPECT_GE(sinceSecond.elapsed(), 450) << "the delay counts from the last change";
  // The 700 ms wait would catch any second write or change signal.
  Pump(700);
  EXPECT_EQ(m_hal->Calls(QRNHAL_CC_SET_CURRENT), writes + 1);
  EXPECT_EQ(m_changes->count(), changes + 1);
  SettingsDoc current = Current();
  EXPECT_EQ(current.Text(kDfd + L"/Sensitivities/Range/Value"), L"1");
  EXPECT_EQ(current.Text(kPatch + L"/PatchCodeThreshold/Range/Value"), L"127");

  // A drag queues nothing until it is let go.
  const size_t queued = m_module->PendingChanges().size();
  // While the slider is held down, no position is queued. Release queues one entry holding the
  // last position, "0".
  sensitivity->setSliderDown(true);
  for (int v : {0, -1, 0}) sensitivity->setSliderPosition(v);
  EXPECT_EQ(m_module->PendingChanges().size(), queued);
  sensitivity->setSliderDown(false);
  ASSERT_EQ(m_module->PendingChanges().size(), queued + 1);
  EXPECT_EQ(m_module->PendingChanges().back().strValue, "0");
}

// A refresh within the sliders' delay, by the host or after another
// change, shows what the scanner will hold.
TEST_F(DocHandlersTest, ARefreshRightAfterASliderChangeShowsTheNewValue) {
  // Detection and patch codes are enabled so that both sliders take values.
  Get<QCheckBox>("m_chkScnrDocDfd")->click();
  Get<QComboBox>("m_cbxScnrDocPatchCodesAction")->setCurrentIndex(1);
  auto* sensitivity = Get<QSlider>("m_sldrScnrDocDfdSens");
  auto* threshold = Get<QSlider>("m_sldrScnrDocPatchCodesThreshold");
  ASSERT_EQ(sensitivity->value(), 0);
  ASSERT_EQ(threshold->value(), 128);
  sensitivity->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  // A host refresh just after the slider change must show the queued 1, not the scanner's older 0.
  m_module->notifyChanged();
  EXPECT_EQ(sensitivity->value(), 1);
  threshold->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  Get<QComboBox>("m_cbxScnrDocSearchDirectionFwdBack")->setCurrentIndex(1);
  // The action change writes and refreshes. The refresh must show 129, and nothing is left queued
  // afterwards.
  Get<QComboBox>("m_cbxScnrDocPatchCodesAction")->setCurrentIndex(2);  // refreshes the panel
  EXPECT_EQ(threshold->value(), 129);
  EXPECT_TRUE(m_module->PendingChanges().isEmpty());
  // After the delay has passed, no late write moves either slider back, and the scanner holds 1,
  // 129 and Reverse.
  Pump(800);
  EXPECT_EQ(sensitivity->value(), 1);
  EXPECT_EQ(threshold->value(), 129);
  SettingsDoc current = Current();
  EXPECT_EQ(current.Text(kDfd + L"/Sensitivities/Range/Value"), L"1");
  EXPECT_EQ(current.Text(kPatch + L"/PatchCodeThreshold/Range/Value"), L"129");
  EXPECT_EQ(current.Current(kPatch + L"/PatchSearch/Enum"), L"Reverse");
}

// The queued text is the node value for the slider position in units of Step (a Step of 0 counts
// as 1), held within Minimum..Maximum. Position 4 at Step 2 gives 8, position 9 gives 18 and is
// held to 10, and position 0 with Minimum 3 gives 3.
TEST_F(DocPanelTest, SliderValuesAreTheNodesUnitsClamped) {
  const struct {
    const wchar_t* range;
    int position;
    const char* queued;
  } cases[] = {
      {L"Minimum=\"0\" Maximum=\"10\" Step=\"2\"", 4, "8"},
      {L"Minimum=\"0\" Maximum=\"10\" Step=\"0\"", 4, "4"},
      {L"Minimum=\"0\" Maximum=\"10\" Step=\"2\"", 9, "10"},
      {L"Minimum=\"3\" Maximum=\"10\" Step=\"1\"", 0, "3"},
  };
  for (const auto& c : cases) {
    DocParts parts;
    parts.sensitivity = std::wstring(L"<Range><Value ") + c.range + L">2</Value></Range>";
    ScriptedPanel p(Document(parts));
    auto* slider = p.Get<QSlider>("m_sldrScnrDocDfdSens");
    // The range is widened so that positions outside the node's range can be set. setValue then
    // runs the change handler, which queues exactly one entry.
    slider->setRange(-100, 100);
    slider->setValue(c.position);
    ASSERT_EQ(p.module.PendingChanges().size(), 1u);
    EXPECT_EQ(p.module.PendingChanges()[0].strValue, c.queued) << c.position;
    EXPECT_EQ(p.module.PendingChanges()[0].strXPath.toStdWString(), kDfd + L"/Sensitivities/Range/Value");
    // The value is the element text at the Range/Value path, so no attribute is named.
    EXPECT_EQ(p.module.PendingChanges()[0].strAttribute, "");
  }
}

}  // namespace
}  // namespace cfgtest
