// The device table under the machine root (see devtable.h).
#include "platform/devtable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/root.h"

namespace fvp {
namespace {

// Caps both the bytes ReadEntryFile takes in and the text ParseDeviceEntry accepts, so a file of
// 65537 bytes is dropped either way.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// Only 'a' to 'z' change; any other character, non-ASCII letters included, passes through as it
// is.
wchar_t AsciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c; }

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// The id is upper-cased before it is escaped, so ids that differ only in ASCII case ("usb\\a" and
// "USB\\A") name the same entry and lock files.
std::string EntryName(std::wstring_view instanceId) {
  std::wstring upper(instanceId);
  for (auto& c : upper) c = AsciiUpper(c);
  return EscapeFileName(Utf8FromWide(upper));
}

// Only the machine's files count in the table: an entry names the socket a
// driver connects to, and a lock says a device is there.
bool MachineFile(int fd) {
  // The file must be a regular file owned by the machine's owner, with neither group nor others
  // able to write it (no bit of 022 set).
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && IsMachineOwner(info.st_uid) &&
         !(info.st_mode & 022);
}

// Whether a live process holds the presence lock of the file.
bool LockHeld(const std::string& lockPath) {
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (!MachineFile(fd)) {
    ::close(fd);
    return false;
  }
  // Zeroed start and length cover the whole file; a write-lock query reports any conflicting lock
  // there.
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  // The query runs on a fresh open file description, so a lock held through another description,
  // even one in this same process, counts as held.
  const bool held = ::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

std::optional<std::string> ReadEntryFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (!MachineFile(fd)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    // Reads are retried after EINTR and stop at end of file.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so the text never grows past the limit by more than one buffer
    // before the file is abandoned.
    if (text.size() > kMaxEntryBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

bool HasLineBreak(std::wstring_view v) { return v.find_first_of(L"\r\n") != std::wstring_view::npos; }
bool HasLineBreak(std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; }

// A line break in any value would split it into extra lines of the key=value format; an empty
// hardware id is refused, as ParseDeviceEntry refuses one.
bool Valid(const DeviceEntry& e) {
  if (e.instanceId.empty() || e.interfacePath.empty()) return false;
  for (auto* v : {&e.instanceId, &e.interfacePath, &e.interfaceClass, &e.driverKey, &e.friendlyName,
                  &e.symbolicName})
    if (HasLineBreak(*v)) return false;
  for (const auto& id : e.hardwareIds)
    if (id.empty() || HasLineBreak(id)) return false;
  return !HasLineBreak(e.endpoint);
}

// Writes the entry file whole: a new file renamed over the old one.
DWORD WriteEntry(const DeviceEntry& entry) {
  if (!Valid(entry)) return ERROR_INVALID_PARAMETER;
  const std::string path = DeviceTableFolder() + "/" + EntryName(entry.instanceId) + ".dev";
  // The process id keeps temporary names of concurrent writers in different processes apart; the
  // rename then swaps the whole file in at once.
  const std::string temp = path + ".new." + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SetLastErrorFromErrno(errno);
  const std::string text = FormatDeviceEntry(entry);
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Saved before close, which may change errno; the rename's own errno is used when the writes all
  // succeeded.
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int cause = ok ? errno : err;
    ::unlink(temp.c_str());
    return Win32FromErrno(cause);
  }
  return ERROR_SUCCESS;
}

// The hardware key values, where SetupDiOpenDevRegKey(DIREG_DEV) finds them.
DWORD WriteHardwareKey(const DeviceEntry& entry) {
  if (entry.symbolicName.empty()) return ERROR_SUCCESS;
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Enum\\" + entry.instanceId + L"\\Device Parameters";
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  // Counts UTF-16 units with the terminator, whatever the width of wchar_t: a three-character name
  // gives (3 + 1) * 2 = 8 bytes.
  const DWORD bytes = static_cast<DWORD>((entry.symbolicName.size() + 1) * 2);  // UTF-16 bytes, as Windows counts
  rc = RegSetValueExW(key, L"SymbolicName", 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.symbolicName.c_str()), bytes);
  RegCloseKey(key);
  return static_cast<DWORD>(rc);
}

template <typename F>
void ForEachEntryFile(F&& f) {
  const std::string folder = DeviceTableFolder();
  // A nonzero result from the folder check ends the walk before any entry is read.
  if (CheckTrustedFolder(folder) != 0) return;  // a table anyone could write lists nothing
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (auto* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    // Needs more than the four suffix characters, so a file named only ".dev" is skipped.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dev") == 0) names.push_back(name);
  }
  ::closedir(dir);
  // Sorted names give a fixed order, so FindDeviceInterface returns the first match by file name.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string base = folder + "/" + name.substr(0, name.size() - 4);
    auto text = ReadEntryFile(base + ".dev");
    if (!text) continue;
    auto entry = ParseDeviceEntry(*text);
    // The entry must name its own file: a file whose instance id escapes to another name is passed
    // over.
    if (!entry || EntryName(entry->instanceId) + ".dev" != name) continue;  // stray or renamed file
    entry->present = LockHeld(base + ".lock");
    // The callback returns false to end the walk early.
    if (!f(std::move(*entry))) break;
  }
}

}  // namespace

std::string DeviceTableFolder() { return RootPath("devices/"); }

