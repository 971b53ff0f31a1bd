// The class library's modules: thread models and critical sections, the
// object map, and the module classes of in-process servers, programs and
// services, with their lock counts, registration and idle shutdown.
// Header-only: every deliverable has its own module object, object map and
// _pAtlModule (hidden symbols keep them apart).
//
// Contract:
// - Each server defines one module object (a class derived from
//   CAtlDllModuleT<T>, CAtlExeModuleT<T> or CAtlServiceModuleT<T, id>);
//   its construction sets _pAtlModule. Every live COM object and every
//   LockServer lock holds one count of the module (GetLockCount).
// - The object map lists the classes OBJECT_ENTRY_AUTO names, in the order
//   their entries are constructed (one source file: its order). An entry
//   whose pfnGetClassObject is null is not served (its class object is
//   never made nor registered) but still registers its scripts.
// - In-process servers: DllGetClassObject serves the map's classes
//   (CLASS_E_CLASSNOTAVAILABLE for others), making each class object once;
//   DllCanUnloadNow answers S_OK when the lock count is 0; the class
//   objects are released with the module.
// - Programs: the constructor initialises COM on the main thread as a
//   single-threaded apartment (a failure sets m_bInitFailed). Run
//   registers the served class objects (CLSCTX_LOCAL_SERVER,
//   REGCLS_MULTIPLEUSE), runs the message loop and revokes them. With
//   delay shutdown on, the last Unlock wakes the monitor thread, which
//   posts WM_QUIT to the main thread once m_dwTimeOut ms pass with no new
//   activity and no lock; with it off the last Unlock posts WM_QUIT at
//   once. A run as a service never ends on its lock count.
// - Command line: a switch is a word after "-" or "/" anywhere in the line
//   after the program's own name (its folders are no switches), matched
//   whole and ignoring case up to the next blank, tab or end. The first of UnregServer, RegServer,
//   UnregServerPerUser and RegServerPerUser met from the start is carried
//   out; a service module then looks for Service. ParseCommandLine answers
//   false when it carried one out (its HRESULT in *pnRetCode).
// - Services: Start runs the program as a service when its AppID key
//   holds a well-formed string LocalService (REG_SZ or REG_EXPAND_SZ, an
//   even byte count, terminated or empty), else as a local server. A
//   missing AppID key ends it with that Win32 code. LogEvent writes an
//   information entry with the service name as source (and, when not a
//   service, the text to standard output).
// - Uninstall stops a running service and waits (30 s at most) for it to
//   stop before deleting it; a service still there afterwards (running, or
//   marked for deletion) fails it with a message. Messages go through
//   MessageBoxW (standard error and the event log here).
//
// Divisions: critical sections and thread models; the object map; modules;
// in-process servers; programs; services.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/format.h"
#include "platform/loader.h"
#include "platform/message.h"
#include "platform/registrar.h"
#include "platform/registry.h"
#include "platform/resource.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "platform/user.h"

// ---- Critical sections and thread models -------------------------------------------
class CComFakeCriticalSection {
 public:
  HRESULT Lock() { return S_OK; }
  HRESULT Unlock() { return S_OK; }
  HRESULT Init() { return S_OK; }
  HRESULT Term() { return S_OK; }
};

