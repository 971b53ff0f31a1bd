// Emit that appends one UTF-8 line per call to the company's log file,
//   <common app data>/<company>/Diagnostics/Logs/<company>.log
// as "<timestamp> <LEVEL> [<pid>:<tid>] <feature>: <message>". Each line is
// one write to a file opened for appending, so lines of several threads and
// processes never interleave. Line breaks inside a message are written as
// "\n" so that one call stays one line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/root.h"
#include "platform/shell.h"

namespace {

std::mutex g_lock;
std::map<std::string, int> g_files;  // log file path -> descriptor (under g_lock)

const char* LevelName(DWORD level) {
  switch (level) {
    case 1: return "ERROR";
    case 2: return "WARN ";
    case 4: return "INFO ";
    default: return "?    ";
  }
}

std::string OneLine(const wchar_t* text) {
  std::string utf8 = fvp::Utf8FromWide(text ? text : L"");
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// The company's log file, opened once; -1 when it cannot be opened.
int LogFile(const std::wstring& company) {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) return -1;
  // A company name is one folder name, never a path.
  std::wstring safe = company.empty() ? L"default" : company;
  for (wchar_t& c : safe)
    if (c == L'/' || c == L'\\' || c == L'.') c = L'_';
  const std::string dir = fvp::NativePath(std::wstring(folder) + L"/" + safe + L"/Diagnostics/Logs");
  const std::string path = dir + "/" + fvp::Utf8FromWide(safe) + ".log";

  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_files.find(path);
  if (it != g_files.end()) return it->second;
  if (!fvp::MakeDirs(dir)) return -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) g_files[path] = fd;
  return fd;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void Emit(const wchar_t* company, DWORD level, DWORD processId,
                                                            DWORD threadId, const wchar_t* timestamp,
                                                            const wchar_t* feature, const wchar_t* message) {
  const int fd = LogFile(company ? company : L"");
  if (fd < 0) return;
  const std::string line = OneLine(timestamp) + " " + LevelName(level) + " [" + std::to_string(processId) + ":" +
                           std::to_string(threadId) + "] " + OneLine(feature) + ": " + OneLine(message) + "\n";
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}
