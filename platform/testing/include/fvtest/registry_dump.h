// The whole registry as lines of text ("HKLM\key|value|type|bytes"), so a
// test can compare what a registration leaves behind.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "platform/registry.h"

namespace fvtest {

inline void DumpKey(HKEY key, const std::wstring& path, std::vector<std::string>& out) {
  out.push_back(fvp::Utf8FromWide(path));
  for (DWORD i = 0;; ++i) {
    WCHAR name[300];
    // String sizes count 2 bytes per wchar_t: 8192 "bytes" fill 4096 of them.
    WCHAR buffer[4096];
    BYTE* data = reinterpret_cast<BYTE*>(buffer);
    DWORD cch = 300, type = 0, bytes = 8192;
    if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data, &bytes) != ERROR_SUCCESS) break;
    std::string line = fvp::Utf8FromWide(path + L"|" + name) + "|" + std::to_string(type) + "|";
    for (BYTE b : fvp::registry::BytesFromRead(type, data, bytes)) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      line += hex;
    }
    out.push_back(line);
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[300];
    DWORD cch = 300;
    if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    DumpKey(sub, path + L"\\" + name, out);
    RegCloseKey(sub);
  }
}

// Both hives (the classes view is made of them).
inline std::vector<std::string> DumpRegistry() {
  std::vector<std::string> out;
  DumpKey(HKEY_LOCAL_MACHINE, L"HKLM", out);
  DumpKey(HKEY_CURRENT_USER, L"HKCU", out);
  return out;
}

// A string value, or "<none>" when the key or value is missing.
inline std::wstring ReadString(HKEY root, const std::wstring& key, LPCWSTR value) {
  WCHAR text[1024];
  DWORD bytes = sizeof text / 2;
  if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS)
    return L"<none>";
  return text;
}

inline bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

}  // namespace fvtest