class CComCriticalSection {
 public:
  HRESULT Lock() {
    EnterCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Unlock() {
    LeaveCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Init() {
    InitializeCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Term() {
    DeleteCriticalSection(&m_sec);
    return S_OK;
  }
  CRITICAL_SECTION m_sec;
};

class CComAutoCriticalSection : public CComCriticalSection {
 public:
  CComAutoCriticalSection() { Init(); }
  ~CComAutoCriticalSection() { Term(); }
  CComAutoCriticalSection(const CComAutoCriticalSection&) = delete;
  CComAutoCriticalSection& operator=(const CComAutoCriticalSection&) = delete;
};

// Holds a critical section (any of the above) for a scope.
template <class TLock>
class CComCritSecLock {
 public:
  explicit CComCritSecLock(TLock& cs) : m_cs(cs) { m_cs.Lock(); }
  ~CComCritSecLock() { m_cs.Unlock(); }
  CComCritSecLock(const CComCritSecLock&) = delete;
  CComCritSecLock& operator=(const CComCritSecLock&) = delete;

 private:
  TLock& m_cs;
};

class CComSingleThreadModel {
 public:
  static LONG Increment(LONG* p) { return ++*p; }
  static LONG Decrement(LONG* p) { return --*p; }
  using AutoCriticalSection = CComFakeCriticalSection;
  using CriticalSection = CComFakeCriticalSection;
  using ThreadModelNoCS = CComSingleThreadModel;
};

class CComMultiThreadModelNoCS {
 public:
  static LONG Increment(LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_ACQ_REL); }
  static LONG Decrement(LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_ACQ_REL); }
  using AutoCriticalSection = CComFakeCriticalSection;
  using CriticalSection = CComFakeCriticalSection;
  using ThreadModelNoCS = CComMultiThreadModelNoCS;
};

class CComMultiThreadModel {
 public:
  static LONG Increment(LONG* p) { return CComMultiThreadModelNoCS::Increment(p); }
  static LONG Decrement(LONG* p) { return CComMultiThreadModelNoCS::Decrement(p); }
  using AutoCriticalSection = CComAutoCriticalSection;
  using CriticalSection = CComCriticalSection;
  using ThreadModelNoCS = CComMultiThreadModelNoCS;
};

// Objects of an apartment-threaded server; globals any thread may reach.
using CComObjectThreadModel = CComSingleThreadModel;
using CComGlobalsThreadModel = CComMultiThreadModel;

// ---- The object map --------------------------------------------------------------------
using _ATL_CREATORFUNC = HRESULT WINAPI(void* pv, REFIID riid, LPVOID* ppv);

struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
  _ATL_CREATORFUNC* pfnGetClassObject;  // makes the class object; null: not served
  _ATL_CREATORFUNC* pfnCreateInstance;  // makes an object, handed to the class object
  IUnknown* pCF;                        // the class object once made
  DWORD dwRegister;                     // CoRegisterClassObject's cookie, 0 when none
  LPCWSTR(WINAPI* pfnGetObjectDescription)();
  void(WINAPI* pfnObjectMain)(bool bStarting);

  // The class object, made once (the caller holds the module's map lock).
  HRESULT GetClassObject(REFIID riid, LPVOID* ppv) {
    if (!pCF) {
      HRESULT hr = pfnGetClassObject(reinterpret_cast<void*>(pfnCreateInstance), IID_IUnknown,
                                     reinterpret_cast<void**>(&pCF));
      if (FAILED(hr)) return hr;
    }
    return pCF->QueryInterface(riid, ppv);
  }
  HRESULT RegisterClassObject(DWORD dwClsContext, DWORD dwFlags) {
    IUnknown* factory = nullptr;
    HRESULT hr = pfnGetClassObject(reinterpret_cast<void*>(pfnCreateInstance), IID_IUnknown,
                                   reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = CoRegisterClassObject(*pclsid, factory, dwClsContext, dwFlags, &dwRegister);
    factory->Release();
    return hr;
  }
  HRESULT RevokeClassObject() {
    if (dwRegister == 0) return S_OK;
    const HRESULT hr = CoRevokeClassObject(dwRegister);
    dwRegister = 0;
    return hr;
  }
};

class CAtlModule;
// The module object of this deliverable.
inline CAtlModule* _pAtlModule = nullptr;

namespace fvp::atl {
// The entries of this deliverable's object map, in construction order.
inline std::vector<_ATL_OBJMAP_ENTRY*>& ObjectMap() {
  static std::vector<_ATL_OBJMAP_ENTRY*> map;
  return map;
}
inline bool AddObjectMapEntry(_ATL_OBJMAP_ENTRY* entry) {
  ObjectMap().push_back(entry);
  return true;
}

// Case-insensitive comparison of ASCII words.
inline bool WordEqualNoCase(const wchar_t* a, std::size_t length, const wchar_t* word) {
  std::size_t i = 0;
  for (; i < length && word[i]; ++i) {
    wchar_t x = a[i], y = word[i];
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
    if (x != y) return false;
  }
  return i == length && word[i] == L'\0';
}

// The text after the first argument of a whole command line (the
// program's own name), split as every argument is: a "/" or "-" in its
// folders is no switch. 2n+1 backslashes before a quote make it literal,
// as the platform's command line writes a name that holds one.
inline const wchar_t* AfterProgramName(const wchar_t* p) {
  while (*p == L' ' || *p == L'\t') ++p;
  bool quoted = false;
  for (; *p && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
    if (*p == L'\\') {
      std::size_t slashes = 1;
      while (p[1] == L'\\') ++p, ++slashes;
      if (slashes % 2 == 1 && p[1] == L'"') ++p;
    } else if (*p == L'"') {
      quoted = !quoted;
    }
  }
  return p;
}

// The index in `words` of the first switch met in `commandLine` after the
// program's name, or -1.
inline int FindFirstSwitch(LPCWSTR commandLine, std::initializer_list<LPCWSTR> words) {
  if (!commandLine) return -1;
  for (const wchar_t* p = AfterProgramName(commandLine); *p; ++p) {
    if (*p != L'-' && *p != L'/') continue;
    const wchar_t* word = p + 1;
    std::size_t length = 0;
    while (word[length] && word[length] != L' ' && word[length] != L'\t') ++length;
    int index = 0;
    for (LPCWSTR candidate : words) {
      if (WordEqualNoCase(word, length, candidate)) return index;
      ++index;
    }
  }
  return -1;
}
}  // namespace fvp::atl

#define OBJECT_ENTRY_AUTO(clsid, class)                                                           \
  static _ATL_OBJMAP_ENTRY __objMap_##class = {&(clsid),                                          \
                                               class ::UpdateRegistry,                            \
                                               class ::_ClassFactoryCreatorClass::CreateInstance, \
                                               class ::_CreatorClass::CreateInstance,             \
                                               nullptr,                                           \
                                               0,                                                 \
                                               class ::GetObjectDescription,                      \
                                               class ::ObjectMain};                               \
  [[maybe_unused]] static const bool __objMapAdded_##class = ::fvp::atl::AddObjectMapEntry(&__objMap_##class);

