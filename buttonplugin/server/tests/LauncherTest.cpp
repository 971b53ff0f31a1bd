// The launcher application's stand-in with the real plug-in in a machine of
// two installed scanners: --number picks the one its help names, a scanner
// whose button no HAL service watches is said to be unreachable, and a
// device key without the service's values costs one search, not two.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fvtest/com_library.h"
#include "fvtest/ready_program.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/devtable.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace {

using namespace std::chrono_literals;

// Interface class text used both inside each entry's interface path and as its interfaceClass, so
// the two fields agree.
const wchar_t kImageClass[] = L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
// Prefix ending in a backslash, so appending a four-digit index such as 0000 names one scanner's
// device key; the same index ends that entry's driverKey.
const wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\";
// The exact line the launcher prints after "ready" when no button event of the chosen scanner
// exists; the first test expects it until it creates such an event.
const char kUnreachable[] =
    "scanner not reachable: no HAL service watches its button (the scanner's service is not started, or "
    "another program holds the scanner)";

// Writes a REG_SZ value whose byte count is (characters + 1) * 2, taking in the terminating null
// at two bytes each; L"0000" gives 10 bytes. The result is not checked.
void SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
  ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * 2));
}

// Each test gets a fresh SetUp, so both scanners are installed before every test body runs.
class LauncherTest : public fvtest::RootTest {
 protected:
  // Keys 0000 and 0001 get friendly names that differ only by the " #2" suffix, which is how
  // --number 0 and 1 are told apart.
  void SetUp() override {
    ASSERT_EQ(fvtest::RegisterServerLibrary("QPFV2650.so"), S_OK);
    AddScanner(L"0000", L"LAUNCHA", L"Brelt Folvanix 2650");
    AddScanner(L"0001", L"LAUNCHB", L"Brelt Folvanix 2650 #2");
  }

  // A present scanner and its device key, with the HAL service's values.
  void AddScanner(const std::wstring& index, const std::wstring& serial, const std::wstring& name) {
    // The serial makes instance id and interface path unique per scanner, and the index ties
    // driverKey to the class key written below.
    fvp::DeviceEntry e;
    e.instanceId = L"USB\\VID_2F3A&PID_0502\\" + serial;
    e.interfacePath = L"\\\\?\\usb#vid_2f3a&pid_0502#" + serial + L"#" + kImageClass;
    e.interfaceClass = kImageClass;
    e.hardwareIds = {L"USB\\VID_2F3A&PID_0502&REV_0100", L"USB\\VID_2F3A&PID_0502"};
    e.driverKey = L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" + index;
    e.endpoint = "/nonexistent";
    DWORD error = 0;
    auto device = fvp::DeviceRegistration::Register(e, &error);
    // An ASSERT in a void helper returns only from AddScanner, so SetUp continues after a failure;
    // the Register error code is streamed into the message.
    ASSERT_TRUE(device) << error;
    // The registration object is held by the fixture for the rest of the test.
    m_devices.push_back(std::move(device));
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kClassKey + index).c_str(), 0, nullptr, 0,
                                KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // FriendlyName is what --number resolves and what the launcher prints first; INPROC_CLSID and
    // HAL_CLSID are the two values the second test deletes.
    SetText(key, L"FriendlyName", name);
    SetText(key, L"TWAIN_DS_PATH", fvp::WidePath(fvtest::BinDir() + "/FvTwainDS.so"));
    SetText(key, L"INPROC_CLSID", L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10020}");
    SetText(key, L"HAL_CLSID", L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10010}");
    ::RegCloseKey(key);
  }

  // Seconds from the start to "ready".
  double SecondsToReady(const std::vector<std::string>& args) {
    // The clock starts before the program is launched, so the result includes process start and
    // every device search before "ready".
    const auto start = std::chrono::steady_clock::now();
    fvtest::LineProgram launcher(args);
    std::string line;
    // Each line is awaited for up to 60 s; if output ends or a read times out before "ready", the
    // test fails and 1e9 is returned so the differences checked later fail too.
    while (launcher.Line(&line, 60s))
      if (line == "ready") return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ADD_FAILURE() << "no ready";
    return 1e9;
  }

  std::vector<std::unique_ptr<fvp::DeviceRegistration>> m_devices;
};

