// The driver options page (property page 1) in process: HWProps.ini read
// into the page and written back, the preset folder, the WIA 1.0 question,
// the Auto transfer row and the administrator rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "RZScannerQTModule.h"
#include "cfg_fixture.h"
#include "platform/sysinfo.h"
#include "ui_DriversConfig.h"

namespace cfgtest {
namespace {

namespace fs = std::filesystem;

// Supported settings with the media sensor the Auto transfer row needs.
const std::wstring kWithMediaSensor =
    L"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\"><Sensors><List>"
    L"<Item Name=\"Sensor\" ID=\"PaperPresentADF\" Type=\"Media\"/></List></Sensors></Item></List>"
    L"</DocumentSources></Scanner>";

// A preset as the TWAIN interface keeps it: one stream of an image source.
constexpr char kPreset[] =
    "<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\"><ImageSources><List>"
    "<Item Name=\"ImageSource\" ID=\"Front\"><Streams><List><Item Name=\"Stream\" ID=\"Color\"/></List>"
    "</Streams></Item></List></ImageSources></Item></List></DocumentSources></Scanner>";

// Answers every message box shown while it lives with `answer` and keeps
// what they said.
class BoxAnswerer {
 public:
  // Each 5 ms tick looks for a modal message box and answers it. A box shown with exec() runs its
  // own event loop, and that loop keeps firing this timer. So a question raised inside setChecked
  // or ApplyChanges is answered, and the call returns to the test.
  explicit BoxAnswerer(QMessageBox::StandardButton answer) : m_answer(answer) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      // The active modal widget may be another kind of window or none at all. qobject_cast then
      // gives null and the tick does nothing.
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      texts << box->windowTitle() + ": " + box->text();
      // When the box has no button of the wanted kind, it is rejected instead, so an unexpected
      // box cannot block the test forever.
      box->button(m_answer) ? box->button(m_answer)->click() : box->reject();
    });
    m_timer.start(5);
  }
  // One entry per box answered, in the order shown, as "title: text"; the tests compare whole
  // lists against it.
  QStringList texts;

 private:
  QMessageBox::StandardButton m_answer;
  QTimer m_timer;
};

// Each test starts with device key 0000 holding HAL_CLSID kHalClsid0 and a scripted HAL that
// reports a media sensor. It also gets the model directory where HWProps.ini is written and read.
class DriverOptionsTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body runs, so no test runs without the device
    // key.
    ASSERT_EQ(fvinstall::InstallDeviceKey({}), 0u);
    SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"HAL_CLSID", kHalClsid0);
    // The default answer carries a media sensor, so the Auto transfer row starts shown and
    // enabled; AutoTransferNeedsAMediaSensorThatAllowsIt overrides it per case.
    m_hal.answers[QRNHAL_CC_GET_SUPPORTED] = {S_OK, kWithMediaSensor};
    // WriteIni and IniValue use this directory, so it has to be the one the page derives from the
    // device key for the same model.
    m_modelDir = fs::path(m_root.Path()) / "Program Files (x86)" / "Quendrale" / "FV2650";
    fs::create_directories(m_modelDir);
  }

  // A page as the page manager makes it: guid, HAL, then its settings.
  std::unique_ptr<RZScannerQTModule> MakePage(IQRNHAL* hal) {
    // Page index 1 and the Changed callback with this fixture as its context. The guid comes first
    // so InitControls can find the device key and the preset folder;
    // WithoutADeviceKeyThereIsNoPresetFolder leaves it out on purpose.
    auto page = std::make_unique<RZScannerQTModule>(nullptr, &m_host, this, 1, &Changed);
    QString guid = QString::fromStdWString(kHalClsid0);
    page->setGuid(guid);
    page->setModule_Instance(hal);
    page->InitControls();
    return page;
  }
  std::unique_ptr<RZScannerQTModule> MakePage() { return MakePage(&m_hal); }

  // The per-user preset folder: under the root's Users/<login name>/AppData/Local, then the
  // application name, then the vendor, TWAIN and model subfolders.
  fs::path PresetDir() const {
    return fs::path(m_root.Path()) / "Users" / SystemUser() / "AppData" / "Local" /
           QCoreApplication::applicationName().toStdString() / "Quendrale" / "TWAIN" / "FV2650";
  }
  // GetUserNameW takes its size in characters; the name is turned into UTF-8 through QString to
  // build paths.
  static std::string SystemUser() {
    wchar_t name[257] = {};
    DWORD size = 257;
    ::GetUserNameW(name, &size);
    return QString::fromWCharArray(name).toStdString();
  }
  void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary mode, so the "\r\n" endings reach the file as given and the page reads CRLF lines.
    std::ofstream(path, std::ios::binary) << text;
  }
  // Every file starts with a [TWAIN] section header, and each key line passed in must end in
  // "\r\n". An empty argument still creates a file, holding only the header.
  void WriteIni(const std::string& lines) { WriteFile(m_modelDir / "HWProps.ini", "[TWAIN]\r\n" + lines); }
  std::string IniValue(const char* key) {
    std::ifstream in(m_modelDir / "HWProps.ini");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // rfind at position 0 is a prefix test. The appended '=' stops a key from matching a longer
      // key that starts with the same letters.
      if (line.rfind(std::string(key) + "=", 0) == 0) return line.substr(std::strlen(key) + 1);
    }
    return "<none>";
  }
  // Entries 0 and 1 are the two fixed entries, so only preset names from index 2 on are collected.
  // Sorting makes the result independent of the directory's listing order.
  QStringList Presets(RZScannerQTModule& page) {
    QStringList names;
    QComboBox* combo = page.DriversForm()->m_cbxDriversProfile;
    for (int i = 2; i < combo->count(); ++i) names << combo->itemText(i);
    names.sort();
    return names;
  }
  // The page's change callback: every report must carry 1, and m_changes counts them.
  static void Changed(void* self, int changed) {
    EXPECT_EQ(changed, 1);
    ++static_cast<DriverOptionsTest*>(self)->m_changes;
  }

  QWidget m_host;
  ScriptedHal m_hal;
  fs::path m_modelDir;
  int m_changes = 0;
};

