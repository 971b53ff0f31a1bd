// Out-of-process COM with real processes: the test server (started by
// activation, as LocalServer32 with "-Embedding") and client processes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/remote_internal.h"
#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "platform/launch.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/env.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/services.h"
#include "test_remote.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr HRESULT kServerGone = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

// HRESULT expected from every call on a proxy whose server process has died, both for a call
// already in flight and for calls made afterwards.
void SetClassString(const std::wstring& path, const wchar_t* name, const std::wstring& text) {
  // Creates the key under HKEY_CLASSES_ROOT, or opens it if it exists, and sets one REG_SZ value;
  // a null `name` sets the key's default value. The ASSERT only returns from this helper, not from
  // the calling test.
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  // The byte count includes the terminating null unit, so the stored string keeps its terminator.
  EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void RegisterLocalServer(REFCLSID clsid, const std::wstring& command) {
  // Activation with CLSCTX_LOCAL_SERVER runs this command line when no server of the class is
  // running yet.
  SetClassString(L"CLSID\\" + fvp::GuidToString(clsid) + L"\\LocalServer32", nullptr, command);
}

// Waits until `done` holds or `limit` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The condition is checked before the clock, so a condition that already holds returns true at
  // once. Otherwise it is polled every 10 ms, and it may be checked once just past the limit
  // before false is returned.
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string ReadText(const std::string& path) {
  // A missing or unreadable file yields an empty string, not an error. The polling callers treat
  // that as "not yet", and ServerPids treats it as "no server".
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Test fixture: every test activates CLSID_TestRemote, whose LocalServer32 is the test server,
// under the fixture's root `m_root`. Client processes the test starts are recorded in `m_children`
// so TearDown can kill them.
class RemoteCall : public fvtest::RootTest {
 protected:
  void SetUp() override {
    // The test's calls run in a multithreaded apartment, so the helper threads in several tests
    // can use the same proxies.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    RegisterTestInterfaces();
    // Set here so the first activation in each test starts the built server; tests that need
    // another command or a service register over it afterwards.
    RegisterLocalServer(CLSID_TestRemote, fvp::WidePath(fvtest::BinDir() + "/remote_test_server"));
  }

  void TearDown() override {
    // COM is shut down first. Spawned clients are children of this process, so they are killed and
    // reaped. Servers were started by activation, so they are only killed, by the pids listed in
    // the root.
    CoUninitialize();
    for (pid_t pid : m_children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : ServerPids()) ::kill(pid, SIGKILL);
  }

  std::vector<pid_t> ServerPids() {
    std::vector<pid_t> pids;
    // The file holds whitespace-separated pids; reading stops at the first token that is not a
    // number, and a missing file gives an empty list.
    std::istringstream lines(ReadText(m_root.Path() + "/remote-test-server.pids"));
    for (pid_t pid; lines >> pid;) pids.push_back(pid);
    return pids;
  }

  CComPtr<ITestRemote> Create() {
    CComPtr<ITestRemote> object;
    // On failure the EXPECT records the error and a null pointer is returned, which is why callers
    // ASSERT_TRUE on the result.
    EXPECT_EQ(CoCreateInstance(CLSID_TestRemote, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(ITestRemote),
                               reinterpret_cast<void**>(&object.p)),
              S_OK);
    return object;
  }

  pid_t Spawn(const std::vector<std::string>& args) {
    std::string program = fvtest::BinDir() + "/remote_test_client";
    std::vector<char*> argv{program.data()};
    // The arguments are copied because argv needs mutable char pointers, and the copies must
    // outlive the spawn call.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = fvp::EnvSnapshot();
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(fvp::SpawnProgram(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    // Recorded so TearDown kills and reaps the client unless the test waits for it and clears the
    // list itself.
    m_children.push_back(pid);
    return pid;
  }

  DWORD Objects(ITestRemote* object, DWORD* locks = nullptr) {
    DWORD count = 0, locked = 0;
    // CountObjects reports the server's live object count and its second count; `locks` receives
    // the second one only when asked for.
    EXPECT_EQ(object->CountObjects(&count, &locked), S_OK);
    if (locks) *locks = locked;
    return count;
  }

  std::vector<pid_t> m_children;
};

TEST_F(RemoteCall, ValuesAndResultsRoundTripUnchanged) {
  CComPtr<ITestRemote> object = Create();
  ASSERT_TRUE(object);

  // A long string, with one character outside the Basic Multilingual Plane, well past the size of
  // the other cases.
  std::wstring big(100000, L'x');
  big[777] = L'\U0001F600';
  CComBSTR bigText(static_cast<int>(big.size()), big.c_str());
  CComBSTR empty(L"");
  // The length 3 keeps the null and the 'b' after it inside the string, so the length check below
  // catches a copy that stops at the null.
  CComBSTR withNull(3, L"a\0b");
  struct Case {
    const char* name;
    HRESULT result;
    BSTR text;
  };
  const Case cases[] = {
      {"S_OK, null text", S_OK, nullptr},
      {"12, empty text", 12, empty.m_str},
      {"170, embedded null", 170, withNull.m_str},
      {"S_FALSE, 100000 characters", S_FALSE, bigText.m_str},
      {"E_FAIL", E_FAIL, withNull.m_str},
      {"a product failure code", static_cast<HRESULT>(0xE0010007u), empty.m_str},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComBSTR out;
    CComVariant in, inOut;
    // Exchange returns the HRESULT it is given and hands the text back through `out`. Failure
    // codes must cross the connection as results, not as transport errors.
    EXPECT_EQ(object->Exchange(c.result, c.text, &out.m_str, &in, &inOut), c.result);
    // A null BSTR must come back null and an empty one empty; the two must not be merged.
    EXPECT_EQ(out.m_str == nullptr, c.text == nullptr);
    EXPECT_EQ(fvp::CompareBstr(out, c.text), 0);
    EXPECT_EQ(SysStringLen(out), SysStringLen(c.text));
  }

  // In: *valueIn reaches the server and comes back in *valueInOut.
  CComVariant bytes;
  bytes.vt = VT_ARRAY | VT_UI1;
  // Lower bound 2 and 256 elements, filled with each byte value 0 to 255. Both the bounds and
  // every byte value must survive the round trip.
  bytes.parray = SafeArrayCreateVector(VT_UI1, 2, 256);
  for (int i = 0; i < 256; ++i) static_cast<BYTE*>(bytes.parray->pvData)[i] = static_cast<BYTE>(i);
  CComVariant i8;
  i8.vt = VT_I8;
  i8.llVal = 0x0123456789ABCDEFLL;
  CComVariant ui4;
  ui4.vt = VT_UI4;
  ui4.ulVal = 0x80000001u;
  CComVariant text(L"\U0001F600\u00e9");
  for (const VARIANT* in : {static_cast<VARIANT*>(&bytes), static_cast<VARIANT*>(&i8),
                            static_cast<VARIANT*>(&ui4), static_cast<VARIANT*>(&text)}) {
    CComBSTR out;
    CComVariant inOut(static_cast<LONG>(7));
    CComVariant sent;
    // A copy is sent so `in` stays an untouched original to compare against.
    sent.Copy(in);
    ASSERT_EQ(object->Exchange(S_OK, nullptr, &out.m_str, &sent, &inOut), S_OK);
    ASSERT_EQ(inOut.vt, in->vt);
    if (in->vt == (VT_ARRAY | VT_UI1)) {
      EXPECT_EQ(inOut.parray->rgsabound[0].lLbound, 2);
      ASSERT_EQ(inOut.parray->rgsabound[0].cElements, 256u);
      EXPECT_EQ(std::memcmp(inOut.parray->pvData, in->parray->pvData, 256), 0);
    } else if (in->vt == VT_BSTR) {
      EXPECT_STREQ(inOut.bstrVal, in->bstrVal);
    } else {
      // For VT_UI4 only the low 32 bits of the union were set, so both sides are masked with
      // 0xFFFFFFFF. VT_I8 uses the mask -1 and compares all 64 bits, for example
      // 0x0123456789ABCDEF.
      EXPECT_EQ(inOut.llVal & (in->vt == VT_I8 ? -1LL : 0xFFFFFFFFLL),
                in->llVal & (in->vt == VT_I8 ? -1LL : 0xFFFFFFFFLL));
    }
  }
  // In and out: an empty *valueIn leaves *valueInOut as it went.
  CComBSTR out;
  // `none` is VT_EMPTY; -42 must come back as it went, in type as well as in value.
  CComVariant none;
  CComVariant inOut(static_cast<LONG>(-42));
  ASSERT_EQ(object->Exchange(S_OK, nullptr, &out.m_str, &none, &inOut), S_OK);
  EXPECT_EQ(inOut.vt, VT_I4);
  EXPECT_EQ(inOut.lVal, -42);

  // A type outside the subset is refused here, and the channel stays good.
  CComVariant boolean;
  boolean.vt = VT_BOOL;
  EXPECT_EQ(object->Exchange(S_OK, nullptr, &out.m_str, &boolean, &inOut), DISP_E_BADVARTYPE);
  EXPECT_EQ(Objects(object), 1u);
}

TEST_F(RemoteCall, IdentityInterfacesAndRelease) {
  // `keep` holds a second object, so the server stays up and its count can still be read after
  // `object` is gone.
  CComPtr<ITestRemote> keep = Create();
  CComPtr<ITestRemote> object = Create();
  ASSERT_TRUE(keep && object);
  // Two activations give two separate server objects, not one shared instance.
  EXPECT_EQ(Objects(keep), 2u);

  CComPtr<ITestOther> other;
  ASSERT_EQ(object->QueryInterface(__uuidof(ITestOther), reinterpret_cast<void**>(&other.p)), S_OK);
  LONG twice = 0;
  EXPECT_EQ(other->Twice(21, &twice), S_OK);
  EXPECT_EQ(twice, 42);
  CComPtr<IUnknown> a, b;
  object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a.p));
  other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b.p));
  EXPECT_EQ(a.p, b.p);  // one identity
  CComPtr<ITestRemote> again;
  ASSERT_EQ(other->QueryInterface(__uuidof(ITestRemote), reinterpret_cast<void**>(&again.p)), S_OK);
  EXPECT_EQ(again.p, object.p);
  // Preset to non-null so the test can see that the failing QueryInterface cleared the out
  // pointer.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(object->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);  // no proxy for it
  EXPECT_EQ(none, nullptr);

  // References are local; the last one releases the server's object.
  a.Release();
  b.Release();
  again.Release();
  object.Release();
  // Four of the five references are released here, yet the server still counts both objects.
  EXPECT_EQ(Objects(keep), 2u);
  other.Release();
  // The release of the last reference reaches the server asynchronously, so the count is polled
  // for up to two seconds.
  EXPECT_TRUE(WaitFor([&] { return Objects(keep) == 1; }, 2000ms));

  CComPtr<IClassFactory> factory;
  // The class object is fetched directly here, without creating an instance.
  ASSERT_EQ(CoGetClassObject(CLSID_TestRemote, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory.p)),
            S_OK);
  void* made = nullptr;
  // A non-null outer unknown asks for aggregation, which the factory refuses. `made` starts null,
  // and the check below shows neither failure stored anything.
  EXPECT_EQ(factory->CreateInstance(keep, __uuidof(ITestRemote), &made), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &made), E_NOINTERFACE);
  EXPECT_EQ(made, nullptr);
}

