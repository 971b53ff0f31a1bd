// The machine-wide named-object namespace.
//
// An object is one file, "obj-" + its escaped name, in a folder only its
// creator's side may write: objects of the machine (made by root or the
// machine's owner) in <root>/objects/, those of any other user in
// <root>/objects/users/<uid>/, a folder of that user's own. A name is
// looked up among the machine's objects first, then among the user's own
// (the client's, for a thread acting for one), so no user can put an
// object in the place of root's or another user's, and nothing any user
// may write is shared by objects it cannot open.
//
// Every handle holds its own open file description with a shared OFD lock
// on the first byte, which the kernel drops when the holder closes or dies:
// a file with no other holder is stale. A new object is written whole under
// a temporary name and then linked to its own (link fails when the name is
// taken), so no one ever joins a half-made object; the last holder, holding
// the exclusive lock, removes it. An opener that finds the file gone from
// its name after it took its lock starts again. The state changes under an
// OFD lock on the second byte of the object's own file.
//
// Divisions: places; locks; joining and making.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/kernel_internal.h"
#include "platform/codec.h"
#include "platform/root.h"

namespace fvp::kernel {
namespace {

constexpr std::size_t kPage = 4096;
static_assert(sizeof(ObjectHeader) <= kPage);
constexpr off_t kHolderByte = 0;
constexpr off_t kStateByte = 1;
constexpr std::size_t kStateOffset = offsetof(ObjectHeader, generation);
constexpr std::size_t kStateBytes = offsetof(ObjectHeader, mappingSize) - kStateOffset;
// How long a lock someone else holds is waited for when joining or leaving
// (a legitimate holder keeps it for microseconds).
constexpr std::uint64_t kJoinLockMs = 5000;

// Windows limits object names to MAX_PATH characters.
constexpr std::size_t kMaxNameChars = 260;
// Escaped names longer than this are cut and given a hash of the full name.
constexpr std::size_t kMaxEncodedBytes = 180;

DWORD FailErrno(const char* what, int err) {
  SetLastLinuxCause(what, err);
  return SetLastErrorFromErrno(err);
}

// ---- Places -------------------------------------------------------------------

// A folder that holds objects, and whose files count there.
struct Place {
  std::string dir;
  bool machine;      // the machine's objects: files of root or the machine's owner
  unsigned uid;      // otherwise: this user's
  bool writable;     // this process may add and remove files there
  bool shared = false;  // objects open to every user, whoever made them
  bool FileBelongs(unsigned owner) const { return shared || (machine ? IsMachineOwner(owner) : owner == uid); }
  // A shared object's file counts only while every user may use it.
  bool Usable(const struct stat& info) const {
    return S_ISREG(info.st_mode) && FileBelongs(info.st_uid) && (!shared || (info.st_mode & 0666) == 0666);
  }
};


// The objects that every user may use (made with a descriptor that lets
// every local user in) meet in one folder, whoever makes them first:
// objects/shared/, which the machine's owner makes and every user may
// write (without the sticky bit). Anyone may so remove a file there that
// is no live object open to all, or that stops being one: a file left
// there, shut to the others or scribbled over never keeps its users out,
// and removing a live one gives its remover no more than the write access
// to its state that every user has anyway. Objects open to some only stay
// in their creator's own folder. False when there is no such folder (a
// machine whose owner has not set it up yet).
bool SharedPlace(const Place& machine, Place* place) {
  const std::string dir = machine.dir + "/shared";
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno != ENOENT || !machine.writable) return false;
    struct stat rootInfo {};
    // On a machine set up by root every user adds objects there; a private
    // machine keeps it to its owner.
    const mode_t mode = ::stat(MachineRoot().c_str(), &rootInfo) == 0 && rootInfo.st_uid == 0 ? 0777 : 0755;
    if (::mkdir(dir.c_str(), mode) == 0) ::chmod(dir.c_str(), mode);
    if (::lstat(dir.c_str(), &info) != 0) return false;
  }
  if (!S_ISDIR(info.st_mode) || !IsMachineOwner(info.st_uid)) return false;
  *place = Place{dir, false, 0, ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0, true};
  return true;
}

