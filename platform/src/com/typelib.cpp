// Type libraries: the line format, loading from a module's resource or a
// file, and the registry keys of RegisterTypeLib and UnRegisterTypeLib.
//
// Divisions: the library as read; the registry.
#include "platform/typelib.h"

#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "platform/loader.h"
#include "platform/registry.h"
#include "platform/resource.h"

namespace {

// ---- The library as read -----------------------------------------------------

enum class TypeKind { kDual, kOleAutomation, kCustom, kClass };

// One parsed interface or coclass line: its kind, name word and GUID, plus the help text without
// its leading quote mark, which is empty when none was given.
struct TypeEntry {
  TypeKind kind;
  std::wstring name;
  GUID guid;
  std::wstring help;
};

// The parsed library line and every interface and coclass line after it; attr holds the GUID,
// version, LCID and flags from the line, and the native syskind that ParseLibrary fills in.
struct Library {
  std::wstring name;
  TLIBATTR attr{};
  std::wstring help;
  std::vector<TypeEntry> types;  // interfaces and classes, in order
};

// The words of one line; a quoted text is one word (kept with its quote
// mark in front, so "" and a bare word differ). False for an open quote.
bool SplitLine(const std::wstring& line, std::vector<std::wstring>* words) {
  // Spaces, tabs and carriage returns all separate words, so CRLF text splits like LF text; a
  // doubled quote inside quoted text stands for one quote mark.
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == L' ' || line[i] == L'\t' || line[i] == L'\r') {
      ++i;
      continue;
    }
    if (line[i] == L'"') {
      std::wstring text = L"\"";
      for (++i;; ++i) {
        if (i >= line.size()) return false;
        if (line[i] == L'"') {
          if (i + 1 < line.size() && line[i + 1] == L'"') {
            text += L'"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        text += line[i];
      }
      words->push_back(text);
      continue;
    }
    // A bare word ends at the next separator or at a quote, so abc"x" yields the two words abc and
    // "x.
    std::size_t end = line.find_first_of(L" \t\r\"", i);
    if (end == std::wstring::npos) end = line.size();
    words->push_back(line.substr(i, end - i));
    i = end;
  }
  return true;
}

// True only for words SplitLine made from quoted text, since only those start with a quote mark.
bool IsText(const std::wstring& word) { return !word.empty() && word[0] == L'"'; }

// A quoted word is refused even when its content would parse as a GUID.
bool ParseGuid(const std::wstring& word, GUID* guid) {
  return !IsText(word) && CLSIDFromString(word.c_str(), guid) == S_OK;
}

// Only plain digits of the given base pass, so signs, spaces and a 0x prefix all fail; at most ten
// digits are allowed, and the value must not exceed max.
bool ParseNumber(const std::wstring& word, int base, unsigned long max, unsigned long* value) {
  if (word.empty() || IsText(word) || word.size() > 10) return false;
  for (wchar_t c : word)
    if (!(base == 16 ? std::iswxdigit(c) : std::iswdigit(c))) return false;
  *value = std::wcstoul(word.c_str(), nullptr, base);
  return *value <= max;
}

bool ParseVersion(const std::wstring& word, TLIBATTR* attr) {
  const std::size_t dot = word.find(L'.');
  unsigned long major = 0, minor = 0;
  if (dot == std::wstring::npos || !ParseNumber(word.substr(0, dot), 10, 0xFFFF, &major) ||
      !ParseNumber(word.substr(dot + 1), 10, 0xFFFF, &minor))
    return false;
  attr->wMajorVerNum = static_cast<WORD>(major);
  attr->wMinorVerNum = static_cast<WORD>(minor);
  return true;
}

// An optional help text at words[at]; false when something else is there.
bool OptionalHelp(const std::vector<std::wstring>& words, std::size_t at, std::wstring* help) {
  if (at == words.size()) return true;
  // The help text must be the last word; a bare word in its place, or any word after it, makes the
  // line invalid.
  if (at + 1 != words.size() || !IsText(words[at])) return false;
  *help = words[at].substr(1);
  return true;
}

// Reads the text one line at a time. The library line must come first and only once. After it come
// importlib, interface, coclass and implements lines. Blank lines and lines whose first word
// starts with # are skipped. Any other line, or no library line at all, fails the whole parse.
bool ParseLibrary(const std::wstring& text, Library* lib) {
  bool haveLibrary = false;
  bool inClass = false;
  std::size_t start = 0;
  // The `<=` makes the text after the last newline a final line, even when it is empty; empty text
  // is one empty line and so fails for lack of a library line.
  while (start <= text.size()) {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::wstring> w;
    if (!SplitLine(line, &w)) return false;
    if (w.empty() || w[0][0] == L'#') continue;
    // Form: library NAME GUID MAJOR.MINOR LCID ["help"] [flags N], with LCID in hex and N in
    // decimal; for example, LCID 409 becomes 0x409.
    if (w[0] == L"library") {
      if (haveLibrary || w.size() < 5 || IsText(w[1]) || !ParseGuid(w[2], &lib->attr.guid) ||
          !ParseVersion(w[3], &lib->attr))
        return false;
      unsigned long lcid = 0, flags = 0;
      if (!ParseNumber(w[4], 16, 0xFFFFFFFFul, &lcid)) return false;
      std::size_t at = 5;
      std::wstring help;
      if (at < w.size() && IsText(w[at])) help = w[at++].substr(1);
      if (at < w.size()) {
        // Only the two words flags N may follow the help text, and nothing may come after them.
        if (w[at] != L"flags" || at + 2 != w.size() || !ParseNumber(w[at + 1], 10, 0xFFFF, &flags))
          return false;
      }
      lib->name = w[1];
      lib->help = help;
      lib->attr.lcid = static_cast<LCID>(lcid);
      lib->attr.wLibFlags = static_cast<WORD>(flags);
      lib->attr.syskind = FvNativeSysKind();
      haveLibrary = true;
      continue;
    }
    // Every other keyword needs the library line above it.
    if (!haveLibrary) return false;
    if (w[0] == L"importlib") {
      if (w.size() != 2) return false;
      // importlib takes one word and records nothing; it ends any open coclass, so a following
      // implements line is refused.
      inClass = false;
    } else if (w[0] == L"interface") {
      TypeEntry entry;
      if (w.size() < 4 || IsText(w[1]) || !ParseGuid(w[2], &entry.guid)) return false;
      // The fourth word picks the kind; only dual and oleautomation interfaces later get Interface
      // keys from Register.
      if (w[3] == L"dual")
        entry.kind = TypeKind::kDual;
      else if (w[3] == L"oleautomation")
        entry.kind = TypeKind::kOleAutomation;
      else if (w[3] == L"custom")
        entry.kind = TypeKind::kCustom;
      else
        return false;
      if (!OptionalHelp(w, 4, &entry.help)) return false;
      entry.name = w[1];
      lib->types.push_back(entry);
      inClass = false;
    } else if (w[0] == L"coclass") {
      // Form: coclass NAME GUID ["help"]. It opens a class block for the implements lines that
      // follow it.
      TypeEntry entry{TypeKind::kClass, w.size() > 1 ? w[1] : L"", GUID_NULL, L""};
      if (w.size() < 3 || IsText(w[1]) || !ParseGuid(w[2], &entry.guid) || !OptionalHelp(w, 3, &entry.help))
        return false;
      lib->types.push_back(entry);
      inClass = true;
    } else if (w[0] == L"implements") {
      GUID iid;
      // Form: implements NAME GUID [default] [source]. The line is checked but not stored, and is
      // valid only while a coclass is the latest type line.
      if (!inClass || w.size() < 3 || IsText(w[1]) || !ParseGuid(w[2], &iid)) return false;
      for (std::size_t i = 3; i < w.size(); ++i)
        if (w[i] != L"default" && w[i] != L"source") return false;
    } else {
      return false;
    }
  }
  return haveLibrary;
}

// A UTF-16LE byte order mark selects UTF-16 decoding; otherwise the bytes are read as UTF-8, with
// any UTF-8 mark dropped and the text cut at the first null byte.
std::wstring DecodeText(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (size >= 2 && p[0] == 0xFF && p[1] == 0xFE) return fvp::WideFromUtf16Le(p + 2, size - 2, true);
  std::string_view text(reinterpret_cast<const char*>(p), size);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return fvp::WideFromUtf8(text.substr(0, text.find('\0')));
}

// The ITypeLib that LoadTypeLib hands out; it answers only from the Library it owns. The count
// starts at 1 for the creator's reference, and the private destructor leaves Release as the only
// way to destroy it.
class CTypeLib final : public ITypeLib {
 public:
  explicit CTypeLib(Library lib) : m_lib(std::move(lib)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_ITypeLib) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = static_cast<ITypeLib*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return __atomic_add_fetch(&m_refs, 1, __ATOMIC_ACQ_REL); }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = __atomic_sub_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
    if (left == 0) delete this;
    return left;
  }

  UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return static_cast<UINT>(m_lib.types.size()); }
  // Each call returns a fresh heap copy of attr, which the caller gives back through
  // ReleaseTLibAttr.
  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) override {
    if (!ppTLibAttr) return E_INVALIDARG;
    *ppTLibAttr = new (std::nothrow) TLIBATTR(m_lib.attr);
    return *ppTLibAttr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                             DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
    // Index -1 means the library itself, and 0 to count-1 the types in file order; anything else
    // gives TYPE_E_ELEMENTNOTFOUND.
    if (index < -1 || index >= static_cast<INT>(m_lib.types.size())) return TYPE_E_ELEMENTNOTFOUND;
    const std::wstring& name = index < 0 ? m_lib.name : m_lib.types[static_cast<std::size_t>(index)].name;
    const std::wstring& help = index < 0 ? m_lib.help : m_lib.types[static_cast<std::size_t>(index)].help;
    if (pBstrName) *pBstrName = SysAllocString(name.c_str());
    // An empty help text comes back as a null doc string; the help context is always 0 and the
    // help file always null.
    if (pBstrDocString) *pBstrDocString = help.empty() ? nullptr : SysAllocString(help.c_str());
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

  const Library& Lib() const { return m_lib; }

 private:
  ~CTypeLib() = default;
  ULONG m_refs = 1;
  Library m_lib;
};

