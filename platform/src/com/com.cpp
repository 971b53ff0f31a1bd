// COM's in-process half: apartments, the process's class table, in-process
// servers and their library table. Local servers are reached through the
// seam to the out-of-process half (com_internal.h).
//
// Divisions: the class table; in-process servers; apartments; activation;
// registration; unloading; security.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <optional>
#include <vector>

#include "com/com_internal.h"
#include "com/inproc.h"
#include "platform/loader.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sysinfo.h"

namespace {

enum class Apartment { kNone, kSingle, kMulti };

struct Registration {
  DWORD cookie;
  CLSID clsid;
  IClassFactory* factory;  // one reference held
  DWORD contexts;          // where in-process lookups may find it
  bool published;          // handed to the out-of-process half
  Apartment apartment;
  DWORD threadId;
};

struct Library {
  HMODULE module;  // one load held
  LPFNGETCLASSOBJECT getClassObject;
  LPFNCANUNLOADNOW canUnloadNow;  // null: the library stays
  int busy = 0;                   // DllGetClassObject calls under way
  bool unloading = false;         // DllCanUnloadNow is being asked
};

struct State {
  std::mutex mutex;
  std::condition_variable libraryChanged;
  int apartments = 0;  // threads with an apartment
  int mtaThreads = 0;  // of them, in the multi-threaded apartment
  DWORD lastCookie = 0;
  std::vector<Registration> registrations;
  std::vector<Library> libraries;
  std::map<CLSID, std::wstring> threadingModels;
};

// Never destroyed: threads may leave their apartments during exit.
State& S() {
  static State* state = new State;
  return *state;
}

void EndApartment(Apartment apartment, bool lastAsksLibraries);

struct ThreadApartment {
  Apartment apartment = Apartment::kNone;
  ULONG inits = 0;
  // A thread that ends inside its apartment leaves it, so nothing it
  // registered outlives it.
  ~ThreadApartment() {
    if (inits) EndApartment(apartment, false);
  }
};
thread_local ThreadApartment t_apartment;

bool InApartment() { return t_apartment.inits > 0; }

void Revoke(const std::vector<Registration>& gone) {
  for (const Registration& r : gone) {
    if (r.published) fvp::com::WithdrawClassObject(r.cookie);
    r.factory->Release();
  }
}

void EndApartment(Apartment apartment, bool lastAsksLibraries) {
  State& s = S();
  std::vector<Registration> gone;
  bool last = false;
  {
    std::lock_guard lock(s.mutex);
    const DWORD me = GetCurrentThreadId();
    bool mtaEnds = false;
    if (apartment == Apartment::kMulti) mtaEnds = --s.mtaThreads == 0;
    auto ends = [&](const Registration& r) {
      return r.apartment == Apartment::kSingle ? apartment == Apartment::kSingle && r.threadId == me
                                               : mtaEnds;
    };
    for (const Registration& r : s.registrations)
      if (ends(r)) gone.push_back(r);
    std::erase_if(s.registrations, ends);
    last = --s.apartments == 0;
  }
  Revoke(gone);
  if (last && lastAsksLibraries) CoFreeUnusedLibraries();
}

// ---- The class table --------------------------------------------------------

IClassFactory* RegisteredFactory(REFCLSID rclsid, DWORD context) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  for (const Registration& r : s.registrations) {
    if (r.clsid == rclsid && (r.contexts & context)) {
      r.factory->AddRef();
      return r.factory;
    }
  }
  return nullptr;
}

// ---- In-process servers -----------------------------------------------------

