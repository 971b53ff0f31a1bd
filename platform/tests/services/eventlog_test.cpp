// The event log: entries appended per source, read back exactly.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "fvtest/temp_root.h"
#include "platform/errors.h"
#include "platform/eventlog.h"

namespace {

// Each test gets its own root from fvtest::RootTest, and the log files live under it, as
// EventLogPath shows.
class EventLog : public fvtest::RootTest {};

TEST_F(EventLog, EntriesAreWrittenAndReadBack) {
  HANDLE source = RegisterEventSourceW(nullptr, L"FV2650HS_0003_1");
  ASSERT_NE(source, nullptr);
  LPCWSTR one[] = {L"Service started"};
  // The arguments after the source are: type, category, event id, no user SID, string count, data
  // size, the strings and the data.
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));
  // Separators and line breaks inside a string stay inside it.
  LPCWSTR two[] = {L"tab\there\nnew line \\ back", L"\u00e9t\u00e9 \U0001F600", L""};
  const BYTE data[] = {0x00, 0xAB, 0x7F};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 3, 0xC0000001u, nullptr, 3, sizeof data, two,
                           const_cast<BYTE*>(data)));
  ASSERT_TRUE(DeregisterEventSource(source));
  // A deregistered handle is no longer valid, so a second deregistration fails.
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  const auto entries = fvp::ReadEventLog(L"FV2650HS_0003_1");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(entries[0].strings, std::vector<std::wstring>{L"Service started"});
  EXPECT_TRUE(entries[0].data.empty());
  EXPECT_EQ(entries[0].time.size(), 24u);  // 2026-12-15T10:28:34.123Z
  EXPECT_EQ(entries[0].time.back(), 'Z');
  EXPECT_EQ(entries[1].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[1].category, 3);
  EXPECT_EQ(entries[1].eventId, 0xC0000001u);
  EXPECT_EQ(entries[1].strings, (std::vector<std::wstring>{two[0], two[1], two[2]}));
  EXPECT_EQ(entries[1].data, std::vector<BYTE>(data, data + 3));

  // The file itself: one line per entry, in the documented fields.
  std::ifstream file(fvp::EventLogPath(L"FV2650HS_0003_1"));
  std::string line;
  std::getline(file, line);
  // substr(24) skips the 24-character timestamp. The rest is tab-separated: type name, category,
  // event id, string count, each string, then the data in hex, which is empty here.
  EXPECT_EQ(line.substr(24), "\tInformation\t0\t0\t1\tService started\t");
  std::getline(file, line);
  // Tab, line feed and backslash are written as \t, \n and \\, so each entry stays on one line;
  // other characters are written as UTF-8. The empty third string shows as nothing between two
  // tabs, the event id appears in decimal and the data as uppercase hex.
  EXPECT_EQ(line.substr(24), "\tError\t3\t3221225473\t3\ttab\\there\\nnew line \\\\ back\t\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\t\t00AB7F");
}

TEST_F(EventLog, BadCallsWriteNothing) {
  EXPECT_EQ(RegisterEventSourceW(nullptr, L""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceW(L"\\\\elsewhere", L"X"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE source = RegisterEventSourceW(nullptr, L"X");
  LPCWSTR withNull[] = {L"a", nullptr};
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 2, 0, withNull, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_FALSE(ReportEventW(source, 3, 0, 0, nullptr, 1, 0, withNull, nullptr));  // no such type
  // A data size of 4 with no data pointer.
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 0, 4, nullptr, nullptr));
  // None of the refused reports left an entry.
  EXPECT_TRUE(fvp::ReadEventLog(L"X").empty());
  DeregisterEventSource(source);
  HANDLE event = reinterpret_cast<HANDLE>(source);
  EXPECT_FALSE(ReportEventW(event, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(EventLog, SourceNamesNeverBecomePaths) {
  const std::string path = fvp::EventLogPath(L"../../etc/x");
  // Slashes in a source name are escaped as %2F, so the name stays a single file name inside the
  // eventlog folder.
  EXPECT_EQ(path, m_root.Path() + "/eventlog/..%2F..%2Fetc%2Fx.log");
  // An escaped name must not collide with a name that already contains the escape text.
  EXPECT_NE(fvp::EventLogPath(L"a/b"), fvp::EventLogPath(L"a%2Fb"));
}

// Eight threads write 200 entries each, 1600 in all, and each entry is over 500 characters long so
// that torn writes would show. The first 8 characters, "writer" plus the thread number, must give
// exactly eight distinct prefixes.
TEST_F(EventLog, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      HANDLE source = RegisterEventSourceW(nullptr, L"Busy");
      const std::wstring text = L"writer " + std::to_wstring(t) + L" " + std::wstring(500, L'x');
      LPCWSTR strings[] = {text.c_str()};
      for (int i = 0; i < kEach; ++i) ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, i, nullptr, 1, 0, strings, nullptr);
      DeregisterEventSource(source);
    });
  for (auto& t : threads) t.join();
  const auto entries = fvp::ReadEventLog(L"Busy");
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::wstring> seen;
  // at() throws if an entry came back with no strings.
  for (const auto& e : entries) seen.insert(e.strings.at(0).substr(0, 8));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