// The library behind an ITypeLib of ours; null for anyone else's.
const Library* LibraryOf(ITypeLib* lib) {
  auto* own = dynamic_cast<CTypeLib*>(lib);
  return own ? &own->Lib() : nullptr;
}

// ---- The registry ---------------------------------------------------------------

class Key {
 public:
  // Owns one registry handle, filled through Out() and closed when the Key goes out of scope; it
  // converts to HKEY for the registry calls.
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (m_key) RegCloseKey(m_key);
  }
  HKEY* Out() { return &m_key; }
  operator HKEY() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

std::wstring GuidText(REFGUID guid) { return fvp::GuidToString(guid); }

std::wstring VersionText(const TLIBATTR& attr) {
  return std::to_wstring(attr.wMajorVerNum) + L"." + std::to_wstring(attr.wMinorVerNum);
}

// Lower-case hex without leading zeros, the same form ParseLibrary reads: 0x409 gives 409.
std::wstring HexText(LCID lcid) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%x", static_cast<unsigned>(lcid));
  return text;
}

// Any other syskind gives null, which Register and Unregister turn into E_INVALIDARG.
const wchar_t* SysKindText(SYSKIND syskind) {
  switch (syskind) {
    case SYS_WIN16:
      return L"win16";
    case SYS_WIN32:
      return L"win32";
    case SYS_MAC:
      return L"mac";
    case SYS_WIN64:
      return L"win64";
  }
  return nullptr;
}

