// The trace of one COM-facing call in one statement: the function trace,
// the result its exit line shows and the parameter line, as the HAL service
// and the in-process HAL begin their operations.
//
// Include as "log/CallTrace.h" (link `support_log`).
//
// Contract:
// - `CCallTrace trace(this, L"Class::Method", &hr, L"lCC = 0x%08X", lCC)`
//   begins a function trace (log/FuncTrace.h) when the client's flags ask
//   for one; its exit line, at the end of the scope, shows the value `hr`
//   has then. Declare the result before the trace, so that it outlives it.
// - The result is an HRESULT or a DWORD, shown as each is; without one the
//   exit line shows none (another kind is set through `->`). The parameter
//   line is written only with a format.
// - `Output` adds output values as CFuncTrace::AddOutputParams takes them,
//   without the terminating null. Nothing is written when tracing is off:
//   the arguments are still evaluated, so pass no expensive ones.
#pragma once

#include "log/FuncTrace.h"
#include "platform/types.h"

class CCallTrace {
 public:
  CCallTrace(CLogClient* owner, const wchar_t* name) : m_trace(BeginFuncTrace(owner, name)) {}
  // A parameter line and no result.
  template <typename... Args>
  CCallTrace(CLogClient* owner, const wchar_t* name, const wchar_t* params, Args... args)
      : m_trace(BeginFuncTrace(owner, name)) {
    if (m_trace) m_trace->LogParams(params, args...);
  }
  template <typename... Args>
  CCallTrace(CLogClient* owner, const wchar_t* name, const HRESULT* result, const wchar_t* params = nullptr,
             Args... args)
      : m_trace(BeginFuncTrace(owner, name)) {
    if (m_trace) m_trace->SetResultHRESULT(result, params, args...);
  }
  template <typename... Args>
  CCallTrace(CLogClient* owner, const wchar_t* name, const DWORD* result, const wchar_t* params = nullptr,
             Args... args)
      : m_trace(BeginFuncTrace(owner, name)) {
    if (m_trace) m_trace->SetResultDWORD(result, params, args...);
  }
  CCallTrace(const CCallTrace&) = delete;
  CCallTrace& operator=(const CCallTrace&) = delete;

  // (format, value, TRACE_ type) triples for the output line.
  template <typename... More>
  void Output(const wchar_t* format, const void* value, INT type, More... more) {
    if (m_trace) m_trace->AddOutputParams(format, value, type, more..., nullptr);
  }
  // Writes the exit line now.
  void End() { m_trace.End(); }
  // The trace; null when tracing is off.
  CFuncTrace* operator->() const { return m_trace.Get(); }
  explicit operator bool() const { return static_cast<bool>(m_trace); }

 private:
  CFuncTraceHolder m_trace;
};