DWORD MachinePlace(Place* place) {
  std::string dir;
  if (DWORD err = MachineArea("objects", &dir); err != 0) return SetLastError(err), err;
  *place = Place{dir, true, 0, IsMachineOwner(::geteuid()), false};
  // The machine's owner sets the shared folder up with the others.
  if (Place shared; place->writable) SharedPlace(*place, &shared);
  return 0;
}

// Objects whose mode lets every user read and write them are shared.
bool OpenToAll(unsigned mode) { return (mode & 0006) == 0006; }

// Missing and not ours to make: ERROR_PATH_NOT_FOUND, without setting the
// last error (the name is then simply not there).
DWORD UserPlace(const Place& machine, unsigned uid, Place* place) {
  std::string dir;
  const bool mine = uid == ::geteuid();
  const DWORD err = UserArea(machine.dir, uid, mine, &dir);
  if (err != 0 && (mine || err != ERROR_PATH_NOT_FOUND)) SetLastError(err);
  if (err != 0) return err;
  *place = Place{dir, false, uid, mine, false};
  return 0;
}

// ---- Locks ----------------------------------------------------------------------

bool TryLock(int fd, short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Polls rather than blocks: a lock another user holds on an object it may
// open delays that object's users only until their deadline.
bool LockUntil(int fd, short type, off_t byte, std::uint64_t deadlineMs) {
  unsigned pauseUs = 20;
  for (;;) {
    if (TryLock(fd, type, byte)) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (MonotonicMs() >= deadlineMs) {
      errno = ETIMEDOUT;
      return false;
    }
    ::usleep(pauseUs);
    pauseUs = std::min(pauseUs * 2, 2000u);
  }
}

// True when an open file description other than this one holds a lock on
// the holders' byte.
bool OtherHolders(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kHolderByte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
}

// True when the file open on `fd` is still the one named `path`.
bool StillNamed(int fd, const std::string& path) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && open.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Takes away what holds a name of the shared folder and is no object every
// user may use (another user's file, link, folder or FIFO).
void Discard(const std::string& dir, const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  unsigned char random[8];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return;
  char aside[40];
  std::snprintf(aside, sizeof aside, "/.gone-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                random[3], random[4], random[5], random[6], random[7]);
  const std::string target = dir + aside;
  if (::rename(path.c_str(), target.c_str()) == 0) ::rmdir(target.c_str());
}

bool ReadRecord(int fd, ObjectHeader* header) {
  return ::pread(fd, header, sizeof *header, 0) == static_cast<ssize_t>(sizeof *header) &&
         header->magic == kObjectMagic && header->version == kObjectVersion;
}

// Removes the object file open on `fd` (whose exclusive lock the caller
// holds) with its mapping data; only data made for that very file go.
void RemoveObject(int fd, const std::string& path) {
  ObjectHeader header{};
  if (ReadRecord(fd, &header) && header.kind == ObjectKind::kMapping) RemoveMappingData(header, fd);
  ::unlink(path.c_str());
}

std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool SameName(const ObjectHeader& header, const std::string& utf8) {
  return header.nameBytes == utf8.size() && std::memcmp(header.name, utf8.data(), utf8.size()) == 0;
}

// ---- Joining and making -----------------------------------------------------------

enum class Found { kJoined, kAbsent, kFailed };

struct Lookup {
  std::string file;  // the encoded name
  std::string utf8;  // the normalised name
  ObjectKind kind;
  DWORD otherName;   // the error for a file of another name (a cut name's hash collision)
};

}  // namespace

// The live object of `lookup` in `place`: joined into `holder` (kJoined),
// absent (a stale or foreign file is removed where we may), or an error.
struct Joiner {
  static Found Join(const Place& place, const Lookup& lookup, NamedHolder* holder) {
    const std::string path = place.dir + "/" + lookup.file;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) return Found::kAbsent;
        if (errno == ELOOP) {
          if (place.writable) ::unlink(path.c_str());
          return Found::kAbsent;
        }
        if (place.shared && place.writable) {  // shut to us, or no file
          Discard(place.dir, path);
          return Found::kAbsent;
        }
        FailErrno("open object", errno);
        return Found::kFailed;
      }
      // Gives up a shared file that is no object every user may use, even
      // one held: its holders keep it to themselves.
      auto discard = [&] {
        if (StillNamed(fd, path)) Discard(place.dir, path);
        ::close(fd);
        return Found::kAbsent;
      };
      struct stat info {};
      if (::fstat(fd, &info) != 0 || !place.Usable(info)) {
        if (place.shared && place.writable) return discard();
        // Not an object of this place's side: never taken for one.
        if (place.writable && TryLock(fd, F_WRLCK, kHolderByte) && StillNamed(fd, path)) ::unlink(path.c_str());
        ::close(fd);
        return Found::kAbsent;
      }
      if (!LockUntil(fd, F_RDLCK, kHolderByte, MonotonicMs() + kJoinLockMs)) {
        // No holder keeps the holders' lock longer than microseconds.
        if (place.shared && place.writable && errno == ETIMEDOUT) return discard();
        FailErrno("lock object", errno);
        ::close(fd);
        return Found::kFailed;
      }
      if (!StillNamed(fd, path)) {  // its last holder removed it meanwhile
        ::close(fd);
        continue;
      }
      if (!OtherHolders(fd)) {  // left by holders that are gone
        if (place.writable && TryLock(fd, F_WRLCK, kHolderByte) && StillNamed(fd, path)) RemoveObject(fd, path);
        ::close(fd);
        return Found::kAbsent;
      }
      ObjectHeader header{};
      if (!ReadRecord(fd, &header) && place.shared && place.writable) return discard();
      if (!ReadRecord(fd, &header) || !SameName(header, lookup.utf8)) {
        SetLastError(lookup.otherName);
        ::close(fd);
        return Found::kFailed;
      }
      if (header.kind != lookup.kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        ::close(fd);
        return Found::kFailed;
      }
      return holder->Adopt(fd, path, header) ? Found::kJoined : Found::kFailed;
    }
    SetLastError(ERROR_BUSY);
    return Found::kFailed;
  }

  // Makes the object in `place`: written whole under a temporary name, then
  // linked to its own. kAbsent: the name was taken meanwhile (try joining).
  static Found Make(const Place& place, const Lookup& lookup, unsigned mode, InitObject init,
                    const void* context, NamedHolder* holder) {
    const std::string path = place.dir + "/" + lookup.file;
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      SetLastError(ERROR_GEN_FAILURE);
      return Found::kFailed;
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "/.new-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1],
                  random[2], random[3], random[4], random[5], random[6], random[7]);
    const std::string temporary = place.dir + suffix;
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      FailErrno("create object", errno);
      return Found::kFailed;
    }
    // Held from the start: a sweep of stale files passes a file being made.
    if (!TryLock(fd, F_RDLCK, kHolderByte)) {
      FailErrno("lock object", errno);
      ::unlink(temporary.c_str());
      ::close(fd);
      return Found::kFailed;
    }
    ObjectHeader header{};
    header.kind = lookup.kind;
    header.creatorUid = ::geteuid();
    header.creatorPid = static_cast<std::uint32_t>(::getpid());
    header.nameBytes = static_cast<std::uint32_t>(lookup.utf8.size());
    std::memcpy(header.name, lookup.utf8.data(), lookup.utf8.size());
    auto discard = [&](bool initialised) {
      if (initialised && header.kind == ObjectKind::kMapping) RemoveMappingData(header, fd);
      ::unlink(temporary.c_str());
      ::close(fd);
    };
    if (DWORD error = init(&header, fd, context); error != 0) {
      discard(false);
      SetLastError(error);
      return Found::kFailed;
    }
    header.magic = kObjectMagic;
    header.version = kObjectVersion;
    if (::pwrite(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        ::fchmod(fd, mode) != 0) {
      FailErrno("write object", errno);
      discard(true);
      return Found::kFailed;
    }
    if (::link(temporary.c_str(), path.c_str()) != 0) {
      const int err = errno;
      discard(true);
      if (err == EEXIST) return Found::kAbsent;
      FailErrno("name object", err);
      return Found::kFailed;
    }
    ::unlink(temporary.c_str());
    return holder->Adopt(fd, path, header) ? Found::kJoined : Found::kFailed;
  }

};

