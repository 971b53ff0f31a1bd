// The property-sheet host in its own process on an installed machine: the
// real plug-in found by the device key's CONFIG_UI, its pages connected
// through the in-process HAL to the device's service process and the
// simulated scanner.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fvtest/device_key.h"
#include "fvtest/ready_program.h"
#include "fvtest/registry_dump.h"
#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "hal/QRNHAL.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::wstring& kDeviceKey = fvtest::kFirstDeviceKey;

class PropertySheetTest : public fvtest::RootTest {
 protected:
  // Sets up a fresh install for each test. The simulated scanner must be up before the installer
  // runs, and the installer must run before HAL_CLSID can be read. The offscreen platform lets the
  // sheet's Qt windows run without a display.
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The service copy finds the driver through the DLL search path, as the
    // maker's folder is on a real machine.
    fvp::EnvSet("Path", fvtest::BinDir());
    m_sim = std::make_unique<fvtest::ReadyProgram>(std::vector<std::string>{"fv2650sim"});
    ASSERT_FALSE(m_sim->Line().empty());
    // The package goes into the test root's own Package folder. A nonzero exit stops the test
    // there and shows the installer's standard error.
    const auto installed = fvtest::RunProgram(
        {"fv2650install", "--service", "--local-server", "--folder", m_root.Path() + "/Package"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    // A local server does not keep the device's present event: this does.
    m_present =
        std::make_unique<fvtest::ReadyProgram>(std::vector<std::string>{"fv2650install", "--present"});
    ASSERT_FALSE(m_present->Line().empty());
    // TearDown needs this value to find the service's listener, and the plain-user test needs it
    // to reach the service. It stays empty if SetUp stopped before this line.
    m_halClsid = fvtest::ReadString(HKEY_LOCAL_MACHINE, kDeviceKey, L"HAL_CLSID");
    fs::create_directories(ModelFolder());
  }
  void TearDown() override {
    // The service's local server ends by itself once idle; nothing the
    // test started outlives it.
    const fs::path listener = fs::path(m_root.Path()) / "com" / (fvp::Utf8FromWide(m_halClsid) + ".sock");
    // Polls every 50 ms for up to 20 s until the socket named after the HAL_CLSID leaves the
    // root's com folder. An empty HAL_CLSID skips the wait entirely.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!m_halClsid.empty() && fs::exists(listener) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    m_present.reset();
    m_sim.reset();
  }
  fs::path ModelFolder() const {
    return fs::path(m_root.Path()) / "Program Files (x86)" / "Quendrale" / "FV2650";
  }
  // Returns the whole HWProps.ini from the model folder. If the file was never written, the stream
  // fails and the result is an empty string.
  std::string Options() const {
    std::ifstream in(ModelFolder() / "HWProps.ini");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The text must be followed by a newline, so "applied 1" does not match inside "applied 10".
  static bool Has(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
  }

  std::unique_ptr<fvtest::ReadyProgram> m_sim, m_present;
  std::wstring m_halClsid;
};

// Every page is named before any is created, because AddPages runs before the sheet is shown and
// CreatePages runs after. So a find result of 0 means the output starts with the title lines.
TEST_F(PropertySheetTest, BothPagesComeAndGoWithTheirTitles) {
  auto sheet = fvtest::RunProgram({"fvpropsheet", "--run",
                                   "page 0; show m_lblScnrCfgSerNumVal; show m_btnScnrCfgLaunchScanMinder; "
                                   "show m_cbxScnrCfgColorCorrection; cancel"});
  ASSERT_EQ(sheet.code, 0) << sheet.err;
  EXPECT_EQ(sheet.out.find("page 0: Device settings\npage 1: Driver settings\ncreated 0\n"), 0u) << sheet.out;
  EXPECT_TRUE(Has(sheet.out, "created 1")) << sheet.out;
  EXPECT_NE(sheet.out.find("m_lblScnrCfgSerNumVal: enabled=1 visible=1 checked=0 text=FV2650SIM01 "),
            std::string::npos)
      << "the page reached the simulated scanner: " << sheet.out;
  // What fv2650install --service placed: ScanMinder, and the profiles with
  // the one the service's registration chose.
  EXPECT_NE(sheet.out.find("m_btnScnrCfgLaunchScanMinder: enabled=1 visible=1"), std::string::npos)
      << sheet.out;
  EXPECT_NE(sheet.out.find("m_cbxScnrCfgColorCorrection: enabled=1 visible=1 checked=0 text=Monitor "),
            std::string::npos)
      << sheet.out;
  EXPECT_TRUE(Has(sheet.out, "destroyed 0")) << sheet.out;
  EXPECT_TRUE(Has(sheet.out, "destroyed 1")) << sheet.out;
  // Cancel reaches Close(false), which destroys the created pages without calling Apply.
  EXPECT_EQ(sheet.out.find("applied"), std::string::npos) << "Cancel applies nothing";
  // Checks standard error for Qt's "No matching signal" warning.
  EXPECT_EQ(sheet.err.find("No matching signal"), std::string::npos) << sheet.err;

  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // LC_ALL is set only around this run, so the plug-in names its pages in German and later runs
  // keep the default language.
  sheet = fvtest::RunProgram({"fvpropsheet", "--run", "cancel"});
  ::unsetenv("LC_ALL");
  ASSERT_EQ(sheet.code, 0) << sheet.err;
  EXPECT_EQ(sheet.out.find("page 0: Geräteeinstellungen\npage 1: Treibereinstellungen\n"), 0u) << sheet.out;
}

TEST_F(PropertySheetTest, AChangeIsReportedAndApplyWritesTheOptionsFile) {
  // "wait 100" gives page 1 time before the click. "apply" applies every created page, not only
  // page 1. The click on page 0 comes after that, so it is written only because "ok" applies again
  // before the pages are destroyed.
  auto sheet = fvtest::RunProgram(
      {"fvpropsheet", "--run",
       "page 1; wait 100; click m_chkDriversLock; apply; page 0; click m_chkScnrCfgWarning; ok"});
  ASSERT_EQ(sheet.code, 0) << sheet.err;
  // Changes are searched for only after "created 1", because a page can report a change only once
  // it exists.
  const size_t clicked = sheet.out.find("created 1\n");
  ASSERT_NE(clicked, std::string::npos) << sheet.out;
  EXPECT_NE(sheet.out.find("changed 1\n", clicked), std::string::npos)
      << "the click was reported: " << sheet.out;
  EXPECT_NE(sheet.out.find("changed 0\n", clicked), std::string::npos) << sheet.out;
  EXPECT_NE(sheet.out.find("applied 1\n", clicked), std::string::npos) << sheet.out;
  // The options file ends its lines with CRLF, so Has, which looks for "\n", cannot be used here.
  const std::string options = Options();
  EXPECT_NE(options.find("DriversSettingsLock=1\r\n"), std::string::npos) << options;
  EXPECT_NE(options.find("TWAIN_FailOpenNotPresent=0\r\n"), std::string::npos) << options;
  EXPECT_NE(options.find("MaintenanceWarning=0\r\n"), std::string::npos)
      << "OK applied page 0 too: " << options;
}

TEST_F(PropertySheetTest, APlainUserSeesTheAdministratorsOptionsDisabled) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  // The device's service runs as the machine's: this test starts it and
  // holds it while the other user's sheet connects to it.
  ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ASSERT_EQ(RegisterQRNHALInterface(), S_OK);
  CLSID clsid;
  ASSERT_EQ(::CLSIDFromString(m_halClsid.c_str(), &clsid), S_OK);
  IQRNHAL* service = nullptr;
  ASSERT_EQ(::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                               reinterpret_cast<void**>(&service)),
            S_OK);
  const auto sheet = fvtest::RunAs(
      other, {"fvpropsheet", "--run",
              "page 0; show m_btnScnrCfgRollerCleanCtReset; show m_chkScnrCfgWarning; "
              "show m_cbxScnrCfgColorCorrection; "
              "page 1; show m_chkDriversLock; show m_cbxDriversProfile; show m_lblDriversProfile; cancel"});
  ASSERT_EQ(sheet.code, 0) << sheet.err;
  // The tooltip is the last field of a "show" line, so the expected text ends with the newline.
  const std::string refused = "tooltip=You need administrative privileges to change this setting.\n";
  EXPECT_NE(sheet.out.find("m_chkDriversLock: enabled=0 visible=1 checked=0 text=Lock settings " + refused),
            std::string::npos)
      << sheet.out;
  EXPECT_NE(
      sheet.out.find("m_cbxDriversProfile: enabled=0 visible=1 checked=0 text=Last used settings " + refused),
      std::string::npos)
      << sheet.out;
  // Only the profile's label is checked for enabled=1.
  EXPECT_NE(sheet.out.find("m_lblDriversProfile: enabled=1"), std::string::npos)
      << "labels stay: " << sheet.out;
  // The device page's own rules for the same user.
  EXPECT_NE(sheet.out.find("m_btnScnrCfgRollerCleanCtReset: enabled=0 visible=1 checked=0 text= "
                           "tooltip=You need administrative privileges to reset this counter\n"),
            std::string::npos)
      << sheet.out;
  EXPECT_NE(sheet.out.find("m_chkScnrCfgWarning: enabled=0 visible=1 checked=1 text=&Show maintenance "
                           "reminders tooltip=You need administrative privileges to adjust this value\n"),
            std::string::npos)
      << sheet.out;
  EXPECT_NE(sheet.out.find("m_cbxScnrCfgColorCorrection: enabled=0"), std::string::npos) << sheet.out;
  service->Release();
  ::CoUninitialize();
}

TEST_F(PropertySheetTest, ACommandLineItCannotReadIsRefusedWithTheUsage) {
  // The four cases are: --key with no value, a stray positional argument after --run's value, an
  // unknown switch, and --screenshots with no value. Each one either fails the parse or leaves a
  // positional argument, so main prints the usage built from its option table and returns 2.
  const std::vector<std::vector<std::string>> refused = {
      {"--key"}, {"--run", "ok", "stray"}, {"--no-such-switch"}, {"--key", "0000", "--screenshots"}};
  for (const std::vector<std::string>& args : refused) {
    std::vector<std::string> command{"fvpropsheet"};
    command.insert(command.end(), args.begin(), args.end());
    const auto sheet = fvtest::RunProgram(command);
    // The last argument names the failing case in the message.
    EXPECT_EQ(sheet.code, 2) << args.back();
    EXPECT_NE(sheet.err.find("usage: fvpropsheet [--key NNNN] [--screenshots DIR] [--run SCRIPT]\n"),
              std::string::npos)
        << sheet.err;
  }
}

}  // namespace