TEST_F(DriverOptionsTest, TheOptionsFileRoundTrips) {
  WriteIni(
      "EMULATE_WIA_1_0=1\r\nDEFAULT_WIA_UI=0\r\nTWAIN_AutoXfer=2\r\nTWAIN_AutoClose=1\r\nTWAIN_ForceUILess="
      "0\r\n"
      "TWAIN_ProfileOverrides=1\r\nTWAIN_EndUserCompression=0\r\nTWAIN_RememberCompression=1\r\n"
      "TWAIN_FailOpenNotPresent=1\r\nTWAIN_Seq_Unsupport=0\r\nDriversSettingsLock=1\r\nDriversProfile=_\r\n"
      "MaintenanceWarning=0\r\n");
  auto page = MakePage();
  Ui::DriversConfig& ui = *page->DriversForm();
  EXPECT_TRUE(ui.m_chkDriversWIA1->isChecked());
  // A stored 2 loads as checked and is saved back as 1, as the expected table below shows.
  EXPECT_TRUE(ui.m_chkDriversTWAINAutoXfer->isChecked()) << "2 checks the box as 1 does";
  EXPECT_TRUE(ui.m_chkDriversTWAINAutoXfer->isEnabled());
  EXPECT_TRUE(ui.m_chkDriversTWAINAutoClose->isChecked());
  EXPECT_FALSE(ui.m_chkDriversTWAINForceUILess->isChecked());
  EXPECT_TRUE(ui.m_chkDriversLock->isChecked());
  EXPECT_TRUE(ui.m_chkDriversTWAINFailOpenNotPresent->isChecked());
  // The box is loaded and written back as 1 even though the page never shows it.
  EXPECT_FALSE(ui.m_chkDriversTWAINFailOpenNotPresent->isVisibleTo(page.get())) << "never offered";
  EXPECT_EQ(ui.m_cbxDriversProfile->currentText(), "Default settings");
  EXPECT_TRUE(page->IsModified()) << "a loaded page has reported itself modified";
  EXPECT_GT(m_changes, 0);

  ui.m_chkDriversTWAINForceUILess->setChecked(true);
  ui.m_chkDriversLock->setChecked(false);
  // Index 1 is "Last used settings", which is saved as "@Last@used@".
  ui.m_cbxDriversProfile->setCurrentIndex(1);
  EXPECT_EQ(page->ApplyChanges(), 1);
  // MaintenanceWarning is not a key of this page, yet it survives the rewrite with its value.
  const std::pair<const char*, const char*> expected[] = {
      {"EMULATE_WIA_1_0", "1"},          {"DEFAULT_WIA_UI", "0"},
      {"TWAIN_AutoXfer", "1"},           {"TWAIN_AutoClose", "1"},
      {"TWAIN_ForceUILess", "1"},        {"TWAIN_ProfileOverrides", "1"},
      {"TWAIN_EndUserCompression", "0"}, {"TWAIN_RememberCompression", "1"},
      {"TWAIN_FailOpenNotPresent", "1"}, {"TWAIN_Seq_Unsupport", "0"},
      {"DriversSettingsLock", "0"},      {"DriversProfile", "@Last@used@"},
      {"MaintenanceWarning", "0"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(IniValue(key), value) << key;
}

// Without HWProps.ini every box starts unchecked, and the profile list holds only its two fixed
// entries, since there are no presets either.
TEST_F(DriverOptionsTest, WithoutAFileEveryKeyHasItsDefault) {
  auto page = MakePage();
  Ui::DriversConfig& ui = *page->DriversForm();
  for (QCheckBox* box : page->findChildren<QCheckBox*>())
    EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
  EXPECT_EQ(ui.m_cbxDriversProfile->currentText(), "Last used settings");
  EXPECT_EQ(ui.m_cbxDriversProfile->count(), 2);
  page->ApplyChanges();
  EXPECT_EQ(IniValue("TWAIN_AutoXfer"), "0");
  EXPECT_EQ(IniValue("DriversProfile"), "@Last@used@");
  EXPECT_EQ(IniValue("MaintenanceWarning"), "<none>") << "not a key of this page";
  // A new file has its keys in the order they were saved.
  std::ifstream in(m_modelDir / "HWProps.ini");
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);)
    if (const size_t equals = line.find('='); equals != std::string::npos) keys.push_back(line.substr(0, equals));
  EXPECT_EQ(keys, (std::vector<std::string>{"EMULATE_WIA_1_0", "DEFAULT_WIA_UI", "TWAIN_AutoXfer",
                                            "TWAIN_AutoClose", "TWAIN_ForceUILess", "TWAIN_ProfileOverrides",
                                            "TWAIN_EndUserCompression", "TWAIN_RememberCompression",
                                            "TWAIN_FailOpenNotPresent", "DriversSettingsLock",
                                            "TWAIN_Seq_Unsupport", "DriversProfile"}));
}