namespace {

// Removes the objects of `place` whose holders are all gone, with their
// data: a process killed while it held a mapping of a name nobody uses
// again leaves nothing behind for good. Files being made are held from the
// start; one left by a maker killed before it locked it goes once it is a
// minute old. At most once a second per folder and process.
void SweepStale(const Place& place) {
  if (!place.writable) return;
  static std::mutex lock;
  static std::map<std::string, std::uint64_t>* last = new std::map<std::string, std::uint64_t>;
  {
    std::lock_guard guard(lock);
    std::uint64_t& when = (*last)[place.dir];
    const std::uint64_t now = MonotonicMs();
    if (when != 0 && now - when < 1000) return;
    when = now;
  }
  DIR* listing = ::opendir(place.dir.c_str());
  if (!listing) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.rfind("obj-", 0) == 0 || name.rfind(".new-", 0) == 0) names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const std::string path = place.dir + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    const bool making = name[0] == '.';
    if (::fstat(fd, &info) == 0 && place.Usable(info) &&
        (!making || ::time(nullptr) - info.st_mtime > 60) && TryLock(fd, F_WRLCK, kHolderByte) &&
        StillNamed(fd, path))
      RemoveObject(fd, path);
    ::close(fd);
  }
}

bool ParseName(std::wstring_view name, ObjectKind kind, DWORD otherName, Lookup* lookup) {
  std::wstring normalised;
  if (!NormaliseName(name, &normalised)) return false;
  lookup->utf8 = Utf8FromWide(normalised);
  lookup->file = EncodeName(normalised);
  lookup->kind = kind;
  lookup->otherName = otherName;
  return true;
}

}  // namespace