LSTATUS ReadClassString(const std::wstring& subKey, LPCWSTR valueName, std::wstring& out) {
  DWORD bytes = 0;
  const DWORD flags = RRF_RT_REG_SZ;  // REG_EXPAND_SZ too, expanded
  for (;;) {
    LSTATUS rc = RegGetValueW(HKEY_CLASSES_ROOT, subKey.c_str(), valueName, flags, nullptr, nullptr, &bytes);
    if (rc != ERROR_SUCCESS) return rc;
    std::wstring text(bytes / 2 + 1, L'\0');
    DWORD got = bytes;
    rc = RegGetValueW(HKEY_CLASSES_ROOT, subKey.c_str(), valueName, flags, nullptr, text.data(), &got);
    if (rc == ERROR_MORE_DATA) {  // changed in between
      bytes = got;
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    text.resize(wcsnlen(text.c_str(), text.size()));
    out = std::move(text);
    return ERROR_SUCCESS;
  }
}

// The library's entry in the table, loaded (or its load counted again) for
// this request and marked busy; waits while the library is being asked
// whether it may go.
HRESULT EnterLibrary(const std::wstring& file, Library& entry) {
  HMODULE module = LoadLibraryW(file.c_str());
  if (!module) return HRESULT_FROM_WIN32(GetLastError());
  State& s = S();
  std::unique_lock lock(s.mutex);
  auto find = [&] {
    return std::find_if(s.libraries.begin(), s.libraries.end(),
                        [&](const Library& l) { return l.module == module; });
  };
  auto it = find();
  while (it != s.libraries.end() && it->unloading) {
    s.libraryChanged.wait(lock);
    it = find();
  }
  if (it != s.libraries.end()) {
    ++it->busy;
    entry = *it;
    lock.unlock();
    FreeLibrary(module);  // the table holds its own load
    return S_OK;
  }
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
  if (!get) {
    lock.unlock();
    FreeLibrary(module);
    return CO_E_ERRORINDLL;
  }
  Library added{module, get, reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"))};
  added.busy = 1;
  s.libraries.push_back(added);
  entry = added;
  return S_OK;
}

void LeaveLibrary(HMODULE module) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  for (Library& l : s.libraries)
    if (l.module == module) --l.busy;
  s.libraryChanged.notify_all();
}

HRESULT InprocClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  const std::wstring key = L"CLSID\\" + fvp::GuidToString(rclsid) + L"\\InprocServer32";
  std::wstring file;
  LSTATUS rc = ReadClassString(key, nullptr, file);
  if (rc == ERROR_FILE_NOT_FOUND || (rc == ERROR_SUCCESS && file.empty())) return REGDB_E_CLASSNOTREG;
  if (rc != ERROR_SUCCESS) return REGDB_E_READREGDB;
  std::wstring model;
  if (ReadClassString(key, L"ThreadingModel", model) != ERROR_SUCCESS) model.clear();

  Library library{};
  HRESULT hr = EnterLibrary(file, library);
  if (FAILED(hr)) return hr;
  hr = library.getClassObject(rclsid, riid, ppv);
  if (FAILED(hr)) {
    *ppv = nullptr;
  } else if (!*ppv) {
    hr = CO_E_ERRORINDLL;  // success without an object is no success
  }
  {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.threadingModels[rclsid] = model;
  }
  LeaveLibrary(library.module);
  return hr;
}

}  // namespace

namespace fvp::com {

std::wstring InprocThreadingModel(REFCLSID rclsid) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  auto it = s.threadingModels.find(rclsid);
  return it == s.threadingModels.end() ? std::wstring() : it->second;
}

}  // namespace fvp::com

// ---- Apartments -------------------------------------------------------------

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  const Apartment wanted = (dwCoInit & COINIT_APARTMENTTHREADED) ? Apartment::kSingle : Apartment::kMulti;
  ThreadApartment& t = t_apartment;
  if (t.inits) {
    if (t.apartment != wanted) return RPC_E_CHANGED_MODE;
    ++t.inits;
    return S_FALSE;
  }
  {
    State& s = S();
    std::lock_guard lock(s.mutex);
    ++s.apartments;
    if (wanted == Apartment::kMulti) ++s.mtaThreads;
  }
  t.apartment = wanted;
  t.inits = 1;
  return S_OK;
}

void CoUninitialize() {
  ThreadApartment& t = t_apartment;
  if (!t.inits || --t.inits) return;
  EndApartment(std::exchange(t.apartment, Apartment::kNone), true);
}

