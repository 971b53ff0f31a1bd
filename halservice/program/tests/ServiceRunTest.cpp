// The installed HAL service under the platform's service manager, with the
// simulated scanner in this process and clients through the real COM call
// channel: this process, and client processes (hal_service_client) that a
// test drives line by line and may kill.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/LLDError.h"
#include "api/LLDTypes.h"
#include "device_key.h"
#include "fvsim/pattern.h"
#include "fvsim/scanner.h"
#include "fvsim/sheets.h"
#include "fvtest/ready_program.h"
#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "hal/QRNHAL.h"
#include "hal_fixture.h"
#include "platform/atl.h"
#include "platform/atlcom.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/eventlog.h"
#include "platform/loader.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "read_helpers.h"
#include "sharedbuffers/SharedBuffers.h"

// The environment that posix_spawn hands to each hal_service_client, so a client process sees the
// same variables as this test process.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The service name that Install creates with "--index 0 --service --instance 0". StartService,
// State, Control and Stopped open the service by this name, and Events reads the service's log
// under it.
const wchar_t kService[] = L"FV2650HS_0000_0";
// PressSeen waits on this event after a short press (400 ms held) and on the long one after a 1500
// ms hold. The tests expect the short event to exist only while the service polls the button, so
// ButtonEventsExist looks for it alone.
const wchar_t kShortEvent[] = L"Global\\Brelt Folvanix 2650 DuplexShort";
const wchar_t kLongEvent[] = L"Global\\Brelt Folvanix 2650 DuplexLong";
// This process's id, given as the first argument of every LockScanner this process makes.
const LONG kSelf = static_cast<LONG>(::GetCurrentProcessId());
// The NoButtonPoll value that switches polling off (halservice/README.md).
constexpr DWORD kNoButtonPollValueForTest = 1;
// The button thread holds the device lock for one poll every round, so a
// free lock may still be busy for a moment: a client that must get it waits
// this long, not 0.
constexpr DWORD kPollRound = 2000;

