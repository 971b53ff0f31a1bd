// The imprinter panel with real widgets: its form and token menu, its part
// of the refresh, the template's rules, the handlers against simulated
// scanners with a pre-, a post- or both imprinters (the current settings,
// then the device's imprinter record after a scan), and the preview with
// its window.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

#include "QRNImprinterPreview.h"
#include "RZFrame.h"
#include "RZScannerQTModule.h"
#include "platform/sysinfo.h"
#include "settings_bench.h"

namespace cfgtest {
namespace {

// XPath selectors for the pre-imprinter and post-imprinter items anywhere in a settings document,
// used to check IsSet and the values sent.
const std::wstring kTopBefore = L"/.//Item[@Name='Imprinter'][@Type='TopBefore']";
const std::wstring kBottomAfter = L"/.//Item[@Name='Imprinter'][@Type='BottomAfter']";
// The tool tip every disabled imprinter control carries while the imprinter is not in use.
const QString kUseHint = "Select \"Use imprinter\" to enable this option";

// Looks up a named child of the imprinter panel, page 1 of the document panels. A failed lookup is
// recorded with EXPECT and null is returned, so the calling test decides whether to go on.
template <typename W>
W* Impr(RZScannerQTModule& module, const char* name) {
  QWidget* top = module.getDocPanelUI(1);
  EXPECT_NE(top, nullptr) << "no imprinter panel";
  W* w = top ? top->findChild<W*>(name) : nullptr;
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// A scripted document with the two imprinter flags, one imprinter item of
// each kind present, and a frame and units of the test's choosing.
struct ImprParts {
  // front and back decide which imprinter items exist and the hardware flags reported. frontSet
  // marks the TopBefore item as the current one.
  bool front = true, back = false;
  bool frontSet = true;
  std::wstring units = L"TWUN_INCHES";
  // The attributes and value of TopOffset's Value element; ImprinterItem closes it. The default
  // range is 0.4 to 25.9 in steps of 0.1, currently 0.5.
  std::wstring topOffset = L"Minimum=\"0.4\" Maximum=\"25.9\" Step=\"0.1\">0.5";
  // The frame is in thousandths of an inch: a length of 11000 gives the 11-inch page that caps the
  // start slider at 110 tenths.
  std::wstring frameWidth = L"8500", frameLength = L"11000";
  std::wstring counterStartMax = L"9999999";
  std::wstring counterStart = L"17";
  std::wstring escString = L"Page {#0b}";
};

// The item always holds rotation 90 and font type 1 as current values, a counter step of 2 and 4
// counter digits. The counter start limit and value and the template text come from p.
std::wstring ImprinterItem(const ImprParts& p, const wchar_t* type, bool set) {
  return std::wstring(L"<Item Name=\"Imprinter\" ID=\"") + type + L"\" Type=\"" + type + L"\"" +
         (set ? L" IsSet=\"true\"" : L"") + L"><TopOffset><Range><Value " + p.topOffset +
         L"</Value></Range></TopOffset><CounterStart><Range><Value Minimum=\"0\" Maximum=\"" +
         p.counterStartMax + L"\" Step=\"1\">" + p.counterStart +
         L"</Value></Range></CounterStart><CounterStep><Range><Value Minimum=\"1\" Maximum=\"9\" Step=\"1\">2"
         L"</Value></Range></CounterStep><FontRotations><Enum><Value>0</Value><Value "
         L"IsCurrent=\"true\">90</Value>"
         L"<Value>180</Value><Value>270</Value></Enum></FontRotations><FontType><Enum><Value>0</Value>"
         L"<Value IsCurrent=\"true\">1</Value></Enum></FontType><CounterDigits><Range><Value Minimum=\"1\" "
         L"Maximum=\"7\" Step=\"1\">4</Value></Range></CounterDigits><PrinterEscString>" +
         p.escString + L"</PrinterEscString></Item>";
}

// The front image source always has a stream with the frame, but imprinters only when p.front. A
// back image source holding a BottomAfter item, never set, is added only when p.back.
std::wstring ImprDocument(const ImprParts& p) {
  std::wstring doc =
      L"<Scanner><UiUnits><Enum><Value IsCurrent=\"true\">" + p.units +
      L"</Value></Enum></UiUnits><HardwareSettings><FrontPreImprinter>" + (p.front ? L"1" : L"0") +
      L"</FrontPreImprinter><BackPostImprinter>" + (p.back ? L"1" : L"0") +
      L"</BackPostImprinter></HardwareSettings><DocumentSources><List><Item ID=\"ADF\" "
      L"Type=\"ADF\"><ImageSources><List><Item Name=\"ImageSource\" ID=\"Front1\" Type=\"Front\" "
      L"IsSet=\"true\">";
  if (p.front)
    doc += L"<Imprinters><List>" + ImprinterItem(p, L"TopBefore", p.frontSet) + L"</List></Imprinters>";
  doc += L"<Streams><List><Item Name=\"Stream\" ID=\"Gray1\" IsSet=\"true\"><Frame><Width>" + p.frameWidth +
         L"</Width><Length>" + p.frameLength + L"</Length></Frame></Item></List></Streams></Item>";
  if (p.back)
    doc += L"<Item Name=\"ImageSource\" ID=\"Back1\" Type=\"Back\"><Imprinters><List>" +
           ImprinterItem(p, L"BottomAfter", false) + L"</List></Imprinters></Item>";
  return doc + L"</List></ImageSources></Item></List></DocumentSources></Scanner>";
}

// A module over a scripted HAL; the HAL outlives the module.
struct ScriptedImprinter {
  // Every SET_CURRENT is answered S_OK, and counting records what is sent. Once the HAL is set,
  // UpdateUnits and then UpdateDocSettings run the refresh that fills the panel.
  explicit ScriptedImprinter(const ImprParts& parts = {}) : counting(&script) {
    Answer(parts);
    script.answers[QRNHAL_CC_SET_CURRENT] = {S_OK, L""};
    module = std::make_unique<RZScannerQTModule>();
    module->setModule_Instance(&counting);
    module->UpdateUnits();
    module->UpdateDocSettings();
  }
  ~ScriptedImprinter() { module.reset(); }
  // Changes only what GET_SUPPORTED returns from now on. The panel shows the new document only
  // after a refresh or a handler that reads it.
  void Answer(const ImprParts& parts) {
    script.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, ImprDocument(parts)};
  }
  template <typename W>
  W* Get(const char* name) {
    return Impr<W>(*module, name);
  }
  SettingsDoc Sent() { return SettingsDoc(counting.sent[QRNHAL_CC_SET_CURRENT]); }
  // The number of SET_CURRENT calls, which is how the tests tell whether an edit was committed.
  int Writes() const { return counting.Calls(QRNHAL_CC_SET_CURRENT); }

  ScriptedHal script;
  CountingHal counting;
  std::unique_ptr<RZScannerQTModule> module;
};

TEST(ImprFormTest, FormTokensAndPlaceholders) {
  fvtest::TempRoot root;
  ScriptedHal hal;  // outlives the module, which holds it at the end
  RZScannerQTModule module;
  // Before the HAL: the form's own entries, without data.
  QWidget* top = module.findChild<QWidget*>("RZScannerQTModuleImprPanel");
  ASSERT_NE(top, nullptr);
  auto* type = top->findChild<QComboBox*>("m_cbxScnrImprType");
  ASSERT_EQ(type->count(), 2);
  EXPECT_EQ(type->itemText(0), "Pre-imprinter");
  EXPECT_EQ(type->itemText(1), "Post-imprinter");
  EXPECT_FALSE(type->itemData(0).isValid());

  auto* orientation = top->findChild<QComboBox*>("m_cbxScnrImprPrintOrientation");
  ASSERT_EQ(orientation->count(), 4);
  const char* icons[] = {"ImprOrientationDown", "ImprOrientationDownStacked", "ImprOrientationUp",
                         "ImprOrientationUpStacked"};
  // Icons are compared as 16-pixel images rendered from the same resources.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(orientation->itemIcon(i).pixmap(16).toImage(),
              QIcon(QString(":/images/%1.png").arg(icons[i])).pixmap(16).toImage())
        << i;
  EXPECT_EQ(orientation->itemText(1), "Stacked downward");
  auto* width = top->findChild<QSpinBox*>("m_spnScnrImprCtWidth");
  EXPECT_EQ(width->suffix(), " digit(s)");
  EXPECT_EQ(width->value(), 5);
  EXPECT_EQ(top->findChild<QSpinBox*>("m_spnScnrImprCtSeed")->maximum(), 9999999);
  EXPECT_TRUE(top->findChild<QSpinBox*>("m_spnScnrImprCtSeed")->isAccelerated());
  auto* start = top->findChild<QSlider*>("m_sldrScnrImprStartPos");
  EXPECT_EQ(start->orientation(), Qt::Vertical);
  EXPECT_TRUE(start->invertedAppearance());
  EXPECT_TRUE(start->invertedControls());
  EXPECT_EQ(start->tickPosition(), QSlider::TicksRight);
  // Before any data the value label shows a fixed placeholder in millimetres.
  EXPECT_EQ(top->findChild<QLabel*>("m_lblScnrImprStartPosVal")->text(), "888.8 mm");
  EXPECT_EQ(top->findChild<QToolButton*>("m_btnScnrImprInsert")->popupMode(), QToolButton::MenuButtonPopup);
  EXPECT_EQ(top->findChild<QToolButton*>("m_btnScnrImprInsert")->menu(), module.TokenMenu());
  EXPECT_EQ(top->findChild<QLineEdit*>("m_edtScnrImprTemplate")->placeholderText(), "Text to be printed");
  // Every named control except the two preview separators and the counters label has no context
  // menu.
  for (QWidget* w : top->findChildren<QWidget*>()) {
    const bool keepsMenu = w->objectName() == "m_seprScnrImprPreviewHoriz" ||
                           w->objectName() == "m_seprScnrImprPreview" ||
                           w->objectName() == "m_lblScnrImprCounters";
    if (w->objectName().startsWith("m_")) {
      EXPECT_EQ(w->contextMenuPolicy() == Qt::NoContextMenu, !keepsMenu) << qPrintable(w->objectName());
    }
  }

