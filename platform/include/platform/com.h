// COM activation: apartments, class objects, in-process and local servers.
//
// Contract:
// - CoInitialize(Ex) makes the calling thread a member of an apartment:
//   COINIT_APARTMENTTHREADED (single-threaded, the thread's own) or
//   COINIT_MULTITHREADED (the process's one multi-threaded apartment). The
//   first call on a thread returns S_OK, later ones S_FALSE, a call with the
//   other model RPC_E_CHANGED_MODE (it counts nothing); each successful call
//   needs its CoUninitialize. Calls below that need an apartment return
//   CO_E_NOTINITIALIZED on a thread that has none. When an apartment ends
//   (the thread's last CoUninitialize, the thread's end, or for the
//   multi-threaded one its last thread leaving) the class objects it
//   registered are revoked.
// - One process is one set of objects: pointers pass between apartments of
//   a process as they are, never marshaled. Every in-process object is
//   made on the calling thread whatever its class's ThreadingModel
//   ("Apartment", "Both", "Free" or none; the value is read and kept), and
//   a class object registered by one thread serves every thread. Objects
//   called from several threads guard themselves.
// - CoGetClassObject/CoCreateInstance look the class up in this order:
//   1. a class object this process registered (CoRegisterClassObject) for a
//      context the request allows (the first registration of the class);
//   2. CLSCTX_INPROC_SERVER: HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32,
//      whose default value (REG_SZ, or REG_EXPAND_SZ expanded) names the
//      library (LoadLibraryW rules); its DllGetClassObject gives the class
//      object. A library stays loaded while any object of it may live:
//      CoFreeUnusedLibraries unloads those whose DllCanUnloadNow answers
//      S_OK (a library without it stays), and CoUninitialize of the last
//      apartment asks all of them. A request that comes while a library is
//      asked waits for the answer. Failures: no key or an empty name
//      REGDB_E_CLASSNOTREG, a value of another type REGDB_E_READREGDB, a
//      library that does not load HRESULT_FROM_WIN32 of the loader's error,
//      one without DllGetClassObject CO_E_ERRORINDLL (and it is unloaded),
//      a refusal of DllGetClassObject its own HRESULT (the library stays
//      until it allows unloading);
//   3. CLSCTX_LOCAL_SERVER: the class's running server (its registration of
//      the class object under CLSCTX_LOCAL_SERVER), started when none runs:
//      through the service manager when the class's AppID key holds a
//      LocalService value, else by running LocalServer32 with "-Embedding".
//      The request waits a bounded time for the class object and fails with
//      CO_E_SERVER_EXEC_FAILURE when it does not come. Concurrent requests
//      start one server. The object handed back is a proxy (rpc.h).
//   A class found nowhere gives REGDB_E_CLASSNOTREG; when several contexts
//   were asked, the first failure other than that is returned. An outer
//   unknown (aggregation) is handed to in-process class objects; nothing
//   aggregates across processes, so a class that only a local server could
//   give is CLASS_E_NOAGGREGATION then.
// - CoRegisterClassObject registers `pUnk` (queried for IClassFactory;
//   E_NOINTERFACE without it) for the contexts given; a CLSCTX_LOCAL_SERVER
//   registration with REGCLS_MULTIPLEUSE serves in-process requests too,
//   unless REGCLS_MULTI_SEPARATE. REGCLS_SINGLEUSE registrations serve one
//   activation from other processes, REGCLS_MULTIPLEUSE any number.
//   REGCLS_SUSPENDED (nothing resumes it) and a context without an
//   in-process or local server are E_INVALIDARG. Activation requests
//   from other processes run on the registering thread, through its message
//   queue (the thread must pump messages), as do all calls on the objects
//   they create: a single-threaded apartment serves one call at a time.
//   CoRevokeClassObject ends the registration (E_INVALIDARG for a cookie
//   that names none); requests under way finish.
// - Who may activate: a local server refuses an activation from a user its
//   access permission does not grant COM_RIGHTS_EXECUTE (the client gets
//   E_ACCESSDENIED and no object is reached). Both permissions that are
//   set must grant it: the class's AppID value AccessPermission (REG_BINARY,
//   a self-relative descriptor; a malformed one grants nothing) and the
//   descriptor the server process gave CoInitializeSecurity; with neither,
//   everyone may. (Windows lets the process's descriptor replace the
//   AppID's; here the registry's stays the machine's word, so a service
//   serves no one its local-server form would refuse.)
//   Identities as security.h maps them. CoInitializeSecurity takes the
//   descriptor (absolute or self-relative, null for none) once per process
//   (RPC_E_TOO_LATE after that); authentication arguments are accepted and
//   not used (every caller is local).
#pragma once

#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/types.h"
#include "platform/unknown.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
constexpr DWORD REGCLS_SUSPENDED = 4;

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;
FV_DECLARE_UUID(IClassFactory, "00000001-0000-0000-C000-000000000046")
inline constexpr IID IID_IClassFactory = __uuidof(IClassFactory);

// The two entry points of an in-process server library.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT (*)();

HRESULT CoInitialize(LPVOID pvReserved);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);

// A server acting for the client whose call it serves on this thread:
// until CoRevertToSelf (or the end of the call), objects it opens by name
// must be open to that client too (handle.h, "Acting for a client").
// RPC_E_CALL_COMPLETE when the thread serves no call from another process
// (an in-process caller is the process itself).
HRESULT CoImpersonateClient();
HRESULT CoRevertToSelf();

void CoFreeUnusedLibraries();

constexpr DWORD COM_RIGHTS_EXECUTE = 1;
constexpr DWORD COM_RIGHTS_EXECUTE_LOCAL = 2;
constexpr DWORD COM_RIGHTS_EXECUTE_REMOTE = 4;
constexpr DWORD COM_RIGHTS_ACTIVATE_LOCAL = 8;
constexpr DWORD COM_RIGHTS_ACTIVATE_REMOTE = 16;

constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD EOAC_NONE = 0;
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);

struct SOLE_AUTHENTICATION_SERVICE;
HRESULT CoInitializeSecurity(PVOID pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                             void* pReserved1, DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3);