// Writes a REG_SZ value; a null name sets the key's default value.
LSTATUS SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * 2));
}

// Creates `path` below `base` and sets its default value.
LSTATUS CreateWithText(HKEY base, const std::wstring& path, const std::wstring& value) {
  Key key;
  LSTATUS rc =
      RegCreateKeyExW(base, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
  if (rc == ERROR_SUCCESS) rc = SetText(key, nullptr, value);
  return rc;
}

// False when the key or value is missing or the value isn't REG_SZ. The first query only reports
// the size. The buffer gets one zeroed character beyond that size, and the copy stops at the first
// null.
bool ReadValueText(HKEY base, const std::wstring& path, const wchar_t* name, std::wstring* value) {
  Key key;
  if (RegOpenKeyExW(base, path.c_str(), 0, KEY_QUERY_VALUE, key.Out()) != ERROR_SUCCESS) return false;
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  std::wstring buffer((bytes + 1) / 2 + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) !=
      ERROR_SUCCESS)
    return false;
  *value = buffer.c_str();
  return true;
}

bool ReadText(HKEY base, const std::wstring& path, std::wstring* value) {
  return ReadValueText(base, path, nullptr, value);
}

// A key that can't be opened counts as having no subkeys, so the deletion checks treat it as
// empty.
DWORD SubkeyCount(HKEY base, const std::wstring& path) {
  Key key;
  DWORD count = 0;
  if (RegOpenKeyExW(base, path.c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS) return 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr);
  return count;
}

