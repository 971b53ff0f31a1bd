// The controller's side: starting a service process, sending controls,
// reading status.
//
// Divisions: starting a service process; trusted images; controls; the calls.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/codec.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "services/services_internal.h"

namespace fvp::services {
namespace {

// ---- Starting a service process -------------------------------------------------------
constexpr int kStartTimeoutMs = 30000;
// How long a service process that does not end on its own is given once
// its start failed, before it is killed.
constexpr DWORD kFailedStartGraceMs = 5000;
constexpr int kControlTimeoutMs = 30000;

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is readable, the process `pidfd` ended, or the deadline
// passed: 1, 0 (ended), -1 (time-out).
int WaitReadable(int fd, int pidfd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int n = ::poll(fds, 2, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    if (fds[0].revents) return 1;  // a connection or an answer comes before the death that may follow it
    return 0;
  }
}

std::vector<BYTE> EncodeArguments(const std::vector<std::wstring>& args) {
  std::vector<BYTE> out;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  put(kHelloMagic);
  put(static_cast<std::uint32_t>(args.size()));
  for (const auto& arg : args) {
    const std::string text = Utf8FromWide(arg);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }
  return out;
}

// How long a service process has to connect its dispatcher: the machine's
// "ServicesPipeTimeout" (milliseconds) when set, as Windows reads it.
int StartTimeoutMs() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return kStartTimeoutMs;
  const std::optional<DWORD> value = ReadDword(key, L"ServicesPipeTimeout");
  RegCloseKey(key);
  return value && *value > 0 ? static_cast<int>(std::min<DWORD>(*value, 3600000)) : kStartTimeoutMs;
}

// The dispatcher of process `pid` connects back on `listener`: send it its
// arguments, and wait until it reports the service thread started.
DWORD AwaitDispatcher(int listener, int pidfd, pid_t pid, const std::vector<BYTE>& arguments) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs());
  for (;;) {
    const int ready = WaitReadable(listener, pidfd, deadline);
    if (ready < 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (ready == 0) return ERROR_PROCESS_ABORTED;
    Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.Get() < 0) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != pid)
      continue;  // only the process we started may claim the service
    std::uint32_t hello[2] = {};
    if (WaitReadable(connection.Get(), pidfd, deadline) != 1 ||
        ::recv(connection.Get(), hello, sizeof hello, 0) != static_cast<ssize_t>(sizeof hello) ||
        hello[0] != kHelloMagic)
      return ERROR_PROCESS_ABORTED;
    if (::send(connection.Get(), arguments.data(), arguments.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(arguments.size()))
      return ERROR_PROCESS_ABORTED;
    std::uint32_t ack[2] = {};
    const int answered = WaitReadable(connection.Get(), pidfd, deadline);
    if (answered < 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (answered == 0 || ::recv(connection.Get(), ack, sizeof ack, 0) != static_cast<ssize_t>(sizeof ack) ||
        ack[0] != kReplyMagic)
      return ERROR_PROCESS_ABORTED;
    return ack[1];
  }
}

