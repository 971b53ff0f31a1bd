// The simulator as a separate program: it shows up while it runs, and a
// simulator killed in the middle of a command ends that command with an
// error instead of a hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "device/FolvanixInterface.h"
#include "device/ScannerEnum.h"
#include "fvsim/device_ids.h"
#include "fvtest/ready_program.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"

// Declared for posix_spawn, which hands the simulator this process's environment.
extern char** environ;

namespace {

class SimProcess : public fvtest::RootTest {
 protected:
  // Starts fv2650sim with `args` and reads its interface path.
  std::wstring Start(std::vector<std::string> args) {
    // argv[0] is the program's own path. The child's standard output comes back through a pipe,
    // and two lines are read from it: the interface path, then "ready". Any failure on the way
    // gives an empty path. m_pid is set once the spawn succeeds, so TearDown or the test reaps the
    // child even when the lines are wrong.
    const std::string program = fvtest::BinDir() + "/fv2650sim";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // data() gives the writable char* that argv needs; args is this call's own copy and stays
    // alive until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child only: the pipe's write end becomes descriptor 1 and the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent drops its write end right after the spawn, so a child that exits without writing
    // ends the reads below at end of file instead of blocking them.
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
    // A simulator that refuses its options exits before "ready", so this is where the bad-option
    // tests get their empty path.
    if (!ok || std::string(ready) != "ready\n") return {};
    std::string text = path;
    // Drops the newline that fgets keeps.
    text.pop_back();
    return fvp::WideFromUtf8(text);
  }
  // Kills and reaps a simulator the test left running; tests that reap it themselves set m_pid to
  // -1 first, so no signal goes to a reused pid.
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
  // SIGTERM is expected to end the simulator with exit code 0 and take its device away, so the
  // next enumeration finds nothing.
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
  // The command runs on its own thread, so the test can kill the simulator while the command waits
  // for the answer that the no-answer fault holds back.
  auto command = std::async(std::launch::async, [&] { return scanner.TestUnitReady(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
  m_pid = -1;
  // Five seconds is half the 10 s time-out, so a ready result here comes from the lost connection,
  // not from the time-out running out.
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
  // The low two bits of the supported features are expected to read 0x01 with only the back
  // imprinter.
  EXPECT_EQ(support.bySupportedFeatures & 0x03, 0x01);
  EXPECT_FALSE(scanner.GetPowerOffSupport());
  BYTE inquiry[96];
  // Inquiry runs first, because the revision is expected to come from its answer.
  ASSERT_TRUE(scanner.Inquiry(inquiry));
  EXPECT_EQ(scanner.GetFirmwareRevision(), "1.05");
  // Geo id 94 is expected to put the region outside North America.
  EXPECT_FALSE(IsNorthAmericanRegion());
  device.Close();
}

TEST_F(SimProcess, BadDeviceOptionsAreRefused) {
  for (const char* bad :
       {"--imprinters=top", "--roller-count=-1", "--firmware-version=1", "--product-id=zz"}) {
    SCOPED_TRACE(bad);
    const std::string arg = bad;
    const auto eq = arg.find('=');
    // Each option is split at '=' into name and value. Start returns empty because the child exits
    // before "ready"; Start does not reap the child, so waitpid below does, expecting exit code 2.
    EXPECT_TRUE(Start({arg.substr(0, eq), arg.substr(eq + 1)}).empty());
    int status = 0;
    ASSERT_EQ(::waitpid(m_pid, &status, 0), m_pid);
    m_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  }
}

// Every number of the command line is read whole, and the scenario only
// from a regular file of sane size, never by blocking on it: anything else
// ends the program at once with a line that names the value, before the
// device shows up.
TEST_F(SimProcess, BadNumbersAndScenarioFilesEndWithAClearError) {
  const std::string folder = m_root.Path();
  const std::string fifo = folder + "/scenario.fifo", big = folder + "/big.txt";
  // A FIFO with no writer, which a blocking open or read would wait on forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over 1 MiB: 1 << 20 is 1048576, so the file holds 1048577 bytes.
  std::ofstream(big) << std::string((1u << 20) + 1, '#');
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--driver-index", "-1"}, "-1"},
      {{"--driver-index", "12abc"}, "12abc"},
      {{"--driver-index", "10000"}, "10000"},
      {{"--driver-index", " 7"}, " 7"},
      {{"--fault", "busy:2x"}, "busy:2x"},
      {{"--fault", "busy:-3"}, "busy:-3"},
      {{"--sheets", "3;sheet jam"}, "3;sheet jam"},
      {{"--press", "+5:10"}, "+5:10"},
      {{"--scenario", "/dev/zero"}, "not a regular file"},
      {{"--scenario", fifo}, "not a regular file"},
      {{"--scenario", folder}, "not a regular file"},
      {{"--scenario", big}, "larger than"},
      {{"--scenario", folder + "/missing"}, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // The same serial on each run, so only the bad value differs between cases.
    std::vector<std::string> args{"fv2650sim", "--serial", "PROC4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = fvtest::RunProgram(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // No "ready" on standard output shows the value was refused before the device came up.
    EXPECT_EQ(run.out.find("ready"), std::string::npos);
  }
}

// --help answers with the usage, every fault the simulator knows in it.
TEST_F(SimProcess, HelpPrintsTheUsageWithEveryFault) {
  const auto run = fvtest::RunProgram({"fv2650sim", "--help"});
  EXPECT_EQ(run.code, 0);
  // rfind from position 0 is a prefix test, so the output must begin with the usage line.
  EXPECT_EQ(run.out.rfind("usage: fv2650sim", 0), 0u) << run.out;
  for (const char* fault : {"split-data", "join-status", "busy", "no-answer", "stall-out", "stall-in", "reset",
                            "stale", "short-header", "overlong-tail", "long-length", "cut-data", "split-header",
                            "stray-transfer"}) {
    // Each name must follow a space, so a fault name found only inside another word does not
    // count.
    EXPECT_NE(run.out.find(std::string(" ") + fault), std::string::npos) << fault;
  }
  EXPECT_EQ(run.out.find("ready"), std::string::npos) << "no device was started";
}

}  // namespace
