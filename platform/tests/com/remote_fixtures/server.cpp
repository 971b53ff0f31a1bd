// The test server: serves CLSID_TestRemote as a local server, as a product
// server would (started with "-Embedding", calls through its message loop),
// and ends once it has had no object and no lock for two seconds; with
// "-Service" it is a service that serves until it is stopped. Each
// start appends its pid to "<root>/remote-test-server.pids", so tests count
// the servers started and stop those left over.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "fvtest/local_server.h"
#include "platform/atl.h"
#include "platform/message.h"
#include "platform/root.h"
#include "platform/rpc.h"
#include "platform/security.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "test_remote.h"

namespace {

std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};
int g_inCall = 0;  // server thread only
LONG g_note = 0;   // server thread only
HANDLE g_named = nullptr;  // server thread only: a named event its waits also wait on, never set
std::atomic<bool> g_stop{false};

DWORD WaitForMessages(DWORD milliseconds) {
  if (!g_named) return MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds, QS_ALLINPUT);
  return MsgWaitForMultipleObjects(1, &g_named, FALSE, milliseconds, QS_ALLINPUT);
}

class TestObject final : public fvtest::CountedObject<ITestRemote, ITestOther> {
 public:
  TestObject() : CountedObject(g_objects) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == __uuidof(ITestRemote))
      *ppv = static_cast<ITestRemote*>(this);
    else if (riid == __uuidof(ITestOther))
      *ppv = static_cast<ITestOther*>(this);
    else
      return *ppv = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Exchange(LONG result, BSTR textIn, BSTR* textOut, VARIANT* valueIn,
                                     VARIANT* valueInOut) override {
    *textOut = textIn ? SysAllocStringLen(textIn, SysStringLen(textIn)) : nullptr;
    if (valueIn->vt != VT_EMPTY) VariantCopy(valueInOut, valueIn);
    return static_cast<HRESULT>(result);
  }

  HRESULT STDMETHODCALLTYPE Identify(DWORD* serverPid, DWORD* callerPid, DWORD* callerUid) override {
    fvp::rpc::CallPeer peer{};
    if (!fvp::rpc::CurrentCallPeer(&peer)) return E_FAIL;
    *serverPid = static_cast<DWORD>(::getpid());
    *callerPid = peer.processId;
    *callerUid = peer.userId;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CountObjects(DWORD* objects, DWORD* locks) override {
    *objects = static_cast<DWORD>(g_objects.load());
    *locks = static_cast<DWORD>(g_locks.load());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Pump(DWORD milliseconds, BOOL* overlapped) override {
    *overlapped = g_inCall > 0 ? TRUE : FALSE;
    ++g_inCall;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      WaitForMessages(10);
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    --g_inCall;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Note(LONG value, LONG* previous) override {
    *previous = g_note;
    g_note = value;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE WaitOnNamedEvent() override {
    if (!g_named) g_named = CreateEventW(nullptr, TRUE, FALSE, L"remote-test-server-never");
    return g_named ? S_OK : HRESULT_FROM_WIN32(GetLastError());
  }

  HRESULT STDMETHODCALLTYPE Twice(LONG value, LONG* result) override {
    *result = 2 * value;
    return S_OK;
  }
};

// Serves the class until it has been idle for two seconds (`idleEnds`),
// a stop control came, or a minute passed.
int Serve(bool idleEnds) {
  static fvtest::StaticClassFactory factory(
      [] { return static_cast<IUnknown*>(static_cast<ITestRemote*>(new TestObject)); }, &g_locks);
  return fvtest::ServeClasses(
      {{CLSID_TestRemote, &factory}},
      {.limit = std::chrono::seconds(60),
       .idleEnds = idleEnds ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0),
       .objects = &g_objects,
       .locks = &g_locks,
       .stop = &g_stop,
       .alsoWaitOn = &g_named});
}

SERVICE_STATUS_HANDLE g_status = nullptr;

void Report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  SetServiceStatus(g_status, &status);
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING);
    g_stop = true;
  }
  return NO_ERROR;
}

void ServiceMain(DWORD, LPWSTR* argv) {
  g_status = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
  Report(SERVICE_RUNNING);
  Serve(false);
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  std::string pids = fvp::MachineRoot() + "/remote-test-server.pids";
  if (FILE* file = std::fopen(pids.c_str(), "a")) {
    std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
    std::fclose(file);
  }
  RegisterTestInterfaces();
  if (argc > 1 && std::strcmp(argv[1], "-Service") == 0) {
    // As a product's service does: its own permission lets every local
    // user call it.
    const fvp::SidBytes users = fvp::SidFromString(L"S-1-5-11");
    alignas(4) BYTE aclBytes[256];
    auto* acl = reinterpret_cast<PACL>(aclBytes);
    SECURITY_DESCRIPTOR sd;
    if (InitializeAcl(acl, sizeof aclBytes, ACL_REVISION) &&
        AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL,
                            const_cast<BYTE*>(users.data())) &&
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&sd, const_cast<BYTE*>(users.data()), FALSE) &&
        SetSecurityDescriptorGroup(&sd, const_cast<BYTE*>(users.data()), FALSE) &&
        SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE))
      CoInitializeSecurity(&sd, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr);
    wchar_t name[] = L"";
    const SERVICE_TABLE_ENTRYW table[] = {{name, &ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 3;
  }
  return Serve(true);
}
