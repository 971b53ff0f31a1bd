// The module classes in process: construction in both modes, the HAL
// handed over by the host, the panels and their tab names, the panel
// containers.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QPropertyAnimation>
#include <QTranslator>
#include <map>

#include "RZFrame.h"
#include "RZPanel.h"
#include "RZScannerQTModule.h"
#include "cfg_fixture.h"
#include "platform/sysinfo.h"

namespace cfgtest {
namespace {

// Runs RZScannerQTModule in process in both of its modes. The default constructor gives the
// plug-in mode with configuration and document panels, and the five-argument constructor gives a
// property page whose index decides which panel it carries. Several tests hand the module a
// ScriptedHal through setModule_Instance: its GET_SUPPORTED answer decides whether the imprinter
// panel exists, and its reference count shows the module taking one reference and giving it back.
// Other tests cover the stylesheet, the images by index, the resources and translations, the
// RZPanel signals and the preview frame. The fixture adds nothing to fvtest::RootTest.
class ModuleTest : public fvtest::RootTest {};

TEST_F(ModuleTest, PluginModeHasThreePanelsAndTheModelsTabNames) {
  RZScannerQTModule module;
  // A page index of -1 marks the plug-in mode, which applies changes at once and keeps polling off
  // until pokeScanner turns it on.
  EXPECT_EQ(module.PageIndex(), -1);
  EXPECT_TRUE(module.IsImmediateApply());
  EXPECT_FALSE(module.IsPollingOn());
  ASSERT_NE(module.getCfgPanelUI(0), nullptr);
  EXPECT_EQ(module.getCfgPanelUI(0)->objectName(), "layoutWidget");
  EXPECT_EQ(module.getCfgPanelUI(1), nullptr);
  ASSERT_NE(module.getDocPanelUI(0), nullptr);
  // Without a HAL no GET_SUPPORTED answer exists, so the imprinter slot stays empty.
  EXPECT_EQ(module.getDocPanelUI(1), nullptr) << "no imprinter before the HAL says so";
  EXPECT_EQ(module.getDocPanelUI(2), nullptr);
  // Tab names come back even for indexes that have no panel. Only document index 1 differs from
  // the model name with its accelerator.
  EXPECT_EQ(module.getCfgPanelTabName(0), "&FV2650");
  EXPECT_EQ(module.getCfgPanelTabName(1), "&FV2650");
  EXPECT_EQ(module.getDocPanelTabName(0), "&FV2650");
  EXPECT_EQ(module.getDocPanelTabName(1), "&Imprinter");
  EXPECT_EQ(module.getDocPanelTabName(2), "&FV2650");
  EXPECT_EQ(module.getModelName(), "FV2650");
  EXPECT_EQ(module.getSupportedModels(), QStringList{"FV2650"});
  EXPECT_EQ(module.getProductName(), "Brelt Folvanix 2650");
  EXPECT_EQ(module.getFontFileName(), "BreltSans-Bold.ttf");
  EXPECT_EQ(module.getModuleType(), 1);
  EXPECT_TRUE(module.isModuleAvailable());
  // A lone ampersand with spaces around it comes back unchanged.
  EXPECT_EQ(module.adjustText("a & b"), "a & b");
  ASSERT_NE(module.getAdvancedDFDUI(), nullptr);
  EXPECT_EQ(module.getAdvancedDFDUI()->objectName(), "m_sldrScnrDocDfdSens");
}

TEST_F(ModuleTest, PropertyPageZeroCarriesOnlyTheConfigurationPanel) {
  QWidget host;
  // The third argument is only an opaque non-null pointer here, and page index 0 selects the
  // configuration page.
  RZScannerQTModule page(nullptr, &host, reinterpret_cast<void*>(7), 0, nullptr);
  EXPECT_EQ(page.parentWidget(), &host);
  EXPECT_EQ(page.PageIndex(), 0);
  EXPECT_FALSE(page.IsImmediateApply());
  EXPECT_TRUE(page.IsPollingOn());
  ASSERT_NE(page.getCfgPanelUI(0), nullptr);
  EXPECT_EQ(page.getCfgPanelUI(0)->parentWidget(), &page) << "set up on the module itself";
  EXPECT_EQ(page.getDocPanelUI(0), nullptr);
  EXPECT_EQ(page.getDocPanelUI(1), nullptr);
  EXPECT_EQ(page.PreviewFrame(), nullptr);

  // Page index 1 builds no configuration panel.
  RZScannerQTModule driverPage(nullptr, &host, nullptr, 1, nullptr);
  EXPECT_EQ(driverPage.getCfgPanelUI(0), nullptr);
}

TEST_F(ModuleTest, ConnectorStyleSheetIsOneBlockOfFiveDeclarations) {
  RZScannerQTModule module;
  const QString sheet = module.getConnectorStyleSheet();
  EXPECT_TRUE(sheet.startsWith("{")) << "no selector";
  EXPECT_TRUE(sheet.endsWith("}"));
  // simplified() collapses the whitespace, so the exact comparison ignores the indentation inside
  // the sheet.
  const QString squeezed = sheet.simplified();
  EXPECT_EQ(squeezed,
            "{ border-bottom: 2px solid #E67600; background-color: "
            "qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #EF7D2D,stop:1 #F8B029); "
            "background-image: url(:/images/QKConnector.png); background-repeat: no-repeat; "
            "background-position: top left; }");
  // The raw text still holds a run of 28 spaces, so the indentation that simplified() removed is
  // really there.
  EXPECT_TRUE(sheet.contains(QString(28, ' ')));
}

TEST_F(ModuleTest, ImagesByIndex) {
  RZScannerQTModule module;
  const QImage scanner(":/images/Scanner.png");
  ASSERT_FALSE(scanner.isNull());
  // Indexes 5 and 6 give a non-null but empty pixmap. Indexes 7 and 100 fall back to the scanner
  // picture, like index 0.
  struct Case {
    unsigned index;
    const char* resource;  // null: no picture
  } cases[] = {{0, ":/images/Scanner.png"},
               {1, ":/images/AppIcon2.png"},
               {2, ":/images/AppIcon2.png"},
               {3, ":/images/QKConnector.png"},
               {4, ":/images/QKLogo.png"},
               {5, nullptr},
               {6, nullptr},
               {7, ":/images/Scanner.png"},
               {100, ":/images/Scanner.png"}};
  for (const Case& c : cases) {
    // The caller owns the returned pixmap, so unique_ptr deletes it after each case.
    std::unique_ptr<QPixmap> pixmap(module.getImage(c.index));
    ASSERT_TRUE(pixmap) << c.index;
    if (c.resource == nullptr) {
      EXPECT_TRUE(pixmap->isNull()) << c.index;
    } else {
      // Both sides are compared as QImage, so the pixels are checked rather than the pixmap
      // handle.
      EXPECT_EQ(pixmap->toImage(), QPixmap(c.resource).toImage()) << c.index;
    }
  }
}

TEST_F(ModuleTest, ResourcesHoldTheFontPicturesAndCatalogues) {
  RZScannerQTModule module;
  for (const char* path :
       {":/fonts/BreltSans-Bold.ttf", ":/images/Set.png", ":/images/Reset.png", ":/images/ThresholdLow.png",
        ":/images/ThresholdHigh.png", ":/images/ImprOrientationUp.png", ":/images/ImprOrientationDown.png",
        ":/images/ImprOrientationUpStacked.png", ":/images/ImprOrientationDownStacked.png",
        ":/images/UpArrowShort.png", ":/images/magnifier--plus.png", ":/images/magnifier--minus.png"})
    EXPECT_TRUE(QFile::exists(path)) << path;
  // Both catalogues must exist for each of the seven languages.
  for (const char* lang : {"de", "en", "es", "fr", "it", "pt", "ru"}) {
    EXPECT_TRUE(QFile::exists(QString(":/translations/scannerqk_%1.qm").arg(lang))) << lang;
    EXPECT_TRUE(QFile::exists(QString(":/translations/qrndriverconfigui_%1.qm").arg(lang))) << lang;
  }
  // These resources must be absent from this module's resource set.
  EXPECT_FALSE(QFile::exists(":/images/CalibrateScanner.png"));
  EXPECT_FALSE(QDir(":/flatbed_translations").exists());
  // The family only appears once constructing the module has registered the embedded font.
  EXPECT_TRUE(QFontDatabase::families().contains("Brelt Sans")) << "the plug-in's own font is registered";
}

// Within one panel no two texts of a translation share an accelerator
// key. (The English texts are the product's own.)
TEST_F(ModuleTest, EveryTranslationGivesEachPanelDistinctAccelerators) {
  { RZScannerQTModule first; }  // the module's own catalogues are in place before ours
  for (const char* lang : {"de", "es", "fr", "it", "pt", "ru"}) {
    SCOPED_TRACE(lang);
    QTranslator translator;
    // A missing catalogue stops this language but leaves the others to run.
    ASSERT_TRUE(translator.load(QString(":/translations/scannerqk_%1.qm").arg(lang)));
    // Qt searches the most recently installed translator first, so this catalogue overrides the
    // one the module installed earlier.
    QCoreApplication::installTranslator(&translator);
    // The module is built after the translator is installed, so its panels come up already
    // translated.
    RZScannerQTModule module;
    for (const char* form : {"RZScannerQTModuleConfigPanel", "RZScannerQTModuleDocPanel",
                             "RZScannerQTModuleImprPanel"}) {
      auto* panel = module.findChild<QWidget*>(form);
      ASSERT_NE(panel, nullptr) << form;
      QStringList texts;
      for (auto* button : panel->findChildren<QAbstractButton*>()) texts << button->text();
      for (auto* label : panel->findChildren<QLabel*>()) texts << label->text();
      for (auto* box : panel->findChildren<QGroupBox*>()) texts << box->title();
      std::map<int, QStringList> byKey;
      for (const QString& text : texts)
        if (const QKeySequence key = QKeySequence::mnemonic(text); !key.isEmpty())
          byKey[key[0].toCombined()] << text;
      for (const auto& [key, same] : byKey)
        EXPECT_EQ(same.size(), 1) << form << ": " << same.join(" / ").toStdString();
    }
    // Removing the translator keeps catalogues of different languages from stacking over the next
    // pass.
    QCoreApplication::removeTranslator(&translator);
  }
}

TEST_F(ModuleTest, HalFromTheHostDecidesTheImprinterPanel) {
  struct Case {
    const wchar_t* front;
    const wchar_t* back;
    // The front flag maps to pre and the back flag to post. The panel exists when either is set.
    bool pre, post;
  } cases[] = {{L"1", L"0", true, false},
               {L"0", L"1", false, true},
               {L"0", L"0", false, false},
               {L"1", L"1", true, true}};
  for (const Case& c : cases) {
    ScriptedHal hal;  // outlives the module, which holds a reference
    RZScannerQTModule module;
    hal.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, SupportedWithImprinters(c.front, c.back)};
    module.setModule_Instance(&hal);
    EXPECT_EQ(module.HAL(), &hal);
    EXPECT_EQ(module.HasPreImprinter(), c.pre);
    EXPECT_EQ(module.HasPostImprinter(), c.post);
    EXPECT_EQ(module.getDocPanelUI(1) != nullptr, c.pre || c.post);
    // The count of 2 is the HAL's own reference plus the single one the module took.
    EXPECT_EQ(hal.refs, 2u) << "the module holds its own reference";
  }
}

TEST_F(ModuleTest, HalReferencesAreHeldOnceAndGivenBack) {
  ScriptedHal first, second;
  first.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, SupportedWithImprinters(L"1", L"0")};
  {
    RZScannerQTModule module;
    module.setModule_Instance(&first);
    // Passing the same pointer again takes no further reference.
    module.setModule_Instance(&first);
    EXPECT_EQ(first.refs, 2u) << "the pointer already held changes nothing";
    module.setModule_Instance(&second);
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 2u);
    // The second HAL has no GET_SUPPORTED answer, so its request fails and the imprinter flags are
    // cleared, not kept.
    EXPECT_FALSE(module.HasPreImprinter()) << "a failed request leaves no imprinter of the earlier HAL";
    module.setModule_Instance(nullptr);
    EXPECT_EQ(second.refs, 1u);
    EXPECT_EQ(module.HAL(), nullptr);
    BSTR xml = nullptr;
    // With no HAL the call returns E_NOINTERFACE and leaves the output BSTR untouched.
    EXPECT_EQ(module.SendHALControl(QRNHAL_CC_INFO, nullptr, &xml, nullptr, nullptr), E_NOINTERFACE);
    EXPECT_EQ(xml, nullptr);

