// Environment, identity, locale and machine facts, with the settings file
// that lets tests and the install script decide them.
//
// Divisions: environment; identity; locale; machine.
#include "platform/sysinfo.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/codec.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/root.h"

namespace fvp {
namespace {

constexpr const char* kSettingsFile = "system.ini";
// A settings file larger than this is no settings file.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// Serialises writers of the settings file within the process; readers see
// either the old or the new file because writers rename into place.
std::mutex& SettingsLock() {
  static std::mutex m;
  return m;
}

// Splits each line at its first '=', so "a=b=c" gives key "a" and value "b=c". Lines with no '='
// or with an empty key are skipped. Keys and values are not trimmed, and duplicate keys are kept
// in file order.
std::vector<std::pair<std::string, std::string>> ReadSettings() {
  std::vector<std::pair<std::string, std::string>> out;
  // Never blocks on a FIFO or reads a device without end in its place.
  std::string text;
  // Any nonzero result from ReadRegularFile yields an empty list, so callers see every setting as
  // unset.
  if (ReadRegularFile(RootPath(kSettingsFile, false), kMaxSettingsBytes, &text) != 0) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// Compares ASCII case-insensitively. The cast to unsigned char keeps bytes above 0x7F out of
// tolower's undefined negative range.
bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Accepts only a decimal number that fills the whole text, so "12x" and "" give nullopt. strtoul
// still allows leading whitespace. The upper bound check keeps values that fit an unsigned long
// but not a DWORD from being truncated.
std::optional<DWORD> NumberSetting(std::string_view key) {
  auto text = SystemSetting(key);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(text->c_str(), &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<DWORD>(v);
}

// A nonempty UserName setting wins. Otherwise the password entry for the effective uid is looked
// up with a 16 KiB scratch buffer, and if that fails the name is "uid" followed by the number,
// such as "uid1000".
std::string UserName() {
  if (auto set = SystemSetting("UserName"); set && !set->empty()) return *set;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return "uid" + std::to_string(::geteuid());
}

// A nonempty ComputerName setting is returned as written. Otherwise the host name is cut at its
// first dot, uppercased and clipped to MAX_COMPUTERNAME_LENGTH, so "web7.lan" becomes "WEB7".
std::string ComputerName() {
  if (auto set = SystemSetting("ComputerName"); set && !set->empty()) return *set;
  char host[256] = {};
  // The array is zeroed and gethostname gets one byte less than its size, so the last byte always
  // stays a terminator even when the name is cut short.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  std::string name(host, std::strcspn(host, "."));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  return name;
}

// Territories of the system locale and their Windows geographical ids.
struct GeoEntry {
  const char* territory;
  GEOID id;
};
// Searched linearly by GeoIdFromLocale with a case-sensitive comparison of two characters.
constexpr GeoEntry kGeoIds[] = {
    {"AT", 14}, {"AU", 12}, {"BE", 21}, {"BR", 32}, {"CA", 39},  {"CH", 223}, {"CN", 45},
    {"CZ", 75}, {"DE", 94}, {"DK", 61}, {"ES", 217}, {"FI", 77}, {"FR", 84},  {"GB", 242},
    {"IE", 68}, {"IN", 113}, {"IT", 118}, {"JP", 122}, {"KR", 134}, {"MX", 166}, {"NL", 176},
    {"NO", 177}, {"NZ", 183}, {"PL", 191}, {"PT", 193}, {"RU", 203}, {"SE", 221}, {"TW", 237},
    {"US", 244},
};
constexpr GEOID kGeoWorld = 39070;

// A nonempty LC_ALL wins; otherwise LANG is used. For "de_DE.UTF-8", the '_' sits at index 2 and
// the territory is "DE", which gives 94. "C", "en" or an unlisted territory gives kGeoWorld. If
// LC_ALL is empty and LANG is unset, the result is also kGeoWorld.
GEOID GeoIdFromLocale() {
  std::optional<std::string> locale = EnvGet("LC_ALL");
  if (!locale || locale->empty()) locale = EnvGet("LANG");
  if (!locale) return kGeoWorld;
  // language[_TERRITORY][.codeset][@modifier]
  auto us = locale->find('_');
  // Requires two characters after the '_': "en_U" has length 4, and 2 + 3 > 4, so it is rejected.
  if (us == std::string::npos || us + 3 > locale->size()) return kGeoWorld;
  std::string territory = locale->substr(us + 1, 2);
  for (const GeoEntry& e : kGeoIds)
    if (territory == e.territory) return e.id;
  return kGeoWorld;
}

// Unlike NumberSetting, this parses a signed long, so negative ids are accepted. Text that is not
// wholly a number, such as "12x", falls back to the locale.
GEOID GeoId() {
  if (auto set = SystemSetting("GeoId"); set && !set->empty()) {
    char* end = nullptr;
    long v = std::strtol(set->c_str(), &end, 10);
    if (*end == '\0') return static_cast<GEOID>(v);
  }
  return GeoIdFromLocale();
}

// The machine's, not the build's: a 32-bit process on a 64-bit kernel runs
// on an AMD64 machine, as a 32-bit program under WOW64 does.
// The kernel's own word comes first: an emulator of 32-bit code answers
// uname with the machine it emulates.
std::string KernelMachine() {
  std::ifstream arch("/proc/sys/kernel/arch");
  std::string machine;
  // If the file cannot be opened or is empty, getline fails and uname is asked instead. The result
  // is "" when both fail.
  if (std::getline(arch, machine) && !machine.empty()) return machine;
  struct utsname un {};
  return ::uname(&un) == 0 ? un.machine : "";
}

WORD ProcessorArchitecture() {
  // The setting is cast to WORD, so a value above 65535 keeps only its low 16 bits.
  if (auto v = NumberSetting("ProcessorArchitecture")) return static_cast<WORD>(*v);
  {
    const std::string machine = KernelMachine();
    if (machine == "x86_64") return PROCESSOR_ARCHITECTURE_AMD64;
    if (machine == "aarch64" || machine == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
    // Matches any four-character "i?86", such as "i386" or "i686". Any other machine name falls
    // through to the architecture this code was built for.
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
      return PROCESSOR_ARCHITECTURE_INTEL;
  }
#if defined(__x86_64__)
  return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  return PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__i386__)
  return PROCESSOR_ARCHITECTURE_INTEL;
#else
  // Every build target not named above reports ARM.
  return PROCESSOR_ARCHITECTURE_ARM;
#endif
}

// Copies `text` with its terminator when `capacity` (in units) holds it.
template <typename Ch>
bool CopyOut(const std::basic_string<Ch>& text, Ch* buffer, DWORD capacity) {
  if (!buffer || capacity < text.size() + 1) return false;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Ch));
  return true;
}

// The name calls differ only in the error for a short buffer and in
// whether the size reported on success counts the terminator.
struct NameRules {
  DWORD shortBufferError;
  bool successCountsTerminator;
};
constexpr NameRules kUserNameRules{ERROR_INSUFFICIENT_BUFFER, true};
constexpr NameRules kComputerNameRules{ERROR_BUFFER_OVERFLOW, false};

template <typename Ch>
BOOL NameOut(const std::basic_string<Ch>& name, Ch* buffer, LPDWORD size, NameRules rules) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD withTerminator = static_cast<DWORD>(name.size() + 1);
  if (!CopyOut(name, buffer, *size)) {
    *size = withTerminator;
    SetLastError(rules.shortBufferError);
    return FALSE;
  }
  *size = rules.successCountsTerminator ? withTerminator : withTerminator - 1;
  return TRUE;
}

}  // namespace

