// The diagnostics sink and its thread.
//
// Divisions: interface table (the server's pointer for every thread);
// server creation; machinery state; the sink (the sink object and its
// logger libraries); the sink thread; start and stop.
//
// Lock order: start/stop lock, then a machinery's diagnostics lock, then
// the sink lock, then the feature registry's lock. A configuration-changed
// callback takes the diagnostics lock, so the sink's notifications are
// stopped (and any running callback has returned) before the thread takes
// that lock to remove the sink.
#include "log/DiagSink.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "LogPrivate.h"
#include "log/DiagConfig.h"
#include "log/LogClient.h"
#include "log/LogInterface.h"
#include "log/Utils.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/loader.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

constexpr DWORD kStopWaitMs = 10000;

// ---- Interface table -----------------------------------------------------
// Stands in for COM's Global Interface Table: the server here is
// free-threaded, so "fetching it for the calling thread" is one more
// reference to the same object.
class InterfaceTable {
 public:
  DWORD Register(IOrvDiagConfig* server) {
    std::lock_guard<std::mutex> guard(m_lock);
    server->AddRef();
    const DWORD cookie = ++m_lastCookie;
    m_entries[cookie] = server;
    return cookie;
  }
  // A new reference, or null for a revoked cookie.
  IOrvDiagConfig* Get(DWORD cookie) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_entries.find(cookie);
    if (it == m_entries.end()) return nullptr;
    it->second->AddRef();
    return it->second;
  }
  void Revoke(DWORD cookie) {
    IOrvDiagConfig* server = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = m_entries.find(cookie);
      if (it == m_entries.end()) return;
      server = it->second;
      m_entries.erase(it);
    }
    server->Release();
  }

 private:
  std::mutex m_lock;
  DWORD m_lastCookie = 0;
  std::map<DWORD, IOrvDiagConfig*> m_entries;
};

InterfaceTable& Git() {
  static InterfaceTable* table = new InterfaceTable;  // outlives every sink
  return *table;
}

struct ServerRef {
  explicit ServerRef(IOrvDiagConfig* p = nullptr) : ptr(p) {}
  ~ServerRef() {
    if (ptr) ptr->Release();
  }
  ServerRef(const ServerRef&) = delete;
  ServerRef& operator=(const ServerRef&) = delete;
  IOrvDiagConfig* operator->() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
  IOrvDiagConfig* ptr;
};

// A failed server call ends the current step.
struct ServerCallFailed {
  HRESULT hr;
};
void Check(HRESULT hr) {
  if (FAILED(hr)) throw ServerCallFailed{hr};
}

// ---- Server creation -----------------------------------------------------
std::atomic<PFN_OrvDiagConfigCreate> g_factoryOverride{nullptr};

HRESULT CreateServer(IOrvDiagConfig** server) {
  if (PFN_OrvDiagConfigCreate factory = g_factoryOverride.load()) return factory(server);
  // The server library stays loaded: its objects and its watcher thread
  // live in it for as long as the process may make sinks.
  static std::mutex lock;
  static PFN_OrvDiagConfigCreate factory = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!factory) {
      HMODULE module = LoadLibraryW(kDiagConfigLibrary);
      if (!module) return REGDB_E_CLASSNOTREG;
      factory = reinterpret_cast<PFN_OrvDiagConfigCreate>(GetProcAddress(module, kDiagConfigFactory));
      if (!factory) {
        FreeLibrary(module);
        return REGDB_E_CLASSNOTREG;
      }
    }
  }
  return factory(server);
}

// ---- Machinery state -----------------------------------------------------
// One start of the sink machinery. The sink thread shares it, so a thread
// left running after a stop time-out still has its lock and events.
struct DiagState {
  std::mutex diagLock;  // the diagnostics lock
  HANDLE quitEvent = nullptr;
  HANDLE readyEvent = nullptr;
  std::wstring company;
  std::wstring component;
  ~DiagState() {
    if (quitEvent) CloseHandle(quitEvent);
    if (readyEvent) CloseHandle(readyEvent);
  }
};

// The library's own lines (a stop that timed out).
CLogClient& SinkLog() {
  static CLogClient* client = new CLogClient(L"Diagnostics Sink");
  return *client;
}

// ---- The sink --------------------------------------------------------------
// A loaded logger library. Shared by every line in flight, so a library
// that a reload replaces is unloaded only after the last line left it.
struct LoggerModule {
  LoggerModule(HMODULE m, PFN_Emit e) : module(m), emit(e) {}
  ~LoggerModule() { FreeLibrary(module); }
  HMODULE module;
  PFN_Emit emit;
};
using LoggerRef = std::shared_ptr<const LoggerModule>;

