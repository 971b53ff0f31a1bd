// SQLite hives: opening (with the ownership rules of the machine hive),
// the schema, and one small function per query.
//
// Layout: keys(id, parent, name, fold, mtime) and vals(id, key, name, fold,
// type, data). Ids only grow (AUTOINCREMENT), so a handle to a deleted key
// never reaches a key made later in its place, and ordering by id is
// creation order. Deleting a key cascades to its subkeys and values.
//
// Divisions: the schema and its rows; hive folders; finding and opening a
// hive; statements and transactions; reads; writes.
#include "registry/store.h"
#include "registry/fold.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <sstream>

#include "platform/codec.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/root.h"

namespace fvp::registry {
namespace {

// ---- The schema and its rows ----------------------------------------------------------
constexpr int kBusyTimeoutMs = 30000;
// A settings file larger than this is no settings file.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  mtime INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS keys_child ON keys(parent, fold);
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS vals_name ON vals(key, fold);
CREATE INDEX IF NOT EXISTS keys_order ON keys(parent, id);
CREATE INDEX IF NOT EXISTS vals_order ON vals(key, id);
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, NULL, '', '');
)sql";

std::int64_t NowFileTime() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns / 100 + kUnixEpochAsFileTime;
}

// Resets a cached statement when the query is done with it.
class Use {
 public:
  explicit Use(sqlite3_stmt* stmt) : m_stmt(stmt) {}
  ~Use() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator*() const { return m_stmt; }

 private:
  sqlite3_stmt* m_stmt;
};

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
}

ValueRow ColumnValue(sqlite3_stmt* stmt) {
  ValueRow row;
  row.name = ColumnText(stmt, 0);
  row.type = static_cast<DWORD>(sqlite3_column_int64(stmt, 1));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 2));
  row.data.assign(p, p + sqlite3_column_bytes(stmt, 2));
  return row;
}

ChildRow ColumnChild(sqlite3_stmt* stmt) {
  return ChildRow{ColumnText(stmt, 0), sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2)};
}

// ---- Hive folders ---------------------------------------------------------------------
// File names are built from user names, which settings may set freely.
std::string EncodeFileName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.empty() || out[0] == '.') out.insert(0, "%");  // never "." or ".." or hidden
  return out;
}

// Makes `dir` with `mode` (past the umask) unless it exists; true when it
// is a folder afterwards.
bool MakeFolder(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    ::chmod(dir.c_str(), mode);
    return true;
  }
  struct stat st{};
  return errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// SQLite replays a hive's -wal and hot -journal into it on the first read.
// In a folder of the older layout that every user could write, another
// user may have put them there: such a file (or one of the -shm) that is
// not the machine's own is removed before the hive is opened, or, when it
// cannot be, the hive is refused.
DWORD CheckCompanions(const std::string& dir) {
  for (const char* suffix : {"-wal", "-journal", "-shm"}) {
    const std::string path = dir + "/machine.db" + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return SetLastLinuxCause("lstat", errno), Win32FromErrno(errno);
    }
    if (S_ISREG(st.st_mode) && IsMachineOwner(st.st_uid) && !(st.st_mode & 022)) continue;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    SetLastLinuxCause((path + ": not the machine's own (owner uid " + std::to_string(st.st_uid) +
                       ") and cannot be removed")
                          .c_str(),
                      errno);
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// The machine hive's folder, trusted: only root and the machine's owner may
// write it, so nothing in it (the hive, its -wal and -shm files) can be
// planted by another user. The machine's owner repairs a folder of the
// older layout that every user could write. Made when `create`.
DWORD MachineFolder(const std::string& root, const std::string& dir, bool create) {
  if (DWORD err = CheckTrustedFolder(root); err != ERROR_SUCCESS) return err;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return SetLastLinuxCause("lstat", errno), Win32FromErrno(errno);
    if (!create) return ERROR_PATH_NOT_FOUND;
    if (!IsMachineOwner(::geteuid())) return ERROR_ACCESS_DENIED;
    if (!MakeFolder(dir, 0755)) return SetLastLinuxCause("mkdir", errno), Win32FromErrno(errno);
  } else if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && IsMachineOwner(st.st_uid) &&
             (st.st_mode & 022)) {
    ::chmod(dir.c_str(), 0755);
  }
  if (DWORD err = CheckTrustedFolder(dir); err != ERROR_SUCCESS) return err;
  if (DWORD err = CheckCompanions(dir); err != ERROR_SUCCESS) return err;
  // Beside it the folder of the users' own hives: on a machine set up by
  // root every user adds a folder there (sticky, as /tmp is); a private
  // machine keeps it to its owner.
  const std::string users = dir + "/users";
  if (IsMachineOwner(::geteuid()) && ::lstat(users.c_str(), &st) != 0) {
    struct stat rootSt {};
    const bool shared = ::stat(root.c_str(), &rootSt) == 0 && rootSt.st_uid == 0;
    MakeFolder(users, shared ? 01777 : 0755);
  }
  return ERROR_SUCCESS;
}