// Registration of a class from a registrar script of the module's resources.
#define DECLARE_REGISTRY_RESOURCEID(x)                            \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {          \
    return _pAtlModule->UpdateRegistryFromResource(x, bRegister); \
  }
#define DECLARE_NO_REGISTRY() \
  static HRESULT WINAPI UpdateRegistry(BOOL) { return S_OK; }

// ---- Modules ------------------------------------------------------------------------------
class CAtlModule {
 public:
  CAtlModule() {
    // The map is made before the module, so it outlives the module's
    // destructor, which releases the class objects it lists.
    fvp::atl::ObjectMap();
    _pAtlModule = this;
    m_hInst = fvp::ThisModule(reinterpret_cast<const void*>(&_pAtlModule));
  }
  virtual ~CAtlModule() {
    if (_pAtlModule == this) _pAtlModule = nullptr;
  }
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;

  virtual LONG Lock() { return CComMultiThreadModel::Increment(&m_nLockCnt); }
  virtual LONG Unlock() { return CComMultiThreadModel::Decrement(&m_nLockCnt); }
  virtual LONG GetLockCount() { return __atomic_load_n(&m_nLockCnt, __ATOMIC_ACQUIRE); }

  // The replacements every script of the module gets (APPID and such).
  virtual HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) = 0;

  // Runs the registrar script `nResID` of this module's resources with
  // "Module" (the quoted path), "Module_Raw", the common replacements and
  // the entries given; of two replacements of one name (names ignore
  // case) the later one wins, so a module's own MODULE entry stands.
  HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                     const _ATL_REGMAP_ENTRY* pMapEntries = nullptr) {
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(m_hInst, path, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return E_FAIL;
    CRegObject registrar;
    registrar.AddReplacement(L"Module", (std::wstring(L"\"") + path + L"\"").c_str());
    registrar.AddReplacement(L"Module_Raw", path);
    HRESULT hr = AddCommonRGSReplacements(&registrar);
    if (FAILED(hr)) return hr;
    for (; pMapEntries && pMapEntries->szKey; ++pMapEntries) {
      hr = registrar.AddReplacement(pMapEntries->szKey, pMapEntries->szData);
      if (FAILED(hr)) return hr;
    }
    hr = bRegister ? registrar.ResourceRegister(path, nResID, L"REGISTRY")
                   : registrar.ResourceUnregister(path, nResID, L"REGISTRY");
    m_strLastRegistrarError = registrar.ErrorText();
    return hr;
  }

  LONG m_nLockCnt = 0;                   // live objects and LockServer locks
  HINSTANCE m_hInst = nullptr;           // this deliverable
  bool m_bInitFailed = false;            // static construction failed (a lock, COM)
  std::wstring m_strLastRegistrarError;  // why the last script failed
  CComAutoCriticalSection m_csObjMap;    // guards the class objects of the map
};