// Of the thirteen files written, six are listed: NoDot and Scan.v2 with only the last extension
// cut, and both Twice files. lastused is listed but LastUsed is not. A preset without a stream,
// broken XML, a DOCTYPE, a name holding a line break, a file padded past 5 MiB and a symbolic link
// are all left out.
TEST_F(DriverOptionsTest, PresetsAreTheQualifyingFilesOfTheUsersFolder) {
  const fs::path dir = PresetDir();
  WriteFile(dir / "Office.xml", kPreset);
  WriteFile(dir / "NoDot", kPreset);
  WriteFile(dir / "Scan.v2.xml", kPreset);
  WriteFile(dir / "Twice.xml", kPreset);
  WriteFile(dir / "Twice.bak", kPreset);
  WriteFile(dir / "LastUsed.xml", kPreset);
  WriteFile(dir / "lastused.xml", kPreset);
  WriteFile(dir / "NotAPreset.xml", "<Scanner><DocumentSources/></Scanner>");
  WriteFile(dir / "Broken.xml", "<Scanner>");
  WriteFile(dir / "Doctype.xml", std::string("<!DOCTYPE Scanner [<!ENTITY e \"x\">]>") + kPreset);
  WriteFile(dir / "Line\nBreak.xml", kPreset);
  WriteFile(dir / "Huge.xml", std::string(kPreset) + std::string(5 * 1024 * 1024, ' '));
  fs::create_symlink(dir / "Office.xml", dir / "Linked.xml");
  // The stored name matches two entries, from Twice.xml and Twice.bak.
  WriteIni("DriversProfile=Twice\r\n");

  auto page = MakePage();
  EXPECT_EQ(Presets(*page), (QStringList{"NoDot", "Office", "Scan.v2", "Twice", "Twice", "lastused"}));
  QComboBox* combo = page->DriversForm()->m_cbxDriversProfile;
  EXPECT_EQ(combo->currentText(), "Twice");
  // Finds the highest index showing "Twice", to check which of the two duplicates was selected.
  int lastTwice = -1;
  for (int i = 0; i < combo->count(); ++i)
    if (combo->itemText(i) == "Twice") lastTwice = i;
  EXPECT_EQ(combo->currentIndex(), lastTwice) << "the last match wins";
}