// The current user's own folder for its hives in "registry/users/", private
// to it (see UserFolder: one another user made in its place is passed
// over, never used). Made when `create`.
DWORD OwnHiveFolder(const std::string& root, bool create, std::string* dir) {
  const uid_t me = ::geteuid();
  const std::string users = root + "/registry/users";
  // The machine's owner sets the folders up; another user adds its own.
  if (create && IsMachineOwner(me)) MachineFolder(root, root + "/registry", true);
  return UserFolder(users, me, create, 0700, dir);
}

// ---- Finding and opening a hive -------------------------------------------------------
// Live hives of this process, by file. A child after fork must not use its
// parent's connections: it forgets them (without closing, which could
// disturb the parent's locks) and opens its own.
std::map<std::string, std::shared_ptr<Hive>>& Cache() {
  static std::map<std::string, std::shared_ptr<Hive>> cache;
  static pid_t owner = ::getpid();
  if (owner != ::getpid()) {
    for (auto& entry : cache) new std::shared_ptr<Hive>(std::move(entry.second));  // left open on purpose
    cache.clear();
    owner = ::getpid();
  }
  return cache;
}

// MachineRoot() makes sure the root exists each time it is asked; hives are
// looked up on every call, so it is asked again only when one of the
// variables that name the root changes.
const std::string& CurrentRoot() {
  static std::string cachedFor;
  static std::string root;
  std::string key;
  for (const char* name : {"FV2650_ROOT", "XDG_STATE_HOME", "HOME"}) {
    auto value = EnvGet(name);
    key += value ? "=" + *value : std::string("-");
    key += '\0';
  }
  if (key != cachedFor || root.empty()) {
    root = MachineRoot();
    cachedFor = key;
  }
  return root;
}

}  // namespace