bool NamedHolder::Adopt(int fd, const std::string& path, const ObjectHeader& header) {
  struct stat info {};
  void* page = MAP_FAILED;
  if (::fstat(fd, &info) != 0 || (page = ::mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0)) == MAP_FAILED) {
    FailErrno("map object", errno);
    ::close(fd);  // the kernel drops its lock; a made object is then stale
    return false;
  }
  m_fd = fd;
  m_path = path;
  m_device = info.st_dev;
  m_inode = info.st_ino;
  m_page = page;
  m_word = reinterpret_cast<std::uint32_t*>(static_cast<char*>(page) + kStateOffset);
  m_header = header;
  return true;
}

NamedHolder::~NamedHolder() {
  if (m_fd < 0) return;
  if (m_page) ::munmap(m_page, kPage);
  // Taking the exclusive lock means no other holder: the object ends here.
  // Where this process may not remove it, it stays as a stale file that the
  // next creator replaces.
  if (LockUntil(m_fd, F_WRLCK, kHolderByte, MonotonicMs()) && StillNamed(m_fd, m_path)) {
    if (m_header.kind == ObjectKind::kMapping) RemoveMappingData(m_header, m_fd);
    ::unlink(m_path.c_str());
  }
  ::close(m_fd);
}

bool NamedHolder::LockState(std::uint64_t deadlineMs) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t now = MonotonicMs();
  const auto until = Clock::now() + std::chrono::milliseconds(deadlineMs > now ? deadlineMs - now : 0);
  if (!m_stateMutex.try_lock_until(until)) {
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  if (!LockUntil(m_fd, F_WRLCK, kStateByte, deadlineMs)) {
    FailErrno("lock object state", errno);
    SetLastError(ERROR_TIMEOUT);
    m_stateMutex.unlock();
    return false;
  }
  ObjectHeader current{};
  if (!ReadRecord(m_fd, &current) || current.kind != m_header.kind) {
    TryLock(m_fd, F_UNLCK, kStateByte);
    m_stateMutex.unlock();
    SetLastError(ERROR_FILE_INVALID);
    return false;
  }
  std::memcpy(reinterpret_cast<char*>(&m_header) + kStateOffset, reinterpret_cast<const char*>(&current) + kStateOffset,
              kStateBytes);
  m_changed = false;
  return true;
}

bool NamedHolder::UnlockState() {
  bool written = true;
  const bool changed = m_changed;
  if (changed) {
    ++m_header.generation;
    written = ::pwrite(m_fd, reinterpret_cast<const char*>(&m_header) + kStateOffset, kStateBytes,
                       static_cast<off_t>(kStateOffset)) == static_cast<ssize_t>(kStateBytes);
    m_changed = false;
  }
  TryLock(m_fd, F_UNLCK, kStateByte);
  m_stateMutex.unlock();
  if (changed) WakeWord(m_word);
  if (!written) SetLastError(ERROR_FILE_INVALID);
  return written;
}

