// Function tracing: entry, parameter, output and exit lines.
#include "log/FuncTrace.h"

#include <new>

#include "LogPrivate.h"
#include "log/LogClient.h"
#include "platform/sysinfo.h"

// The feature names and flag words are held by pointer and read later. The client that owns the
// names must therefore outlive the trace. The entry line is written only when the feature flag has
// LOG_INFO when the trace is built.
CFuncTrace::CFuncTrace(const wchar_t* functionName, CLogInterfaceRef logger, const std::wstring* featureName,
                       DWORD* featureFlag, const std::wstring* dataFeatureName, DWORD* dataFlag)
    : m_logger(std::move(logger)),
      m_featureName(featureName),
      m_dataFeatureName(dataFeatureName),
      m_featureFlag(featureFlag),
      m_functionName(functionName ? functionName : L""),
      m_dataFlag(dataFlag) {
  if (ReadFlag(m_featureFlag) & LOG_INFO) Write(LOG_INFO, *m_featureName, m_functionName + std::wstring(L" Entered."));
}

// Output values are read through their stored pointers here, so they show the values at exit. The
// output line goes to the data feature only when its flag has LOG_INFO and at least one output was
// added. The nested catches keep any exception from leaving the destructor.
CFuncTrace::~CFuncTrace() {
  std::wstring text = m_functionName + std::wstring(L": ");
  try {
    if (ReadFlag(m_dataFlag) & LOG_INFO) {
      bool any = false;
      for (const auto& [index, value] : m_outputs) {
        if (any) text += L", ";
        text += FormatOutput(value);
        any = true;
      }
      if (any) Write(LOG_INFO, *m_dataFeatureName, text);
    }
  } catch (...) {
    try {
      text += L" Exception Caught.";
      Write(LOG_ERROR, *m_dataFeatureName, text);
    } catch (...) {
      try {
        Write(LOG_ERROR, *m_featureName, L"Unhandled exception while trying to log output paramters");
      } catch (...) {
      }
    }
  }

  // The exit line is written whatever the flags now hold. If FormatResult throws, an error line is
  // written first and the exit line goes out without a result suffix.
  try {
    std::wstring exitText = m_functionName + std::wstring(L" Exited");
    try {
      exitText += FormatResult();
    } catch (...) {
      Write(LOG_ERROR, *m_featureName, L"Unhandled exception while trying to log return code");
    }
    Write(LOG_INFO, *m_featureName, exitText);
  } catch (...) {
  }
}

// Drops the line when there is no logger. Each line takes its own local timestamp and the current
// process and thread ids.
void CFuncTrace::Write(DWORD level, const std::wstring& name, const std::wstring& text) const {
  if (!m_logger) return;
  m_logger->Log(level, GetCurrentProcessId(), GetCurrentThreadId(), CLogInterface::GetLogTimestamp().c_str(),
                name.c_str(), text.c_str());
}

// The data flag is read at each call, not at construction. A format that cannot be built drops the
// line. Lines read as "Function: text".
void CFuncTrace::LogParamsV(const wchar_t* format, va_list args) {
  if (!format || !(ReadFlag(m_dataFlag) & LOG_INFO)) return;
  try {
    std::wstring text;
    if (!fvlog::FormatV(text, false, format, args)) return;
    Write(LOG_INFO, *m_dataFeatureName, m_functionName + std::wstring(L": ") + text);
  } catch (const std::bad_alloc&) {
    // a parameter line that cannot be built is dropped
  }
}

void CFuncTrace::LogParams(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  LogParamsV(format, args);
  va_end(args);
}

// Each setter stores a pointer to the caller's result, not a copy, so FormatResult reads the value
// only when the trace is destroyed. With a null format the setter only records the slot.
#define FV_TRACE_SETTER(Name, Type, slot) \
  void CFuncTrace::Name(Type result, const wchar_t* format, ...) { \
    slot = result;                                                 \
    if (!format) return;                                           \
    va_list args;                                                  \
    va_start(args, format);                                        \
    LogParamsV(format, args);                                      \
    va_end(args);                                                  \
  }

FV_TRACE_SETTER(SetResultHRESULT, const HRESULT*, m_pHResult)
FV_TRACE_SETTER(SetResultBool, const bool*, m_pBool)
FV_TRACE_SETTER(SetResultInt, const INT*, m_pInt)
FV_TRACE_SETTER(SetResultString, const std::wstring*, m_pString)
FV_TRACE_SETTER(SetResultPointer, const void* const*, m_pPointer)
FV_TRACE_SETTER(SetResultDWORD, const DWORD*, m_pDword)
FV_TRACE_SETTER(SetResultWORD, const WORD*, m_pWord)
FV_TRACE_SETTER(SetResultFloat, const float*, m_pFloat)

#undef FV_TRACE_SETTER