std::string CurrentUserName() {
  // Read again only when the settings file changes: hives are looked up on
  // every call.
  static std::string cachedFor;
  static std::string name;
  std::string path = CurrentRoot() + "/system.ini";
  struct stat st{};
  std::string stamp = path;
  if (::stat(path.c_str(), &st) == 0) {
    stamp += ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  if (stamp == cachedFor && !name.empty()) return name;
  name.clear();
  // Never blocks on a FIFO or reads a device without end in its place.
  std::string text;
  if (ReadRegularFile(path, kMaxSettingsBytes, &text) != 0) text.clear();
  std::istringstream settings(text);
  for (std::string line; std::getline(settings, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("UserName=", 0) == 0 && line.size() > 9) name = line.substr(9);
  }
  if (name.empty()) {
    const passwd* pw = ::getpwuid(::geteuid());
    name = pw && pw->pw_name ? pw->pw_name : "uid" + std::to_string(::geteuid());
  }
  cachedFor = stamp;
  return name;
}

Hive::Hive(HiveKind kind, std::string path, sqlite3* db, bool writable)
    : m_kind(kind), m_path(std::move(path)), m_db(db), m_writable(writable) {}

Hive::~Hive() {
  for (auto& [sql, stmt] : m_stmts) sqlite3_finalize(stmt);
  sqlite3_close_v2(m_db);
  if (m_folder >= 0) ::close(m_folder);
}

DWORD Hive::Get(HiveKind kind, bool forWrite, std::shared_ptr<Hive>& out) {
  out.reset();
  const std::string& root = CurrentRoot();
  const uid_t me = ::geteuid();
  const bool machine = kind == HiveKind::kMachine;
  std::string dir = root + "/registry";
  DWORD err = ERROR_SUCCESS;
  if (!machine) {
    err = OwnHiveFolder(root, forWrite, &dir);
    if (err == ERROR_PATH_NOT_FOUND && !forWrite) return ERROR_SUCCESS;  // an empty hive
    if (err != ERROR_SUCCESS) return err;
  }
  const std::string path =
      dir + (machine ? std::string("/machine.db") : "/user-" + EncodeFileName(CurrentUserName()) + ".db");

  auto& cache = Cache();
  if (auto it = cache.find(path); it != cache.end()) {
    if (!forWrite || it->second->Writable()) {
      out = it->second;
      return ERROR_SUCCESS;
    }
    if (!it->second->m_readOnlyFolder) return ERROR_ACCESS_DENIED;
    cache.erase(it);  // read while its folder could not be written: try again
  }

  // No file of the hive is used before its folder is known to be safe.
  if (machine) {
    err = MachineFolder(root, dir, forWrite);
    if (err == ERROR_PATH_NOT_FOUND && !forWrite) return ERROR_SUCCESS;  // an empty hive
    if (err != ERROR_SUCCESS) return err;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return SetLastLinuxCause("open", errno), Win32FromErrno(errno);
    if (!forWrite) return ERROR_SUCCESS;  // an empty hive
    // The machine hive belongs to whoever owns the root (or to root).
    if (machine && !IsMachineOwner(me)) return ERROR_ACCESS_DENIED;
    // Created here so that its mode does not depend on the umask; SQLite
    // gives its -wal and -shm files the same mode.
    const mode_t mode = machine ? 0644 : 0600;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      ::fchmod(fd, mode);
    } else if (errno != EEXIST || (fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
      return SetLastLinuxCause("open", errno), Win32FromErrno(errno);
    }
  }
  struct stat st {};
  err = machine ? CheckTrustedFile(fd, path) : ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) err = Win32FromErrno(errno);
  ::close(fd);
  if (err != ERROR_SUCCESS) return err;
  // Only this user's own file is its hive.
  if (!machine && st.st_uid != me) return ERROR_ACCESS_DENIED;
  bool writable = me == 0 || st.st_uid == me;
  if (forWrite && !writable) return ERROR_ACCESS_DENIED;

  std::shared_ptr<Hive> hive;
  err = Open(kind, path, writable, hive);
  if (err != ERROR_SUCCESS && writable && !forWrite) {
    // Opening to write needs the folder (for the -wal and -shm files); a
    // folder or file system that cannot be written now is still read.
    std::shared_ptr<Hive> reader;
    if (Open(kind, path, false, reader) == ERROR_SUCCESS && reader) {
      reader->m_readOnlyFolder = true;
      hive = std::move(reader);
      err = ERROR_SUCCESS;
    }
  }
  if (err != ERROR_SUCCESS || !hive) return err;
  cache[path] = hive;
  out = hive;
  return ERROR_SUCCESS;
}

