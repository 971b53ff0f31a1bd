// Event sources appending to one log file each under the root.
#include "platform/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/hexdigit.h"
#include "platform/root.h"
#include "services/services_internal.h"

namespace fvp::services {
namespace {

// Carries only the log file path. Each ReportEventW opens, appends to and closes that file.
class EventSourceObject : public KernelObject {
 public:
  explicit EventSourceObject(std::string path) : m_path(std::move(path)) {}
  const char* KindName() const override { return "event source"; }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

struct TypeName {
  WORD type;
  const char* name;
};
// Maps each event type to the word written in the second field. ParseLine maps the word back, so a
// type missing here can be neither written nor read.
constexpr TypeName kTypes[] = {
    {EVENTLOG_SUCCESS, "Success"},           {EVENTLOG_ERROR_TYPE, "Error"},
    {EVENTLOG_WARNING_TYPE, "Warning"},      {EVENTLOG_INFORMATION_TYPE, "Information"},
    {EVENTLOG_AUDIT_SUCCESS, "AuditSuccess"}, {EVENTLOG_AUDIT_FAILURE, "AuditFailure"},
};

// Unknown types give null, which ReportEventW rejects.
const char* NameOfType(WORD type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  return nullptr;
}

// Escapes backslash, tab, newline and CR, so an entry stays on one line and tabs still separate
// fields. Unescape reverses exactly these four.
void AppendEscaped(std::string& line, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\t': line += "\\t"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      default: line += c;
    }
  }
}

// Any other escape, or a lone backslash at the end, fails. For example, "a\tb" written with a
// literal backslash and t becomes "a", a tab, then "b".
bool Unescape(std::string_view text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': *out += '\\'; break;
      case 't': *out += '\t'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      default: return false;
    }
  }
  return true;
}

// UTC time with milliseconds taken as tv_nsec / 1000000, which is always 0 to 999.
std::string Now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  return text;
}

// Always yields at least one field: an empty line gives one empty field, and "a\t\tb" gives "a",
// "", "b".
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

template <class T>
bool ParseDecimal(std::string_view text, T* out) {
  // At most 10 digits keeps the value below 10^10, within 64 bits. It is then checked against T's
  // maximum, so "70000" fails for a WORD, whose maximum is 65535.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > static_cast<std::uint64_t>(static_cast<T>(~T{0}))) return false;
  *out = static_cast<T>(value);
  return true;
}

// Fields are time, type, category, event id, string count, the strings, then the hex data, so 6 +
// count fields. A count of 2 needs exactly 8 fields.
std::optional<EventLogEntry> ParseLine(std::string_view line) {
  const auto fields = SplitTabs(line);
  EventLogEntry entry;
  std::size_t count = 0;
  if (fields.size() < 6 || !ParseDecimal(fields[2], &entry.category) || !ParseDecimal(fields[3], &entry.eventId) ||
      !ParseDecimal(fields[4], &count) || fields.size() != 6 + count)
    return std::nullopt;
  // The time field is kept as text without being checked.
  entry.time = std::string(fields[0]);
  bool typed = false;
  for (const auto& t : kTypes)
    if (fields[1] == t.name) entry.type = t.type, typed = true;
  if (!typed) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (!Unescape(fields[5 + i], &text)) return std::nullopt;
    entry.strings.push_back(WideFromUtf8(text));
  }
  // The last field holds two hex digits per byte. An odd length or any non-hex character rejects
  // the whole line.
  const std::string_view hex = fields.back();
  if (hex.size() % 2) return std::nullopt;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    entry.data.push_back(static_cast<BYTE>(hi << 4 | lo));
  }
  return entry;
}

}  // namespace
}  // namespace fvp::services

using namespace fvp::services;

std::string fvp::EventLogPath(std::wstring_view source) {
  // Each source maps to one file named from its UTF-8 name.
  return RootPath("eventlog/", true) + "/" + BoundedFileName(Utf8FromWide(source)) + ".log";
}

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  // Only the local machine (null or empty server name) and a non-empty source name are accepted.
  if ((lpUNCServerName && *lpUNCServerName) || !lpSourceName || !*lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return fvp::InsertHandle(std::make_shared<EventSourceObject>(fvp::EventLogPath(lpSourceName)));
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID /*lpUserSid*/,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
  auto source = fvp::LookupHandleAs<EventSourceObject>(hEventLog);
  if (!source) return FALSE;
  const char* typeName = NameOfType(wType);
  // Rejects an unknown type, and null string or data arrays while their counts are non-zero.
  bool valid = typeName && (wNumStrings == 0 || lpStrings) && (dwDataSize == 0 || lpRawData);
  // Each string pointer must also be non-null.
  for (WORD i = 0; valid && i < wNumStrings; ++i) valid = lpStrings[i] != nullptr;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string line = Now();
  line.append("\t").append(typeName);
  line.append("\t").append(std::to_string(wCategory));
  line.append("\t").append(std::to_string(dwEventID));
  line.append("\t").append(std::to_string(wNumStrings));
  for (WORD i = 0; i < wNumStrings; ++i) {
    line += '\t';
    AppendEscaped(line, fvp::Utf8FromWide(lpStrings[i]));
  }
  line += '\t';
  // Uppercase hex, two characters per byte, which ParseLine reads back.
  static const char kHex[] = "0123456789ABCDEF";
  for (DWORD i = 0; i < dwDataSize; ++i) {
    const BYTE b = static_cast<const BYTE*>(lpRawData)[i];
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  line += '\n';

  // Opened per entry with O_APPEND, so every entry lands at the file's current end.
  const int fd = ::open(source->Path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    fvp::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // One write per entry: appends of concurrent writers never interleave.
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int error = errno;
  ::close(fd);
  // A short write counts as a failure and is reported as ENOSPC.
  if (written != static_cast<ssize_t>(line.size())) {
    fvp::SetLastErrorFromErrno(written < 0 ? error : ENOSPC);
    return FALSE;
  }
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  // Checks the kind first, so a handle of another kind is not closed through this call.
  if (!fvp::LookupHandleAs<EventSourceObject>(hEventLog)) return FALSE;
  return CloseHandle(hEventLog);
}

std::vector<fvp::EventLogEntry> fvp::ReadEventLog(std::wstring_view source) {
  std::vector<EventLogEntry> entries;
  std::ifstream file(EventLogPath(source), std::ios::binary);
  std::string line;
  // Lines that fail to parse are skipped. A missing file gives an empty result.
  while (std::getline(file, line))
    if (auto entry = ParseLine(line)) entries.push_back(std::move(*entry));
  return entries;
}