DWORD StartProcess(const std::wstring& name, const std::wstring& commandLine, const std::vector<BYTE>& arguments) {
  const std::string folder = RuntimeFolder(name);
  const std::string socketPath = folder + "start.sock";
  ::unlink(socketPath.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  int folderFd = -1;
  if (listener.Get() < 0 || !SocketAddress(socketPath, &address, &folderFd)) return ERROR_NOT_ENOUGH_MEMORY;
  const int bound = ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (folderFd >= 0) ::close(folderFd);
  if (bound != 0 || ::listen(listener.Get(), 4) != 0) {
    const int error = errno;
    SetLastErrorFromErrno(error);
    return GetLastError();
  }
  ::chmod(socketPath.c_str(), 0600);

  std::string block;
  for (const auto& entry : EnvSnapshot()) {
    if (entry.rfind(std::string(kServiceNameVariable) + "=", 0) == 0 ||
        entry.rfind(std::string(kStartSocketVariable) + "=", 0) == 0)
      continue;
    block.append(entry).push_back('\0');
  }
  block.append(kServiceNameVariable).append("=").append(Utf8FromWide(name)).push_back('\0');
  block.append(kStartSocketVariable).append("=").append(socketPath).push_back('\0');
  block.push_back('\0');

  std::wstring line = commandLine;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  DWORD result = ERROR_SUCCESS;
  // A service has no console: it writes to its event log, and a pipe
  // behind the starter (fvsvc start X | grep) ends with the starter.
  // It leads a process group of its own, as a job holds a Windows service's
  // processes, so that a failed start ends its children with it.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                      block.data(), nullptr, &startup, &info)) {
    result = GetLastError();
  } else {
    // Our unreaped child or already reaped: a pidfd that fails means it ended.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(info.dwProcessId), 0)));
    result = pidfd.Get() < 0 ? ERROR_PROCESS_ABORTED
                             : AwaitDispatcher(listener.Get(), pidfd.Get(), static_cast<pid_t>(info.dwProcessId),
                                               arguments);
    // A start that failed leaves no process behind that nobody tracks: one
    // that never connected is ended at once, one that refused is given a
    // moment to end on its own.
    if (result != ERROR_SUCCESS &&
        WaitForSingleObject(info.hProcess, result == ERROR_SERVICE_REQUEST_TIMEOUT ? 0 : kFailedStartGraceMs) !=
            WAIT_OBJECT_0) {
      TerminateProcess(info.hProcess, result);
      WaitForSingleObject(info.hProcess, kFailedStartGraceMs);
    }
    // And whatever it started: the group is still ours while it exists
    // (the leader's pid is not reused while members are left).
    if (result != ERROR_SUCCESS) ::kill(-static_cast<pid_t>(info.dwProcessId), SIGKILL);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  ::unlink(socketPath.c_str());
  return result;
}

// ---- Trusted images -------------------------------------------------------------------
// The program a command line runs, as CreateProcessW finds it.
std::string ProgramOf(const std::wstring& commandLine) {
  const std::vector<std::wstring> args = SplitCommandLine(commandLine);
  if (args.empty()) return {};
  std::string program = NativePath(args[0]);
  // As CreateProcessW: a ".exe" that names no file is dropped.
  if (program.size() > 4 && program.ends_with(".exe") && ::access(program.c_str(), F_OK) != 0)
    program.resize(program.size() - 4);
  if (program.find('/') != std::string::npos) return program;
  const std::string path = EnvGet("PATH").value_or("/usr/bin:/bin");
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    const std::string candidate = path.substr(at, end - at) + "/" + program;
    if (end > at && candidate[0] == '/' && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return program;
}

// A service runs as root: only a program that no other user could have
// put there or changed, in folders no other user could change.
bool ImageTrusted(const std::wstring& commandLine, std::string* why) {
  const std::string program = ProgramOf(commandLine);
  if (program.empty()) {
    *why = "the image path names no program";
    return false;
  }
  // One that is not there runs nothing: CreateProcessW says so.
  if (::access(program.c_str(), F_OK) != 0 && errno == ENOENT) return true;
  return CheckTrustedProgram(program, why) == 0;
}

// As Windows' service manager says a start that failed (event 7000).
void ReportRefusedImage(const std::wstring& name, const std::string& why) {
  HANDLE source = RegisterEventSourceW(nullptr, L"Service Control Manager");
  if (!source) return;
  const std::wstring reason =
      WideFromUtf8("its program could be changed by another user, so it is not run: " + why);
  LPCWSTR strings[] = {name.c_str(), reason.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 7000, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// ---- Controls -------------------------------------------------------------------------
DWORD RightFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    default: return SERVICE_USER_DEFINED_CONTROL;
  }
}

bool ControlServiceSends(DWORD control) {
  return (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_NETBINDDISABLE &&
          control != SERVICE_CONTROL_SHUTDOWN) ||
         (control >= 128 && control <= 255);
}

void Fill(SERVICE_STATUS* out, const SERVICE_STATUS_PROCESS& status) {
  if (out) std::memcpy(out, &status, sizeof *out);
}

// Sends one control to the service's process and returns the handler's
// answer (or why it could not be delivered).
DWORD Deliver(const ServiceObject& service, const ControlRequest& request, SERVICE_STATUS* status) {
  const std::string folder = RuntimeFolder(service.Name());
  bool live = false;
  SERVICE_STATUS_PROCESS current = ReadStatus(folder, &live);
  Fill(status, current);
  if (!live || current.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;

  Fd connection(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  int folderFd = -1;
  if (connection.Get() < 0 || !SocketAddress(folder + "control.sock", &address, &folderFd))
    return ERROR_NOT_ENOUGH_MEMORY;
  const int connected = ::connect(connection.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int connectError = errno;
  if (folderFd >= 0) ::close(folderFd);
  if (connected != 0) return connectError == EACCES || connectError == EPERM ? ERROR_ACCESS_DENIED
                                                                             : ERROR_SERVICE_NOT_ACTIVE;
  timeval timeout{kControlTimeoutMs / 1000, 0};
  ::setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(connection.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const std::vector<BYTE> message = EncodeRequest(request);
  if (::send(connection.Get(), message.data(), message.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(message.size()))
    return ERROR_SERVICE_NOT_ACTIVE;
  std::uint32_t reply[2] = {};
  ssize_t got;
  do {
    got = ::recv(connection.Get(), reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  DWORD result;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) result = ERROR_SERVICE_REQUEST_TIMEOUT;
  else if (got != static_cast<ssize_t>(sizeof reply) || reply[0] != kReplyMagic) result = ERROR_SERVICE_NOT_ACTIVE;
  else result = reply[1];
  Fill(status, ReadStatus(folder));
  return result;
}

}  // namespace
}  // namespace fvp::services

using namespace fvp::services;

// ---- The calls ------------------------------------------------------------------------
BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
  auto service = LookupService(hService, SERVICE_START);
  if (!service) return FALSE;
  if (dwNumServiceArgs && !lpServiceArgVectors) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::wstring> args{service->Name()};
  for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
    if (!lpServiceArgVectors[i]) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    args.emplace_back(lpServiceArgVectors[i]);
  }
  const std::vector<BYTE> arguments = EncodeArguments(args);
  if (arguments.size() > kMaxArguments) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  DWORD error = 0;
  HKEY key = OpenRecordKey(service->Name(), KEY_READ, &error);
  if (!key) {
    SetLastError(error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : error);
    return FALSE;
  }
  const bool marked = ReadDword(key, L"DeleteFlag").value_or(0) != 0;
  const DWORD startType = ReadDword(key, L"Start").value_or(SERVICE_DEMAND_START);
  const std::wstring image = ReadString(key, L"ImagePath", true).value_or(L"");
  const std::wstring account = ReadString(key, L"ObjectName").value_or(L"");
  RegCloseKey(key);
  if (!IsLocalSystem(account)) {  // a record written by hand: it would run as root
    SetLastError(ERROR_SERVICE_LOGON_FAILED);
    return FALSE;
  }
  if (marked || startType == SERVICE_DISABLED || image.empty()) {
    SetLastError(marked ? ERROR_SERVICE_MARKED_FOR_DELETE
                        : startType == SERVICE_DISABLED ? ERROR_SERVICE_DISABLED : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }

  // One start at a time, machine-wide: a second caller waits, then finds
  // the service running.
  const std::string folder = RuntimeFolder(service->Name());
  Fd startLock(::open((folder + "start.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (startLock.Get() < 0) {
    fvp::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs());
  while (::flock(startLock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      SetLastError(errno == EWOULDBLOCK ? ERROR_SERVICE_REQUEST_TIMEOUT : fvp::Win32FromErrno(errno));
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool live = false;
  const SERVICE_STATUS_PROCESS current = ReadStatus(folder, &live);
  if (live && current.dwCurrentState != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  // One process at a time: one that reported its stop may still be ending.
  while (LockHeld(folder)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The new process makes its lock afresh: one left by an older layout, which
  // other users could open, goes.
  ::unlink((folder + "lock").c_str());
  std::string why;
  if (!ImageTrusted(image, &why)) {
    ReportRefusedImage(service->Name(), why);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  WriteStarter(folder);
  const DWORD result = StartProcess(service->Name(), image, arguments);
  ClearStarter(folder);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  if (!ControlServiceSends(dwControl) || !lpServiceStatus) {
    if (!LookupService(hService, 0)) return FALSE;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD result = fvp::SendServiceControl(hService, dwControl, 0, nullptr, 0, {}, lpServiceStatus);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  auto service = LookupService(hService, SERVICE_QUERY_STATUS);
  if (!service) return FALSE;
  if (!lpServiceStatus) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  Fill(lpServiceStatus, ReadStatus(RuntimeFolder(service->Name())));
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
  auto service = LookupService(hService, SERVICE_QUERY_STATUS);
  if (!service) return FALSE;
  if (InfoLevel != SC_STATUS_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (!pcbBytesNeeded) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const SERVICE_STATUS_PROCESS status = ReadStatus(RuntimeFolder(service->Name()));
  std::memcpy(lpBuffer, &status, sizeof status);
  return TRUE;
}

DWORD fvp::SendServiceControl(SC_HANDLE hService, DWORD control, DWORD eventType, const void* data,
                              DWORD dataSize, std::wstring_view devicePath, SERVICE_STATUS* status) {
  const bool known = (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_SESSIONCHANGE) ||
                     (control >= 128 && control <= 255);
  auto service = LookupService(hService, known ? RightFor(control) : 0);
  if (!service) return GetLastError();
  const bool badData = (dataSize && !data) || dataSize > kMaxEventData || devicePath.size() > kMaxPath / 4 ||
                       (control == SERVICE_CONTROL_DEVICEEVENT && devicePath.empty()) ||
                       (control == SERVICE_CONTROL_SESSIONCHANGE && dataSize != sizeof(WTSSESSION_NOTIFICATION));
  if (!known || badData) return ERROR_INVALID_PARAMETER;
  ControlRequest request;
  request.control = control;
  request.eventType = eventType;
  if (dataSize) request.data.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + dataSize);
  request.devicePath = devicePath;
  return Deliver(*service, request, status);
}
