// The device lock across client processes that fail: each client is a
// process of its own that loads the real FV2650LD.so and calls Control, as
// a HAL service does, against one simulated scanner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/LLDTypes.h"
#include "device_key.h"
#include "fvsim/scanner.h"
#include "fvtest/ready_program.h"
#include "fvtest/temp_root.h"
#include "platform/bstr.h"
#include "platform/codec.h"
#include "platform/env.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/sysinfo.h"
#include "tests/driver_machine.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ControlFn = BOOL (*)(PVOID, DWORD, LPCWSTR, BSTR*, PVOID, SIZE_T, PVOID, SIZE_T*, BSTR*);

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool WaitFor(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!Exists(path)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Written whole under another name first, so a reader never sees half of it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path + ".part") << text;
  std::rename((path + ".part").c_str(), path.c_str());
}

// A client of the driver: the export layer of FV2650LD.so, bound by name.
class Client {
 public:
  Client() {
    const std::wstring path = fvp::WideFromUtf8(fvtest::BinDir() + "/FV2650LD.so");
    HMODULE module = ::LoadLibraryW(path.c_str());
    if (module) m_control = reinterpret_cast<ControlFn>(::GetProcAddress(module, "Control"));
  }
  explicit operator bool() const { return m_control != nullptr; }

  // The call's LLDError, read from its result document.
  LONG Call(DWORD code, LPCWSTR xmlIn = nullptr, PVOID pIn = nullptr, SIZE_T sizeIn = 0, PVOID pOut = nullptr,
            SIZE_T* pSize = nullptr) {
    BSTR out = nullptr;
    BSTR result = nullptr;
    m_control(m_handle, code, xmlIn, &out, pIn, sizeIn, pOut, pSize, &result);
    const std::wstring doc = result ? std::wstring(result, ::SysStringLen(result)) : L"";
    ::SysFreeString(out);
    ::SysFreeString(result);
    const auto at = doc.find(L"<ErrorCode>");
    return at == std::wstring::npos ? -1 : std::wcstol(doc.c_str() + at + 11, nullptr, 10);
  }
  LONG Open(const std::wstring& devicePath) {
    SIZE_T size = sizeof m_handle;
    return Call(ccOpenScanner, devicePath.c_str(), nullptr, 0, &m_handle, &size);
  }
  LONG Lock(DWORD timeout) { return Call(ccLockScanner, nullptr, &timeout, sizeof timeout); }
  LONG Info() { return Call(ccGetScannerInfo); }

 private:
  ControlFn m_control = nullptr;
  PVOID m_handle = nullptr;
};

// ---- The client process ---------------------------------------------------------

// Not a test of its own: the body of the client processes the tests start.
// It opens the device, waits for "go" when asked to, tries the lock, writes
// what happened and then holds the device for a while (or until killed).
TEST(ClientProcess, Run) {
  const auto dir = fvp::EnvGet("FV_CLIENT_DIR");
  if (!dir) {
    GTEST_SKIP() << "runs only as a client process";
  }
  const std::string name = *fvp::EnvGet("FV_CLIENT_NAME");
  auto number = [](const char* variable) { return std::stol(fvp::EnvGet(variable).value_or("0")); };

  Client client;
  ASSERT_TRUE(client);
  const LONG open = client.Open(fvp::WideFromUtf8(*fvp::EnvGet("FV_CLIENT_DEVICE")));
  WriteFile(*dir + "/opened-" + name, std::to_string(open));
  ASSERT_EQ(open, errOK);
  if (fvp::EnvGet("FV_CLIENT_WAIT_GO")) {
    ASSERT_TRUE(WaitFor(*dir + "/go", std::chrono::seconds(60)));
  }

  const auto started = Clock::now();
  const LONG lock = client.Lock(static_cast<DWORD>(number("FV_CLIENT_LOCK_TIMEOUT")));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const LONG info = lock == errOK ? client.Info() : -1;
  WriteFile(*dir + "/result-" + name, std::to_string(lock) + " " + std::to_string(waited) + " " + std::to_string(info));
  if (lock == errOK) std::this_thread::sleep_for(std::chrono::milliseconds(number("FV_CLIENT_HOLD_MS")));
  client.Call(ccCloseScanner);
}

