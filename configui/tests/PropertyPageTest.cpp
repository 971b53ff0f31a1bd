// The property-page API in process: the page manager with a scripted HAL
// that COM makes from a class this test registers, and pages in a sheet of
// the test's own that answers as a property sheet does.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTabWidget>
#include <filesystem>
#include <fstream>

#include "CHWPropPageManager.h"
#include "RZScannerQTModule.h"
#include "cfg_fixture.h"
#include "configui/HWPropPage.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/window.h"
#include "qwinwidget.h"
#include "ui_DriversConfig.h"
#include "ui_RZScannerQTModuleConfigPanel.h"

namespace cfgtest {
namespace {

namespace fs = std::filesystem;
using fvp::HwndFromWidget;

// The class SetUp registers for the scripted HAL; Create passes it as the HAL class unless a test
// names another.
constexpr wchar_t kHalClass[] = L"{5E0C2650-7A41-4B1D-9C3E-0F2650AFFF01}";
// A device identifier other than kHalClsid0, for the case where the HAL already held serves a
// different scanner.
const std::wstring kOtherDevice = L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}";

// Makes the scripted HAL for CoCreateInstance.
class HalFactory : public IClassFactory {
 public:
  // The factory keeps the HAL pointer without owning it; the fixture holds both.
  explicit HalFactory(ScriptedHal* hal) : m_hal(hal) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef and Release return fixed counts and never delete, because the factory is a fixture
  // member whose life COM references must not govern.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // Every call counts in made, even a refused one; with an outer object aggregation is refused,
  // otherwise the same scripted HAL answers, so each CoCreateInstance yields that one object.
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    ++made;
    return outer ? CLASS_E_NOAGGREGATION : m_hal->QueryInterface(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
  int made = 0;

 private:
  ScriptedHal* m_hal;
};

// A property sheet as the pages see it: a tab control, the page windows
// over it and the buttons with their control identifiers.
class Sheet : public QWidget {
 public:
  // For a 300x200 tab the sheet is 314x246, the tab lies at (7,7), both pages at (11,30) with
  // 292x173, and the buttons at x 10, 90 and 170 on y 214.
  explicit Sheet(QSize tabSize) {
    setGeometry(100, 100, tabSize.width() + 14, tabSize.height() + 46);
    tab = new QWidget(this);
    tab->setGeometry(7, 7, tabSize.width(), tabSize.height());
    for (int i = 0; i < 2; ++i) {
      pages[i] = new QWidget(this);
      pages[i]->setGeometry(11, 30, tabSize.width() - 8, tabSize.height() - 27);
    }
    // The buttons carry the OK, Cancel and Apply Now control identifiers so a page can find them
    // by identifier, as in a real sheet.
    const int ids[] = {IDOK, IDCANCEL, ID_APPLY_NOW};
    for (int i = 0; i < 3; ++i) {
      buttons[i] = new QPushButton(this);
      buttons[i]->setGeometry(10 + 80 * i, tabSize.height() + 14, 75, 25);
      ::SetWindowLongPtrW(HwndFromWidget(buttons[i]), GWLP_ID, ids[i]);
    }
  }
  // Only window-message events are handled here; PSM_GETTABCONTROL is answered with the tab
  // widget's window handle, and any other message is reported unhandled without reaching
  // QWidget::event.
  bool event(QEvent* event) override {
    if (event->type() != fvp::WindowMessageEvent::EventType()) return QWidget::event(event);
    auto* message = static_cast<fvp::WindowMessageEvent*>(event);
    if (message->message != PSM_GETTABCONTROL) return false;
    message->result = reinterpret_cast<LRESULT>(HwndFromWidget(tab));
    message->accept();
    return true;
  }
  QWidget* tab;
  QWidget* pages[2];
  QPushButton* buttons[3];
};

class PropertyPageTest : public fvtest::RootTest {
 protected:
  // SetUp installs the device key, points device 0000's HAL_CLSID at kHalClsid0, makes the program
  // directory that HWProps.ini is written to, scripts open and close, and registers the factory so
  // CoCreateInstance of kHalClass reaches m_hal.
  void SetUp() override {
    ASSERT_EQ(fvinstall::InstallDeviceKey({}), 0u);
    SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"HAL_CLSID", kHalClsid0);
    fs::create_directories(fs::path(m_root.Path()) / "Program Files (x86)" / "Quendrale" / "FV2650");
    m_hal.answers[QRNHAL_CC_OPEN_SCANNER] = {S_OK, L"<Result/>"};
    m_hal.answers[QRNHAL_CC_CLOSE_SCANNER] = {S_OK, L""};
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CLSID clsid;
    ASSERT_EQ(::CLSIDFromString(kHalClass, &clsid), S_OK);
    ASSERT_EQ(::CoRegisterClassObject(clsid, &m_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
              S_OK);
  }
  // The class object is revoked before COM is uninitialised, the reverse of SetUp.
  void TearDown() override {
    ::CoRevokeClassObject(m_cookie);
    ::CoUninitialize();
  }

