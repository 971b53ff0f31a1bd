// Location of the machine root (see root.h).
#include "platform/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/env.h"
#include "platform/errors.h"

namespace fvp {

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
// Why the last MachineRoot() of this thread could not make the root.
thread_local int t_rootMakeError = 0;
}  // namespace

std::string MachineRoot() {
  std::string root;
  if (auto v = EnvGet("FV2650_ROOT"); v && !v->empty()) {
    root = *v;
  } else if (auto xdg = EnvGet("XDG_STATE_HOME"); xdg && !xdg->empty()) {
    root = *xdg + "/fv2650";
  } else if (auto home = EnvGet("HOME"); home && !home->empty()) {
    root = *home + "/.local/state/fv2650";
  } else {
    root = "/tmp/fv2650-" + std::to_string(::getuid());
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  t_rootMakeError = MakeDirs(root) ? 0 : (errno ? errno : ENOTDIR);
  return root;
}

std::string RootPath(std::string_view relative, bool createDirs) {
  std::string path = MachineRoot();
  path += '/';
  path += relative;
  if (createDirs) {
    auto slash = path.rfind('/');
    MakeDirs(path.substr(0, slash));
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string EscapeFileName(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

unsigned MachineOwner() {
  struct stat info {};
  return ::stat(MachineRoot().c_str(), &info) == 0 ? info.st_uid : 0;
}

bool IsMachineOwner(unsigned uid) { return uid == 0 || uid == MachineOwner(); }

namespace {

unsigned Untrusted(const std::string& path, const std::string& why) {
  SetLastLinuxCause((path + ": " + why).c_str(), EPERM);
  return ERROR_ACCESS_DENIED;
}

unsigned CheckTrusted(const struct stat& info, const std::string& path) {
  if (!IsMachineOwner(info.st_uid))
    return Untrusted(
        path, "owned by uid " + std::to_string(info.st_uid) + ", neither root nor the machine's owner");
  if (info.st_mode & 022) return Untrusted(path, "writable by users other than its owner");
  return 0;
}

}  // namespace

unsigned CheckTrustedFolder(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT && t_rootMakeError != 0 && path == MachineRoot()) {
      // A root that cannot be made is not "not found": say why.
      const int why = t_rootMakeError;
      SetLastLinuxCause(("cannot create the machine folder " + path).c_str(), why);
      return why == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(why);
    }
    SetLastLinuxCause("lstat", err);
    return err == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(err);
  }
  if (!S_ISDIR(info.st_mode)) return Untrusted(path, "not a folder");
  return CheckTrusted(info, path);
}

unsigned CheckTrustedFile(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    SetLastLinuxCause("fstat", errno);
    return Win32FromErrno(errno);
  }
  if (!S_ISREG(info.st_mode)) return Untrusted(path, "not a regular file");
  return CheckTrusted(info, path);
}

namespace {

bool MakeFolder(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    ::chmod(dir.c_str(), mode);  // past the umask
    return true;
  }
  return errno == EEXIST;
}

unsigned Fail(const char* what, int err) {
  SetLastLinuxCause(what, err);
  return Win32FromErrno(err);
}

}  // namespace

unsigned MachineArea(std::string_view area, std::string* dir) {
  const std::string root = MachineRoot();
  if (unsigned err = CheckTrustedFolder(root); err != 0) return err;
  const std::string folder = root + "/" + std::string(area);
  const uid_t me = ::geteuid();
  const bool owner = IsMachineOwner(me);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return Fail("lstat", errno);
    if (!owner) {
      SetLastLinuxCause((folder + ": not made yet; the machine's owner makes it on first use").c_str(), ENOENT);
      return ERROR_PATH_NOT_FOUND;
    }
    if (!MakeFolder(folder, 0755)) return Fail("mkdir", errno);
  } else if (S_ISDIR(info.st_mode) && info.st_uid == me && owner && (info.st_mode & 022)) {
    ::chmod(folder.c_str(), 0755);  // the older layout, which every user could write
  }
  if (unsigned err = CheckTrustedFolder(folder); err != 0) return err;
  if (owner) {
    struct stat rootInfo {};
    const bool shared = ::stat(root.c_str(), &rootInfo) == 0 && rootInfo.st_uid == 0;
    MakeFolder(folder + "/users", shared ? 01777 : 0755);
  }
  *dir = folder;
  return 0;
}

unsigned UserArea(const std::string& machineDir, unsigned uid, bool create, std::string* dir) {
  const std::string folder = machineDir + "/users/" + std::to_string(uid);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return Fail("lstat", errno);
    if (!create || uid != ::geteuid()) return ERROR_PATH_NOT_FOUND;
    if (!MakeFolder(folder, 0755)) {
      if (errno == ENOENT) {
        SetLastLinuxCause((machineDir + "/users: not made yet; the machine's owner makes it").c_str(), ENOENT);
        return ERROR_PATH_NOT_FOUND;
      }
      return Fail("mkdir", errno);
    }
    if (::lstat(folder.c_str(), &info) != 0) return Fail("lstat", errno);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 022))
    return Untrusted(folder, "not the own folder of uid " + std::to_string(uid) + " (owner uid " +
                                 std::to_string(info.st_uid) + ")");
  *dir = folder;
  return 0;
}

unsigned OwnArea(std::string_view area, std::string* dir) {
  std::string machine;
  if (unsigned err = MachineArea(area, &machine); err != 0) return err;
  if (IsMachineOwner(::geteuid())) {
    *dir = machine;
    return 0;
  }
  return UserArea(machine, ::geteuid(), true, dir);
}

}  // namespace fvp
