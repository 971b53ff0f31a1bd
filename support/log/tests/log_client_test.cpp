// The feature registry, the holder and the log-client mix-in: which lines
// appear for which flags, binding and rebinding, dump files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "LogPrivate.h"
#include "fvlogtest/recording_sink.h"
#include "fvtest/temp_root.h"
#include "log/LogClient.h"
#include "platform/codec.h"
#include "platform/sysinfo.h"

namespace {

using fvlogtest::Line;
using fvlogtest::RecordingSink;

// A class that logs the way the system's classes do: through the callers'
// guard, one line per level on the feature and on the data feature.
class Chatty : public CLogClient {
 public:
  // Feature names are used as given; the tests show that the data feature is this name with
  // ".Data" appended, so "F0" pairs with "F0.Data".
  explicit Chatty(const wchar_t* feature) : CLogClient(feature) {}
  // The level bits are 1 for error, 2 for warning and 4 for info, as the Describe output shows.
  // For example, a feature flag of 7 lets all three feature lines through and a data flag of 4
  // lets only "data info" through.
  void WriteAll() {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"error %d", 1);
    if (LogOn(LOG_WARNING)) _LogFmtWarn(L"warn %s", L"two");
    if (LogOn(LOG_INFO)) _LogFmtInfo(L"info %I64d", static_cast<long long>(3));
    if (DataLogOn(LOG_ERROR)) _LogDataFmtError(L"data error");
    if (DataLogOn(LOG_WARNING)) _LogDataFmtWarn(L"data warn");
    if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"data info");
  }
};

// SetUp puts the shared sink into the global holder and TearDown takes it out again, so each test
// starts and ends with an empty holder.
class LogClientTest : public fvtest::RootTest {
 protected:
  void SetUp() override { g_LogObject.Set(m_sink); }
  void TearDown() override { g_LogObject.Take(); }
  std::shared_ptr<RecordingSink> m_sink = std::make_shared<RecordingSink>();
};

// Keeps only the level, feature and message of each line, joined by spaces, so that error level 1
// on F0 becomes "1 F0 error 1". The timestamp, process and thread are left out because they vary
// from run to run.
std::vector<std::wstring> Describe(const std::vector<Line>& lines) {
  std::vector<std::wstring> out;
  for (const Line& l : lines) out.push_back(std::to_wstring(l.level) + L" " + l.feature + L" " + l.message);
  return out;
}

// Registering the same exact name again returns the same flag storage. A fresh name gets storage
// of its own that starts at 0.
TEST(FeatureRegistry, NamesShareWordsAndKeepFirstRegistrationOrder) {
  DWORD* zeta = RegisterFeature(L"Zeta");
  DWORD* zetaData = RegisterFeature(L"Zeta.Data");
  DWORD* alpha = RegisterFeature(L"alpha");
  EXPECT_EQ(RegisterFeature(L"Zeta"), zeta);
  EXPECT_NE(RegisterFeature(L"zeta"), zeta);  // exact, case-sensitive
  EXPECT_NE(zeta, zetaData);
  EXPECT_EQ(*alpha, 0u);

  // The value written through one pointer is read back through a second registration of "Zeta", so
  // both calls reach the same storage. "Zeta.Data" keeps its own 0.
  WriteFlag(zeta, 7);
  EXPECT_EQ(ReadFlag(RegisterFeature(L"Zeta")), 7u);
  EXPECT_EQ(ReadFlag(zetaData), 0u);

  EXPECT_EQ(GetFeatureNames(), (std::vector<std::wstring>{L"Zeta", L"Zeta.Data", L"alpha", L"zeta"}));
}

// TakeIf empties the holder only when the pointer it is given is the sink the holder currently
// holds, and it reports whether it did.
TEST(Holder, ReleaseEmptiesAndTakeIfOnlyTakesItsOwn) {
  ReleaseGlobalLogObject();  // empty: nothing happens
  EXPECT_FALSE(g_LogObject);
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  g_LogObject.Set(a);
  EXPECT_FALSE(g_LogObject.TakeIf(b.get()));
  EXPECT_TRUE(g_LogObject);
  EXPECT_TRUE(g_LogObject.TakeIf(a.get()));
  EXPECT_FALSE(g_LogObject);
  g_LogObject.Set(a);
  ReleaseGlobalLogObject();
  EXPECT_FALSE(g_LogObject);
  // A count of 1 means that only `a` still refers to the sink, so the holder kept no reference
  // after the release.
  EXPECT_EQ(a.use_count(), 1);
}