    ScriptedHal notHal;
    notHal.answersHal = false;
    module.setModule_Instance(&first);
    // The object refuses the IQRNHAL query, so the module keeps no HAL, but it still releases the
    // one it held.
    module.setModule_Instance(&notHal);
    EXPECT_EQ(module.HAL(), nullptr) << "an object without IQRNHAL leaves no HAL";
    EXPECT_EQ(first.refs, 1u) << "and the previous one is released";
    // The first HAL is set again so that the destructor has a reference to give back, which brings
    // the count to 1.
    module.setModule_Instance(&first);
  }
  EXPECT_EQ(first.refs, 1u) << "the destructor releases the HAL";
}

TEST_F(ModuleTest, SendHALControlPassesSuccessCodesAndDropsOrphanedText) {
  ScriptedHal hal;  // outlives the module, which holds a reference
  RZScannerQTModule module;
  module.setModule_Instance(&hal);
  // Non-zero success codes and failure codes alike come back to the caller unchanged.
  hal.answers[QRNHAL_CC_INFO] = {QRNHAL_S_LLD_FAILED, L"<Result/>"};
  hal.answers[QRNHAL_CC_STATUS] = {QRNHAL_S_SCANNER_BUSY, L""};
  hal.answers[QRNHAL_CC_SET_CURRENT] = {static_cast<HRESULT>(0x80070005), L""};
  // When no output pointer is given, the module frees the returned text itself.
  EXPECT_EQ(module.SendHALControl(QRNHAL_CC_INFO, nullptr, nullptr, nullptr, nullptr), QRNHAL_S_LLD_FAILED)
      << "the text nobody asked for is freed (the sanitizer build checks)";
  EXPECT_EQ(module.SendHALControl(QRNHAL_CC_STATUS, nullptr, nullptr, nullptr, nullptr),
            QRNHAL_S_SCANNER_BUSY);
  EXPECT_EQ(module.SendHALControl(QRNHAL_CC_SET_CURRENT, nullptr, nullptr, nullptr, nullptr),
            static_cast<HRESULT>(0x80070005));
  BSTR xml = nullptr;
  // With an output pointer, the caller owns the BSTR and frees it at the end.
  EXPECT_EQ(module.SendHALControl(QRNHAL_CC_INFO, nullptr, &xml, nullptr, nullptr), QRNHAL_S_LLD_FAILED);
  ASSERT_NE(xml, nullptr);
  EXPECT_STREQ(xml, L"<Result/>");
  ::SysFreeString(xml);
}

