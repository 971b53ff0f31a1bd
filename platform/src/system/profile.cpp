#include "platform/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "platform/errors.h"

namespace {

bool SameName(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::wstring_view Trim(std::wstring_view text) {
  const size_t first = text.find_first_not_of(L" \t");
  if (first == std::wstring_view::npos) return {};
  const size_t last = text.find_last_not_of(L" \t");
  return text.substr(first, last - first + 1);
}

// The file's lines without their line ends; nullopt when it cannot be read.
std::optional<std::vector<std::wstring>> ReadLines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  const std::string data = bytes.str();
  std::wstring text;
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
      static_cast<unsigned char>(data[1]) == 0xFE)
    text = fvp::WideFromUtf16Le(data.data() + 2, data.size() - 2, false);
  else if (data.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text = fvp::WideFromUtf8(std::string_view(data).substr(3));
  else
    text = fvp::WideFromUtf8(data);
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// "[name]" lines: the section's name, else nullopt.
std::optional<std::wstring_view> SectionName(std::wstring_view line) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != L'[') return std::nullopt;
  const size_t close = line.find(L']');
  if (close == std::wstring_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

// "key=value" lines: the key, else nullopt (comments, blank lines).
std::optional<std::wstring_view> KeyName(std::wstring_view line, std::wstring_view* value) {
  const size_t equals = line.find(L'=');
  if (equals == std::wstring_view::npos) return std::nullopt;
  const std::wstring_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == L';') return std::nullopt;
  if (value) *value = line.substr(equals + 1);
  return Trim(line.substr(0, equals));
}

std::optional<std::wstring> Lookup(LPCWSTR section, LPCWSTR key, LPCWSTR fileName) {
  if (!section || !key || !fileName) return std::nullopt;
  const auto lines = ReadLines(fvp::NativePath(fileName));
  if (!lines) return std::nullopt;
  bool inSection = false;
  for (const std::wstring& line : *lines) {
    if (auto name = SectionName(line)) {
      inSection = SameName(*name, section);
      continue;
    }
    std::wstring_view value;
    if (auto name = KeyName(line, &value); inSection && name && SameName(*name, key)) {
      value = Trim(value);
      if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
        value = value.substr(1, value.size() - 2);
      return std::wstring(value);
    }
  }
  return std::nullopt;
}

bool HasLineBreak(LPCWSTR text) {
  return text && std::wstring_view(text).find_first_of(L"\r\n") != std::wstring_view::npos;
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  if (lpReturnedString == nullptr || nSize == 0) return 0;
  const std::optional<std::wstring> found = Lookup(lpAppName, lpKeyName, lpFileName);
  const std::wstring value = found ? *found : std::wstring(lpDefault ? lpDefault : L"");
  const size_t count = std::min<size_t>(value.size(), nSize - 1);
  value.copy(lpReturnedString, count);
  lpReturnedString[count] = L'\0';
  return static_cast<DWORD>(count);
}

UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
  const std::optional<std::wstring> found = Lookup(lpAppName, lpKeyName, lpFileName);
  if (!found) return static_cast<UINT>(nDefault);
  const std::wstring& text = *found;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > 0xFFFFFFFFll) value = 0xFFFFFFFFll;
  }
  return static_cast<UINT>(negative ? -value : value);
}

BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
  if (!lpAppName || !lpFileName || !*lpAppName || HasLineBreak(lpAppName) || HasLineBreak(lpKeyName) ||
      HasLineBreak(lpString) || std::wstring_view(lpAppName).find(L']') != std::wstring_view::npos ||
      (lpKeyName && (!*lpKeyName || std::wstring_view(lpKeyName).find(L'=') != std::wstring_view::npos ||
                     Trim(lpKeyName).empty() || Trim(lpKeyName).front() == L'['))) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string path = fvp::NativePath(lpFileName);
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    ::SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ::flock(folderFd, LOCK_EX);

  std::vector<std::wstring> lines = ReadLines(path).value_or(std::vector<std::wstring>{});
  // Where the section starts and ends, and the key's line in it.
  size_t sectionStart = lines.size(), sectionEnd = lines.size(), keyLine = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto name = SectionName(lines[i])) {
      if (sectionStart != lines.size()) {
        sectionEnd = i;
        break;
      }
      if (SameName(*name, lpAppName)) sectionStart = i;
      continue;
    }
    if (sectionStart != lines.size() && lpKeyName && keyLine == lines.size()) {
      if (auto name = KeyName(lines[i], nullptr); name && SameName(*name, lpKeyName)) keyLine = i;
    }
  }
  const std::wstring entry = lpKeyName && lpString ? std::wstring(lpKeyName) + L"=" + lpString : L"";
  if (lpKeyName == nullptr) {
    if (sectionStart != lines.size()) lines.erase(lines.begin() + sectionStart, lines.begin() + sectionEnd);
  } else if (keyLine != lines.size()) {
    if (lpString)
      lines[keyLine] = entry;
    else
      lines.erase(lines.begin() + keyLine);
  } else if (lpString) {
    if (sectionStart == lines.size()) {
      lines.push_back(L"[" + std::wstring(lpAppName) + L"]");
      lines.push_back(entry);
    } else {
      // After the section's last key, before blank lines that end it.
      size_t at = sectionEnd;
      while (at > sectionStart + 1 && Trim(lines[at - 1]).empty()) --at;
      lines.insert(lines.begin() + at, entry);
    }
  }

  std::string out;
  for (const std::wstring& line : lines) out += fvp::Utf8FromWide(line) + "\r\n";
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  BOOL ok = FALSE;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
  }
  if (!ok)
    ::SetLastError(errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                                       : ERROR_GEN_FAILURE);
  ::flock(folderFd, LOCK_UN);
  ::close(folderFd);
  return ok;
}