namespace {

// SQLite's own file layer takes paths of at most 512 bytes, and follows
// links to their full name. A hive under a longer root is opened as
// "/proc/self/fd/<folder>/<file>" through a descriptor of its folder, with
// this layer: the unix one, but for keeping such a name as it is.
constexpr std::size_t kLongPath = 400;
constexpr char kFolderPrefix[] = "/proc/self/fd/";
constexpr char kLongPathVfs[] = "fv-long-path";

int KeepFolderName(sqlite3_vfs* vfs, const char* name, int outBytes, char* out) {
  if (std::strncmp(name, kFolderPrefix, sizeof kFolderPrefix - 1) != 0) {
    auto* base = sqlite3_vfs_find("unix");
    return base->xFullPathname(vfs, name, outBytes, out);
  }
  if (static_cast<int>(std::strlen(name)) >= outBytes) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}

const char* LongPathVfs() {
  static const bool registered = [] {
    static sqlite3_vfs vfs = *sqlite3_vfs_find("unix");
    vfs.zName = kLongPathVfs;
    vfs.pNext = nullptr;
    vfs.xFullPathname = KeepFolderName;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kLongPathVfs : nullptr;
}

}  // namespace

DWORD Hive::Open(HiveKind kind, const std::string& path, bool writable, std::shared_ptr<Hive>& out) {
  sqlite3* db = nullptr;
  int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  std::string name = path;
  const char* vfs = nullptr;
  int folder = -1;
  if (path.size() > kLongPath) {
    const std::size_t slash = path.rfind('/');
    folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return SetLastLinuxCause("open", errno), Win32FromErrno(errno);
    name = kFolderPrefix + std::to_string(folder) + path.substr(slash);
    vfs = LongPathVfs();
  }
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
  std::shared_ptr<Hive> hive(new Hive(kind, path, db, writable));
  hive->m_folder = folder;  // closed with the connection
  if (rc != SQLITE_OK) return hive->Fail(rc);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (writable) {
    // Keep -wal and -shm when the last connection closes: readers who may
    // not write the folder can open a WAL database only while they exist.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr,
                      nullptr, nullptr);
    if (rc != SQLITE_OK) return hive->Fail(rc);
    if (DWORD err = hive->BeginWrite(); err != ERROR_SUCCESS) return err;
    bool fresh = false;
    DWORD err = hive->IsFresh(fresh);
    if (err == ERROR_SUCCESS) {
      rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
      err = rc == SQLITE_OK ? ERROR_SUCCESS : hive->Fail(rc);
    }
    if (err == ERROR_SUCCESS && fresh && kind == HiveKind::kMachine) err = hive->MakeClassRoots();
    if (err != ERROR_SUCCESS) {
      hive->Rollback();
      return err;
    }
    if (DWORD err = hive->Commit(); err != ERROR_SUCCESS) return err;
  } else {
    sqlite3_stmt* stmt = nullptr;
    if (DWORD err = hive->Prepare("SELECT 1 FROM sqlite_master WHERE name='vals'", stmt); err != ERROR_SUCCESS)
      return err;
    Use use(stmt);
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;  // not made yet: an empty hive
    if (rc != SQLITE_ROW) return hive->Fail(rc);
  }
  out = std::move(hive);
  return ERROR_SUCCESS;
}

DWORD Hive::IsFresh(bool& fresh) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("SELECT 1 FROM sqlite_master WHERE name='keys'", stmt); err != ERROR_SUCCESS)
    return err;
  Use use(stmt);
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(rc);
  fresh = rc == SQLITE_DONE;
  return ERROR_SUCCESS;
}

// The machine's class roots, as every Windows machine has them: without
// them the merged classes view would make a machine-wide registration's
// first key in the user's classes whenever the user has that root.
DWORD Hive::MakeClassRoots() {
  KeyId software = 0, classes = 0, child = 0;
  if (DWORD err = CreateChild(kRootKey, "Software", FoldName(L"Software"), software)) return err;
  if (DWORD err = CreateChild(software, "Classes", FoldName(L"Classes"), classes)) return err;
  for (const wchar_t* name : {L"AppID", L"CLSID", L"Interface", L"TypeLib"})
    if (DWORD err = CreateChild(classes, Utf8FromWide(name), FoldName(name), child)) return err;
  return ERROR_SUCCESS;
}

// ---- Statements and transactions ------------------------------------------------------
DWORD Hive::Prepare(const char* sql, sqlite3_stmt*& stmt) {
  if (auto it = m_stmts.find(sql); it != m_stmts.end()) {
    stmt = it->second;
    return ERROR_SUCCESS;
  }
  int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(rc);
  m_stmts[sql] = stmt;
  return ERROR_SUCCESS;
}

DWORD Hive::Fail(int rc) {
  int sys = m_db ? sqlite3_system_errno(m_db) : 0;
  if (sys != 0) SetLastLinuxCause(sqlite3_errstr(rc), sys);
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN: return (sys == EACCES || sys == EPERM) ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

DWORD Hive::BeginWrite() {
  int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? ERROR_SUCCESS : Fail(rc);
}

DWORD Hive::Commit() {
  int rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return ERROR_SUCCESS;
  DWORD err = Fail(rc);
  Rollback();
  return err;
}

void Hive::Rollback() {
  if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Reads ---------------------------------------------------------------------

DWORD Hive::KeyExists(KeyId key, bool& exists) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("SELECT 1 FROM keys WHERE id=?", stmt); err) return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, key);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc);
  exists = rc == SQLITE_ROW;
  return ERROR_SUCCESS;
}

DWORD Hive::FindChild(KeyId parent, const std::string& fold, std::optional<KeyId>& child) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("SELECT id FROM keys WHERE parent=? AND fold=?", stmt); err) return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, parent);
  BindText(stmt, 2, fold);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc);
  child.reset();
  if (rc == SQLITE_ROW) child = sqlite3_column_int64(stmt, 0);
  return ERROR_SUCCESS;
}