  // The token menu: eleven entries with their token and tool tip.
  ASSERT_NE(module.TokenMenu(), nullptr);
  const QList<QAction*> actions = module.TokenMenu()->actions();
  ASSERT_EQ(actions.size(), 11);
  EXPECT_EQ(actions[0]->text(), "{#_b} - Counter padded with spaces");
  EXPECT_EQ(actions[0]->data().toString(), "{#_b}");
  EXPECT_EQ(actions[2]->toolTip(), "Scanner friendly name (e.g. Brelt Folvanix 2650)");
  EXPECT_EQ(actions[5]->text(), "{YY/MM/DD} - 97/08/23");
  EXPECT_EQ(actions[8]->text(), "{DD MMM., YYYY} - 23 Aug., 1997");
  EXPECT_EQ(actions[10]->data().toString(), "{HH:mm:ss}");

  // The preview label.
  QRNImprinterPreview* preview = module.PreviewWidget();
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->parentWidget(), module.PreviewFrame());
  // A size hint of 0 by 0 leaves the label's size to the frame's layout.
  EXPECT_EQ(preview->sizeHint(), QSize(0, 0));
  EXPECT_EQ(preview->rotation(), 90.0);
  EXPECT_EQ(preview->property("isStacked").toBool(), false);
  EXPECT_EQ(preview->font().family(), "Dotum");
  EXPECT_TRUE(preview->toolTip().startsWith("This is approximately how the printed text will appear"));

