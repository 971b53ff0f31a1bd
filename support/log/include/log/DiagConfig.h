// The diagnostics-configuration server as the diagnostics sink uses it.
//
// Include as "log/DiagConfig.h". The server is an outside component: a
// library (kDiagConfigLibrary, found by the usual library search) whose
// export "OrvDiagConfigCreate" makes the server object.
//
// Contract of the server:
// - Objects are reference counted (AddRef/Release) and callable from any
//   thread. Every operation returns an HRESULT; on failure outputs are left
//   unchanged.
// - The configuration names, per component, the configured features with
//   their levels, and one logger library path. A feature the component does
//   not list has level 0.
// - After Advise, OnConfigChanged is raised, from a thread of the server's
//   own, whenever the configuration changes. When Unadvise returns, no call
//   of that events object is running and none will follow, so the events
//   object may be destroyed then.
// - Creation fails (the server is "not available") when it has no
//   configuration.
#pragma once

#include <string>

#include "platform/types.h"

// Raised by the server (event DISPID 1, no arguments).
class IOrvDiagConfigEvents {
 public:
  virtual HRESULT OnConfigChanged() = 0;

 protected:
  ~IOrvDiagConfigEvents() = default;
};

// One component's settings.
class IOrvDiagComponentSettings {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // Number of configured feature names.
  virtual HRESULT GetFeatureCount(LONG* count) = 0;
  // The feature name at a 1-based index.
  virtual HRESULT GetFeatureName(LONG index, std::wstring* name) = 0;

 protected:
  ~IOrvDiagComponentSettings() = default;
};

class IOrvDiagConfig {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  virtual HRESULT SetCompany(const wchar_t* company) = 0;
  // Connects the events object; *cookie is never 0 on success.
  virtual HRESULT Advise(IOrvDiagConfigEvents* events, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT GetComponentSettings(const wchar_t* component, IOrvDiagComponentSettings** settings) = 0;
  virtual HRESULT GetLoggerPath(std::wstring* path) = 0;
  // The component the level queries that follow are about.
  virtual HRESULT SetComponent(const wchar_t* component) = 0;
  // Level of a configured feature, asked on a configuration reload.
  virtual HRESULT GetFeatureLevel(const wchar_t* feature, DWORD* level) = 0;
  // Level of a feature a log client is binding.
  virtual HRESULT QueryFeatureLevel(const wchar_t* feature, DWORD* level) = 0;

 protected:
  ~IOrvDiagConfig() = default;
};

inline constexpr const wchar_t* kDiagConfigLibrary = L"OrvDiagConfig.dll";
inline constexpr const char* kDiagConfigFactory = "OrvDiagConfigCreate";
using PFN_OrvDiagConfigCreate = HRESULT (*)(IOrvDiagConfig** server);

// Signature of the logger library's export "Emit".
using PFN_Emit = void (*)(const wchar_t* company, DWORD level, DWORD processId, DWORD threadId,
                          const wchar_t* timestamp, const wchar_t* feature, const wchar_t* message);
inline constexpr const char* kLoggerEmitExport = "Emit";