// The expected form is date, a space, then hours, minutes and seconds with a colon before the
// milliseconds. The milliseconds are always padded to three digits, so a value of 7 prints as 007.
TEST(Timestamp, FormatsLocalTimeWithThreeDigitMilliseconds) {
  struct Case {
    WORD ms;
    const wchar_t* expected;
  } cases[] = {
      {45, L"2024-03-05 09:07:02:045"},
      {7, L"2024-03-05 09:07:02:007"},
      {0, L"2024-03-05 09:07:02:000"},
      {999, L"2024-03-05 09:07:02:999"},
  };
  for (const Case& c : cases) {
    // The SYSTEMTIME fields are year, month, day of week, day, hour, minute, second and
    // milliseconds. The day of week does not appear in the text.
    SYSTEMTIME t{2024, 3, 2, 5, 9, 7, 2, c.ms};
    EXPECT_EQ(fvlog::FormatLogTimestamp(t), c.expected);
  }
  // The 23 characters are 10 for the date, 1 space, 8 for the time, 1 colon and 3 for the
  // milliseconds.
  EXPECT_EQ(CLogInterface::GetLogTimestamp().size(), 23u);
}

// Each row sets both flags and then checks the lines that appear. In the row {1, 6}, bit 1 on F0
// lets the error through, and bits 2 and 4 on F0.Data let the data warning and data info through.
TEST_F(LogClientTest, LinesFollowFeatureAndDataFlags) {
  struct Case {
    DWORD feature, data;
    std::vector<std::wstring> expected;
  } cases[] = {
      {0, 0, {}},
      {7, 0, {L"1 F0 error 1", L"2 F0 warn two", L"4 F0 info 3"}},
      {0, 4, {L"4 F0.Data data info"}},
      {1, 6, {L"1 F0 error 1", L"2 F0.Data data warn", L"4 F0.Data data info"}},
      {8, 8, {}},  // no other bit is tested
  };
  for (const Case& c : cases) {
    // The same registrations are reused in every row. Writing the flags before the client is built
    // means each new client binds to this row's values.
    WriteFlag(RegisterFeature(L"F0"), c.feature);
    WriteFlag(RegisterFeature(L"F0.Data"), c.data);
    Chatty client(L"F0");
    client.WriteAll();
    std::vector<std::wstring> expected;
    for (const auto& e : c.expected) expected.push_back(e);
    // Take moves the recorded lines out of the store, so each row compares only the lines it
    // wrote.
    EXPECT_EQ(Describe(m_sink->Take()), expected) << "flags " << c.feature << "/" << c.data;
  }
}

// With a flag of 4 only the info line is written, so exactly one line is checked.
TEST_F(LogClientTest, LineCarriesProcessThreadAndTimestamp) {
  WriteFlag(RegisterFeature(L"F1"), 4);
  Chatty client(L"F1");
  client.WriteAll();
  auto lines = m_sink->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].processId, GetCurrentProcessId());
  EXPECT_EQ(lines[0].threadId, GetCurrentThreadId());
  EXPECT_EQ(lines[0].timestamp.size(), 23u);
}

TEST_F(LogClientTest, DataFlagIsDefaultUntilFirstBinding) {
  WriteFlag(RegisterFeature(L"F2.Data"), 4);
  Chatty client(L"F2");
  EXPECT_EQ(client._getDataFlag(), 0u);
  EXPECT_TRUE(client.GetFeatureName().empty());
  EXPECT_EQ(client._getFeatureFlag(), 0u);
  EXPECT_EQ(client._getDataFlag(), 4u);
  EXPECT_EQ(client.GetDataFeatureName(), L"F2.Data");
}

// Both clients are bound before the flag changes. Each still writes its error line without binding
// again.
TEST_F(LogClientTest, LevelChangesReachBoundClientsAtOnce) {
  Chatty a(L"F3"), b(L"F3");
  a._getFeatureFlag();
  b._getFeatureFlag();
  WriteFlag(RegisterFeature(L"F3"), LOG_ERROR);
  a.WriteAll();
  b.WriteAll();
  EXPECT_EQ(m_sink->Take().size(), 2u);
}