template <class T>
class CAtlModuleT : public CAtlModule {
 public:
  // The application identifier's script; a module that has one declares
  // DECLARE_REGISTRY_APPID_RESOURCEID.
  static HRESULT WINAPI UpdateRegistryAppId(BOOL) { return S_OK; }
  HRESULT AddCommonRGSReplacements(IRegistrarBase*) override { return S_OK; }

  // Every class of the map (or only *pCLSID). Type libraries are not
  // registered here: nothing marshals through them.
  HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
    return UpdateClasses(TRUE, pCLSID);
  }
  HRESULT UnregisterServer(BOOL bUnRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
    return UpdateClasses(FALSE, pCLSID);
  }

 protected:
  HRESULT UpdateClasses(BOOL bRegister, const CLSID* pCLSID) {
    for (_ATL_OBJMAP_ENTRY* entry : fvp::atl::ObjectMap()) {
      if (pCLSID && *pCLSID != *entry->pclsid) continue;
      const HRESULT hr = entry->pfnUpdateRegistry(bRegister);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
};

#define DECLARE_REGISTRY_APPID_RESOURCEID(resid, appid)                         \
  static LPCOLESTR GetAppId() { return appid; }                                 \
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) {                   \
    _ATL_REGMAP_ENTRY entries[] = {{L"APPID", GetAppId()}, {nullptr, nullptr}}; \
    return _pAtlModule->UpdateRegistryFromResource(resid, bRegister, entries);  \
  }

// ---- In-process servers --------------------------------------------------------------------
template <class T>
class CAtlDllModuleT : public CAtlModuleT<T> {
 public:
  ~CAtlDllModuleT() override {
    for (_ATL_OBJMAP_ENTRY* entry : fvp::atl::ObjectMap())
      if (IUnknown* factory = std::exchange(entry->pCF, nullptr)) factory->Release();
  }

  HRESULT DllCanUnloadNow() { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }
  HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    CComCritSecLock<CComAutoCriticalSection> lock(this->m_csObjMap);
    for (_ATL_OBJMAP_ENTRY* entry : fvp::atl::ObjectMap())
      if (entry->pfnGetClassObject && *entry->pclsid == rclsid) return entry->GetClassObject(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) {
    return static_cast<T*>(this)->RegisterServer(bRegTypeLib);
  }
  HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) {
    return static_cast<T*>(this)->UnregisterServer(bUnRegTypeLib);
  }
};

// ---- Programs ------------------------------------------------------------------------------
template <class T>
class CAtlExeModuleT : public CAtlModuleT<T> {
 public:
  CAtlExeModuleT() : m_dwMainThreadID(GetCurrentThreadId()) {
    const HRESULT hr = T::InitializeCom();
    if (FAILED(hr))
      this->m_bInitFailed = true;
    else
      m_bComInitialized = true;
  }
  ~CAtlExeModuleT() override {
    if (m_bComInitialized) T::UninitializeCom();
  }