  // With a scanner that has both imprinters the type box holds their types.
  hal.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, SupportedWithImprinters(L"1", L"1")};
  module.setModule_Instance(&hal);
  ASSERT_EQ(type->count(), 2);
  EXPECT_EQ(type->itemData(0).toString(), "TopBefore");
  EXPECT_EQ(type->itemData(1).toString(), "BottomAfter");
}

TEST(ImprFormTest, RefreshLoadsTheCurrentImprinter) {
  fvtest::TempRoot root;
  ScriptedImprinter p;
  EXPECT_TRUE(p.Get<QCheckBox>("m_chkScnrImprUse")->isChecked());
  EXPECT_EQ(p.Get<QLineEdit>("m_edtScnrImprTemplate")->text(), "Page {#0b}");
  EXPECT_TRUE(p.Get<QCheckBox>("m_chkScnrImprBold")->isChecked());
  // The current rotation 90 selects index 0, downward.
  EXPECT_EQ(p.Get<QComboBox>("m_cbxScnrImprPrintOrientation")->currentIndex(), 0) << "90: downward";
  EXPECT_EQ(p.Get<QSpinBox>("m_spnScnrImprCtWidth")->value(), 4);
  EXPECT_EQ(p.Get<QSpinBox>("m_spnScnrImprCtSeed")->value(), 17);
  // Four counter digits limit the start to 10^4 - 1 = 9999.
  EXPECT_EQ(p.Get<QSpinBox>("m_spnScnrImprCtSeed")->maximum(), 9999) << "no more digits than the counter";
  EXPECT_EQ(p.Get<QSpinBox>("m_spnScnrImprCtIncrement")->value(), 2);
  auto* start = p.Get<QSlider>("m_sldrScnrImprStartPos");
  // The slider counts tenths of the unit: 0.4 gives 4, the 11-inch page 110, and the current 0.5
  // gives 5.
  EXPECT_EQ(start->minimum(), 4);
  EXPECT_EQ(start->maximum(), 110) << "the page's 11 inches";
  EXPECT_EQ(start->value(), 5);
  EXPECT_EQ(start->tickInterval(), 8);
  EXPECT_EQ(p.Get<QLabel>("m_lblScnrImprStartPosMin")->text(), "0.4 in");
  EXPECT_EQ(p.Get<QLabel>("m_lblScnrImprStartPosMax")->text(), "11.0 in");
  EXPECT_EQ(p.Get<QLabel>("m_lblScnrImprStartPosVal")->text(), "0.5 in");
  EXPECT_EQ(p.Get<QLabel>("m_lblScnrImprStartPosHdr")->toolTip(), "") << "labels have none while in use";
  EXPECT_TRUE(p.Get<QSpinBox>("m_spnScnrImprCtSeed")->isEnabled());
  // The frame is 8500 by 11000 at scale 0.022, so 187 by 242 pixels.
  EXPECT_EQ(p.module->PreviewPageSize(), QSize(187, 242));
  EXPECT_EQ(
      p.Get<QComboBox>("m_cbxScnrImprType")->toolTip(),
      "Select the type of imprinter you want to use.<br/>The pre-imprinter prints on the front side of the "
      "page, before the scan.");

  // Not in use: everything but the box is disabled and says how to enable it.
  ImprParts parts;
  // With the item not set the Use box clears and the other controls lock. The template still shows
  // the TopBefore item's text.
  parts.frontSet = false;
  p.Answer(parts);
  p.module->UpdateDocSettings();
  EXPECT_FALSE(p.Get<QCheckBox>("m_chkScnrImprUse")->isChecked());
  for (const char* name : {"m_edtScnrImprTemplate", "m_spnScnrImprCtSeed", "m_sldrScnrImprStartPos",
                           "m_btnScnrImprPreview", "m_lblScnrImprCtWidth", "m_cbxScnrImprType"}) {
    EXPECT_FALSE(p.Get<QWidget>(name)->isEnabled()) << name;
    EXPECT_EQ(p.Get<QWidget>(name)->toolTip(), kUseHint) << name;
  }
  EXPECT_EQ(p.Get<QLineEdit>("m_edtScnrImprTemplate")->text(), "Page {#0b}") << "the TopBefore item is shown";
}