HRESULT FromStatus(LSTATUS rc) {
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

// The classes key registrations go to: HKEY_CLASSES_ROOT, or the user's
// classes (made when `create`).
HRESULT OpenClasses(bool forUser, bool create, Key* user, HKEY* classes) {
  if (!forUser) {
    *classes = HKEY_CLASSES_ROOT;
    return S_OK;
  }
  // For a user, the handle is owned by `user`, so `classes` is valid only while `user` lives; a
  // failed create or open gives TYPE_E_REGISTRYACCESS.
  const LSTATUS rc =
      create ? RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, user->Out(), nullptr)
             : RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, KEY_ALL_ACCESS, user->Out());
  *classes = *user;
  return rc == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Writes TypeLib\LIBID\MAJ.MIN with the help text, or the name, as its default. Under it go FLAGS
// in decimal, HELPDIR, and LCID\SYSKIND holding the full path. Then each dual or oleautomation
// interface gets an Interface key. Writing stops at the first failing key and returns that status
// as an HRESULT.
HRESULT Register(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir, bool forUser) {
  if (!ptlib || !szFullPath) return E_INVALIDARG;
  const Library* lib = LibraryOf(ptlib);
  // Only libraries loaded by this LoadTypeLib can be registered; any other ITypeLib gets
  // E_INVALIDARG.
  if (!lib) return E_INVALIDARG;
  const wchar_t* sys = SysKindText(lib->attr.syskind);
  if (!sys) return E_INVALIDARG;
  Key user;
  HKEY classes = nullptr;
  if (HRESULT hr = OpenClasses(forUser, true, &user, &classes); FAILED(hr)) return hr;

  const std::wstring libId = GuidText(lib->attr.guid);
  const std::wstring version = L"TypeLib\\" + libId + L"\\" + VersionText(lib->attr);
  std::wstring helpDir = szHelpDir ? szHelpDir : L"";
  // Without a help directory, the folder of the full path is used: C:\libs\a.tlb gives C:\libs,
  // and a bare a.tlb gives an empty text.
  if (!szHelpDir) {
    const std::wstring path = szFullPath;
    const std::size_t sep = path.find_last_of(L"\\/");
    helpDir = sep == std::wstring::npos ? L"" : path.substr(0, sep);
  }
  LSTATUS rc = CreateWithText(classes, version, lib->help.empty() ? lib->name : lib->help);
  if (rc == ERROR_SUCCESS)
    rc = CreateWithText(classes, version + L"\\FLAGS", std::to_wstring(lib->attr.wLibFlags));
  if (rc == ERROR_SUCCESS) rc = CreateWithText(classes, version + L"\\HELPDIR", helpDir);
  if (rc == ERROR_SUCCESS)
    rc = CreateWithText(classes, version + L"\\" + HexText(lib->attr.lcid) + L"\\" + sys, szFullPath);
  if (rc != ERROR_SUCCESS) return FromStatus(rc);

  // Interfaces the library defines for automation marshaling.
  static const std::wstring kAutomationProxy = L"{00020424-0000-0000-C000-000000000046}";
  for (const TypeEntry& type : lib->types) {
    // Custom interfaces and coclasses get no Interface key.
    if (type.kind != TypeKind::kDual && type.kind != TypeKind::kOleAutomation) continue;
    const std::wstring key = L"Interface\\" + GuidText(type.guid);
    rc = CreateWithText(classes, key, type.name);
    if (rc == ERROR_SUCCESS) rc = CreateWithText(classes, key + L"\\ProxyStubClsid", kAutomationProxy);
    if (rc == ERROR_SUCCESS) rc = CreateWithText(classes, key + L"\\ProxyStubClsid32", kAutomationProxy);
    // The TypeLib default value and its Version value let Unregister tell whether the interface
    // still belongs to this library and version.
    if (rc == ERROR_SUCCESS) rc = CreateWithText(classes, key + L"\\TypeLib", libId);
    if (rc == ERROR_SUCCESS) {
      Key typeLibKey;
      rc = RegOpenKeyExW(classes, (key + L"\\TypeLib").c_str(), 0, KEY_SET_VALUE, typeLibKey.Out());
      if (rc == ERROR_SUCCESS) rc = SetText(typeLibKey, L"Version", VersionText(lib->attr));
    }
    if (rc != ERROR_SUCCESS) return FromStatus(rc);
  }
  return S_OK;
}

