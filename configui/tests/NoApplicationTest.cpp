// The property-page API in a host that is no Qt program: the plug-in file
// makes the Qt application for its pages and deletes it with the last one.
// This test's process has no application of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QWidget>

#include "configui/HWPropPage.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/loader.h"
#include "platform/window.h"

namespace {

class NoApplicationTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    m_plugin = ::LoadLibraryW(fvp::WideFromUtf8(fvtest::BinDir() + "/FV2650CFG.so").c_str());
    ASSERT_NE(m_plugin, nullptr);
    m_name = reinterpret_cast<GetHWPPNameFn>(::GetProcAddress(m_plugin, "GetHWPPName"));
    m_create = reinterpret_cast<CreateHWPropPageFn>(::GetProcAddress(m_plugin, "CreateHWPropPage"));
    m_destroy = reinterpret_cast<DestroyHWPropPageFn>(::GetProcAddress(m_plugin, "DestroyHWPropPage"));
    ASSERT_TRUE(m_name && m_create && m_destroy);
  }
  void TearDown() override {
    if (m_plugin) ::FreeLibrary(m_plugin);
  }
  QString Title(int page) {
    BSTR name = nullptr;
    if (!m_name(page, &name)) return QString();
    const QString title = QString::fromWCharArray(name);
    ::SysFreeString(name);
    return title;
  }
  static bool DriverCatalogueThere() { return QFile::exists(":/translations/qrndriverconfigui_de.qm"); }

  HMODULE m_plugin = nullptr;
  GetHWPPNameFn m_name = nullptr;
  CreateHWPropPageFn m_create = nullptr;
  DestroyHWPropPageFn m_destroy = nullptr;
};

TEST_F(NoApplicationTest, TheApplicationLivesFromTheFirstCallToTheLastPage) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(Title(1), "Driver settings");
  ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr) << "made for the pages";

  // The host's page windows, in the application the plug-in made.
  auto* page0 = new QWidget;
  auto* page1 = new QWidget;
  // No HAL class: the pages come without a scanner.
  EXPECT_EQ(m_create(0, nullptr, fvp::HwndFromWidget(page0), nullptr, L"", L"", nullptr), 1);
  EXPECT_EQ(m_create(1, nullptr, fvp::HwndFromWidget(page1), nullptr, L"", L"", nullptr), 1);
  m_destroy(0);
  EXPECT_NE(QCoreApplication::instance(), nullptr) << "a page is left";
  EXPECT_TRUE(DriverCatalogueThere());
  // The host's windows go first, taking their pages with them; the page
  // functions then find no widget left in the application.
  delete page0;
  delete page1;
  m_destroy(1);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_FALSE(DriverCatalogueThere()) << "the driver page's catalogues went with the pages";

  // A later sheet starts afresh. While a window of the host lives, the
  // application stays, so the window stays usable.
  EXPECT_EQ(Title(0), "Device settings");
  EXPECT_NE(QCoreApplication::instance(), nullptr);
  EXPECT_TRUE(DriverCatalogueThere());
  auto* sheet = new QWidget;
  auto* page = new QWidget(sheet);
  EXPECT_EQ(m_create(0, nullptr, fvp::HwndFromWidget(page), nullptr, L"", L"", nullptr), 1);
  m_destroy(0);
  EXPECT_NE(QCoreApplication::instance(), nullptr);
  sheet->show();
  delete sheet;
  // The next sheet's last page takes it.
  auto* last = new QWidget;
  EXPECT_EQ(m_create(1, nullptr, fvp::HwndFromWidget(last), nullptr, L"", L"", nullptr), 1);
  delete last;
  m_destroy(1);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