TEST(ImprFormTest, PageGeometryAndTheStartPositionInEveryUnit) {
  fvtest::TempRoot root;
  {
    SCOPED_TRACE("frames");
    const struct {
      const wchar_t *width, *length;
      double scale;
      int w, h;
    } frames[] = {{L"8500", L"11000", 0.022, 187, 242},
                  {L"20000", L"4000", 0.0175, 350, 70},
                  {L"17000", L"11000", 350.0 / 17000, 350, 226}};
    for (const auto& f : frames) {
      ImprParts parts;
      parts.frameWidth = f.width;
      parts.frameLength = f.length;
      ScriptedImprinter p(parts);
      EXPECT_NEAR(p.module->PreviewScale(), f.scale, 1e-9) << fvp::Utf8FromWide(f.width);
      EXPECT_EQ(p.module->PreviewPageSize(), QSize(f.w, f.h)) << fvp::Utf8FromWide(f.width);
      EXPECT_EQ(p.module->PreviewFrame()->maximumWidth(), f.w);
    }
    // A frame length of 0 leaves the preview at 10 by 10, and the page length stays 11 inches.
    ImprParts zero;
    zero.frameLength = L"0";
    ScriptedImprinter p(zero);
    EXPECT_EQ(p.module->PreviewPageSize(), QSize(10, 10)) << "a frame without length keeps the geometry";
    EXPECT_EQ(p.module->PageLength(), 11.0);
  }
  {
    SCOPED_TRACE("units");
    // Slider position 10 is one inch, shown as 2.5 cm, 25.4 mm, 1.0 in or 1.0 px. The queued
    // change is "1.0" in every unit.
    const struct {
      const wchar_t* units;
      const char* label;  // at position 10
      const char* unit;
    } units[] = {{L"TWUN_CENTIMETERS", "2.5 cm", "cm"},
                 {L"TWUN_MILLIMETERS", "25.4 mm", "mm"},
                 {L"TWUN_INCHES", "1.0 in", "in"},
                 {L"TWUN_PIXELS", "1.0 px", "px"}};
    for (const auto& u : units) {
      ImprParts parts;
      parts.units = u.units;
      ScriptedImprinter p(parts);
      auto* slider = p.Get<QSlider>("m_sldrScnrImprStartPos");
      slider->setValue(10);
      EXPECT_EQ(p.Get<QLabel>("m_lblScnrImprStartPosVal")->text(), u.label);
      ASSERT_FALSE(p.module->PendingChanges().isEmpty());
      EXPECT_EQ(p.module->PendingChanges().back().strValue, "1.0") << "queued in inches";
      EXPECT_EQ(p.module->toString(p.module->Units()), u.unit);
    }
  }
  {
    // A stored start of 12 lies beyond the 11-inch page. The slider is pulled back to 110, and
    // 11.0 is written once.
    SCOPED_TRACE("a stored position beyond the page is pulled back");
    ImprParts parts;
    parts.topOffset = L"Minimum=\"0.4\" Maximum=\"25.9\" Step=\"0.1\">12";
    ScriptedImprinter p(parts);
    EXPECT_EQ(p.Get<QSlider>("m_sldrScnrImprStartPos")->maximum(), 110);
    EXPECT_EQ(p.Get<QSlider>("m_sldrScnrImprStartPos")->value(), 110);
    // The clamped value is written after the refresh has returned, so the test waits up to two
    // seconds for it.
    ASSERT_TRUE(WaitFor([&] { return p.Writes() == 1; }, 2000));
    EXPECT_EQ(p.Sent().Text(L"/.//Item[@IsSet='true']/TopOffset/Range/Value"), L"11.0");
  }
  {
    // With a step of 0, an upper limit of 1e300 and a huge frame, the slider must still hold 3
    // with a positive maximum, and drawing the preview must return.
    SCOPED_TRACE("a step of 0 is one unit; limits too large for a slider are bounded");
    ImprParts parts;
    parts.topOffset = L"Minimum=\"0\" Maximum=\"1e300\" Step=\"0\">3";
    parts.frameLength = L"99999999999";
    ScriptedImprinter p(parts);
    auto* slider = p.Get<QSlider>("m_sldrScnrImprStartPos");
    EXPECT_EQ(slider->value(), 3);
    EXPECT_GT(slider->maximum(), 0);
    p.module->DrawImprinterPreview();
  }
}

TEST(ImprFormTest, CountersKeepTheirLimits) {
  fvtest::TempRoot root;
  ImprParts parts;
  parts.counterStart = L"4500";
  ScriptedImprinter p(parts);
  auto* seed = p.Get<QSpinBox>("m_spnScnrImprCtSeed");
  EXPECT_EQ(seed->value(), 4500);
  // Three digits lower the start limit to 999, so 4500 is cut to 999, and that value is committed.
  p.Get<QSpinBox>("m_spnScnrImprCtWidth")->setValue(3);
  EXPECT_EQ(seed->value(), 999);
  EXPECT_EQ(seed->maximum(), 999);
  EXPECT_EQ(p.Sent().Text(L"/.//Item[@IsSet='true']/CounterStart/Range/Value"), L"999") << "committed";
  // digits: written twice, then start: no write is lost, none is doubled.
  EXPECT_EQ(p.Writes(), 2);

  // Changing the step sends the step, while the start keeps the HAL's 4500.
  p.Get<QSpinBox>("m_spnScnrImprCtIncrement")->setValue(5);
  EXPECT_EQ(p.Sent().Text(L"/.//Item[@IsSet='true']/CounterStep/Range/Value"), L"5");
  EXPECT_EQ(p.Sent().Text(L"/.//Item[@IsSet='true']/CounterStart/Range/Value"), L"4500") << "not rewritten";

  // A value outside the node's range is written clamped.
  ImprParts narrow;
  narrow.counterStartMax = L"50";
  narrow.counterStart = L"10";
  p.Answer(narrow);
  seed->setValue(60);
  EXPECT_EQ(p.Sent().Text(L"/.//Item[@IsSet='true']/CounterStart/Range/Value"), L"50");
}

// ---- The template --------------------------------------------------------------------

class TemplateTest : public fvtest::RootTest {
 protected:
  // The panel is moved into a shown 500 by 300 window so the edit can take key clicks and the tool
  // tips checked by Tip can appear.
  void SetUp() override {
    // A user name longer than its token, so its sample counts.
    ASSERT_TRUE(fvp::SetSystemSetting("UserName", "Reception-Desk-7"));
    m_p = std::make_unique<ScriptedImprinter>();
    m_edit = m_p->Get<QLineEdit>("m_edtScnrImprTemplate");
    m_window.resize(500, 300);
    m_p->module->getDocPanelUI(1)->setParent(&m_window);
    m_window.show();
    m_edit->clear();
  }
  // The panel is taken out of m_window before the module goes, so only the module disposes of it.
  void TearDown() override {
    m_p->module->getDocPanelUI(1)->setParent(nullptr);
    m_p.reset();
  }
  // Empty when no tool tip is showing, so a test can tell a missing warning from a wrong one.
  QString Tip() const { return QToolTip::isVisible() ? QToolTip::text() : QString(); }

  QWidget m_window;
  std::unique_ptr<ScriptedImprinter> m_p;
  QLineEdit* m_edit = nullptr;
};