// Libraries of destroyed sinks stay loaded until the process ends.
void KeepLoaded(LoggerRef logger) {
  static std::mutex lock;
  static auto* kept = new std::vector<LoggerRef>;
  std::lock_guard<std::mutex> guard(lock);
  kept->push_back(std::move(logger));
}

class _OrvDiagSink final : public CLogInterface, public IOrvDiagConfigEvents {
 public:
  _OrvDiagSink(const std::wstring& company, const std::wstring& component, std::shared_ptr<DiagState> state)
      : m_state(std::move(state)), m_company(company), m_component(component) {
    if (FAILED(CreateServer(&m_pServer)) || !m_pServer) {
      m_pServer = nullptr;
      return;
    }
    try {
      Check(m_pServer->SetCompany(m_company.c_str()));
      m_gitCookie = Git().Register(m_pServer);
      DWORD cookie = 0;
      Check(m_pServer->Advise(this, &cookie));
      m_eventCookie = cookie;
      ReloadConfig(m_pServer);
    } catch (...) {
      // published all the same; levels stay as far as the calls got
    }
  }

  ~_OrvDiagSink() override {
    StopEvents();
    Shutdown();
    if (LoggerRef logger = m_logger.load()) KeepLoaded(std::move(logger));
  }

  bool HasServer() const { return m_pServer != nullptr; }

  void Log(DWORD level, DWORD processId, DWORD threadId, const wchar_t* timestamp, const wchar_t* feature,
           const wchar_t* message) override {
    const LoggerRef logger = m_logger.load();  // keeps the library loaded for this call
    if (!logger) return;
    const std::wstring qualified = m_component + L"." + (feature ? feature : L"");
    logger->emit(m_company.c_str(), level, processId, threadId, timestamp, qualified.c_str(), message);
  }

  DWORD* GetFeatureFlagPtr(std::wstring featureName) override {
    DWORD level = 0;
    if (const DWORD cookie = m_gitCookie.load()) {
      ServerRef server(Git().Get(cookie));
      DWORD asked = 0;
      if (server && SUCCEEDED(server->SetComponent(m_component.c_str())) &&
          SUCCEEDED(server->QueryFeatureLevel(featureName.c_str(), &asked)))
        level = asked;
    }
    DWORD* flag = RegisterFeature(featureName);
    WriteFlag(flag, level);
    return flag;
  }

  HRESULT OnConfigChanged() override {
    if (m_stopping.load()) return S_OK;
    try {
      std::lock_guard<std::mutex> guard(m_state->diagLock);
      if (m_stopping.load()) return S_OK;
      ServerRef server(Git().Get(m_gitCookie.load()));
      if (server) ReloadConfig(server.ptr);
    } catch (...) {
    }
    return S_OK;
  }

  // No callback runs or follows once this returns.
  void StopEvents() {
    m_stopping.store(true);
    if (m_pServer && m_eventCookie) {
      m_pServer->Unadvise(m_eventCookie);
      m_eventCookie = 0;
    }
  }

  // Lets go of the server; lines still go to the logger library.
  void Shutdown() {
    if (const DWORD cookie = m_gitCookie.exchange(0)) Git().Revoke(cookie);
    if (m_pServer) {
      m_pServer->Release();
      m_pServer = nullptr;
    }
  }

 private:
  void ReloadConfig(IOrvDiagConfig* server) {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    IOrvDiagComponentSettings* settings = nullptr;
    Check(server->GetComponentSettings(m_component.c_str(), &settings));
    if (!settings) throw ServerCallFailed{E_POINTER};
    struct Releaser {
      IOrvDiagComponentSettings* p;
      ~Releaser() { p->Release(); }
    } releaser{settings};

    std::wstring path;
    Check(server->GetLoggerPath(&path));
    if (path != m_loggerPath) SwitchLogger(path);

    LONG count = 0;
    for (LONG index = 1; SUCCEEDED(settings->GetFeatureCount(&count)) && index <= count; ++index) {
      std::wstring name;
      Check(settings->GetFeatureName(index, &name));
      Check(server->SetComponent(m_component.c_str()));
      DWORD level = 0;
      Check(server->GetFeatureLevel(name.c_str(), &level));
      WriteFlag(RegisterFeature(name), level);
    }
  }

