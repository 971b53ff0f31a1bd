// The module's texts under a German system locale: the catalogues of the
// resources are installed by the plug-in constructor.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QPluginLoader>

#include "configui/IOrvModule.h"
#include "fvtest/temp_root.h"

namespace {

class TranslationTest : public fvtest::RootTest {};

TEST_F(TranslationTest, TabNamesInGerman) {
  ASSERT_EQ(QLocale::system().name(), "de_DE");
  QPluginLoader loader(QString::fromStdString(fvtest::BinDir() + "/FV2650CFG.so"));
  auto* doc = qobject_cast<IOrvModuleDocPanel*>(loader.instance());
  ASSERT_NE(doc, nullptr) << loader.errorString().toStdString();
  EXPECT_EQ(doc->getDocPanelTabName(1), QString::fromUtf8("&Dokumentdrucker"));
  EXPECT_EQ(doc->getDocPanelTabName(0), "&FV2650") << "the model's name is not translated";
  EXPECT_EQ(QCoreApplication::translate("Global", "Driver settings"), "Treibereinstellungen");
  auto* label = loader.instance()->findChild<QLabel*>("m_lblScnrCfgFwVersionHdr");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Firmware-Version:") << "the form's texts too";
  delete loader.instance();
}

}  // namespace