TEST_F(TemplateTest, RefusedCharactersAreTakenOut) {
  // The backtick is dropped, the cursor stays after "ab", and a tool tip explains why.
  QTest::keyClicks(m_edit, "ab`");
  EXPECT_EQ(m_edit->text(), "ab");
  EXPECT_EQ(m_edit->cursorPosition(), 2);
  EXPECT_EQ(Tip(), "The imprinter text may not contain the backtick (`) or non-printable ASCII characters");
  m_edit->clear();
  // A tab and a non-ASCII letter are taken out of inserted text as well.
  m_edit->insert(QString::fromUtf8("a\tbü"));
  EXPECT_EQ(m_edit->text(), "ab");
  EXPECT_EQ(m_edit->cursorPosition(), 2);
  EXPECT_EQ(m_p->Writes(), 0) << "nothing is written while the user types";
}

TEST_F(TemplateTest, TokenAndLengthLimits) {
  // Three complete tokens are allowed; a fourth may be started but not closed.
  m_edit->insert("{FN}{FN}{FN}");
  EXPECT_EQ(m_edit->text(), "{FN}{FN}{FN}");
  m_edit->insert("{x");
  EXPECT_EQ(m_edit->text(), "{FN}{FN}{FN}{x") << "an open fourth token is accepted";
  m_edit->insert("}");
  EXPECT_EQ(m_edit->text(), "{FN}{FN}{FN}{x");
  EXPECT_EQ(Tip(), "Maximum allowed tokens are 3");

  // Each {FN} prints 19 characters, so 57 printed plus 15 letters is 72 and fits, while one more
  // would be 73.
  m_edit->setText("{FN}{FN}{FN}");  // 57 characters printed
  m_edit->end(false);
  m_edit->insert(QString(15, 'a'));
  EXPECT_EQ(m_edit->text().size(), 12 + 15) << "72 pass";
  m_edit->insert("a");
  EXPECT_EQ(m_edit->text().size(), 12 + 15) << "73 do not";
  EXPECT_EQ(Tip(), "The string cannot be longer than 72 characters");

  // Plain text alone is limited to 72 characters.
  m_edit->setText(QString(72, 'b'));
  EXPECT_EQ(m_edit->text().size(), 72);
  m_edit->insert("b");
  EXPECT_EQ(m_edit->text(), QString(72, 'b'));
}

TEST_F(TemplateTest, ARejectedEditGoesBackToTheTextLoadedLast) {
  // The refresh loads the text, and the repair of a pasted tab sets the
  // text again: neither leaves the edit an undo history to go back with.
  m_edit->clearFocus();
  m_p->module->UpdateDocSettings();
  ASSERT_EQ(m_edit->text(), "Page {#0b}");
  m_edit->end(false);
  // The tab is removed, but 70 more letters make the text too long. The edit goes back to "Page
  // {#0b}" and shows the length warning.
  m_edit->insert("\t" + QString(70, 'c'));
  EXPECT_EQ(m_edit->text(), "Page {#0b}");
  EXPECT_EQ(Tip(), "The string cannot be longer than 72 characters");
}

TEST_F(TemplateTest, TheLengthRuleCountsSamples) {
  // Calls the rule on a copy, because validateNumChars takes its text by reference.
  auto fits = [&](const QString& text) {
    QString copy = text;
    return m_p->module->validateNumChars(copy);
  };
  auto* digits = m_p->Get<QSpinBox>("m_spnScnrImprCtWidth");
  {
    // The blocker keeps the digit change from reaching the handlers, so nothing is written or
    // clamped; only the count uses 7.
    const QSignalBlocker blocker(digits);
    digits->setValue(7);
  }
  const struct {
    QString text;
    int counted;
  } cases[] = {
      {"{#0b}{#_b}{#0b}", 21},
      {"{ABC}", 5},
      {"}", 1},
      {"{abc", 0},
      {"{ab{FN}", 7},
      {"{FN}", 19},
      {"{User}", static_cast<int>(m_p->module->SampleUserName().size())},
      {"{DD MMM., YYYY}", 13},
  };
  for (const auto& c : cases) {
    // Filled up to what the rule allows, and one more.
    const int room = 72 - c.counted;
    if (c.text.size() + room <= 72) {
      EXPECT_TRUE(fits(c.text + QString(room, 'x'))) << qPrintable(c.text);
    }
    if (c.text.size() + room + 1 <= 72) {
      EXPECT_FALSE(fits(c.text + QString(room + 1, 'x'))) << qPrintable(c.text);
    }
  }
  EXPECT_TRUE(fits(""));
  // {abc counts nothing, yet 72 raw characters are still the limit.
  EXPECT_TRUE(fits("{abc" + QString(68, 'x')));
  EXPECT_FALSE(fits("{abc" + QString(69, 'x'))) << "73 raw characters never pass";
}

TEST_F(TemplateTest, TheTokensButtonRunsTheMenuBelowItself) {
  auto* button = m_p->Get<QToolButton>("m_btnScnrImprInsert");
  QMenu* menu = m_p->module->TokenMenu();
  bool shown = false, down = false;
  QPoint where;
  // Runs while the menu is open: it records the state, triggers the fifth entry ({Mach}) and
  // closes the menu, which releases the waiting pressed call.
  QTimer::singleShot(200, [&] {
    shown = menu->isVisible();
    down = button->isDown();
    where = menu->pos();
    menu->actions()[4]->trigger();  // {Mach}
    menu->close();
  });
  QMetaObject::invokeMethod(button, "pressed");  // returns when the menu closes
  EXPECT_TRUE(shown);
  EXPECT_TRUE(down) << "drawn pressed while the menu is open";
  EXPECT_FALSE(button->isDown());
  // The menu opens at the button's bottom-left corner in screen coordinates.
  EXPECT_EQ(where, button->mapToGlobal(button->rect().bottomLeft()));
  EXPECT_EQ(m_edit->text(), "{Mach}");
}

