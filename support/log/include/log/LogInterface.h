// The log sink, its holder and the process-wide feature registry.
//
// Include as "log/LogInterface.h" (link `support_log`).
//
// Contract:
// - A process has at most one sink at a time; it sits in the holder
//   `g_LogObject`, from which every log client reads it at each use.
//   Holders share ownership of their sink: a line being written, or a
//   function trace that was made with a sink, keeps that sink alive after
//   it has been taken out of the holder, so removing a sink never races
//   with a log call. Reading and replacing the sink are safe from any
//   thread.
// - Whether a line is written is decided by the caller from a per-feature
//   flag word (bits: 1 error, 2 warning, 4 information and tracing). Flag
//   words live in the feature registry, are created with 0, keep their
//   address until the process ends and are changed in place by the sink;
//   read and write them with ReadFlag/WriteFlag (one aligned 32-bit access).
// - Feature names compare exactly (case-sensitive); a feature "X" and its
//   data feature "X.Data" are two independent entries. Names are never
//   removed; GetFeatureNames lists them in order of first registration.
// - Log() may be called from any thread concurrently; every implementation
//   must allow that. It reports nothing.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

// Class of a log line; the same values are the bits of a flag word.
enum LogEntryClass : DWORD {
  LOG_ERROR = 1,
  LOG_WARNING = 2,
  LOG_INFO = 4,
};

class CLogInterface {
 public:
  CLogInterface();
  virtual ~CLogInterface();
  CLogInterface(const CLogInterface&) = delete;
  CLogInterface& operator=(const CLogInterface&) = delete;

  // Delivers one line. Strings belong to the caller for the call's length.
  virtual void Log(DWORD level, DWORD processId, DWORD threadId, const wchar_t* timestamp,
                   const wchar_t* feature, const wchar_t* message) = 0;
  // The feature's flag word, never null. The base registers the name and
  // leaves its level as it is; a sink may first set the configured level.
  virtual DWORD* GetFeatureFlagPtr(std::wstring featureName);

  // "YYYY-MM-DD hh:mm:ss:mmm", local time.
  static std::wstring GetLogTimestamp();
  // Wide printf (Windows wide-format rules) under the current locale; the
  // empty string when the text cannot be built.
  static std::wstring StringPrintf(const wchar_t* format, ...);
};

using CLogInterfaceRef = std::shared_ptr<CLogInterface>;

// Holder of the current sink (which may be none).
class CLogInterfacePtr {
 public:
  CLogInterfacePtr() = default;
  explicit CLogInterfacePtr(CLogInterfaceRef sink) : m_sink(std::move(sink)) {}
  CLogInterfacePtr(const CLogInterfacePtr&) = delete;
  CLogInterfacePtr& operator=(const CLogInterfacePtr&) = delete;

  CLogInterfaceRef Get() const { return m_sink.load(std::memory_order_acquire); }
  void Set(CLogInterfaceRef sink) { m_sink.store(std::move(sink), std::memory_order_release); }
  // Empties the holder and hands back what it held.
  CLogInterfaceRef Take() { return m_sink.exchange(nullptr, std::memory_order_acq_rel); }
  // Empties the holder only if it still holds `expected`; true if it did.
  bool TakeIf(const CLogInterface* expected);
  explicit operator bool() const { return Get() != nullptr; }

 private:
  std::atomic<CLogInterfaceRef> m_sink;
};

// The process-wide holder, every log client's default. At static
// destruction it drops the sink it still holds (ReleaseGlobalLogObject).
extern CLogInterfacePtr g_LogObject;

CLogInterfacePtr* GetLogObjectHolder();
// Forgets a client's holder; frees neither holder nor sink.
void ClearLogObjectRef(CLogInterfacePtr*& holder);
// Drops the sink held by g_LogObject, if any.
void ReleaseGlobalLogObject();

// Registers a feature name (flag 0 when new) and returns its flag word.
DWORD* RegisterFeature(const std::wstring& featureName);
std::vector<std::wstring> GetFeatureNames();

// One aligned 32-bit access to a flag word that other threads may change.
inline DWORD ReadFlag(const DWORD* flag) {
  return std::atomic_ref<DWORD>(*const_cast<DWORD*>(flag)).load(std::memory_order_relaxed);
}
inline void WriteFlag(DWORD* flag, DWORD value) {
  std::atomic_ref<DWORD>(*flag).store(value, std::memory_order_relaxed);
}