TEST_F(LauncherTest, NumberPicksTheScannerItsHelpNamesAndAnUnwatchedButtonIsSaid) {
  const std::string scans = m_root.Path() + "/scans";
  // Each case gives the --number argument, exit code, exact stdout and a prefix of stderr: 2 names
  // a third scanner that is not installed (exit 1), while -1 and 1x are refused (exit 2).
  const struct {
    const char* number;
    int code;
    std::string out, err;
  } cases[] = {
      {"0", 0, std::string("Brelt Folvanix 2650\nready\n") + kUnreachable + "\n", ""},
      {"1", 0, std::string("Brelt Folvanix 2650 #2\nready\n") + kUnreachable + "\n", ""},
      {"2", 1, "", "fvqplauncher: no scanner named Brelt Folvanix 2650 #3 is connected\n"},
      {"-1", 2, "", "fvqplauncher: --number -1: not understood\n"},
      {"1x", 2, "", "fvqplauncher: --number 1x: not understood\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // No button event exists yet, so every successful run ends its output with the unreachable
    // line.
    auto run = fvtest::RunProgram({"fvqplauncher", "--number", c.number, "--timeout", "1", "--output", scans});
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out, c.out);
    // Only the first c.err.size() characters are compared, so an empty expectation always passes
    // and trailing text after a message is allowed.
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
  }
  auto help = fvtest::RunProgram({"fvqplauncher", "--help"});
  EXPECT_EQ(help.code, 0);
  // The help text must call index 1 "the second" and give its friendly name in quotes on the next
  // line.
  EXPECT_NE(help.out.find("1 the second\n(\"Brelt Folvanix 2650 #2\")"), std::string::npos) << help.out;

  // While the service's button events exist the scanner is reachable.
  SECURITY_ATTRIBUTES sa{sizeof sa, fvp::AnyLocalUserDescriptor(), FALSE};
  HANDLE pressEvent = ::CreateEventW(&sa, FALSE, FALSE, L"Global\\Brelt Folvanix 2650 #2 DuplexShort");
  ASSERT_NE(pressEvent, nullptr);
  auto run = fvtest::RunProgram({"fvqplauncher", "--number", "1", "--timeout", "2", "--output", scans});
  ::CloseHandle(pressEvent);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Brelt Folvanix 2650 #2\nready\n");
}

// A key without the service's values makes each device search wait for
// them (about 2.5 s); starting must cost one search, not one per step.
TEST_F(LauncherTest, AKeyWithoutTheServicesValuesIsSearchedOnce) {
  const std::string scans = m_root.Path() + "/scans";
  // Baseline with every key complete.
  const double complete = SecondsToReady({"fvqplauncher", "--timeout", "1", "--output", scans});
  HKEY key = nullptr;
  // Only the first scanner's key loses the two values; the second stays complete.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kClassKey) + L"0000").c_str(), 0, KEY_WRITE, &key),
            ERROR_SUCCESS);
  ::RegDeleteValueW(key, L"INPROC_CLSID");
  ::RegDeleteValueW(key, L"HAL_CLSID");
  ::RegCloseKey(key);
  const double partial = SecondsToReady({"fvqplauncher", "--timeout", "1", "--output", scans});
  // The difference isolates the extra wait: above 2.0 s shows a search waits for the values (about
  // 2.5 s once), below 4.5 s shows it is not done twice (about 5 s).
  EXPECT_GT(partial - complete, 2.0) << "the search no longer waits for the key's values";
  EXPECT_LT(partial - complete, 4.5) << "more than one search";
}

}  // namespace