DWORD Hive::Version(std::int64_t* version) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("PRAGMA data_version", stmt); err) return err;
  Use use(stmt);
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return Fail(rc);
  // Commits of other connections change data_version, this connection's
  // own changes the change count; either moves the version.
  *version = sqlite3_column_int64(stmt, 0) * 1000003 + sqlite3_total_changes64(m_db);
  return ERROR_SUCCESS;
}

// Enumeration by index: the step after the last one continues from the
// row it gave (constant time) while nothing changed in between; any other
// index counts from the start.
DWORD Hive::RowAt(Cursor& cursor, KeyId key, DWORD index, const char* fromStart, const char* afterRow, int idColumn,
                  sqlite3_stmt*& row) {
  std::int64_t version = 0;
  if (DWORD err = Version(&version); err) return err;
  const bool next = index > 0 && cursor.valid && cursor.key == key && cursor.index + 1 == index &&
                    cursor.version == version;
  if (DWORD err = Prepare(next ? afterRow : fromStart, row); err) return err;
  sqlite3_bind_int64(row, 1, key);
  sqlite3_bind_int64(row, 2, next ? cursor.rowId : static_cast<std::int64_t>(index));
  const int rc = sqlite3_step(row);
  cursor.valid = false;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    sqlite3_reset(row);
    return Fail(rc);
  }
  if (rc == SQLITE_ROW) cursor = Cursor{true, key, index, sqlite3_column_int64(row, idColumn), version};
  return ERROR_SUCCESS;
}

DWORD Hive::ChildAt(KeyId parent, DWORD index, std::optional<ChildRow>& child) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = RowAt(m_childCursor, parent, index,
                        "SELECT name, id, mtime FROM keys WHERE parent=? ORDER BY id LIMIT 1 OFFSET ?",
                        "SELECT name, id, mtime FROM keys WHERE parent=? AND id>? ORDER BY id LIMIT 1", 1, stmt);
      err)
    return err;
  Use use(stmt);
  child.reset();
  if (m_childCursor.valid && m_childCursor.index == index && m_childCursor.key == parent)
    child = ColumnChild(stmt);
  return ERROR_SUCCESS;
}

DWORD Hive::Children(KeyId parent, std::vector<ChildRow>& children) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("SELECT name, id, mtime FROM keys WHERE parent=? ORDER BY id", stmt); err) return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, parent);
  children.clear();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) children.push_back(ColumnChild(stmt));
  return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc);
}

DWORD Hive::HasChildren(KeyId key, bool& has) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("SELECT 1 FROM keys WHERE parent=? LIMIT 1", stmt); err) return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, key);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc);
  has = rc == SQLITE_ROW;
  return ERROR_SUCCESS;
}

DWORD Hive::FindValue(KeyId key, const std::string& fold, std::optional<ValueRow>& value) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("SELECT name, type, data FROM vals WHERE key=? AND fold=?", stmt); err) return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, key);
  BindText(stmt, 2, fold);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc);
  value.reset();
  if (rc == SQLITE_ROW) value = ColumnValue(stmt);
  return ERROR_SUCCESS;
}

DWORD Hive::ValueAt(KeyId key, DWORD index, std::optional<ValueRow>& value) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = RowAt(m_valueCursor, key, index,
                        "SELECT name, type, data, id FROM vals WHERE key=? ORDER BY id LIMIT 1 OFFSET ?",
                        "SELECT name, type, data, id FROM vals WHERE key=? AND id>? ORDER BY id LIMIT 1", 3, stmt);
      err)
    return err;
  Use use(stmt);
  value.reset();
  if (m_valueCursor.valid && m_valueCursor.index == index && m_valueCursor.key == key) value = ColumnValue(stmt);
  return ERROR_SUCCESS;
}

DWORD Hive::Values(KeyId key, std::vector<ValueRow>& values) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("SELECT name, type, data FROM vals WHERE key=? ORDER BY id", stmt); err) return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, key);
  values.clear();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) values.push_back(ColumnValue(stmt));
  return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc);
}

