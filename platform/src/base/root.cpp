// Location of the machine root (see root.h).
//
// Divisions: the root and its paths; trusted folders and files; the machine's
// areas; a user's own folder; regular files.
#include "platform/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/env.h"
#include "platform/errors.h"

namespace fvp {

// ---- The root and its paths -----------------------------------------------------------
bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  // Each pass makes the prefix up to the next slash, searching from pos + 1 so a leading slash
  // gives no empty prefix; the pass where pos is npos makes the whole path. For "/x/y" that is
  // mkdir "/x", then "/x/y".
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is passed over because the prefixes usually exist; a file in the way also gives
    // EEXIST, and the final stat refuses it.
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
  // The first of FV2650_ROOT, XDG_STATE_HOME, HOME and a per-uid folder in /tmp that is set and
  // non-empty wins; trailing slashes are then trimmed, though a lone "/" stays.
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
  // Every call tries to make the root again and keeps the failure's errno (ENOTDIR when errno is
  // zero) for CheckTrustedFolder.
  t_rootMakeError = MakeDirs(root) ? 0 : (errno ? errno : ENOTDIR);
  return root;
}

std::string RootPath(std::string_view relative, bool createDirs) {
  std::string path = MachineRoot();
  path += '/';
  path += relative;
  // Only the parent of the last component is made: for "logs/a.txt" that is <root>/logs, and for
  // an empty relative the root itself.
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
  // Every byte but a letter, digit, '.', '_' or '-' becomes '%' and two uppercase hex digits, '%'
  // included, so distinct inputs give distinct names: a space gives "%20", a slash "%2F".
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

// ---- Trusted folders and files --------------------------------------------------------
unsigned MachineOwner() {
  struct stat info {};
  // A root that cannot be stat'ed gives owner 0, so only uid 0 then passes IsMachineOwner.
  return ::stat(MachineRoot().c_str(), &info) == 0 ? info.st_uid : 0;
}

bool IsMachineOwner(unsigned uid) { return uid == 0 || uid == MachineOwner(); }

namespace {

// Every trust refusal records its reason with EPERM and answers access denied.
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
  // lstat does not follow a link, so a link in the folder's place fails the folder test.
  if (::lstat(path.c_str(), &info) != 0) {
    const int err = errno;
    // A missing root whose making failed on this thread is reported with that errno, not as plain
    // not-found.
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
  // The checks apply to the opened descriptor, not to whatever the path names now.
  if (::fstat(fd, &info) != 0) {
    SetLastLinuxCause("fstat", errno);
    return Win32FromErrno(errno);
  }
  if (!S_ISREG(info.st_mode)) return Untrusted(path, "not a regular file");
  return CheckTrusted(info, path);
}

// ---- The machine's areas --------------------------------------------------------------
namespace {

bool MakeFolder(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    ::chmod(dir.c_str(), mode);  // past the umask
    return true;
  }
  // An existing entry counts as success even if it is no folder; callers check it afterwards.
  return errno == EEXIST;
}

unsigned Fail(const char* what, int err) {
  SetLastLinuxCause(what, err);
  return Win32FromErrno(err);
}

}  // namespace

unsigned MachineArea(std::string_view area, std::string* dir) {
  const std::string root = MachineRoot();
  // The area is used only inside a trusted root, and a missing area is made only by the machine's
  // owner or uid 0.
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
  // Checked after any making or tightening, so a folder made or left writable by others is still
  // refused.
  if (unsigned err = CheckTrustedFolder(folder); err != 0) return err;
  if (owner) {
    struct stat rootInfo {};
    // A root owned by uid 0 is shared, so its users folder is world-writable with the sticky bit
    // (01777), letting each user add a folder but not remove another's; otherwise 0755. Its result
    // is not checked here.
    const bool shared = ::stat(root.c_str(), &rootInfo) == 0 && rootInfo.st_uid == 0;
    MakeFolder(folder + "/users", shared ? 01777 : 0755);
  }
  *dir = folder;
  return 0;
}

// ---- A user's own folder --------------------------------------------------------------
namespace {

// "<uid>" is slot 0, "<uid>.<n>" slot n; anything else is not a slot of `uid`.
bool SlotOf(const char* name, const std::string& base, unsigned long* slot) {
  // With base "1000": "1000" is slot 0, "1000.3" slot 3; "1000.", "1000.03", "1000x" and "10001"
  // are none. At most nine digits follow the dot, so the value fits a 32-bit unsigned long.
  const std::size_t length = std::strlen(name);
  if (length < base.size() || std::memcmp(name, base.data(), base.size()) != 0) return false;
  if (length == base.size()) {
    *slot = 0;
    return true;
  }
  if (name[base.size()] != '.' || length == base.size() + 1 || length > base.size() + 10) return false;
  if (name[base.size() + 1] == '0') return false;  // one spelling per slot
  unsigned long value = 0;
  for (const char* c = name + base.size() + 1; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*c - '0');
  }
  *slot = value;
  return true;
}

std::string SlotName(const std::string& base, unsigned long slot) {
  return slot == 0 ? base : base + "." + std::to_string(slot);
}

// The last folder found for each (users folder, uid) in this process: one
// lstat confirms it instead of a listing.
struct KnownFolder {
  // Device and inode tell the folder found from one put at the same path later.
  std::string path;
  dev_t device;
  ino_t inode;
};
std::mutex g_knownLock;
std::map<std::pair<std::string, unsigned>, KnownFolder>& Known() {
  // Allocated once and never freed, so it outlives static destructors.
  static auto* known = new std::map<std::pair<std::string, unsigned>, KnownFolder>;
  return *known;
}

bool IsOwnFolder(const struct stat& info, unsigned uid) {
  return S_ISDIR(info.st_mode) && info.st_uid == uid && !(info.st_mode & 022);
}

}  // namespace

