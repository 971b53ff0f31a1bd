// The configuration panel against a simulated scanner through the real
// driver: information, the status poll, the maintenance actions, colour
// profiles, the firmware updater, help links.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ModuleUtils.h"
#include "RZScannerQTModule.h"
#include "cfg_fixture.h"
#include "halcore/HALScannerObject.h"
#include "log/Utils.h"
#include "platform/codec.h"
#include "platform/root.h"
#include "platform/sysinfo.h"

namespace cfgtest {
namespace {

// Answers every modal message box, recording "title|text|informative".
class BoxAnswerer {
 public:
  // The timer keeps firing inside the nested event loop that a modal box runs, so a click that
  // opens a box returns once the box has been recorded and closed, and the test never blocks.
  BoxAnswerer() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      // activeModalWidget may be null or a dialog of another kind; qobject_cast then gives null
      // and nothing is recorded.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        // An empty informative text still leaves the trailing bar, as in "Error Occurred|No
        // connection with device|".
        texts << box->windowTitle() + "|" + box->text() + "|" + box->informativeText();
        box->done(QMessageBox::Ok);
      }
    });
    m_timer.start(10);
  }
  // One entry per box, in the order they appeared; tests compare it with an empty list to show no
  // box was raised.
  QStringList texts;

 private:
  // Owned by the answerer, so boxes are answered only while it is in scope; an answerer has to
  // exist before the click that raises a box.
  QTimer m_timer;
};