// Each row gives the stored DriversProfile, the entry shown and what ApplyChanges writes back. An
// empty, unknown or differently cased name falls back to "Last used settings". "_" stands for
// "Default settings".
TEST_F(DriverOptionsTest, TheStoredPresetSelectsItsEntry) {
  WriteFile(PresetDir() / "Office.xml", kPreset);
  WriteFile(PresetDir() / "Default settings.xml", kPreset);
  struct Case {
    const char* stored;  // nullptr: no key
    const char* shown;
    const char* saved;
  };
  const Case cases[] = {
      {nullptr, "Last used settings", "@Last@used@"},
      {"", "Last used settings", "@Last@used@"},
      {"_", "Default settings", "_"},
      {"@Last@used@", "Last used settings", "@Last@used@"},
      {"Office", "Office", "Office"},
      {"office", "Last used settings", "@Last@used@"},
      {"Gone", "Last used settings", "@Last@used@"},
  };
  for (const Case& c : cases) {
    // A case without a key still writes a file, holding only the header.
    WriteIni(c.stored ? std::string("DriversProfile=") + c.stored + "\r\n" : "");
    auto page = MakePage();
    EXPECT_EQ(page->DriversForm()->m_cbxDriversProfile->currentText(), c.shown)
        << (c.stored ? c.stored : "none");
    page->ApplyChanges();
    EXPECT_EQ(IniValue("DriversProfile"), c.saved) << (c.stored ? c.stored : "none");
  }
  // A preset named like the first fixed entry is stored as that entry.
  WriteIni("");
  auto page = MakePage();
  QComboBox* combo = page->DriversForm()->m_cbxDriversProfile;
  for (int i = 2; i < combo->count(); ++i)
    if (combo->itemText(i) == "Default settings") combo->setCurrentIndex(i);
  // Makes sure the loop above found the preset, so the saved value comes from a preset entry and
  // not from the fixed one.
  ASSERT_GE(combo->currentIndex(), 2);
  page->ApplyChanges();
  EXPECT_EQ(IniValue("DriversProfile"), "_");
}

TEST_F(DriverOptionsTest, WithoutADeviceKeyThereIsNoPresetFolder) {
  // The page is built without setGuid, so no device key is found.
  auto page = std::make_unique<RZScannerQTModule>(nullptr, &m_host, this, 1, &Changed);
  page->setModule_Instance(&m_hal);
  page->InitControls();
  EXPECT_EQ(page->PresetFolder(), "");
  EXPECT_EQ(page->DriversForm()->m_cbxDriversProfile->count(), 2);
  // Loading the page must not create the per-user vendor folder when there is no preset folder to
  // use.
  EXPECT_FALSE(fs::exists(fs::path(m_root.Path()) / "Users" / SystemUser() / "AppData" / "Local" /
                          QCoreApplication::applicationName().toStdString() / "Quendrale"));
}

TEST_F(DriverOptionsTest, TheWIAEmulationAsksBeforeItChanges) {
  auto page = MakePage();
  QCheckBox* box = page->DriversForm()->m_chkDriversWIA1;
  // Loading already reports changes, so later counts are measured from this baseline.
  const int loadChanges = m_changes;
  {
    BoxAnswerer no(QMessageBox::No);
    // The question is raised inside setChecked and answered while the box is modal; on No the box
    // is unchecked again.
    box->setChecked(true);
    EXPECT_EQ(no.texts,
              QStringList{"Attention!: This will change WIA driver behaviour. Do you want to continue?"});
    EXPECT_FALSE(box->isChecked()) << "No puts it back";
    EXPECT_EQ(m_changes, loadChanges) << "and reports nothing";
  }
  {
    BoxAnswerer yes(QMessageBox::Yes);
    box->setChecked(true);
    EXPECT_EQ(yes.texts.size(), 1);
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(m_changes, loadChanges + 1);
    // Unchecking returns to the stored value (no file, so unchecked), and that asks nothing; the
    // count stays at one question.
    box->setChecked(false);
    EXPECT_EQ(yes.texts.size(), 1) << "back to the stored value: no question";
    box->setChecked(true);
  }
  // Every save that changes the stored emulation asks for a power cycle.
  BoxAnswerer ok(QMessageBox::Ok);
  // Both saves show the power-cycle notice, and the file ends with the emulation set.
  page->ApplyChanges();
  page->ApplyChanges();
  EXPECT_EQ(ok.texts, (QStringList{"Attention!: Power cycle the scanner and click OK.",
                                   "Attention!: Power cycle the scanner and click OK."}));
  EXPECT_EQ(IniValue("EMULATE_WIA_1_0"), "1");
}

