// Activation of a local server's class: find the class's registration,
// connect to its running server or start it (one starter at a time), check
// who answers, and hand back a proxy of the class object.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "com/com_internal.h"
#include "com/remote_internal.h"
#include "platform/codec.h"
#include "platform/eventlog.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/services.h"
#include "platform/sync.h"

namespace fvp::com {
namespace {

using rpc::detail::FrameType;
using rpc::detail::ReceiveResult;
using rpc::detail::UniqueFd;
using Clock = std::chrono::steady_clock;

// How long an activation waits for a server to start and publish the class.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::optional<std::wstring> ReadClassString(const std::wstring& subKey, const wchar_t* valueName) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CLASSES_ROOT, subKey.c_str(), valueName, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::vector<wchar_t> text(bytes / 2 + 1, L'\0');
  DWORD size = static_cast<DWORD>(text.size() * 2);  // registry sizes count 2 bytes per character
  if (RegGetValueW(HKEY_CLASSES_ROOT, subKey.c_str(), valueName, RRF_RT_REG_SZ, nullptr, text.data(),
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  text.back() = L'\0';
  return std::wstring(text.data());
}

// How the class's server is started: a service, else a program.
struct Registration {
  std::optional<std::wstring> localService;
  std::optional<std::wstring> localServer;
};

std::optional<Registration> FindRegistration(REFCLSID clsid) {
  std::wstring key = L"CLSID\\" + GuidToString(clsid);
  Registration found;
  if (auto appId = ReadClassString(key, L"AppID"))
    found.localService = ReadClassString(L"AppID\\" + *appId, L"LocalService");
  found.localServer = ReadClassString(key + L"\\LocalServer32", nullptr);
  if (found.localServer && found.localServer->empty()) found.localServer.reset();
  if (!found.localService && !found.localServer) return std::nullopt;
  return found;
}

// A server is trusted when it runs as root, as this user, or as the owner
// of the machine hive, where classes are registered.
bool TrustedServer(const rpc::CallPeer& server) {
  if (server.userId == 0 || server.userId == static_cast<DWORD>(::geteuid())) return true;
  struct stat hive {};
  std::string hivePath = MachineRoot() + "/registry/machine.db";
  return ::stat(hivePath.c_str(), &hive) == 0 && hive.st_uid == server.userId;
}

// S_OK with a class connection; S_FALSE when no server listens (or the one
// that does is going away); a failure the server or the check gave.
HRESULT TryConnect(REFCLSID clsid, UniqueFd* socket) {
  UniqueFd fd;
  for (const std::string& folder : rpc::detail::ServerFolders()) {
    fd.Reset(rpc::detail::ConnectPath(rpc::detail::ClassPath(folder, clsid, ".sock")));
    if (fd.Valid()) break;
  }
  if (!fd.Valid()) return S_FALSE;
  rpc::CallPeer server{};
  if (!rpc::detail::PeerOf(fd.Get(), &server)) return S_FALSE;
  if (!TrustedServer(server)) return E_ACCESSDENIED;
  // A server that is alive but does not answer (stopped, hung) must not
  // hold the activation forever; calls later wait as long as they take.
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kStartTimeout).count(), 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  rpc::Writer hello;
  hello.PutU32(rpc::kHelloMagic);
  hello.PutU16(rpc::kProtocolVersion);
  hello.PutGuid(clsid);
  if (!rpc::detail::SendFrame(fd.Get(), FrameType::kHello, hello.Bytes())) return S_FALSE;
  std::vector<BYTE> body;
  UniqueFd passed;
  switch (rpc::detail::ReceiveFrame(fd.Get(), &body, &passed)) {
    case ReceiveResult::kClosed:
      return S_FALSE;
    case ReceiveResult::kMalformed:
      return CO_E_SERVER_EXEC_FAILURE;
    case ReceiveResult::kOk:
      break;
  }
  if (static_cast<FrameType>(body[0]) != FrameType::kReply || body.size() != rpc::detail::kMinReplySize ||
      passed.Valid())
    return CO_E_SERVER_EXEC_FAILURE;
  rpc::Reader reply(body.data() + 1, body.size() - 1);
  HRESULT hr = S_OK;
  reply.GetHr(&hr);
  if (hr == CO_E_SERVER_STOPPING) return S_FALSE;  // its successor is started below
  if (FAILED(hr)) return hr;
  timeval none{};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  *socket = std::move(fd);
  return S_OK;
}

// The machine-wide lock under which one activation starts the class's
// server; the kernel drops it when its holder dies.
// It is the activating user's own (in its own area), so no other user can
// hold it.
UniqueFd TakeStartLock(REFCLSID clsid, Clock::time_point deadline) {
  std::string folder;
  if (OwnArea("com", &folder) != 0) return UniqueFd();
  std::string path = rpc::detail::ClassPath(folder, clsid, ".start");
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.Valid()) return lock;
  while (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) return UniqueFd();
    std::this_thread::sleep_for(kPollInterval);
  }
  return lock;
}