// Waits until `done` holds, looking every 50 ms, for `limit` at most.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  // The deadline is fixed once. Because `done` is checked before the clock, a condition that
  // already holds returns true at once, and `done` is looked at one last time before false is
  // returned. A 15 s limit gives about 300 looks.
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A hal_service_client process, driven one command a line.
class Client {
 public:
  // Spawns the client with argv {program, instance digit} and pipes on its stdin and stdout. Both
  // pipes are O_CLOEXEC, so in the child only descriptors 0 and 1 survive exec, because dup2
  // clears the flag on its copy. If either pipe fails, the constructor returns with both
  // descriptors at -1, so Ready stays false.
  explicit Client(unsigned instance = 0) {
    std::string program = fvtest::BinDir() + "/hal_service_client", digit = std::to_string(instance);
    char* argv[] = {program.data(), digit.data(), nullptr};
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end of `in` becomes the child's stdin and the write end of `out` its stdout. The
    // child's stderr stays the test's own.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // A failed spawn leaves m_pid at -1. The pipe ends are still closed below, so the ReadLine at
    // the end of the constructor sees EOF at once and m_ready stays false.
    if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of the child's stdin and the read end of its stdout.
    // Since the parent closed its copies of the child's ends, EOF reaches m_out as soon as the
    // child is gone.
    m_in = in[1];
    m_out = out[0];
    // The client's first line must be exactly "ready", and it may take up to 30 s to arrive.
    // Anything else, or silence, leaves the client not ready.
    m_ready = ReadLine(30000) == "ready";
  }
  // A scoped Client kills its process when the scope ends. AKilledClientNeverLeavesTheDeviceLocked
  // uses this to kill a client that holds the lock.
  ~Client() { Kill(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Ready() const { return m_ready; }
  pid_t Pid() const { return m_pid; }
  // The HRESULT of one command ("0x..." and a value), empty when no answer came.
  std::string Ask(const std::string& command, int timeoutMs = 60000) {
    const std::string line = command + "\n";
    if (m_in < 0 || ::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return ReadLine(timeoutMs);
  }
  // Parses the first ten characters as base 16, for example "0x80004005 …" gives E_FAIL; strtoul
  // accepts the leading "0x". An empty answer, meaning a dead or silent client, maps to
  // E_UNEXPECTED, so it can never be mistaken for S_OK.
  HRESULT Hr(const std::string& command) {
    const std::string answer = Ask(command);
    return answer.empty() ? E_UNEXPECTED
                          : static_cast<HRESULT>(std::stoul(answer.substr(0, 10), nullptr, 16));
  }
  // Closes the pipes, then sends SIGKILL and reaps the child with waitpid so no zombie is left.
  // Every field is set to -1 afterwards, so a second call, such as the destructor's after an
  // explicit Kill, does nothing.
  void Kill() {
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
    m_in = m_out = -1;
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
  }

 private:
  // Returns a complete line from m_buffer first. Otherwise it polls m_out for the time left and
  // appends up to 256 bytes per read, so a line split over several reads is joined. Bytes after
  // the newline stay buffered for the next call. A timeout, a poll error, EOF or a read error
  // gives an empty string.
  std::string ReadLine(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return line;
      }
      // The time left is recomputed each round, so several partial reads together never wait
      // longer than timeoutMs.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{m_out, POLLIN, 0};
      if (m_out < 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char chunk[256];
      const ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return "";
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // -1 means no child; Kill only signals a positive pid.
  pid_t m_pid = -1;
  // Stdin write end and stdout read end of the child, each -1 once closed or never opened.
  int m_in = -1, m_out = -1;
  // Bytes read from the child but not yet returned as a line.
  std::string m_buffer;
  bool m_ready = false;
};

// A process that only lives, as a client's named owner that can die.
class Sleeper {
 public:
  // Starts /bin/sleep 300 through CreateProcessW. The process outlives any test and dies only
  // through Kill, so its pid can serve as a client's named owner whose death the test controls.
  // Only the process handle is kept. If creation fails, m_info stays zeroed, Pid is 0 and Kill
  // does nothing.
  Sleeper() {
    std::wstring line = L"/bin/sleep 300";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &m_info))
      ::CloseHandle(m_info.hThread);
  }
  ~Sleeper() {
    Kill();
    if (m_info.hProcess) ::CloseHandle(m_info.hProcess);
  }
  DWORD Pid() const { return m_info.dwProcessId; }
  // Waits up to 10 s after TerminateProcess so the process is gone before the caller takes its
  // time stamp; the tests measure from the moment Kill returns.
  void Kill() {
    if (!m_info.hProcess) return;
    ::TerminateProcess(m_info.hProcess, 1);
    ::WaitForSingleObject(m_info.hProcess, 10000);
  }

 private:
  PROCESS_INFORMATION m_info{};
};

// The driver of this process, as a second user of the device would hold
// it: the device lock is shared by every process.
class DriverHandle {
 public:
  // Loads FV2650LD.dll in this process and opens the device through its exported Control with
  // ccOpenScanner, the device path going in as the xml argument and the handle coming back in
  // m_handle. A missing library, a missing export or a failed open all leave m_handle null, so
  // Open reports false.
  explicit DriverHandle(const std::wstring& device) {
    m_library = ::LoadLibraryW(L"FV2650LD.dll");
    m_control =
        m_library ? reinterpret_cast<LLDControlProc>(::GetProcAddress(m_library, "Control")) : nullptr;
    // The open call writes the new handle through `out`, and this size tells it how much room
    // there is.
    SIZE_T size = sizeof m_handle;
    if (!m_control || !Call(nullptr, ccOpenScanner, device.c_str(), nullptr, 0, &m_handle, &size))
      m_handle = nullptr;
  }
  ~DriverHandle() {
    if (m_handle) Call(m_handle, ccCloseScanner, nullptr, nullptr, 0, nullptr, nullptr);
    if (m_library) ::FreeLibrary(m_library);
  }
  bool Open() const { return m_handle != nullptr; }
  // The device lock could be taken at once (and is given back).
  bool LockFree() {
    DWORD timeout = 0;
    if (!m_handle || !Call(m_handle, ccLockScanner, nullptr, &timeout, sizeof timeout, nullptr, nullptr))
      return false;
    Call(m_handle, ccUnlockScanner, nullptr, nullptr, 0, nullptr, nullptr);
    return true;
  }

 private:
  // Every Control call may hand back a result string. It is freed here unread, and only the BOOL
  // is returned.
  BOOL Call(PVOID handle, DWORD code, LPCWSTR xml, PVOID in, SIZE_T inSize, PVOID out, SIZE_T* outSize) {
    BSTR result = nullptr;
    const BOOL ok = m_control(handle, code, xml, nullptr, in, inSize, out, outSize, &result);
    ::SysFreeString(result);
    return ok;
  }
  HMODULE m_library = nullptr;
  LLDControlProc m_control = nullptr;
  PVOID m_handle = nullptr;
};

// TearDown releases m_hal first, then stops every service while the simulated device still exists,
// and only then removes the device and the feeder. COM is uninitialized only if SetUp got that
// far, and after the last COM pointer is gone.
class ServiceRunTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fvp::SetSystemSetting("GeoId", "244"));
    // The multithreaded apartment lets the std::async threads of the tests call m_hal directly,
    // without marshalling the pointer.
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Set only after CoInitializeEx succeeded, because a failed ASSERT returns from SetUp early
    // and TearDown must not uninitialize what was never initialized.
    m_coInit = true;
    RegisterQRNHALInterface();
    // The library handle is kept for the whole test and freed in TearDown; a null handle fails
    // SetUp.
    m_buffers = haltest::RegisterSharedBuffers();
    ASSERT_NE(m_buffers, nullptr);
  }
  void TearDown() override {
    m_hal.Release();
    StopEveryService();
    m_sim.reset();
    m_feeder.reset();
    if (m_coInit) ::CoUninitialize();
    if (m_buffers) ::FreeLibrary(m_buffers);
  }

  // The simulated scanner with `scenario`: its arrival.
  void StartDevice(const std::string& scenario = "sheets 2") {
    haltest::StartSimulator(scenario, m_feeder, m_sim);
  }
  // Its removal.
  void StopDevice() { m_sim.reset(); }
  std::wstring DevicePath() const { return fvinstall::DevicePath({}); }

  // The device key and the service copy FV2650HS_0000_0, as the installer
  // places them.
  void Install() {
    // Installs from the root's pkg folder; a nonzero exit fails the test with the installer's
    // stderr.
    const auto output = fvtest::RunProgram({"fv2650install", "--index", "0", "--service", "--instance", "0",
                                            "--folder", m_root.Path() + "/pkg"});
    ASSERT_EQ(output.code, 0) << output.err;
  }
  // Starts the service; its state once it left START_PENDING.
  DWORD StartService() {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? ::OpenServiceW(manager, kService, SERVICE_ALL_ACCESS) : nullptr;
    const BOOL started = service && ::StartServiceW(service, 0, nullptr);
    if (service) ::CloseServiceHandle(service);
    if (manager) ::CloseServiceHandle(manager);
    if (!started) return 0;
    // A failed query returns state 0, which is not START_PENDING, so the wait then ends at once.
    WaitUntil([&] { return State() != SERVICE_START_PENDING; }, 30s);
    return State();
  }
  // Opens the scanner for duplex grey, locks it and allocates 8 MiB of raster
  // blocks: their buffer's name in `raster`.
  void OpenLockedWithBlocks(CComBSTR& raster) {
    // The order is open, set duplex grey, lock, allocate. 8388608 bytes in blocks of 262144 gives
    // 32 blocks. The answer wraps the buffer's name in <Buffer><Name>…</Name></Buffer>.
    ASSERT_EQ(Call(m_hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
    ASSERT_EQ(Call(m_hal, QRNHAL_CC_SET_CURRENT, haltest::kDuplexGray), S_OK);
    LONG status = 0;
    ASSERT_EQ(m_hal->LockScanner(kSelf, &status, 5000), S_OK);
    std::wstring answer;
    ASSERT_EQ(Call(m_hal, QRNHAL_CC_ALLOCATE_RBLOCKS,
                   L"<Allocate><MemSize>8388608</MemSize><BlockSize>262144</BlockSize></Allocate>", &answer),
              S_OK);
    const std::wstring prefix = L"<Buffer><Name>", suffix = L"</Name></Buffer>";
    // The prefix is 14 characters and the suffix 16, so the answer must be longer than 30. This
    // keeps the substring length below at 1 or more instead of wrapping around.
    ASSERT_GT(answer.size(), prefix.size() + suffix.size()) << answer;
    raster = answer.substr(prefix.size(), answer.size() - prefix.size() - suffix.size()).c_str();
  }
  // Installs and starts it with the device there; the test's client.
  void Run(const std::string& scenario = "sheets 2") {
    StartDevice(scenario);
    Install();
    ASSERT_EQ(StartService(), SERVICE_RUNNING);
    ASSERT_EQ(::CoCreateInstance(CLSID_QRNHALFV2650_0, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                                 reinterpret_cast<void**>(&m_hal)),
              S_OK);
  }
  // The status stays zeroed when the service cannot be opened or queried, so the result is 0,
  // which matches no SERVICE_* state. `out` receives the whole status so callers can check
  // dwWin32ExitCode.
  DWORD State(SERVICE_STATUS* out = nullptr) {
    SERVICE_STATUS status{};
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? ::OpenServiceW(manager, kService, SERVICE_QUERY_STATUS) : nullptr;
    if (service) ::QueryServiceStatus(service, &status);
    if (service) ::CloseServiceHandle(service);
    if (manager) ::CloseServiceHandle(manager);
    if (out) *out = status;
    return status.dwCurrentState;
  }
  // Sends a control (with event data for the system's controls); the
  // handler's answer.
  DWORD Control(DWORD control, DWORD eventType = 0, const void* data = nullptr, DWORD size = 0,
                const std::wstring& device = {}) {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? ::OpenServiceW(manager, kService, SERVICE_ALL_ACCESS) : nullptr;
    const DWORD result = service ? fvp::SendServiceControl(service, control, eventType, data, size, device)
                                 : ERROR_SERVICE_DOES_NOT_EXIST;
    if (service) ::CloseServiceHandle(service);
    if (manager) ::CloseServiceHandle(manager);
    return result;
  }
  // Polls State every 50 ms for up to 30 s.
  bool Stopped() {
    return WaitUntil([&] { return State() == SERVICE_STOPPED; }, 30s);
  }
  // Every service of the root stopped, and killed when it does not stop.
  void StopEveryService() {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return;
    for (const auto& record : fvp::ListServices()) {
      SC_HANDLE service = ::OpenServiceW(manager, record.name.c_str(), SERVICE_ALL_ACCESS);
      if (!service) continue;
      SERVICE_STATUS status{};
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      SERVICE_STATUS_PROCESS process{};
      DWORD needed = 0;
      const auto end = Clock::now() + 30s;
      // The wait also ends when the query fails; the last state read, or 0, decides below.
      while (::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                                    sizeof process, &needed) &&
             process.dwCurrentState != SERVICE_STOPPED && Clock::now() < end)
        std::this_thread::sleep_for(50ms);
      // A stopped service, or one whose status could never be read, has process id 0 here and is
      // left alone.
      if (process.dwCurrentState != SERVICE_STOPPED && process.dwProcessId) {
        ADD_FAILURE() << "the service did not stop";
        if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process.dwProcessId)) {
          ::TerminateProcess(h, 1);
          ::WaitForSingleObject(h, 10000);
          ::CloseHandle(h);
        }
      }
      ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
  }
  // The event-log texts of the service, in order.
  std::vector<std::wstring> Events() {
    // Keeps only the first string of each entry, in log order; entries without strings are
    // skipped.
    std::vector<std::wstring> texts;
    for (const auto& entry : fvp::ReadEventLog(kService))
      if (!entry.strings.empty()) texts.push_back(entry.strings.front());
    return texts;
  }
  // Only an exact match of a whole first string counts.
  bool HasEvent(const std::wstring& text) {
    for (const auto& t : Events())
      if (t == text) return true;
    return false;
  }

  // False both when no event of that name exists and when it exists but is not set, because the
  // zero time-out wait only tests the state.
  bool PresentSet() {
    HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, lld::DevicePresentEventName(DevicePath()).c_str());
    const bool set = event && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    if (event) ::CloseHandle(event);
    return set;
  }
  // Tests only whether the short-press event exists, which the tests take as the sign that the
  // button is being polled.
  static bool ButtonEventsExist() {
    HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, kShortEvent);
    if (event) ::CloseHandle(event);
    return event != nullptr;
  }
  // Presses the button (`holdMs`) until `eventName` is set, for `limit` at most.
  bool PressSeen(const wchar_t* eventName, std::uint64_t holdMs = 400,
                 std::chrono::milliseconds limit = 15s) {
    HANDLE event = ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, eventName);
    if (!event) return false;
    bool seen = false;
    for (const auto end = Clock::now() + limit; !seen && Clock::now() < end;) {
      m_sim->Device().PressButton(holdMs);
      seen = ::WaitForSingleObject(event, static_cast<DWORD>(holdMs + 1500)) == WAIT_OBJECT_0;
    }
    ::CloseHandle(event);
    return seen;
  }
  // xmlIn goes as a BSTR or as null. When the caller gives no input variant, an empty one is
  // passed, and the output variant starts as ULONG 0. The answer string is copied into xmlOut,
  // empty when null, then freed.
  HRESULT Call(IQRNHAL* hal, LONG code, const wchar_t* xmlIn = nullptr, std::wstring* xmlOut = nullptr,
               VARIANT* in = nullptr) {
    CComVariant empty, out(ULONG{0});
    CComBSTR text(xmlIn);
    BSTR answer = nullptr;
    const HRESULT hr = hal->Control(code, xmlIn ? text.m_str : nullptr, &answer, in ? in : &empty, &out);
    if (xmlOut) *xmlOut = answer ? answer : L"";
    ::SysFreeString(answer);
    return hr;
  }
  // Writes the value under HKLM. The tests call it before Run, so it is in place when the service
  // starts.
  static void SetNoButtonPoll(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"software\\quendrale\\QRN", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, L"NoButtonPoll", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    ::RegCloseKey(key);
  }

  bool m_coInit = false;
  HMODULE m_buffers = nullptr;
  // Outlives a StopDevice, so the sheets fed before a removal can still be checked.
  std::unique_ptr<fvsim::SheetFeeder> m_feeder;
  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  CComPtr<IQRNHAL> m_hal;
};

