// The machine-wide named-object namespace: <root>/objects/.
//
// One file per object ("obj-" + the escaped name) holds the object's state
// in its first page. Every handle holds its own open file description with
// a shared OFD lock on the file; the kernel drops it when the holder closes
// or dies. So a file whose exclusive lock can be taken has no live holder:
// a create then starts it afresh and an open treats it as absent. Create,
// open and close run under the namespace lock of the control block, so the
// test and the lock that follows it are one step. The control block
// (".control") also holds the state lock and the generation word of waits.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "kernel/kernel_internal.h"
#include "platform/codec.h"
#include "platform/root.h"

namespace fvp::kernel {
namespace {

constexpr std::uint32_t kControlMagic = 0x46564B43;  // "FVKC"
constexpr std::uint32_t kObjectMagic = 0x46564F42;   // "FVOB"
constexpr std::size_t kPage = 4096;
static_assert(sizeof(MachineControl) <= kPage);
static_assert(sizeof(ObjectHeader) <= kPage);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Windows limits object names to MAX_PATH characters.
constexpr std::size_t kMaxNameChars = 260;
// Escaped names longer than this are cut and given a hash of the full name.
constexpr std::size_t kMaxEncodedBytes = 180;

std::string ObjectsDir() {
  std::string dir = RootPath("objects/", true);
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  struct stat info{};
  // Every local user must be able to make objects here; the sticky bit keeps
  // them from removing each other's files.
  if (stat(dir.c_str(), &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 07777) != 01777)
    chmod(dir.c_str(), 01777);
  return dir;
}

void InitRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

MachineControl* MapControl(const std::string& dir) {
  const std::string path = dir + "/.control";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    SetLastLinuxCause("open control", errno);
    return nullptr;
  }
  fchmod(fd, 0666);  // not narrowed by the umask: every user waits on it
  // The first user initialises the block under an flock; later ones find it.
  flock(fd, LOCK_EX);
  struct stat info{};
  fstat(fd, &info);
  if (info.st_size < static_cast<off_t>(kPage) && ftruncate(fd, kPage) != 0) {
    SetLastErrorFromErrno(errno);
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  void* memory = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  auto* control = static_cast<MachineControl*>(memory);
  if (control->magic != kControlMagic) {
    InitRobustMutex(&control->namespaceLock);
    InitRobustMutex(&control->stateLock);
    control->generation.store(0);
    control->version = 1;
    control->magic = kControlMagic;
  }
  flock(fd, LOCK_UN);
  close(fd);  // the mapping stays
  return control;
}

bool LockFile(int fd, short type, bool wait = false) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0;
}

// True when no other open file description holds a lock on the file.
bool Unheld(int fd) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type == F_UNLCK;
}

ObjectHeader* MapHeader(int fd) {
  void* memory = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<ObjectHeader*>(memory);
}

// Removes an object file nobody holds, with its mapping data. Returns false
// when the file stays (the sticky directory keeps another user's file).
bool RemoveStale(const std::string& path, int fd) {
  ObjectHeader header{};
  if (pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && header.magic == kObjectMagic &&
      header.kind == ObjectKind::kMapping)
    RemoveMappingData(header, fd);
  return unlink(path.c_str()) == 0;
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

DWORD FailErrno(const char* what, int err) {
  SetLastLinuxCause(what, err);
  return SetLastErrorFromErrno(err);
}

// Where a name lives: its root's control block and its file.
struct ObjectPlace {
  MachineControl* control;
  std::string utf8;  // the normalised name
  std::string path;
};

bool Locate(std::wstring_view name, ObjectPlace* place) {
  std::wstring normalised;
  if (!NormaliseName(name, &normalised)) return false;
  place->control = CurrentControl();
  if (!place->control) return false;
  place->utf8 = Utf8FromWide(normalised);
  place->path = ObjectsDir() + "/" + EncodeName(normalised);
  return true;
}

// Joins the holders of the live object open on `fd`: a shared lock and the
// header mapped. A file of another name (a cut name's hash collision) fails
// with `otherName`, one of another kind with ERROR_INVALID_HANDLE; on any
// failure `fd` is closed.
ObjectHeader* JoinLive(int fd, ObjectKind kind, const std::string& utf8, DWORD otherName) {
  ObjectHeader* header = nullptr;
  if (!LockFile(fd, F_RDLCK)) {
    FailErrno("lock object", errno);
  } else if (!(header = MapHeader(fd))) {
    FailErrno("map object", errno);
  } else if (header->magic != kObjectMagic || !SameName(*header, utf8)) {
    SetLastError(otherName);
  } else if (header->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
  } else {
    return header;
  }
  if (header) munmap(header, kPage);
  close(fd);
  return nullptr;
}

}  // namespace

