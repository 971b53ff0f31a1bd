// Maker folders, the DLL search path, string helpers.
#include "log/Utils.h"

#include <mutex>

#include "platform/errors.h"
#include "platform/shell.h"
#include "platform/sysinfo.h"

namespace {

// The name ends in a backslash, so every path built by MakerFolderBelow ends in a separator and
// can take a file name directly.
constexpr const wchar_t* kMakerFolder = L"Quendrale\\";

// Guards MakerDllDir, which InitMakerDllDir writes and GetMakerDllDir copies out.
std::mutex g_makerDirLock;

// Common Files + "\Quendrale\", at most MAX_PATH - 1. Made on first use,
// so whatever runs during static construction finds it made.
std::wstring& MakerDllDir() {
  static std::wstring dir;
  return dir;
}
HMODULE g_moduleInstance = nullptr;

// An empty path counts as not ending in a separator, so an empty folder still gets a backslash
// before the maker name.
bool EndsInSeparator(const std::wstring& path) {
  return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

// A known folder with one separator at its end.
bool KnownFolder(int csidl, std::wstring& out, HRESULT* result = nullptr) {
  wchar_t buffer[MAX_PATH] = {};
  const HRESULT hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer);
  // The HRESULT is reported even when the lookup fails, so a caller can turn it into a last error.
  if (result) *result = hr;
  if (FAILED(hr)) return false;
  out = buffer;
  return true;
}

// Folder + one backslash + "Quendrale\", refused when it would not fit the
// MAX_PATH buffer the system keeps it in.
bool MakerFolderBelow(std::wstring folder, std::wstring& out) {
  if (!EndsInSeparator(folder)) folder += L'\\';
  folder += kMakerFolder;
  // With MAX_PATH at 260 and "Quendrale\" at 10 characters, a 248-character folder without a
  // trailing separator gives 259 and is kept, while a 249-character one gives 260 and is refused.
  if (folder.size() >= MAX_PATH) return false;
  out = std::move(folder);
  return true;
}

}  // namespace

// Short-circuit order: Path is touched only after the folder was found and stored.
bool SetupMakerDllPath(const wchar_t* markerName) { return InitMakerDllDir() && PrependToPathOnce(markerName); }

bool InitMakerDllDir() {
  std::wstring common, maker;
  // The folder is looked up outside the lock, which is held only while the stored string is
  // replaced.
  if (!KnownFolder(CSIDL_PROGRAM_FILES_COMMON, common) || !MakerFolderBelow(common, maker)) return false;
  std::lock_guard<std::mutex> guard(g_makerDirLock);
  MakerDllDir() = maker;
  return true;
}

std::wstring GetMakerDllDir() {
  std::lock_guard<std::mutex> guard(g_makerDirLock);
  return MakerDllDir();
}

bool PrependToPathOnce(const wchar_t* markerName) {
  if (!markerName || !*markerName) return false;
  SetLastError(ERROR_SUCCESS);
  // A marker that exists, or any lookup error other than not-found, counts as done, so repeated
  // calls never put the folder on Path twice.
  if (GetEnvironmentVariableW(markerName, nullptr, 0) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) return true;

  SetLastError(ERROR_SUCCESS);
  const DWORD needed = GetEnvironmentVariableW(L"Path", nullptr, 0);
  // The size asked for includes the terminating null, and a missing Path makes the whole call
  // fail.
  if (needed == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
  std::wstring old(needed + 1, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"Path", old.data(), static_cast<DWORD>(old.size()));
  if (length >= old.size()) return false;  // changed under us; a later call tries again
  // The returned length excludes the null, so this cuts off the spare terminators.
  old.resize(length);

  const std::wstring value = GetMakerDllDir() + L";" + old;
  if (!SetEnvironmentVariableW(L"Path", value.c_str())) return false;
  // The marker is set only after Path was changed, so a failed Path update leaves a later call
  // free to try again.
  return SetEnvironmentVariableW(markerName, L"true") != FALSE;
}

bool GetCommonAppDataDir(const std::wstring& company, const std::wstring& subfolder, std::wstring& out) {
  std::wstring folder;
  HRESULT hr = S_OK;
  const bool known = KnownFolder(CSIDL_COMMON_APPDATA, folder, &hr);
  // On failure the caller's last error holds the folder lookup's HRESULT, and on success it is
  // cleared at the end.
  SetLastError(static_cast<DWORD>(hr));
  if (!known) return false;

  std::wstring sub = subfolder;
  // One leading and one trailing backslash are dropped, so "\Diagnostics\" and "Diagnostics" both
  // give "<common app data>\<company>\Diagnostics\".
  if (!sub.empty() && sub.front() == L'\\') sub.erase(0, 1);
  if (!sub.empty() && sub.back() == L'\\') sub.pop_back();
  out = folder + L"\\" + company + L"\\" + sub + L"\\";
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetMakerCommonFilesDir(std::wstring& out) {
  std::wstring common;
  // The x86 Common Files folder is tried first, and the native one only if that lookup fails.
  if (!KnownFolder(CSIDL_PROGRAM_FILES_COMMONX86, common) && !KnownFolder(CSIDL_PROGRAM_FILES_COMMON, common))
    return false;
  return MakerFolderBelow(common, out);
}

std::wstring MakeUpper(const std::wstring& text) {
  std::wstring upper = text;
  // Only ASCII a to z are changed, and every other character is copied as is.
  for (wchar_t& c : upper)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return upper;
}

// Returns how many characters were replaced, for example 2 for "a/b/c" with '/' replaced by '\\'.
int ReplaceChar(std::wstring& text, wchar_t find, wchar_t replacement) {
  int count = 0;
  for (wchar_t& c : text) {
    if (c == find) {
      c = replacement;
      ++count;
    }
  }
  return count;
}

void SetModuleInstance(HMODULE module) { g_moduleInstance = module; }