// As Windows says a server it could not start (DCOM event 10000).
void ReportRefusedServer(const std::wstring& localServer, const std::string& why) {
  HANDLE source = RegisterEventSourceW(nullptr, L"DCOM");
  if (!source) return;
  const std::wstring reason =
      WideFromUtf8("the server is not started: another user could have changed its program (" + why + ")");
  LPCWSTR strings[] = {localServer.c_str(), reason.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 10000, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// Runs LocalServer32 with "-Embedding". An unquoted path that names a file
// as a whole keeps its blanks. Only a program that no user but root, the
// machine's owner and this one could have changed is run. The server
// outlives its client: it gets no standard stream of the client's (as a
// service gets none), or a pipe behind the client (out=$(client)) would
// stay open until the server ends.
HANDLE StartProgram(const std::wstring& localServer) {
  std::wstring command = localServer;
  struct stat file {};
  if (command.front() != L'"' && ::stat(NativePath(command).c_str(), &file) == 0)
    command = L"\"" + command + L"\"";
  std::vector<std::wstring> args = SplitCommandLine(command);
  std::string program = args.empty() ? std::string() : NativePath(args[0]);
  if (program.size() > 4 && program.ends_with(".exe") && ::access(program.c_str(), F_OK) != 0)
    program.resize(program.size() - 4);  // as CreateProcessW finds it
  std::string why = "the server's command names no program file";
  if (program.find('/') == std::string::npos ||
      CheckTrustedProgram(program, &why, static_cast<unsigned>(::geteuid())) != 0) {
    ReportRefusedServer(localServer, why);
    return nullptr;
  }
  command += L" -Embedding";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Starts the class's service; its handle is kept to see it stop. A service
// that runs already is as good as started.
SC_HANDLE StartLocalService(const std::wstring& name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return nullptr;
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
  CloseServiceHandle(manager);
  if (service && !StartServiceW(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    CloseServiceHandle(service);
    return nullptr;
  }
  return service;
}

bool ServiceStopped(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return !QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED;
}

}  // namespace

HRESULT GetRemoteClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  std::optional<Registration> registration = FindRegistration(rclsid);
  if (!registration) return REGDB_E_CLASSNOTREG;

  UniqueFd socket;
  HRESULT hr = TryConnect(rclsid, &socket);
  if (hr == S_FALSE) {
    const Clock::time_point deadline = Clock::now() + kStartTimeout;
    UniqueFd startLock = TakeStartLock(rclsid, deadline);
    if (!startLock.Valid()) return CO_E_SERVER_EXEC_FAILURE;
    HANDLE program = nullptr;
    SC_HANDLE service = nullptr;
    bool started = false;
    // Another activation may have started it while this one waited.
    while ((hr = TryConnect(rclsid, &socket)) == S_FALSE) {
      if (!started) {
        started = true;
        if (registration->localService)
          service = StartLocalService(*registration->localService);
        else
          program = StartProgram(*registration->localServer);
        if (!service && !program) {
          hr = CO_E_SERVER_EXEC_FAILURE;
          break;
        }
      } else if ((program && WaitForSingleObject(program, 0) == WAIT_OBJECT_0) ||
                 (service && ServiceStopped(service))) {
        // It ended: served by another server that won the race, or failed.
        hr = TryConnect(rclsid, &socket);
        if (hr == S_FALSE) hr = CO_E_SERVER_EXEC_FAILURE;
        break;
      }
      if (Clock::now() >= deadline) {
        hr = CO_E_SERVER_EXEC_FAILURE;
        break;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    if (program) CloseHandle(program);
    if (service) CloseServiceHandle(service);
  }
  if (FAILED(hr)) return hr;

  IClassFactory* factory = nullptr;
  hr = rpc::detail::MakeObjectProxy(std::move(socket), IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (riid == IID_IClassFactory) {
    *ppv = factory;
    return S_OK;
  }
  hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

}  // namespace fvp::com