// Two duplex sheets give four images: sheets 1 and 2, front and back. Each image is checked
// against the pattern the feeder printed for that sheet and side.
TEST_F(ServiceRunTest, AClientScansADuplexBatchIntoSharedBuffers) {
  Run("sheets 2");
  ASSERT_EQ(Call(m_hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
  std::wstring answer;
  ASSERT_EQ(Call(m_hal, QRNHAL_CC_SET_CURRENT, haltest::kDuplexGray, &answer), S_OK)
      << fvp::Utf8FromWide(answer);
  // The status starts at 5 so the check below proves LockScanner wrote 0.
  LONG status = 5;
  ASSERT_EQ(m_hal->LockScanner(kSelf, &status, 5000), S_OK);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(Call(m_hal, QRNHAL_CC_ALLOCATE_RBLOCKS,
                 L"<Allocate><MemSize>8388608</MemSize><BlockSize>262144</BlockSize></Allocate>", &answer),
            S_OK);
  const std::wstring prefix = L"<Buffer><Name>", suffix = L"</Name></Buffer>";
  ASSERT_EQ(answer.rfind(prefix, 0), 0u) << fvp::Utf8FromWide(answer);
  const std::wstring raster = answer.substr(prefix.size(), answer.size() - prefix.size() - suffix.size());
  CComPtr<ISharedMemoryBuffer> meta;
  ASSERT_EQ(::CoCreateInstance(CLSID_SharedMemoryBuffer, nullptr, CLSCTX_ALL, __uuidof(ISharedMemoryBuffer),
                               reinterpret_cast<void**>(&meta)),
            S_OK);
  // This process allocates the 1 MiB metadata buffer by name, and Read receives both buffer names.
  CComBSTR metaName(L"Local\\ServiceMeta"), rasterName(raster.c_str());
  ASSERT_EQ(meta->AllocateBuffer(1 << 20, metaName), S_OK);

  // boundarySession asks Read to go on to the end of the session, which is why the last block must
  // carry that boundary.
  ASSERT_EQ(m_hal->Read(rasterName, metaName, boundarySession), S_OK);
  const haltest::Filled f = haltest::ReadRasterMapping(raster);
  ASSERT_EQ(f.descriptors.size(), f.blocks.size());
  std::map<std::pair<LONG, LONG>, std::vector<BYTE>> images;
  for (size_t i = 0; i < f.blocks.size(); ++i) {
    // Blocks are grouped by the page and side in their descriptors and appended in arrival order,
    // so an image spread over several blocks becomes one byte vector.
    auto& image = images[{f.descriptors[i].values[kRbPage], f.descriptors[i].values[kRbSide]}];
    image.insert(image.end(), f.blocks[i].data.begin(), f.blocks[i].data.end());
  }
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(f.blocks.back().boundary, boundarySession);
  for (unsigned sheet = 1; sheet <= 2; ++sheet)
    for (fvsim::Side side : {fvsim::Side::kFront, fvsim::Side::kBack})
      EXPECT_EQ(images[std::make_pair(static_cast<LONG>(sheet), static_cast<LONG>(side))],
                fvsim::PatternImage(m_feeder->LastWindow(side)->Geometry(), sheet, side))
          << "sheet " << sheet << " side " << static_cast<int>(side);
  LPVOID view = nullptr;
  ASSERT_EQ(meta->MapView(0, 1 << 20, &view), S_OK);
  EXPECT_EQ(static_cast<const MetaBlockHeader*>(view)->XmlOffset, 40u) << "the metadata block";
  meta->UnmapView(view);

  EXPECT_EQ(m_hal->UnlockScanner(&status), S_OK);
  EXPECT_EQ(Call(m_hal, QRNHAL_CC_CLOSE_SCANNER), S_OK);
}

// The other process holds the lock, so this process's 600 ms attempt must fail busy and last at
// least 550 ms, which allows 50 ms of clock slack. After the other's unlock, this process waits up
// to one poll round, since the button thread may hold the lock for a moment.
TEST_F(ServiceRunTest, TwoClientsCompeteForTheLock) {
  Run();
  Client other;
  ASSERT_TRUE(other.Ready());
  ASSERT_EQ(other.Hr("open"), S_OK);
  ASSERT_EQ(other.Hr("lock 1000"), S_OK);
  ASSERT_EQ(Call(m_hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
  LONG status = 0;
  const auto start = Clock::now();
  EXPECT_EQ(m_hal->LockScanner(kSelf, &status, 600), QRNHAL_S_SCANNER_BUSY);
  EXPECT_GE(Clock::now() - start, 550ms) << "the wait lasts the time-out";
  ASSERT_EQ(other.Hr("unlock"), S_OK);
  EXPECT_EQ(m_hal->LockScanner(kSelf, &status, kPollRound), S_OK);
  EXPECT_EQ(other.Hr("lock 0"), QRNHAL_S_SCANNER_BUSY);
  EXPECT_EQ(m_hal->UnlockScanner(&status), S_OK);
}

// Leaving the braces destroys `holder`, which kills its process while it holds the lock. The
// service must then give the lock to this process within 10 s, even though the wait allows 20 s.
TEST_F(ServiceRunTest, AKilledClientNeverLeavesTheDeviceLocked) {
  Run();
  ASSERT_EQ(Call(m_hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
  LONG status = 0;
  {
    Client holder;
    ASSERT_TRUE(holder.Ready());
    ASSERT_EQ(holder.Hr("open"), S_OK);
    ASSERT_EQ(holder.Hr("lock 1000"), S_OK);
    EXPECT_EQ(m_hal->LockScanner(kSelf, &status, 0), QRNHAL_S_SCANNER_BUSY);
  }  // killed
  const auto killed = Clock::now();
  EXPECT_EQ(m_hal->LockScanner(kSelf, &status, 20000), S_OK);
  EXPECT_LT(Clock::now() - killed, 10s);
}

// A client alive whose named owner died: its scanner goes after two idle
// seconds (no button thread here, nothing else asks), which frees the device.
TEST_F(ServiceRunTest, AScannerWhoseOwnerDiedIsReleasedWhenTheServiceIsIdle) {
  // Without polling, nothing but the clients touches the device, so LockFree below reflects only
  // the client's lock.
  SetNoButtonPoll(kNoButtonPollValueForTest);
  Run();
  DriverHandle driver(DevicePath());  // opened while the device is free
  ASSERT_TRUE(driver.Open());
  Client client;
  ASSERT_TRUE(client.Ready());
  Sleeper owner;
  ASSERT_EQ(client.Hr("open"), S_OK);
  // "lockas" names the Sleeper as the lock's owner instead of the client process itself, so
  // killing the Sleeper kills the owner while the client stays alive.
  ASSERT_EQ(client.Hr("lockas " + std::to_string(owner.Pid()) + " 1000"), S_OK);
  EXPECT_FALSE(driver.LockFree());
  owner.Kill();
  const auto died = Clock::now();
  // LockFree is polled every 50 ms. It must not turn true before 1.5 s, which is the two idle
  // seconds less slack.
  EXPECT_TRUE(WaitUntil([&] { return driver.LockFree(); }, 20s));
  EXPECT_GE(Clock::now() - died, 1500ms) << "after the idle time, not at once";
  EXPECT_EQ(client.Hr("status"), E_FAIL) << "its object has no scanner any more";
}

TEST_F(ServiceRunTest, ALockWaitEndsWhenTheHoldersOwnerDies) {
  Run();
  Client holder;
  ASSERT_TRUE(holder.Ready());
  Sleeper owner;
  ASSERT_EQ(holder.Hr("open"), S_OK);
  ASSERT_EQ(holder.Hr("lockas " + std::to_string(owner.Pid()) + " 1000"), S_OK);
  ASSERT_EQ(Call(m_hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
  // The wait runs on its own thread with no time-out. m_hal is captured as a raw pointer, which is
  // valid because the future is waited on before the test ends.
  auto waiting = std::async(std::launch::async, [hal = m_hal.p] {
    LONG status = 0;
    return hal->LockScanner(kSelf, &status, INFINITE);
  });
  EXPECT_EQ(waiting.wait_for(1s), std::future_status::timeout) << "the device is held";
  owner.Kill();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), S_OK);
}

// A stop while this process waits for a lock held by another client. The wait must end with an
// error, the service must stop with exit code 0, and the device lock, the holder's connection and
// the present event must all be given up.
TEST_F(ServiceRunTest, AStopEndsALockWaitAndGivesTheDeviceBack) {
  SetNoButtonPoll(kNoButtonPollValueForTest);  // nothing else takes the device meanwhile
  Run();
  DriverHandle driver(DevicePath());  // opened while the device is free
  ASSERT_TRUE(driver.Open());
  Client holder;
  ASSERT_TRUE(holder.Ready());
  ASSERT_EQ(holder.Hr("open"), S_OK);
  ASSERT_EQ(holder.Hr("lock 1000"), S_OK);
  ASSERT_EQ(Call(m_hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
  auto waiting = std::async(std::launch::async, [hal = m_hal.p] {
    LONG status = 0;
    return hal->LockScanner(kSelf, &status, INFINITE);
  });
  EXPECT_EQ(waiting.wait_for(1s), std::future_status::timeout);
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), 0u);
  EXPECT_TRUE(Stopped());
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_NE(waiting.get(), S_OK);
  SERVICE_STATUS status{};
  State(&status);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_TRUE(driver.LockFree()) << "the device is free after the stop";
  // The holder's process lives on, but its calls now fail because the server process is gone.
  EXPECT_EQ(holder.Hr("status"), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_FALSE(PresentSet()) << "the present event went with the service";
}

TEST_F(ServiceRunTest, ControlsAndTheirAnswers) {
  Run();
  // Each control with the handler's expected answer; the service must stay running after every
  // one.
  const struct {
    DWORD control;
    DWORD answer;
  } controls[] = {
      {SERVICE_CONTROL_PAUSE, 0},
      {SERVICE_CONTROL_CONTINUE, 0},
      {SERVICE_CONTROL_INTERROGATE, 0},
      {SERVICE_CONTROL_POWEREVENT, 0},
      {SERVICE_CONTROL_HARDWAREPROFILECHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      // Not among the controls it accepts: refused before its handler.
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_CONTROL_NETBINDADD, ERROR_INVALID_SERVICE_CONTROL},
  };
  for (const auto& c : controls) {
    EXPECT_EQ(Control(c.control), c.answer) << c.control;
    EXPECT_EQ(State(), SERVICE_RUNNING) << c.control;
  }
  // Only the hardware-profile change, answered ERROR_CALL_NOT_IMPLEMENTED, is expected to log this
  // text.
  EXPECT_TRUE(HasEvent(L"Bad service request")) << "the hardware-profile change";

  // Session changes reach the client's open driver handle and the log.
  ASSERT_EQ(Call(m_hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
  // WTS_CONSOLE_CONNECT through WTS_SESSION_UNLOCK are consecutive values, eight types, sent in
  // the order of `names`. Each carries session id 1.
  for (DWORD type = WTS_CONSOLE_CONNECT; type <= WTS_SESSION_UNLOCK; ++type) {
    WTSSESSION_NOTIFICATION session{sizeof session, 1};
    EXPECT_EQ(Control(SERVICE_CONTROL_SESSIONCHANGE, type, &session, sizeof session), 0u);
  }
  const std::vector<std::wstring> names = {
      L"WTS_CONSOLE_CONNECT", L"WTS_CONSOLE_DISCONNECT", L"WTS_REMOTE_CONNECT", L"WTS_REMOTE_DISCONNECT",
      L"WTS_SESSION_LOGON",   L"WTS_SESSION_LOGOFF",     L"WTS_SESSION_LOCK",   L"WTS_SESSION_UNLOCK"};
  std::vector<std::wstring> logged;
  for (const auto& text : Events())
    if (text.rfind(L"WTS_", 0) == 0) logged.push_back(text);
  EXPECT_EQ(logged, names);
  LONG status = 0;
  EXPECT_EQ(m_hal->LockScanner(kSelf, &status, kPollRound), S_OK) << "the client serves on";
  EXPECT_EQ(m_hal->UnlockScanner(&status), S_OK);

  // A device event of another device changes nothing.
  const std::wstring otherDevice =
      L"\\\\?\\usb#vid_2f3a&pid_0502#OTHER#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  // A removal of a device with another path; the present event and the button events must survive
  // it.
  EXPECT_EQ(Control(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, nullptr, 0, otherDevice), 0u);
  EXPECT_TRUE(PresentSet());
  EXPECT_TRUE(ButtonEventsExist());

  // Shutdown answers 0 like a stop and must leave the service stopped.
  EXPECT_EQ(Control(SERVICE_CONTROL_SHUTDOWN), 0u);
  EXPECT_TRUE(Stopped());
}

// Removing the device must reset the present event and stop polling, so the button events go away,
// and opening the scanner must fail. A new arrival must set the event again, restart polling and
// serve a client.
TEST_F(ServiceRunTest, TheDeviceComesAndGoesWhileTheServiceRuns) {
  Run();
  EXPECT_TRUE(PresentSet());
  EXPECT_TRUE(ButtonEventsExist());
  EXPECT_TRUE(PressSeen(kShortEvent, 400)) << "a short press";
  EXPECT_TRUE(PressSeen(kLongEvent, 1500)) << "a long press";

  StopDevice();
  EXPECT_TRUE(WaitUntil([&] { return !PresentSet() && !ButtonEventsExist(); }))
      << "removal: reset, no polling";
  LONG status = 0;
  EXPECT_NE(Call(m_hal, QRNHAL_CC_OPEN_SCANNER), S_OK) << "no device to open";

  StartDevice();
  EXPECT_TRUE(WaitUntil([&] { return PresentSet() && ButtonEventsExist(); }))
      << "arrival: set, polling again";
  EXPECT_TRUE(PressSeen(kShortEvent));
  ASSERT_EQ(Call(m_hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
  EXPECT_EQ(m_hal->LockScanner(kSelf, &status, 5000), S_OK);
  EXPECT_EQ(m_hal->UnlockScanner(&status), S_OK);
}

TEST_F(ServiceRunTest, ARemovalDuringAScanFailsTheReadWithoutAHang) {
  // The scenario slows the scan so the removal lands while Read is still running.
  Run("pace 200; sheets 3");  // each side takes seconds
  LONG status = 0;
  CComBSTR raster;
  ASSERT_NO_FATAL_FAILURE(OpenLockedWithBlocks(raster));
  auto reading = std::async(std::launch::async, [hal = m_hal.p, &raster] {
    return hal->Read(raster, CComBSTR(L"None"), boundarySession);
  });
  // A Read may end after about half a second (its blocks are full): the
  // device leaves while this one runs.
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout) << "the scan runs";
  StopDevice();
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready) << "no hang";
  EXPECT_NE(reading.get(), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return !PresentSet(); }));
  EXPECT_EQ(State(), SERVICE_RUNNING);
  // The unlock's result is not checked; it only clears this object's state before the device
  // returns.
  m_hal->UnlockScanner(&status);
  StartDevice();
  EXPECT_TRUE(WaitUntil([&] { return PresentSet(); }));
  // A fresh object after the removal must open and lock the reappeared device.
  CComPtr<IQRNHAL> next;
  ASSERT_EQ(::CoCreateInstance(CLSID_QRNHALFV2650_0, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                               reinterpret_cast<void**>(&next)),
            S_OK);
  ASSERT_EQ(Call(next, QRNHAL_CC_OPEN_SCANNER), S_OK);
  EXPECT_EQ(next->LockScanner(kSelf, &status, 5000), S_OK) << "the device serves again";
}

// The apartment serves one call at a time: another client's call waits
// for the sheet's Read in progress, which lasts as long as the device takes
// to scan the sheet.
TEST_F(ServiceRunTest, AnotherClientsCallWaitsForTheReadInProgress) {
  // A single slow sheet: Read takes seconds, giving the other object's call time to arrive in the
  // middle of it.
  Run("pace 550; sheets 1");  // about two seconds a side at 100 dpi
  LONG status = 0;
  CComBSTR raster;
  ASSERT_NO_FATAL_FAILURE(OpenLockedWithBlocks(raster));
  CComPtr<IQRNHAL> other;
  ASSERT_EQ(::CoCreateInstance(CLSID_QRNHALFV2650_0, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                               reinterpret_cast<void**>(&other)),
            S_OK);
  ASSERT_EQ(Call(other, QRNHAL_CC_OPEN_SCANNER), S_OK);

  Clock::time_point readEnd;
  auto reading = std::async(std::launch::async, [hal = m_hal.p, &raster, &readEnd] {
    const HRESULT hr = hal->Read(raster, CComBSTR(L"None"), boundaryPage);
    readEnd = Clock::now();
    return hr;
  });
  // 500 ms puts the other call well inside the Read, which lasts seconds per side.
  std::this_thread::sleep_for(500ms);  // into the Read
  const auto start = Clock::now();
  // The other object's call blocks until the apartment is free again, that is, until the Read has
  // returned.
  EXPECT_EQ(Call(other, QRNHAL_CC_RESERVED_1), S_OK);
  const auto end = Clock::now();
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(reading.get(), S_OK);
  EXPECT_LT(start, readEnd) << "the call was made during the Read";
  // readEnd is stamped on the reading thread just after Read returns, so the waiting call may
  // return slightly before it; 100 ms allows for that.
  EXPECT_GT(end + 100ms, readEnd) << "it waited for the Read";
  EXPECT_EQ(m_hal->UnlockScanner(&status), S_OK);
}

// With polling off, the present event is still set, no button events exist, and a zero time-out
// lock succeeds because no button thread can hold the device for a poll.
TEST_F(ServiceRunTest, NoButtonPollServesClientsWithoutPolling) {
  SetNoButtonPoll(kNoButtonPollValueForTest);
  Run();
  EXPECT_TRUE(PresentSet());
  EXPECT_FALSE(ButtonEventsExist());
  ASSERT_EQ(Call(m_hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
  LONG status = 0;
  EXPECT_EQ(m_hal->LockScanner(kSelf, &status, 0), S_OK);
  EXPECT_EQ(m_hal->UnlockScanner(&status), S_OK);
}

// Both clients switch polling off in the name of the same Sleeper. When it dies, polling must come
// back. The scanner whose named owner was the Sleeper is released and fails afterwards, while the
// other client's scanner still works.
TEST_F(ServiceRunTest, TwoScannersSwitchedOffByADyingProcessAreBothSwitchedOnAgain) {
  Run();
  Client first, second;
  ASSERT_TRUE(first.Ready() && second.Ready());
  Sleeper owner;
  const std::string pid = std::to_string(owner.Pid());
  ASSERT_EQ(first.Hr("owner " + pid), S_OK);
  ASSERT_EQ(first.Hr("disable " + pid), S_OK);
  ASSERT_EQ(second.Hr("disable " + pid), S_OK);
  // A 2 s limit is enough to show that no press is seen while polling is off.
  EXPECT_FALSE(PressSeen(kShortEvent, 400, 2s)) << "polling is off";
  owner.Kill();
  EXPECT_TRUE(PressSeen(kShortEvent)) << "both switched on again when the owner died";
  EXPECT_EQ(first.Hr("enable"), E_FAIL) << "the dead owner's scanner is gone";
  EXPECT_EQ(second.Hr("enable"), S_OK) << "the other client's is not";

  // Code 33 from a scanner whose owner died: the check before it releases
  // the scanner, and nothing is recorded for it.
  Sleeper gone;
  ASSERT_EQ(second.Hr("owner " + std::to_string(gone.Pid())), S_OK);
  gone.Kill();
  // The owner check runs before the disable, so the call fails and polling is not switched off.
  EXPECT_EQ(second.Hr("disable " + std::to_string(::GetCurrentProcessId())), E_FAIL);
  EXPECT_TRUE(PressSeen(kShortEvent)) << "polling stays on";
}

// Starting with no device: the service must create the present event reset and not poll, then set
// it and start polling when the device arrives.
TEST_F(ServiceRunTest, AServiceStartedWithoutTheDeviceWaitsForItsArrival) {
  Install();
  ASSERT_EQ(StartService(), SERVICE_RUNNING);
  HANDLE present = ::OpenEventW(SYNCHRONIZE, FALSE, lld::DevicePresentEventName(DevicePath()).c_str());
  ASSERT_NE(present, nullptr) << "the service made it";
  EXPECT_EQ(::WaitForSingleObject(present, 0), WAIT_TIMEOUT) << "not present";
  EXPECT_FALSE(ButtonEventsExist());
  StartDevice();
  EXPECT_EQ(::WaitForSingleObject(present, 15000), WAIT_OBJECT_0);
  ::CloseHandle(present);
  EXPECT_TRUE(WaitUntil([] { return ButtonEventsExist(); }));
  EXPECT_TRUE(PressSeen(kShortEvent));
}

// A client that holds the present event open keeps it past the service's
// death, with the state the dead service gave it: the next service sets or
// resets it for the device as it finds it.
TEST_F(ServiceRunTest, APresentEventThatOutlivedAKilledServiceTellsTheTruth) {
  Run();
  ASSERT_TRUE(WaitUntil([&] { return PresentSet(); }));
  // Holding the handle keeps the event object alive after the service process dies, with whatever
  // state it had.
  HANDLE held = ::OpenEventW(SYNCHRONIZE, FALSE, lld::DevicePresentEventName(DevicePath()).c_str());
  ASSERT_NE(held, nullptr);
  SERVICE_STATUS_PROCESS process{};
  DWORD needed = 0;
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = ::OpenServiceW(manager, kService, SERVICE_QUERY_STATUS);
  ASSERT_TRUE(::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                                     sizeof process, &needed));
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  ASSERT_GT(process.dwProcessId, 0u);
  // m_hal is dropped before the kill so no reference of this process points into the killed
  // process.
  m_hal.Release();
  // SIGKILL gives the service no chance to reset the event, which is why it stays set below.
  ASSERT_EQ(::kill(static_cast<pid_t>(process.dwProcessId), SIGKILL), 0);
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(::WaitForSingleObject(held, 0), WAIT_OBJECT_0) << "held with the dead service's state";

  // The new service starts without the device, so it must reset the inherited event.
  StopDevice();
  ASSERT_EQ(StartService(), SERVICE_RUNNING);
  EXPECT_EQ(::WaitForSingleObject(held, 0), WAIT_TIMEOUT) << "set for a device that is gone";
  EXPECT_FALSE(PresentSet());
  StartDevice();
  EXPECT_EQ(::WaitForSingleObject(held, 15000), WAIT_OBJECT_0) << "the arrival sets it again";
  ::CloseHandle(held);
}

// A local sink whose QueryInterface always answers IUnknown but IQRNHALEvents only when `events`
// is true. `refs` starts at 1 and counts the references the remote connection point holds; nothing
// is ever deleted, since the sinks live on the stack.
TEST_F(ServiceRunTest, AClientAdvisesAnEventsSinkAcrossProcesses) {
  Run();
  struct Sink : IQRNHALEvents {
    explicit Sink(bool events) : events(events) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
      *ppv = iid == IID_IUnknown || (events && iid == IID_IQRNHALEvents) ? this : nullptr;
      return *ppv ? (AddRef(), S_OK) : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    bool events;
    std::atomic<ULONG> refs{1};
  } sink(true), other(false), left(true);
  {
    CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(m_hal->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
              S_OK);
    CComPtr<IConnectionPoint> none;
    // The container must know only the events interface as a connection point.
    EXPECT_EQ(container->FindConnectionPoint(IID_IQRNHAL, &none), CONNECT_E_NOCONNECTION);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IQRNHALEvents, &point), S_OK);
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_IQRNHALEvents);

    // `refused` starts at 9 so the check below proves a refused Advise writes 0.
    DWORD cookie = 0, second = 0, refused = 9;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(sink.refs, 2u) << "kept while advised";
    ASSERT_EQ(point->Advise(&left, &second), S_OK);
    EXPECT_NE(second, cookie);
    EXPECT_EQ(point->Advise(&other, &refused), CONNECT_E_CANNOTCONNECT) << "no IQRNHALEvents";
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.refs, 1u);
    // A cookie that has been unadvised once is unknown the second time.
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(left.refs, 2u);
  }
  m_hal.Release();
  // `left` was never unadvised, so releasing the last client reference must drop the connection
  // point's reference to it too.
  EXPECT_EQ(left.refs, 1u) << "a sink still advised goes with the object";
}

// The handlers cannot all be registered (no device table to watch): the
// service reports itself stopped with the error instead of staying
// start-pending.
TEST_F(ServiceRunTest, HandlersThatCannotBeRegisteredStopTheService) {
  // The table's folder is a link to nowhere: it cannot be watched.
  ASSERT_EQ(::symlink((m_root.Path() + "/nowhere").c_str(), (m_root.Path() + "/devices").c_str()), 0);
  // Starting the service must end in STOPPED with a nonzero exit code and the logged reason, not
  // in a service that stays pending.
  Install();
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = ::OpenServiceW(manager, kService, SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ::StartServiceW(service, 0, nullptr);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  EXPECT_TRUE(Stopped());
  SERVICE_STATUS status{};
  State(&status);
  EXPECT_NE(status.dwWin32ExitCode, 0u);
  EXPECT_TRUE(HasEvent(L"DeviceNotificationHandler is not installed"));
}

// What another local user may not do to the running service of this one:
// stop, control or delete it, send it device events (which would reset the
// present event), open the present event at all, make a service of their
// own, change what the service's record runs, or have the HAL class of the
// service's owner start a program of theirs.
TEST_F(ServiceRunTest, AnotherUserCannotAdministerTheServiceNorTouchItsDeviceEvent) {
  // Runs only when a second local user is available, whose uid and gid are used below.
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  Run();
  ASSERT_TRUE(WaitUntil([&] { return PresentSet(); }));
  const std::string service = fvp::Utf8FromWide(kService), device = fvp::Utf8FromWide(DevicePath());
  const std::string marker = m_root.Path() + "/theirs-ran";
  const std::string clsid = fvp::Utf8FromWide(fvp::GuidToString(CLSID_QRNHALFV2650_0));
  // Each command run as the other user must fail with "access denied". The last two would create a
  // program run, or change the service's command to touch `marker`.
  const std::vector<std::vector<std::string>> refused = {
      {"fvsvc", "stop", service},
      {"fvsvc", "control", service, "interrogate"},
      {"fvsvc", "device", service, "removal", device},
      {"fvsvc", "session", service, "session_logoff", "1"},
      {"fvsvc", "delete", service},
      {"fvsvc", "create", "FV2650Theirs", "/bin/touch " + marker},
      {"fvreg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + service, "-v", "ImagePath", "-d",
       "/bin/touch " + marker},
  };
  for (const auto& args : refused) {
    const auto result = fvtest::RunAs(other, args);
    EXPECT_NE(result.code, 0) << args[0] << " " << args[1] << " ran for another user: " << result.out;
    EXPECT_NE(result.err.find("access denied"), std::string::npos) << result.err;
  }
  // After all the refused attempts, the service still runs and its present event is still set.
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_TRUE(PresentSet()) << "the present event was reset";

  // The present event is not theirs to open, for waiting or for setting.
  const std::wstring eventName = lld::DevicePresentEventName(DevicePath());
  // The child drops its groups, then its gid, then its uid; the uid goes last because after setuid
  // the others cannot be changed. Exit code 10 means the switch failed, 11 the event opened for
  // setting, 12 opened for waiting, 13 refused with an error other than access denied. _exit skips
  // the parent's handlers in the child.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(other.gid) != 0 || ::setuid(other.uid) != 0) ::_exit(10);
    if (::OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName.c_str())) ::_exit(11);
    if (::OpenEventW(SYNCHRONIZE, FALSE, eventName.c_str())) ::_exit(12);
    ::_exit(::GetLastError() == ERROR_ACCESS_DENIED ? 0 : 13);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // Their own registration of the service's class stays theirs: the
  // owner's activation starts the real service.
  const auto registered =
      fvtest::RunAs(other, {"fvreg", "add", "HKCU\\Software\\Classes\\CLSID\\" + clsid + "\\LocalServer32",
                            "-ve", "-d", "/bin/touch " + marker});
  // The other user may register the class under their own HKCU.
  EXPECT_EQ(registered.code, 0) << registered.err;
  // After the stop, the next activation by this user must start the real service again, not the
  // other user's registered program, so `marker` must not exist.
  m_hal.Release();
  ASSERT_EQ(Control(SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(Stopped());
  CComPtr<IQRNHAL> hal;
  EXPECT_EQ(::CoCreateInstance(CLSID_QRNHALFV2650_0, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                               reinterpret_cast<void**>(&hal)),
            S_OK);
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "another user's program ran";
}

// Device faults while a client reads through the service, armed on the
// image reads of its second sheet: the driver's error reaches the client
// in its Read's result (the HRESULT and the error code on the manager's
// record), the service keeps running, and the next client of the same
// service locks, reads a sheet and gets it whole.
struct ReadFault {
  // Printed as the parameter and used as the test-name suffix.
  const char* name;
  std::function<void(fvsim::SimulatedScanner&)> arm;
  LONG error;  // the driver's code on the record; errOK: the driver recovers
};

// gtest prints a ReadFault by its name alone.
void PrintTo(const ReadFault& fault, std::ostream* os) { *os << fault.name; }

constexpr std::uint8_t kOpRead = 0x28;  // the image and record reads

// Arms `count` faults of the given kind on reads with kOpRead. The returned lambda holds copies of
// its arguments, so the kReadFaults table can keep it.
auto Fault(fvsim::Fault fault, int count = 1) {
  return [=](fvsim::SimulatedScanner& sim) { sim.Engine().InjectFault(fault, count, kOpRead); };
}
// Makes the next kOpRead fail with the given sense.
auto Condition(fvsim::Sense sense) {
  return [=](fvsim::SimulatedScanner& sim) { sim.Engine().FailNext(kOpRead, sense); };
}

// ResetOnce is the only entry with errOK; the driver must survive one reset, while two resets fail
// the Read.
const ReadFault kReadFaults[] = {
    {"NoAnswer", Fault(fvsim::Fault::kNoAnswer), errCannotConnect},
    {"StallIn", Fault(fvsim::Fault::kStallIn), errCannotConnect},
    {"BusyStorm", Fault(fvsim::Fault::kBusy, 1000000), errCannotConnect},
    {"ResetOnce", Fault(fvsim::Fault::kResetConnection), errOK},
    {"ResetTwice", Fault(fvsim::Fault::kResetConnection, 2), errCannotConnect},
    {"ShortHeader", Fault(fvsim::Fault::kShortHeader), errCannotConnect},
    {"LengthTooLong", Fault(fvsim::Fault::kLengthTooLong), errCannotConnect},
    {"CutData", Fault(fvsim::Fault::kCutData), errCannotConnect},
    {"Jam", Condition({0x3, 0x80, 0x01}), errPaperJam},
    {"TransferError", Condition({0xB, 0x80, 0x01}), errTransferError},
};

class ServiceReadFaultTest : public ServiceRunTest, public ::testing::WithParamInterface<ReadFault> {
 protected:
  // One client object with its raster buffer name, its metadata buffer name and the metadata
  // buffer, which it keeps alive.
  struct Session {
    CComPtr<IQRNHAL> hal;
    CComBSTR raster, meta;
    CComPtr<ISharedMemoryBuffer> metaBuffer;
  };
  // A client that opened, set duplex gray, locked and allocated its buffers.
  void Begin(Session& s, const wchar_t* metaName) {
    ASSERT_EQ(::CoCreateInstance(CLSID_QRNHALFV2650_0, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                                 reinterpret_cast<void**>(&s.hal)),
              S_OK);
    ASSERT_EQ(Call(s.hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
    ASSERT_EQ(Call(s.hal, QRNHAL_CC_SET_CURRENT, haltest::kDuplexGray), S_OK);
    LONG status = 0;
    ASSERT_EQ(s.hal->LockScanner(kSelf, &status, 5000), S_OK);
    std::wstring answer;
    ASSERT_EQ(Call(s.hal, QRNHAL_CC_ALLOCATE_RBLOCKS,
                   L"<Allocate><MemSize>8388608</MemSize><BlockSize>262144</BlockSize></Allocate>", &answer),
              S_OK);
    const std::wstring prefix = L"<Buffer><Name>", suffix = L"</Name></Buffer>";
    ASSERT_EQ(answer.rfind(prefix, 0), 0u) << fvp::Utf8FromWide(answer);
    s.raster = answer.substr(prefix.size(), answer.size() - prefix.size() - suffix.size()).c_str();
    ASSERT_EQ(::CoCreateInstance(CLSID_SharedMemoryBuffer, nullptr, CLSCTX_ALL, __uuidof(ISharedMemoryBuffer),
                                 reinterpret_cast<void**>(&s.metaBuffer)),
              S_OK);
    s.meta = metaName;
    ASSERT_EQ(s.metaBuffer->AllocateBuffer(1 << 20, s.meta), S_OK);
  }
  // One sheet's Read, bounded.
  HRESULT ReadSheet(Session& s) {
    auto reading = std::async(std::launch::async,
                              [hal = s.hal.p, &s] { return hal->Read(s.raster, s.meta, boundaryPage); });
    if (reading.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the Read hangs";
      std::_Exit(3);  // a hung call cannot be abandoned
    }
    return reading.get();
  }
  // Results are not checked, because after a fault the unlock or the close may fail.
  void End(Session& s) {
    LONG status = 0;
    s.hal->UnlockScanner(&status);
    Call(s.hal, QRNHAL_CC_CLOSE_SCANNER);
    s.hal.Release();
  }
};

TEST_P(ServiceReadFaultTest, TheClientGetsTheDriversErrorAndTheNextClientIsServed) {
  const ReadFault& fault = GetParam();
  Run("sheets 6");
  // Only the Sessions' objects are used in this test.
  m_hal.Release();
  Session first;
  ASSERT_NO_FATAL_FAILURE(Begin(first, L"Local\\FaultMeta1"));
  // The first sheet starts the session; the fault meets the second one's
  // image reads.
  ASSERT_EQ(ReadSheet(first), S_OK);
  // The fault is armed between the sheets, so only the second Read meets it.
  fault.arm(*m_sim);
  const HRESULT hr = ReadSheet(first);
  const haltest::Filled f = haltest::ReadRasterMapping(first.raster.m_str);
  if (fault.error == errOK) {
    EXPECT_EQ(hr, S_OK) << "the driver recovers";
  } else {
    EXPECT_EQ(hr, E_FAIL);
    // The error code comes from the manager record in the first Session's raster buffer.
    EXPECT_EQ(f.manager.values[kRbErrorCode], fault.error) << "the driver's code on the record";
  }
  // Faults still armed, for example what remains of BusyStorm's count, must not reach the next
  // Session.
  m_sim->Engine().ClearFaults();
  End(first);
  EXPECT_EQ(State(), SERVICE_RUNNING);

  Session next;
  ASSERT_NO_FATAL_FAILURE(Begin(next, L"Local\\FaultMeta2"));
  ASSERT_EQ(ReadSheet(next), S_OK);
  const haltest::Filled g = haltest::ReadRasterMapping(next.raster.m_str);
  ASSERT_FALSE(g.blocks.empty());
  // At least a page's end; the last sheet may also end the batch.
  EXPECT_GE(g.blocks.back().boundary, boundaryPage);  // the page's end, or the batch's with it
  EXPECT_EQ(g.manager.values[kRbErrorCode], 0);
  // Both sides of one sheet, whole: the pattern of the sheet the feeder fed last.
  std::map<LONG, std::vector<BYTE>> sides;
  for (size_t i = 0; i < g.blocks.size() && i < g.descriptors.size(); ++i) {
    auto& image = sides[g.descriptors[i].values[kRbSide]];
    image.insert(image.end(), g.blocks[i].data.begin(), g.blocks[i].data.end());
  }
  ASSERT_EQ(sides.size(), 2u);
  // The sheet the feeder fed for it (its number is in its pattern).
  bool whole = false;
  // The sheet read next is not fixed after a fault, so every sheet the feeder fed is tried until
  // one matches both sides.
  for (unsigned sheet = 1; sheet <= m_feeder->SheetsFed() && !whole; ++sheet) {
    whole = true;
    for (fvsim::Side side : {fvsim::Side::kFront, fvsim::Side::kBack})
      whole = whole && sides[static_cast<LONG>(side)] ==
                           fvsim::PatternImage(m_feeder->LastWindow(side)->Geometry(), sheet, side);
  }
  EXPECT_TRUE(whole) << "the next client's sheet is not one the feeder fed, whole";
  End(next);
}

// Each case is named by its fault, for example …/Jam.
INSTANTIATE_TEST_SUITE_P(Faults, ServiceReadFaultTest, ::testing::ValuesIn(kReadFaults),
                         [](const ::testing::TestParamInfo<ReadFault>& info) { return info.param.name; });

}  // namespace