TEST_F(TemplateTest, TokensFromTheMenuAreInsertedAndCommitted) {
  QSignalSpy changes(m_p->module.get(), &RZScannerQTModule::moduleSettingsHaveChanged);
  // The token replaces the selected "world". It is committed at once: one write and one change
  // signal.
  m_edit->setText("Hello world");
  m_edit->setSelection(6, 5);
  const QList<QAction*> actions = m_p->module->TokenMenu()->actions();
  actions[2]->trigger();  // {FN}
  EXPECT_EQ(m_edit->text(), "Hello {FN}");
  EXPECT_EQ(m_p->Writes(), 1);
  EXPECT_EQ(m_p->Sent().Text(L"/.//Item[@IsSet='true']/PrinterEscString"), L"Hello {FN}");
  EXPECT_EQ(changes.count(), 1);

  actions[0]->trigger();
  actions[1]->trigger();
  // The fourth token is refused, and the text restored without it is what gets committed.
  actions[3]->trigger();  // a fourth token
  EXPECT_EQ(m_edit->text(), "Hello {FN}{#_b}{#0b}");
  EXPECT_EQ(m_p->Sent().Text(L"/.//Item[@IsSet='true']/PrinterEscString"), L"Hello {FN}{#_b}{#0b}")
      << "the restored text is committed";

  // Without a current imprinter nothing is written.
  ImprParts parts;
  // With no current imprinter the template has nothing to be written to, so ending the edit writes
  // nothing.
  parts.frontSet = false;
  m_p->Answer(parts);
  const int writes = m_p->Writes();
  QMetaObject::invokeMethod(m_edit, "editingFinished");
  EXPECT_EQ(m_p->Writes(), writes);
}

// ---- Against simulated scanners --------------------------------------------------------

class ImprinterScannerTest : public SettingsBench {
 protected:
  // Starts a simulated scanner with the chosen imprinters and two sheets. A fatal failure in the
  // helper only leaves the helper, so it is checked here before the module is built.
  void Open(bool front, bool back) {
    fvsim::DeviceSettings device;
    device.frontImprinter = front;
    device.backImprinter = back;
    StartScannerWithSheets(device, 2);
    ASSERT_FALSE(HasFatalFailure());
    m_module = std::make_unique<RZScannerQTModule>();
    m_module->setModule_Instance(Hal());
    ASSERT_NE(m_module->getDocPanelUI(1), nullptr);
  }
  // The module goes first, as it still holds the HAL that the bench tears down.
  void TearDown() override {
    m_module.reset();
    SettingsBench::TearDown();
  }
  template <typename W>
  W* Get(const char* name) {
    return Impr<W>(*m_module, name);
  }
  std::unique_ptr<RZScannerQTModule> m_module;
};

TEST_F(ImprinterScannerTest, SettingsReachTheDevicesImprinterRecord) {
  Open(true, false);
  QSignalSpy changes(m_module.get(), &RZScannerQTModule::moduleSettingsHaveChanged);
  // Clicking Use makes the TopBefore item current and refreshes the panel, which enables the
  // template.
  Get<QCheckBox>("m_chkScnrImprUse")->click();
  ASSERT_TRUE(Get<QCheckBox>("m_chkScnrImprUse")->isChecked());
  EXPECT_TRUE(Get<QLineEdit>("m_edtScnrImprTemplate")->isEnabled()) << "refreshed";
  Get<QCheckBox>("m_chkScnrImprBold")->click();
  Get<QComboBox>("m_cbxScnrImprPrintOrientation")->setCurrentIndex(2);
  Get<QSpinBox>("m_spnScnrImprCtWidth")->setValue(4);
  Get<QSpinBox>("m_spnScnrImprCtSeed")->setValue(17);
  Get<QSpinBox>("m_spnScnrImprCtIncrement")->setValue(3);
  auto* edit = Get<QLineEdit>("m_edtScnrImprTemplate");
  edit->setText("Batch {#0b}");
  QMetaObject::invokeMethod(edit, "editingFinished");
  auto* start = Get<QSlider>("m_sldrScnrImprStartPos");
  start->setValue(start->value() + 6);  // 0.4 in + 6 steps of 0.1 in
  // Waits until every queued change has been sent, then processes 50 ms of events for the signals
  // that follow.
  ASSERT_TRUE(WaitFor([&] { return m_module->PendingChanges().isEmpty(); }, 3000));
  Pump(50);
  // Eight edits above each report at least one change.
  EXPECT_GE(changes.count(), 8);

  SettingsDoc current = Supported();
  const std::wstring item = kTopBefore;
  EXPECT_EQ(current.Attribute(item, L"IsSet"), L"true");
  EXPECT_EQ(current.Current(item + L"/FontType/Enum"), L"1");
  // Index 2 is upward, stored as a rotation of 270.
  EXPECT_EQ(current.Current(item + L"/FontRotations/Enum"), L"270");
  EXPECT_EQ(current.Text(item + L"/CounterDigits/Range/Value"), L"4");
  EXPECT_EQ(current.Text(item + L"/CounterStart/Range/Value"), L"17");
  EXPECT_EQ(current.Text(item + L"/CounterStep/Range/Value"), L"3");
  EXPECT_EQ(current.Text(item + L"/PrinterEscString"), L"Batch {#0b}");
  EXPECT_EQ(current.Text(item + L"/TopOffset/Range/Value"), L"1.0");

  ScanOneSheet();
  ASSERT_FALSE(HasFatalFailure());
  const fvsim::Bytes record = m_sim->Device().State().imprinter[0];
  ASSERT_GE(record.size(), 7u + 16);
  // 1.0 in × 25.4 = 25.4 mm; minus 10 gives 15.4; divided by 2.38 gives about 6.47; plus 0.5 gives
  // about 6.97, truncated to 6.
  EXPECT_EQ(record[0], 6) << "start: (1.0 in x 25.4 - 10 mm) / 2.38 mm + 0.5, truncated";
  EXPECT_EQ(record[1], 1) << "270 degrees";
  EXPECT_EQ(record[2], 4) << "counter digits";
  EXPECT_EQ(record[3], 0) << "bold";
  // The printed text starts at byte 7 of the record, after the fixed fields.
  const std::string text(record.begin() + 7, record.end());
  EXPECT_EQ(text.substr(0, 16), std::string("Batch \x1b\x01") + "00000173");
}