// With an empty holder the client does not bind: it reads 0 and has no log object. Unguarded log
// calls and dump calls return without writing anything.
TEST_F(LogClientTest, WithoutSinkNothingIsWrittenAndNothingBinds) {
  g_LogObject.Take();
  WriteFlag(RegisterFeature(L"F4"), 7);
  Chatty client(L"F4");
  EXPECT_EQ(client._getFeatureFlag(), 0u);
  EXPECT_EQ(client.GetLogObject(), nullptr);
  client._LogFmtError(L"unguarded");
  client._LogDataFile(L"dump", L"text", LOG_ERROR);
  // A sink put in later binds on the next use.
  g_LogObject.Set(m_sink);
  // Binding happens on the first use after a sink is present, so the flag of 7 written earlier is
  // now seen. The earlier calls left nothing queued in the sink.
  EXPECT_EQ(client._getFeatureFlag(), 7u);
  EXPECT_EQ(m_sink->Take().size(), 0u);
}

// SetLogObject2 points the client at another holder. From then on its lines go to that holder's
// sink instead of the global one, and a holder with no sink writes nowhere.
TEST_F(LogClientTest, SetLogObject2RebindsToTheNewHolderAndAnEmptyOneSilences) {
  WriteFlag(RegisterFeature(L"F5"), 4);
  Chatty client(L"F5");
  client.WriteAll();
  EXPECT_EQ(m_sink->Take().size(), 1u);

  auto hostSink = std::make_shared<RecordingSink>();
  CLogInterfacePtr hostHolder(hostSink);
  client.SetLogObject2(&hostHolder);
  client.WriteAll();
  EXPECT_EQ(m_sink->Take().size(), 0u);
  EXPECT_EQ(hostSink->Take().size(), 1u);

  CLogInterfacePtr empty;
  client.SetLogObject2(&empty);
  client.WriteAll();
  EXPECT_EQ(hostSink->Take().size() + m_sink->Take().size(), 0u);
}

// After the global holder's sink is replaced, the client that is already bound writes to the new
// sink with no further call.
TEST_F(LogClientTest, ReplacingTheSinkRedirectsEveryClient) {
  WriteFlag(RegisterFeature(L"F6"), 1);
  Chatty client(L"F6");
  client.WriteAll();
  auto next = std::make_shared<RecordingSink>();
  g_LogObject.Set(next);
  client.WriteAll();
  EXPECT_EQ(m_sink->Take().size(), 1u);
  EXPECT_EQ(next->Take().size(), 1u);
}