MachineLock::MachineLock(pthread_mutex_t* mutex) : m_mutex(mutex) {
  if (pthread_mutex_lock(m_mutex) == EOWNERDEAD) pthread_mutex_consistent(m_mutex);
}

MachineLock::~MachineLock() { pthread_mutex_unlock(m_mutex); }

MachineControl* CurrentControl() {
  static std::mutex lock;
  static auto* controls = new std::map<std::string, MachineControl*>;
  const std::string dir = ObjectsDir();
  std::lock_guard guard(lock);
  auto it = controls->find(dir);
  if (it != controls->end()) return it->second;
  MachineControl* control = MapControl(dir);
  if (control) controls->emplace(dir, control);
  return control;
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

NamedHolder::~NamedHolder() {
  if (m_fd < 0) return;
  {
    MachineLock guard(&m_control->namespaceLock);
    // Taking the exclusive lock means no other holder: the object ends here.
    if (LockFile(m_fd, F_WRLCK)) {
      if (m_header->kind == ObjectKind::kMapping) RemoveMappingData(*m_header, m_fd);
      unlink(m_path.c_str());
    }
    close(m_fd);
  }
  munmap(m_header, kPage);
}

std::unique_ptr<NamedHolder> NamespaceAccess::Create(std::wstring_view name, ObjectKind kind, unsigned mode,
                                                     InitObject init, const void* context, bool* existed) {
  ObjectPlace place;
  if (!Locate(name, &place)) return nullptr;
  MachineControl* control = place.control;
  const std::string& utf8 = place.utf8;
  const std::string& path = place.path;

  MachineLock guard(&control->namespaceLock);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  bool fresh = false;
  if (fd >= 0 && LockFile(fd, F_WRLCK)) {
    // A file left by holders that are gone.
    if (RemoveStale(path, fd)) {
      close(fd);
      fd = -1;
    } else {
      fresh = true;  // another user's leftover: start it afresh in place
    }
  } else if (fd < 0 && errno != ENOENT) {
    FailErrno("open object", errno);
    return nullptr;
  }
  if (fd < 0) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      FailErrno("create object", errno);
      return nullptr;
    }
    fchmod(fd, mode);
    if (!LockFile(fd, F_WRLCK)) {
      FailErrno("lock object", errno);
      close(fd);
      unlink(path.c_str());
      return nullptr;
    }
    fresh = true;
  }

  auto holder = std::unique_ptr<NamedHolder>(new NamedHolder);
  holder->m_control = control;
  holder->m_path = path;

  if (fresh) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, kPage) != 0) {
      FailErrno("size object", errno);
      unlink(path.c_str());
      close(fd);
      return nullptr;
    }
    ObjectHeader* header = MapHeader(fd);
    if (!header) {
      FailErrno("map object", errno);
      unlink(path.c_str());
      close(fd);
      return nullptr;
    }
    header->kind = kind;
    header->creatorUid = geteuid();
    header->creatorPid = static_cast<std::uint32_t>(getpid());
    header->nameBytes = static_cast<std::uint32_t>(utf8.size());
    std::memcpy(header->name, utf8.data(), utf8.size());
    if (DWORD error = init(header, fd, context); error != 0) {
      if (header->kind == ObjectKind::kMapping) RemoveMappingData(*header, fd);
      munmap(header, kPage);
      unlink(path.c_str());
      close(fd);
      SetLastError(error);
      return nullptr;
    }
    header->magic = kObjectMagic;
    LockFile(fd, F_RDLCK);  // downgrade: from now on one holder among others
    holder->m_fd = fd;
    holder->m_header = header;
    *existed = false;
    return holder;
  }

  // A live object: join its holders.
  holder->m_header = JoinLive(fd, kind, utf8, ERROR_INVALID_NAME);
  if (!holder->m_header) return nullptr;
  holder->m_fd = fd;
  *existed = true;
  return holder;
}

std::unique_ptr<NamedHolder> NamespaceAccess::Open(std::wstring_view name, ObjectKind kind) {
  ObjectPlace place;
  if (!Locate(name, &place)) return nullptr;
  MachineControl* control = place.control;
  const std::string& utf8 = place.utf8;
  const std::string& path = place.path;

  MachineLock guard(&control->namespaceLock);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
      FailErrno("open object", errno);
    }
    return nullptr;
  }
  if (Unheld(fd)) {
    RemoveStale(path, fd);
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  ObjectHeader* header = JoinLive(fd, kind, utf8, ERROR_FILE_NOT_FOUND);
  if (!header) return nullptr;
  auto holder = std::unique_ptr<NamedHolder>(new NamedHolder);
  holder->m_control = control;
  holder->m_path = path;
  holder->m_fd = fd;
  holder->m_header = header;
  return holder;
}

}  // namespace fvp::kernel