TEST_F(RemoteCall, TheServerSeesTheCallingProcess) {
  CComPtr<ITestRemote> object = Create();
  ASSERT_TRUE(object);
  DWORD serverPid = 0, callerPid = 0, callerUid = 0;
  // The server reports its own pid and the pid and effective uid it sees for its caller, which
  // must be this test process.
  ASSERT_EQ(object->Identify(&serverPid, &callerPid, &callerUid), S_OK);
  EXPECT_EQ(callerPid, static_cast<DWORD>(::getpid()));
  EXPECT_EQ(callerUid, static_cast<DWORD>(::geteuid()));
  // Exactly one listed server pid, so the pid Identify returns can be matched against it.
  ASSERT_EQ(ServerPids().size(), 1u);
  EXPECT_EQ(serverPid, static_cast<DWORD>(ServerPids()[0]));
}

TEST_F(RemoteCall, ConcurrentActivationsStartOneServer) {
  // Six clients activate at about the same time, each writing the server pid it reached into its
  // own file.
  std::vector<std::string> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(m_root.Path() + "/client-" + std::to_string(i));
    Spawn({"identify", results.back()});
  }
  for (pid_t pid : m_children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A client exits with 0 only when its activation and Identify worked; the status is printed
    // when it did not.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The children are already reaped, so the list is cleared to keep TearDown from signalling pids
  // that may be reused.
  m_children.clear();
  ASSERT_EQ(ServerPids().size(), 1u);
  // One server pid in the list, named in all six files, shows that the concurrent activations
  // shared a single start.
  for (const std::string& file : results) EXPECT_EQ(ReadText(file), std::to_string(ServerPids()[0]));
}