// Rereads the file on every call, so changes by other processes show up at once. The first key
// that matches case-insensitively wins.
std::optional<std::string> SystemSetting(std::string_view key) {
  for (auto& [k, v] : ReadSettings())
    if (KeyEquals(k, key)) return v;
  return std::nullopt;
}

bool SetSystemSetting(std::string_view key, const std::optional<std::string>& value) {
  // The file holds one key=value per line. A key with '=' or a line break, or a value with a line
  // break, would read back as a different setting, so it is refused.
  if (key.empty() || key.find_first_of("=\r\n") != std::string_view::npos) return false;
  if (value && value->find_first_of("\r\n") != std::string::npos) return false;
  std::lock_guard lock(SettingsLock());
  auto settings = ReadSettings();
  // Removes every case-insensitive match, then appends the new pair at the end, so an updated key
  // moves to the last line. A nullopt value only removes.
  std::erase_if(settings, [&](auto& kv) { return KeyEquals(kv.first, key); });
  if (value) settings.emplace_back(std::string(key), *value);
  std::string path = RootPath(kSettingsFile);
  // The pid suffix keeps writers in different processes off each other's temporary file. The lock
  // above only orders writers within this process.
  std::string temp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    for (auto& [k, v] : settings) out << k << '=' << v << '\n';
    // A stream that failed to open also fails here, so an unwritable temporary file returns false
    // before any rename.
    if (!out.flush()) return false;
  }
  // The rename replaces the settings file in one step, so readers find either the whole old file
  // or the whole new one.
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace fvp

