// The common start and end of a driver operation, in one object: its trace
// lines, its typed result and the state check the state-bound operations
// make.
//
// Contract:
// - A driver object's operation makes `lld::Call call(this, L"Name")`
//   (with an optional parameter line): a function trace (log/FuncTrace.h)
//   whose exit line shows the result given to `call.Return(...)`.
// - A command of the command set makes `lld::CommandCall` with its table
//   entry's name and trace kind: the info lines "<name> Entered" (a full
//   stop after it for kEntryDot) and "<name> Exit. [TRUE|FALSE]", the exit
//   line written by Return; Trace::kNone writes neither. The command
//   transport (DoSCSICommand) writes its lines through the same object.
// - `Fail` writes an error line and answers its code: the one way an
//   operation says why it failed.
// - `RequireStatus` passes an operation the state allows; otherwise it logs
//   "<name> failed because m_ulStatus is %d" and records errWrongSequence,
//   which `Result()` then returns.
#pragma once

#include "api/LLDTypes.h"
#include "device/CommandSet.h"
#include "log/FuncTrace.h"
#include "log/LogClient.h"

namespace lld {

class Call {
 public:
  Call(CLogClient* owner, const wchar_t* name)
      : m_owner(owner), m_name(name), m_trace(BeginFuncTrace(owner, name)) {
    if (m_trace) m_trace->SetResultInt(&m_result);
  }
  template <typename... Args>
  Call(CLogClient* owner, const wchar_t* name, const wchar_t* params, Args... args)
      : m_owner(owner), m_name(name), m_trace(BeginFuncTrace(owner, name)) {
    if (m_trace) m_trace->SetResultInt(&m_result, params, args...);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Records the result for the exit line and answers it.
  LLDError Return(LONG result) {
    m_result = static_cast<INT>(result);
    return static_cast<LLDError>(result);
  }
  LLDError Result() const { return static_cast<LLDError>(m_result); }

  // Writes the error line (a format and its arguments, when error lines
  // are on) and answers `error` as Return does.
  template <typename... Args>
  LLDError Fail(LONG error, const wchar_t* format, Args... args) {
    if (m_owner->LogOn(LOG_ERROR)) m_owner->_LogFmtError(format, args...);
    return Return(error);
  }

  // `allowed`, or false after the line "<name> failed because m_ulStatus
  // is %d" (`lineName` in place of the call's name where the line names
  // another operation) and errWrongSequence recorded.
  bool RequireStatus(bool allowed, ULONG status, const wchar_t* lineName = nullptr) {
    if (allowed) return true;
    if (m_owner->LogOn(LOG_ERROR))
      m_owner->_LogFmtError(L"%s failed because m_ulStatus is %d", lineName ? lineName : m_name, status);
    Return(errWrongSequence);
    return false;
  }

  // Adds output values to the exit line: (format, value, TRACE_ type)
  // triples, as CFuncTrace::AddOutputParams takes them without the
  // terminating null. Nothing when tracing is off.
  template <typename... More>
  void Output(const wchar_t* format, const void* value, INT type, More... more) {
    if (m_trace) m_trace->AddOutputParams(format, value, type, more..., nullptr);
  }
  // The trace; null when tracing is off.
  CFuncTrace* Trace() const { return m_trace.Get(); }

 private:
  CLogClient* m_owner;
  const wchar_t* m_name;
  INT m_result = errOK;
  CFuncTraceHolder m_trace;
};

class CommandCall {
 public:
  CommandCall(CLogClient& owner, const Operation& op) : CommandCall(owner, op.name, op.trace) {}
  // The transport's own lines, named as a command's.
  CommandCall(CLogClient& owner, const wchar_t* name, Trace trace)
      : m_owner(owner), m_name(name), m_trace(trace) {
    if (m_trace == lld::Trace::kNone || !m_owner.LogOn(LOG_INFO)) return;
    m_owner._LogFmtInfo(m_trace == lld::Trace::kEntryDot ? L"%s Entered." : L"%s Entered", m_name);
  }
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  bool Return(bool result) {
    if (m_trace != lld::Trace::kNone && m_owner.LogOn(LOG_INFO))
      m_owner._LogFmtInfo(L"%s Exit. [%s]", m_name, result ? L"TRUE" : L"FALSE");
    return result;
  }

 private:
  CLogClient& m_owner;
  const wchar_t* m_name;
  Trace m_trace;
};

}  // namespace lld
