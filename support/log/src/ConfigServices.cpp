/*
 * Reads a file's FileVersion text through Version.dll, loaded at run time, and the DisablePowerOff
 * switch from the registry; each call opens and releases its own library or key.
 */
#include "log/ConfigServices.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "log/Utils.h"
#include "platform/loader.h"
#include "platform/registry.h"

namespace {

constexpr wchar_t kUnknownVersion[] = L"X, X, X, X";

using SizeFn = DWORD (*)(LPCWSTR, LPDWORD);
using InfoFn = BOOL (*)(LPCWSTR, DWORD, DWORD, LPVOID);
using QueryFn = BOOL (*)(LPCVOID, LPCWSTR, LPVOID*, UINT*);

}  // namespace

std::wstring GetFileVersionString(const std::wstring& file) {
  HMODULE version = ::LoadLibraryW(L"Version.dll");
  if (!version) return kUnknownVersion;
  std::wstring result = kUnknownVersion;
  auto getSize = reinterpret_cast<SizeFn>(::GetProcAddress(version, "GetFileVersionInfoSizeW"));
  auto getInfo = reinterpret_cast<InfoFn>(::GetProcAddress(version, "GetFileVersionInfoW"));
  auto query = reinterpret_cast<QueryFn>(::GetProcAddress(version, "VerQueryValueW"));
  if (getSize && getInfo && query) {
    DWORD handle = 0;
    DWORD size = getSize(file.c_str(), &handle);
    // A size of 0, when the file or its version block cannot be read, skips the queries and keeps
    // the unknown text.
    std::vector<BYTE> block(size);
    void* translation = nullptr;
    UINT translationBytes = 0;
    // The translation table holds WORD pairs of language and code page; at least one whole pair
    // must be present, and only the first is used.
    if (size > 0 && getInfo(file.c_str(), handle, size, block.data()) &&
        query(block.data(), L"\\VarFileInfo\\Translation", &translation, &translationBytes) && translation &&
        translationBytes >= 2 * sizeof(WORD)) {
      WORD pair[2];
      std::memcpy(pair, translation, sizeof pair);
      // For example the pair 0x0409, 0x04b0 gives "\StringFileInfo\040904b0\FileVersion".
      std::wstring path = StringPrintfC(L"\\StringFileInfo\\%04x%04x\\FileVersion", pair[0], pair[1]);
      void* text = nullptr;
      UINT length = 0;
      // wcsnlen keeps the copy within the reported length and stops at a terminating null.
      if (query(block.data(), path.c_str(), &text, &length) && text)
        result.assign(static_cast<const wchar_t*>(text),
                      ::wcsnlen(static_cast<const wchar_t*>(text), length));
    }
  }
  ::FreeLibrary(version);
  return result;
}

bool IsPowerOffDisabled() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\quendrale", 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS)
    return false;
  DWORD value = 0;
  // Caps the read at four bytes, so a longer value fails the query and gives false.
  DWORD bytes = sizeof value;
  DWORD type = 0;
  LSTATUS status =
      ::RegQueryValueExW(key, L"DisablePowerOff", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
  ::RegCloseKey(key);
  return status == ERROR_SUCCESS && value != 0;
}
