// The registry calls: handles, access rights, the classes view, and one
// write transaction per call over the hives of store.h.
//
// Divisions: handles and views (with path walking and the write
// transaction, where the fault seam sits); opening and closing; values,
// key deletion and enumeration; the calls that open and close keys;
// values; keys; enumeration and information; RegGetValueW. Every call takes the process lock first
// and holds it to the end, so a view never changes halfway through a call.
#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "registry/fold.h"
#include "registry/store.h"
#include "registry/value_data.h"

namespace fvp::registry {
namespace {

constexpr std::size_t kMaxKeyNameLength = 255;
constexpr REGSAM kWowBits = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
constexpr REGSAM kDeleteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE;
constexpr const wchar_t* kClassesPath = L"Software\\Classes";

// ---- Handles and views ---------------------------------------------------------

// One key of one hive that a view looks at.
struct Layer {
  HiveKind kind;
  KeyId id;
};

// What a handle stands for. A plain key has one layer; a view of
// HKEY_CLASSES_ROOT has the user's key (when it exists) before the
// machine's (when it exists).
struct View {
  REGSAM access = KEY_ALL_ACCESS;
  bool classes = false;     // part of HKEY_CLASSES_ROOT
  bool predefined = false;  // one of the HKEY_* roots
  std::vector<Layer> layers;
  std::wstring path;         // full path, for messages and the fault seam
  std::wstring classesPath;  // classes views: the path below Software\Classes
};

// A layer whose hive is open and whose key still exists.
struct Live {
  HiveKind kind;
  KeyId id;
  std::shared_ptr<Hive> hive;
};

std::mutex g_lock;
std::map<ULONG_PTR, View> g_handles;
// Handle values only grow, so a closed handle is never mistaken for a new one.
ULONG_PTR g_nextHandle = 0x10000;

constexpr ULONG_PTR kClassesRoot = 0x80000000u;
constexpr ULONG_PTR kCurrentUser = 0x80000001u;
constexpr ULONG_PTR kLocalMachine = 0x80000002u;

HKEY NewHandle(View view) {
  ULONG_PTR value = g_nextHandle;
  g_nextHandle += 4;
  g_handles.emplace(value, std::move(view));
  return reinterpret_cast<HKEY>(value);
}

std::wstring Join(const std::wstring& base, const std::vector<std::wstring>& parts) {
  std::wstring out = base;
  for (const auto& part : parts) {
    if (!out.empty()) out += L'\\';
    out += part;
  }
  return out;
}

// Splits "A\B\C"; empty parts are skipped.
std::vector<std::wstring> SplitPath(LPCWSTR path) {
  std::vector<std::wstring> parts;
  if (!path) return parts;
  std::wstring_view rest(path);
  while (!rest.empty()) {
    auto slash = rest.find(L'\\');
    auto part = rest.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::wstring_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

DWORD Walk(Hive& hive, KeyId from, const std::vector<std::wstring>& parts, std::optional<KeyId>& found) {
  found = from;
  for (const auto& part : parts) {
    if (DWORD err = hive.FindChild(*found, FoldName(part), found); err) return err;
    if (!found) return ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;
}

// The layers of HKEY_CLASSES_ROOT itself, looked up at every call.
DWORD ClassesRootLayers(std::vector<Layer>& layers) {
  layers.clear();
  for (HiveKind kind : {HiveKind::kUser, HiveKind::kMachine}) {
    std::shared_ptr<Hive> hive;
    if (DWORD err = Hive::Get(kind, false, hive); err) return err;
    if (!hive) continue;
    std::optional<KeyId> key;
    if (DWORD err = Walk(*hive, kRootKey, SplitPath(kClassesPath), key); err) return err;
    if (key) layers.push_back({kind, *key});
  }
  return ERROR_SUCCESS;
}

DWORD Resolve(HKEY hKey, View& view) {
  auto value = reinterpret_cast<ULONG_PTR>(hKey);
  switch (value) {
    case kLocalMachine:
      view = View{KEY_ALL_ACCESS, false, true, {{HiveKind::kMachine, kRootKey}}, L"HKEY_LOCAL_MACHINE", L""};
      return ERROR_SUCCESS;
    case kCurrentUser:
      view = View{KEY_ALL_ACCESS, false, true, {{HiveKind::kUser, kRootKey}}, L"HKEY_CURRENT_USER", L""};
      return ERROR_SUCCESS;
    case kClassesRoot:
      view = View{KEY_ALL_ACCESS, true, true, {}, L"HKEY_CLASSES_ROOT", L""};
      return ClassesRootLayers(view.layers);
    default: break;
  }
  auto it = g_handles.find(value);
  if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
  view = it->second;
  return ERROR_SUCCESS;
}

// The view's layers that exist now. A hive without a database is empty;
// a key that was deleted is gone: when every key of a handle is gone the
// handle's key was deleted.
DWORD LiveLayers(const View& view, std::vector<Live>& live) {
  live.clear();
  for (const Layer& layer : view.layers) {
    std::shared_ptr<Hive> hive;
    if (DWORD err = Hive::Get(layer.kind, false, hive); err) return err;
    if (!hive) continue;
    bool exists = false;
    if (DWORD err = hive->KeyExists(layer.id, exists); err) return err;
    if (exists) live.push_back({layer.kind, layer.id, hive});
  }
  if (live.empty() && !view.predefined) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

DWORD Check(const View& view, REGSAM rights) { return (view.access & rights) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED; }

// Runs `body` in one write transaction of `kind`'s hive; the fault seam
// sees the write last, so a failure it injects rolls back everything.
template <class Body>
DWORD WriteTransaction(HiveKind kind, FaultPoint op, const std::wstring& path, std::wstring_view valueName,
                       Body&& body) {
  std::shared_ptr<Hive> hive;
  if (DWORD err = Hive::Get(kind, true, hive); err) return err;
  if (DWORD err = hive->BeginWrite(); err) return err;
  DWORD err = body(*hive);
  if (err == ERROR_SUCCESS) err = InjectedFault(op, path, valueName);
  if (err != ERROR_SUCCESS) {
    hive->Rollback();
    return err;
  }
  return hive->Commit();
}

DWORD KeyStillThere(Hive& hive, KeyId id) {
  bool exists = false;
  if (DWORD err = hive.KeyExists(id, exists); err) return err;
  return exists ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Where a view's own writes go: the user's key when the view has one (the
// root of HKEY_CLASSES_ROOT counts as the machine's), else the machine's.
// For the classes root the machine's Software\Classes may not exist yet:
// `pathFromRoot` then tells the transaction to make it.
struct WriteTarget {
  HiveKind kind;
  std::optional<KeyId> id;                 // the key, when it exists
  std::vector<std::wstring> pathFromRoot;  // else its path from the hive's root
};

WriteTarget TargetOf(const View& view, const std::vector<Live>& live) {
  if (view.classes && view.predefined) {
    for (const Live& l : live)
      if (l.kind == HiveKind::kMachine) return {l.kind, l.id, {}};
    return {HiveKind::kMachine, std::nullopt, SplitPath(kClassesPath)};
  }
  if (!live.empty()) return {live.front().kind, live.front().id, {}};
  return {view.layers.front().kind, view.layers.front().id, {}};
}

// Walks `parts` below `from`, making the keys that are missing; `created`
// tells whether any was made.
DWORD CreatePath(Hive& hive, KeyId from, const std::vector<std::wstring>& parts, KeyId& key, bool& created) {
  key = from;
  created = false;
  for (const auto& part : parts) {
    std::string fold = FoldName(part);
    std::optional<KeyId> child;
    if (DWORD err = hive.FindChild(key, fold, child); err) return err;
    if (child) {
      key = *child;
      continue;
    }
    if (DWORD err = hive.CreateChild(key, Utf8FromWide(part), fold, key); err) return err;
    created = true;
  }
  return ERROR_SUCCESS;
}

DWORD ResolveTarget(Hive& hive, const WriteTarget& target, KeyId& key) {
  if (target.id) {
    key = *target.id;
    return KeyStillThere(hive, key);
  }
  bool created = false;
  return CreatePath(hive, kRootKey, target.pathFromRoot, key, created);
}

// ---- Opening and closing ---------------------------------------------------------

// The layers of the view below `view` named by `parts`.
DWORD OpenBelow(const View& view, const std::vector<Live>& live, const std::vector<std::wstring>& parts,
                REGSAM access, View& child) {
  child = View{access & ~kWowBits, view.classes, false, {}, Join(view.path, parts), Join(view.classesPath, parts)};
  if (parts.empty()) child.predefined = view.predefined;
  for (const Live& l : live) {
    std::optional<KeyId> found;
    if (DWORD err = Walk(*l.hive, l.id, parts, found); err) return err;
    if (found) child.layers.push_back({l.kind, *found});
  }
  if (child.layers.empty() && parts.empty() && view.predefined) child.layers = view.layers;  // an empty hive
  return child.layers.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

LSTATUS OpenKey(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  View view;
  if (DWORD err = Resolve(hKey, view); err) return static_cast<LSTATUS>(err);
  std::vector<Live> live;
  if (DWORD err = LiveLayers(view, live); err) return static_cast<LSTATUS>(err);
  View child;
  if (DWORD err = OpenBelow(view, live, SplitPath(lpSubKey), samDesired, child); err)
    return static_cast<LSTATUS>(err);
  *phkResult = NewHandle(std::move(child));
  return ERROR_SUCCESS;
}

// Which hive a new key below a classes view goes to: the user's only when
// the deepest existing part of its path exists only there.
HiveKind ClassesTargetFor(const View& view, const std::vector<Live>& live, const std::vector<std::wstring>& parts,
                          DWORD& err) {
  err = ERROR_SUCCESS;
  for (std::size_t n = parts.size(); n-- > 0;) {
    std::vector<std::wstring> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
    bool inUser = false, inMachine = false;
    for (const Live& l : live) {
      std::optional<KeyId> found;
      if ((err = Walk(*l.hive, l.id, prefix, found))) return HiveKind::kMachine;
      if (found) (l.kind == HiveKind::kUser ? inUser : inMachine) = true;
    }
    if (inMachine || (n == 0 && view.predefined)) return HiveKind::kMachine;
    if (inUser) return HiveKind::kUser;
  }
  return HiveKind::kMachine;
}

// ---- Values, key deletion and enumeration ---------------------------------------

std::string FoldValueName(LPCWSTR name) { return FoldName(name ? std::wstring_view(name) : std::wstring_view()); }

// The value as the view reads it: the first layer that has it.
DWORD FindValueIn(const std::vector<Live>& live, LPCWSTR name, std::optional<ValueRow>& value) {
  std::string fold = FoldValueName(name);
  for (const Live& l : live) {
    if (DWORD err = l.hive->FindValue(l.id, fold, value); err) return err;
    if (value) return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

// The subkeys (or values) a view shows, the user's first; a machine item
// of the same name is hidden behind the user's.
template <class Row>
DWORD Merged(const std::vector<Live>& live, DWORD (Hive::*list)(KeyId, std::vector<Row>&), std::vector<Row>& out) {
  out.clear();
  std::set<std::string> seen;
  for (const Live& l : live) {
    std::vector<Row> rows;
    if (DWORD err = (l.hive.get()->*list)(l.id, rows); err) return err;
    for (auto& row : rows)
      if (seen.insert(FoldName(WideFromUtf8(row.name))).second) out.push_back(std::move(row));
  }
  return ERROR_SUCCESS;
}

// The index-th subkey (or value) of a view: straight from the store for
// one layer, from the merged list for two.
// The merged list is kept while no layer changes, so that enumerating it
// step by step costs one list, not one per step.
template <class Row>
DWORD ItemAt(const std::vector<Live>& live, DWORD index, DWORD (Hive::*at)(KeyId, DWORD, std::optional<Row>&),
             DWORD (Hive::*list)(KeyId, std::vector<Row>&), std::optional<Row>& row) {
  row.reset();
  if (live.size() == 1) return (live.front().hive.get()->*at)(live.front().id, index, row);
  static std::vector<std::tuple<std::string, KeyId, std::int64_t>> cachedFor;  // under g_lock
  static std::vector<Row> rows;
  std::vector<std::tuple<std::string, KeyId, std::int64_t>> stamp;
  for (const Live& layer : live) {
    std::int64_t version = 0;
    if (DWORD err = layer.hive->Version(&version); err) return err;
    stamp.emplace_back(layer.hive->Path(), layer.id, version);
  }
  if (stamp != cachedFor) {
    cachedFor.clear();
    if (DWORD err = Merged(live, list, rows); err) return err;
    cachedFor = std::move(stamp);
  }
  if (index < rows.size()) row = rows[index];
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *cch wchar_t (terminator
// included); ERROR_MORE_DATA, with nothing changed, when it does not fit.
DWORD DeliverName(const std::string& utf8, LPWSTR buffer, LPDWORD cch) {
  std::wstring name = WideFromUtf8(utf8);
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = L'\0';
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

void PutFileTime(LPFILETIME ft, std::int64_t value) {
  if (!ft) return;
  ft->dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(value) >> 32);
}

// Opens a view and its live layers in one step.
DWORD Prepare(HKEY hKey, REGSAM rights, View& view, std::vector<Live>& live) {
  if (DWORD err = Resolve(hKey, view); err) return err;
  if (DWORD err = Check(view, rights); err) return err;
  return LiveLayers(view, live);
}

DWORD QueryValue(HKEY hKey, LPCWSTR lpValueName, std::optional<ValueRow>& value) {
  View view;
  std::vector<Live> live;
  if (DWORD err = Prepare(hKey, KEY_QUERY_VALUE, view, live); err) return err;
  return FindValueIn(live, lpValueName, value);
}

// RegDeleteKeyW (tree false) and RegDeleteTreeW (tree true).
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  View view;
  std::vector<Live> live;
  if (DWORD err = Prepare(hKey, kDeleteRights, view, live); err) return static_cast<LSTATUS>(err);
  std::vector<std::wstring> parts = SplitPath(lpSubKey);
  std::wstring path = Join(view.path, parts);
  FaultPoint op = tree ? FaultPoint::kRegistryDeleteTree : FaultPoint::kRegistryDeleteKey;

  if (tree && parts.empty()) {  // empty the key, keep it
    WriteTarget target = TargetOf(view, live);
    if (!target.id) return ERROR_SUCCESS;
    return static_cast<LSTATUS>(WriteTransaction(target.kind, op, path, {}, [&](Hive& hive) -> DWORD {
      if (DWORD gone = KeyStillThere(hive, *target.id)) return gone;
      return hive.ClearKey(*target.id);
    }));
  }
  if (parts.empty() && view.predefined) return ERROR_ACCESS_DENIED;  // a hive's root stays

  std::optional<Layer> target;
  for (const Live& l : live) {
    std::optional<KeyId> found;
    if (DWORD err = Walk(*l.hive, l.id, parts, found); err) return static_cast<LSTATUS>(err);
    if (found) {
      target = Layer{l.kind, *found};
      break;
    }
  }
  if (!target) return ERROR_FILE_NOT_FOUND;
  return static_cast<LSTATUS>(WriteTransaction(target->kind, op, path, {}, [&](Hive& hive) -> DWORD {
    bool exists = false;
    if (DWORD err = hive.KeyExists(target->id, exists); err) return err;
    if (!exists) return ERROR_FILE_NOT_FOUND;  // deleted by another process meanwhile
    if (!tree) {
      bool has = false;
      if (DWORD err = hive.HasChildren(target->id, has); err) return err;
      if (has) return ERROR_ACCESS_DENIED;
    }
    return hive.DeleteKey(target->id);
  }));
}

bool TypeAllowed(DWORD type, DWORD flags) {
  switch (type) {
    case REG_NONE: return flags & RRF_RT_REG_NONE;
    case REG_SZ: return flags & RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return flags & RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return flags & RRF_RT_REG_BINARY;
    case REG_DWORD: return flags & RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return flags & RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return flags & RRF_RT_REG_QWORD;
    default: return (flags & RRF_RT_ANY) == RRF_RT_ANY;
  }
}

// RegGetValueW's reading and checking, with the zeroing left to the caller.
DWORD GetValue(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
               LPDWORD pcbData) {
  std::optional<ValueRow> value;
  if (lpSubKey && *lpSubKey) {
    HKEY sub = nullptr;
    if (DWORD err = OpenKey(hKey, lpSubKey, KEY_QUERY_VALUE, &sub); err) return err;
    DWORD err = QueryValue(sub, lpValue, value);
    g_handles.erase(reinterpret_cast<ULONG_PTR>(sub));
    if (err) return err;
  } else if (DWORD err = QueryValue(hKey, lpValue, value); err) {
    return err;
  }
  DWORD type = value->type;
  std::vector<std::uint8_t> data = std::move(value->data);
  if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
    data = Expanded(data);
    type = REG_SZ;
  }
  if (!TypeAllowed(type, dwFlags)) return ERROR_UNSUPPORTED_TYPE;
  DWORD only = dwFlags & RRF_RT_ANY;
  if ((only == RRF_RT_DWORD && data.size() != 4) || (only == RRF_RT_QWORD && data.size() != 8))
    return ERROR_DATATYPE_MISMATCH;
  data = Terminated(type, std::move(data));
  if (pdwType) *pdwType = type;
  return DeliverToCaller(type, data, static_cast<BYTE*>(pvData), pcbData);
}

}  // namespace

std::vector<BYTE> BytesFromRead(DWORD type, const BYTE* data, DWORD cbData) {
  if (!data) return {};
  std::vector<BYTE> bytes = StoredFromCaller(type, data, cbData);
  bytes.resize(std::min<std::size_t>(bytes.size(), cbData));  // the slots past the pairs hold padding
  return bytes;
}

std::vector<BYTE> BufferForWrite(DWORD type, const std::vector<BYTE>& stored, DWORD& cbData) {
  cbData = static_cast<DWORD>(stored.size());
  if (!IsStringType(type)) return stored;
  std::vector<BYTE> buffer((stored.size() + 1) / 2 * sizeof(wchar_t));
  std::size_t count = DecodeInto(stored, buffer.data());
  cbData = static_cast<DWORD>(2 * count - stored.size() % 2);
  return buffer;
}

std::wstring KeyPath(HKEY hKey) {
  std::lock_guard lock(g_lock);
  View view;
  return Resolve(hKey, view) == ERROR_SUCCESS ? view.path : std::wstring();
}

}  // namespace fvp::registry

using namespace fvp::registry;
using fvp::Utf8FromWide;
using fvp::WideFromUtf8;

// ---- The calls that open and close keys -------------------------------------------

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  std::lock_guard lock(g_lock);
  return OpenKey(hKey, lpSubKey, samDesired, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
  std::vector<std::wstring> parts = SplitPath(lpSubKey);
  for (const auto& part : parts)
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;

  std::lock_guard lock(g_lock);
  View view;
  if (DWORD err = Resolve(hKey, view); err) return static_cast<LSTATUS>(err);
  std::vector<Live> live;
  if (DWORD err = LiveLayers(view, live); err) return static_cast<LSTATUS>(err);

  View child;
  DWORD err = OpenBelow(view, live, parts, samDesired, child);
  if (err == ERROR_SUCCESS) {
    if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    *phkResult = NewHandle(std::move(child));
    return ERROR_SUCCESS;
  }
  if (err != ERROR_FILE_NOT_FOUND) return static_cast<LSTATUS>(err);
  if (DWORD denied = Check(view, KEY_CREATE_SUB_KEY)) return static_cast<LSTATUS>(denied);

  // The key is made from the hive's root in a classes view (its parents may
  // be missing in the chosen hive), else below the view's own key.
  HiveKind kind;
  std::optional<KeyId> from;
  std::vector<std::wstring> fullParts = parts;
  if (view.classes) {
    kind = ClassesTargetFor(view, live, parts, err);
    if (err) return static_cast<LSTATUS>(err);
    fullParts = SplitPath(kClassesPath);
    for (const auto& p : SplitPath(view.classesPath.c_str())) fullParts.push_back(p);
    for (const auto& p : parts) fullParts.push_back(p);
  } else {
    WriteTarget target = TargetOf(view, live);
    kind = target.kind;
    from = target.id;
  }
  KeyId key = 0;
  bool created = false;
  err = WriteTransaction(kind, fvp::FaultPoint::kRegistryCreateKey, child.path, {}, [&](Hive& hive) -> DWORD {
    if (from) {
      if (DWORD gone = KeyStillThere(hive, *from)) return gone;
      return CreatePath(hive, *from, fullParts, key, created);
    }
    return CreatePath(hive, kRootKey, fullParts, key, created);
  });
  if (err) return static_cast<LSTATUS>(err);
  child.layers = {{kind, key}};
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *phkResult = NewHandle(std::move(child));
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  std::lock_guard lock(g_lock);
  auto value = reinterpret_cast<ULONG_PTR>(hKey);
  if (value == kClassesRoot || value == kCurrentUser || value == kLocalMachine) return ERROR_SUCCESS;
  return g_handles.erase(value) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// ---- Values -----------------------------------------------------------------------

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(g_lock);
  std::optional<ValueRow> value;
  if (DWORD err = QueryValue(hKey, lpValueName, value); err) return static_cast<LSTATUS>(err);
  if (lpType) *lpType = value->type;
  return static_cast<LSTATUS>(DeliverToCaller(value->type, value->data, lpData, lpcbData));
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  if (!lpData && cbData != 0) return ERROR_NOACCESS;
  std::vector<std::uint8_t> data = lpData ? StoredFromCaller(dwType, lpData, cbData) : std::vector<std::uint8_t>();
  std::wstring name = lpValueName ? lpValueName : L"";
  std::lock_guard lock(g_lock);
  View view;
  std::vector<Live> live;
  if (DWORD err = Prepare(hKey, KEY_SET_VALUE, view, live); err) return static_cast<LSTATUS>(err);
  WriteTarget target = TargetOf(view, live);
  return static_cast<LSTATUS>(
      WriteTransaction(target.kind, fvp::FaultPoint::kRegistrySetValue, view.path, name, [&](Hive& hive) -> DWORD {
        KeyId key = 0;
        if (DWORD err = ResolveTarget(hive, target, key); err) return err;
        return hive.SetValue(key, Utf8FromWide(name), FoldName(name), dwType, data);
      }));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  std::wstring name = lpValueName ? lpValueName : L"";
  std::lock_guard lock(g_lock);
  View view;
  std::vector<Live> live;
  if (DWORD err = Prepare(hKey, KEY_SET_VALUE, view, live); err) return static_cast<LSTATUS>(err);
  WriteTarget target = TargetOf(view, live);
  if (!target.id) return ERROR_FILE_NOT_FOUND;
  return static_cast<LSTATUS>(
      WriteTransaction(target.kind, fvp::FaultPoint::kRegistryDeleteValue, view.path, name, [&](Hive& hive) -> DWORD {
        if (DWORD gone = KeyStillThere(hive, *target.id)) return gone;
        bool found = false;
        if (DWORD err = hive.DeleteValue(*target.id, FoldName(name), found); err) return err;
        return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
      }));
}

// ---- Keys ---------------------------------------------------------------------------

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(g_lock);
  return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  std::lock_guard lock(g_lock);
  return DeleteKey(hKey, lpSubKey, true);
}

// ---- Enumeration and information ------------------------------------------------

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, LPFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(g_lock);
  View view;
  std::vector<Live> live;
  if (DWORD err = Prepare(hKey, KEY_ENUMERATE_SUB_KEYS, view, live); err) return static_cast<LSTATUS>(err);
  std::optional<ChildRow> row;
  if (DWORD err = ItemAt(live, dwIndex, &Hive::ChildAt, &Hive::Children, row); err) return static_cast<LSTATUS>(err);
  if (!row) return ERROR_NO_MORE_ITEMS;
  if (DWORD err = DeliverName(row->name, lpName, lpcchName); err) return static_cast<LSTATUS>(err);
  if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = L'\0';
  if (lpcchClass) *lpcchClass = 0;
  PutFileTime(lpftLastWriteTime, row->lastWrite);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(g_lock);
  View view;
  std::vector<Live> live;
  if (DWORD err = Prepare(hKey, KEY_QUERY_VALUE, view, live); err) return static_cast<LSTATUS>(err);
  std::optional<ValueRow> row;
  if (DWORD err = ItemAt(live, dwIndex, &Hive::ValueAt, &Hive::Values, row); err) return static_cast<LSTATUS>(err);
  if (!row) return ERROR_NO_MORE_ITEMS;
  if (DWORD err = DeliverName(row->name, lpValueName, lpcchValueName); err) return static_cast<LSTATUS>(err);
  if (lpType) *lpType = row->type;
  return static_cast<LSTATUS>(DeliverToCaller(row->type, row->data, lpData, lpcbData));
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         LPFILETIME lpftLastWriteTime) {
  std::lock_guard lock(g_lock);
  View view;
  std::vector<Live> live;
  if (DWORD err = Prepare(hKey, KEY_QUERY_VALUE, view, live); err) return static_cast<LSTATUS>(err);
  KeyInfo info;
  if (live.size() == 1) {
    if (DWORD err = live.front().hive->Info(live.front().id, info); err) return static_cast<LSTATUS>(err);
  } else if (live.size() > 1) {
    std::vector<ChildRow> children;
    std::vector<ValueRow> values;
    if (DWORD err = Merged(live, &Hive::Children, children); err) return static_cast<LSTATUS>(err);
    if (DWORD err = Merged(live, &Hive::Values, values); err) return static_cast<LSTATUS>(err);
    info.subKeys = static_cast<DWORD>(children.size());
    info.values = static_cast<DWORD>(values.size());
    for (const auto& c : children)
      info.maxSubKeyLen = std::max(info.maxSubKeyLen, static_cast<DWORD>(WideFromUtf8(c.name).size()));
    for (const auto& v : values) {
      info.maxValueNameLen = std::max(info.maxValueNameLen, static_cast<DWORD>(WideFromUtf8(v.name).size()));
      info.maxValueLen = std::max(info.maxValueLen, static_cast<DWORD>(v.data.size()));
    }
    for (const Live& l : live) {
      KeyInfo own;
      if (DWORD err = l.hive->Info(l.id, own); err) return static_cast<LSTATUS>(err);
      info.lastWrite = std::max(info.lastWrite, own.lastWrite);
    }
  }
  if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = L'\0';
  if (lpcchClass) *lpcchClass = 0;
  if (lpcSubKeys) *lpcSubKeys = info.subKeys;
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.maxSubKeyLen;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = info.values;
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.maxValueNameLen;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = info.maxValueLen;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  PutFileTime(lpftLastWriteTime, info.lastWrite);
  return ERROR_SUCCESS;
}

// ---- RegGetValueW ------------------------------------------------------------------

LSTATUS RegGetValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
  if ((dwFlags & RRF_RT_ANY) == 0 || (pvData && !pcbData)) return ERROR_INVALID_PARAMETER;
  if ((dwFlags & RRF_RT_REG_EXPAND_SZ) && !(dwFlags & RRF_NOEXPAND) && (dwFlags & RRF_RT_ANY) != RRF_RT_ANY)
    return ERROR_INVALID_PARAMETER;  // an expanded value is never REG_EXPAND_SZ
  DWORD capacity = pcbData ? *pcbData : 0;
  std::lock_guard lock(g_lock);
  DWORD err = GetValue(hKey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData);
  // c bytes of a buffer of ceil(c / 2) wchar_t are always there to clear.
  if (err && (dwFlags & RRF_ZEROONFAILURE) && pvData && capacity) std::memset(pvData, 0, capacity);
  return static_cast<LSTATUS>(err);
}