TEST_F(ModuleTest, PokeScannerSwitchesPollingOnForThisProductOnly) {
  RZScannerQTModule module;
  // The match is on the exact product name: a trailing space, a change of case, the model name and
  // an empty name are all rejected.
  for (const char* name : {"", "Brelt Folvanix 2650 ", "brelt folvanix 2650", "FV2650"}) {
    module.pokeScanner(name);
    EXPECT_FALSE(module.IsPollingOn()) << name;
  }
  module.pokeScanner("Brelt Folvanix 2650");
  EXPECT_TRUE(module.IsPollingOn());
  module.pokeScanner("other");
  // Once polling is on, another name leaves it on.
  EXPECT_TRUE(module.IsPollingOn()) << "nothing switches it off here";
}

TEST_F(ModuleTest, ImprinterTopWidgetIsAPanelInTheOldPlace) {
  ScriptedHal hal;  // outlives the module, which holds a reference
  RZScannerQTModule module;
  // Both flags are set, so the imprinter panel is built.
  hal.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, SupportedWithImprinters(L"1", L"1")};
  module.setModule_Instance(&hal);
  QWidget* top = module.getDocPanelUI(1);
  ASSERT_NE(top, nullptr);
  auto* panel = qobject_cast<RZPanel*>(top);
  ASSERT_NE(panel, nullptr);
  // The RZPanel takes over the object name and geometry of the top widget it replaces.
  EXPECT_EQ(panel->objectName(), "layoutWidget");
  EXPECT_EQ(panel->geometry(), QRect(10, 10, 442, 224));
  ASSERT_NE(panel->layout(), nullptr);
  EXPECT_EQ(panel->layout()->objectName(), "m_glytScnrImprMain");
  // No descendant keeps the old name, so the former top widget was not left nested inside.
  EXPECT_EQ(panel->findChildren<QWidget*>("layoutWidget").size(), 0) << "the old top widget is gone";
  for (int i = 0; i < panel->layout()->count(); ++i)
    if (QWidget* w = panel->layout()->itemAt(i)->widget()) {
      // Every widget in the main grid has been reparented under the panel.
      EXPECT_TRUE(panel->isAncestorOf(w));
    }
}

