// The registrar: a script is split into words, parsed whole into a tree
// (replacements applied inside the words), and only then applied to the
// registry, so a malformed script changes nothing.
//
// Divisions: words; the tree; applying.
#include "platform/registrar.h"

#include <atomic>
#include <cwctype>
#include <optional>
#include <vector>

#include "platform/codec.h"
#include "platform/hexdigit.h"
#include "platform/loader.h"
#include "platform/registry.h"
#include "platform/resource.h"

namespace {

// Read by Apply once for each root it applies, so a change made while a script runs takes effect
// at the next root; set and read through AtlSetPerUserRegistration and AtlGetPerUserRegistration.
std::atomic<bool> g_perUser{false};

// Block is entered at depth 1 for a root's own block, so a root's braces plus 127 levels of nested
// key blocks are accepted. Block, RegisterKey and UnregisterKey all recurse once per level, so
// this bound also limits their stack depth.
constexpr int kMaxDepth = 128;  // keys within keys; deeper scripts are refused

// Only ASCII letters are changed, so comparisons built on it ignore case for ASCII keywords and
// replacement names only.
std::wstring Upper(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return out;
}

bool Is(std::wstring_view word, std::wstring_view keyword) { return Upper(word) == Upper(keyword); }

// ---- Words --------------------------------------------------------------------

enum class Kind { kWord, kQuoted, kOpen, kClose, kEquals, kEnd };

// line is where the token starts, so a quoted text spanning lines reports its first line in
// errors.
struct Token {
  Kind kind;
  std::wstring text;
  int line;
};

struct ParseError {
  std::wstring text;
};

// Every parse error leaves through this exception, which Run catches. Nothing has touched the
// registry yet at that point.
[[noreturn]] void Fail(int line, const std::wstring& what) {
  throw ParseError{L"line " + std::to_wstring(line) + L": " + what};
}

// A doubled quote inside quotes stands for one quote: 'it''s' yields it's. A kEnd token is always
// appended last, so the parser can stop there without checking the vector's size.
std::vector<Token> Split(std::wstring_view script) {
  std::vector<Token> tokens;
  int line = 1;
  std::size_t i = 0;
  while (i < script.size()) {
    const wchar_t c = script[i];
    // The line is counted before the blank is skipped, so a newline between tokens moves later
    // tokens to the next line.
    if (c == L'\n') ++line;
    if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
      ++i;
    } else if (c == L'\'') {
      const int start = line;
      std::wstring text;
      for (++i;; ++i) {
        if (i == script.size()) Fail(start, L"a quoted text does not end");
        if (script[i] == L'\'') {
          if (i + 1 < script.size() && script[i + 1] == L'\'') {
            text += L'\'';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        if (script[i] == L'\n') ++line;
        text += script[i];
      }
      tokens.push_back({Kind::kQuoted, std::move(text), start});
    } else {
      // Words end at blanks only, so "{GUID}" is a name and "{" a brace.
      std::size_t end = i;
      while (end < script.size() && !std::wcschr(L" \t\r\n", script[end])) ++end;
      const std::wstring_view word = script.substr(i, end - i);
      // Only a brace or '=' standing alone gets its own kind. In "a=b" the '=' is part of one
      // word.
      const Kind kind = word == L"{"   ? Kind::kOpen
                        : word == L"}" ? Kind::kClose
                        : word == L"=" ? Kind::kEquals
                                       : Kind::kWord;
      tokens.push_back({kind, std::wstring(word), line});
      i = end;
    }
  }
  tokens.push_back({Kind::kEnd, L"", line});
  return tokens;
}

// ---- The tree -------------------------------------------------------------------

struct Data {
  // type is REG_SZ or REG_DWORD. The field matching the type carries the data and the other is
  // left empty or 0.
  DWORD type;
  std::wstring text;  // REG_SZ
  DWORD number;       // REG_DWORD
};

struct Value {
  std::wstring name;
  Data data;
};

enum class Flag { kNone, kNoRemove, kForceRemove, kDelete };

// The default value is set from "name = s 'x'". Values come from val lines and subkeys from nested
// blocks, in script order.
struct Key {
  Flag flag = Flag::kNone;
  std::wstring name;
  std::optional<Data> defaultValue;
  std::vector<Value> values;
  std::vector<Key> subkeys;
};

struct Root {
  HKEY hive;
  Key key;  // name unused; its block
};

// Parser holds m_replacements by reference, so the map must outlive the Parser, as CRegObject's
// member does in Run.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::map<std::wstring, std::wstring>& replacements)
      : m_tokens(std::move(tokens)), m_replacements(replacements) {}

  // A script is one or more "ROOT { ... }" groups. An empty script yields no roots and succeeds.
  std::vector<Root> Script() {
    std::vector<Root> roots;
    while (Peek().kind != Kind::kEnd) {
      const Token& t = Next();
      Root root{RootHive(t), {}};
      Expect(Kind::kOpen, L"'{' after " + t.text);
      Block(root.key, 1);
      roots.push_back(std::move(root));
    }
    return roots;
  }

 private:
  const Token& Peek() const { return m_tokens[m_at]; }
  // At the last token, the kEnd token, the index stops moving. Repeated Next calls past the end
  // keep returning kEnd, and its error messages name the end of the script.
  const Token& Next() { return m_tokens[m_at < m_tokens.size() - 1 ? m_at++ : m_at]; }

  void Expect(Kind kind, const std::wstring& what) {
    const Token& t = Next();
    if (t.kind != kind) Fail(t.line, L"expected " + what + Found(t));
  }

  static std::wstring Found(const Token& t) {
    if (t.kind == Kind::kEnd) return L", found the end of the script";
    return L", found '" + t.text + L"'";
  }

  static HKEY RootHive(const Token& t) {
    if (t.kind == Kind::kWord) {
      if (Is(t.text, L"HKCR") || Is(t.text, L"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
      if (Is(t.text, L"HKCU") || Is(t.text, L"HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
      if (Is(t.text, L"HKLM") || Is(t.text, L"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
    }
    Fail(t.line, L"expected a root key (HKCR, HKCU, HKLM)" + Found(t));
  }

  // "%MODULE%" becomes the text stored for MODULE, matched without regard to ASCII case because
  // both AddReplacement and this lookup upper-case the name. "%%" yields a single '%'. A name with
  // no replacement fails the whole script.
  std::wstring Expand(const Token& t) const {
    std::wstring out;
    const std::wstring& s = t.text;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != L'%') {
        out += s[i];
        continue;
      }
      const std::size_t end = s.find(L'%', i + 1);
      if (end == std::wstring::npos) Fail(t.line, L"a replacement in '" + s + L"' has no closing '%'");
      const std::wstring name = s.substr(i + 1, end - i - 1);
      if (name.empty()) {
        out += L'%';
      } else {
        auto it = m_replacements.find(Upper(name));
        if (it == m_replacements.end()) Fail(t.line, L"no replacement for %" + name + L"%");
        out += it->second;
      }
      i = end;
    }
    return out;
  }

  // Words and quoted texts both name things. The check is made after expansion, so a replacement
  // can neither empty a name nor add a '\' to split it into a path.
  std::wstring Name(const Token& t, const wchar_t* what) const {
    if (t.kind != Kind::kWord && t.kind != Kind::kQuoted)
      Fail(t.line, std::wstring(L"expected ") + what + Found(t));
    std::wstring name = Expand(t);
    if (name.empty()) Fail(t.line, std::wstring(what) + L" '" + t.text + L"' is empty");
    if (name.find(L'\\') != std::wstring::npos)
      Fail(t.line, std::wstring(what) + L" '" + name + L"' holds a '\\'");
    return name;
  }

  Data DataAfterEquals() {
    const Token& type = Next();
    const Token& text = Next();
    if (text.kind != Kind::kQuoted) Fail(text.line, L"expected quoted data" + Found(text));
    // Only s is expanded as text. d is expanded and then read as a number, so a replacement can
    // supply it.
    if (type.kind == Kind::kWord && Is(type.text, L"s")) return {REG_SZ, Expand(text), 0};
    if (type.kind == Kind::kWord && Is(type.text, L"d")) return {REG_DWORD, L"", Number(text)};
    Fail(type.line, L"expected the type s or d" + Found(type));
  }

  DWORD Number(const Token& t) const {
    const std::wstring s = Expand(t);
    // "0x1F" is read as hex, giving 31, and "42" as decimal, giving 42. Decimal rejects A to F.
    // The bound is checked after every digit, so "4294967296" fails once its last digit pushes it
    // past 0xFFFFFFFF.
    const bool hex = s.size() > 2 && s[0] == L'0' && (s[1] == L'x' || s[1] == L'X');
    const std::size_t from = hex ? 2 : 0;
    unsigned long long v = 0;
    bool ok = s.size() > from;
    for (std::size_t i = from; ok && i < s.size(); ++i) {
      const wchar_t c = s[i];
      int digit = fvp::HexDigitValue(c);
      if (!hex && digit > 9) digit = -1;
      ok = digit >= 0;
      v = v * (hex ? 16 : 10) + static_cast<unsigned>(digit);
      ok = ok && v <= 0xFFFFFFFFull;
    }
    if (!ok) Fail(t.line, L"'" + s + L"' is no number of 32 bits");
    return static_cast<DWORD>(v);
  }

  // An unquoted word of val starts a value. Any other word or quoted text starts a subkey,
  // optionally with a flag word in front.
  void Block(Key& key, int depth) {
    if (depth > kMaxDepth) Fail(Peek().line, L"keys nest too deep");
    for (;;) {
      const Token& t = Next();
      if (t.kind == Kind::kClose) return;
      if (t.kind == Kind::kEnd) Fail(t.line, L"expected '}' before the end of the script");
      if (t.kind == Kind::kWord && Is(t.text, L"val")) {
        Value v;
        v.name = Name(Next(), L"a value name");
        Expect(Kind::kEquals, L"'=' after the value name");
        v.data = DataAfterEquals();
        key.values.push_back(std::move(v));
        continue;
      }
      Key sub;
      const Token* nameToken = &t;
      if (t.kind == Kind::kWord) {
        if (Is(t.text, L"NoRemove")) sub.flag = Flag::kNoRemove;
        if (Is(t.text, L"ForceRemove")) sub.flag = Flag::kForceRemove;
        if (Is(t.text, L"Delete")) sub.flag = Flag::kDelete;
        if (sub.flag != Flag::kNone) nameToken = &Next();
      }
      // After one flag, another flag word cannot serve as the name, so "NoRemove Delete X" fails.
      // A key literally named Delete must be quoted, since a quoted token skips these keyword
      // checks.
      if (nameToken->kind == Kind::kWord &&
          (Is(nameToken->text, L"NoRemove") || Is(nameToken->text, L"ForceRemove") ||
           Is(nameToken->text, L"Delete")))
        Fail(nameToken->line, L"a key takes one of NoRemove, ForceRemove and Delete");
      sub.name = Name(*nameToken, L"a key name");
      // A key may take a default value, a block, both, or neither. A bare name still creates the
      // key on register.
      if (Peek().kind == Kind::kEquals) {
        Next();
        sub.defaultValue = DataAfterEquals();
      }
      if (Peek().kind == Kind::kOpen) {
        Next();
        Block(sub, depth + 1);
      }
      key.subkeys.push_back(std::move(sub));
    }
  }

  std::vector<Token> m_tokens;
  std::size_t m_at = 0;
  const std::map<std::wstring, std::wstring>& m_replacements;
};

// ---- Applying -------------------------------------------------------------------

HRESULT FromWin32(LSTATUS rc) {
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

// Owns one registry key handle and closes it on destruction. operator& exposes the slot so the
// handle can be passed as an out parameter. It is used that way here only on empty handles.
class KeyHandle {
 public:
  KeyHandle() = default;
  explicit KeyHandle(HKEY h) : m_h(h) {}
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (m_h) RegCloseKey(m_h);
  }
  HKEY* operator&() { return &m_h; }
  operator HKEY() const { return m_h; }
  void Close() {
    if (m_h) RegCloseKey(m_h);
    m_h = nullptr;
  }

 private:
  HKEY m_h = nullptr;
};

LSTATUS SetData(HKEY key, LPCWSTR name, const Data& data) {
  if (data.type == REG_DWORD)
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data.number),
                          sizeof(DWORD));
  // The size counts the text and its terminating null at two bytes per character.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.text.c_str()),
                        static_cast<DWORD>((data.text.size() + 1) * 2));
}

// A key or value already missing counts as removed, so deleting twice, or unregistering something
// never registered, succeeds.
LSTATUS Gone(LSTATUS rc) { return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc; }

// Where the first registry failure of a run happened, for the message.
thread_local std::wstring t_failedAt;

// Records only the first failing path of a run, in thread-local storage so runs on other threads
// do not mix. Run clears it before applying.
LSTATUS At(LSTATUS rc, HKEY key, const std::wstring& name) {
  if (rc != ERROR_SUCCESS && t_failedAt.empty()) t_failedAt = fvp::registry::KeyPath(key) + L"\\" + name;
  return rc;
}

constexpr REGSAM kAccess = KEY_READ | KEY_WRITE | DELETE;

LSTATUS RegisterBlock(HKEY key, const Key& block);

LSTATUS RegisterKey(HKEY parent, const Key& k) {
  // ForceRemove wipes the whole existing tree before recreating the key. Delete only wipes it.
  if (k.flag == Flag::kDelete || k.flag == Flag::kForceRemove) {
    LSTATUS rc = At(Gone(RegDeleteTreeW(parent, k.name.c_str())), parent, k.name);
    if (rc != ERROR_SUCCESS || k.flag == Flag::kDelete) return rc;
  }
  KeyHandle key;
  LSTATUS rc = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kAccess, nullptr,
                               &key, nullptr);
  if (rc != ERROR_SUCCESS) return At(rc, parent, k.name);
  if (k.defaultValue && (rc = SetData(key, nullptr, *k.defaultValue)) != ERROR_SUCCESS)
    return At(rc, parent, k.name);
  // Values are written before subkeys. The first failure stops the run and leaves everything
  // written before it in place.
  return RegisterBlock(key, k);
}

LSTATUS RegisterBlock(HKEY key, const Key& block) {
  for (const Value& v : block.values)
    if (LSTATUS rc = SetData(key, v.name.c_str(), v.data); rc != ERROR_SUCCESS) return At(rc, key, v.name);
  for (const Key& sub : block.subkeys)
    if (LSTATUS rc = RegisterKey(key, sub); rc != ERROR_SUCCESS) return rc;
  return ERROR_SUCCESS;
}

LSTATUS UnregisterBlock(HKEY key, const Key& block);

LSTATUS UnregisterKey(HKEY parent, const Key& k) {
  // Delete keys are left alone on unregister. ForceRemove trees are removed whole, including keys
  // the script did not name.
  if (k.flag == Flag::kDelete) return ERROR_SUCCESS;
  if (k.flag == Flag::kForceRemove) return At(Gone(RegDeleteTreeW(parent, k.name.c_str())), parent, k.name);
  KeyHandle key;
  LSTATUS rc = RegOpenKeyExW(parent, k.name.c_str(), 0, kAccess, &key);
  if (rc != ERROR_SUCCESS) return At(Gone(rc), parent, k.name);
  // Children are removed first, so the subkey count below reflects what remains. NoRemove keeps
  // the key itself, but its children and values are still removed.
  if ((rc = UnregisterBlock(key, k)) != ERROR_SUCCESS || k.flag == Flag::kNoRemove) return rc;
  DWORD subkeys = 0;
  if ((rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr)) != ERROR_SUCCESS)
    return At(rc, parent, k.name);
  // A key that still holds keys of others stays, without what we wrote.
  if (subkeys)
    return k.defaultValue ? At(Gone(RegDeleteValueW(key, nullptr)), parent, k.name) : ERROR_SUCCESS;
  // The handle is released before the key is deleted through its parent.
  key.Close();
  return At(Gone(RegDeleteKeyW(parent, k.name.c_str())), parent, k.name);
}