TEST_F(RemoteCall, AKilledClientsObjectsAreReleased) {
  CComPtr<ITestRemote> object = Create();
  ASSERT_TRUE(object);
  std::string ready = m_root.Path() + "/ready";
  // The "hold" client writes "ready" to the file once it holds what it activated; the file is
  // polled for up to ten seconds.
  pid_t client = Spawn({"hold", ready});
  ASSERT_TRUE(WaitFor([&] { return ReadText(ready) == "ready"; }, 10000ms));
  DWORD locks = 0;
  // The test's one object plus the client's holdings give three objects and one lock. After
  // SIGKILL the client releases nothing itself, so the server must drop both when its connections
  // close, leaving one object and no lock.
  EXPECT_EQ(Objects(object, &locks), 3u);
  EXPECT_EQ(locks, 1u);
  ::kill(client, SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return Objects(object, &locks) == 1 && locks == 0; }, 3000ms));
}

TEST_F(RemoteCall, AKilledServerFailsPendingAndLaterCallsAtOnce) {
  CComPtr<ITestRemote> object = Create();
  ASSERT_TRUE(object);
  ASSERT_EQ(ServerPids().size(), 1u);
  HRESULT pending = S_OK;
  Clock::time_point returned;
  std::thread caller([&] {
    BOOL overlapped;
    // Pump is asked to run in the server for 20 seconds, far longer than the two seconds allowed
    // after the kill.
    pending = object->Pump(20000, &overlapped);
    returned = Clock::now();
  });
  // The sleep lets the call reach the server before the server is killed.
  std::this_thread::sleep_for(300ms);
  auto killed = Clock::now();
  ::kill(ServerPids()[0], SIGKILL);
  caller.join();
  EXPECT_EQ(pending, kServerGone);
  // The pending call must fail soon after the server dies, not when its 20-second pump would have
  // ended.
  EXPECT_LT(returned - killed, 2s);
  DWORD count, locks;
  // Later calls, including QueryInterface, fail with the same code, since no server remains to
  // answer.
  EXPECT_EQ(object->CountObjects(&count, &locks), kServerGone);
  CComPtr<ITestOther> other;
  EXPECT_EQ(object->QueryInterface(__uuidof(ITestOther), reinterpret_cast<void**>(&other.p)), kServerGone);
}

TEST_F(RemoteCall, CallsReachTheServerThreadOneAtATime) {
  CComPtr<ITestRemote> first = Create();
  CComPtr<ITestRemote> second = Create();
  ASSERT_TRUE(first && second);
  // Preset to TRUE so each call must actively report FALSE, meaning no other call ran while it
  // pumped.
  BOOL overlapped[2] = {TRUE, TRUE};
  auto start = Clock::now();
  std::thread a([&] { EXPECT_EQ(first->Pump(300, &overlapped[0]), S_OK); });
  std::thread b([&] { EXPECT_EQ(second->Pump(300, &overlapped[1]), S_OK); });
  a.join();
  b.join();
  EXPECT_FALSE(overlapped[0]);
  EXPECT_FALSE(overlapped[1]);  // the server pumped inside each call, yet served the other only after
  // Each Pump lasts 300 ms. A total of at least 600 ms (2 × 300) shows the calls from the two
  // threads ran one after the other in the server.
  EXPECT_GE(Clock::now() - start, 600ms);
}