// ---- Activation ---------------------------------------------------------------

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!InApartment()) return CO_E_NOTINITIALIZED;
  if (IClassFactory* factory = RegisteredFactory(rclsid, dwClsContext)) {
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
  }
  // The first real failure wins over a context that does not know the class.
  HRESULT result = REGDB_E_CLASSNOTREG;
  if (dwClsContext & CLSCTX_INPROC_SERVER) {
    HRESULT hr = InprocClassObject(rclsid, riid, ppv);
    if (hr != REGDB_E_CLASSNOTREG) {
      if (SUCCEEDED(hr) || !(dwClsContext & CLSCTX_LOCAL_SERVER)) return hr;
      result = hr;
    }
  }
  if (dwClsContext & CLSCTX_LOCAL_SERVER) {
    HRESULT hr = fvp::com::GetRemoteClassObject(rclsid, riid, ppv);
    if (SUCCEEDED(hr)) return hr;
    *ppv = nullptr;
    if (result == REGDB_E_CLASSNOTREG) result = hr;
  }
  return result;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Nothing aggregates across a process boundary.
  const bool outerKeepsLocal = pUnkOuter && (dwClsContext & CLSCTX_LOCAL_SERVER);
  if (pUnkOuter) dwClsContext &= ~CLSCTX_LOCAL_SERVER;
  IClassFactory* factory = nullptr;
  HRESULT hr =
      CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return outerKeepsLocal && hr == REGDB_E_CLASSNOTREG ? CLASS_E_NOAGGREGATION : hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

// ---- Registration -------------------------------------------------------------

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
  if (!pUnk || !lpdwRegister) return E_INVALIDARG;
  *lpdwRegister = 0;
  constexpr DWORD kContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
  // Nothing here resumes a suspended registration.
  if (!(dwClsContext & kContexts) || (flags & ~(REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)))
    return E_INVALIDARG;
  if (!InApartment()) return CO_E_NOTINITIALIZED;
  IClassFactory* factory = nullptr;
  HRESULT hr = pUnk->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;

  Registration r{};
  r.clsid = rclsid;
  r.factory = factory;
  r.contexts = dwClsContext & kContexts;
  // A multiple-use local server serves its own process too, unless kept
  // separate.
  if ((dwClsContext & CLSCTX_LOCAL_SERVER) && (flags & REGCLS_MULTIPLEUSE) &&
      !(flags & REGCLS_MULTI_SEPARATE))
    r.contexts |= CLSCTX_INPROC_SERVER;
  r.published = (dwClsContext & CLSCTX_LOCAL_SERVER) != 0;
  r.apartment = t_apartment.apartment;
  r.threadId = GetCurrentThreadId();
  State& s = S();
  {
    std::lock_guard lock(s.mutex);
    do r.cookie = ++s.lastCookie;
    while (r.cookie == 0 || std::any_of(s.registrations.begin(), s.registrations.end(),
                                        [&](const Registration& o) { return o.cookie == r.cookie; }));
    s.registrations.push_back(r);
  }
  if (r.published) {
    hr = fvp::com::PublishClassObject(rclsid, factory, flags, r.cookie);
    if (FAILED(hr)) {
      {
        std::lock_guard lock(s.mutex);
        std::erase_if(s.registrations, [&](const Registration& o) { return o.cookie == r.cookie; });
      }
      factory->Release();
      return hr;
    }
  }
  *lpdwRegister = r.cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  if (!InApartment()) return CO_E_NOTINITIALIZED;
  std::vector<Registration> gone;
  {
    State& s = S();
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                           [&](const Registration& r) { return r.cookie == dwRegister; });
    if (it == s.registrations.end()) return E_INVALIDARG;
    gone.push_back(*it);
    s.registrations.erase(it);
  }
  Revoke(gone);
  return S_OK;
}

// ---- Unloading ------------------------------------------------------------------

void CoFreeUnusedLibraries() {
  State& s = S();
  std::vector<Library> asked;
  {
    std::lock_guard lock(s.mutex);
    for (Library& l : s.libraries) {
      if (l.busy || l.unloading || !l.canUnloadNow) continue;
      l.unloading = true;
      asked.push_back(l);
    }
  }
  for (const Library& l : asked) {
    // While it is asked, requests for its classes wait; one that loaded the
    // file meanwhile holds its own load, so the file stays mapped for it.
    const bool unload = l.canUnloadNow() == S_OK;
    {
      std::lock_guard lock(s.mutex);
      auto it = std::find_if(s.libraries.begin(), s.libraries.end(),
                             [&](const Library& o) { return o.module == l.module && o.unloading; });
      if (unload) {
        s.libraries.erase(it);
      } else {
        it->unloading = false;
      }
      s.libraryChanged.notify_all();
    }
    if (unload) FreeLibrary(l.module);
  }
}