LSTATUS UnregisterBlock(HKEY key, const Key& block) {
  for (const Key& sub : block.subkeys)
    if (LSTATUS rc = UnregisterKey(key, sub); rc != ERROR_SUCCESS) return rc;
  for (const Value& v : block.values)
    if (LSTATUS rc = Gone(RegDeleteValueW(key, v.name.c_str())); rc != ERROR_SUCCESS)
      return At(rc, key, v.name);
  return ERROR_SUCCESS;
}

// HKEY_CLASSES_ROOT goes to one hive's classes: the user's when per user,
// else the machine's. Through the merged view a new key would land in the
// user's classes whenever its parent (CLSID, AppID) is there only.
LSTATUS Apply(const Root& root, bool doRegister) {
  HKEY hive = root.hive;
  KeyHandle classes;
  if (hive == HKEY_CLASSES_ROOT) {
    // The per-user setting redirects every HKCR root to HKCU\Software\Classes. Otherwise it goes
    // to HKLM\Software\Classes.
    const HKEY owner = g_perUser.load() ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    LSTATUS rc = doRegister ? RegCreateKeyExW(owner, L"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                              kAccess, nullptr, &classes, nullptr)
                            : RegOpenKeyExW(owner, L"Software\\Classes", 0, kAccess, &classes);
    // On unregister, a missing classes key means nothing was registered there.
    if (!doRegister && rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // nothing to remove
    if (rc != ERROR_SUCCESS) return At(rc, owner, L"Software\\Classes");
    hive = classes;
  }
  return doRegister ? RegisterBlock(hive, root.key) : UnregisterBlock(hive, root.key);
}

std::wstring ScriptText(const void* data, DWORD size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Text with the FF FE mark is read as UTF-16LE without that mark. Anything else is read as
  // UTF-8, without its EF BB BF mark and cut at the first NUL byte.
  if (size >= 2 && p[0] == 0xFF && p[1] == 0xFE) return fvp::WideFromUtf16Le(p + 2, size - 2, true);
  std::string_view text(reinterpret_cast<const char*>(p), size);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = text.substr(0, text.find('\0'));
  return fvp::WideFromUtf8(text);
}

}  // namespace

HRESULT CRegObject::AddReplacement(LPCOLESTR key, LPCOLESTR item) {
  if (!key || !*key || !item) return E_INVALIDARG;
  // Names are stored upper-cased to match Expand's lookup. A repeated key replaces the earlier
  // item.
  m_replacements[Upper(key)] = item;
  return S_OK;
}

HRESULT CRegObject::Run(LPCOLESTR data, bool doRegister) {
  m_error.clear();
  if (!data) return E_INVALIDARG;
  std::vector<Root> roots;
  try {
    // The whole script is split and parsed before anything is applied. A syntax error yields
    // DISP_E_EXCEPTION with the message in m_error and leaves the registry unchanged.
    roots = Parser(Split(data), m_replacements).Script();
  } catch (const ParseError& e) {
    m_error = e.text;
    return DISP_E_EXCEPTION;
  }
  t_failedAt.clear();
  // Roots are applied in order and the first failure stops the run. Roots already applied stay
  // applied, and the HRESULT carries the Win32 code.
  for (const Root& root : roots) {
    if (LSTATUS rc = Apply(root, doRegister); rc != ERROR_SUCCESS) {
      m_error = L"registry error " + std::to_wstring(rc) + L" at " + t_failedAt;
      return FromWin32(rc);
    }
  }
  return S_OK;
}

HRESULT CRegObject::RunResource(LPCOLESTR resFileName, UINT nID, LPCOLESTR szType, bool doRegister) {
  m_error.clear();
  if (!resFileName || !szType) return E_INVALIDARG;
  // The module itself when it is loaded (a program cannot be loaded twice).
  auto isFile = [&](HMODULE m) {
    WCHAR path[4096];
    // When the path is truncated, GetModuleFileNameW returns the buffer size, so n < 4096 rejects
    // truncated paths.
    const DWORD n = GetModuleFileNameW(m, path, 4096);
    return n > 0 && n < 4096 && fvp::NativePath(path) == fvp::NativePath(resFileName);
  };
  HMODULE module = GetModuleHandleW(nullptr);
  if (!isFile(module)) {
    module = GetModuleHandleW(resFileName);
    if (module && !isFile(module)) module = nullptr;
  }
  // The library is loaded here only when neither the program nor an already loaded module is that
  // file. loaded then means this call must free it.
  const bool loaded = !module;
  if (loaded && !(module = LoadLibraryW(resFileName))) return HRESULT_FROM_WIN32(GetLastError());
  HRESULT hr;
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(nID), szType);
  if (!resource) {
    hr = HRESULT_FROM_WIN32(GetLastError());
    // m_error is set here, since the error was not reached through Run.
    m_error = L"no resource " + std::to_wstring(nID) + L" of type " + szType;
  } else {
    // The script text is converted to a wide string and Run is called on it, so a resource script
    // follows the same parse-then-apply rules and error handling as a string script.
    hr = Run(
        ScriptText(LockResource(LoadResource(module, resource)), SizeofResource(module, resource)).c_str(),
        doRegister);
  }
  if (loaded) FreeLibrary(module);
  return hr;
}

HRESULT CRegObject::ResourceRegister(LPCOLESTR resFileName, UINT nID, LPCOLESTR szType) {
  return RunResource(resFileName, nID, szType, true);
}
HRESULT CRegObject::ResourceUnregister(LPCOLESTR resFileName, UINT nID, LPCOLESTR szType) {
  return RunResource(resFileName, nID, szType, false);
}
HRESULT CRegObject::StringRegister(LPCOLESTR data) { return Run(data, true); }
HRESULT CRegObject::StringUnregister(LPCOLESTR data) { return Run(data, false); }

// Always returns S_OK. The setting is process-wide, not per registrar object.
HRESULT AtlSetPerUserRegistration(bool bEnable) {
  g_perUser.store(bEnable);
  return S_OK;
}

HRESULT AtlGetPerUserRegistration(bool* pbEnabled) {
  if (!pbEnabled) return E_POINTER;
  *pbEnabled = g_perUser.load();
  return S_OK;
}
