// The one-statement call trace writes the lines of the hand-written
// preamble it replaces, at every level.
#include <functional>

#include <gtest/gtest.h>

#include "log/CallTrace.h"
#include "log/LogClient.h"
#include "platform/errors.h"
#include "fvlogtest/recording_sink.h"

namespace {

// Its feature name "Traced" matches the flags the test writes for "Traced" and "Traced.Data".
class Traced : public CLogClient {
 public:
  Traced() : CLogClient(L"Traced") {}
};

// The two forms of each case must write identical lines at every level combination.
struct Preamble {
  const char* name;
  std::function<void(Traced*, LONG*)> byHand;
  std::function<void(Traced*, LONG*)> guarded;
};

const Preamble kPreambles[] = {
    {"HRESULT with parameters and outputs",
     [](Traced* t, LONG* status) {
       HRESULT hr = E_INVALIDARG;
       // BeginFuncTrace gives null when tracing is off, so each later use of the trace is guarded
       // by the if.
       CFuncTraceHolder trace(BeginFuncTrace(t, L"Traced::Lock"));
       if (trace) {
         trace->SetResultHRESULT(&hr, L"LONG lPID = 0x%08X, DWORD dwTimeout = %d", 7, 50u);
         trace->AddOutputParams(L"*lpStatus = 0x%08X", status, TRACE_LONG, nullptr);
       }
       *status = 0x12;
       hr = S_OK;
       // The hand form ends explicitly after the result is final, and the guarded form has no End,
       // so its matching exit line has to come from leaving scope.
       trace.End();
     },
     [](Traced* t, LONG* status) {
       HRESULT hr = E_INVALIDARG;
       CCallTrace trace(t, L"Traced::Lock", &hr, L"LONG lPID = 0x%08X, DWORD dwTimeout = %d", 7, 50u);
       // The output's value is read at exit, so the 0x12 written after this line is what is
       // logged.
       trace.Output(L"*lpStatus = 0x%08X", status, TRACE_LONG);
       *status = 0x12;
       hr = S_OK;
     }},
    {"HRESULT alone",
     [](Traced* t, LONG*) {
       HRESULT hr = S_OK;
       CFuncTraceHolder trace(BeginFuncTrace(t, L"Traced::Init"));
       if (trace) trace->SetResultHRESULT(&hr);
       hr = E_FAIL;
       trace.End();
     },
     [](Traced* t, LONG*) {
       HRESULT hr = S_OK;
       CCallTrace trace(t, L"Traced::Init", &hr);
       hr = E_FAIL;
     }},
    {"DWORD with parameters",
     [](Traced* t, LONG*) {
       DWORD result = 0;
       CFuncTraceHolder trace(BeginFuncTrace(t, L"Traced::Handler"));
       if (trace) trace->SetResultDWORD(&result, L"DWORD dwControl = 0x%08X", 5u);
       result = 120;
       trace.End();
     },
     [](Traced* t, LONG*) {
       DWORD result = 0;
       CCallTrace trace(t, L"Traced::Handler", &result, L"DWORD dwControl = 0x%08X", 5u);
       result = 120;
     }},
    {"parameters without a result",
     [](Traced* t, LONG*) {
       CFuncTraceHolder trace(BeginFuncTrace(t, L"Traced::Notify"));
       // Without End, the exit line comes when the holder goes out of scope.
       if (trace) trace->LogParams(L"dwEventType = 0x%X", 0x8000u);
     },
     [](Traced* t, LONG*) { CCallTrace trace(t, L"Traced::Notify", L"dwEventType = 0x%X", 0x8000u); }},
    {"neither", [](Traced* t, LONG*) { CFuncTraceHolder trace(BeginFuncTrace(t, L"Traced::Run")); },
     [](Traced* t, LONG*) { CCallTrace trace(t, L"Traced::Run"); }},
};

TEST(CallTraceTest, WritesTheLinesOfTheHandWrittenPreambleAtEveryLevel) {
  // The default AsRegistered levels leave the flag words exactly as the loop writes them.
  auto sink = std::make_shared<fvlogtest::RecordingSink>();
  g_LogObject.Set(sink);
  Traced traced;
  // Each call drains the sink, so the hand run and the guarded run are compared on their own lines
  // only.
  auto lines = [&] {
    std::vector<std::wstring> out;
    for (const auto& l : sink->Take())
      out.push_back(std::to_wstring(l.level) + L" " + l.feature + L" " + l.message);
    return out;
  };
  // Pairs of feature and data levels, where 4 is the bit that turns tracing on, covering all four
  // on and off combinations.
  const DWORD levels[][2] = {{0, 0}, {4, 0}, {0, 4}, {4, 4}};
  for (const Preamble& p : kPreambles) {
    for (const auto& level : levels) {
      WriteFlag(RegisterFeature(L"Traced"), level[0]);
      WriteFlag(RegisterFeature(L"Traced.Data"), level[1]);
      LONG status = 0;
      p.byHand(&traced, &status);
      const auto expected = lines();
      p.guarded(&traced, &status);
      EXPECT_EQ(lines(), expected) << p.name << ", levels " << level[0] << "/" << level[1];
      // If every level wrote nothing, both forms would match trivially, so the fully on case must
      // produce lines.
      if (level[0] == 4 && level[1] == 4) {
        EXPECT_FALSE(expected.empty()) << p.name;
      }
    }
  }
  // Detaches the sink so that later tests do not log into it.
  g_LogObject.Take();
}

}  // namespace