// Reads the registered path under LCID\SYSKIND and loads that library to learn which interfaces it
// registered. It then deletes keys from the bottom up, removing each parent only once nothing else
// is left in it.
HRESULT Unregister(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind, bool forUser) {
  const wchar_t* sys = SysKindText(syskind);
  if (!sys) return E_INVALIDARG;
  Key user;
  HKEY classes = nullptr;
  if (FAILED(OpenClasses(forUser, false, &user, &classes))) return TYPE_E_REGISTRYACCESS;
  const std::wstring libKey = L"TypeLib\\" + GuidText(libID);
  const std::wstring version =
      libKey + L"\\" + std::to_wstring(wVerMajor) + L"." + std::to_wstring(wVerMinor);
  const std::wstring locale = version + L"\\" + HexText(lcid);
  std::wstring path;
  // Without that path nothing is deleted, and the result is TYPE_E_REGISTRYACCESS.
  if (!ReadText(classes, locale + L"\\" + sys, &path)) return TYPE_E_REGISTRYACCESS;

  // The interfaces it registered, as far as the library still loads.
  ITypeLib* loaded = nullptr;
  if (SUCCEEDED(LoadTypeLib(path.c_str(), &loaded))) {
    // LoadTypeLib only ever returns CTypeLib objects, so LibraryOf gives a library here.
    for (const TypeEntry& type : LibraryOf(loaded)->types) {
      if (type.kind != TypeKind::kDual && type.kind != TypeKind::kOleAutomation) continue;
      const std::wstring key = L"Interface\\" + GuidText(type.guid);
      std::wstring owner, ownerVersion;
      // An interface key is removed only while it still names this library and this exact version,
      // so one re-registered by another library or version stays; the version text is built the
      // same way VersionText writes it.
      if (ReadText(classes, key + L"\\TypeLib", &owner) && owner == GuidText(libID) &&
          ReadValueText(classes, key + L"\\TypeLib", L"Version", &ownerVersion) &&
          ownerVersion == std::to_wstring(wVerMajor) + L"." + std::to_wstring(wVerMinor))
        RegDeleteTreeW(classes, key.c_str());
    }
    loaded->Release();
  }
  LSTATUS rc = RegDeleteTreeW(classes, (locale + L"\\" + sys).c_str());
  // The locale key is removed only once no other syskind is left under it.
  if (rc == ERROR_SUCCESS && SubkeyCount(classes, locale) == 0) rc = RegDeleteTreeW(classes, locale.c_str());
  // FLAGS and HELPDIR go with the last locale.
  if (rc == ERROR_SUCCESS && SubkeyCount(classes, version) <= 2) {
    // At most two subkeys is only a first filter. The enumeration then keeps the version key if
    // any subkey is other than FLAGS or HELPDIR, for example a remaining 409 locale.
    Key key;
    bool onlyOwn = true;
    if (RegOpenKeyExW(classes, version.c_str(), 0, KEY_READ, key.Out()) == ERROR_SUCCESS) {
      wchar_t name[256];
      for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::wstring sub = name;
        if (sub != L"FLAGS" && sub != L"HELPDIR") onlyOwn = false;
      }
    }
    if (onlyOwn) rc = RegDeleteTreeW(classes, version.c_str());
  }
  // The library's GUID key is removed once no version is left under it.
  if (rc == ERROR_SUCCESS && SubkeyCount(classes, libKey) == 0) rc = RegDeleteTreeW(classes, libKey.c_str());
  return FromStatus(rc);
}