unsigned UserFolder(const std::string& users, unsigned uid, bool create, unsigned mode, std::string* dir) {
  const auto key = std::make_pair(users, uid);
  {
    std::lock_guard guard(g_knownLock);
    auto found = Known().find(key);
    struct stat info {};
    // A cached path is reused only while it is still the same folder and passes IsOwnFolder;
    // otherwise the users folder is listed.
    if (found != Known().end() && ::lstat(found->second.path.c_str(), &info) == 0 && IsOwnFolder(info, uid) &&
        info.st_dev == found->second.device && info.st_ino == found->second.inode) {
      *dir = found->second.path;
      return 0;
    }
  }
  const std::string base = std::to_string(uid);
  const bool mine = uid == ::geteuid();
  // A round that makes a folder lists again; after eight rounds without an own folder the call is
  // refused.
  for (int round = 0; round < 8; ++round) {
    DIR* listing = ::opendir(users.c_str());
    if (!listing) {
      if (errno != ENOENT) return Fail("opendir", errno);
      if (create && mine)
        SetLastLinuxCause((users + ": not made yet; the machine's owner makes it").c_str(), ENOENT);
      return ERROR_PATH_NOT_FOUND;
    }
    std::set<unsigned long> taken;
    unsigned long best = 0;
    bool have = false;
    struct stat bestInfo {};
    while (dirent* entry = ::readdir(listing)) {
      unsigned long slot = 0;
      if (!SlotOf(entry->d_name, base, &slot)) continue;
      // Every entry spelled as a slot of the uid is taken, whatever it is, so a new folder never
      // takes a name someone else holds.
      taken.insert(slot);
      struct stat info {};
      if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Only a folder of the user's own counts: one that another user made
      // in its place is passed over, never used, and never in the way.
      if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (have && slot > best)) continue;
      best = slot;
      bestInfo = info;
      have = true;
    }
    ::closedir(listing);
    if (have) {
      const std::string folder = users + "/" + SlotName(base, best);
      // Only the uid itself may tighten its folder to `mode`; otherwise, or if chmod fails, the
      // folder is refused.
      if (bestInfo.st_mode & 022) {
        if (!mine || ::chmod(folder.c_str(), mode) != 0)
          return Untrusted(folder, "the folder of uid " + base + " is writable by others");
      }
      std::lock_guard guard(g_knownLock);
      Known()[key] = KnownFolder{folder, bestInfo.st_dev, bestInfo.st_ino};
      *dir = folder;
      return 0;
    }
    if (!create || !mine) return ERROR_PATH_NOT_FOUND;
    // The lowest untaken slot: entries "1000" (a file) and "1000.1" (another user's folder) give
    // taken {0, 1}, so "1000.2" is made.
    unsigned long free = 0;
    while (taken.count(free)) ++free;
    const std::string folder = users + "/" + SlotName(base, free);
    // EEXIST means another maker came first; the next listing decides which folder is used.
    if (::mkdir(folder.c_str(), mode) == 0) {
      ::chmod(folder.c_str(), mode);  // past the umask
    } else if (errno != EEXIST) {
      return Fail("mkdir", errno);
    }
    // Listed again: of two made at once the lowest is the one.
  }
  return Untrusted(users, "no folder of uid " + base + " could be made there");
}

unsigned UserArea(const std::string& machineDir, unsigned uid, bool create, std::string* dir) {
  return UserFolder(machineDir + "/users", uid, create, 0755, dir);
}

unsigned OwnArea(std::string_view area, std::string* dir) {
  std::string machine;
  if (unsigned err = MachineArea(area, &machine); err != 0) return err;
  // The machine's owner uses the area itself; any other user gets its own folder under the area's
  // users folder, made if missing.
  if (IsMachineOwner(::geteuid())) {
    *dir = machine;
    return 0;
  }
  return UserArea(machine, ::geteuid(), true, dir);
}

// ---- Regular files --------------------------------------------------------------------
int ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* text) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test then refuses;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info {};
  // Holds an errno value, not a Win32 code: EINVAL for a non-regular file, EFBIG above maxBytes, 0
  // on success.
  int err = 0;
  if (::fstat(fd, &info) != 0) {
    err = errno;
  } else if (!S_ISREG(info.st_mode)) {
    err = EINVAL;
  } else if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
    err = EFBIG;
  } else {
    text->clear();
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // Interrupted reads are retried; reading goes on to end of file, so a short read is just
      // appended.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
      if (text->size() > maxBytes) {  // grew while read
        err = EFBIG;
        break;
      }
    }
  }
  ::close(fd);
  // A failure never leaves partial text behind.
  if (err != 0) text->clear();
  return err;
}

}  // namespace fvp