// ---- Security -----------------------------------------------------------------

namespace {
std::mutex g_securityLock;
bool g_securityInitialized = false;
std::vector<BYTE> g_accessDescriptor;  // self-relative; empty: none given
}  // namespace

HRESULT CoInitializeSecurity(PVOID pSecDesc, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD, DWORD, void*,
                             DWORD, void*) {
  std::vector<BYTE> descriptor;
  if (pSecDesc) {
    if (!IsValidSecurityDescriptor(pSecDesc)) return E_INVALIDARG;
    const DWORD size = GetSecurityDescriptorLength(pSecDesc);
    descriptor.resize(size);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    std::memcpy(&control, static_cast<const BYTE*>(pSecDesc) + 2, sizeof control);
    if (control & SE_SELF_RELATIVE) {
      std::memcpy(descriptor.data(), pSecDesc, size);
    } else {
      DWORD length = size;
      if (!MakeSelfRelativeSD(pSecDesc, descriptor.data(), &length)) return E_INVALIDARG;
      descriptor.resize(length);
    }
  }
  std::lock_guard guard(g_securityLock);
  if (g_securityInitialized) return RPC_E_TOO_LATE;
  g_securityInitialized = true;
  g_accessDescriptor = std::move(descriptor);
  return S_OK;
}

namespace fvp::com {

// The class's AppID AccessPermission: nothing when it has none, empty
// when it cannot be read (which grants nothing).
static std::optional<std::vector<BYTE>> AppIdAccessPermission(REFCLSID rclsid) {
  wchar_t appId[64] = {};
  DWORD bytes = sizeof appId / 2;  // registry sizes count 2 bytes per character
  const std::wstring classKey = L"CLSID\\" + GuidToString(rclsid);
  if (RegGetValueW(HKEY_CLASSES_ROOT, classKey.c_str(), L"AppID", RRF_RT_REG_SZ, nullptr, appId, &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  const std::wstring appKey = std::wstring(L"AppID\\") + appId;
  DWORD size = 0;
  const LONG found = RegGetValueW(HKEY_CLASSES_ROOT, appKey.c_str(), L"AccessPermission", RRF_RT_REG_BINARY,
                                  nullptr, nullptr, &size);
  if (found == ERROR_FILE_NOT_FOUND) return std::nullopt;
  std::vector<BYTE> descriptor;
  if (found != ERROR_SUCCESS || size == 0) return descriptor;
  descriptor.resize(size);
  if (RegGetValueW(HKEY_CLASSES_ROOT, appKey.c_str(), L"AccessPermission", RRF_RT_REG_BINARY, nullptr,
                   descriptor.data(), &size) != ERROR_SUCCESS)
    return std::vector<BYTE>();
  descriptor.resize(size);
  return descriptor;
}

static bool Grants(const std::vector<BYTE>& descriptor, unsigned uid) {
  return !descriptor.empty() && AccessGranted(descriptor.data(), static_cast<DWORD>(descriptor.size()),
                                              IdentityOfUser(uid), COM_RIGHTS_EXECUTE);
}

bool MayActivate(REFCLSID rclsid, unsigned uid) {
  std::vector<BYTE> descriptor;
  {
    std::lock_guard guard(g_securityLock);
    descriptor = g_accessDescriptor;
  }
  // The AppID's permission is the machine's word on who may call the class,
  // whatever the server process allows for itself: a service (which gives
  // CoInitializeSecurity its own) serves no one a local server would refuse.
  const std::optional<std::vector<BYTE>> appId = AppIdAccessPermission(rclsid);
  if (appId && !Grants(*appId, uid)) return false;
  return descriptor.empty() || Grants(descriptor, uid);
}

}  // namespace fvp::com