// The voluntary switches of the thread of `pid` named `name` so far; -1
// when it has none such (an emulator may not name threads).
long ThreadSwitches(pid_t pid, const std::string& name) {
  // Each entry under /proc/<pid>/task is one thread, whose name is in `comm` followed by a
  // newline.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (ReadText(task.path().string() + "/comm") != name + "\n") continue;
    // Only the first thread with a matching name is read; rfind at position 0 is a prefix test.
    std::istringstream status(ReadText(task.path().string() + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// A server thread that waits for its messages takes its calls in itself:
// the I/O thread sleeps through them. While the thread waits on a named
// object as well, which it cannot pump with, the I/O thread takes them in,
// and each ends that (three-second) wait at once.
TEST_F(RemoteCall, TheThreadThatRunsACallTakesItIn) {
  CComPtr<ITestRemote> object = Create();
  ASSERT_TRUE(object);
  const pid_t server = ServerPids()[0];
  // Without a thread named com-io there is nothing to measure, so the test is skipped.
  if (ThreadSwitches(server, "com-io") < 0) GTEST_SKIP() << "threads have no names here";
  // Two hundred calls per round; the bounds below are fractions and totals of this number.
  constexpr long kCalls = 200;
  DWORD objects = 0, locks = 0;
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "also waiting on a named event" : "waiting for messages");
    if (named) {
      // The server thread goes on waiting on the named event after this call returns, so the calls
      // below arrive during that wait.
      ASSERT_EQ(object->WaitOnNamedEvent(), S_OK);
      std::this_thread::sleep_for(100ms);  // in the loop's three-second wait
    }
    // The I/O thread's voluntary switches, taken before and after the calls, count how often it
    // slept and woke during them.
    const long before = ThreadSwitches(server, "com-io");
    const auto start = Clock::now();
    for (long i = 0; i < kCalls; ++i) ASSERT_EQ(object->CountObjects(&objects, &locks), S_OK);
    const long switches = ThreadSwitches(server, "com-io") - before;
    if (named) {  // (calls that came before it looks for its messages again it takes in itself)
      EXPECT_GT(switches, 0);
      // Each call ends the three-second wait early. Two hundred calls under 2500 ms show that none
      // of them waited it out.
      EXPECT_LT(Clock::now() - start, 2500ms);
    } else {
      // Fewer than 50 switches (200 / 4) over 200 calls means the I/O thread woke for at most a
      // quarter of them.
      EXPECT_LT(switches, kCalls / 4);
    }
  }
}

// Calls of two clients run in the order they came, whether the server
// thread takes them in itself or the I/O thread does.
TEST_F(RemoteCall, CallsOfTwoClientsRunInTheOrderTheyCame) {
  CComPtr<ITestRemote> busy = Create();
  CComPtr<ITestRemote> first = Create();
  CComPtr<ITestRemote> second = Create();
  ASSERT_TRUE(busy && first && second);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "also waiting on a named event" : "waiting for messages");
    if (named) {
      ASSERT_EQ(busy->WaitOnNamedEvent(), S_OK);
    }
    // Round two starts at 10, so a value left from round one (2) cannot satisfy its checks.
    const LONG start = named ? 10 : 0;
    LONG previous[3] = {-1, -1, -1};
    // Note stores the value and returns the one stored before. The previous values below therefore
    // give the order in which the three Note calls ran.
    ASSERT_EQ(busy->Note(start, &previous[0]), S_OK);
    BOOL overlapped = TRUE;
    // Both calls come while the server runs another, one after the other.
    std::thread running([&] { EXPECT_EQ(busy->Pump(600, &overlapped), S_OK); });
    // Sends are spaced 150 ms apart: `first` goes out at about 150 ms and `second` at about 300
    // ms. Both arrive in order while the 600 ms pump is still running.
    std::this_thread::sleep_for(150ms);
    std::thread a([&] { EXPECT_EQ(first->Note(start + 1, &previous[1]), S_OK); });
    std::this_thread::sleep_for(150ms);
    std::thread b([&] { EXPECT_EQ(second->Note(start + 2, &previous[2]), S_OK); });
    running.join();
    a.join();
    b.join();
    // Neither Note ran during the pump. Instead, `first` ran right after busy's Note (start) and
    // `second` right after `first` (start + 1).
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(previous[1], start);
    EXPECT_EQ(previous[2], start + 1);
  }
}