// Runs pending events in slices of up to 20 ms, so the module's timers and queued signals get a
// chance, until the condition holds or more than `ms` have passed. The condition is tested first,
// so an already true one returns true even with `ms` 0; one that never holds returns false after a
// little over `ms`.
template <typename Condition>
bool WaitFor(Condition condition, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Adds the module under test and a count of its change signals to the scanner bench, whose
// StartScanner, Hal and m_sim the Open step uses.
class ConfigPanelTest : public ScannerBench {
 protected:
  // The module as a host sets it up, with the simulated scanner behind it.
  void Open(const fvsim::DeviceSettings& device = {}) {
    // The scanner has to run before the module is handed Hal(), the driver object of the simulated
    // scanner.
    StartScanner(device);
    m_module = std::make_unique<RZScannerQTModule>();
    QString guid = QString::fromStdWString(kHalClsid0);
    m_module->setGuid(guid);
    m_module->setModule_Instance(Hal());
    // Each moduleSettingsHaveChanged emission adds one; tests compare the total with the number of
    // changes a step should report.
    QObject::connect(m_module.get(), &RZScannerQTModule::moduleSettingsHaveChanged, [this] { ++m_changes; });
  }
  void TearDown() override {
    // The module goes first so it no longer holds the driver when the bench tears down what it
    // started.
    m_module.reset();
    ScannerBench::TearDown();
  }
  template <typename T>
  T* Find(const char* name) {
    T* widget = m_module->findChild<T*>(name);
    // A missing widget is reported by its object name without stopping the test; the null pointer
    // is still returned.
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QString Label(const char* name) { return Find<QLabel>(name)->text(); }
  // A copy of the simulated device's state, read after the step being checked.
  fvsim::DeviceState Device() { return m_sim->Device().State(); }

  std::unique_ptr<RZScannerQTModule> m_module;
  int m_changes = 0;
};

// Counters and times seeded into the simulated device must reach the panel's labels and spin boxes
// unchanged.
TEST_F(ConfigPanelTest, ShowsTheScannersInformation) {
  fvsim::DeviceSettings device;
  device.totalCounter = 6789;
  device.clearRollerScanCount = 12;
  device.rollerScanCount = 345;
  device.sleepTime = 20;
  Open(device);
  EXPECT_EQ(Label("m_lblScnrCfgSerNumVal"), "FV2650SIM01");
  EXPECT_EQ(Label("m_lblScnrCfgFwVersionVal"), "0111");
  EXPECT_EQ(Label("m_lblScnrCfgDrvVersionVal"), "1, 0, 0, 1");
  // Shown as "Unknown" because no data source is registered on the bench.
  EXPECT_EQ(Label("m_lblScnrCfgTwainVersionVal"), "Unknown") << "no TWAIN data source is registered";
  EXPECT_EQ(Label("m_lblScnrCfgAdfCtVal"), "6789");
  EXPECT_EQ(Label("m_lblScnrCfgRollerCleanCtVal"), "12");
  EXPECT_EQ(Label("m_lblScnrCfgRollerReplaceCtVal"), "345");
  // The memory size depends on the machine, so only the unit is checked.
  EXPECT_TRUE(Label("m_lblScnrCfgScannerMemoryVal").endsWith(" MB"));
  EXPECT_EQ(Find<QSpinBox>("m_spnScnrCfgPwrSave")->value(), 20);
  EXPECT_TRUE(Find<QSpinBox>("m_spnScnrCfgPwrOff")->isEnabled());
  // The buttons this model lacks are hidden, not just disabled.
  EXPECT_TRUE(Find<QPushButton>("m_btnUpdateFirmware")->isHidden()) << "this model updates no firmware";
  EXPECT_TRUE(Find<QPushButton>("m_btnScnrCfgSleep")->isHidden());
  EXPECT_TRUE(Find<QPushButton>("m_btnScnrCfgAdfCtReset")->isHidden());
  EXPECT_FALSE(Find<QPushButton>("m_btnScnrCfgLaunchScanMinder")->isEnabled())
      << "ScanMinder is not installed";
}

TEST_F(ConfigPanelTest, StatusPollRefreshesTheCountersOnceItMayPoll) {
  Open();
  // The device changes after the panel has read it, so only a poll can bring the new count to the
  // label.
  m_sim->Device().Edit([](fvsim::DeviceState& s) { s.settings.rollerScanCount = 77; });
  // 1300 ms of waiting gives no refresh because polling starts only after pokeScanner.
  EXPECT_FALSE(WaitFor([&] { return Label("m_lblScnrCfgRollerReplaceCtVal") == "77"; }, 1300))
      << "no polling before pokeScanner";
  // Polling starts here; the next poll reads 77.
  m_module->pokeScanner("Brelt Folvanix 2650");
  EXPECT_TRUE(WaitFor([&] { return Label("m_lblScnrCfgRollerReplaceCtVal") == "77"; }, 2000));
}

TEST_F(ConfigPanelTest, SleepWakeAndCounterResetReachTheDevice) {
  fvsim::DeviceSettings device;
  device.clearRollerScanCount = 12;
  Open(device);
  // Made before the first click, so any error box is answered and recorded rather than blocking.
  BoxAnswerer boxes;
  m_module->pokeScanner("Brelt Folvanix 2650");
  // Sleeping the scanner also stops polling; waking it restarts polling.
  Find<QPushButton>("m_btnScnrCfgSleep")->click();
  EXPECT_FALSE(Device().awake);
  EXPECT_FALSE(m_module->IsPollingOn());
  Find<QPushButton>("m_btnScnrCfgWake")->click();
  EXPECT_TRUE(Device().awake);
  EXPECT_TRUE(m_module->IsPollingOn());

  // The reset reaches the device, sets the label to 0 and reports exactly one change.
  Find<QPushButton>("m_btnScnrCfgRollerCleanCtReset")->click();
  EXPECT_EQ(Device().settings.clearRollerScanCount, 0u);
  EXPECT_EQ(Label("m_lblScnrCfgRollerCleanCtVal"), "0");
  EXPECT_EQ(m_changes, 1) << "one click, one call, one change";
  EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("\n").toStdString();

  // The driver refuses the ADF counter: a box, and no change reported.
  QMetaObject::invokeMethod(m_module.get(), "on_m_btnScnrCfgAdfCtReset_clicked");
  // The call reaches the handler directly although the button is hidden; the refusal gives one box
  // with an empty informative part, and m_changes stays at 1.
  EXPECT_EQ(boxes.texts, QStringList{"Error Occurred|No connection with device|"});
  EXPECT_EQ(m_changes, 1);
}

// A second driver client, made through the class factory, opens the scanner and locks it for this
// process, so the panel's own request finds it taken.
TEST_F(ConfigPanelTest, AnotherClientsLockGivesTheBusyText) {
  Open();
  BoxAnswerer boxes;
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(CreateHALScannerClassObject(0, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  CComPtr<IQRNHAL> other;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IQRNHAL, reinterpret_cast<void**>(&other)), S_OK);
  CComVariant in, out;
  BSTR xml = nullptr;
  ASSERT_EQ(other->Control(QRNHAL_CC_OPEN_SCANNER, nullptr, &xml, &in, &out), S_OK);
  ::SysFreeString(xml);
  LONG status = 0;
  // The lock waits up to 1000 ms and gives its result through `status`.
  ASSERT_EQ(other->LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 1000), S_OK);
  m_module->pokeScanner("Brelt Folvanix 2650");
  Find<QPushButton>("m_btnScnrCfgSleep")->click();
  // The lock gives the busy text rather than the generic connection error.
  EXPECT_EQ(boxes.texts, QStringList{"Error Occurred|The scanner is in use by another application.|"});
  EXPECT_FALSE(m_module->IsPollingOn()) << "Sleep turns polling off whatever the lamp did";
  EXPECT_TRUE(Device().awake);
  // The lock is released before the test ends, so teardown finds the scanner free.
  other->UnlockScanner(&status);
}

TEST_F(ConfigPanelTest, SleepAndPowerOffTimesRoundTrip) {
  Open();
  BoxAnswerer boxes;
  // Setting the value alone sends nothing; the Set button sends it.
  Find<QSpinBox>("m_spnScnrCfgPwrSave")->setValue(30);
  Find<QPushButton>("m_btnScnrCfgTimeoutSet")->click();
  EXPECT_EQ(Device().settings.sleepTime, 30);
  EXPECT_EQ(m_changes, 1);
  EXPECT_TRUE(Find<QPushButton>("m_btnScnrCfgTimeoutSet")->isEnabled());
  // Reset puts the driver's default into the spin box and the device, and reports a second change.
  Find<QPushButton>("m_btnScnrCfgTimeoutReset")->click();
  EXPECT_EQ(Find<QSpinBox>("m_spnScnrCfgPwrSave")->value(), 15) << "the driver's default";
  EXPECT_EQ(Device().settings.sleepTime, 15);
  EXPECT_EQ(m_changes, 2);
  Find<QSpinBox>("m_spnScnrCfgPwrOff")->setValue(50);
  Find<QPushButton>("m_btnScnrCfgOffTimeoutSet")->click();
  // The power-off value is sent and read back from the scanner, not just kept in the control.
  EXPECT_EQ(Find<QSpinBox>("m_spnScnrCfgPwrOff")->value(), 50) << "read back from the scanner";
  EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("\n").toStdString();
}

// The reminders from scripted information: thresholds 0 set none.
TEST_F(ConfigPanelTest, RollerRemindersAtTheirThresholdsOnly) {
  // One scripted info answer per case: counts, warning thresholds, and the reminder title
  // expected.
  struct Case {
    int cleanCount, replaceCount, cleanWarning, replaceWarning;
    const char* title;  // null: no reminder
  } cases[] = {
      {0, 0, 0, 0, nullptr},
      {5, 5, 0, 0, nullptr},
      {10, 399999, 10, 400000, "The rollers need to be cleaned"},
      {0, 400000, 50000, 400000, "The rollers need to be replaced"},
      {49999, 399999, 50000, 400000, nullptr},
  };
  // Each case gets a fresh driver and module, so a reminder from one case cannot show in the next.
  for (const Case& c : cases) {
    ScriptedHal hal;  // outlives the module, which holds a reference
    RZScannerQTModule module;
    hal.answers[QRNHAL_CC_STATUS] = {S_OK, L""};
    // Traced: clean 10 with warning 10 gives the cleaning reminder while replace 399999 stays
    // below 400000; replace 400000 with warning 400000 gives the replace reminder; 49999 and
    // 399999 are each one below their thresholds and give none.
    hal.answers[QRNHAL_CC_INFO] = {
        S_OK, L"<QRNScanner><ClearRollerScanCount>" + std::to_wstring(c.cleanCount) +
                  L"</ClearRollerScanCount><RollerScanCount>" + std::to_wstring(c.replaceCount) +
                  L"</RollerScanCount><ClearRollerScanWarning>" + std::to_wstring(c.cleanWarning) +
                  L"</ClearRollerScanWarning><RollerScanWarning>" + std::to_wstring(c.replaceWarning) +
                  L"</RollerScanWarning></QRNScanner>"};
    module.setModule_Instance(&hal);
    module.pokeScanner("Brelt Folvanix 2650");
    // The status timer's slot is called twice directly instead of waiting for the timer to fire.
    for (int tick = 0; tick < 2; ++tick) QMetaObject::invokeMethod(&module, "slotTimerElapsed");
    QStringList shown;
    // Reminders are found among the top-level windows by object name and closed, so none is left
    // open for the next case.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "m_msgRollerReminder" && w->isVisible()) {
        shown << w->windowTitle();
        w->close();
      }
    QApplication::processEvents();
    EXPECT_EQ(shown, c.title ? QStringList{c.title} : QStringList{}) << c.replaceCount;
    // The module stops using the scripted driver before the loop body ends and the driver goes
    // away.
    module.setModule_Instance(nullptr);
  }
}