  static HRESULT InitializeCom() { return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  static void UninitializeCom() { CoUninitialize(); }

  LONG Unlock() override {
    const LONG count = CAtlModuleT<T>::Unlock();
    if (count == 0) {
      if (m_bDelayShutdown) {
        m_bActivity = true;
        if (m_hEventShutdown) SetEvent(m_hEventShutdown);
      } else {
        PostThreadMessageW(m_dwMainThreadID, WM_QUIT, 0, 0);
      }
    }
    return count;
  }

  int WinMain(int nShowCmd) {
    T* pT = static_cast<T*>(this);
    HRESULT hr = S_OK;
    if (pT->ParseCommandLine(GetCommandLineW(), &hr)) hr = pT->Run(nShowCmd);
    return hr;
  }

  // Carries out the first registration switch of the line; false when it did.
  bool ParseCommandLine(LPCWSTR lpCmdLine, HRESULT* pnRetCode) {
    T* pT = static_cast<T*>(this);
    *pnRetCode = S_OK;
    switch (fvp::atl::FindFirstSwitch(
        lpCmdLine, {L"UnregServer", L"RegServer", L"UnregServerPerUser", L"RegServerPerUser"})) {
      case 2:
        AtlSetPerUserRegistration(true);
        [[fallthrough]];
      case 0:
        *pnRetCode = pT->UnregisterServer(TRUE);
        if (SUCCEEDED(*pnRetCode)) *pnRetCode = pT->UnregisterAppId();
        return false;
      case 3:
        AtlSetPerUserRegistration(true);
        [[fallthrough]];
      case 1:
        *pnRetCode = pT->RegisterAppId();
        if (SUCCEEDED(*pnRetCode)) *pnRetCode = pT->RegisterServer(TRUE);
        return false;
      default:
        return true;
    }
  }
  HRESULT RegisterAppId() { return T::UpdateRegistryAppId(TRUE); }
  HRESULT UnregisterAppId() { return T::UpdateRegistryAppId(FALSE); }

  HRESULT PreMessageLoop(int /*nShowCmd*/) {
    T* pT = static_cast<T*>(this);
    HRESULT hr = pT->RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
    if (hr == S_OK) {
      if (m_bDelayShutdown && !pT->StartMonitor()) hr = E_FAIL;
    } else {
      m_bDelayShutdown = false;
    }
    return hr;
  }
  HRESULT PostMessageLoop() {
    const HRESULT hr = static_cast<T*>(this)->RevokeClassObjects();
    if (m_bDelayShutdown) Sleep(m_dwPause);
    return hr;
  }
  void RunMessageLoop() {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  HRESULT Run(int nShowCmd = 0) {
    T* pT = static_cast<T*>(this);
    HRESULT hr = pT->PreMessageLoop(nShowCmd);
    if (hr == S_OK) pT->RunMessageLoop();
    if (SUCCEEDED(hr)) hr = pT->PostMessageLoop();
    return hr;
  }

  // S_FALSE when the map serves no class.
  HRESULT RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags) {
    HRESULT hr = S_FALSE;
    for (_ATL_OBJMAP_ENTRY* entry : fvp::atl::ObjectMap()) {
      if (!entry->pfnGetClassObject) continue;
      hr = entry->RegisterClassObject(dwClsContext, dwFlags);
      if (FAILED(hr)) break;
    }
    return hr;
  }
  HRESULT RevokeClassObjects() {
    HRESULT result = S_OK;
    for (_ATL_OBJMAP_ENTRY* entry : fvp::atl::ObjectMap()) {
      const HRESULT hr = entry->RevokeClassObject();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
  }

  // The idle watch of a local server: see the contract above.
  bool StartMonitor() {
    m_hEventShutdown = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_hEventShutdown) return false;
    m_hMonitor = CreateThread(nullptr, 0, &MonitorProc, this, 0, nullptr);
    if (!m_hMonitor) {
      CloseHandle(std::exchange(m_hEventShutdown, nullptr));
      return false;
    }
    return true;
  }
  void MonitorShutdown() {
    for (;;) {
      WaitForSingleObject(m_hEventShutdown, INFINITE);
      DWORD wait = 0;
      do {
        m_bActivity = false;
        wait = WaitForSingleObject(m_hEventShutdown, m_dwTimeOut);
      } while (wait == WAIT_OBJECT_0);
      if (!m_bActivity && this->GetLockCount() <= 0) break;
    }
    CloseHandle(std::exchange(m_hEventShutdown, nullptr));
    PostThreadMessageW(m_dwMainThreadID, WM_QUIT, 0, 0);
  }

  DWORD m_dwMainThreadID;             // the thread that made the module
  HANDLE m_hEventShutdown = nullptr;  // set by the last Unlock
  HANDLE m_hMonitor = nullptr;        // the monitor thread
  DWORD m_dwTimeOut = 5000;           // idle time before a local server ends
  DWORD m_dwPause = 1000;             // after revoking the class objects
  bool m_bDelayShutdown = true;       // end after the idle time, not at once
  volatile bool m_bActivity = false;  // an object came and went during the wait
  bool m_bComInitialized = false;     // the constructor initialised COM

 private:
  static DWORD WINAPI MonitorProc(LPVOID pv) {
    static_cast<CAtlExeModuleT*>(pv)->MonitorShutdown();
    return 0;
  }
};

// ---- Services ------------------------------------------------------------------------------
template <class T, UINT nServiceNameID>
class CAtlServiceModuleT : public CAtlExeModuleT<T> {
 public:
  CAtlServiceModuleT() {
    m_szServiceName[0] = L'\0';
    LoadStringW(this->m_hInst, nServiceNameID, m_szServiceName, static_cast<int>(std::size(m_szServiceName)));
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  }