TEST_F(DriverOptionsTest, BeforeWindowsSixThereIsNoWIAEmulation) {
  // The system reports major version 5, which the test name calls before Windows six.
  ASSERT_TRUE(fvp::SetSystemSetting("MajorVersion", "5"));
  WriteIni("EMULATE_WIA_1_0=1\r\n");
  auto page = MakePage();
  // A stored 1 is hidden, saved as 0, and raises no notice.
  EXPECT_FALSE(page->DriversForm()->m_chkDriversWIA1->isVisibleTo(page.get()));
  BoxAnswerer ok(QMessageBox::Ok);
  page->ApplyChanges();
  EXPECT_EQ(IniValue("EMULATE_WIA_1_0"), "0");
  EXPECT_TRUE(ok.texts.isEmpty()) << "no power-cycle notice";
}

TEST_F(DriverOptionsTest, AutoTransferNeedsAMediaSensorThatAllowsIt) {
  struct Case {
    const char* name;
    HRESULT hr;
    std::wstring supported;
    bool shown, enabled;
  };
  // A media sensor shows and enables the row. No media sensor, or an AutoTransferDisabled list
  // offering On, hides it. A failing call or an unparsable document keeps it shown but disabled.
  // In every case the stored 1 is written back unchanged.
  const Case cases[] = {
      {"media sensor", S_OK, kWithMediaSensor, true, true},
      {"no media sensor", S_OK, L"<Scanner><Sensors><Item Name=\"Sensor\" Type=\"DFD\"/></Sensors></Scanner>",
       false, false},
      {"disabled", S_OK,
       L"<Scanner><Item Name=\"Sensor\" Type=\"Media\"/><AutoTransferDisabled><Enum><Value>Off</Value>"
       L"<Value>On</Value></Enum></AutoTransferDisabled></Scanner>",
       false, false},
      {"refused", E_FAIL, L"", true, false},
      {"no document", S_OK, L"<Scanner", true, false},
  };
  for (const Case& c : cases) {
    WriteIni("TWAIN_AutoXfer=1\r\n");
    // The answer is replaced before the page is made, because the page asks the HAL while it
    // loads.
    m_hal.answers[QRNHAL_CC_GET_SUPPORTED] = {c.hr, c.supported};
    auto page = MakePage();
    QCheckBox* box = page->DriversForm()->m_chkDriversTWAINAutoXfer;
    EXPECT_EQ(box->isVisibleTo(page.get()), c.shown) << c.name;
    EXPECT_EQ(box->isEnabled(), c.enabled) << c.name;
    page->ApplyChanges();
    EXPECT_EQ(IniValue("TWAIN_AutoXfer"), "1") << c.name << ": the stored value survives";
  }
  // A page without a scanner.
  auto page = MakePage(nullptr);
  EXPECT_TRUE(page->DriversForm()->m_chkDriversTWAINAutoXfer->isVisibleTo(page.get()));
  EXPECT_FALSE(page->DriversForm()->m_chkDriversTWAINAutoXfer->isEnabled());
}

TEST_F(DriverOptionsTest, OnlyAnAdministratorMayChangeTheOptions) {
  auto page = MakePage();
  // The test treats an effective user id of 0 as an administrator.
  const bool administrator = ::geteuid() == 0;
  const char* const controls[] = {
      "m_chkDriversDefaultWIAUI",
      "m_chkDriversWIA1",
      "m_chkDriversTWAINAutoXfer",
      "m_chkDriversTWAINAutoClose",
      "m_chkDriversTWAINForceUILess",
      "m_chkDriversTWAINProfileOverrides",
      "m_chkDriversTWAINEndUserCompression",
      "m_chkDriversTWAINRememberCompression",
      "m_chkDriversTWAINFailOpenNotPresent",
      "m_chkDriversTWAINUnsupportedErr",
      "m_chkDriversLock",
      "m_cbxDriversProfile",
  };
  for (const char* name : controls) {
    auto* control = page->findChild<QWidget*>(name);
    ASSERT_NE(control, nullptr) << name;
    // Every listed control is enabled only for an administrator. For anyone else it carries the
    // exact privilege tool tip, and an administrator sees no such hint.
    EXPECT_EQ(control->isEnabled(), administrator) << name;
    if (administrator) {
      EXPECT_FALSE(control->toolTip().contains("administrative")) << name;
    } else {
      EXPECT_EQ(control->toolTip(), "You need administrative privileges to change this setting.") << name;
    }
  }
  // The profile label stays enabled either way; only the controls are locked.
  EXPECT_TRUE(page->findChild<QWidget*>("m_lblDriversProfile")->isEnabled()) << "labels stay enabled";
}

}  // namespace
}  // namespace cfgtest