TEST_F(RemoteCall, AClassWhoseAppIdNamesAServiceStartsTheService) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // The same server binary, run with "-Service", is registered as a demand-start service.
  const std::wstring image = L"\"" + fvp::WidePath(fvtest::BinDir() + "/remote_test_server") + L"\" -Service";
  SC_HANDLE service = CreateServiceW(
      manager, L"RemoteTestService", L"Remote test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  const std::wstring appId = L"{6F1C2A3E-8B44-4D0A-9E51-2C7D0B9A4E30}";
  SetClassString(L"CLSID\\" + fvp::GuidToString(CLSID_TestRemote), L"AppID", appId);
  // The class's AppID names the service, while SetUp's LocalServer32 entry still names the
  // program.
  SetClassString(L"AppID\\" + appId, L"LocalService", L"RemoteTestService");

  CComPtr<ITestRemote> object = Create();  // the service, though LocalServer32 names a program too
  ASSERT_TRUE(object);
  DWORD serverPid = 0, callerPid = 0, callerUid = 0;
  ASSERT_EQ(object->Identify(&serverPid, &callerPid, &callerUid), S_OK);
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                   sizeof status, &needed));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // The service's process must be the one answering Identify. A single listed pid shows no
  // local-server copy started alongside it.
  EXPECT_EQ(status.dwProcessId, serverPid);
  EXPECT_EQ(ServerPids().size(), 1u);

  object.Release();
  SERVICE_STATUS stopped{};
  // The service is stopped, and polled for up to five seconds until it reports SERVICE_STOPPED.
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stopped));
  EXPECT_TRUE(WaitFor(
      [&] { return QueryServiceStatus(service, &stopped) && stopped.dwCurrentState == SERVICE_STOPPED; },
      5000ms));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(RemoteCall, ActivationFailures) {
  // Preset to non-null so the check below shows the failure cleared the out pointer.
  void* factory = reinterpret_cast<void*>(1);
  constexpr CLSID kNowhere = fvp::GuidLiteral("{6F1C2A3E-8B44-4D0A-9E51-2C7D0B9A4E99}");
  EXPECT_EQ(CoGetClassObject(kNowhere, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &factory),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(factory, nullptr);

  // A server that ends without publishing the class fails the activation
  // when it ends, not at the time-out.
  RegisterLocalServer(kNowhere, L"/bin/true");
  auto start = Clock::now();
  EXPECT_EQ(CoGetClassObject(kNowhere, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &factory),
            CO_E_SERVER_EXEC_FAILURE);
  // /bin/true exits at once without publishing the class. Under five seconds means the failure
  // came from its exit.
  EXPECT_LT(Clock::now() - start, 5s);
  // A program that cannot be executed at all also fails with CO_E_SERVER_EXEC_FAILURE.
  RegisterLocalServer(kNowhere, L"/nonexistent/server");
  EXPECT_EQ(CoGetClassObject(kNowhere, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &factory),
            CO_E_SERVER_EXEC_FAILURE);
}

// Another user can neither put a listener or a lock where root's server of
// a class goes, nor have its own server, in its own folder, taken for it.
TEST_F(RemoteCall, AnotherUsersServerAndLocksNeverStandInForTheMachines) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  std::string machine;
  ASSERT_EQ(fvp::MachineArea("com", &machine), 0u);
  // The other user's own area, named by its uid, under the machine's COM folder.
  const std::string own = machine + "/users/" + std::to_string(other.uid);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child switches to the other user and tries to occupy the class's paths. It reports one
  // byte through the pipe: '0' means nothing could be occupied and its own folder worked, 'u' that
  // switching failed, 'm' and 'o' as in the message below.
  pid_t squatter = ::fork();
  if (squatter == 0) {
    ::close(ready[0]);
    auto listenAt = [](const std::string& path) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd, 4) == 0;
    };
    auto holdLock = [](const std::string& path) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
      return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    };
    char result = '0';
    // Groups are dropped and the gid is set before the uid, since after setuid the process can no
    // longer change its gid.
    if (::setgroups(0, nullptr) != 0 || ::setgid(other.gid) != 0 || ::setuid(other.uid) != 0) {
      result = 'u';
    } else {
      for (const char* suffix : {".sock", ".srv", ".start"}) {
        const std::string path = fvp::rpc::detail::ClassPath(machine, CLSID_TestRemote, suffix);
        // For each of the three suffixes, a successful listen or lock in the machine's folder
        // means the user could squat it.
        if (listenAt(path) || holdLock(path)) result = 'm';
      }
      // The user must be able to make its own folder and hold all three paths there. A failure
      // there would leave the later check unable to show that a live server of that user's is not
      // taken for root's.
      if (result == '0' && (::mkdir(own.c_str(), 0755) != 0 ||
                            !listenAt(fvp::rpc::detail::ClassPath(own, CLSID_TestRemote, ".sock")) ||
                            !holdLock(fvp::rpc::detail::ClassPath(own, CLSID_TestRemote, ".srv")) ||
                            !holdLock(fvp::rpc::detail::ClassPath(own, CLSID_TestRemote, ".start"))))
        result = 'o';
    }
    (void)!::write(ready[1], &result, 1);
    ::close(ready[1]);
    ::pause();
    ::_exit(0);
  }
  // The child then waits in pause with its sockets and locks still open, so root's activation
  // below runs while they are held; TearDown kills it.
  m_children.push_back(squatter);
  ::close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  char byte = 0;
  // The child's one-byte verdict is awaited for up to ten seconds.
  ASSERT_EQ(::poll(&wait, 1, 10000), 1);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, '0') << "m: it could squat the machine's folder; o: not make its own";

  // Root's activation starts root's server, at once.
  const auto start = Clock::now();
  CComPtr<ITestRemote> object = Create();
  EXPECT_TRUE(object);
  // Root's activation must neither block on nor connect to anything the other user holds; it
  // starts its own server within ten seconds.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(ServerPids().size(), 1u);
}

