// The simulator as a separate program: it shows up while it runs, and a
// simulator killed in the middle of a command ends that command with an
// error instead of a hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "device/FolvanixInterface.h"
#include "device/ScannerEnum.h"
#include "fvsim/device_ids.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"

extern char** environ;

namespace {

class SimProcess : public fvtest::RootTest {
 protected:
  // Starts fv2650sim with `args` and reads its interface path.
  std::wstring Start(std::vector<std::string> args) {
    const std::string program = fvtest::BinDir() + "/fv2650sim";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      return {};
    }
    FILE* lines = ::fdopen(out[0], "r");
    char path[512] = {}, ready[16] = {};
    const bool ok = std::fgets(path, sizeof path, lines) && std::fgets(ready, sizeof ready, lines);
    std::fclose(lines);
    if (!ok || std::string(ready) != "ready\n") return {};
    std::string text = path;
    text.pop_back();
    return fvp::WideFromUtf8(text);
  }
  void TearDown() override {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t m_pid = -1;
};

TEST_F(SimProcess, ShowsUpWhileItRunsAndLeavesOnStop) {
  const std::wstring path = Start({"--serial", "PROC1"});
  ASSERT_FALSE(path.empty());
  CScannerEnum e;
  e.m_dwVendorId = fvsim::kVendorId;
  e.m_dwProductId = fvsim::kProductId;
  ASSERT_TRUE(e.FindScanners());
  EXPECT_EQ(e.m_lstPaths, std::vector<std::wstring>{path});

  ::kill(m_pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(m_pid, &status, 0), m_pid);
  m_pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(e.FindScanners());
}

TEST_F(SimProcess, KilledMidCommandGivesAnErrorNotAHang) {
  const std::wstring path = Start({"--serial", "PROC2", "--fault", "no-answer"});
  ASSERT_FALSE(path.empty());
  CUSBDevice device;
  device.SetUniqueName(path);
  ASSERT_TRUE(device.Open());
  CFolvanixInterface scanner;
  ASSERT_TRUE(scanner.SetDevice(&device));  // time-out stays at 10 s

  const auto start = std::chrono::steady_clock::now();
  auto command = std::async(std::launch::async, [&] { return scanner.TestUnitReady(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
  m_pid = -1;
  ASSERT_EQ(command.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(command.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(scanner.DecodeSense(scanner.SenseCache()), errCannotConnect);
  device.Close();
}

TEST_F(SimProcess, DeviceOptionsReachTheCommands) {
  const std::wstring path =
      Start({"--serial", "PROC3", "--serial-number", "ABC123", "--roller-count", "4711", "--imprinters",
             "back", "--no-power-off", "--firmware-revision", "1.05", "--geo-id", "94"});
  ASSERT_FALSE(path.empty());
  CUSBDevice device;
  device.SetUniqueName(path);
  ASSERT_TRUE(device.Open());
  CFolvanixInterface scanner;
  ASSERT_TRUE(scanner.SetDevice(&device));
  std::wstring serial;
  ASSERT_TRUE(scanner.GetSN(serial));
  EXPECT_EQ(serial, L"ABC123");
  AllCounters counters;
  ASSERT_TRUE(scanner.GetAllCounters(&counters));
  EXPECT_EQ(counters.dwRollerScanCount, 4711u);
  SupportInfo support;
  ASSERT_TRUE(scanner.ReadSupportInfo(&support));
  EXPECT_EQ(support.bySupportedFeatures & 0x03, 0x01);
  EXPECT_FALSE(scanner.GetPowerOffSupport());
  BYTE inquiry[96];
  ASSERT_TRUE(scanner.Inquiry(inquiry));
  EXPECT_EQ(scanner.GetFirmwareRevision(), "1.05");
  EXPECT_FALSE(IsNorthAmericanRegion());
  device.Close();
}

TEST_F(SimProcess, BadDeviceOptionsAreRefused) {
  for (const char* bad :
       {"--imprinters=top", "--roller-count=-1", "--firmware-version=1", "--product-id=zz"}) {
    SCOPED_TRACE(bad);
    const std::string arg = bad;
    const auto eq = arg.find('=');
    EXPECT_TRUE(Start({arg.substr(0, eq), arg.substr(eq + 1)}).empty());
    int status = 0;
    ASSERT_EQ(::waitpid(m_pid, &status, 0), m_pid);
    m_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  }
}

}  // namespace
