// What both halves of the service manager share: runtime folders, socket
// addresses, the status file and its liveness lock, the control wire.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/codec.h"
#include "platform/root.h"
#include "registry/fold.h"
#include "services/services_internal.h"

namespace fvp::services {
namespace {

constexpr std::uint32_t kStatusMagic = 0x54535646;  // "FVST"
constexpr std::size_t kMaxEscaped = 200;

struct StatusFile {
  std::uint32_t magic;
  std::uint32_t size;  // of the whole record
  SERVICE_STATUS_PROCESS status;
  // When the writing process started (clock ticks after boot, low and high
  // halves: the same layout in 32- and 64-bit processes): another user,
  // who may not open the lock, tells a live writer by it.
  std::uint32_t processStart[2];
  std::uint64_t Start() const { return processStart[0] | std::uint64_t{processStart[1]} << 32; }
};
static_assert(sizeof(StatusFile) == 52, "one layout for every width");
// The record before it carried the start time.
constexpr std::uint32_t kShortStatusSize = offsetof(StatusFile, processStart);

void PutU32(std::vector<BYTE>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

bool GetU32(const BYTE*& p, const BYTE* end, std::uint32_t* v) {
  if (end - p < 4) return false;
  *v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
       static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  p += 4;
  return true;
}

// Whether `pid` runs and is the process that started at `start` (0: any).
bool ProcessAlive(DWORD pid, std::uint64_t start) {
  if (pid == 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return false;
  return start == 0 || ProcessStartTime(pid) == start;
}

}  // namespace

std::uint64_t ProcessStartTime(DWORD pid) {
  // Through its main thread's entry: an emulator of 32-bit code answers a
  // process's own /proc/<pid>/stat with a start time of its making.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", static_cast<unsigned>(pid),
                static_cast<unsigned>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = 0;
  // The name in parentheses may hold anything; the fields follow its last ')'.
  const char* p = std::strrchr(text, ')');
  if (!p) return 0;
  ++p;
  for (int field = 3; field < 22 && p; ++field) p = std::strchr(p + 1, ' ');
  return p ? std::strtoull(p + 1, nullptr, 10) : 0;
}

std::string BoundedFileName(std::string_view text) {
  std::string out = fvp::EscapeFileName(text);
  if (out == "." || out == "..") out = "%2E" + out.substr(1);
  if (out.size() > kMaxEscaped) {
    std::size_t cut = kMaxEscaped - 20;
    // Never cut an escape in half.
    if (out[cut - 1] == '%') cut -= 1;
    else if (out[cut - 2] == '%') cut -= 2;
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016zx", std::hash<std::string_view>{}(text));
    out = out.substr(0, cut) + hash;
  }
  return out;
}

std::string RuntimeFolder(std::wstring_view serviceName) {
  return RootPath("services/" + BoundedFileName(registry::FoldName(serviceName)) + "/") + "/";
}

bool SocketAddress(const std::string& path, sockaddr_un* address, int* folderFd) {
  *folderFd = -1;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() < sizeof address->sun_path) {
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
  }
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const int fd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string shortPath = "/proc/self/fd/" + std::to_string(fd) + path.substr(slash);
  if (shortPath.size() >= sizeof address->sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(address->sun_path, shortPath.c_str(), shortPath.size() + 1);
  *folderFd = fd;
  return true;
}

bool WriteStatusFile(const std::string& folder, const SERVICE_STATUS_PROCESS& status) {
  const std::uint64_t start = ProcessStartTime(static_cast<DWORD>(::getpid()));
  StatusFile record{kStatusMagic, sizeof(StatusFile), status,
                    {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(start >> 32)}};
  const std::string target = folder + "status";
  const std::string temp = target + ".tmp" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record);
  ::fchmod(fd, 0644);  // whatever the umask: every user may query
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Whether the lock is held; nothing when this user may not open it (it is
// the service's user's and root's alone).
std::optional<bool> LockProbe(const std::string& folder) {
  const int fd = ::open((folder + "lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return std::nullopt;
    return false;
  }
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

bool LockHeld(const std::string& folder) { return LockProbe(folder).value_or(false); }

bool WriteStarter(const std::string& folder) {
  const std::string target = folder + "starting";
  const std::string temp = target + ".tmp" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%d %llu\n", static_cast<int>(::getpid()),
                                   static_cast<unsigned long long>(ProcessStartTime(static_cast<DWORD>(::getpid()))));
  const bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
  ::fchmod(fd, 0644);  // whatever the umask: every user may see a start in progress
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void ClearStarter(const std::string& folder) { ::unlink((folder + "starting").c_str()); }

bool StartInProgress(const std::string& folder) {
  const int fd = ::open((folder + "starting").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  char text[64] = {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const ssize_t got = regular ? ::read(fd, text, sizeof text - 1) : -1;
  ::close(fd);
  if (got <= 0) return false;
  unsigned pid = 0;
  unsigned long long start = 0;
  // A starter that died mid-way leaves its file behind: it no longer counts.
  return std::sscanf(text, "%u %llu", &pid, &start) == 2 && start != 0 && ProcessAlive(pid, start);
}

SERVICE_STATUS_PROCESS ReadStatus(const std::string& folder, bool* live) {
  SERVICE_STATUS_PROCESS stopped{};
  stopped.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  stopped.dwCurrentState = SERVICE_STOPPED;
  auto read = [&](StatusFile* record) {
    const int fd = ::open((folder + "status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    *record = StatusFile{};
    const ssize_t got = ::read(fd, record, sizeof *record);
    ::close(fd);
    return record->magic == kStatusMagic && static_cast<std::size_t>(got) == record->size &&
           (record->size == sizeof *record || record->size == kShortStatusSize);
  };
  StatusFile record{};
  bool valid = read(&record);
  // Who may not probe the lock sees the writer's process instead.
  const std::optional<bool> probe = LockProbe(folder);
  const bool held = probe ? *probe
                          : valid && record.status.dwCurrentState != SERVICE_STOPPED &&
                                ProcessAlive(record.status.dwProcessId, record.Start());
  // A service that ends writes its last status before it lets go of the
  // lock: once the lock is free the file holds the final word.
  if (!held) valid = read(&record);
  if (live) *live = held;
  // From the start's decision until the new process reports, the file may
  // still be the last process's (a crash leaves RUNNING behind).
  if (StartInProgress(folder) &&
      !(held && valid && record.status.dwCurrentState == SERVICE_START_PENDING)) {
    stopped.dwCurrentState = SERVICE_START_PENDING;
    return stopped;
  }
  if (!valid) return stopped;
  if (record.status.dwCurrentState == SERVICE_STOPPED) {
    record.status.dwProcessId = 0;
    return record.status;
  }
  if (!held) {
    // The process ended without reporting SERVICE_STOPPED.
    stopped.dwServiceType = record.status.dwServiceType;
    stopped.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    return stopped;
  }
  return record.status;
}

std::vector<BYTE> EncodeRequest(const ControlRequest& request) {
  std::vector<BYTE> out;
  const std::string path = Utf8FromWide(request.devicePath);
  PutU32(out, kRequestMagic);
  PutU32(out, request.control);
  PutU32(out, request.eventType);
  PutU32(out, static_cast<std::uint32_t>(request.data.size()));
  PutU32(out, static_cast<std::uint32_t>(path.size()));
  out.insert(out.end(), request.data.begin(), request.data.end());
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

std::optional<ControlRequest> DecodeRequest(const BYTE* bytes, std::size_t size) {
  const BYTE* p = bytes;
  const BYTE* end = bytes + size;
  std::uint32_t magic = 0, dataSize = 0, pathSize = 0;
  ControlRequest request;
  if (!GetU32(p, end, &magic) || magic != kRequestMagic || !GetU32(p, end, &request.control) ||
      !GetU32(p, end, &request.eventType) || !GetU32(p, end, &dataSize) || !GetU32(p, end, &pathSize))
    return std::nullopt;
  if (dataSize > kMaxEventData || pathSize > kMaxPath ||
      static_cast<std::size_t>(end - p) != std::size_t{dataSize} + pathSize)
    return std::nullopt;
  request.data.assign(p, p + dataSize);
  p += dataSize;
  bool ok = true;
  request.devicePath = WideFromUtf8(std::string_view(reinterpret_cast<const char*>(p), pathSize), &ok);
  if (!ok || request.devicePath.find(L'\0') != std::wstring::npos) return std::nullopt;
  return request;
}

DWORD AcceptBitFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    default: return 0;
  }
}

}  // namespace fvp::services