// A client process started from this test program.
class ClientProcess {
 public:
  ClientProcess(const std::string& dir, const std::string& name, const std::wstring& device,
                std::map<std::string, std::string> settings)
      : m_dir(dir), m_name(name) {
    settings["FV_CLIENT_DIR"] = dir;
    settings["FV_CLIENT_NAME"] = name;
    settings["FV_CLIENT_DEVICE"] = fvp::Utf8FromWide(device);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);  // the machine root and the build folder
    for (const auto& [key, value] : settings) env.push_back(key + "=" + value);
    m_pid = fvtest::SpawnThisTest("ClientProcess.Run", std::move(env));
    EXPECT_GT(m_pid, 0);
  }
  ~ClientProcess() { Kill(); }

  bool Opened() { return WaitFor(m_dir + "/opened-" + m_name, std::chrono::seconds(30)); }

  struct Result {
    LONG lock = -2;
    long waitedMs = -1;
    LONG info = -2;
  };
  // What the client wrote after its lock attempt.
  Result Outcome() {
    Result r;
    if (WaitFor(m_dir + "/result-" + m_name, std::chrono::seconds(30)))
      std::ifstream(m_dir + "/result-" + m_name) >> r.lock >> r.waitedMs >> r.info;
    return r;
  }
  // The exit status once the process ends on its own (killed after 30 s).
  int Exit() {
    const auto end = Clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() { fvtest::KillChild(m_pid); }

 private:
  std::string m_dir;
  std::string m_name;
  pid_t m_pid = -1;
};

class ProcessFault : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lldtest::PrepareMachine());
    m_sim = fvsim::SimulatedScanner::Start({});
    ASSERT_TRUE(m_sim);
    m_present = fvinstall::CreatePresentEvent(m_sim->InterfacePath());
    ASSERT_NE(m_present, nullptr);
  }
  void TearDown() override {
    if (m_present) ::CloseHandle(m_present);
  }
  std::unique_ptr<ClientProcess> Start(const std::string& name, std::map<std::string, std::string> settings) {
    return std::make_unique<ClientProcess>(m_root.Path(), name, m_sim->InterfacePath(), std::move(settings));
  }

  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  HANDLE m_present = nullptr;
};

// A client killed while it holds the lock: the lock is not lost with it.
// Another client's wait runs out while it lives, and once it is gone a new
// client process opens, locks and talks to the scanner.
TEST_F(ProcessFault, KilledHolderFreesTheDevice) {
  Client waiting;
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting.Open(m_sim->InterfacePath()), errOK);

  auto holder = Start("holder", {{"FV_CLIENT_LOCK_TIMEOUT", "0"}, {"FV_CLIENT_HOLD_MS", "120000"}});
  const ClientProcess::Result held = holder->Outcome();
  ASSERT_EQ(held.lock, errOK);
  EXPECT_EQ(held.info, errOK);

  const auto started = Clock::now();
  EXPECT_EQ(waiting.Lock(300), errScannerInUse);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(290));

  holder->Kill();
  auto next = Start("next", {{"FV_CLIENT_LOCK_TIMEOUT", "0"}});
  const ClientProcess::Result after = next->Outcome();
  EXPECT_EQ(after.lock, errOK) << "the dead holder's lock went with it";
  EXPECT_EQ(after.info, errOK) << "the scanner answers the next client";
  EXPECT_EQ(next->Exit(), 0);

  EXPECT_EQ(waiting.Lock(0), errOK);
  EXPECT_EQ(waiting.Info(), errOK);
  EXPECT_EQ(waiting.Call(ccCloseScanner), errOK);
}

// Two processes ask for the lock at the same moment: one gets it, the other
// gets errScannerInUse when its own time-out has passed, not before and not
// only when the winner lets go.
TEST_F(ProcessFault, TwoProcessesCompeteForTheLock) {
  const std::map<std::string, std::string> settings = {
      {"FV_CLIENT_WAIT_GO", "1"}, {"FV_CLIENT_LOCK_TIMEOUT", "1000"}, {"FV_CLIENT_HOLD_MS", "3000"}};
  auto first = Start("first", settings);
  auto second = Start("second", settings);
  ASSERT_TRUE(first->Opened() && second->Opened());
  WriteFile(m_root.Path() + "/go", "go");

  const ClientProcess::Result a = first->Outcome();
  const ClientProcess::Result b = second->Outcome();
  ASSERT_TRUE((a.lock == errOK) != (b.lock == errOK)) << a.lock << " " << b.lock;
  const ClientProcess::Result& winner = a.lock == errOK ? a : b;
  const ClientProcess::Result& loser = a.lock == errOK ? b : a;
  EXPECT_EQ(winner.info, errOK);
  EXPECT_EQ(loser.lock, errScannerInUse);
  EXPECT_GE(loser.waitedMs, 990);
  EXPECT_LT(loser.waitedMs, 2500) << "the loser's own time-out ends its wait";
  EXPECT_EQ(first->Exit(), 0);
  EXPECT_EQ(second->Exit(), 0);
}

}  // namespace