// The parameter is a bit mask: 1 for a pre-imprinter, 2 for a post-imprinter, 3 for both.
class ImprinterKindsTest : public ImprinterScannerTest, public testing::WithParamInterface<int> {};

TEST_P(ImprinterKindsTest, UseSetsTheImprinterOfTheTypeBox) {
  const bool front = GetParam() & 1, back = GetParam() & 2;
  Open(front, back);
  auto* type = Get<QComboBox>("m_cbxScnrImprType");
  // The type box lists only the imprinters the device has, and the post-imprinter comes last when
  // there is one.
  ASSERT_EQ(type->count(), (front ? 1 : 0) + (back ? 1 : 0));
  EXPECT_EQ(type->itemData(type->count() - 1).toString(), back ? "BottomAfter" : "TopBefore");
  Get<QCheckBox>("m_chkScnrImprUse")->click();
  SettingsDoc supported = Supported();
  const std::wstring wanted = front ? kTopBefore : kBottomAfter;
  EXPECT_EQ(supported.Attribute(wanted, L"IsSet"), L"true");
  if (front && back) {
    // With both imprinters, choosing the second type moves IsSet from TopBefore to BottomAfter.
    type->setCurrentIndex(1);
    SettingsDoc after = Supported();
    EXPECT_EQ(after.Attribute(kBottomAfter, L"IsSet"), L"true");
    EXPECT_NE(after.Attribute(kTopBefore, L"IsSet"), L"true");
    EXPECT_EQ(type->currentIndex(), 1) << "the refresh keeps the one in use";
  }
  EXPECT_TRUE(Get<QLineEdit>("m_edtScnrImprTemplate")->isEnabled());
  // Clicking Use again clears IsSet on both items and locks the panel.
  Get<QCheckBox>("m_chkScnrImprUse")->click();
  SettingsDoc cleared = Supported();
  EXPECT_NE(cleared.Attribute(kTopBefore, L"IsSet"), L"true");
  EXPECT_NE(cleared.Attribute(kBottomAfter, L"IsSet"), L"true");
  for (const char* control : {"m_edtScnrImprTemplate", "m_chkScnrImprBold", "m_spnScnrImprCtWidth"})
    EXPECT_FALSE(Get<QWidget>(control)->isEnabled()) << control << ": the panel is refreshed";
}

INSTANTIATE_TEST_SUITE_P(Imprinters, ImprinterKindsTest, testing::Values(1, 2, 3), [](const auto& info) {
  return std::string(info.param == 1 ? "Pre" : info.param == 2 ? "Post" : "Both");
});

// ---- The preview ---------------------------------------------------------------------

// The box around the preview's dark pixels; empty when there are none.
QRect Ink(QWidget* label) {
  // Renders the widget and joins every pixel darker than mid-gray into one rectangle.
  const QImage image = label->grab().toImage();
  QRect box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qGray(image.pixel(x, y)) < 128) box |= QRect(x, y, 1, 1);
  return box;
}