TEST_F(ConfigPanelTest, ColourProfilesFromTheModelFolder) {
  Open();
  // COLOR_QA in the device key names the selected profile file.
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"COLOR_QA", L"MonitorColorQA.xml");
  const std::string folder = fvp::NativePath(m_module->ModelDataDir());
  // Four files go into the model folder; the text file does not show up in the list.
  for (const char* name : {"MonitorColorQA.xml", "PrinterColorQA.xml", "ColorQA.xml", "notes.txt"})
    std::ofstream(folder + "/" + name) << "<ColorQA/>";
  m_module->notifyChanged();
  auto* list = Find<QComboBox>("m_cbxScnrCfgColorCorrection");
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  // Sorted because only the set of names is checked, not their order.
  items.sort();
  EXPECT_EQ(items, QStringList({"Default", "Monitor", "Printer"}));
  EXPECT_EQ(list->currentText(), "Monitor");
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"COLOR_QA", L"ScannerColorQA.xml");
  m_module->notifyChanged();
  EXPECT_EQ(list->count(), 3);
  // The list keeps its three entries but selects none.
  EXPECT_EQ(list->currentIndex(), -1) << "a profile not in the folder selects none";
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"COLOR_QA", L"MonitorColorQA.xml");
  m_module->notifyChanged();
  int capability = 0;
  QObject::connect(m_module.get(), &RZScannerQTModule::moduleSettingsHaveChangedCapability,
                   [&](QObject*, int value) { capability = value; });
  // A stored value with a folder in front: choosing Printer writes the new file name back under
  // the same folder, as the last check reads.
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"COLOR_QA", L"C:\\Profiles\\MonitorColorQA.xml");
  list->setCurrentIndex(list->findText("Printer"));
  // The number the capability signal carries is checked as is.
  EXPECT_EQ(capability, 32902);
  QString guid = QString::fromStdWString(kHalClsid0);
  m_module->setGuid(guid);
  EXPECT_EQ(m_module->ReadDeviceKeyString(L"COLOR_QA"), L"C:\\Profiles\\PrinterColorQA.xml");
}

