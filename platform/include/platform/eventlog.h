// The event log: sources that append entries to a log file each.
//
// Contract:
// - RegisterEventSourceW(server, source) gives a handle that appends to
//   "<root>/eventlog/<escaped source>.log" (every byte of the UTF-8 name
//   outside [A-Za-z0-9._-] written as %XX, so no name becomes a path). The
//   server must be null or empty (else ERROR_INVALID_PARAMETER); an empty
//   or null source: ERROR_INVALID_PARAMETER. The file is created on the
//   first entry (mode 0644, its folder 0755): another user of the root
//   may read it; a source file only its creator (or root) may append to
//   fails ReportEventW with ERROR_ACCESS_DENIED.
// - ReportEventW appends one line per entry with one write, so entries of
//   concurrent writers never interleave. UTF-8, fields separated by a tab:
//     <time> <type> <category> <event id> <string count> <strings...> <data>
//   time: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"; type: "Success", "Error",
//   "Warning", "Information", "AuditSuccess", "AuditFailure" (another
//   wType: ERROR_INVALID_PARAMETER); category and event id: decimal; each
//   string with "\" as "\\", tab "\t", line feed "\n", carriage return
//   "\r"; data: the raw data as upper-case hex, empty when there is none.
//   A null string in lpStrings, or lpStrings null with strings counted:
//   ERROR_INVALID_PARAMETER, nothing written.
// - The system log is not written (tests must not reach the host's).
// - DeregisterEventSource closes the handle (ERROR_INVALID_HANDLE for one
//   that is not an event source).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

using PSID = PVOID;

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
BOOL DeregisterEventSource(HANDLE hEventLog);

namespace fvp {

struct EventLogEntry {
  std::string time;  // as written
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  std::vector<std::wstring> strings;
  std::vector<BYTE> data;
};

// The log file of a source.
std::string EventLogPath(std::wstring_view source);
// The entries of a source in the order written; a line that does not
// parse is skipped. No file: empty.
std::vector<EventLogEntry> ReadEventLog(std::wstring_view source);

}  // namespace fvp