// ---- Environment ---------------------------------------------------------------

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // A null or empty name reports "not found" rather than an invalid parameter.
  auto value = fvp::EnvGet(fvp::Utf8FromWide(lpName));
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::wstring wide = fvp::WideFromUtf8(*value);
  // A null or short buffer gets the size needed including the terminator. A copy returns the
  // length without it. For the value "abc", nSize 3 returns 4, and nSize 4 copies it and returns
  // 3.
  if (!lpBuffer || nSize < wide.size() + 1) return static_cast<DWORD>(wide.size() + 1);
  std::memcpy(lpBuffer, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  if (wide.empty()) SetLastError(ERROR_SUCCESS);  // tells an empty value from a missing one
  return static_cast<DWORD>(wide.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  // Names containing '=' are refused. A null lpValue reaches EnvSet as an empty optional.
  if (!lpName || !*lpName || std::wcschr(lpName, L'=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<std::string> value;
  if (lpValue) value = fvp::Utf8FromWide(lpValue);
  if (!fvp::EnvSet(fvp::Utf8FromWide(lpName), value)) {
    fvp::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// ---- Identity ------------------------------------------------------------------

BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
  return fvp::NameOut(fvp::WideFromUtf8(fvp::UserName()), lpBuffer, pcbBuffer, fvp::kUserNameRules);
}

BOOL GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer) { return fvp::NameOut(fvp::UserName(), lpBuffer, pcbBuffer, fvp::kUserNameRules); }

BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
  return fvp::NameOut(fvp::WideFromUtf8(fvp::ComputerName()), lpBuffer, nSize, fvp::kComputerNameRules);
}

BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize) {
  return fvp::NameOut(fvp::ComputerName(), lpBuffer, nSize, fvp::kComputerNameRules);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

// Returns the kernel thread id from the gettid system call, truncated to a DWORD.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// ---- Locale --------------------------------------------------------------------

int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData) {
  // LOCALE_IGEOID is the only type served, with or without LOCALE_RETURN_NUMBER. The Locale
  // argument is never read.
  if ((LCType & ~LOCALE_RETURN_NUMBER) != LOCALE_IGEOID) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (cchData < 0 || (cchData > 0 && !lpLCData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  GEOID geo = fvp::GeoId();
  if (LCType & LOCALE_RETURN_NUMBER) {
    // One DWORD, counted in WCHARs: callers pass sizeof(DWORD) / sizeof(WCHAR).
    constexpr int kUnits = sizeof(DWORD) / sizeof(WCHAR);
    if (cchData == 0) return kUnits;
    if (cchData < kUnits) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    DWORD number = static_cast<DWORD>(geo);
    std::memcpy(lpLCData, &number, sizeof number);
    return kUnits;
  }
  // The text form counts its terminator: geo 94 becomes L"94", and both the size query and the
  // copy return 3.
  std::wstring text = std::to_wstring(geo);
  int needed = static_cast<int>(text.size() + 1);
  if (cchData == 0) return needed;
  if (cchData < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpLCData, text.c_str(), needed * sizeof(wchar_t));
  return needed;
}

GEOID GetUserGeoID(DWORD GeoClass) {
  // Only the nation class has an answer; every other class gets GEOID_NOT_AVAILABLE.
  if (GeoClass != GEOCLASS_NATION) return GEOID_NOT_AVAILABLE;
  return fvp::GeoId();
}

// ---- Machine -------------------------------------------------------------------

namespace {

SYSTEM_INFO MachineInfo() {
  SYSTEM_INFO info{};
  info.wProcessorArchitecture = fvp::ProcessorArchitecture();
  info.dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info.lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info.lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(
      sizeof(void*) == 8 ? std::uintptr_t(0x7FFFFFFEFFFFull) : std::uintptr_t(0x7FFEFFFF));
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, so at least one processor is always reported.
  info.dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  // Sets one bit per online processor: 4 processors give 0xF. At 64 or more, every bit is set,
  // since shifting by 64 would be undefined.
  info.dwActiveProcessorMask = info.dwNumberOfProcessors >= 64 ? ~DWORD_PTR{0}
                                                                : (DWORD_PTR{1} << info.dwNumberOfProcessors) - 1;
  info.dwAllocationGranularity = 65536;
  return info;
}

}  // namespace

// A 32-bit process on a 64-bit machine sees an x86 machine, as under WOW64;
// GetNativeSystemInfo tells the truth.
void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  SYSTEM_INFO info = MachineInfo();
  // With 4-byte pointers, any architecture other than INTEL or ARM, such as AMD64 or ARM64, is
  // reported as INTEL.
  if (sizeof(void*) == 4 && info.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_INTEL &&
      info.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_ARM)
    info.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
  *lpSystemInfo = info;
}

void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) { *lpSystemInfo = MachineInfo(); }

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
  // A null pointer and a short dwOSVersionInfoSize both fail with ERROR_INSUFFICIENT_BUFFER.
  if (!lpVersionInformation || lpVersionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Each part comes from its own setting when that setting is a valid number, and otherwise
  // defaults to 10.0.19045. Fields outside those written here are left as the caller set them.
  lpVersionInformation->dwMajorVersion = fvp::NumberSetting("MajorVersion").value_or(10);
  lpVersionInformation->dwMinorVersion = fvp::NumberSetting("MinorVersion").value_or(0);
  lpVersionInformation->dwBuildNumber = fvp::NumberSetting("BuildNumber").value_or(19045);
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  lpVersionInformation->szCSDVersion[0] = L'\0';
  return TRUE;
}

UINT GetSystemWow64DirectoryW(LPWSTR lpBuffer, UINT uSize) {
  WORD arch = fvp::ProcessorArchitecture();
  // Only the 64-bit architectures have this directory; the others fail as not implemented.
  if (arch != PROCESSOR_ARCHITECTURE_AMD64 && arch != PROCESSOR_ARCHITECTURE_ARM64 &&
      arch != PROCESSOR_ARCHITECTURE_IA64) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  std::wstring dir = fvp::WidePath(fvp::RootPath("Windows/SysWOW64/"));
  while (dir.size() > 1 && dir.back() == L'/') dir.pop_back();
  // Follows the same size rules as GetEnvironmentVariableW: the needed size including the
  // terminator when short, the length without it after a copy.
  if (!lpBuffer || uSize < dir.size() + 1) return static_cast<UINT>(dir.size() + 1);
  std::memcpy(lpBuffer, dir.c_str(), (dir.size() + 1) * sizeof(wchar_t));
  return static_cast<UINT>(dir.size());
}
