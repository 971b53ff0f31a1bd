// Known folders inside the machine root.
#include "platform/shell.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/root.h"
#include "platform/sysinfo.h"

namespace {

// Pairs a CSIDL value with a path below the machine root; the ids in the table are distinct, so
// each CSIDL matches at most one entry.
struct KnownFolder {
  int csidl;
  const char* relative;  // below the root; "%USER%" is the user's folder
};

constexpr KnownFolder kFolders[] = {
    {CSIDL_COMMON_APPDATA, "ProgramData"},
    {CSIDL_PROGRAM_FILES, "Program Files"},
    {CSIDL_PROGRAM_FILESX86, "Program Files (x86)"},
    {CSIDL_PROGRAM_FILES_COMMON, "Program Files/Common Files"},
    {CSIDL_PROGRAM_FILES_COMMONX86, "Program Files (x86)/Common Files"},
    {CSIDL_APPDATA, "%USER%/AppData/Roaming"},
    {CSIDL_LOCAL_APPDATA, "%USER%/AppData/Local"},
    {CSIDL_PERSONAL, "%USER%/Documents"},
};

// Builds "Users/<name>" from GetUserNameW and falls back to "Default" when that call fails, for
// instance when the name does not fit the 257-character buffer; the name "a/b" becomes
// "Users/a_b".
std::string UserFolder() {
  WCHAR name[257];
  DWORD size = 257;
  std::string user = GetUserNameW(name, &size) ? fvp::Utf8FromWide(name) : "Default";
  // A user name is one path component, whatever it holds.
  for (char& c : user)
    if (c == '/' || c == '\\') c = '_';
  if (user.empty() || user == "." || user == "..") user = "Default";
  return "Users/" + user;
}

}  // namespace

HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
  if (!pszPath) return E_POINTER;
  // The create flag is stripped before the lookup, and the folder is made whether or not it was
  // set; hwnd, hToken and dwFlags are never read.
  const int folder = csidl & ~CSIDL_FLAG_CREATE;
  const KnownFolder* known = nullptr;
  for (const KnownFolder& f : kFolders)
    if (f.csidl == folder) known = &f;
  if (!known) return E_INVALIDARG;

  std::string relative = known->relative;
  if (relative.starts_with("%USER%")) relative.replace(0, 6, UserFolder());
  std::string path = fvp::RootPath(relative, false);
  if (!fvp::MakeDirs(path)) {
    int err = errno;
    fvp::SetLastLinuxCause("SHGetFolderPathW: mkdir", err);
    return HRESULT_FROM_WIN32(fvp::Win32FromErrno(err));
  }
  std::wstring wide = fvp::WidePath(path);
  // MAX_PATH counts the terminator, so the path itself must be shorter than MAX_PATH. The
  // directories already exist at this point, even when this check fails.
  if (wide.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(pszPath, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return S_OK;
}