  // Logging is off from here until a library of the new path is bound; a
  // path that does not load keeps the old path stored, so the next reload
  // tries again.
  void SwitchLogger(const std::wstring& path) {
    m_logger.store(nullptr);
    std::string why;
    if (path.empty()) return;  // the configuration names no logger
    if (!fvlog::IsTrustedLibraryFile(path, why)) {
      std::fprintf(stderr, "diagnostics sink: logger library \"%s\" not loaded: %s\n",
                   fvp::Utf8FromWide(path).c_str(), why.c_str());
      return;
    }
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return;
    auto emit = reinterpret_cast<PFN_Emit>(GetProcAddress(module, kLoggerEmitExport));
    if (!emit) {
      FreeLibrary(module);
      return;
    }
    m_logger.store(std::make_shared<const LoggerModule>(module, emit));
    m_loggerPath = path;
  }

  std::shared_ptr<DiagState> m_state;     // the machinery this sink belongs to
  IOrvDiagConfig* m_pServer = nullptr;    // the server; null when not created
  std::atomic<DWORD> m_gitCookie{0};      // interface-table registration, 0 when none
  const std::wstring m_company;
  const std::wstring m_component;
  std::wstring m_loggerPath;              // path of the bound library (sink lock)
  std::atomic<LoggerRef> m_logger;        // the bound library and its Emit, or none
  std::mutex m_sinkLock;                  // held during a reload
  DWORD m_eventCookie = 0;                // advise cookie, 0 when not advised
  std::atomic<bool> m_stopping{false};    // set before the notifications stop
};

// ---- The sink thread --------------------------------------------------------
DWORD WINAPI DiagSinkThreadProc(LPVOID parameter) {
  std::shared_ptr<DiagState> state = std::move(*static_cast<std::shared_ptr<DiagState>*>(parameter));
  delete static_cast<std::shared_ptr<DiagState>*>(parameter);

  std::shared_ptr<_OrvDiagSink> sink;
  {
    std::lock_guard<std::mutex> guard(state->diagLock);
    try {
      sink = std::make_shared<_OrvDiagSink>(state->company, state->component, state);
      if (sink->HasServer()) g_LogObject.Set(sink);
    } catch (...) {
      sink.reset();
    }
  }
  SetEvent(state->readyEvent);

  if (sink && sink->HasServer()) WaitWithMessagePump(state->quitEvent, INFINITE);

  if (sink) {
    sink->StopEvents();
    std::lock_guard<std::mutex> guard(state->diagLock);
    g_LogObject.TakeIf(sink.get());  // a newer sink may sit there after a timed-out stop
    sink->Shutdown();
    sink.reset();  // destroyed now, or when the last line or trace using it ends
  }
  return 0;
}

// ---- Start and stop ---------------------------------------------------------
// Recursive: the waits below pump messages, and a dispatched call may start
// the sink again on the same thread (it then returns at once).
std::recursive_mutex g_startStopLock;
std::shared_ptr<DiagState> g_state;  // the started machinery, or none
HANDLE g_thread = nullptr;           // its thread

}  // namespace

void StartDiagSink(const wchar_t* company, const wchar_t* component) {
  std::lock_guard<std::recursive_mutex> guard(g_startStopLock);
  if (g_thread) return;

  auto state = std::make_shared<DiagState>();
  state->quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state->readyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!state->quitEvent || !state->readyEvent) return;
  state->company = company ? company : L"";
  state->component = component ? component : L"";

  auto* parameter = new std::shared_ptr<DiagState>(state);
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, DiagSinkThreadProc, parameter, 0, &threadId);
  if (!thread) {
    delete parameter;
    return;
  }
  g_state = state;
  g_thread = thread;
  WaitWithMessagePump(state->readyEvent, INFINITE);
  CloseHandle(state->readyEvent);
  state->readyEvent = nullptr;
}

void StopDiagSink() {
  std::lock_guard<std::recursive_mutex> guard(g_startStopLock);
  if (!g_state) return;
  std::shared_ptr<DiagState> state = std::move(g_state);
  if (g_thread) {
    SetEvent(state->quitEvent);
    DWORD exitCode = 0;
    if (WaitWithMessagePump(g_thread, kStopWaitMs) != WAIT_OBJECT_0 && GetExitCodeThread(g_thread, &exitCode) &&
        exitCode == STILL_ACTIVE) {
      // Never killed: it may hold a lock. It keeps its state and ends by itself.
      CLogClient& log = SinkLog();
      if (log.LogOn(LOG_ERROR))
        log._LogFmtError(L"StopDiagSink failed because the diagnostics thread did not end within %d ms",
                         static_cast<int>(kStopWaitMs));
    }
    CloseHandle(g_thread);
    g_thread = nullptr;
  }
}

namespace fvlog {
void SetDiagConfigFactory(PFN_OrvDiagConfigCreate factory) { g_factoryOverride.store(factory); }
}  // namespace fvlog