// AccessPermission of the class's AppID: `grantUsers` adds Authenticated
// Users to the local system account and the Administrators.
void SetAccessPermission(bool grantUsers) {
  const wchar_t* appId = L"{6F1C2A3E-8B44-4D0A-9E51-2C7D0B9A4E30}";
  SetClassString(L"CLSID\\" + fvp::GuidToString(CLSID_TestRemote), L"AppID", appId);
  std::vector<std::wstring> sids = {L"S-1-5-18", L"S-1-5-32-544"};
  if (grantUsers) sids.push_back(L"S-1-5-11");
  // Only the listed SIDs receive execute and local-execute rights; an empty descriptor means it
  // could not be built.
  const auto descriptor = fvtest::AllowingDescriptor(sids, COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL);
  ASSERT_FALSE(descriptor.empty());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(L"AppID\\") + appId).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, L"AccessPermission", 0, REG_BINARY, descriptor.data(),
                           static_cast<DWORD>(descriptor.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RemoteCall, AnActivationTheAccessPermissionDoesNotGrantNeverReachesTheServer) {
  // Switching the client to another uid needs root, so other runs skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "runs a client as another user";
  ::chmod(m_root.Path().c_str(), 0755);
  SetAccessPermission(false);
  CComPtr<ITestRemote> object = Create();  // root: the local system account
  ASSERT_TRUE(object);
  auto activateAsNobody = [&](const std::string& file) {
    const std::string program = fvtest::BinDir() + "/remote_test_client";
    pid_t pid = ::fork();
    if (pid == 0) {
      // The gid is set before the uid. If either change or the exec fails, the child exits 9 and
      // leaves no file, so ReadText returns an empty string.
      if (::setgid(65534) == 0 && ::setuid(65534) == 0)
      {
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("activate"),
                        const_cast<char*>(file.c_str()), nullptr};
        fvp::ExecProgram(program.c_str(), argv, environ);
      }
      ::_exit(9);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ReadText(file);
  };
  // The folder is world-writable with the sticky bit, so the lower-privileged client can create
  // its result file; the root folder was opened to 0755 so the client can reach it.
  const std::string tmp = m_root.Path() + "/tmp";
  ::mkdir(tmp.c_str(), 0700);
  ::chmod(tmp.c_str(), 01777);
  // The client writes its activation's HRESULT as eight hex digits: 80070005 is E_ACCESSDENIED,
  // 00000000 is S_OK.
  EXPECT_EQ(activateAsNobody(tmp + "/refused"), "80070005");
  // The refused activation made no object in the running server.
  EXPECT_EQ(Objects(object), 1u);  // nothing was made for the refused user
  SetAccessPermission(true);
  // The permission changes while the same server keeps running, and the next activation by that
  // user is let through.
  EXPECT_EQ(activateAsNobody(tmp + "/granted"), "00000000");
}

// A service that gives CoInitializeSecurity a permission of its own (every
// local user, as the HAL service's) still refuses whom its AppID's
// AccessPermission leaves out, as its local-server form does.
TEST_F(RemoteCall, AServiceRefusesWhomTheAccessPermissionLeavesOut) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const std::wstring image = L"\"" + fvp::WidePath(fvtest::BinDir() + "/remote_test_server") + L"\" -Service";
  SC_HANDLE service = CreateServiceW(
      manager, L"RemoteTestService", L"Remote test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SetAccessPermission(false);
  SetClassString(L"AppID\\{6F1C2A3E-8B44-4D0A-9E51-2C7D0B9A4E30}", L"LocalService", L"RemoteTestService");
  // Root is covered by the ungranted descriptor too (the local system account), so its activation
  // starts the service.
  CComPtr<ITestRemote> object = Create();  // root starts the service
  ASSERT_TRUE(object);
  const std::string tmp = m_root.Path() + "/tmp";
  ::mkdir(tmp.c_str(), 0700);
  ::chmod(tmp.c_str(), 01777);
  auto activate = [&](const std::string& file) {
    const auto run = fvtest::RunAs(other, {fvtest::BinDir() + "/remote_test_client", "activate", file});
    // When the client fails, its exit code and error output are appended, so a mismatch shows why.
    return ReadText(file) + (run.code == 0 ? "" : " (exit " + std::to_string(run.code) + ": " + run.err + ")");
  };
  EXPECT_EQ(activate(tmp + "/refused"), "80070005");
  // As in the local-server form, the refused user got no object in the service.
  EXPECT_EQ(Objects(object), 1u);
  SetAccessPermission(true);
  EXPECT_EQ(activate(tmp + "/granted"), "00000000");

  // The proxy is released before the service is stopped.
  object.Release();
  SERVICE_STATUS stopped{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stopped));
  EXPECT_TRUE(WaitFor(
      [&] { return QueryServiceStatus(service, &stopped) && stopped.dwCurrentState == SERVICE_STOPPED; },
      5000ms));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// A server whose program another user could have changed is not started
// for root, and the event log says why.
TEST_F(RemoteCall, AServerAnotherUserCouldChangeIsNotStarted) {
  FV_REQUIRE_SECOND_USER(other);
  const std::string folder = m_root.Path() + "/theirs";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string program = folder + "/remote_test_server";
  // The program is a symlink to the real server inside a folder owned by the other user. That
  // ownership alone must stop the start.
  ASSERT_EQ(::symlink((fvtest::BinDir() + "/remote_test_server").c_str(), program.c_str()), 0);
  ASSERT_EQ(::chown(folder.c_str(), other.uid, other.gid), 0);
  RegisterLocalServer(CLSID_TestRemote, fvp::WidePath(program));
  void* factory = nullptr;
  EXPECT_EQ(CoGetClassObject(CLSID_TestRemote, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &factory),
            CO_E_SERVER_EXEC_FAILURE);
  // No server ran, so no pid was listed.
  EXPECT_TRUE(ServerPids().empty());
  const std::string log = ReadText(m_root.Path() + "/eventlog/DCOM.log");
  // The event log names the folder and the uid that owns it.
  EXPECT_NE(log.find(folder + ": owned by uid " + std::to_string(other.uid)), std::string::npos) << log;

  // Root's again, but writable by its group: still refused.
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  // Group write permission on the folder is refused as well, though the owner is root.
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  EXPECT_EQ(CoGetClassObject(CLSID_TestRemote, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &factory),
            CO_E_SERVER_EXEC_FAILURE);
  EXPECT_NE(ReadText(m_root.Path() + "/eventlog/DCOM.log").find(folder + ": writable by users other than its owner"),
            std::string::npos);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // With root ownership and 0755, the same registered path now starts the server; the factory is
  // released.
  EXPECT_EQ(CoGetClassObject(CLSID_TestRemote, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &factory), S_OK);
  if (factory) static_cast<IUnknown*>(factory)->Release();
}

// ---- Frames from a peer that does not follow the protocol