// The stand-ins' files, named from the test's own root.
std::string StandinFile(const fvtest::TempRoot& root, const char* name) {
  return root.Path() + "/standins/" + name;
}

// The maintenance stand-in under `program` in `folder`; its script says
// how it behaves.
void InstallStandin(const std::wstring& folder, const char* program, const fvtest::TempRoot& root,
                    const std::string& script) {
  // The folder is turned into a native path and the program name appended to it directly.
  const std::string target = fvp::NativePath(folder) + program;
  fvp::MakeDirs(fvp::NativePath(folder));
  // The test's own helper binary is linked under the program's name: a hard link first, a symbolic
  // link when that fails.
  ASSERT_TRUE(::link((fvtest::BinDir() + "/" + program).c_str(), target.c_str()) == 0 ||
              ::symlink((fvtest::BinDir() + "/" + program).c_str(), target.c_str()) == 0)
      << target;
  std::filesystem::create_directories(root.Path() + "/standins");
  std::ofstream(StandinFile(root, (std::string(program) + ".conf").c_str())) << script;
}

// An unreadable or missing file gives an empty list.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ConfigPanelTest, FirmwareUpdaterRunsOnceWhilePollingWaits) {
  ScriptedHal hal;  // outlives the module, which holds a reference
  RZScannerQTModule module;
  hal.answers[QRNHAL_CC_STATUS] = {S_OK, L""};
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"HAL_CLSID", kHalClsid0);
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"FIRMWARE_UPDATER", L"QRNFWUpd.exe");
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"SymbolicName", L"\\\\?\\usb#vid_2f3a&pid_0502#SIM#{x}");
  std::wstring commonFiles;
  ASSERT_TRUE(GetMakerCommonFilesDir(commonFiles));
  InstallStandin(commonFiles, "QRNFWUpd", m_root, "seconds=2\nexit=0\n");
  ASSERT_FALSE(HasFatalFailure());
  QString guid = QString::fromStdWString(kHalClsid0);
  module.setGuid(guid);
  module.setModule_Instance(&hal);
  module.pokeScanner("Brelt Folvanix 2650");

  // A second click during the run, and the status timer's ticks.
  QTimer::singleShot(300, &module,
                     [&] { QMetaObject::invokeMethod(&module, "on_m_btnUpdateFirmware_clicked"); });
  // The status call count before the run; the click queued for 300 ms lands while the updater
  // still runs.
  const int before = hal.calls[QRNHAL_CC_STATUS];
  QElapsedTimer timer;
  timer.start();
  // The click returns only after the updater ends: 1900 ms is a little under its two seconds.
  QMetaObject::invokeMethod(&module, "on_m_btnUpdateFirmware_clicked");
  EXPECT_GE(timer.elapsed(), 1900) << "until the updater has ended";
  EXPECT_EQ(hal.calls[QRNHAL_CC_STATUS], before) << "no status poll while the updater runs";
  // One line in the log means the second click started no second updater; the line is the
  // SymbolicName set above.
  EXPECT_EQ(Lines(StandinFile(m_root, "QRNFWUpd.log")),
            std::vector<std::string>{"\\\\?\\usb#vid_2f3a&pid_0502#SIM#{x}"})
      << "one updater only, with the device path";
  EXPECT_FALSE(module.findChild<QPushButton*>("m_btnUpdateFirmware")->isEnabled()) << "done: stays disabled";
  EXPECT_FALSE(RZScannerQTModule::IsFirmwareUpdateRunning());

  // A failed update leaves the button for another try.
  std::ofstream(StandinFile(m_root, "QRNFWUpd.conf")) << "exit=3\n";
  // Exit code 3 counts as a failure; the log gains a second line and the button is enabled again.
  QMetaObject::invokeMethod(&module, "on_m_btnUpdateFirmware_clicked");
  EXPECT_EQ(Lines(StandinFile(m_root, "QRNFWUpd.log")).size(), 2u);
  EXPECT_TRUE(module.findChild<QPushButton*>("m_btnUpdateFirmware")->isEnabled()) << "failed: enabled again";
  module.setModule_Instance(nullptr);
}