void WakeWord(std::uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool NormaliseName(std::wstring_view name, std::wstring* out) {
  for (std::wstring_view prefix : {std::wstring_view(L"Global\\"), std::wstring_view(L"Local\\")}) {
    if (name.size() >= prefix.size()) {
      bool match = true;
      for (std::size_t i = 0; i < prefix.size() && match; ++i)
        match = towlower(name[i]) == towlower(prefix[i]);
      if (match) {
        name.remove_prefix(prefix.size());
        break;
      }
    }
  }
  if (name.size() > kMaxNameChars) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  out->assign(name);
  return true;
}

std::string EncodeName(std::wstring_view normalisedName) {
  const std::string utf8 = Utf8FromWide(normalisedName);
  std::string encoded = "obj-" + EscapeFileName(utf8);
  if (encoded.size() > kMaxEncodedBytes) {
    char hash[20];
    snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a64(utf8)));
    encoded.resize(kMaxEncodedBytes - 17);
    // Never cut an escape in half.
    if (auto percent = encoded.rfind('%'); percent != std::string::npos && percent + 3 > encoded.size())
      encoded.resize(percent);
    encoded += hash;
  }
  return encoded;
}

std::unique_ptr<NamedHolder> NamespaceAccess::Create(std::wstring_view name, ObjectKind kind, unsigned mode,
                                                     InitObject init, const void* context, bool* existed) {
  Lookup lookup;
  if (!ParseName(name, kind, ERROR_INVALID_NAME, &lookup)) return nullptr;
  Place machine, own, shared;
  if (MachinePlace(&machine) != 0) return nullptr;
  const unsigned me = ::geteuid();
  const bool ofMachine = machine.writable;
  if (!ofMachine && UserPlace(machine, me, &own) != 0) return nullptr;
  // An object open to all meets every user's of its name; one open to some
  // is its creator's side's own and never joins another user's.
  const bool ofAll = OpenToAll(mode) && SharedPlace(machine, &shared) && shared.writable;
  const Place& home = ofAll ? shared : ofMachine ? machine : own;
  if (kind == ObjectKind::kMapping) SweepStale(home);
  auto holder = std::unique_ptr<NamedHolder>(new NamedHolder);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The machine's object of that name, if there is one, is the object;
    // then the user's own.
    Found found = Joiner::Join(machine, lookup, holder.get());
    if (found == Found::kAbsent && !ofMachine) found = Joiner::Join(own, lookup, holder.get());
    if (found == Found::kAbsent && ofAll) found = Joiner::Join(shared, lookup, holder.get());
    if (found == Found::kFailed) return nullptr;
    if (found == Found::kJoined) {
      *existed = true;
      return holder;
    }
    found = Joiner::Make(home, lookup, mode, init, context, holder.get());
    if (found == Found::kFailed) return nullptr;
    if (found == Found::kJoined) {
      *existed = false;
      return holder;
    }
  }
  SetLastError(ERROR_BUSY);
  return nullptr;
}

std::unique_ptr<NamedHolder> NamespaceAccess::Open(std::wstring_view name, ObjectKind kind) {
  Lookup lookup;
  if (!ParseName(name, kind, ERROR_FILE_NOT_FOUND, &lookup)) return nullptr;
  Place machine;
  if (MachinePlace(&machine) != 0) return nullptr;
  auto holder = std::unique_ptr<NamedHolder>(new NamedHolder);
  Found found = Joiner::Join(machine, lookup, holder.get());
  // A thread acting for a client finds what the client would find.
  const ClientIdentity* client = ThreadClient();
  const unsigned who = client ? client->userId : ::geteuid();
  if (found == Found::kAbsent && !IsMachineOwner(who)) {
    Place own;
    const DWORD err = UserPlace(machine, who, &own);
    if (err == 0) {
      found = Joiner::Join(own, lookup, holder.get());
    } else if (err != ERROR_PATH_NOT_FOUND) {
      return nullptr;
    }
  }
  if (Place shared; found == Found::kAbsent && SharedPlace(machine, &shared))
    found = Joiner::Join(shared, lookup, holder.get());
  if (found == Found::kJoined) return holder;
  if (found == Found::kAbsent) SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

}  // namespace fvp::kernel
