// The module's texts under a German system locale: the catalogues of the
// resources are installed by the plug-in constructor.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QPluginLoader>

#include "configui/IOrvModule.h"
#include "fvtest/temp_root.h"

namespace {

class TranslationTest : public fvtest::RootTest {};

TEST_F(TranslationTest, TabNamesInGerman) {
  // The remaining checks need a German system locale; on any other the test stops here.
  ASSERT_EQ(QLocale::system().name(), "de_DE");
  // instance() creates the plug-in's root object on first use and returns that same object to the
  // later calls.
  QPluginLoader loader(QString::fromStdString(fvtest::BinDir() + "/FV2650CFG.so"));
  auto* doc = qobject_cast<IOrvModuleDocPanel*>(loader.instance());
  ASSERT_NE(doc, nullptr) << loader.errorString().toStdString();
  EXPECT_EQ(doc->getDocPanelTabName(1), QString::fromUtf8("&Dokumentdrucker"));
  // The model's own tab keeps its untranslated name.
  EXPECT_EQ(doc->getDocPanelTabName(0), "&FV2650") << "the model's name is not translated";
  // The installed catalogues also cover the Global context.
  EXPECT_EQ(QCoreApplication::translate("Global", "Driver settings"), "Treibereinstellungen");
  // The form's label is a child of the root object.
  auto* label = loader.instance()->findChild<QLabel*>("m_lblScnrCfgFwVersionHdr");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Firmware-Version:") << "the form's texts too";
  delete loader.instance();
}

TEST_F(TranslationTest, DocumentPanelInGerman) {
  QPluginLoader loader(QString::fromStdString(fvtest::BinDir() + "/FV2650CFG.so"));
  auto* doc = qobject_cast<IOrvModuleDocPanel*>(loader.instance());
  ASSERT_NE(doc, nullptr) << loader.errorString().toStdString();
  QWidget* panel = doc->getDocPanelUI(0);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->findChild<QCheckBox*>("m_chkScnrDocDfd")->text(),
            QString::fromUtf8("&Doppeleinzüge erkennen"));
  auto* skew = panel->findChild<QComboBox*>("m_cbxScnrDocSkewDetection");
  EXPECT_EQ(skew->itemText(2), "Erkennen und korrigieren");
  // Item 2 has no tool tip of its own, so its translated text becomes the tip.
  EXPECT_EQ(skew->itemData(2, Qt::ToolTipRole).toString(), "Erkennen und korrigieren")
      << "the tool tip is the text";
  // The imprinter check box is found under the root object, not under the document panel.
  auto* use = loader.instance()->findChild<QCheckBox*>("m_chkScnrImprUse");
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->text(), "Dokumentdrucker verwenden") << "and the imprinter panel's";
  // The module is left to the plug-in here: it goes with the application.
}

}  // namespace