std::vector<BYTE> Frame(BYTE type, const std::vector<BYTE>& payload) {
  // The little-endian size counts the type byte plus the payload. For example, a 4-byte payload
  // gives size 5, sent as 05 00 00 00 followed by the type.
  auto size = static_cast<std::uint32_t>(payload.size() + 1);
  std::vector<BYTE> bytes{static_cast<BYTE>(size), static_cast<BYTE>(size >> 8),
                          static_cast<BYTE>(size >> 16), static_cast<BYTE>(size >> 24), type};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// A type-1 frame carrying magic, protocol version and class id; a non-default magic builds the
// wrong-magic case.
std::vector<BYTE> Hello(DWORD magic = fvp::rpc::kHelloMagic) {
  fvp::rpc::Writer w;
  w.PutU32(magic);
  w.PutU16(fvp::rpc::kProtocolVersion);
  w.PutGuid(CLSID_TestRemote);
  return Frame(1, w.Bytes());
}

// A type-2 frame with interface id and method index; the argument bytes are appended as given, so
// tests can send malformed arguments.
std::vector<BYTE> Call(REFIID iid, DWORD method, const std::vector<BYTE>& args) {
  fvp::rpc::Writer w;
  w.PutGuid(iid);
  w.PutU32(method);
  std::vector<BYTE> payload = w.Bytes();
  payload.insert(payload.end(), args.begin(), args.end());
  return Frame(2, payload);
}

std::vector<BYTE> GuidBytes(REFGUID guid) {
  fvp::rpc::Writer w;
  w.PutGuid(guid);
  return w.Bytes();
}

// True when the peer closes `fd` within two seconds (reading what it sends).
bool ClosedByPeer(int fd) {
  auto end = Clock::now() + 2s;
  BYTE buffer[256];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      // Whatever the peer sends is read and dropped. A return of 0 (orderly close) or an error
      // both count as closed.
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

// A receiver that may keep what follows a frame reads a small frame with
// its size field in one receive, and starts the next frame from the bytes
// it kept; one that may not reads nothing beyond its frame.
TEST(RemoteFrames, BytesReadBeyondAFrameStartTheNextOne) {
  using fvp::rpc::detail::ReceiveFrame;
  using fvp::rpc::detail::ReceiveResult;
  using fvp::rpc::detail::SendFrame;
  using fvp::rpc::detail::FrameType;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  fvp::rpc::detail::UniqueFd reader(pair[0]), writer(pair[1]);
  // The small payload makes a 10-byte frame (4 size bytes, type, 5 payload bytes); the large one
  // is 20000 bytes.
  const std::vector<BYTE> small = {0, 0, 0, 0, 7}, large(20000, 0x5A);
  for (const auto* payload : {&small, &large, &small, &small})
    ASSERT_TRUE(SendFrame(writer.Get(), FrameType::kReply, *payload));
  ::shutdown(writer.Get(), SHUT_WR);
  // `carry` keeps bytes read beyond one frame for the next call, so it must be the same vector
  // across all four receives.
  std::vector<BYTE> body, carry;
  fvp::rpc::detail::UniqueFd none;
  for (const auto* payload : {&small, &large, &small, &small}) {
    ASSERT_EQ(ReceiveFrame(reader.Get(), &body, &none, &carry), ReceiveResult::kOk);
    ASSERT_EQ(body.size(), payload->size() + 1);
    // The body starts with the type byte, 0x82 for kReply, followed by the payload.
    EXPECT_EQ(body[0], 0x82);
    EXPECT_TRUE(std::equal(payload->begin(), payload->end(), body.begin() + 1));
  }
  // After all four frames, the shutdown makes the next receive report the connection closed.
  EXPECT_EQ(ReceiveFrame(reader.Get(), &body, &none, &carry), ReceiveResult::kClosed);

  // Without a place to keep them, nothing beyond the frame is read.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Reset closes the previous descriptors before taking the new pair.
  reader.Reset(pair[0]);
  writer.Reset(pair[1]);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(SendFrame(writer.Get(), FrameType::kReply, small));
  // Without a carry argument, each receive must still find its own frame, so the first cannot have
  // read into the second.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ReceiveFrame(reader.Get(), &body, &none), ReceiveResult::kOk);
}

TEST_F(RemoteCall, AMalformedFrameDropsTheConnectionAndNothingElse) {
  CComPtr<ITestRemote> object = Create();  // starts the server
  ASSERT_TRUE(object);
  std::string folder;
  ASSERT_EQ(fvp::OwnArea("com", &folder), 0u);
  // Each case connects straight to the class socket of the server that Create started.
  const std::string socketPath = fvp::rpc::detail::ClassPath(folder, CLSID_TestRemote, ".sock");
  auto join = [](std::vector<BYTE> a, const std::vector<BYTE>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A valid CreateInstance argument with one extra zero byte after it.
  std::vector<BYTE> createWithTail = Call(IID_IClassFactory, 0, join(GuidBytes(__uuidof(ITestRemote)), {0}));
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
  };
  // "size beyond the largest frame" reads 01 00 00 01 little-endian as 0x01000001, which is
  // 16,777,217 bytes.
  const Case cases[] = {
      {"size 0", {0, 0, 0, 0}},
      {"size beyond the largest frame", {1, 0, 0, 1, 1}},
      {"unknown frame type", Frame(7, {0, 0, 0, 0})},
      {"hello with a wrong magic", Hello(0x12345678)},
      {"call before hello", Call(IID_IClassFactory, 1, {1, 0, 0, 0})},
      {"reply from a client", join(Hello(), Frame(0x82, {0, 0, 0, 0}))},
      {"second hello", join(Hello(), Hello())},
      {"interface never obtained", join(Hello(), Call(__uuidof(ITestRemote), 2, {}))},
      {"unknown class-object method", join(Hello(), Call(IID_IClassFactory, 9, {}))},
      {"arguments left over", join(Hello(), createWithTail)},
      {"LockServer flag 2", join(Hello(), Call(IID_IClassFactory, 1, {2, 0, 0, 0}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh connection, since each one is expected to be closed.
    fvp::rpc::detail::UniqueFd fd(fvp::rpc::detail::ConnectPath(socketPath));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::send(fd.Get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(ClosedByPeer(fd.Get()));
  }

  // On an object's connection a malformed call also releases the object.
  fvp::rpc::detail::UniqueFd fd(fvp::rpc::detail::ConnectPath(socketPath));
  // A well-formed hello and CreateInstance, sent in one write.
  std::vector<BYTE> create = join(Hello(), Call(IID_IClassFactory, 0, GuidBytes(__uuidof(ITestRemote))));
  ASSERT_EQ(::send(fd.Get(), create.data(), create.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(create.size()));
  std::vector<BYTE> body;
  fvp::rpc::detail::UniqueFd objectFd;
  ASSERT_EQ(fvp::rpc::detail::ReceiveFrame(fd.Get(), &body, &objectFd), fvp::rpc::detail::ReceiveResult::kOk);
  // The first reply answers the hello. The second answers CreateInstance and carries the object's
  // own connection as a passed descriptor in `objectFd`.
  ASSERT_EQ(fvp::rpc::detail::ReceiveFrame(fd.Get(), &body, &objectFd), fvp::rpc::detail::ReceiveResult::kOk);
  ASSERT_TRUE(objectFd.Valid());
  EXPECT_EQ(Objects(object), 2u);
  // Its argument bytes read as 32-bit 12 and 5 followed by only two more bytes, which is too short
  // for the call.
  std::vector<BYTE> truncated = Call(__uuidof(ITestRemote), 0, {12, 0, 0, 0, 5, 0, 0, 0, 'a', 0});
  ASSERT_EQ(::send(objectFd.Get(), truncated.data(), truncated.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(truncated.size()));
  EXPECT_TRUE(ClosedByPeer(objectFd.Get()));
  EXPECT_TRUE(WaitFor([&] { return Objects(object) == 1; }, 2000ms));
  BOOL overlapped;
  // A zero-length Pump on the test's own object shows the server still serves other connections.
  EXPECT_EQ(object->Pump(0, &overlapped), S_OK);  // the server serves on
}

// A fake server that answers the first call on an object with a reply
// whose results are cut short.
TEST_F(RemoteCall, AMalformedReplyIsNotTrusted) {
  std::string folder;
  ASSERT_EQ(fvp::OwnArea("com", &folder), 0u);
  const std::string socketPath = fvp::rpc::detail::ClassPath(folder, CLSID_TestRemote, ".sock");
  // The test binds the class socket before activating, so activation connects to this fake
  // listener. No server starts, as the empty pid list at the end confirms.
  fvp::rpc::detail::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fvp::rpc::detail::BindPath(listener.Get(), socketPath));
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  std::thread fake([&] {
    using fvp::rpc::detail::FrameType;
    fvp::rpc::detail::UniqueFd classFd(::accept(listener.Get(), nullptr, nullptr));
    std::vector<BYTE> body;
    fvp::rpc::detail::UniqueFd none;
    fvp::rpc::Writer ok;
    ok.PutHr(S_OK);
    fvp::rpc::detail::ReceiveFrame(classFd.Get(), &body, &none);  // hello
    // The hello is answered with S_OK.
    fvp::rpc::detail::SendFrame(classFd.Get(), FrameType::kReply, ok.Bytes());
    fvp::rpc::detail::ReceiveFrame(classFd.Get(), &body, &none);  // CreateInstance
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    fvp::rpc::detail::UniqueFd mine(pair[0]), theirs(pair[1]);
    // The CreateInstance reply passes one end of a socketpair as the object's connection. The fake
    // then closes its copy of that end, so only the client holds it.
    fvp::rpc::detail::SendFrame(classFd.Get(), FrameType::kReply, ok.Bytes(), theirs.Get());
    theirs.Reset();
    fvp::rpc::detail::ReceiveFrame(mine.Get(), &body, &none);  // Exchange
    fvp::rpc::Writer cut;
    cut.PutHr(S_OK);
    cut.PutU32(10);  // a string of 10 units, none of which follows
    fvp::rpc::detail::SendFrame(mine.Get(), FrameType::kReply, cut.Bytes());
    // The fake waits, for up to two seconds, for the client to drop the object's connection.
    ClosedByPeer(mine.Get());
  });
  CComPtr<ITestRemote> object = Create();
  ASSERT_TRUE(object);
  CComBSTR out;
  CComVariant in, inOut(static_cast<LONG>(5));
  // The cut-short reply fails the call with RPC_E_INVALID_DATA.
  EXPECT_EQ(object->Exchange(S_OK, nullptr, &out.m_str, &in, &inOut), RPC_E_INVALID_DATA);
  EXPECT_EQ(out.m_str, nullptr);
  EXPECT_EQ(inOut.lVal, 5);  // outputs untouched
  // The client has dropped the connection after the bad reply, so the next call reports
  // RPC_E_DISCONNECTED.
  EXPECT_EQ(object->Exchange(S_OK, nullptr, &out.m_str, &in, &inOut), RPC_E_DISCONNECTED);
  fake.join();
  EXPECT_TRUE(ServerPids().empty());
}

}  // namespace