// ---- Dump files --------------------------------------------------------------
class DumpTest : public LogClientTest {
 protected:
  // The fixture does not create this folder. Tests that want files call MakeDumpDir, and the test
  // without the folder checks that no dump creates it.
  std::string DumpDir() { return m_root.Path() + "/ProgramData/Quendrale/Diagnostics/LOGDATA"; }
  void MakeDumpDir() { std::filesystem::create_directories(DumpDir()); }
  // Reads the file in binary mode so that its bytes are compared exactly as written.
  static std::string Read(const std::wstring& path) {
    std::ifstream in(fvp::NativePath(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The file named in a "LARGE FILE" notice.
  static std::wstring Notice(const Line& line) {
    // The prefix "LARGE FILE " is 11 characters long, so what follows it is the dump's path.
    EXPECT_EQ(line.message.rfind(L"LARGE FILE ", 0), 0u) << fvp::Utf8FromWide(line.message);
    return line.message.substr(11);
  }
};

// The notice is written without any flag set on D1.Data, and its level is the level passed to the
// dump call. One counter numbers the text dump and the XML dump in turn: 0000, then 0001.
TEST_F(DumpTest, DumpsAreNumberedPerObjectAndNoticedOnTheDataFeature) {
  MakeDumpDir();
  WriteFlag(RegisterFeature(L"D1"), 4);
  Chatty client(L"D1");
  // The client is bound first, because before binding it has no feature name to use for the dump
  // names.
  client._getFeatureFlag();
  client._LogDataFile(L"first", L"Gr\u00fc\u00dfe", LOG_INFO);
  client._LogDataFileXML(L"second", L"<a/>", LOG_WARNING);
  auto lines = m_sink->Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].feature, L"D1.Data");
  EXPECT_EQ(lines[0].level, 4u);
  EXPECT_EQ(lines[1].level, 2u);
  const std::wstring first = Notice(lines[0]), second = Notice(lines[1]);

  // <appdata>\Quendrale\Diagnostics\LOGDATA\\YYYY-MM-DD hh.mm.ss-0000-D1-first.txt
  const std::wstring folder = fvp::WideFromUtf8(m_root.Path()) + L"/ProgramData\\Quendrale\\Diagnostics\\LOGDATA\\\\";
  ASSERT_EQ(first.rfind(folder, 0), 0u) << fvp::Utf8FromWide(first);
  // In the stamp the characters are year-month-day, a space, then hour.minute.second. Index 4 is
  // the first '-' and index 13 is the first '.'.
  const std::wstring stamp = first.substr(folder.size(), 19);
  EXPECT_EQ(stamp[4], L'-');
  EXPECT_EQ(stamp[13], L'.');
  EXPECT_EQ(first.substr(folder.size() + 19), L"-0000-D1-first.txt");
  // The XML dump gets the .xml extension and the next counter. The test expects the same stamp as
  // the first dump.
  EXPECT_EQ(second, folder + stamp + L"-0001-D1-second.xml");
  // The file holds the text as UTF-8 with nothing in front of it.
  EXPECT_EQ(Read(first), "Gr\xc3\xbc\xc3\x9f" "e");
  EXPECT_EQ(Read(second), "<a/>");
}

// The empty text writes no file and no counter number is used for it. Its line is "<NULLSTRING>"
// on D2 itself. Level 3 still writes the file "full" as 0000, with a notice at level 1 that has no
// path, so "next" becomes 0001 and the folder holds two files.
TEST_F(DumpTest, EmptyTextWritesNoFileKeepsTheCounterAndNotesNullString) {
  MakeDumpDir();
  WriteFlag(RegisterFeature(L"D2"), 4);
  Chatty client(L"D2");
  client._getFeatureFlag();
  client._LogDataFile(L"empty", L"", LOG_ERROR);
  client._LogDataFile(L"full", L"x", 3);  // a class without notice
  client._LogDataFile(L"next", L"y", LOG_INFO);
  auto lines = m_sink->Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, L"<NULLSTRING>");
  EXPECT_EQ(lines[0].feature, L"D2");
  EXPECT_EQ(lines[1].message, L"LARGE FILE ");
  EXPECT_EQ(lines[1].level, 1u);
  EXPECT_NE(Notice(lines[2]).find(L"-0001-D2-next.txt"), std::wstring::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(DumpDir()), {}), 2);
}

// Without the folder the notice still names the path the dump would have had, and the folder is
// not created.
TEST_F(DumpTest, WithoutTheFolderNoFileButTheNoticeStillAppears) {
  Chatty client(L"D3");
  client._getFeatureFlag();
  client._LogDataFile(L"lost", L"text", LOG_ERROR);
  auto lines = m_sink->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(Notice(lines[0]).find(L"-0000-D3-lost.txt"), std::wstring::npos);
  EXPECT_FALSE(std::filesystem::exists(DumpDir()));
}

TEST_F(DumpTest, NeverWritesThroughASymbolicLink) {
  MakeDumpDir();
  Chatty client(L"D4");
  client._getFeatureFlag();
  client._LogDataFile(L"n", L"one", LOG_INFO);
  const std::wstring written = Notice(m_sink->Take().at(0));
  std::wstring next = written;
  // The second dump of the same object within the same second differs only in its counter.
  // Replacing -0000- with -0001- therefore gives the path it will try, and the link is placed
  // there in advance.
  next.replace(next.find(L"-0000-"), 6, L"-0001-");

  const std::string victim = m_root.Path() + "/victim.txt";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), fvp::NativePath(next).c_str()), 0);
  client._LogDataFile(L"n", L"overwrite", LOG_INFO);
  EXPECT_EQ(Read(fvp::WideFromUtf8(victim)), "keep");
}

}  // namespace