  // The fixture itself is the context handed to the page, and Changed the callback that receives
  // it.
  int Create(int page, QWidget* window, const std::wstring& device = kHalClsid0,
             const wchar_t* halClass = kHalClass) {
    return CreateHWPropPage(page, nullptr, HwndFromWidget(window), this, halClass, device.c_str(), &Changed);
  }
  // Each report must carry 1; the count lets a test compare the calls before and after a click.
  static void Changed(void* self, int changed) {
    EXPECT_EQ(changed, 1);
    ++static_cast<PropertyPageTest*>(self)->m_changes;
  }
  // The page manager is one instance per process, so its page count and HAL carry from call to
  // call within a test.
  CHWPropPageManager& Manager() { return CHWPropPageManager::Instance(); }
  // The module the page manager put into a page window.
  static RZScannerQTModule* ModuleOf(QWidget* window) { return window->findChild<RZScannerQTModule*>(); }

  ScriptedHal m_hal;
  HalFactory m_factory{&m_hal};
  DWORD m_cookie = 0;
  int m_changes = 0;
};

// The count is 2, yet a name is given for index 2 as well; only 3 and -1 are refused.
TEST_F(PropertyPageTest, TwoPagesWithTheirTitles) {
  EXPECT_EQ(GetHWPPCount(), 2);
  const wchar_t* titles[] = {L"Device settings", L"Driver settings", L"Application settings"};
  for (int page = 0; page < 3; ++page) {
    BSTR name = nullptr;
    ASSERT_EQ(GetHWPPName(page, &name), 1);
    EXPECT_STREQ(name, titles[page]);
    ::SysFreeString(name);
  }
  for (int page : {3, -1}) {
    BSTR name = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(GetHWPPName(page, &name), 0);
    // A refused index returns 0 and leaves the caller's pointer as it was, and a null out pointer
    // is refused too.
    EXPECT_EQ(name, reinterpret_cast<BSTR>(0x1)) << "left untouched";
  }
  EXPECT_EQ(GetHWPPName(0, nullptr), 0);
  // The test program already has a QApplication, so the manager makes none.
  EXPECT_FALSE(Manager().ApplicationCreated()) << "the test's application serves";
}

TEST_F(PropertyPageTest, PagesShareOneOpenAndTheLastCloses) {
  // Both destroy orders run, each with a new sheet; calls are cleared per pass but unlocks and the
  // factory's count are not.
  for (const bool firstGoesFirst : {true, false}) {
    SCOPED_TRACE(firstGoesFirst ? "0 then 1" : "1 then 0");
    m_hal.calls.clear();
    Sheet sheet(QSize(300, 200));
    ASSERT_EQ(Create(0, sheet.pages[0]), 1);
    ASSERT_EQ(Create(1, sheet.pages[1]), 1);
    // Two pages open the scanner once, and the open call names the device identifier from the
    // registry.
    EXPECT_EQ(m_hal.calls[QRNHAL_CC_OPEN_SCANNER], 1);
    EXPECT_EQ(m_hal.inputs[QRNHAL_CC_OPEN_SCANNER], L"<HAL_CLSID>\r\n\t" + kHalClsid0 + L"\r\n</HAL_CLSID>");
    RZScannerQTModule* device = ModuleOf(sheet.pages[0]);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->HAL(), &m_hal);
    EXPECT_EQ(device->PageIndex(), 0);
    // The device key path comes from the GUID, so a matching path shows setGuid ran on the page's
    // module.
    EXPECT_EQ(device->DeviceKeyPath(), DeviceKey(L"0000")) << "setGuid ran";
    EXPECT_EQ(ModuleOf(sheet.pages[1])->PageIndex(), 1);
    EXPECT_EQ(Manager().PageCount(), 2);

    // Destroying the first page leaves the scanner open, since the other page still uses it.
    DestroyHWPropPage(firstGoesFirst ? 0 : 1);
    EXPECT_EQ(m_hal.calls[QRNHAL_CC_CLOSE_SCANNER], 0);
    EXPECT_EQ(ModuleOf(sheet.pages[firstGoesFirst ? 0 : 1]), nullptr) << "its module and QWinWidget went";
    EXPECT_EQ(sheet.pages[firstGoesFirst ? 0 : 1]->findChild<QWinWidget*>(), nullptr);
    // The last page closes the scanner and releases the HAL, returning its references to the one
    // the fixture holds.
    DestroyHWPropPage(firstGoesFirst ? 1 : 0);
    EXPECT_EQ(m_hal.calls[QRNHAL_CC_CLOSE_SCANNER], 1);
    // unlocks add up over the passes, so one per pass gives 1 after the first and 2 after the
    // second.
    EXPECT_EQ(m_hal.unlocks, firstGoesFirst ? 1 : 2) << "unlocked before the close";
    EXPECT_EQ(Manager().HAL(), nullptr);
    EXPECT_EQ(m_hal.refs, 1u) << "every reference given back";
  }
  // Each pass's sheet made its HAL afresh, so the factory ran twice.
  EXPECT_EQ(m_factory.made, 2) << "one HAL per sheet";
}

TEST_F(PropertyPageTest, AScannerInUseGivesNoPage) {
  // A busy answer from the open makes the page refuse and the manager keep no HAL.
  m_hal.answers[QRNHAL_CC_OPEN_SCANNER] = {QRNHAL_S_SCANNER_BUSY, L""};
  Sheet sheet(QSize(300, 200));
  EXPECT_EQ(Create(0, sheet.pages[0]), 0);
  EXPECT_EQ(Manager().HAL(), nullptr);
  EXPECT_EQ(m_hal.refs, 1u);
  EXPECT_EQ(ModuleOf(sheet.pages[0]), nullptr);
  // The next page tries again from the start.
  m_hal.answers[QRNHAL_CC_OPEN_SCANNER] = {S_OK, L""};
  // The next page asks COM and opens again; the count is 2 because the refused open counted too.
  EXPECT_EQ(Create(0, sheet.pages[0]), 1);
  EXPECT_EQ(m_hal.calls[QRNHAL_CC_OPEN_SCANNER], 2);
  DestroyHWPropPage(0);
}

TEST_F(PropertyPageTest, AClassThatCannotBeMadeGivesAPageWithoutScanner) {
  Sheet sheet(QSize(300, 200));
  // An unparsable class string and a class nobody registered both give a page, only without a HAL.
  EXPECT_EQ(Create(1, sheet.pages[1], kHalClsid0, L"not a class"), 1);
  EXPECT_EQ(Create(0, sheet.pages[0], kHalClsid0, L"{5E0C2650-7A41-4B1D-9C3E-0F2650AFFF02}"), 1);
  EXPECT_EQ(Manager().HAL(), nullptr);
  EXPECT_EQ(ModuleOf(sheet.pages[1])->HAL(), nullptr);
  DestroyHWPropPage(0);
  DestroyHWPropPage(1);
  // No scanner was opened, so none is closed.
  EXPECT_EQ(m_hal.calls[QRNHAL_CC_CLOSE_SCANNER], 0);
}

TEST_F(PropertyPageTest, NoPageForABadIndexAWindowThatIsNoneOrAnotherDevice) {
  Sheet sheet(QSize(300, 200));
  // Indices outside 0 and 1 are refused before anything is opened.
  for (int page : {-1, 2, 7}) EXPECT_EQ(Create(page, sheet.pages[0]), 0) << page;
  auto gone = std::make_unique<QWidget>();
  QWidget* stale = gone.get();
  gone.reset();
  // The handle of a deleted widget is refused like a bad index.
  EXPECT_EQ(Create(0, stale), 0);
  EXPECT_EQ(m_hal.calls[QRNHAL_CC_OPEN_SCANNER], 0) << "nothing opened for them";

  ASSERT_EQ(Create(0, sheet.pages[0]), 1);
  // While a HAL is held, a page for another device is refused and gets no module; one for the held
  // device is then accepted without a second open.
  EXPECT_EQ(Create(1, sheet.pages[1], kOtherDevice), 0) << "the held HAL serves another scanner";
  EXPECT_EQ(ModuleOf(sheet.pages[1]), nullptr);
  EXPECT_EQ(Create(1, sheet.pages[1]), 1);
  EXPECT_EQ(m_hal.calls[QRNHAL_CC_OPEN_SCANNER], 1);
  // Destroying an index with no page leaves both pages in place.
  DestroyHWPropPage(5);  // no such page: nothing happens
  EXPECT_EQ(Manager().PageCount(), 2);
  DestroyHWPropPage(0);
  DestroyHWPropPage(1);
}

TEST_F(PropertyPageTest, ApplyReachesThePagesOfItsIndexOnly) {
  const fs::path ini =
      fs::path(m_root.Path()) / "Program Files (x86)" / "Quendrale" / "FV2650" / "HWProps.ini";
  Sheet sheet(QSize(300, 200));
  ASSERT_EQ(Create(0, sheet.pages[0]), 1);
  ASSERT_EQ(Create(1, sheet.pages[1]), 1);
  // Changes reported while the pages were built are set aside, so only the two clicks count.
  const int loaded = m_changes;
  // A change on each page, reported to the host.
  ModuleOf(sheet.pages[0])->findChild<QCheckBox*>("m_chkScnrCfgWarning")->click();
  ModuleOf(sheet.pages[1])->DriversForm()->m_chkDriversLock->click();
  EXPECT_EQ(m_changes, loaded + 2);

  // Applying page 1 writes only the driver setting; page 0's change stays unwritten until its own
  // index is applied.
  EXPECT_EQ(ApplyChanges(1), 1);
  auto read = [&] {
    std::ifstream in(ini);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_NE(read().find("DriversSettingsLock=1"), std::string::npos);
  EXPECT_EQ(read().find("MaintenanceWarning"), std::string::npos) << "page 0 did not apply";
  EXPECT_EQ(ApplyChanges(0), 1);
  EXPECT_NE(read().find("MaintenanceWarning=0"), std::string::npos);
  // An index with no page is still answered with 1.
  EXPECT_EQ(ApplyChanges(4), 1) << "no such page";
  DestroyHWPropPage(1);
  DestroyHWPropPage(0);
}

TEST_F(PropertyPageTest, APageWhoseWindowWentIsOnlyForgotten) {
  auto sheet = std::make_unique<Sheet>(QSize(300, 200));
  ASSERT_EQ(Create(0, sheet->pages[0]), 1);
  // The sheet and its page windows are deleted before the page is destroyed.
  sheet.reset();  // the host's windows go first
  // The page is dropped from the manager, and as the last one it still closes the scanner and
  // gives back the HAL.
  DestroyHWPropPage(0);
  EXPECT_EQ(Manager().PageCount(), 0);
  EXPECT_EQ(m_hal.calls[QRNHAL_CC_CLOSE_SCANNER], 1);
  EXPECT_EQ(m_hal.refs, 1u);
}

TEST_F(PropertyPageTest, TheSheetGrowsAroundAPageThatNeedsMoreRoom) {
  struct Case {
    const char* name;
    QSize tab;
    bool grows;
  };
  for (const Case& c : {Case{"roomy", QSize(900, 700), false}, Case{"narrow", QSize(200, 700), true},
                        Case{"small", QSize(200, 150), true}}) {
    SCOPED_TRACE(c.name);
    Sheet sheet(c.tab);
    // The sheet is shown before its page is made, as a host's sheet is.
    sheet.show();  // a sheet is on the screen when its pages are made
    const QRect sheetBefore = sheet.geometry();
    const QPoint pageAt = sheet.pages[1]->pos();
    QPoint buttonsBefore[3];
    for (int i = 0; i < 3; ++i) buttonsBefore[i] = sheet.buttons[i]->pos();

    ASSERT_EQ(Create(1, sheet.pages[1]), 1);
    auto* host = sheet.pages[1]->findChild<QWinWidget*>();
    ASSERT_NE(host, nullptr);
    // The QWinWidget sits 6 pixels in from the page's corner, and the page grows to the QWinWidget
    // plus 6 on every side.
    EXPECT_EQ(host->pos(), QPoint(6, 6));
    EXPECT_EQ(sheet.pages[1]->size(), host->size() + QSize(12, 12)) << "the page holds its QWinWidget";
    EXPECT_EQ(sheet.pages[1]->pos(), pageAt) << "pages do not move";
    // Room for the page from where it lies in the tab control, and the frame.
    const QSize needed(3 + (pageAt.x() - 7) + host->width() + 12, 3 + (pageAt.y() - 7) + host->height() + 12);
    // The tab grows only where the need exceeds it: a 200x700 tab would become 419x700, a delta of
    // 219x0 that the sheet size and all three buttons take too.
    const QSize grown(std::max(c.tab.width(), needed.width()), std::max(c.tab.height(), needed.height()));
    const QSize delta = grown - c.tab;
    EXPECT_EQ(sheet.tab->size(), grown);
    EXPECT_EQ(sheet.geometry().size(), sheetBefore.size() + delta);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(sheet.buttons[i]->pos(), buttonsBefore[i] + QPoint(delta.width(), delta.height())) << i;
    EXPECT_EQ(delta.width() > 0, c.grows);
    // Painting must be switched back on after the resize.
    EXPECT_TRUE(sheet.updatesEnabled()) << "painting goes on";
    DestroyHWPropPage(1);
  }
}

TEST_F(PropertyPageTest, ThePageModulesAreBuiltForTheirPage) {
  Sheet sheet(QSize(300, 200));
  ASSERT_EQ(Create(0, sheet.pages[0]), 1);
  ASSERT_EQ(Create(1, sheet.pages[1]), 1);
  RZScannerQTModule* device = ModuleOf(sheet.pages[0]);
  RZScannerQTModule* driver = ModuleOf(sheet.pages[1]);
  // The device page gets a configuration panel and no driver form; the driver page gets the driver
  // form, named DriversConfig and shown.
  EXPECT_NE(device->getCfgPanelUI(0), nullptr);
  EXPECT_EQ(device->DriversForm(), nullptr);
  EXPECT_EQ(driver->getCfgPanelUI(0), nullptr);
  ASSERT_NE(driver->DriversForm(), nullptr);
  EXPECT_EQ(driver->objectName(), "DriversConfig");
  EXPECT_TRUE(driver->isVisible());
  // The device page does not apply its changes at once.
  EXPECT_FALSE(device->IsImmediateApply());
  DestroyHWPropPage(0);
  DestroyHWPropPage(1);
}

// A module's slots serve every mode's forms; a mode without a form must not
// warn about the slots it leaves unconnected.
QStringList g_warnings;
// Only warnings are kept; other messages are dropped while the handler is installed.
void KeepWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtWarningMsg) g_warnings << message;
}

TEST_F(PropertyPageTest, NoModeWarnsAboutTheSlotsOfOtherModes) {
  QWidget host;
  const QtMessageHandler previous = qInstallMessageHandler(KeepWarnings);
  {
    // The three modules live in a block so their destructors run too before the previous handler
    // is restored.
    RZScannerQTModule plugin;
    RZScannerQTModule device(nullptr, &host, nullptr, 0, nullptr);
    RZScannerQTModule driver(nullptr, &host, nullptr, 1, nullptr);
  }
  qInstallMessageHandler(previous);
  // Any slot-connection warning from any of the three modes fails the test and prints every
  // warning kept.
  EXPECT_TRUE(g_warnings.filter("connectSlotsByName").isEmpty()) << g_warnings.join("\n").toStdString();
  EXPECT_TRUE(g_warnings.filter("No matching signal").isEmpty()) << g_warnings.join("\n").toStdString();
}

}  // namespace
}  // namespace cfgtest
