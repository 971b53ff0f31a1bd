// Random kills through the whole installed stack: fv2650scan (in-process
// HAL, the device's service, the driver) scans from a simulated scanner
// process, and at a random moment the front end, the service or the
// simulator is killed (SIGKILL). After each kill: every process ends within
// its bound, every image the front end reported finished is whole on disk,
// the service manager answers every query with the service's true state,
// the device-present event says whether the device is there, and a new
// client scans a sheet within a few seconds (the dead client's lock and the
// device handle do not outlive what died).
//
// FV_KILL_TRIALS (default 2) trials of each kind; FV_KILL_SEED picks the
// moments (printed, so a failing run can be repeated). The long run is
// `FV_KILL_TRIALS=100 build/bin/fv2650kill_test` (docs/architecture.md).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/LLDError.h"
#include "fvtest/ready_program.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/sync.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kService = "FV2650HS_0000_0";
constexpr const char* kSerial = "KILL0";
// Paced sheets, so a kill lands inside a scan as often as between sheets.
constexpr const char* kScenario = "pace 8000; sheets 100000";

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

using Child = fvtest::LineProgram;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a finished image file is whole: a PNM header whose size matches
// the data, or a JPEG from its start marker to its end marker; and its
// metadata document beside it.
std::string WholeImage(const fs::path& path) {
  const std::string data = Slurp(path);
  if (path.extension() == ".jpg") {
    if (data.size() < 4 || data.compare(0, 2, "\xFF\xD8") != 0 ||
        data.compare(data.size() - 2, 2, "\xFF\xD9") != 0)
      return "not a whole JPEG";
  } else {
    std::istringstream head(data);
    std::string magic;
    std::size_t width = 0, lines = 0, maxValue = 1;
    head >> magic >> width >> lines;
    if (magic != "P4") head >> maxValue;
    head.get();
    const std::size_t bytesPerLine = magic == "P4" ? (width + 7) / 8 : magic == "P5" ? width : width * 3;
    if (!head || (magic != "P4" && magic != "P5" && magic != "P6") || width == 0 || lines == 0)
      return "bad PNM header";
    const std::size_t offset = static_cast<std::size_t>(head.tellg());
    if (data.size() != offset + bytesPerLine * lines) return "PNM size does not match its header";
  }
  fs::path meta = path;
  meta.replace_extension(".xml");
  const std::string xml = Slurp(meta);
  if (xml.find("<Result") == std::string::npos || xml.find("</Result>") == std::string::npos)
    return "metadata missing or cut";
  return "";
}

enum class Victim { kFrontEnd, kService, kSimulator };
const char* NameOf(Victim v) {
  return v == Victim::kFrontEnd ? "front end" : v == Victim::kService ? "service" : "simulator";
}

class KillTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    StartSimulator();
    const auto installed =
        fvtest::RunProgram({"fv2650install", "--serial", kSerial, "--index", "0", "--service", "--instance",
                            "0", "--folder", m_root.Path() + "/Package"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    ASSERT_EQ(StartService(), "") << "the service does not start";
    m_seed = EnvNumber("FV_KILL_SEED", static_cast<unsigned>(std::random_device{}()));
    m_random.seed(m_seed);
    std::printf("kill seed %u\n", m_seed);
    std::fflush(stdout);
  }
  void TearDown() override {
    fvtest::RunProgram({"fv2650install", "--serial", kSerial, "--index", "0", "--service", "--instance", "0",
                        "--folder", m_root.Path() + "/Package", "--remove"});
    m_sim.reset();
  }

  void StartSimulator() {
    m_sim = std::make_unique<fvtest::ReadyProgram>(
        std::vector<std::string>{"fv2650sim", "--serial", kSerial, "--scenario-text", kScenario});
    m_device = m_sim->Line();
  }
  // "" when `fvsvc start` reached RUNNING.
  std::string StartService() {
    const auto started = fvtest::RunProgram({"fvsvc", "start", kService});
    return started.code == 0 ? "" : started.out + started.err;
  }
  // The service's state and process as the service manager reports them;
  // a query that gives none says what it printed instead.
  std::string ServiceState(pid_t* pid = nullptr) {
    const auto query = fvtest::RunProgram({"fvsvc", "query", kService});
    std::istringstream lines(query.out);
    std::string line, state;
    while (std::getline(lines, line)) {
      if (line.rfind("STATE: ", 0) == 0) state = line.substr(line.find(' ', 7) + 1);
      if (pid && line.rfind("PID: ", 0) == 0) *pid = static_cast<pid_t>(std::stol(line.substr(5)));
    }
    if (state.empty() || query.code != 0)
      return "no state (exit " + std::to_string(query.code) + "): " + query.out + query.err;
    return state;
  }
  // The device-present event: "set", "reset" or "absent".
  std::string PresentEvent() {
    const std::wstring name = lld::DevicePresentEventName(fvp::WideFromUtf8(m_device));
    HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (!event) return "absent";
    const bool set = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    ::CloseHandle(event);
    return set ? "set" : "reset";
  }
  std::vector<std::string> ScanArgs(const std::string& folder) {
    return {fvtest::BinDir() + "/fv2650scan",
            "--device",
            m_device,
            "--source",
            "duplex",
            "--resolution",
            "100",
            "--output",
            folder};
  }

  // A new client scans one sheet and stops (Ctrl-C); the time from `since`
  // until its sheet was done, or a failure.
  ::testing::AssertionResult NewClientScans(Clock::time_point since, double* seconds) {
    const std::string folder = m_root.Path() + "/probe" + std::to_string(m_probes++);
    for (;;) {
      Child scan(ScanArgs(folder));
      std::string line;
      bool done = false;
      const auto deadline = Clock::now() + 20s;
      while (!done && scan.Line(&line, deadline)) done = line == "sheet 1 done";
      if (done) {
        *seconds = std::chrono::duration<double>(Clock::now() - since).count();
        scan.Signal(SIGINT);
        if (!scan.Wait(20s)) return ::testing::AssertionFailure() << "a stopped client does not end";
        return ::testing::AssertionSuccess();
      }
      if (!scan.Wait(20s)) return ::testing::AssertionFailure() << "a new client hangs";
      // A client that came too early is refused at once; try again.
      if (Clock::now() - since > 30s)
        return ::testing::AssertionFailure() << "no new client scanned within 30 s of the kill";
      std::this_thread::sleep_for(200ms);
    }
  }

  // One trial: a scan, a kill at a random moment, the checks, the repair
  // of what was killed and a new client's scan.
  void Trial(Victim victim, unsigned trial) {
    SCOPED_TRACE(std::string(NameOf(victim)) + " trial " + std::to_string(trial));
    const std::string folder = m_root.Path() + "/scan" + std::to_string(m_scans++);
    ASSERT_EQ(ServiceState(), "RUNNING");
    Child scan(ScanArgs(folder));
    // From the front end's start (opening, locking, configuring: about
    // the first second) to some sheets into the batch.
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(m_random));
    std::vector<std::string> finished;
    std::string line;
    const auto killAt = Clock::now() + delay;
    while (scan.Line(&line, killAt))
      if (line.rfind("  ", 0) == 0) finished.push_back(line.substr(2));
    // The process that serves the device now, as the manager knows it.
    pid_t servicePid = 0;
    if (victim == Victim::kService) {
      ASSERT_EQ(ServiceState(&servicePid), "RUNNING");
      ASSERT_GT(servicePid, 0);
    }
    const auto killed = Clock::now();
    switch (victim) {
      case Victim::kFrontEnd:
        scan.Signal(SIGKILL);
        break;
      case Victim::kService:
        ::kill(servicePid, SIGKILL);
        break;
      case Victim::kSimulator:
        m_sim->Stop(SIGKILL);
        break;
    }
    // What the front end still prints before its end was finished before it.
    const auto drained = Clock::now() + 20s;
    while (scan.Line(&line, drained))
      if (line.rfind("  ", 0) == 0) finished.push_back(line.substr(2));
    ASSERT_TRUE(scan.Wait(20s)) << "the front end hangs after the " << NameOf(victim) << " was killed";
    for (const auto& path : finished) EXPECT_EQ(WholeImage(path), "") << path;
    m_images += finished.size();

    switch (victim) {
      case Victim::kFrontEnd:
        EXPECT_EQ(ServiceState(), "RUNNING");
        EXPECT_EQ(PresentEvent(), "set");
        break;
      case Victim::kService: {
        // The manager sees the process go: RUNNING until the kernel has
        // ended it, then STOPPED; every answer a state.
        std::string state;
        const auto deadline = Clock::now() + 10s;
        while ((state = ServiceState()) == "RUNNING" && Clock::now() < deadline)
          std::this_thread::sleep_for(50ms);
        ASSERT_EQ(state, "STOPPED");
        ASSERT_EQ(StartService(), "");
        EXPECT_EQ(ServiceState(), "RUNNING");
        EXPECT_EQ(PresentEvent(), "set") << "the new service found the device";
        break;
      }
      case Victim::kSimulator: {
        EXPECT_EQ(ServiceState(), "RUNNING");  // a removed device does not end its service
        // The service saw the device go.
        const auto deadline = Clock::now() + 10s;
        while (PresentEvent() == "set" && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(PresentEvent(), "reset");
        // Without the device a client is refused within its bound.
        Child early(ScanArgs(folder + "-early"));
        EXPECT_TRUE(early.Wait(30s)) << "a client hangs while the device is gone";
        EXPECT_NE(early.Code(), 0);
        StartSimulator();
        ASSERT_FALSE(m_device.empty());
        break;
      }
    }
    double seconds = 0;
    ASSERT_TRUE(NewClientScans(killed, &seconds));
    EXPECT_EQ(PresentEvent(), "set");
    m_worst = std::max(m_worst, seconds);
    ++m_trials;
  }

  void Trials(Victim victim) {
    const unsigned count = EnvNumber("FV_KILL_TRIALS", 2);
    for (unsigned i = 0; i < count && !HasFatalFailure(); ++i) Trial(victim, i);
    std::printf("%s killed: %u trials, %zu finished images checked, worst recovery %.2f s\n", NameOf(victim),
                m_trials, m_images, m_worst);
    RecordProperty("trials", static_cast<int>(m_trials));
    RecordProperty("worst_recovery_ms", static_cast<int>(m_worst * 1000));
  }

  std::unique_ptr<fvtest::ReadyProgram> m_sim;
  std::string m_device;
  unsigned m_seed = 0;
  std::mt19937 m_random;
  unsigned m_scans = 0, m_probes = 0, m_trials = 0;
  std::size_t m_images = 0;
  double m_worst = 0;
};

TEST_F(KillTest, FrontEndKilledAtRandom) { Trials(Victim::kFrontEnd); }
TEST_F(KillTest, ServiceKilledAtRandom) { Trials(Victim::kService); }
TEST_F(KillTest, SimulatorKilledAtRandom) { Trials(Victim::kSimulator); }

}  // namespace
