// Function tracing: entry, parameter, output and exit lines.
#include <stdexcept>

#include <gtest/gtest.h>

#include "fvlogtest/recording_sink.h"
#include "log/FuncTrace.h"
#include "log/LogClient.h"
#include "platform/errors.h"

namespace {

using fvlogtest::Line;
using fvlogtest::RecordingSink;

class Traced : public CLogClient {
 public:
  Traced() : CLogClient(L"Traced") {}

  // The calling pattern of the system's traced functions.
  HRESULT Lock(LONG pid, LONG* status, bool fail) {
    // hr starts as E_FAIL, so an exception before S_OK reports 0x80004005.
    HRESULT hr = E_FAIL;
    CFuncTraceHolder trace(BeginFuncTrace(this, L"Traced::Lock"));
    // The parameters and the result slot are set only when data info is on, which gives a plain
    // exit line when data logging is off.
    if (trace && DataLogOn(LOG_INFO)) trace->SetResultHRESULT(&hr, L"LONG lPID = 0x%08X", pid);
    // Format, value pointer and type code triples end at nullptr, and the values are read when the
    // output line is written.
    if (trace) trace->AddOutputParams(L"*lpStatus = 0x%08X", status, TRACE_LONG, L"hr = 0x%08X", &hr, TRACE_HRESULT,
                                      nullptr);
    *status = 0x12;
    // The throw skips End, so the holder's destructor writes the output and exit lines.
    if (fail) throw std::runtime_error("device gone");
    hr = S_OK;
    trace.End();
    return hr;
  }
};

class FuncTraceTest : public ::testing::Test {
 protected:
  void SetUp() override { g_LogObject.Set(m_sink); }
  void TearDown() override { g_LogObject.Take(); }
  // Writes the flag words for the feature and its data feature, which clients read when they test
  // a level.
  void Levels(DWORD feature, DWORD data) {
    WriteFlag(RegisterFeature(L"Traced"), feature);
    WriteFlag(RegisterFeature(L"Traced.Data"), data);
  }
  std::vector<std::wstring> Lines() {
    std::vector<std::wstring> out;
    for (const Line& l : m_sink->Take()) out.push_back(std::to_wstring(l.level) + L" " + l.feature + L" " + l.message);
    return out;
  }
  std::shared_ptr<RecordingSink> m_sink = std::make_shared<RecordingSink>();
  Traced m_traced;
  LONG m_status = 0;
};

TEST_F(FuncTraceTest, FeatureOnlyGivesEntryAndPlainExit) {
  Levels(4, 0);
  m_traced.Lock(7, &m_status, false);
  // With only the feature on, no result was set, so the exit line carries no value.
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"4 Traced Traced::Lock Entered.", L"4 Traced Traced::Lock Exited."}));
}

TEST_F(FuncTraceTest, DataOnlyGivesParametersOutputsAndResult) {
  Levels(0, 4);
  m_traced.Lock(7, &m_status, false);
  // With only data on, there is no Entered line, the parameters and outputs go to Traced.Data, and
  // the exit with its result goes to Traced.
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{
                         L"4 Traced.Data Traced::Lock: LONG lPID = 0x00000007",
                         L"4 Traced.Data Traced::Lock: *lpStatus = 0x00000012, hr = 0x00000000",
                         L"4 Traced Traced::Lock Exited: (0x00000000)",
                     }));
}

TEST_F(FuncTraceTest, NoTraceWhenNeitherFlagHasBit4OrNoSink) {
  Levels(3, 3);
  // Level 3 lacks bit 4, so no trace is made, and after the sink is detached none is made either.
  EXPECT_EQ(BeginFuncTrace(&m_traced, L"X::Y"), nullptr);
  Levels(4, 4);
  g_LogObject.Take();
  EXPECT_EQ(BeginFuncTrace(&m_traced, L"X::Y"), nullptr);
}

TEST_F(FuncTraceTest, ExceptionLeavingTheFunctionStillWritesTheExitLine) {
  Levels(4, 4);
  EXPECT_THROW(m_traced.Lock(1, &m_status, true), std::runtime_error);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  // The exception left hr at its initial E_FAIL, so the outputs and the result show 0x80004005.
  EXPECT_EQ(lines[2], L"4 Traced.Data Traced::Lock: *lpStatus = 0x00000012, hr = 0x80004005");
  EXPECT_EQ(lines[3], L"4 Traced Traced::Lock Exited: (0x80004005)");
}

TEST_F(FuncTraceTest, ResultFormats) {
  Levels(0, 0);  // the exit line is written whatever the flags say
  HRESULT hr = E_FAIL;
  bool yes = true, no = false;
  INT i = -5;
  std::wstring s = L"abc";
  // Only the low 32 bits are shown, padded with spaces to eight digits, so 0x1234567800ABCDEF
  // prints as "0x  ABCDEF".
  const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1234567800ABCDEFull));
  // A DWORD pads to eight hex digits and a WORD to four, so 0x1F gives "0x      1F" and 0xAB gives
  // "0x  AB".
  DWORD dw = 0x1F;
  WORD w = 0xAB;
  float f = 1.5f;
  struct Case {
    std::function<void(CFuncTrace&)> set;
    const wchar_t* expected;
  } cases[] = {
      {[&](CFuncTrace& t) { t.SetResultHRESULT(&hr); }, L"F Exited: (0x80004005)"},
      {[&](CFuncTrace& t) { t.SetResultBool(&yes); }, L"F Exited: (TRUE)"},
      {[&](CFuncTrace& t) { t.SetResultBool(&no); }, L"F Exited: (FALSE)"},
      {[&](CFuncTrace& t) { t.SetResultInt(&i); }, L"F Exited: (-5)"},
      {[&](CFuncTrace& t) { t.SetResultString(&s); }, L"F Exited: (abc)"},
      {[&](CFuncTrace& t) { t.SetResultPointer(&p); }, L"F Exited: (0x  ABCDEF)"},
      {[&](CFuncTrace& t) { t.SetResultDWORD(&dw); }, L"F Exited: (0x      1F)"},
      {[&](CFuncTrace& t) { t.SetResultWORD(&w); }, L"F Exited: (0x  AB)"},
      {[&](CFuncTrace& t) { t.SetResultFloat(&f); }, L"F Exited: (1.500000)"},
      {[&](CFuncTrace& t) { t.SetResultDWORD(&dw), t.SetResultInt(&i); }, L"F Exited: (-5)"},  // first slot wins
      {[&](CFuncTrace&) {}, L"F Exited."},
  };
  const std::wstring feature = L"Traced", data = L"Traced.Data";
  DWORD flag = 0;
  for (const Case& c : cases) {
    {
      // Built directly with both flags 0, so no entry line is written and only the exit line
      // remains.
      CFuncTraceHolder trace(new CFuncTrace(L"F", m_sink, &feature, &flag, &data, &flag));
      c.set(*trace.Get());
    }
    auto lines = m_sink->Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.expected);
  }
}

