// Modules over dlopen: the name search, handles as image bases, the
// system libraries built into the platform, and library entry points.
//
// Divisions: system libraries; loaded modules.
#include "platform/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>

#include "platform/codec.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/root.h"
#include "platform/services.h"
#include "platform/sysinfo.h"
#include "platform/user.h"
#include "platform/version.h"

namespace fvp {
namespace {

// ---- System libraries -----------------------------------------------------
// They have no file: their handles are small numbers that no mapping can
// have, the same in every deliverable, and their exports are ours.

struct Export {
  // One name-to-function pair of a built-in library; GetProcAddress matches the name
  // case-sensitively with strcmp.
  const char* name;
  FARPROC proc;
};

// Erases the signature so tables can hold functions of different types; a caller must cast back to
// the real type before calling.
template <typename F>
FARPROC Proc(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

const Export kVersionExports[] = {
    {"GetFileVersionInfoSizeW", Proc(&::GetFileVersionInfoSizeW)},
    {"GetFileVersionInfoW", Proc(&::GetFileVersionInfoW)},
    {"VerQueryValueW", Proc(&::VerQueryValueW)},
};
const Export kKernelExports[] = {
    {"GetSystemWow64DirectoryW", Proc(&::GetSystemWow64DirectoryW)},
};
const Export kAdvapiExports[] = {
    {"RegisterServiceCtrlHandlerExW", Proc(&::RegisterServiceCtrlHandlerExW)},
};
const Export kUserExports[] = {
    {"MessageBoxW", Proc(&::MessageBoxW)},
    {"RegisterDeviceNotificationW", Proc(&::RegisterDeviceNotificationW)},
    {"UnregisterDeviceNotification", Proc(&::UnregisterDeviceNotification)},
};

struct SystemLibrary {
  const wchar_t* name;  // without ".dll", lower case
  const Export* exports;
  std::size_t count;
};
// A library's position here is its handle (see SystemHandle), so reordering entries changes the
// handles that callers may already hold.
const SystemLibrary kSystemLibraries[] = {
    {L"version", kVersionExports, std::size(kVersionExports)},
    {L"kernel32", kKernelExports, std::size(kKernelExports)},
    {L"advapi32", kAdvapiExports, std::size(kAdvapiExports)},
    {L"user32", kUserExports, std::size(kUserExports)},
};

// Index 0 gives 0x1000 and index 3 gives 0x1030.
HMODULE SystemHandle(std::size_t index) { return reinterpret_cast<HMODULE>(0x1000 + 0x10 * index); }

// Linear scan; any other value, including a real module base, yields nullptr.
const SystemLibrary* SystemLibraryOf(HMODULE h) {
  for (std::size_t i = 0; i < std::size(kSystemLibraries); ++i)
    if (SystemHandle(i) == h) return &kSystemLibraries[i];
  return nullptr;
}

// Compares the tail character by character through towlower. A suffix longer than the string never
// matches.
bool EndsWithNoCase(std::wstring_view s, std::wstring_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::towlower(s[s.size() - suffix.size() + i]) != std::towlower(suffix[i])) return false;
  return true;
}

// With equal lengths the suffix test covers the whole string.
bool EqualNoCase(std::wstring_view a, std::wstring_view b) { return a.size() == b.size() && EndsWithNoCase(a, b); }

// A plain name ("Version.dll", "VERSION") of a system library.
HMODULE SystemLibraryByName(std::wstring_view name) {
  // A name with any separator is a file path, never a built-in library.
  if (name.find_first_of(L"\\/") != std::wstring_view::npos) return nullptr;
  // "Version.dll" becomes "Version", which then matches "version".
  if (EndsWithNoCase(name, L".dll")) name.remove_suffix(4);
  for (std::size_t i = 0; i < std::size(kSystemLibraries); ++i)
    if (EqualNoCase(name, kSystemLibraries[i].name)) return SystemHandle(i);
  return nullptr;
}

// ---- Loaded modules -------------------------------------------------------

struct ModuleEntry {
  // The address where the segment at file offset 0, the ELF header, is mapped; this is what
  // HMODULE values hold.
  const void* base = nullptr;
  std::string path;  // as the dynamic loader knows it; empty for the program
  bool isProgram = false;
};

// Visits loaded modules until `fn` returns true; the first is the program.
template <typename Fn>
bool FindLoaded(Fn fn, ModuleEntry* out) {
  struct State {
    Fn* fn;
    ModuleEntry* out;
    bool first = true;
    bool found = false;
  } state{&fn, out};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) -> int {
        auto* s = static_cast<State*>(arg);
        ModuleEntry e;
        // The first object reported is taken as the program, so its entry has no path.
        e.isProgram = s->first;
        s->first = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          // Only a PT_LOAD segment that starts at file offset 0 maps the header, which gives the
          // base.
          if (ph.p_type == PT_LOAD && ph.p_offset == 0)
            e.base = reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr);
        }
        if (!e.isProgram && info->dlpi_name) e.path = info->dlpi_name;
        // Objects without such a segment are passed over; returning 1 stops dl_iterate_phdr after
        // the match.
        if (!e.base || !(*s->fn)(e)) return 0;
        *s->out = std::move(e);
        s->found = true;
        return 1;
      },
      &state);
  return state.found;
}

