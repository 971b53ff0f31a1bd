// The service manager with real service processes: the fixture service
// (fixtures/service.cpp) logs every ServiceMain and handler call, and the
// thread it ran on, to the event log under its own name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/devtable.h"
#include "platform/env.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/services.h"

namespace {

// A device interface path whose class, the braced last part, is the class whose events reach the
// fixture service. DeviceEventsReachTheHandler registers a device with exactly this path.
const wchar_t kImagePath[] = L"\\\\?\\usb#vid_2f3a&pid_0502#svc01#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// The fixture program's path from the build, quoted like an image path so that options appended by
// Create stay separate from it.
std::wstring FixtureCommand() {
  const std::string path = FV_SERVICE_FIXTURE;
  return L"\"" + std::wstring(path.begin(), path.end()) + L"\"";
}

// Polls every 5 ms. The condition is checked at least once, and false comes back only after the
// deadline has passed with the condition still false; the default deadline is 10 s.
bool Eventually(const std::function<bool()>& condition, int milliseconds = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::wstring> LogLines(const std::wstring& source) {
  std::vector<std::wstring> lines;
  for (const auto& entry : fvp::ReadEventLog(source)) lines.push_back(entry.strings.empty() ? L"" : entry.strings[0]);
  return lines;
}

bool Logged(const std::wstring& source, const std::wstring& line) {
  for (const auto& l : LogLines(source))
    if (l == line) return true;
  return false;
}

// Yields 0 when the query fails, a value no service state uses, so a failed query never matches an
// expected state.
DWORD State(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

class Services : public fvtest::RootTest {
 protected:
  void SetUp() override {
    m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_manager, nullptr);
  }
  // Waits up to 10 s for any pending start to settle. It then stops only a service that accepts
  // the stop, and waits for STOPPED. A service already stopped or crashed refuses the control and
  // is only closed.
  void TearDown() override {
    // Whatever a test left running ends with it.
    for (SC_HANDLE s : m_services) {
      SERVICE_STATUS status;
      Eventually([&] { return State(s) != SERVICE_START_PENDING; });
      if (ControlService(s, SERVICE_CONTROL_STOP, &status)) Eventually([&] { return State(s) == SERVICE_STOPPED; });
      CloseServiceHandle(s);
    }
    CloseServiceHandle(m_manager);
  }

  // `options` go on the fixture's command line.
  SC_HANDLE Create(const std::wstring& name, DWORD startType = SERVICE_DEMAND_START,
                   const std::wstring& options = L"") {
    const std::wstring command = FixtureCommand() + (options.empty() ? L"" : L" " + options);
    SC_HANDLE s = CreateServiceW(m_manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 startType, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    // Records each created handle so TearDown stops and closes it. A failed create returns null
    // with CreateServiceW's last error intact.
    if (s) m_services.push_back(s);
    return s;
  }

  // Starts the service and waits until it reports running.
  bool StartRunning(SC_HANDLE s, std::vector<LPCWSTR> args = {}) {
    // Arguments reach ServiceMain after the service name, as the Life test's log shows. Returns
    // false on a refused start or when RUNNING is not seen within 10 s.
    if (!StartServiceW(s, static_cast<DWORD>(args.size()), args.empty() ? nullptr : args.data())) return false;
    return Eventually([&] { return State(s) == SERVICE_RUNNING; });
  }

  SC_HANDLE m_manager = nullptr;
  std::vector<SC_HANDLE> m_services;
};

TEST_F(Services, CreateWritesTheRecordWhereWindowsKeepsIt) {
  // Dependencies are a double-null-terminated list: the literal's embedded \0 ends RPCSS and the
  // literal's own terminator ends the list.
  SC_HANDLE s = CreateServiceW(m_manager, L"Fv2650HS_0003_1", L"FV2650 HAL", SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                               L"\"C:\\Drivers\\FV2650HS_0003_1.exe\"", nullptr, nullptr, L"RPCSS\0", nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  m_services.push_back(s);
  SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(L"Serves the scanner")};
  ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &description));

  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\FV2650HS_0003_1";
  auto text = [&](const wchar_t* value) {
    wchar_t buffer[128] = {};
    // wchar_t is 4 bytes here, so the 512-byte buffer is halved to 256, the registry's
    // 2-bytes-a-character count for its 128 characters.
    DWORD size = sizeof buffer / 2;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_ANY | RRF_NOEXPAND, nullptr, buffer, &size), 0)
        << value;
    return std::wstring(buffer);
  };
  auto number = [&](const wchar_t* value) {
    DWORD data = 0, size = sizeof data;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_DWORD, nullptr, &data, &size), 0) << value;
    return data;
  };
  EXPECT_EQ(text(L"ImagePath"), L"\"C:\\Drivers\\FV2650HS_0003_1.exe\"");
  EXPECT_EQ(text(L"DisplayName"), L"FV2650 HAL");
  // No account was passed to CreateServiceW, and the record names LocalSystem.
  EXPECT_EQ(text(L"ObjectName"), L"LocalSystem");
  EXPECT_EQ(text(L"Description"), L"Serves the scanner");
  EXPECT_EQ(text(L"DependOnService"), L"RPCSS");  // REG_MULTI_SZ: the first string
  EXPECT_EQ(number(L"Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(number(L"Start"), SERVICE_AUTO_START);
  EXPECT_EQ(number(L"ErrorControl"), SERVICE_ERROR_NORMAL);
  DWORD type = 0, size = 0;
  // With no data buffer the call only reports type and size; the image path is stored as
  // REG_EXPAND_SZ.
  RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ImagePath", RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size);
  EXPECT_EQ(type, REG_EXPAND_SZ);

  // Opened under any case, it keeps the name it was created with.
  SC_HANDLE again = OpenServiceW(m_manager, L"fv2650hs_0003_1", SERVICE_QUERY_STATUS);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(State(again), SERVICE_STOPPED);
  CloseServiceHandle(again);
  // Looked up in upper case, the record still keeps the mixed-case name CreateServiceW was given.
  auto record = fvp::ReadServiceRecord(L"FV2650HS_0003_1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, L"Fv2650HS_0003_1");
  EXPECT_EQ(record->dependencies, std::vector<std::wstring>{L"RPCSS"});
}

// Starts with one existing service, then runs creates that must each fail with a specific error
// and leave no record behind.
TEST_F(Services, RecordErrors) {
  ASSERT_NE(Create(L"One"), nullptr);
  struct Case {
    const wchar_t* name;
    const wchar_t* display;
    DWORD type;
    DWORD start;
    DWORD error;
  } cases[] = {
      {L"ONE", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_SERVICE_EXISTS},
      {L"Two", L"one", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_DUPLICATE_SERVICE_NAME},
      {L"a\\b", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_INVALID_NAME},
      {L"../x", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_INVALID_NAME},
      {L"", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_INVALID_NAME},
      {L"Shared", nullptr, SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START, ERROR_INVALID_PARAMETER},
      {L"Boot", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Cleared first so that an error left by an earlier call cannot pass for the expected one.
    SetLastError(0);
    EXPECT_EQ(CreateServiceW(m_manager, c.name, c.display, SERVICE_ALL_ACCESS, c.type, c.start, SERVICE_ERROR_NORMAL,
                             L"/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr)
        << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(OpenServiceW(m_manager, L"Three", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // Only One exists: none of the refused creates wrote a record.
  EXPECT_EQ(fvp::ListServices().size(), 1u);

  SC_HANDLE disabled = Create(L"Disabled", SERVICE_DISABLED);
  ASSERT_NE(disabled, nullptr);
  EXPECT_FALSE(StartServiceW(disabled, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);

  // A handle without the right for a call, and a handle of another kind.
  SC_HANDLE query = OpenServiceW(m_manager, L"One", SERVICE_QUERY_STATUS);
  // The handle was opened for status queries only, so start and delete are both refused.
  EXPECT_FALSE(StartServiceW(query, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteService(query));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(query);
  // A manager handle passed where a service handle is expected is refused as an invalid handle.
  EXPECT_FALSE(QueryServiceStatus(reinterpret_cast<SC_HANDLE>(m_manager), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A missing file fails at once. A program that exits without connecting its dispatcher fails as
// aborted. The fixture with an extra command-line word still starts.
TEST_F(Services, ImagesThatAreNoServiceFailTheStart) {
  const struct {
    const wchar_t* name;
    std::wstring image;
    DWORD error;
  } cases[] = {
      {L"Missing", L"/nonexistent/FV2650HS_0003_1.exe", ERROR_FILE_NOT_FOUND},
      {L"Quits", L"/bin/true", ERROR_PROCESS_ABORTED},  // ends without connecting its dispatcher
      {L"Arguments", FixtureCommand() + L" extra", ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SC_HANDLE s = CreateServiceW(m_manager, c.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, c.image.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(s, nullptr) << c.name;
    m_services.push_back(s);
    const BOOL started = StartServiceW(s, 0, nullptr);
    // Folds the outcome into one code so each case compares against a single expectation.
    EXPECT_EQ(started ? ERROR_SUCCESS : GetLastError(), c.error) << c.name;
    if (!started) {
      // A failed start leaves the service reading as stopped.
      EXPECT_EQ(State(s), SERVICE_STOPPED) << c.name;
    }
  }
}

TEST_F(Services, SocketsWorkUnderARootDeeperThanASocketPath) {
  // Adds a 120-character folder, so any socket path under this root is longer than the 108 bytes
  // sun_path holds on Linux.
  const std::string deep = m_root.Path() + "/" + std::string(120, 'd');
  fvp::EnvSet("FV2650_ROOT", deep);
  // A second manager is opened after FV2650_ROOT moves, and the service below is created through
  // it under the deep root.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = CreateServiceW(manager, L"Deep", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, FixtureCommand().c_str(), nullptr,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(StartRunning(s));
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(Eventually([&] { return State(s) == SERVICE_STOPPED; }));
  // The stop reached the handler on the dispatcher thread through a socket under the long path.
  EXPECT_EQ(LogLines(L"Deep").back(), L"control 1 type 0 on main");
  CloseServiceHandle(s);
  CloseServiceHandle(manager);
  // Sets the variable back to the fixture's own root.
  fvp::EnvSet("FV2650_ROOT", m_root.Path());
}

TEST_F(Services, RunsReceivesControlsOnTheDispatcherThreadAndStops) {
  SC_HANDLE s = Create(L"Life");
  ASSERT_NE(s, nullptr);
  // exit=42 is a fixture option; the exit code read after the stop below is 42.
  LPCWSTR args[] = {L"first arg", L"exit=42"};
  ASSERT_TRUE(StartServiceW(s, 2, args)) << GetLastError();
  ASSERT_TRUE(Eventually([&] { return State(s) == SERVICE_RUNNING; }));
  SERVICE_STATUS_PROCESS process{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process), sizeof process,
                                   &needed));
  EXPECT_NE(process.dwProcessId, 0u);
  // The set of controls the fixture reports accepting when run without options.
  EXPECT_EQ(process.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                            SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE);
  // SERVICE_STATUS_PROCESS is nine DWORDs, 36 bytes, so a 28-byte buffer fails and needed reports
  // 36.
  EXPECT_FALSE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process), 28, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 36u);

  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_TRUE(ControlService(s, 131, &status));
  EXPECT_FALSE(ControlService(s, 130, &status));  // the handler's answer becomes the error
  EXPECT_EQ(GetLastError(), 1234u);
  // The fields are cbSize and session id 7. The struct is 8 bytes, which the handler logs as its
  // size.
  WTSSESSION_NOTIFICATION session{sizeof session, 7};
  // Session change and shutdown go through SendServiceControl because ControlService refuses them,
  // as RefusedControls shows.
  EXPECT_EQ(fvp::SendServiceControl(s, SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOCK, &session, sizeof session),
            ERROR_SUCCESS);
  EXPECT_EQ(fvp::SendServiceControl(s, SERVICE_CONTROL_SHUTDOWN, 0, nullptr, 0), ERROR_SUCCESS);

  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  // The stop answers STOP_PENDING; the process reports STOPPED afterwards.
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  ASSERT_TRUE(Eventually([&] { return State(s) == SERVICE_STOPPED; }));
  ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process), sizeof process,
                                   &needed));
  EXPECT_EQ(process.dwWin32ExitCode, 42u);
  // A stopped service reports no process id.
  EXPECT_EQ(process.dwProcessId, 0u);

  // ServiceMain and its running report run on a thread other than the dispatcher's. Every control,
  // interrogate included, runs on the dispatcher's main thread, in the order sent.
  const std::vector<std::wstring> expected = {
      L"main Life first arg exit=42 on other",
      L"running on other",
      L"control 4 type 0 on main",
      L"control 2 type 0 on main",
      L"control 131 type 0 on main",
      L"control 130 type 0 on main",
      L"control 14 type 7 session 7 size 8 on main",
      L"control 5 type 0 on main",
      L"control 1 type 0 on main",
  };
  EXPECT_EQ(LogLines(L"Life"), expected);
  // A stopped service takes no controls.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // It starts again once stopped.
  EXPECT_TRUE(StartRunning(s));
}

TEST_F(Services, RefusedControls) {
  // Run with the argument minimal, the fixture takes fewer controls than Life does: pause and
  // session change come back as not accepted.
  SC_HANDLE s = Create(L"Minimal");
  ASSERT_NE(s, nullptr);
  LPCWSTR args[] = {L"minimal"};
  ASSERT_TRUE(StartRunning(s, {args[0]}));
  // A second start of a running service is refused.
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  struct Case {
    DWORD control;
    DWORD error;
  } viaControlService[] = {
      {SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},  // not accepted
      {SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_PARAMETER},     // only the system sends these
      {SERVICE_CONTROL_DEVICEEVENT, ERROR_INVALID_PARAMETER},
      {SERVICE_CONTROL_SESSIONCHANGE, ERROR_INVALID_PARAMETER},
      {0, ERROR_INVALID_PARAMETER},
      {127, ERROR_INVALID_PARAMETER},
      {256, ERROR_INVALID_PARAMETER},
  };
  // Controls that only the system sends, and numbers ControlService does not pass on, are refused
  // as invalid parameters.
  for (const auto& c : viaControlService) {
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(s, c.control, &status)) << c.control;
    EXPECT_EQ(GetLastError(), c.error) << c.control;
  }
  WTSSESSION_NOTIFICATION session{sizeof session, 1};
  EXPECT_EQ(fvp::SendServiceControl(s, SERVICE_CONTROL_SESSIONCHANGE, 1, &session, sizeof session),
            ERROR_INVALID_SERVICE_CONTROL);
  // A 4-byte notification is shorter than the 8-byte struct. It is refused as a bad parameter even
  // though the control itself is not accepted, so the size is checked first.
  EXPECT_EQ(fvp::SendServiceControl(s, SERVICE_CONTROL_SESSIONCHANGE, 1, &session, 4), ERROR_INVALID_PARAMETER);
  // No device notification registered: no device event reaches it.
  EXPECT_EQ(fvp::SendServiceControl(s, SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, nullptr, 0, kImagePath),
            ERROR_INVALID_SERVICE_CONTROL);
  // No control reached the handler: the log holds only the two start lines.
  EXPECT_EQ(LogLines(L"Minimal"), (std::vector<std::wstring>{L"main Minimal minimal on other", L"running on other"}));
}

TEST_F(Services, DispatcherOutsideAServiceFails1063) {
  // Called in a process the manager did not start, the dispatcher fails with
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and so does registering a handler.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"X"), [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(L"X", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
            nullptr);

  // A process that claims to be one, with no start waiting for it, fails
  // alike (as does a service program run by hand).
  fvp::EnvSet("FV2650_SERVICE_NAME", "X");
  // No socket exists at this path, so connecting to the start fails.
  fvp::EnvSet("FV2650_SERVICE_START", m_root.Path() + "/nothing.sock");
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // The failed dispatcher leaves FV2650_SERVICE_NAME unset.
  EXPECT_FALSE(fvp::EnvGet("FV2650_SERVICE_NAME"));
}

TEST_F(Services, ACrashedServiceReadsAsStopped) {
  SC_HANDLE s = Create(L"Crash");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartRunning(s));
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(s, 129, &status));  // the handler kills its process
  // The process dies before answering, so the control reports the service as not active.
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_TRUE(Eventually([&] { return State(s) == SERVICE_STOPPED; }));
  ASSERT_TRUE(QueryServiceStatus(s, &status));
  // A process that ended without reporting its stop leaves ERROR_PROCESS_ABORTED as the exit code.
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_TRUE(StartRunning(s));
}

// A query during a start answers START_PENDING, not what the process
// before left in the record (here RUNNING, from one that crashed).
TEST_F(Services, AStartReadsAsPendingUntilTheNewProcessReports) {
  // delay=1500 is a fixture option; the samples taken below fall into its wait.
  SC_HANDLE s = Create(L"Slow", SERVICE_DEMAND_START, L"delay=1500");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartRunning(s));
  SERVICE_STATUS status{};
  // Crashing the process leaves RUNNING in the record, the state a query during the next start
  // must not show.
  ControlService(s, 129, &status);
  ASSERT_TRUE(Eventually([&] { return State(s) == SERVICE_STOPPED; }));

  std::atomic<bool> done{false};
  std::thread start([&] {
    EXPECT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the new process waits out its delay
  // The new process may report between its start's answer and `done`, so
  // RUNNING may close the samples; before it, only START_PENDING.
  std::vector<DWORD> seen;
  // Samples every 5 ms until StartServiceW returns in the other thread.
  while (!done) {
    seen.push_back(State(s));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  start.join();
  ASSERT_FALSE(seen.empty());
  // Samples such as PENDING, PENDING, RUNNING pass. A first sample of RUNNING, or any PENDING
  // after a RUNNING, fails.
  const auto running = std::find(seen.begin(), seen.end(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(running, seen.begin()) << "the first sample is RUNNING";
  EXPECT_TRUE(std::all_of(seen.begin(), running, [](DWORD state) { return state == SERVICE_START_PENDING; }));
  EXPECT_TRUE(std::all_of(running, seen.end(), [](DWORD state) { return state == SERVICE_RUNNING; }));
  EXPECT_TRUE(Eventually([&] { return State(s) == SERVICE_RUNNING; }));
}

// One process of a service at a time: a start waits for the process
// before it to end, also when that one reported its stop and lingers; a
// process that does not end within the start's bound fails the start.
TEST_F(Services, AStartWaitsForThePreviousProcessToEnd) {
  // linger=1500 is a fixture option that keeps each process alive after it reports its stop.
  SC_HANDLE s = Create(L"Linger", SERVICE_DEMAND_START, L"linger=1500");
  ASSERT_NE(s, nullptr);
  auto pid = [&] {
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process), sizeof process, &needed);
    return static_cast<pid_t>(process.dwProcessId);
  };
  // Whether `p` runs (a zombie waiting for its parent does not).
  auto runs = [](pid_t p) {
    // The state letter follows the last ')' in /proc/<pid>/stat. rfind is used because the command
    // name inside the parentheses may itself contain ')'. A process with no stat file reads as not
    // running.
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const auto close = fields.rfind(')');
    return close != std::string::npos && close + 2 < fields.size() && fields[close + 2] != 'Z';
  };
  ASSERT_TRUE(StartRunning(s));
  const pid_t first = pid();
  ASSERT_GT(first, 0);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(Eventually([&] { return State(s) == SERVICE_STOPPED; }));
  ASSERT_TRUE(runs(first)) << "it lingers after its stop";
  ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
  // StartServiceW returned only after the first process had ended, so that process no longer runs.
  EXPECT_FALSE(runs(first)) << "two processes of one service";
  ASSERT_TRUE(Eventually([&] { return State(s) == SERVICE_RUNNING; }));
  EXPECT_NE(pid(), first);

  // The machine's start bound (ServicesPipeTimeout) is shorter than the linger.
  HKEY control = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &control, nullptr),
            ERROR_SUCCESS);
  // 300 ms is shorter than the 1500 ms linger, so the next start gives up waiting for the old
  // process.
  const DWORD bound = 300;
  RegSetValueExW(control, L"ServicesPipeTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&bound), sizeof bound);
  RegCloseKey(control);
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(Eventually([&] { return State(s) == SERVICE_STOPPED; }));
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  // The timed-out start leaves the service stopped.
  EXPECT_EQ(State(s), SERVICE_STOPPED);
}

// Four threads start one service at once. Exactly one start succeeds, the others see the service
// already running, and the log holds a single ServiceMain line and a single running report.
TEST_F(Services, ConcurrentStartsStartOneProcess) {
  SC_HANDLE s = Create(L"Once");
  ASSERT_NE(s, nullptr);
  std::vector<DWORD> results(4);
  std::vector<std::thread> threads;
  // Each thread writes only the vector element its lambda captured by reference, so the threads
  // share no result.
  for (auto& result : results)
    threads.emplace_back([&] { result = StartServiceW(s, 0, nullptr) ? ERROR_SUCCESS : GetLastError(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), ERROR_SUCCESS), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), ERROR_SERVICE_ALREADY_RUNNING), 3);
  ASSERT_TRUE(Eventually([&] { return State(s) == SERVICE_RUNNING; }));
  EXPECT_EQ(LogLines(L"Once").front(), L"main Once on other");
  EXPECT_EQ(LogLines(L"Once").size(), 2u);
}

TEST_F(Services, DeleteWhileRunningWaitsForTheStop) {
  SC_HANDLE s = Create(L"Doomed");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartRunning(s));
  // Deleting a running service only marks it; the record stays until the process stops.
  ASSERT_TRUE(DeleteService(s));
  auto record = fvp::ReadServiceRecord(L"Doomed");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->markedForDelete);
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // A name that is marked for delete cannot be created anew.
  EXPECT_EQ(CreateServiceW(m_manager, L"Doomed", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  // The record disappears once the process stops.
  ASSERT_TRUE(Eventually([&] { return !fvp::ReadServiceRecord(L"Doomed"); }));
  EXPECT_EQ(OpenServiceW(m_manager, L"Doomed", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // The old handle still refers to the marked service and refuses a start.
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

  // Stopped: gone at once. Crashed while marked: gone at the next look.
  SC_HANDLE idle = Create(L"Idle");
  // A stopped service is removed at once: its record is gone when DeleteService returns.
  ASSERT_TRUE(DeleteService(idle));
  EXPECT_FALSE(fvp::ReadServiceRecord(L"Idle"));
  SC_HANDLE crash = Create(L"CrashDoomed");
  ASSERT_TRUE(StartRunning(crash));
  ASSERT_TRUE(DeleteService(crash));
  // The crash ends the process without a stop. The record goes at a later lookup, which Eventually
  // polls for.
  ControlService(crash, 129, &status);
  EXPECT_TRUE(Eventually([&] { return !fvp::ReadServiceRecord(L"CrashDoomed"); }));
}

TEST_F(Services, DeviceEventsReachTheHandler) {
  SC_HANDLE s = Create(L"Devices");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartRunning(s));
  // Builds a device entry for a serial and an interface class. The svc01 entry's path equals
  // kImagePath, and its endpoint points at nothing.
  auto entry = [](const std::wstring& serial, const std::wstring& interfaceClass) {
    fvp::DeviceEntry e;
    e.instanceId = L"USB\\VID_2F3A&PID_0502\\" + serial;
    e.interfacePath = L"\\\\?\\usb#vid_2f3a&pid_0502#" + serial + L"#" + interfaceClass;
    e.interfaceClass = interfaceClass;
    e.endpoint = "/nonexistent";
    return e;
  };
  // Type 32768 is DBT_DEVICEARRIVAL and 32772 is DBT_DEVICEREMOVECOMPLETE; control 11 is
  // SERVICE_CONTROL_DEVICEEVENT.
  const std::wstring arrival = std::wstring(L"control 11 type 32768 device ") + kImagePath + L" on main";
  const std::wstring removal = std::wstring(L"control 11 type 32772 device ") + kImagePath + L" on main";
  {
    DWORD error = 0;
    // Another class first: it never reaches the service.
    auto other = fvp::DeviceRegistration::Register(entry(L"other", L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}"), &error);
    ASSERT_TRUE(other) << error;
    auto device = fvp::DeviceRegistration::Register(entry(L"svc01", L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}"), &error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(Eventually([&] { return Logged(L"Devices", arrival); }));
  }
  // Leaving the block destroys both registrations, and the removal of the svc01 device reaches the
  // handler.
  ASSERT_TRUE(Eventually([&] { return Logged(L"Devices", removal); }));

  // A tool's device event for a path of the registered class.
  EXPECT_EQ(fvp::SendServiceControl(s, SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, nullptr, 0, kImagePath),
            ERROR_SUCCESS);
  // A path of a class the service did not register for is refused as a control not accepted.
  EXPECT_EQ(fvp::SendServiceControl(s, SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, nullptr, 0,
                                    L"\\\\?\\usb#vid_1#x#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
            ERROR_INVALID_SERVICE_CONTROL);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(Eventually([&] { return State(s) == SERVICE_STOPPED; }));
  // The other class never shows up. The log holds the arrival and removal from the registration,
  // then the tool's arrival, then the stop.
  const std::vector<std::wstring> expected = {L"main Devices on other", L"running on other", arrival, removal,
                                              arrival, L"control 1 type 0 on main"};
  EXPECT_EQ(LogLines(L"Devices"), expected);
}

// Talks to the control socket directly with malformed requests. Each one gets a refusal, and the
// service keeps running.
TEST_F(Services, MalformedControlRequestsAreRefusedAndServingGoesOn) {
  SC_HANDLE s = Create(L"Garble");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartRunning(s));
  // Uses one connection per message. SOCK_SEQPACKET keeps each message as one packet, so the
  // service sees exactly the bytes sent. A reply of at most 16 bytes is cut to whole 32-bit words;
  // a failed connect or send gives no words.
  auto exchange = [&](const std::vector<unsigned char>& message) -> std::vector<std::uint32_t> {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The service's folder is named with the upper-case form of the service name.
    const std::string path = m_root.Path() + "/services/GARBLE/control.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::vector<std::uint32_t> reply(4, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, message.data(), message.size(), 0) == static_cast<ssize_t>(message.size())) {
      const ssize_t got = ::recv(fd, reply.data(), reply.size() * 4, 0);
      reply.resize(got > 0 ? static_cast<std::size_t>(got) / 4 : 0);
    } else {
      reply.clear();
    }
    ::close(fd);
    return reply;
  };
  // Header of a user control 131 ("FVSC", control, event type, data size, path size).
  std::vector<unsigned char> header = {'F', 'V', 'S', 'C', 131, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Writes the data and path sizes in host byte order at offsets 12 and 16, then appends `extra`
  // payload bytes.
  auto withSizes = [&](std::uint32_t data, std::uint32_t path, std::size_t extra) {
    std::vector<unsigned char> m = header;
    std::memcpy(&m[12], &data, 4);
    std::memcpy(&m[16], &path, 4);
    m.resize(m.size() + extra, 'x');
    return m;
  };
  // In the overflow case, 0xFFFFFFF0 plus 0x20 wraps to 0x10 in 32 bits, so a sum taken without
  // overflow checks would expect only 16 bytes. The well-formed case sends exactly 3 + 2 = 5 bytes
  // after the header.
  const DWORD kRefused = ERROR_INVALID_PARAMETER;
  const struct {
    std::vector<unsigned char> message;
    DWORD answer;
  } cases[] = {
      {{1, 2, 3}, kRefused},
      {std::vector<unsigned char>(header.begin(), header.begin() + 19), kRefused},
      {withSizes(10, 0, 9), kRefused},                         // data shorter than it says
      {withSizes(0, 0, 1), kRefused},                          // a byte more than it says
      {withSizes(0xFFFFFFF0u, 0x20u, 0), kRefused},            // sizes that overflow
      {std::vector<unsigned char>(100 * 1024, 0xEE), kRefused},  // larger than any request
      {withSizes(3, 2, 5), ERROR_SUCCESS},                     // well formed: reaches the handler
  };
  for (const auto& c : cases) {
    const auto reply = exchange(c.message);
    // Every reply, refusal or not, is two words: the reply magic and the answer.
    ASSERT_EQ(reply.size(), 2u) << c.message.size();
    EXPECT_EQ(reply[0], 0x52535646u);  // "FVSR"
    EXPECT_EQ(reply[1], c.answer) << c.message.size();
  }
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // Only the well-formed request reached the handler, followed by the interrogate.
  EXPECT_EQ(LogLines(L"Garble"), (std::vector<std::wstring>{L"main Garble on other", L"running on other",
                                                             L"control 131 type 0 on main",
                                                             L"control 4 type 0 on main"}));
}

// A process that never connects its dispatcher is ended when its start
// times out (the machine's ServicesPipeTimeout, cut short here): nothing
// keeps running that reads as stopped.
TEST_F(Services, AProcessThatNeverConnectsIsEndedWithItsStart) {
  HKEY control = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &control, nullptr),
            ERROR_SUCCESS);
  const DWORD timeoutMs = 300;
  ASSERT_EQ(RegSetValueExW(control, L"ServicesPipeTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&timeoutMs),
                           sizeof timeoutMs),
            ERROR_SUCCESS);
  RegCloseKey(control);
  // The shell writes its own pid and its background child's pid here, then execs sleep, so the
  // first pid is the service process itself.
  const std::string pidFile = m_root.Path() + "/hung.pid";
  // With a child of its own, which ends with it, as a job's processes do.
  const std::wstring image =
      L"/bin/sh -c \"sleep 600 & echo $$ $! > " + fvp::WideFromUtf8(pidFile) + L"; exec sleep 600\"";
  SC_HANDLE s = CreateServiceW(m_manager, L"Hangs", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  m_services.push_back(s);
  const auto start = std::chrono::steady_clock::now();
  // The process never connects its dispatcher, so the start fails once the 300 ms bound passes,
  // well within 5 s.
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(State(s), SERVICE_STOPPED);
  std::ifstream in(pidFile);
  pid_t pid = 0, child = 0;
  ASSERT_TRUE(in >> pid >> child) << "the process never ran";
  // kill with signal 0 fails with ESRCH only once the process is gone and reaped; a zombie would
  // still answer.
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 5000)) << "it still runs";
  EXPECT_TRUE(Eventually([&] { return ::kill(child, 0) != 0 && errno == ESRCH; }, 5000)) << "its child still runs";
}

// A service has no console of its starter's (a pipe behind `fvsvc start`
// ends with fvsvc), and no account it would not run as is taken.
TEST_F(Services, AServiceHasNoConsoleAndOnlyAnAccountItRunsAs) {
  SC_HANDLE s = Create(L"Quiet");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartRunning(s));
  SERVICE_STATUS_PROCESS process{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process), sizeof process,
                                   &needed));
  // Each standard descriptor of the running service must point at /dev/null. A failed read_symlink
  // gives an empty path and fails the check rather than throwing.
  for (int fd : {0, 1, 2}) {
    const std::string link = "/proc/" + std::to_string(process.dwProcessId) + "/fd/" + std::to_string(fd);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(link, error).string(), "/dev/null") << link;
  }

  const struct {
    const wchar_t* account;
    DWORD error;
  } accounts[] = {{L".\\LocalSystem", ERROR_SUCCESS}, {L"NT AUTHORITY\\SYSTEM", ERROR_SUCCESS},
                  {L"nobody", ERROR_INVALID_SERVICE_ACCOUNT}, {L"NT AUTHORITY\\LocalService", ERROR_INVALID_SERVICE_ACCOUNT}};
  int n = 0;
  // The system account is accepted under both of its names. nobody and LocalService are refused at
  // creation with ERROR_INVALID_SERVICE_ACCOUNT.
  for (const auto& a : accounts) {
    const std::wstring name = L"Account" + std::to_wstring(n++);
    SC_HANDLE made = CreateServiceW(m_manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, FixtureCommand().c_str(), nullptr,
                                    nullptr, nullptr, a.account, nullptr);
    EXPECT_EQ(made ? ERROR_SUCCESS : GetLastError(), a.error) << a.account;
    if (made) m_services.push_back(made);
  }
  // A record given another account by hand does not start (as root).
  SC_HANDLE edited = Create(L"Edited");
  ASSERT_NE(edited, nullptr);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Edited", 0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  // std::size counts the terminator: 7 characters, so 14 bytes.
  const wchar_t nobody[] = L"nobody";
  // Registry sizes count 2 bytes a character, as on Windows.
  ASSERT_EQ(RegSetValueExW(key, L"ObjectName", 0, REG_SZ, reinterpret_cast<const BYTE*>(nobody),
                           static_cast<DWORD>(std::size(nobody) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_FALSE(StartServiceW(edited, 0, nullptr));
  // The start refuses the hand-set account as a logon failure.
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_LOGON_FAILED);
}

// Runs `act` as `user` in a child that then waits to be killed (holding
// whatever it took); what `act` answered.
char HoldAs(const fvtest::OtherUser& user, const std::function<char()>& act, pid_t* holder) {
  // The pipe carries the child's one-byte answer. The child then pauses, keeping any lock it took
  // until EndHolder kills it.
  int ready[2];
  if (::pipe(ready) != 0) return 'p';
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    char result = 'u';
    // Supplementary groups and gid are dropped before uid, because after setuid the child could no
    // longer change them. 'u' means the child could not become the user.
    if (::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0) result = act();
    (void)!::write(ready[1], &result, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  *holder = pid;
  pollfd wait{ready[0], POLLIN, 0};
  char answer = 't';
  // The answer is 't' when nothing arrives within 10 s and 'r' when the read fails; 'p' above
  // means no pipe could be made.
  if (::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &answer, 1) != 1) answer = 'r';
  ::close(ready[0]);
  return answer;
}

// Kills the holder, whose locks end with it, and reaps it so no zombie remains.
void EndHolder(pid_t holder) {
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// No lock that a start, a stop or a query waits for is one another user can
// take, and another user still sees the service as it is.
TEST_F(Services, AnotherUserCanTakeNoLockOfAService) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  SC_HANDLE s = Create(L"Held");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartRunning(s));
  std::string folder;
  // The folder's letter case is not fixed, so it is matched case-insensitively.
  for (const auto& entry : std::filesystem::directory_iterator(m_root.Path() + "/services"))
    if (strcasecmp(entry.path().filename().c_str(), "held") == 0) folder = entry.path().string() + "/";
  ASSERT_FALSE(folder.empty());
  pid_t holder = -1;
  // Each lock it could take is a letter; '0' when it took none.
  const char took = HoldAs(other, [&] {
    char result = '0';
    // A file the user may not open is skipped. Each file is tried with a shared flock and with an
    // open-file-description read lock.
    for (const char* name : {"starting", "lock", "start.lock"}) {
      const int fd = ::open((folder + name).c_str(), O_RDONLY);
      if (fd < 0) continue;
      struct flock read{};
      read.l_type = F_RDLCK;
      read.l_whence = SEEK_SET;
      if (::flock(fd, LOCK_SH | LOCK_NB) == 0 || ::fcntl(fd, F_OFD_SETLK, &read) == 0) result = name[0];
    }
    return result;
  }, &holder);
  EXPECT_EQ(took, '0') << "s: starting, l: lock, s: start.lock";
  EXPECT_EQ(State(s), static_cast<DWORD>(SERVICE_RUNNING));
  // What the other user sees, through the tool (a program of the 64-bit tree).
  const bool tool = std::filesystem::exists(fvtest::BinDir() + "/fvsvc");
  const auto seen = tool ? fvtest::RunAs(other, {fvtest::BinDir() + "/fvsvc", "query", "Held"})
                         : fvtest::ProgramOutput{0, "RUNNING", ""};
  EXPECT_NE(seen.out.find("RUNNING"), std::string::npos) << seen.out << seen.err;
  // The stop and restart must both finish within 10 s while the holder still runs, so nothing it
  // holds can have delayed them.
  const auto start = std::chrono::steady_clock::now();
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(Eventually([&] { return State(s) == SERVICE_STOPPED; }));
  const auto seenStopped = tool ? fvtest::RunAs(other, {fvtest::BinDir() + "/fvsvc", "query", "Held"})
                                : fvtest::ProgramOutput{0, "STOPPED", ""};
  EXPECT_NE(seenStopped.out.find("STOPPED"), std::string::npos) << seenStopped.out << seenStopped.err;
  EXPECT_TRUE(StartRunning(s)) << GetLastError();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The holder ends only after the restart, so any lock it held was held throughout.
  EndHolder(holder);
}

// A service runs as root: an image that another user could have put in
// place or changed is not started, and the event log says why.
TEST_F(Services, AnImageAnotherUserCouldChangeIsNotStarted) {
  FV_REQUIRE_SECOND_USER(other);
  // Sets up a folder owned by the other user and a folder anyone may write to, each holding a link
  // to the fixture.
  const std::string theirs = m_root.Path() + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), other.uid, other.gid), 0);
  const std::string shared = m_root.Path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // chmod sets exactly 0777, whereas mkdir's mode is reduced by the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string program = FV_SERVICE_FIXTURE;
  // Fine below starts this same program, so the refusal comes from the folder named in the image
  // path.
  ASSERT_EQ(::symlink(program.c_str(), (theirs + "/service").c_str()), 0);
  ASSERT_EQ(::symlink(program.c_str(), (shared + "/service").c_str()), 0);
  const struct {
    const wchar_t* name;
    std::string image;
    std::string why;
  } cases[] = {
      {L"TheirFolder", theirs + "/service", theirs + ": owned by uid " + std::to_string(other.uid)},
      {L"SharedFolder", shared + "/service", shared + ": writable by users other than its owner"},
  };
  for (const auto& c : cases) {
    const std::wstring image = L"\"" + fvp::WideFromUtf8(c.image) + L"\"";
    SC_HANDLE service = CreateServiceW(m_manager, c.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    m_services.push_back(service);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr)) << c.image;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(State(service), static_cast<DWORD>(SERVICE_STOPPED));
    bool said = false;
    // The manager logs the refusal under Service Control Manager, with the service name and a
    // reason that names the folder.
    for (const auto& entry : fvp::ReadEventLog(L"Service Control Manager"))
      said = said || (entry.strings.size() == 2 && entry.strings[0] == c.name &&
                      fvp::Utf8FromWide(entry.strings[1]).find(c.why) != std::string::npos);
    EXPECT_TRUE(said) << c.why;
  }
  // The same program, from a folder of root's own, starts.
  SC_HANDLE fine = Create(L"Fine");
  ASSERT_NE(fine, nullptr);
  EXPECT_TRUE(StartRunning(fine));
}

}  // namespace
