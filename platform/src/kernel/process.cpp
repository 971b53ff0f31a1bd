// Processes: CreateProcessW over posix_spawn, process handles over pidfds.
//
// Every child we start is watched through its pidfd; the watcher reaps it
// with waitid(P_PIDFD) as soon as it ends, so no zombie outlives it whether
// or not a handle is still open, and the exit code is kept for the handles.
//
// Divisions: process records and their watcher; programs, command lines and
// environments; the calls.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>

#include "kernel/kernel_internal.h"
#include "platform/codec.h"
#include "platform/env.h"
#include "platform/faults.h"
#include "platform/launch.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif


// ---- Process records and their watcher ------------------------------------------------
namespace {
// Called directly: this C library declares the wrappers without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}
}  // namespace

namespace fvp::kernel {
namespace {

// What every handle on one process shares.
struct ProcessRecord {
  ~ProcessRecord() {
    if (pidfd < 0) return;
    if (!child) UnwatchDescriptor(pidfd);  // a child's watch ended when it was reaped
    close(pidfd);
  }
  int pidfd = -1;
  DWORD pid = 0;
  bool child = false;  // started by us: the exit code is known
  // Under the wait lock.
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  bool terminated = false;  // TerminateProcess chose the exit code
  DWORD terminateCode = 0;
};

// Reads the end of a child (watcher thread).
void ReapChild(const std::shared_ptr<ProcessRecord>& record) {
  siginfo_t info{};
  int result;
  do {
    result = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(record->pidfd), &info, WEXITED);
  } while (result != 0 && errno == EINTR);
  WaitLockGuard guard(WaitLock());
  record->ended = true;
  if (result != 0) {
    record->exitCode = 0;  // reaped elsewhere: nothing to tell
  } else if (record->terminated && info.si_code == CLD_KILLED && info.si_status == SIGKILL) {
    record->exitCode = record->terminateCode;
  } else if (info.si_code == CLD_EXITED) {
    record->exitCode = static_cast<DWORD>(info.si_status);
  } else {
    record->exitCode = 128 + static_cast<DWORD>(info.si_status);
  }
}

bool PidfdReadable(int pidfd) {
  pollfd poller{pidfd, POLLIN, 0};
  return poll(&poller, 1, 0) == 1 && (poller.revents & (POLLIN | POLLHUP)) != 0;
}

class ProcessObject : public Waitable {
 public:
  ProcessObject(std::shared_ptr<ProcessRecord> record, bool mainThread)
      : m_record(std::move(record)), m_mainThread(mainThread) {}
  const char* KindName() const override { return m_mainThread ? "thread" : "process"; }
  bool IsSignalled() override {
    // For a child, "ended" means reaped, so the exit code is ready.
    if (m_record->child) return m_record->ended;
    return m_record->ended || PidfdReadable(m_record->pidfd);
  }
  const std::shared_ptr<ProcessRecord>& Record() const { return m_record; }
  bool IsMainThread() const { return m_mainThread; }