TEST_F(ConfigPanelTest, ScanMinderStartsWithoutAWait) {
  Open();
  std::wstring folder;
  ASSERT_TRUE(GetMakerProgramFilesX86Dir(L"ScanMinder", folder));
  InstallStandin(folder, "ScanMinder", m_root, "seconds=2\n");
  ASSERT_FALSE(HasFatalFailure());
  // The panel is told of the change and rereads the scanner information so the launch button can
  // see the installed program.
  m_module->notifyChanged();
  m_module->GetScannerInfo(true);
  auto* launch = Find<QPushButton>("m_btnScnrCfgLaunchScanMinder");
  ASSERT_TRUE(launch->isEnabled()) << "installed";
  QElapsedTimer timer;
  timer.start();
  launch->click();
  EXPECT_LT(timer.elapsed(), 1500) << "the panel does not wait for it";
  EXPECT_TRUE(WaitFor([&] { return Lines(StandinFile(m_root, "ScanMinder.log")).size() == 1; }, 5000))
      << "it ran, with no arguments";
}

// The module under another identity: the administrator tests answer as
// the case says.
class IdentityModule : public RZScannerQTModule {
 public:
  // Fixes the two administrator answers for a case instead of asking the system.
  IdentityModule(bool elevated, bool inGroup) : m_elevated(elevated), m_inGroup(inGroup) {}
  BOOL IsUserElevatedAdmin() override { return m_elevated; }
  BOOL IsUserInAdminGroup() override { return m_inGroup; }