TEST_F(ModuleTest, PanelReportsShowHideAndResizeInOrder) {
  RZPanel panel;
  QStringList events;
  QObject::connect(&panel, &RZPanel::shown, [&] { events << "shown"; });
  QObject::connect(&panel, &RZPanel::hidden, [&] { events << "hidden"; });
  QObject::connect(&panel, &RZPanel::resized, [&] { events << "resized"; });
  QObject::connect(&panel, &RZPanel::viewChanged,
                   [&](bool shown) { events << QString("view %1").arg(shown); });
  // Resizing a hidden panel already emits resized. show() then emits shown before
  // viewChanged(true), and hide() mirrors that with viewChanged(false).
  panel.resize(100, 50);
  panel.show();
  panel.hide();
  EXPECT_EQ(events, QStringList({"resized", "shown", "view 1", "hidden", "view 0"}));
  panel.show();
  events.clear();
  // Once the panel is visible, a resize emits only resized, with no view signal.
  panel.resize(120, 60);
  EXPECT_EQ(events, QStringList({"resized"}));
  // A non-null cast by class name shows that the panel carries its own meta-object.
  EXPECT_NE(panel.qt_metacast("RZPanel"), nullptr);
}

TEST_F(ModuleTest, PreviewFrameFloatsFramelessAndRisesOnAClick) {
  RZScannerQTModule module;
  RZFrame* frame = module.PreviewFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->objectName(), "m_pPreviewFrame");
  EXPECT_EQ(frame->parentWidget(), &module);
  // Tool plus frameless makes the preview a separate borderless window owned by the module.
  EXPECT_TRUE(frame->windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(frame->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(frame->styleSheet().startsWith("QFrame#m_pPreviewFrame {"));
  auto* layout = qobject_cast<QGridLayout*>(frame->layout());
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->contentsMargins(), QMargins(2, 2, 2, 2));
  // SetMaximumSize keeps the frame from growing past its layout's maximum size.
  EXPECT_EQ(layout->sizeConstraint(), QLayout::SetMaximumSize);
  ASSERT_NE(module.PreviewAnimation(), nullptr);
  // The animation moves the frame by animating its geometry property.
  EXPECT_EQ(module.PreviewAnimation()->targetObject(), frame);
  EXPECT_EQ(module.PreviewAnimation()->propertyName(), "geometry");
  EXPECT_NE(frame->qt_metacast("RZFrame"), nullptr);
}

TEST_F(ModuleTest, SampleNamesComeFromTheMachineWithoutLoss) {
  // Non-ASCII system names check that reading them through to QString loses no characters.
  ASSERT_TRUE(fvp::SetSystemSetting("UserName", "Jürgen Ölmann"));
  ASSERT_TRUE(fvp::SetSystemSetting("ComputerName", "BÜRO-7"));
  RZScannerQTModule module;
  EXPECT_EQ(module.SampleUserName(), QString::fromUtf8("Jürgen Ölmann"));
  EXPECT_EQ(module.SampleComputerName(), QString::fromUtf8("BÜRO-7"));
}

}  // namespace
}  // namespace cfgtest