// "path\N": the resource number N of the module at path.
void SplitResourceNumber(const std::wstring& file, std::wstring* path, UINT* id) {
  *path = file;
  *id = 1;
  const std::size_t sep = file.find_last_of(L"\\/");
  // With a trailing separator, or no separator at all, the whole text stays the path and the
  // resource stays 1.
  if (sep == std::wstring::npos || sep + 1 == file.size()) return;
  unsigned long number = 0;
  // The last part must be decimal digits no greater than 0xFFFF: lib.so\2 gives lib.so and 2,
  // while lib.so\x keeps the whole text.
  if (!ParseNumber(file.substr(sep + 1), 10, 0xFFFF, &number)) return;
  *path = file.substr(0, sep);
  *id = static_cast<UINT>(number);
}

// Reads the whole file in binary. Missing paths, directories and other non-regular files give
// false without throwing, through the error_code overload.
bool ReadFileBytes(const std::wstring& path, std::vector<char>* bytes) {
  const std::string native = fvp::NativePath(path);
  std::error_code error;
  if (!std::filesystem::is_regular_file(native, error)) return false;
  std::ifstream in(native, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

// Reads the file, and if it begins with the ELF magic, loads it as a module and decodes its
// TYPELIB resource; otherwise the whole file is decoded as text. The parsed Library goes into a
// new CTypeLib, whose one starting reference goes to the caller.
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  if (!szFile || !*szFile) return E_INVALIDARG;
  std::wstring path;
  UINT id = 1;
  SplitResourceNumber(szFile, &path, &id);
  std::vector<char> bytes;
  // If the part before a trailing number isn't a readable file, the full name is retried as a file
  // with resource 1, so a file whose last part is digits still loads.
  if (!ReadFileBytes(path, &bytes)) {
    path = szFile;
    id = 1;
    if (!ReadFileBytes(path, &bytes)) return TYPE_E_CANTLOADLIBRARY;
  }

  std::wstring text;
  if (bytes.size() >= 4 && bytes[0] == '\x7f' && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F') {
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return TYPE_E_CANTLOADLIBRARY;
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), L"TYPELIB");
    if (resource)
      text = DecodeText(LockResource(LoadResource(module, resource)), SizeofResource(module, resource));
    FreeLibrary(module);
    if (!resource) return TYPE_E_CANTLOADLIBRARY;
  } else {
    text = DecodeText(bytes.data(), bytes.size());
  }
  Library lib;
  // Text that fails ParseLibrary gives TYPE_E_INVALIDSTATE rather than a load error.
  if (!ParseLibrary(text, &lib)) return TYPE_E_INVALIDSTATE;
  *pptlib = new (std::nothrow) CTypeLib(std::move(lib));
  return *pptlib ? S_OK : E_OUTOFMEMORY;
}

// Machine-wide registration under HKEY_CLASSES_ROOT.
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  return Register(ptlib, szFullPath, szHelpDir, false);
}

// The same keys under the current user's Software\Classes, which is created if missing.
HRESULT RegisterTypeLibForUser(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  return Register(ptlib, szFullPath, szHelpDir, true);
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  return Unregister(libID, wVerMajor, wVerMinor, lcid, syskind, false);
}

// Removes keys from the user's Software\Classes, which must already exist.
HRESULT UnRegisterTypeLibForUser(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  return Unregister(libID, wVerMajor, wVerMinor, lcid, syskind, true);
}