 private:
  bool m_elevated, m_inGroup;
};

// Scanner information XML with `firmwareRow` placed after the serial number, so each case chooses
// how the firmware row looks.
std::wstring ScannerInfo(const wchar_t* firmwareRow) {
  return std::wstring(L"<QRNScanner><SerialNumber>S1</SerialNumber>") + firmwareRow +
         L"<FirmwareVersion>0111</FirmwareVersion><PowerSaveTimeout>15</PowerSaveTimeout>"
         L"<ClearRollerScanCount>1</ClearRollerScanCount><RollerScanCount>2</RollerScanCount>"
         L"<ADFCount>3</ADFCount></QRNScanner>";
}

TEST_F(ConfigPanelTest, TheFirmwareRowAndTheAdministratorRulesFollowTheUser) {
  const QString panel =
      "This option can only be changed when the scanner properties windows are opened from "
      "the Windows Control Panel.";
  const QString counter = "You need administrative privileges to reset this counter";
  const QString firmware = "You need administrative privileges to update scanner firmware";
  struct Case {
    const char* who;
    bool elevated, inGroup;
    bool updateEnabled;
    QString updateTip, resetTip, warningTip, colourTip;
  };
  // An elevated administrator gets the normal tips; an administrator without elevation gets the
  // control-panel text on every control; a plain user gets the privilege texts. An empty colour
  // tip means the colour tip is not checked.
  const Case cases[] = {
      {"elevated administrator", true, true, true,
       "If the scanner's firmware version is out of date, click this button to update the scanner",
       "Reset the scan count back to 0 after the rollers have been cleaned",
       "Display a notification when it is time to clean or replace the rollers", ""},
      {"administrator, not elevated", false, true, false, panel, panel, panel, panel},
      {"plain user", false, false, false, firmware, counter,
       "You need administrative privileges to adjust this value", ""},
  };
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"HAL_CLSID", kHalClsid0);
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"FriendlyName", L"Brelt Folvanix 2650");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    ScriptedHal hal;  // outlives the module, which holds a reference
    // The package's 0112 differs from the scanner's 0111, so only a user allowed to act gets an
    // enabled update button.
    hal.answers[QRNHAL_CC_INFO] = {S_OK,
                                   ScannerInfo(L"<CanUpdateFirmware>1</CanUpdateFirmware>"
                                               L"<DefaultFirmwareVersion>0112</DefaultFirmwareVersion>")};
    IdentityModule module(c.elevated, c.inGroup);
    QString guid = QString::fromStdWString(kHalClsid0);
    module.setGuid(guid);
    module.setModule_Instance(&hal);
    ASSERT_TRUE(module.GetScannerInfo(true));
    auto* update = module.findChild<QPushButton*>("m_btnUpdateFirmware");
    auto* ask = module.findChild<QCheckBox*>("m_chkFW");
    ASSERT_TRUE(update && ask);
    EXPECT_FALSE(update->isHidden());
    EXPECT_FALSE(ask->isHidden());
    EXPECT_TRUE(ask->isChecked()) << "nobody said not to ask";
    EXPECT_EQ(update->isEnabled(), c.updateEnabled) << "0112 is not 0111";
    EXPECT_EQ(update->toolTip(), c.updateTip);
    // Only an elevated user can change the question box, whatever the group.
    EXPECT_EQ(ask->isEnabled(), c.elevated);
    auto* clean = module.findChild<QPushButton*>("m_btnScnrCfgRollerCleanCtReset");
    auto* warning = module.findChild<QCheckBox*>("m_chkScnrCfgWarning");
    auto* colour = module.findChild<QComboBox*>("m_cbxScnrCfgColorCorrection");
    auto* colourLabel = module.findChild<QLabel*>("m_lblScnrCfgColorCorrection");
    for (QWidget* w : std::initializer_list<QWidget*>{clean, warning, colour, colourLabel})
      EXPECT_EQ(w->isEnabled(), c.elevated) << w->objectName().toStdString();
    EXPECT_EQ(clean->toolTip(), c.resetTip);
    EXPECT_EQ(warning->toolTip(), c.warningTip);
    if (!c.colourTip.isEmpty()) {
      EXPECT_EQ(colour->toolTip(), c.colourTip);
    }
    if (c.inGroup && !c.elevated) {
      EXPECT_EQ(ask->toolTip(), panel);
    }

    // The same version as the package's: nothing to update, even for the
    // administrator; a row the scanner no longer reports stays as it was.
    hal.answers[QRNHAL_CC_INFO].xml = ScannerInfo(
        L"<CanUpdateFirmware>1</CanUpdateFirmware><DefaultFirmwareVersion>0111</DefaultFirmwareVersion>");
    // Disabled by hand so the next read, with matching versions, has to leave it disabled rather
    // than enable it again.
    update->setEnabled(false);
    module.GetScannerInfo(true);
    EXPECT_FALSE(update->isEnabled());
    // Without a CanUpdateFirmware row, the button keeps the visibility the last read gave it.
    hal.answers[QRNHAL_CC_INFO].xml = ScannerInfo(L"");
    module.GetScannerInfo(true);
    EXPECT_FALSE(update->isHidden());
    // CanUpdateFirmware 0 hides both the button and the question box.
    hal.answers[QRNHAL_CC_INFO].xml = ScannerInfo(L"<CanUpdateFirmware>0</CanUpdateFirmware>");
    module.GetScannerInfo(true);
    EXPECT_TRUE(update->isHidden());
    EXPECT_TRUE(ask->isHidden());
    module.setModule_Instance(nullptr);
  }
}