TEST_F(FuncTraceTest, OutputValuesByTypeCode) {
  const std::wstring feature = L"Traced", data = L"Traced.Data";
  DWORD flag = 4;
  uint8_t byte = 0xF0;
  int8_t signedByte = -2;
  int16_t shortValue = -3;
  double d = 2.25;
  int64_t big = -5000000000LL;
  std::wstring text = L"txt";
  const wchar_t* cstr = L"cstr";
  LONG unknown = 1;
  {
    CFuncTraceHolder trace(new CFuncTrace(L"F", m_sink, &feature, &flag, &data, &flag));
    trace->AddOutputParams(L"b=%u", &byte, TRACE_BYTE, L"c=%d", &signedByte, TRACE_CHAR, L"s=%d", &shortValue,
                           TRACE_SHORT, L"d=%.2f", &d, TRACE_DOUBLE, L"i=%I64d", &big, TRACE_INT64, L"w=%s", &text,
                           TRACE_WSTRING, L"p=%s", &cstr, TRACE_PTR, L"u=%d", &unknown, 13, nullptr);
    // Drops the entry line, so only the output and exit lines are left to check.
    m_sink->Take();
  }
  auto lines = m_sink->Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].feature, L"Traced.Data");
  EXPECT_EQ(lines[0].message,
            L"F: b=240, c=-2, s=-3, d=2.25, i=-5000000000, w=txt, p=cstr, [Unknown Param Type]");
}

TEST_F(FuncTraceTest, OutputListEndsAtNullAndRenumbersOnEachCall) {
  const std::wstring feature = L"Traced", data = L"Traced.Data";
  DWORD flag = 4;
  LONG a = 1, b = 2, c = 3;
  {
    CFuncTraceHolder trace(new CFuncTrace(L"F", m_sink, &feature, &flag, &data, &flag));
    // A null first format ends the list at once, so no output line is written.
    trace->AddOutputParams(nullptr, &a, TRACE_LONG, nullptr);
  }
  EXPECT_EQ(m_sink->Take().size(), 2u);  // entry and exit, no output line
  {
    CFuncTraceHolder trace(new CFuncTrace(L"F", m_sink, &feature, &flag, &data, &flag));
    trace->AddOutputParams(L"a=%d", &a, TRACE_LONG, L"b=%d", &b, TRACE_LONG, nullptr);
    // Each call writes from the first slot again: c replaces a in slot 0, and the null value
    // pointer ends the list before slot 1, so b stays and the line reads "c=3, b=2".
    trace->AddOutputParams(L"c=%d", &c, TRACE_LONG, L"never=%d", static_cast<const void*>(nullptr), TRACE_LONG,
                           nullptr);
  }
  auto lines = m_sink->Take();
  ASSERT_EQ(lines.size(), 3u);
  // Index 1 is the output line, between the entry and exit lines.
  EXPECT_EQ(lines[1].message, L"F: c=3, b=2");
}

TEST_F(FuncTraceTest, LevelChangeWhileTheFunctionRunsAppliesToTheNextLine) {
  Levels(4, 0);
  CFuncTraceHolder trace(BeginFuncTrace(&m_traced, L"Traced::Run"));
  ASSERT_TRUE(trace);
  // The data level is read for each line, so this one is dropped and the line after the level
  // change is kept.
  trace->LogParams(L"dropped");
  WriteFlag(RegisterFeature(L"Traced.Data"), 4);
  trace->LogParams(L"kept %d", 1);
  trace.End();
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"4 Traced Traced::Run Entered.",
                                                L"4 Traced.Data Traced::Run: kept 1",
                                                L"4 Traced Traced::Run Exited."}));
}

TEST_F(FuncTraceTest, ATraceKeepsItsSinkAfterTheHolderLetsGo) {
  Levels(4, 0);
  auto store = m_sink->Store();
  std::weak_ptr<RecordingSink> weak = m_sink;
  CFuncTraceHolder trace(BeginFuncTrace(&m_traced, L"Traced::Long"));
  g_LogObject.Take();
  m_sink.reset();
  // The trace holds its own reference to the sink, so the sink lives on after the global and the
  // fixture let go.
  EXPECT_FALSE(weak.expired());
  trace.End();
  // End releases the trace's reference, which was the last one.
  EXPECT_TRUE(weak.expired());
  auto lines = store->Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].message, L"Traced::Long Exited.");
  // Gives the fixture a sink again after the reset above.
  m_sink = std::make_shared<RecordingSink>();
}

}  // namespace