TEST(ImprPreviewTest, TextLayoutAndPainting) {
  fvtest::TempRoot root;
  ScriptedImprinter p;
  auto* edit = p.Get<QLineEdit>("m_edtScnrImprTemplate");
  auto* digits = p.Get<QSpinBox>("m_spnScnrImprCtWidth");
  auto* seed = p.Get<QSpinBox>("m_spnScnrImprCtSeed");
  {
    // The blockers keep the edits from reaching the handlers, so the preview text is built only by
    // the explicit UpdatePreviewString calls.
    const QSignalBlocker b1(digits), b2(seed), b3(edit);
    digits->setValue(5);
    seed->setValue(1);
    const struct {
      const char* text;
      QString preview;
    } cases[] = {{"a{#_b}", "a    1"}, {"{#0b}", "00001"},       {"{FN}-{XYZ}", "Brelt Folvanix 2650-{XYZ}"},
                 {"ab{cd", "ab"},      {"x}{HH:mm}", "x}14:37"}, {"", ""}};
    for (const auto& c : cases) {
      edit->setText(c.text);
      p.module->UpdatePreviewString();
      EXPECT_EQ(p.module->PreviewText(), c.preview) << c.text;
    }
    seed->setMaximum(9999999);
    // 123456 has more digits than the 5 chosen and is shown whole.
    seed->setValue(123456);
    edit->setText("{#0b}");
    p.module->UpdatePreviewString();
    EXPECT_EQ(p.module->PreviewText(), "123456") << "wider values are not cut";
    edit->setText("Page");
  }

  QRNImprinterPreview* preview = p.module->PreviewWidget();
  // The window as it stands open: the page's size.
  p.module->PreviewFrame()->resize(p.module->PreviewPageSize());
  p.module->PreviewFrame()->layout()->activate();
  ASSERT_GE(preview->height(), 200);
  auto* orientation = p.Get<QComboBox>("m_cbxScnrImprPrintOrientation");
  auto* start = p.Get<QSlider>("m_sldrScnrImprStartPos");
  const struct {
    int index;
    bool stacked;
    double rotation;
    bool endsAtOrigin;
  } orientations[] = {
      {0, false, 90, false}, {1, true, 0, false}, {2, false, 270, true}, {3, true, 180, true}};
  for (const auto& o : orientations) {
    const QSignalBlocker blocker(orientation);
    orientation->setCurrentIndex(o.index);
    p.module->DrawImprinterPreview();
    EXPECT_EQ(preview->isStacked(), o.stacked) << o.index;
    EXPECT_EQ(preview->rotation(), o.rotation) << o.index;
    EXPECT_EQ(preview->endsAtOrigin(), o.endsAtOrigin) << o.index;
  }
  EXPECT_EQ(preview->text(), "Page");
  EXPECT_EQ(preview->font().pointSizeF(), 8.0) << "145 points at scale 0.022 would be 3";
  EXPECT_EQ(preview->font().weight(), QFont::Bold);

  // Downward: one narrow column from the start position down; stacked:
  // upright letters one under the other.
  {
    const QSignalBlocker blocker(orientation);
    orientation->setCurrentIndex(0);
  }
  {
    const QSignalBlocker blocker(start);
    start->setValue(start->minimum());
  }
  p.module->DrawImprinterPreview();
  const double nearTop = preview->offset();
  // The start at slider minimum 4 of 110 on a 242-pixel page gives 242 × 4 / 110 = 8.8 pixels.
  EXPECT_NEAR(nearTop, 242 * 4 / 110.0, 1e-9);
  const QRect downward = Ink(preview);
  ASSERT_FALSE(downward.isEmpty());
  EXPECT_GT(downward.height(), downward.width());
  EXPECT_NEAR(downward.top(), nearTop, 3);
  {
    const QSignalBlocker blocker(start);
    start->setValue(55);
  }
  p.module->DrawImprinterPreview();
  const QRect lower = Ink(preview);
  // Moving from 4 to 55 is 51 steps, about 242 × 51 / 110 = 112.2 pixels lower.
  EXPECT_NEAR(lower.top() - downward.top(), 242 * 51 / 110.0, 3) << "moved down with the start position";
  {
    const QSignalBlocker blocker(start);
    start->setValue(start->maximum());
  }
  p.module->DrawImprinterPreview();
  // At the maximum the offset is 242 × (1 - 1/106), about 239.7 pixels, short of the page end.
  EXPECT_NEAR(preview->offset(), 242 * (1 - 1.0 / 106), 1e-9) << "one nudge short of the end";

  {
    const QSignalBlocker b1(orientation), b2(start);
    orientation->setCurrentIndex(1);
    start->setValue(start->minimum());
  }
  p.module->DrawImprinterPreview();
  const QRect stacked = Ink(preview);
  const QFontMetrics metrics(preview->font());
  // Stacked letters make a column no wider than a 'w' (plus 2 pixels) and at least three ascents
  // tall.
  EXPECT_LE(stacked.width(), metrics.horizontalAdvance('w') + 2);
  EXPECT_GE(stacked.height(), 3 * metrics.ascent()) << "four letters one under the other";

  {
    const QSignalBlocker blocker(edit);
    edit->setText("");
  }
  p.module->DrawImprinterPreview();
  // Empty text paints no dark pixel at all.
  EXPECT_TRUE(Ink(preview).isEmpty());
}

TEST(ImprPreviewTest, TheWindowOpensFollowsAndCloses) {
  fvtest::TempRoot root;
  ScriptedImprinter p;
  QWidget host;
  host.resize(520, 300);
  p.module->getDocPanelUI(1)->setParent(&host);
  host.show();
  auto* button = p.Get<QToolButton>("m_btnScnrImprPreview");
  RZFrame* frame = p.module->PreviewFrame();
  QPropertyAnimation* animation = p.module->PreviewAnimation();
  // The window's corner sits 2 pixels right of and below the button's bottom-right corner.
  const QPoint anchor = button->mapToGlobal(QPoint(button->rect().right() + 2, button->rect().bottom() + 2));
  const QImage minus = QIcon(":/images/magnifier--minus.png").pixmap(16).toImage();
  const QImage plus = QIcon(":/images/magnifier--plus.png").pixmap(16).toImage();

  // Opening grows the frame over 250 ms from nothing at the anchor to the page's 187 by 242, and
  // the icon switches to the minus magnifier.
  button->click();
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(animation->duration(), 250);
  EXPECT_EQ(animation->startValue().toRect(), QRect(anchor, QSize(0, 0)));
  EXPECT_EQ(animation->endValue().toRect(), QRect(anchor, QSize(187, 242)));
  EXPECT_EQ(button->icon().pixmap(16).toImage(), minus);
  ASSERT_TRUE(WaitFor([&] { return animation->state() == QAbstractAnimation::Stopped; }, 2000));
  EXPECT_EQ(frame->geometry(), QRect(anchor, QSize(187, 242)));

  // Open already: nothing new is drawn or animated.
  QMetaObject::invokeMethod(p.module.get(), "on_m_btnScnrImprPreview_toggled", Q_ARG(bool, true));
  EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped);

  // The timer chain keeps it at the button.
  frame->move(anchor + QPoint(40, 40));
  ASSERT_TRUE(WaitFor([&] { return frame->pos() == anchor; }, 2000));

  // Closing runs a shorter 100 ms animation, unchecks the button and shows the plus icon.
  button->click();
  EXPECT_EQ(animation->duration(), 100);
  EXPECT_FALSE(button->isChecked());
  EXPECT_EQ(button->icon().pixmap(16).toImage(), plus);
  ASSERT_TRUE(WaitFor([&] { return !frame->isVisible(); }, 2000));

  // Switching the imprinter off closes it first.
  button->click();
  ASSERT_TRUE(frame->isVisible());
  // Turning the imprinter off closes an open preview with the same 100 ms animation.
  p.Get<QCheckBox>("m_chkScnrImprUse")->click();
  EXPECT_EQ(animation->duration(), 100);
  EXPECT_FALSE(button->isChecked());
  ASSERT_TRUE(WaitFor([&] { return !frame->isVisible(); }, 2000));

  // A host window that stays on top takes the preview along.
  QWidget onTop(nullptr, Qt::WindowStaysOnTopHint);
  p.module->getDocPanelUI(1)->setParent(&onTop);
  onTop.show();
  EXPECT_TRUE(frame->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  p.module->getDocPanelUI(1)->setParent(nullptr);
}

}  // namespace
}  // namespace cfgtest