  LONG Unlock() override {
    // A service ends on its stop control, never on its lock count.
    return m_bService ? CAtlModuleT<T>::Unlock() : CAtlExeModuleT<T>::Unlock();
  }

  int WinMain(int nShowCmd) {
    T* pT = static_cast<T*>(this);
    HRESULT hr = S_OK;
    if (pT->ParseCommandLine(GetCommandLineW(), &hr)) hr = pT->Start(nShowCmd);
    return hr;
  }

  bool ParseCommandLine(LPCWSTR lpCmdLine, HRESULT* pnRetCode) {
    T* pT = static_cast<T*>(this);
    if (!CAtlExeModuleT<T>::ParseCommandLine(lpCmdLine, pnRetCode)) return false;
    if (fvp::atl::FindFirstSwitch(lpCmdLine, {L"Service"}) == 0) {
      *pnRetCode = pT->RegisterAppId(true);
      if (SUCCEEDED(*pnRetCode)) *pnRetCode = pT->RegisterServer(TRUE);
      return false;
    }
    return true;
  }

  // Runs as a service or as a local server, as the AppID says.
  HRESULT Start(int nShowCmd) {
    T* pT = static_cast<T*>(this);
    HKEY appIds = nullptr;
    LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_READ, &appIds);
    if (error != ERROR_SUCCESS) return m_status.dwWin32ExitCode = static_cast<DWORD>(error);
    HKEY appId = nullptr;
    error = RegOpenKeyExW(appIds, pT->GetAppIdT(), 0, KEY_READ, &appId);
    RegCloseKey(appIds);
    if (error != ERROR_SUCCESS) return m_status.dwWin32ExitCode = static_cast<DWORD>(error);
    wchar_t value[261] = {};
    DWORD type = 0;
    DWORD bytes = 520;
    error = RegQueryValueExW(appId, L"LocalService", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(appId);
    m_bService = error == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && bytes % 2 == 0 &&
                 (bytes == 0 || value[bytes / 2 - 1] == L'\0');
    if (m_bService) {
      SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, &T::_ServiceMain}, {nullptr, nullptr}};
      if (!StartServiceCtrlDispatcherW(table)) m_status.dwWin32ExitCode = GetLastError();
      return static_cast<HRESULT>(m_status.dwWin32ExitCode);
    }
    m_status.dwWin32ExitCode = static_cast<DWORD>(pT->Run(nShowCmd));
    return static_cast<HRESULT>(m_status.dwWin32ExitCode);
  }

  // The application identifier, braced (from T::GetAppId by default).
  LPCWSTR GetAppIdT() { return T::GetAppId(); }

  void ServiceMain(DWORD /*dwArgc*/, LPWSTR* /*lpszArgv*/) {
    T* pT = static_cast<T*>(this);
    m_status.dwCurrentState = SERVICE_START_PENDING;
    m_hServiceStatus = RegisterServiceCtrlHandlerExW(m_szServiceName, &T::_HandlerEx, nullptr);
    if (!m_hServiceStatus) {
      LogEvent(L"Handler not installed");
      return;
    }
    SetServiceStatus(SERVICE_START_PENDING);
    m_status.dwWin32ExitCode = S_OK;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    // The objects live in the service thread's apartment.
    const HRESULT com = T::InitializeCom();
    if (FAILED(com)) {
      m_status.dwWin32ExitCode = static_cast<DWORD>(com);
      SetServiceStatus(SERVICE_STOPPED);
      return;
    }
    m_status.dwWin32ExitCode = static_cast<DWORD>(pT->Run(0));
    T::UninitializeCom();
    SetServiceStatus(SERVICE_STOPPED);
  }
  DWORD HandlerEx(DWORD dwOpcode, DWORD /*dwEventType*/, LPVOID /*lpEventData*/, LPVOID /*lpContext*/) {
    T* pT = static_cast<T*>(this);
    switch (dwOpcode) {
      case SERVICE_CONTROL_STOP:
        pT->OnStop();
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        SetServiceStatus(m_status.dwCurrentState);
        return NO_ERROR;
      case SERVICE_CONTROL_PAUSE:
      case SERVICE_CONTROL_CONTINUE:
      case SERVICE_CONTROL_SHUTDOWN:
        return NO_ERROR;
      default:
        LogEvent(L"Bad service request");
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }
  void OnStop() {
    SetServiceStatus(SERVICE_STOP_PENDING);
    PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
  }

  static void WINAPI _ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv) {
    static_cast<T*>(_pAtlModule)->ServiceMain(dwArgc, lpszArgv);
  }
  static DWORD WINAPI _HandlerEx(DWORD dwOpcode, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext) {
    return static_cast<T*>(_pAtlModule)->HandlerEx(dwOpcode, dwEventType, lpEventData, lpContext);
  }

  HRESULT InitializeSecurity() { return S_OK; }
  HRESULT PreMessageLoop(int nShowCmd) {
    T* pT = static_cast<T*>(this);
    if (m_bService) {
      m_dwThreadID = GetCurrentThreadId();
      pT->InitializeSecurity();
    }
    const HRESULT hr = CAtlExeModuleT<T>::PreMessageLoop(nShowCmd);
    if (hr == S_OK && m_bService) {
      LogEvent(L"Service started");
      SetServiceStatus(SERVICE_RUNNING);
    }
    return hr;
  }

  void SetServiceStatus(DWORD dwState) {
    m_status.dwCurrentState = dwState;
    ::SetServiceStatus(m_hServiceStatus, &m_status);
  }

  // An information entry of the event log under the service's name.
  void __cdecl LogEvent(LPCWSTR pszFormat, ...) {
    wchar_t message[256];
    va_list args;
    va_start(args, pszFormat);
    if (_vsnwprintf_s(message, std::size(message), _TRUNCATE, pszFormat, args) < 0 && message[0] == L'\0')
      wcsncpy(message, pszFormat, std::size(message) - 1);
    va_end(args);
    message[std::size(message) - 1] = L'\0';
    LPCWSTR strings[] = {message};
    if (HANDLE source = RegisterEventSourceW(nullptr, m_szServiceName)) {
      ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
      DeregisterEventSource(source);
    }
    if (!m_bService) std::printf("%ls\n", message);
  }

  BOOL IsInstalled() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return FALSE;
    SC_HANDLE service = OpenServiceW(manager, m_szServiceName, SERVICE_QUERY_CONFIG);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
  }

  // Stops (waiting for the stopped state) and deletes the installed service.
  BOOL Uninstall() {
    if (!IsInstalled()) return TRUE;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return Fail(L"Could not open Service Manager");
    SC_HANDLE service = OpenServiceW(manager, m_szServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (!service) {
      CloseServiceHandle(manager);
      return Fail(L"Could not open service");
    }
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
      const DWORD error = GetLastError();
      if (error != ERROR_SERVICE_NOT_ACTIVE && error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
        Fail(L"Could not stop service");
    }
    const bool stopped = WaitForStopped(service, kStopWaitMs);
    const BOOL deleted = DeleteService(service);
    const DWORD deleteError = GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!deleted)
      return Fail(deleteError == ERROR_SERVICE_MARKED_FOR_DELETE ? L"Service is marked for deletion"
                                                                 : L"Could not delete service");
    // A service that did not stop stays, marked: the name is not free.
    if (!stopped || IsInstalled()) return Fail(L"Service did not stop");
    return TRUE;
  }

  HRESULT UnregisterAppId() {
    T* pT = static_cast<T*>(this);
    if (!pT->Uninstall()) return E_FAIL;
    HKEY appIds = nullptr;
    LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_WRITE, &appIds);
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    HKEY appId = nullptr;
    error = RegOpenKeyExW(appIds, pT->GetAppIdT(), 0, KEY_WRITE, &appId);
    RegCloseKey(appIds);
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    RegDeleteValueW(appId, L"LocalService");
    RegCloseKey(appId);
    return T::UpdateRegistryAppId(FALSE);
  }

  static constexpr DWORD kStopWaitMs = 30000;

  wchar_t m_szServiceName[256];  // from string resource nServiceNameID
  SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
  SERVICE_STATUS m_status{};
  bool m_bService = true;  // decided by Start
  DWORD m_dwThreadID = 0;  // the service thread, which runs the loop

 protected:
  BOOL Fail(LPCWSTR text) {
    MessageBoxW(nullptr, text, m_szServiceName, MB_OK);
    return FALSE;
  }
  static bool WaitForStopped(SC_HANDLE service, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    SERVICE_STATUS status{};
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
      if (GetTickCount() - start >= timeoutMs) return false;
      Sleep(50);
    }
    return true;
  }
};
