// One hive: a SQLite database of keys and values.
//
// The store knows nothing of handles, access masks or the classes view;
// it answers by key id. Every call runs under the registry's process lock
// (registry.cpp), so a Hive is never used from two threads at once.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace fvp::registry {

using KeyId = std::int64_t;
constexpr KeyId kRootKey = 1;

enum class HiveKind { kMachine, kUser };

struct ValueRow {
  std::string name;  // UTF-8, as created
  DWORD type = 0;
  std::vector<std::uint8_t> data;
};

struct ChildRow {
  std::string name;  // UTF-8, as created
  KeyId id = 0;
  std::int64_t lastWrite = 0;  // FILETIME units
};

struct KeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyLen = 0;  // characters
  DWORD values = 0;
  DWORD maxValueNameLen = 0;  // characters
  DWORD maxValueLen = 0;      // bytes
  std::int64_t lastWrite = 0;  // FILETIME units
};

class Hive {
 public:
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  // The hive of `kind` in the current root. With `forWrite` the database is
  // created when missing (if the caller may write it); without, a missing
  // database gives ERROR_SUCCESS and a null hive (an empty hive). Handles
  // are cached per process and per file.
  static DWORD Get(HiveKind kind, bool forWrite, std::shared_ptr<Hive>& out);

  HiveKind Kind() const { return m_kind; }
  bool Writable() const { return m_writable; }
  const std::string& Path() const { return m_path; }

  // A write transaction (BEGIN IMMEDIATE); Commit or Rollback ends it.
  DWORD BeginWrite();
  DWORD Commit();
  void Rollback();

  // Reads. Every call answers ERROR_SUCCESS or a store failure.
  DWORD KeyExists(KeyId key, bool& exists);
  DWORD FindChild(KeyId parent, const std::string& fold, std::optional<KeyId>& child);
  DWORD ChildAt(KeyId parent, DWORD index, std::optional<ChildRow>& child);
  DWORD Children(KeyId parent, std::vector<ChildRow>& children);
  DWORD HasChildren(KeyId key, bool& has);
  DWORD FindValue(KeyId key, const std::string& fold, std::optional<ValueRow>& value);
  DWORD ValueAt(KeyId key, DWORD index, std::optional<ValueRow>& value);
  DWORD Values(KeyId key, std::vector<ValueRow>& values);
  DWORD Info(KeyId key, KeyInfo& info);
  // Moves whenever the database changes (this process's writes or another's).
  DWORD Version(std::int64_t* version);

  // Writes, inside BeginWrite/Commit.
  DWORD CreateChild(KeyId parent, const std::string& name, const std::string& fold, KeyId& child);
  DWORD SetValue(KeyId key, const std::string& name, const std::string& fold, DWORD type,
                 const std::vector<std::uint8_t>& data);
  DWORD DeleteValue(KeyId key, const std::string& fold, bool& found);
  // Deletes the key and everything below it.
  DWORD DeleteKey(KeyId key);
  // Deletes every value and subkey of the key; the key stays.
  DWORD ClearKey(KeyId key);
  DWORD Touch(KeyId key);

 private:
  Hive(HiveKind kind, std::string path, sqlite3* db, bool writable);
  static DWORD Open(HiveKind kind, const std::string& path, bool writable, std::shared_ptr<Hive>& out);
  DWORD Prepare(const char* sql, sqlite3_stmt*& stmt);
  // True when the database has no tables yet (inside the first write).
  DWORD IsFresh(bool& fresh);
  // HKLM\Software\Classes with AppID, CLSID, Interface and TypeLib.
  DWORD MakeClassRoots();
  DWORD Fail(int rc);

  // Where the last enumeration step of a kind ended.
  struct Cursor {
    bool valid = false;
    KeyId key = 0;
    DWORD index = 0;
    std::int64_t rowId = 0;
    std::int64_t version = 0;
  };
  // Steps `row` (bound to key and index or row id) onto the index-th row;
  // the cursor is valid afterwards only when there was one.
  DWORD RowAt(Cursor& cursor, KeyId key, DWORD index, const char* fromStart, const char* afterRow, int idColumn,
              sqlite3_stmt*& row);

  HiveKind m_kind;
  std::string m_path;                         // database file
  sqlite3* m_db;                              // this process's connection
  bool m_writable;                            // the caller may write this hive
  bool m_readOnlyFolder = false;  // opened to read only because writing failed: a write tries again
  std::map<const char*, sqlite3_stmt*> m_stmts;  // prepared once per SQL text
  int m_folder = -1;  // the folder a long path is reached through, or -1
  Cursor m_childCursor;
  Cursor m_valueCursor;
};

// Name of the current user's hive owner: the system settings' "UserName",
// else the login name of the effective user.
std::string CurrentUserName();

}  // namespace fvp::registry