// Every line, the last included, ends in '\n', which ParseDeviceEntry requires; Endpoint is
// already narrow and is written as it is.
std::string FormatDeviceEntry(const DeviceEntry& e) {
  std::string text;
  auto line = [&](const char* key, std::wstring_view value) {
    text += key;
    text += '=';
    text += Utf8FromWide(value);
    text += '\n';
  };
  line("InstanceId", e.instanceId);
  line("InterfacePath", e.interfacePath);
  line("InterfaceClass", e.interfaceClass);
  for (const auto& id : e.hardwareIds) line("HardwareId", id);
  line("DriverKey", e.driverKey);
  line("FriendlyName", e.friendlyName);
  line("SymbolicName", e.symbolicName);
  text += "Endpoint=" + e.endpoint + "\n";
  return text;
}

// Only the first '=' splits a line, so "Endpoint=a=b" gives the endpoint "a=b"; a repeated key
// keeps its last value, except HardwareId, which collects one id per line.
std::optional<DeviceEntry> ParseDeviceEntry(std::string_view text) {
  if (text.size() > kMaxEntryBytes) return std::nullopt;
  DeviceEntry e;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a cut-off file
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "Endpoint") {
      e.endpoint = value;
      continue;
    }
    std::wstring wide = WideFromUtf8(value);
    if (key == "InstanceId") e.instanceId = std::move(wide);
    else if (key == "InterfacePath") e.interfacePath = std::move(wide);
    else if (key == "InterfaceClass") e.interfaceClass = std::move(wide);
    else if (key == "HardwareId") {
      if (wide.empty()) return std::nullopt;
      e.hardwareIds.push_back(std::move(wide));
    } else if (key == "DriverKey") e.driverKey = std::move(wide);
    else if (key == "FriendlyName") e.friendlyName = std::move(wide);
    else if (key == "SymbolicName") e.symbolicName = std::move(wide);
    // other keys: written by a newer layer, ignored
  }
  // An entry lacking either of these two values is rejected however the other lines read.
  if (e.instanceId.empty() || e.interfacePath.empty()) return std::nullopt;
  return e;
}

std::vector<DeviceEntry> ListDevices(bool presentOnly) {
  std::vector<DeviceEntry> list;
  ForEachEntryFile([&](DeviceEntry e) {
    if (!presentOnly || e.present) list.push_back(std::move(e));
    return true;
  });
  return list;
}

// The match ignores ASCII case and the entry is returned whether or not it is present; callers
// check present themselves.
std::optional<DeviceEntry> FindDeviceInterface(std::wstring_view interfacePath) {
  std::optional<DeviceEntry> found;
  ForEachEntryFile([&](DeviceEntry e) {
    if (!EqualNoCase(e.interfacePath, interfacePath)) return true;
    found = std::move(e);
    return false;
  });
  return found;
}

// No lock is taken, so the written entry lists as not present until a registration holds its lock.
DWORD InstallDevice(const DeviceEntry& entry) {
  if (DWORD rc = WriteEntry(entry); rc != ERROR_SUCCESS) return rc;
  return WriteHardwareKey(entry);
}

DWORD RemoveDevice(std::wstring_view instanceId) {
  const std::string base = DeviceTableFolder() + "/" + EntryName(instanceId);
  // A device whose lock is held is refused with ERROR_BUSY and its files are left alone.
  if (LockHeld(base + ".lock")) return ERROR_BUSY;
  if (::unlink((base + ".dev").c_str()) != 0) return Win32FromErrno(errno);
  ::unlink((base + ".lock").c_str());
  return ERROR_SUCCESS;
}

std::unique_ptr<DeviceRegistration> DeviceRegistration::Register(const DeviceEntry& entry, DWORD* error) {
  auto fail = [&](DWORD code) -> std::unique_ptr<DeviceRegistration> {
    if (error) *error = code;
    SetLastError(code);
    return nullptr;
  };
  if (!Valid(entry)) return fail(ERROR_INVALID_PARAMETER);
  const std::string lockPath = DeviceTableFolder() + "/" + EntryName(entry.instanceId) + ".lock";
  // The lock file is created when missing; mode 0644 satisfies the no-group-or-other-write rule of
  // MachineFile.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Win32FromErrno(errno));
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_OFD_SETLK does not wait: EAGAIN or EACCES means another description holds the lock, reported
  // as ERROR_BUSY.
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err == EAGAIN || err == EACCES ? ERROR_BUSY : Win32FromErrno(err));
  }
  // Lock first, entry second: a watcher that sees the new entry sees it present.
  DWORD rc = WriteEntry(entry);
  if (rc == ERROR_SUCCESS) rc = WriteHardwareKey(entry);
  if (rc != ERROR_SUCCESS) {
    ::close(fd);
    return fail(rc);
  }
  // The copy kept is marked present, since this object holds the lock from here on.
  DeviceEntry held = entry;
  held.present = true;
  if (error) *error = ERROR_SUCCESS;
  return std::unique_ptr<DeviceRegistration>(new DeviceRegistration(std::move(held), fd));
}

DeviceRegistration::~DeviceRegistration() {
  // Unlock before the close that tells watchers, so they find it gone.
  struct flock unlock{};
  // A zero start and length unlock the whole file, matching the lock Register took.
  unlock.l_type = F_UNLCK;
  unlock.l_whence = SEEK_SET;
  ::fcntl(m_lockFd, F_OFD_SETLK, &unlock);
  ::close(m_lockFd);
}

}  // namespace fvp
