/*
 * Reads and writes INI-style profile files. Each lookup reads the whole file, decodes it from
 * UTF-16LE with its byte-order mark or from UTF-8, splits it into lines, and scans for a section
 * header and then a key, ignoring ASCII case. A write takes this user's turn on a lock file, reads
 * the file again, edits its lines in memory, and replaces the file whole by renaming a randomly
 * named temporary file over it. Readers take no lock; the rename means they see either the old
 * file or the new one, never a mix.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/root.h"

namespace {

bool SameName(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII a to z are folded, so names that differ in the case of any other letter do not
    // match.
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

// A profile larger than this is no profile.
constexpr std::size_t kMaxProfileBytes = 4u << 20;

// The file's lines without their line ends; nullopt with `*err` (an errno)
// when it cannot be read: only a regular file of a sane size is, opened
// without blocking.
std::optional<std::vector<std::wstring>> ReadLines(const std::string& path, int* err) {
  std::string data;
  *err = fvp::ReadRegularFile(path, kMaxProfileBytes, &data);
  if (*err != 0) return std::nullopt;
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
  // A last line without a line end is kept, and a trailing newline adds no empty line: a CR LF b
  // LF gives the lines a and b.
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
  // The name runs to the first ']' and is trimmed; anything after that is ignored, so "[ Main ] ;
  // note" names Main.
  return Trim(line.substr(1, close - 1));
}

// "key=value" lines: the key, else nullopt (comments, blank lines).
std::optional<std::wstring_view> KeyName(std::wstring_view line, std::wstring_view* value) {
  const size_t equals = line.find(L'=');
  if (equals == std::wstring_view::npos) return std::nullopt;
  const std::wstring_view trimmed = Trim(line);
  // Lines that start with ';' after trimming are comments even when they contain '='; the value is
  // returned untrimmed, starting just after the first '='.
  if (trimmed.empty() || trimmed.front() == L';') return std::nullopt;
  if (value) *value = line.substr(equals + 1);
  return Trim(line.substr(0, equals));
}

std::optional<std::wstring> Lookup(LPCWSTR section, LPCWSTR key, LPCWSTR fileName) {
  if (!section || !key || !fileName) return std::nullopt;
  const std::string path = fvp::NativePath(fileName);
  int err = 0;
  const auto lines = ReadLines(path, &err);
  if (!lines) {
    if (err == EINVAL || err == EFBIG) {
      fvp::SetLastLinuxCause((path + (err == EINVAL ? ": not a regular file" : ": too large for a profile")).c_str(),
                             err);
      ::SetLastError(ERROR_FILE_INVALID);
    }
    return std::nullopt;
  }
  bool inSection = false;
  for (const std::wstring& line : *lines) {
    // Each header decides afresh whether the lines after it belong to the wanted section, so a
    // section repeated later in the file is searched too, and the first matching key wins.
    if (auto name = SectionName(line)) {
      inSection = SameName(*name, section);
      continue;
    }
    std::wstring_view value;
    if (auto name = KeyName(line, &value); inSection && name && SameName(*name, key)) {
      value = Trim(value);
      // One pair of surrounding double quotes is removed, so "x" with its quotes yields x; a value
      // that is a single quote mark is kept as it is.
      if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
        value = value.substr(1, value.size() - 2);
      return std::wstring(value);
    }
  }
  return std::nullopt;
}

// Writers of one profile take turns, in this user's processes, on a lock
// file of this user's own area of the machine root, named after the
// profile's full path: no other user can open it, so none can hold a
// writer up. Writers of different users do not wait for each other; each
// replaces the file whole. A turn is waited for kTurnMs at most.
constexpr std::uint64_t kTurnMs = 10000;

class WriterTurn {
 public:
  WriterTurn() = default;
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;
  ~WriterTurn() {
    if (m_fd >= 0) ::close(m_fd);  // drops the lock
  }

  // 0, or ERROR_PATH_NOT_FOUND (no folder) or ERROR_TIMEOUT.
  DWORD Take(const std::string& folder, const std::string& path) {
    // Resolving the folder lets different spellings of one path share a lock name; only the file
    // name is taken from path.
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    const std::string full = std::string(real) + "/" + path.substr(path.find_last_of('/') + 1);
    ::free(real);
    std::string area;
    // Without an area of its own (a machine not set up yet) a writer
    // still replaces the file whole.
    if (fvp::OwnArea("locks", &area) != 0) return 0;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : full) hash = (hash ^ c) * 0x100000001b3ull;
    char name[32];
    std::snprintf(name, sizeof name, "/profile-%016llx", static_cast<unsigned long long>(hash));
    m_fd = ::open((area + name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // A lock file that cannot be opened does not stop the write; the profile is still replaced
    // whole.
    if (m_fd < 0) return 0;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTurnMs);
    unsigned pauseUs = 50;
    // Open-file-description locks belong to this descriptor and end when it is closed, so the
    // destructor ends the turn. Each attempt is non-blocking; the pauses between attempts double
    // from 50 microseconds up to 20 milliseconds until kTurnMs has passed.
    while (::fcntl(m_fd, F_OFD_SETLK, &lock) != 0) {
      if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
        fvp::SetLastLinuxCause((path + ": another writer kept its turn for 10 s").c_str(), ETIMEDOUT);
        return ERROR_TIMEOUT;
      }
      ::usleep(pauseUs);
      pauseUs = std::min(pauseUs * 2, 20000u);
    }
    return 0;
  }

 private:
  int m_fd = -1;
};

bool HasLineBreak(LPCWSTR text) {
  return text && std::wstring_view(text).find_first_of(L"\r\n") != std::wstring_view::npos;
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  if (lpReturnedString == nullptr || nSize == 0) return 0;
  const std::optional<std::wstring> found = Lookup(lpAppName, lpKeyName, lpFileName);
  const std::wstring value = found ? *found : std::wstring(lpDefault ? lpDefault : L"");
  // Truncates to leave room for the terminator: the value hello with nSize 4 copies hel and
  // returns 3.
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
  // Reads an optional sign and then leading digits, stopping at the first other character: 12abc
  // gives 12, and a value that is present but not numeric gives 0, not the default.
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Clamped at 0xFFFFFFFF so long digit strings cannot overflow; a negative value wraps in the
    // cast, so -5 returns 4294967291.
    if (value > 0xFFFFFFFFll) value = 0xFFFFFFFFll;
  }
  return static_cast<UINT>(negative ? -value : value);
}

BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
  // Rejects names and values that would not read back the same: a line break would split the
  // entry, ']' would end the header early, '=' would move where the key ends, and a key starting
  // with '[' would read as a header.
  if (!lpAppName || !lpFileName || !*lpAppName || HasLineBreak(lpAppName) || HasLineBreak(lpKeyName) ||
      HasLineBreak(lpString) || std::wstring_view(lpAppName).find(L']') != std::wstring_view::npos ||
      (lpKeyName && (!*lpKeyName || std::wstring_view(lpKeyName).find(L'=') != std::wstring_view::npos ||
                     Trim(lpKeyName).empty() || Trim(lpKeyName).front() == L'['))) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string path = fvp::NativePath(lpFileName);
  const size_t slash = path.find_last_of('/');
  // The folder that holds the file: prof.ini gives '.', /x.ini gives '/', and /a/b.ini gives /a.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  WriterTurn turn;
  // The turn is taken before reading, so writers in this user's processes cannot interleave their
  // read, edit and replace steps on one profile.
  if (DWORD err = turn.Take(folder, path); err != 0) {
    ::SetLastError(err);
    return FALSE;
  }
  int readErr = 0;
  std::optional<std::vector<std::wstring>> read = ReadLines(path, &readErr);
  if (!read && readErr != ENOENT) {
    // Never written over: what is there would be lost, or is no profile.
    fvp::SetLastLinuxCause((path + (readErr == EINVAL  ? ": not a regular file"
                                    : readErr == EFBIG ? ": too large for a profile"
                                                       : ": cannot be read"))
                               .c_str(),
                           readErr);
    ::SetLastError(readErr == EACCES || readErr == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_INVALID);
    return FALSE;
  }
  std::vector<std::wstring> lines = read ? std::move(*read) : std::vector<std::wstring>{};
  // Where the section starts and ends, and the key's line in it.
  size_t sectionStart = lines.size(), sectionEnd = lines.size(), keyLine = lines.size();
  // Only the first section with this name is edited; it ends at the next header of any name, and
  // keyLine is the first matching key inside it.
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
  // A null key deletes the whole section and a null value deletes the key's line; otherwise the
  // key's line is replaced by key=value, or one is added.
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
  // The file is written back as UTF-8 with CR LF line ends and no byte-order mark, whatever
  // encoding it was read in.
  for (const std::wstring& line : lines) out += fvp::Utf8FromWide(line) + "\r\n";
  unsigned char random[6];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    ::SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".tmp%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                random[4], random[5]);
  // A name nobody can have made; never through a link.
  const std::string temporary = path + suffix;
  BOOL ok = FALSE;
  // O_EXCL fails if the name already exists; the data are synced before the rename so it cannot
  // publish unwritten content, and the temporary is unlinked on any failure. The new file gets
  // mode 0644 less the umask, not the old file's mode.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
  }
  if (!ok)
    ::SetLastError(errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                                       : ERROR_GEN_FAILURE);
  return ok;
}