// NotAsking of the scanner's model, as the firmware updater reads it; -1
// when there is none.
long long StoredNotAsking() {
  // Gives -1 when the key cannot be opened or the value is absent or not a DWORD, otherwise the
  // stored number, such as 2 after the box is cleared.
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Quendrale\\FWUpdater\\Brelt Folvanix 2650", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
    return -1;
  DWORD value = 0, size = sizeof value, type = 0;
  const LSTATUS status =
      ::RegQueryValueExW(key, L"NotAsking", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  ::RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_DWORD ? value : -1;
}

// A property page of an elevated administrator.
class AdministratorPage : public RZScannerQTModule {
 public:
  // The host widget, user data and callback go to the base; the callback is later called with that
  // user data.
  AdministratorPage(QWidget* host, void* userData, PageChangedCallback callback)
      : RZScannerQTModule(nullptr, host, userData, 0, callback) {}
  BOOL IsUserElevatedAdmin() override { return TRUE; }
  BOOL IsUserInAdminGroup() override { return TRUE; }
};

TEST_F(ConfigPanelTest, TheFirmwareQuestionIsStoredForTheModel) {
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"HAL_CLSID", kHalClsid0);
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"FriendlyName", L"Brelt Folvanix 2650 #2");
  // Declared before both modules so it outlives them.
  ScriptedHal hal;  // outlives the modules, which hold a reference
  hal.answers[QRNHAL_CC_INFO] = {S_OK, ScannerInfo(L"<CanUpdateFirmware>1</CanUpdateFirmware>")};
  QString guid = QString::fromStdWString(kHalClsid0);
  {
    // Plug-in mode: at once, as the reminder option.
    IdentityModule module(true, true);
    module.setGuid(guid);
    module.setModule_Instance(&hal);
    auto* ask = module.findChild<QCheckBox*>("m_chkFW");
    ASSERT_TRUE(ask->isChecked());
    EXPECT_EQ(StoredNotAsking(), -1) << "showing the box stores nothing";
    // In plug-in mode, clearing the box stores 2 at once and checking it stores 0.
    ask->setChecked(false);
    EXPECT_EQ(StoredNotAsking(), 2);
    module.GetScannerInfo(true);
    EXPECT_FALSE(ask->isChecked()) << "read back";
    ask->setChecked(true);
    EXPECT_EQ(StoredNotAsking(), 0);
    module.setModule_Instance(nullptr);
  }
  // A property page: on Apply, and only when the box was changed.
  QWidget host;
  int pageChanges = 0;
  // The callback takes the user data as a pointer to the int it counts up.
  auto changed = [](void* count, int) { ++*static_cast<int*>(count); };
  {
    // A value the updater stored earlier, which must survive an Apply that does not touch the
    // question box.
    SetDword(HKEY_CURRENT_USER, L"Software\\Quendrale\\FWUpdater\\Brelt Folvanix 2650", L"NotAsking", 1);
    AdministratorPage page(&host, &pageChanges, changed);
    page.setGuid(guid);
    page.setModule_Instance(&hal);
    // Only the reminder option changes here, so Apply leaves NotAsking at 1.
    page.findChild<QCheckBox*>("m_chkScnrCfgWarning")->click();
    EXPECT_EQ(page.ApplyChanges(), 1);
    EXPECT_EQ(StoredNotAsking(), 1) << "the updater's own value stays";
    // On a property page the question box only marks the page changed; NotAsking is written by the
    // next Apply.
    page.findChild<QCheckBox*>("m_chkFW")->click();
    EXPECT_EQ(StoredNotAsking(), 1) << "not before Apply";
    EXPECT_GT(pageChanges, 0);
    EXPECT_EQ(page.ApplyChanges(), 1);
    EXPECT_EQ(StoredNotAsking(), 2);
    page.setModule_Instance(nullptr);
  }
}

