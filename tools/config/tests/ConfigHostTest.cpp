// fv2650config in its own process against the simulator: through the
// installed stack by default (in-process HAL, the device's service started
// by COM, the driver), or with --driver-only over the driver alone; and
// what fv2650install --service leaves for the configuration panel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fvtest/device_key.h"
#include "fvtest/ready_program.h"
#include "fvtest/registry_dump.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/env.h"
#include "platform/registry.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::wstring& kDeviceKey = fvtest::kFirstDeviceKey;

class ConfigHostTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The host's Qt threads may still hold an allocation of Qt's own when
    // it exits (a leak inside libQt6Core without a frame of ours, seen now
    // and then): the panels' leaks are judged by their in-process tests.
    fvp::EnvSet("ASAN_OPTIONS", fvp::EnvGet("ASAN_OPTIONS").value_or("") + ":detect_leaks=0");
#endif
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The service copy finds the driver through the DLL search path.
    fvp::EnvSet("Path", fvtest::BinDir());
    m_sim = std::make_unique<fvtest::ReadyProgram>(std::vector<std::string>{"fv2650sim"});
    ASSERT_FALSE(m_sim->Line().empty());
  }
  void TearDown() override {
    // The service's local server ends by itself once idle.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!m_halClsid.empty() && fs::exists(Listener()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    m_present.reset();
    m_sim.reset();
  }
  void InstallService() {
    const auto installed = fvtest::RunProgram(
        {"fv2650install", "--service", "--local-server", "--folder", m_root.Path() + "/Package"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    m_present =
        std::make_unique<fvtest::ReadyProgram>(std::vector<std::string>{"fv2650install", "--present"});
    ASSERT_FALSE(m_present->Line().empty());
    m_halClsid = fvtest::ReadString(HKEY_LOCAL_MACHINE, kDeviceKey, L"HAL_CLSID");
    ASSERT_FALSE(m_halClsid.empty());
  }
  // The socket the device's local server listens on while it runs.
  fs::path Listener() const {
    return fs::path(m_root.Path()) / "com" / (fvp::Utf8FromWide(m_halClsid) + ".sock");
  }
  fs::path Shots() const { return fs::path(m_root.Path()) / "shots"; }
  fs::path ProgramFiles() const { return fs::path(m_root.Path()) / "Program Files (x86)" / "Quendrale"; }

  std::unique_ptr<fvtest::ReadyProgram> m_sim, m_present;
  std::wstring m_halClsid;
};

TEST_F(ConfigHostTest, ByDefaultItGoesThroughTheInstalledService) {
  ASSERT_NO_FATAL_FAILURE(InstallService());
  ASSERT_FALSE(fs::exists(Listener())) << "COM starts the service on demand";
  const auto host = fvtest::RunProgram({"fv2650config", "--screenshots", Shots().string()});
  ASSERT_EQ(host.code, 0) << host.err;
  EXPECT_NE(host.out.find("panel-configuration.png"), std::string::npos) << host.out;
  EXPECT_TRUE(fs::exists(Shots() / "panel-document.png"));
  EXPECT_TRUE(fs::exists(Listener())) << "the device's service was started for the host";
}

TEST_F(ConfigHostTest, TheServiceLeavesWhatThePanelStartsAndLists) {
  ASSERT_NO_FATAL_FAILURE(InstallService());
  const fs::path common = fs::path(m_root.Path()) / "Program Files (x86)" / "Common Files" / "Quendrale";
  EXPECT_TRUE(fs::is_regular_file(common / "QRNFWUpd")) << "the key's FIRMWARE_UPDATER names it";
  EXPECT_EQ(fvtest::ReadString(HKEY_LOCAL_MACHINE, kDeviceKey, L"FIRMWARE_UPDATER"), L"QRNFWUpd.exe");
  EXPECT_TRUE(fs::is_regular_file(ProgramFiles() / "ScanMinder" / "ScanMinder"));
  for (const char* profile : {"ColorQA.xml", "MonitorColorQA.xml", "PrinterColorQA.xml"})
    EXPECT_TRUE(fs::is_regular_file(ProgramFiles() / "FV2650" / profile)) << profile;

  // A profile of the user's own is kept by a second install.
  const fs::path monitor = ProgramFiles() / "FV2650" / "MonitorColorQA.xml";
  std::ofstream(monitor) << "<mine/>";
  ASSERT_EQ(fvtest::RunProgram(
                {"fv2650install", "--service", "--local-server", "--folder", m_root.Path() + "/Package"})
                .code,
            0);
  std::ifstream in(monitor);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<mine/>");
}

TEST_F(ConfigHostTest, WithoutTheServiceOnlyTheDriverPathOpens) {
  // The installer's key alone, with the HAL class a service would register.
  ASSERT_EQ(fvtest::RunProgram({"fv2650install"}).code, 0);
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceKey.c_str(), 0, KEY_WRITE, &key), ERROR_SUCCESS);
  const std::wstring hal = L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10010}";
  // Registry sizes count 2 bytes per character, as on Windows.
  ASSERT_EQ(::RegSetValueExW(key, L"HAL_CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(hal.c_str()),
                             static_cast<DWORD>((hal.size() + 1) * 2)),
            ERROR_SUCCESS);
  ::RegCloseKey(key);

  const auto refused = fvtest::RunProgram({"fv2650config", "--screenshots", Shots().string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("names no in-process HAL (INPROC_CLSID)"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--driver-only"), std::string::npos) << refused.err;

  const auto direct =
      fvtest::RunProgram({"fv2650config", "--driver-only", "--screenshots", Shots().string()});
  ASSERT_EQ(direct.code, 0) << direct.err;
  EXPECT_TRUE(fs::exists(Shots() / "panel-configuration.png"));

  // A module that is not one ends the host with the reason, and no panel.
  const std::string notAPlugin = m_root.Path() + "/notes.so";
  std::ofstream(notAPlugin) << "not a module";
  for (const std::string& plugin : {notAPlugin, m_root.Path() + "/missing.so"}) {
    const fs::path shots = Shots() / "refused";
    const auto bad = fvtest::RunProgram(
        {"fv2650config", "--driver-only", "--plugin", plugin, "--screenshots", shots.string()});
    EXPECT_EQ(bad.code, 1) << plugin;
    EXPECT_NE(bad.err.find("fv2650config: cannot load " + plugin + ": "), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(shots / "panel-configuration.png")) << plugin;
  }
  const auto unknown = fvtest::RunProgram({"fv2650config", "--no-such-switch"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("usage: fv2650config"), std::string::npos) << unknown.err;
}

// Our switches are taken whole, each with the word after it as its value;
// what is left goes to Qt, and what Qt does not take is refused.
TEST_F(ConfigHostTest, TheSwitchesTakeTheirValuesWholeAndTheRestIsRefused) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  } cases[] = {
      {{"--key"},
       2,
       "usage: fv2650config [--key NNNN] [--plugin PATH] [--driver-only] [--screenshots DIR]\n"},
      {{"--key", "0042", "extra"}, 2, "usage: fv2650config [--key NNNN]"},
      {{"--key=0042"}, 2, "usage: fv2650config"},
      {{"--key", "--driver-only"}, 1, "fv2650config: no device key --driver-only\n"},
      {{"--key", "0041", "--key", "0042"}, 1, "fv2650config: no device key 0042\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"fv2650config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto host = fvtest::RunProgram(args);
    EXPECT_EQ(host.code, c.code) << args.back();
    EXPECT_NE(host.err.find(c.err), std::string::npos) << host.err;
  }
}

}  // namespace