 private:
  std::shared_ptr<ProcessRecord> m_record;
  bool m_mainThread;  // the thread handle of PROCESS_INFORMATION
};

// ---- Programs, command lines and environments -----------------------------------------
std::string Narrow(std::wstring_view text) { return Utf8FromWide(text); }

bool EndsWithExe(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (auto& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

bool IsFile(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The program file for a name as the caller wrote it.
bool ResolveProgram(const std::string& name, std::string* program) {
  auto withExeFallback = [](const std::string& path, std::string* out) {
    if (IsFile(path)) {
      *out = path;
      return true;
    }
    if (EndsWithExe(path) && IsFile(path.substr(0, path.size() - 4))) {
      *out = path.substr(0, path.size() - 4);
      return true;
    }
    return false;
  };
  if (name.find('/') != std::string::npos) return withExeFallback(name, program);
  const std::string path = EnvGet("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
    candidate.append(1, '/').append(name);
    if (withExeFallback(candidate, program)) return true;
    start = end + 1;
  }
  return false;
}

// An environment block "A=B\0C=D\0\0", wide or narrow.
std::vector<std::string> EnvironmentFromBlock(const void* block, bool wide) {
  std::vector<std::string> result;
  if (wide) {
    for (auto* p = static_cast<const wchar_t*>(block); *p; p += wcslen(p) + 1) result.push_back(Narrow(p));
  } else {
    for (auto* p = static_cast<const char*>(block); *p; p += strlen(p) + 1) result.emplace_back(p);
  }
  return result;
}

}  // namespace
}  // namespace fvp::kernel

using fvp::kernel::ProcessObject;
using fvp::kernel::ProcessRecord;

std::vector<std::wstring> fvp::SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  auto isBlank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i >= line.size()) return args;
  // The program: quoted or up to a blank, backslashes literal.
  std::wstring program;
  if (line[i] == L'"') {
    ++i;
    while (i < line.size() && line[i] != L'"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !isBlank(line[i])) program += line[i++];
  }
  args.push_back(program);
  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      if (line[i] == L'\\') {
        std::size_t slashes = 0;
        while (i < line.size() && line[i] == L'\\') ++slashes, ++i;
        if (i < line.size() && line[i] == L'"') {
          arg.append(slashes / 2, L'\\');
          if (slashes % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(slashes, L'\\');
        }
      } else if (line[i] == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';  // "" inside a group
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

// ---- The calls ------------------------------------------------------------------------
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW,
                    LPPROCESS_INFORMATION lpProcessInformation) {
  using namespace fvp::kernel;
  if (!lpProcessInformation || (!lpApplicationName && (!lpCommandLine || !*lpCommandLine))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring appName = lpApplicationName ? lpApplicationName : L"";
  if (DWORD fault = fvp::InjectedFault(fvp::FaultPoint::kProcessCreate, appName); fault != 0) {
    SetLastError(fault);
    return FALSE;
  }
  std::vector<std::wstring> args;
  if (lpCommandLine && *lpCommandLine) args = fvp::SplitCommandLine(lpCommandLine);
  if (args.empty()) args.push_back(appName);
  std::string program;
  const std::string wanted = fvp::NativePath(lpApplicationName ? appName : args[0]);
  if (!ResolveProgram(wanted, &program)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (access(program.c_str(), X_OK) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }

  std::vector<std::string> argStrings;
  for (const auto& arg : args) argStrings.push_back(Narrow(arg));
  std::vector<char*> argv;
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // A copy taken under the environment's lock: another thread may be
  // setting a variable meanwhile.
  std::vector<std::string> envStrings =
      lpEnvironment ? EnvironmentFromBlock(lpEnvironment, (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) != 0)
                    : fvp::EnvSnapshot();
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char** environment = envp.data();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string directory;
  if (lpCurrentDirectory && *lpCurrentDirectory) {
    directory = fvp::NativePath(lpCurrentDirectory);
    struct stat info{};
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      posix_spawn_file_actions_destroy(&actions);
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  }
  if (dwCreationFlags & DETACHED_PROCESS) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with default signal handling and nothing blocked,
  // whatever this process set up.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (dwCreationFlags & CREATE_NEW_PROCESS_GROUP) {
    posix_spawnattr_setpgroup(&attributes, 0);  // so that its children can be ended with it
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  const int error = fvp::SpawnProgram(&pid, program.c_str(), &actions, &attributes, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    fvp::SetLastLinuxCause("posix_spawn", error);
    fvp::SetLastErrorFromErrno(error);
    return FALSE;
  }

  auto record = std::make_shared<ProcessRecord>();
  record->pid = static_cast<DWORD>(pid);
  record->child = true;
  // Our own unreaped child: its pid cannot be reused before we reap it.
  record->pidfd = PidfdOpen(pid);
  if (record->pidfd < 0 || !fvp::WatchDescriptor(record->pidfd, [record] { ReapChild(record); })) {
    // Without a pidfd the child cannot be watched: stop it rather than leave
    // a process nobody can wait for.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  lpProcessInformation->hProcess = fvp::InsertHandle(std::make_shared<ProcessObject>(record, false));
  lpProcessInformation->hThread = fvp::InsertHandle(std::make_shared<ProcessObject>(record, true));
  lpProcessInformation->dwProcessId = record->pid;
  lpProcessInformation->dwThreadId = record->pid;  // the main thread's id is the pid
  return TRUE;
}

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
  if (dwProcessId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto record = std::make_shared<ProcessRecord>();
  record->pid = dwProcessId;
  record->pidfd = PidfdOpen(static_cast<pid_t>(dwProcessId));
  if (record->pidfd < 0) {
    fvp::SetLastLinuxCause("pidfd_open", errno);
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : fvp::Win32FromErrno(errno));
    return nullptr;
  }
  // Wake waits when it ends; the record is not kept alive by the watcher.
  std::weak_ptr<ProcessRecord> weak = record;
  fvp::WatchDescriptor(record->pidfd, [weak] {
    if (auto alive = weak.lock()) {
      fvp::WaitLockGuard guard(fvp::WaitLock());
      alive->ended = true;
    }
  });
  return fvp::InsertHandle(std::make_shared<ProcessObject>(record, false), dwDesiredAccess);
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto process = fvp::LookupHandleAs<ProcessObject>(hProcess);
  if (!process) return FALSE;
  const auto& record = process->Record();
  fvp::WaitLockGuard guard(fvp::WaitLock());
  if (record->child) {
    *lpExitCode = record->exitCode;
    return TRUE;
  }
  if (!record->ended && !fvp::kernel::PidfdReadable(record->pidfd)) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  auto process = fvp::LookupHandleAs<ProcessObject>(hProcess);
  if (!process || process->IsMainThread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!fvp::CheckAccess(hProcess, PROCESS_TERMINATE)) return FALSE;
  const auto& record = process->Record();
  {
    fvp::WaitLockGuard guard(fvp::WaitLock());
    if (record->ended) {
      SetLastError(ERROR_ACCESS_DENIED);  // as Windows answers for a process that has ended
      return FALSE;
    }
    if (!record->terminated) {
      record->terminated = true;
      record->terminateCode = uExitCode;
    }
  }
  if (PidfdSendSignal(record->pidfd, SIGKILL) != 0) {
    fvp::SetLastLinuxCause("pidfd_send_signal", errno);
    fvp::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetProcessId(HANDLE Process) {
  if (Process == GetCurrentProcess()) return static_cast<DWORD>(getpid());
  auto process = fvp::LookupHandleAs<ProcessObject>(Process);
  return process ? process->Record()->pid : 0;
}

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

bool fvp::kernel::ProcessThreadExitCode(HANDLE thread, DWORD* exitCode) {
  auto process = std::dynamic_pointer_cast<ProcessObject>(fvp::LookupHandle(thread));
  if (!process || !process->IsMainThread()) return false;
  fvp::WaitLockGuard guard(fvp::WaitLock());
  *exitCode = process->Record()->exitCode;
  return true;
}