TEST_F(ConfigPanelTest, HelpLinksAskTheHostForATopic) {
  RZScannerQTModule module;
  QStringList topics;
  QObject::connect(&module, &RZScannerQTModule::invokeGlobalHelpTopic,
                   [&](QString& topic, QString& subtopic) { topics << topic + "#" + subtopic; });
  // Only the two known link names produce a topic; "elsewhere" adds nothing, so the list has two
  // entries.
  QMetaObject::invokeMethod(&module, "slotOnLinkActivated", Q_ARG(QString, "panel_doc_scnr_help"));
  QMetaObject::invokeMethod(&module, "slotOnLinkActivated", Q_ARG(QString, "panel_impr_scnr_help"));
  QMetaObject::invokeMethod(&module, "slotOnLinkActivated", Q_ARG(QString, "elsewhere"));
  EXPECT_EQ(topics,
            QStringList({"Scanner_Help_CSH.htm#docset_scanner_panel", "Scanner_Help_CSH.htm#imprinter"}));
}

TEST_F(ConfigPanelTest, MaintenanceReminderOptionIsStoredInTheOptionsFile) {
  Open();
  auto* box = Find<QCheckBox>("m_chkScnrCfgWarning");
  EXPECT_TRUE(box->isChecked()) << "default 1";
  box->setChecked(false);
  // Clearing the box writes 0 to the options file at once and reports one change.
  EXPECT_EQ(m_module->ReadIniInt(L"MaintenanceWarning", 1, L"TWAIN"), 0);
  EXPECT_EQ(m_changes, 1);
  // 2 is written straight to the file; after notifyChanged the box is cleared because only 1
  // counts as on.
  m_module->WriteIniInt(L"MaintenanceWarning", 2, L"TWAIN");
  m_module->notifyChanged();
  EXPECT_FALSE(box->isChecked()) << "only 1 shows reminders";
}

}  // namespace
}  // namespace cfgtest