bool ModuleByBase(const void* base, ModuleEntry* out) {
  return FindLoaded([base](const ModuleEntry& e) { return e.base == base; }, out);
}

std::string ProgramPath() {
  char buf[4096];
  // readlink does not terminate the text, so the length is used and one byte is kept spare. The
  // result is empty on failure.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// "/opt/x/prog" gives "/opt/x", "/prog" gives "/", and "prog" gives ".".
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A relative path is joined to the working folder; it comes back unchanged if getcwd fails.
std::string Absolute(std::string path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// The link map's dynamic section lies inside the object, so dladdr on it reports that object's
// base. The result is nullptr when either lookup fails.
const void* BaseOfHandle(void* dl) {
  link_map* map = nullptr;
  if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  Dl_info info{};
  if (!::dladdr(map->l_ld, &info)) return nullptr;
  return info.dli_fbase;
}

// A dlopen handle of a loaded module without counting a load; the caller
// closes it. nullptr when `base` is no loaded module.
void* PeekHandle(const void* base, bool* isProgram) {
  ModuleEntry e;
  if (!ModuleByBase(base, &e)) return nullptr;
  *isProgram = e.isProgram;
  // RTLD_NOLOAD returns a handle only for an object already loaded, but it still adds a reference,
  // hence the caller's dlclose. A null name asks for the program itself.
  return ::dlopen(e.isProgram ? nullptr : e.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

void FailNotFound(DWORD code, const char* cause) {
  SetLastLinuxCause(cause, ENOENT);
  SetLastError(code);
}

}  // namespace

// "Foo.DLL" gives "Foo.so", "foo" gives "foo.so", and "foo.bin" stays as it is. For "dir.v2\\foo"
// the dot comes before the last separator, so ".so" is added.
std::wstring MapLibraryName(std::wstring_view name) {
  std::wstring out(name);
  if (EndsWithNoCase(out, L".dll")) {
    out.replace(out.size() - 4, 4, L".so");
    return out;
  }
  auto lastSep = out.find_last_of(L"\\/");
  auto dot = out.rfind(L'.');
  if (dot == std::wstring::npos || (lastSep != std::wstring::npos && dot < lastSep)) out += L".so";
  return out;
}

std::string FindLibraryFile(std::wstring_view name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  std::wstring mapped = MapLibraryName(name);
  // With a separator the name is taken as a path relative to the working folder, and no search is
  // made.
  if (mapped.find_first_of(L"\\/") != std::wstring::npos) {
    std::string path = Absolute(NativePath(mapped));
    if (IsRegularFile(path)) return path;
    FailNotFound(ERROR_MOD_NOT_FOUND, "LoadLibraryW: no such file");
    return {};
  }
  std::string file = NativePath(mapped);
  std::string searchPath = EnvGet("Path").value_or("");
  std::size_t start = 0;
  // Entries are separated by ';'. Using "<=" lets the last entry, after the final ';', be tried
  // too.
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(';', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string folder = searchPath.substr(start, end - start);
    start = end + 1;
    // Surrounding quotes are stripped; empty entries such as the gap in "a;;b" are skipped.
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
    if (folder.empty()) continue;
    std::string candidate = NativePath(WideFromUtf8(folder));
    if (candidate.back() != '/') candidate += '/';
    candidate = Absolute(candidate + file);
    if (IsRegularFile(candidate)) return candidate;
  }
  // The program's own folder is tried only after every Path entry fails.
  std::string beside = FolderOf(ProgramPath()) + "/" + file;
  if (IsRegularFile(beside)) return beside;
  FailNotFound(ERROR_MOD_NOT_FOUND, "LoadLibraryW: not in Path nor beside the program");
  return {};
}

// dladdr reports the base of the object that contains the address; nullptr if no loaded object
// does.
HMODULE ThisModule(const void* addressInModule) {
  Dl_info info{};
  if (!::dladdr(addressInModule, &info)) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

namespace {
// Entry points of loaded modules, by module; `attached` once attach has
// answered TRUE.
struct EntryPoint {
  DllEntry entry;
  void (*armDetach)();
  // Set only after the attach call returns TRUE; it decides whether detach runs.
  bool attached;
};
// Recursive because an entry point may itself call LoadLibraryW on the same thread, which
// re-enters AttachOnce.
std::recursive_mutex g_entryLock;  // as the loader lock: one attach or detach at a time
std::map<const void*, EntryPoint> g_entries;

// Runs the attach of `base` once, after its statics are made; FALSE when
// it refused. A refused module is forgotten: LoadLibraryW unloads it.
BOOL AttachOnce(const void* base) {
  std::lock_guard<std::recursive_mutex> guard(g_entryLock);
  auto found = g_entries.find(base);
  // A module with no registered entry, or one already attached, counts as a successful attach.
  if (found == g_entries.end() || found->second.attached) return TRUE;
  const BOOL attached =
      found->second.entry(static_cast<HMODULE>(const_cast<void*>(base)), DLL_PROCESS_ATTACH, nullptr);
  // Looked up again because the entry point ran under the lock and may have registered or detached
  // modules, changing the map.
  found = g_entries.find(base);
  if (found == g_entries.end()) return attached;
  if (!attached) {
    g_entries.erase(found);
    return FALSE;
  }
  found->second.attached = true;
  // The detach hook is armed only after a successful attach, so a refused module never gets
  // DLL_PROCESS_DETACH.
  found->second.armDetach();
  return TRUE;
}
}  // namespace

void RegisterDllEntry(DllEntry entry, void (*armDetach)(), const void* addressInModule) {
  std::lock_guard<std::recursive_mutex> guard(g_entryLock);
  // Registering again for the same base replaces the earlier entry and clears its attached flag.
  g_entries[ThisModule(addressInModule)] = {entry, armDetach, false};
}

void RunDllDetach(const void* addressInModule) {
  const void* base = ThisModule(addressInModule);
  std::lock_guard<std::recursive_mutex> guard(g_entryLock);
  auto found = g_entries.find(base);
  if (found == g_entries.end()) return;
  // Copied and erased before the call, so a nested or repeated RunDllDetach for this module finds
  // nothing. Detach runs only if attach had answered TRUE.
  const EntryPoint point = found->second;
  g_entries.erase(found);
  if (point.attached) point.entry(static_cast<HMODULE>(const_cast<void*>(base)), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace fvp

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Built-in libraries are answered before any file search or dlopen.
  if (HMODULE system = fvp::SystemLibraryByName(lpLibFileName)) return system;
  std::string path = fvp::FindLibraryFile(lpLibFileName);
  if (path.empty()) return nullptr;
  void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    const char* why = ::dlerror();
    fvp::SetLastLinuxCause(why ? why : "dlopen", ENOEXEC);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const void* base = fvp::BaseOfHandle(dl);
  // A refused attach drops this load's reference with dlclose.
  if (!fvp::AttachOnce(base)) {
    ::dlclose(dl);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  // The caller gets the base, not the dlopen handle. This load's reference stays open until
  // FreeLibrary's second dlclose releases it.
  return static_cast<HMODULE>(const_cast<void*>(base));
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  HMODULE module = nullptr;
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    // With FROM_ADDRESS, the name argument is an address inside the wanted module.
    module = fvp::ThisModule(reinterpret_cast<const void*>(lpModuleName));
    if (!module) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
  } else if (!(module = GetModuleHandleW(lpModuleName))) {
    return FALSE;
  }
  // A reference is taken unless UNCHANGED_REFCOUNT is given without PIN; with both flags the
  // module is pinned. Built-in libraries have no count to change.
  if (!fvp::SystemLibraryOf(module) &&
      (dwFlags & (GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) !=
          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) {
    fvp::ModuleEntry e;
    if (!fvp::ModuleByBase(module, &e)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    // The program is never counted or pinned.
    if (!e.isProgram) {
      // A pin marks the module never to be unloaded; a counted load stays
      // open until FreeLibrary closes it.
      const bool pin = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
      void* dl = ::dlopen(e.path.c_str(), RTLD_NOW | RTLD_NOLOAD | (pin ? RTLD_NODELETE : 0));
      if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
      }
      // RTLD_NODELETE keeps the object mapped forever, so the extra reference is dropped at once
      // and the count is left unchanged.
      if (pin) ::dlclose(dl);
    }
  }
  *phModule = module;
  return TRUE;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  // Built-in libraries are never unloaded, so freeing one always succeeds.
  if (fvp::SystemLibraryOf(hLibModule)) return TRUE;
  bool isProgram = false;
  void* dl = hLibModule ? fvp::PeekHandle(hLibModule, &isProgram) : nullptr;
  if (!dl) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ::dlclose(dl);  // the peek
  if (!isProgram) ::dlclose(dl);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  // A pointer whose upper bits above 16 are all zero is an ordinal, not a name.
  if (!lpProcName || (reinterpret_cast<UINT_PTR>(lpProcName) >> 16) == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);  // exports by ordinal are not kept
    return nullptr;
  }
  if (const fvp::SystemLibrary* lib = fvp::SystemLibraryOf(hModule)) {
    for (std::size_t i = 0; i < lib->count; ++i)
      if (std::strcmp(lib->exports[i].name, lpProcName) == 0) return lib->exports[i].proc;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // A null module means the program.
  const void* base = hModule ? static_cast<const void*>(hModule) : static_cast<const void*>(GetModuleHandleW(nullptr));
  bool isProgram = false;
  void* dl = fvp::PeekHandle(base, &isProgram);
  if (!dl) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* sym = ::dlsym(dl, lpProcName);
  ::dlclose(dl);
  // Only the module's own exports, as on Windows.
  if (!sym || fvp::ThisModule(sym) != base) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  fvp::ModuleEntry e;
  if (!lpModuleName) {
    // A null name asks for the program's base.
    fvp::FindLoaded([](const fvp::ModuleEntry& m) { return m.isProgram; }, &e);
    return static_cast<HMODULE>(const_cast<void*>(e.base));
  }
  if (HMODULE system = fvp::SystemLibraryByName(lpModuleName)) return system;
  std::wstring wanted = fvp::MapLibraryName(lpModuleName);
  // Only file names are compared, so "C:\\x\\Foo.dll" becomes "Foo.so" and matches any loaded
  // ".../foo.so" regardless of case.
  if (auto sep = wanted.find_last_of(L"\\/"); sep != std::wstring::npos) wanted.erase(0, sep + 1);
  bool found = fvp::FindLoaded(
      [&](const fvp::ModuleEntry& m) {
        std::string path = m.isProgram ? fvp::ProgramPath() : m.path;
        // When the path has no slash, rfind gives npos and npos+1 wraps to 0, so the whole path is
        // used.
        std::wstring file = fvp::WideFromUtf8(path.substr(path.rfind('/') + 1));
        return fvp::EqualNoCase(file, wanted);
      },
      &e);
  if (!found) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(const_cast<void*>(e.base));
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::wstring name;
  if (const fvp::SystemLibrary* lib = fvp::SystemLibraryOf(hModule)) {
    // Built-in libraries report a name under RootPath's System32 folder; the name is built, and no
    // file is consulted.
    name = fvp::WidePath(fvp::RootPath("Windows/System32/", true)) + lib->name + L".dll";
  } else {
    fvp::ModuleEntry e;
    bool found = hModule ? fvp::ModuleByBase(hModule, &e)
                         : fvp::FindLoaded([](const fvp::ModuleEntry& m) { return m.isProgram; }, &e);
    if (!found) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    name = fvp::WidePath(e.isProgram ? fvp::ProgramPath() : fvp::Absolute(e.path));
  }
  // The buffer is checked only after the module is found, so a not-found error takes precedence.
  if (nSize == 0 || !lpFilename) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Truncated copy: with nSize 5 and the name "abcdefg", "abcd" plus a NUL is written and 5 is
  // returned with ERROR_INSUFFICIENT_BUFFER.
  if (name.size() >= nSize) {
    std::memcpy(lpFilename, name.data(), (nSize - 1) * sizeof(wchar_t));
    lpFilename[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  // On success the length excludes the terminating NUL.
  return static_cast<DWORD>(name.size());
}

// Entry points here are called only for process attach and detach, so there are no thread calls to
// turn off.
BOOL DisableThreadLibraryCalls(HMODULE hLibModule) { return TRUE; }