DWORD Hive::Info(KeyId key, KeyInfo& info) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare(
          "SELECT (SELECT count(*) FROM keys WHERE parent=?1),"
          "       (SELECT ifnull(max(length(name)), 0) FROM keys WHERE parent=?1),"
          "       (SELECT count(*) FROM vals WHERE key=?1),"
          "       (SELECT ifnull(max(length(name)), 0) FROM vals WHERE key=?1),"
          "       (SELECT ifnull(max(length(data)), 0) FROM vals WHERE key=?1),"
          "       (SELECT mtime FROM keys WHERE id=?1)",
          stmt);
      err)
    return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, key);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return Fail(rc);
  info.subKeys = static_cast<DWORD>(sqlite3_column_int64(stmt, 0));
  info.maxSubKeyLen = static_cast<DWORD>(sqlite3_column_int64(stmt, 1));
  info.values = static_cast<DWORD>(sqlite3_column_int64(stmt, 2));
  info.maxValueNameLen = static_cast<DWORD>(sqlite3_column_int64(stmt, 3));
  info.maxValueLen = static_cast<DWORD>(sqlite3_column_int64(stmt, 4));
  info.lastWrite = sqlite3_column_int64(stmt, 5);
  return ERROR_SUCCESS;
}

// ---- Writes --------------------------------------------------------------------

DWORD Hive::CreateChild(KeyId parent, const std::string& name, const std::string& fold, KeyId& child) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("INSERT INTO keys(parent, name, fold, mtime) VALUES(?, ?, ?, ?)", stmt); err)
    return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, parent);
  BindText(stmt, 2, name);
  BindText(stmt, 3, fold);
  sqlite3_bind_int64(stmt, 4, NowFileTime());
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) return Fail(rc);
  child = sqlite3_last_insert_rowid(m_db);
  return Touch(parent);
}

DWORD Hive::SetValue(KeyId key, const std::string& name, const std::string& fold, DWORD type,
                     const std::vector<std::uint8_t>& data) {
  sqlite3_stmt* stmt = nullptr;
  // An upsert keeps the row, and with it the value's place in enumeration.
  if (DWORD err = Prepare(
          "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?) "
          "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
          stmt);
      err)
    return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, key);
  BindText(stmt, 2, name);
  BindText(stmt, 3, fold);
  sqlite3_bind_int64(stmt, 4, type);
  // A zero-length blob must still be a blob, not NULL.
  sqlite3_bind_blob(stmt, 5, data.empty() ? "" : static_cast<const void*>(data.data()),
                    static_cast<int>(data.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) return Fail(rc);
  return Touch(key);
}

DWORD Hive::DeleteValue(KeyId key, const std::string& fold, bool& found) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("DELETE FROM vals WHERE key=? AND fold=?", stmt); err) return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, key);
  BindText(stmt, 2, fold);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) return Fail(rc);
  found = sqlite3_changes(m_db) > 0;
  return found ? Touch(key) : ERROR_SUCCESS;
}

DWORD Hive::DeleteKey(KeyId key) {
  std::optional<KeyId> parent;
  {
    sqlite3_stmt* stmt = nullptr;
    if (DWORD err = Prepare("SELECT parent FROM keys WHERE id=?", stmt); err) return err;
    Use use(stmt);
    sqlite3_bind_int64(stmt, 1, key);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) parent = sqlite3_column_int64(stmt, 0);
    else if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc);
  }
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("DELETE FROM keys WHERE id=?", stmt); err) return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, key);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) return Fail(rc);
  return parent ? Touch(*parent) : ERROR_SUCCESS;
}

DWORD Hive::ClearKey(KeyId key) {
  for (const char* sql : {"DELETE FROM vals WHERE key=?", "DELETE FROM keys WHERE parent=?"}) {
    sqlite3_stmt* stmt = nullptr;
    if (DWORD err = Prepare(sql, stmt); err) return err;
    Use use(stmt);
    sqlite3_bind_int64(stmt, 1, key);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) return Fail(rc);
  }
  return Touch(key);
}

DWORD Hive::Touch(KeyId key) {
  sqlite3_stmt* stmt = nullptr;
  if (DWORD err = Prepare("UPDATE keys SET mtime=? WHERE id=?", stmt); err) return err;
  Use use(stmt);
  sqlite3_bind_int64(stmt, 1, NowFileTime());
  sqlite3_bind_int64(stmt, 2, key);
  int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc);
}

}  // namespace fvp::registry