void CFuncTrace::AddOutputParams(const wchar_t* format, const void* value, INT type, ...) {
  // After the first triple, the arguments repeat as format, value pointer and type. The list ends
  // at a null format or a null value, and no type is read after a null value. Indices start at 0
  // on each call, so a later call overwrites entries at the same indices. For example, (L"a=%d",
  // &a, TRACE_LONG, L"b=%s", &b, TRACE_WSTRING, nullptr) fills indices 0 and 1.
  va_list args;
  va_start(args, type);
  for (INT index = 0; format && value; ++index) {
    m_outputs[index] = OutputValue{format, type, value};
    format = va_arg(args, const wchar_t*);
    if (!format) break;
    value = va_arg(args, const void*);
    if (!value) break;
    type = va_arg(args, INT);
  }
  va_end(args);
}

// Reads the pointee at its own width. Small integers are widened to int and float to double, the
// types a variadic printf expects. TRACE_PTR reads a stored wide-string pointer. An unrecognized
// type yields a placeholder instead of touching the value.
std::wstring CFuncTrace::FormatOutput(const OutputValue& v) const {
  const void* p = v.value;
  switch (v.type) {
    case TRACE_UCHAR:
    case TRACE_BYTE: return CLogInterface::StringPrintf(v.format, static_cast<int>(*static_cast<const uint8_t*>(p)));
    case TRACE_CHAR: return CLogInterface::StringPrintf(v.format, static_cast<int>(*static_cast<const int8_t*>(p)));
    case TRACE_WORD: return CLogInterface::StringPrintf(v.format, static_cast<int>(*static_cast<const uint16_t*>(p)));
    case TRACE_SHORT: return CLogInterface::StringPrintf(v.format, static_cast<int>(*static_cast<const int16_t*>(p)));
    case TRACE_HRESULT:
    case TRACE_LONG: return CLogInterface::StringPrintf(v.format, *static_cast<const int32_t*>(p));
    case TRACE_FLOAT: return CLogInterface::StringPrintf(v.format, static_cast<double>(*static_cast<const float*>(p)));
    case TRACE_DOUBLE: return CLogInterface::StringPrintf(v.format, *static_cast<const double*>(p));
    case TRACE_INT64: return CLogInterface::StringPrintf(v.format, *static_cast<const int64_t*>(p));
    case TRACE_UINT64: return CLogInterface::StringPrintf(v.format, *static_cast<const uint64_t*>(p));
    case TRACE_WSTRING: return CLogInterface::StringPrintf(v.format, static_cast<const std::wstring*>(p)->c_str());
    case TRACE_PTR: return CLogInterface::StringPrintf(v.format, *static_cast<const wchar_t* const*>(p));
    default: return L"[Unknown Param Type]";
  }
}

// The first slot that is set wins, in this fixed order, so if two setters were called the earlier
// one in this list is used. With no slot set the exit line ends in ".". An HRESULT of 0x80004005
// gives ": (0x80004005)".
std::wstring CFuncTrace::FormatResult() const {
  if (m_pHResult) return CLogInterface::StringPrintf(L": (0x%08X)", static_cast<DWORD>(*m_pHResult));
  if (m_pBool) return *m_pBool ? L": (TRUE)" : L": (FALSE)";
  if (m_pInt) return CLogInterface::StringPrintf(L": (%d)", *m_pInt);
  if (m_pString) return CLogInterface::StringPrintf(L": (%s)", m_pString->c_str());
  if (m_pPointer)
    return CLogInterface::StringPrintf(L": (0x%8X)", static_cast<DWORD>(reinterpret_cast<uintptr_t>(*m_pPointer)));
  if (m_pDword) return CLogInterface::StringPrintf(L": (0x%8X)", *m_pDword);
  if (m_pWord) return CLogInterface::StringPrintf(L": (0x%4X)", static_cast<unsigned>(*m_pWord));
  if (m_pFloat) return CLogInterface::StringPrintf(L": (%f)", static_cast<double>(*m_pFloat));
  return L".";
}

// Returns null when there is no client, when neither flag has LOG_INFO, when no sink exists, or
// when construction throws. The trace is allocated with new, and destroying it writes the output
// and exit lines.
CFuncTrace* BeginFuncTrace(CLogClient* client, const wchar_t* functionName) {
  if (!client) return nullptr;
  const DWORD featureFlag = client->_getFeatureFlag();  // binds, so the data flag below is the bound one
  const DWORD dataFlag = client->_getDataFlag();
  // For example, a feature flag of 0 with LOG_INFO in the data flag still builds a trace. It
  // writes no entry line, but it does write parameter, output and exit lines.
  if (!((featureFlag | dataFlag) & LOG_INFO)) return nullptr;
  CLogInterfaceRef sink = client->GetLogObject();
  if (!sink) return nullptr;
  try {
    return new CFuncTrace(functionName, std::move(sink), &client->GetFeatureName(), client->FeatureFlagPtr(),
                          &client->GetDataFeatureName(), client->DataFlagPtr());
  } catch (...) {
    return nullptr;  // tracing never breaks the traced function
  }
}
