// Function tracing: an entry line, parameter lines, output values and an
// exit line with the result, on the tracing class's feature (entry, exit)
// and data feature (parameters, outputs).
//
// Include as "log/FuncTrace.h" (link `support_log`).
//
// Contract:
// - A trace is made only when the feature or data flag has bit 4 and a sink
//   is present (BeginFuncTrace does that test); it lives on the heap, is
//   owned by a CFuncTraceHolder on the stack, is used by one thread and
//   never copied. It keeps the sink it was made with alive.
// - The trace keeps pointers, not copies: the names, flag words, result
//   variables and output values must outlive it. Flags are read at every
//   line, so a level change while the function runs applies to the next.
// - The destructor writes the output line (data flag bit 4) and always the
//   exit line; nothing it formats lets an exception escape.
//
// Typical use:
//   CFuncTraceHolder trace(BeginFuncTrace(this, L"CScannerLLD::Lock"));
//   if (trace && DataLogOn(LOG_INFO)) trace->SetResultHRESULT(&hr, L"DWORD dwTimeout = %d", t);
//   ...
//   trace.End();   // before each return, with the result set
#pragma once

#include <cstdarg>
#include <map>
#include <string>

#include "log/LogInterface.h"
#include "platform/types.h"

class CLogClient;

// Type codes of output values.
enum FuncTraceParamType : INT {
  TRACE_UCHAR = 0,
  TRACE_CHAR = 1,
  TRACE_BYTE = 2,
  TRACE_WORD = 3,
  TRACE_HRESULT = 4,
  TRACE_SHORT = 5,
  TRACE_LONG = 6,
  TRACE_FLOAT = 7,
  TRACE_DOUBLE = 8,
  TRACE_INT64 = 9,
  TRACE_UINT64 = 10,
  TRACE_WSTRING = 11,  // std::wstring
  TRACE_PTR = 12,      // pointer-sized value, e.g. a wide C string for %s
};

class CFuncTrace {
 public:
  CFuncTrace(const wchar_t* functionName, CLogInterfaceRef logger, const std::wstring* featureName,
             DWORD* featureFlag, const std::wstring* dataFeatureName, DWORD* dataFlag);
  virtual ~CFuncTrace();
  CFuncTrace(const CFuncTrace&) = delete;
  CFuncTrace& operator=(const CFuncTrace&) = delete;

  void LogParamsV(const wchar_t* format, va_list args);
  void LogParams(const wchar_t* format, ...);

  // Each stores where the exit line reads the result; with a format it also
  // writes the parameter line.
  void SetResultHRESULT(const HRESULT* result, const wchar_t* format = nullptr, ...);
  void SetResultBool(const bool* result, const wchar_t* format = nullptr, ...);
  void SetResultInt(const INT* result, const wchar_t* format = nullptr, ...);
  void SetResultString(const std::wstring* result, const wchar_t* format = nullptr, ...);
  void SetResultPointer(const void* const* result, const wchar_t* format = nullptr, ...);
  void SetResultDWORD(const DWORD* result, const wchar_t* format = nullptr, ...);
  void SetResultWORD(const WORD* result, const wchar_t* format = nullptr, ...);
  void SetResultFloat(const float* result, const wchar_t* format = nullptr, ...);

  // Triples (format, value pointer, type code), ended by a null format or
  // pointer, registered under 0, 1, 2, ...; a later call renumbers from 0.
  void AddOutputParams(const wchar_t* format, const void* value, INT type, ...);

 private:
  struct OutputValue {
    const wchar_t* format;
    INT type;
    const void* value;
  };

  void Write(DWORD level, const std::wstring& name, const std::wstring& text) const;
  std::wstring FormatOutput(const OutputValue& value) const;
  std::wstring FormatResult() const;

  CLogInterfaceRef m_logger;               // the sink when the trace was made
  const std::wstring* m_featureName;       // the class's feature name
  const std::wstring* m_dataFeatureName;   // the class's data feature name
  DWORD* m_featureFlag;                    // bound word or the class's default flag
  const wchar_t* m_functionName;           // "Class::Method"
  DWORD* m_dataFlag;                       // bound word or the class's default flag
  const HRESULT* m_pHResult = nullptr;     // result slots; the first set one is shown
  const bool* m_pBool = nullptr;
  const INT* m_pInt = nullptr;
  const std::wstring* m_pString = nullptr;
  const void* const* m_pPointer = nullptr;
  const DWORD* m_pDword = nullptr;
  const WORD* m_pWord = nullptr;
  const float* m_pFloat = nullptr;
  std::map<INT, OutputValue> m_outputs;    // printed at exit, by index
};

// Owns one trace for a scope; its end deletes the trace (the exit line).
class CFuncTraceHolder {
 public:
  explicit CFuncTraceHolder(CFuncTrace* trace = nullptr) : m_pTrace(trace) {}
  virtual ~CFuncTraceHolder() { End(); }
  CFuncTraceHolder(const CFuncTraceHolder&) = delete;
  CFuncTraceHolder& operator=(const CFuncTraceHolder&) = delete;

  void Reset(CFuncTrace* trace) {
    End();
    m_pTrace = trace;
  }
  // Writes the exit line now.
  void End() {
    delete m_pTrace;
    m_pTrace = nullptr;
  }
  CFuncTrace* operator->() const { return m_pTrace; }
  CFuncTrace* Get() const { return m_pTrace; }
  explicit operator bool() const { return m_pTrace != nullptr; }

 private:
  CFuncTrace* m_pTrace;
};

// The calling pattern's first step: a new trace when the client's feature
// or data flag has bit 4 and a sink is present, else null.
CFuncTrace* BeginFuncTrace(CLogClient* client, const wchar_t* functionName);
