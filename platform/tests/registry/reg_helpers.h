// Small helpers shared by the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"

namespace regtest {

// An open key that closes itself.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : m_h(h) {}
  ~Key() {
    if (m_h) RegCloseKey(m_h);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return m_h; }
  PHKEY put() { return &m_h; }

 private:
  HKEY m_h = nullptr;
};

inline LSTATUS Create(HKEY parent, const wchar_t* path, Key& key, REGSAM sam = KEY_ALL_ACCESS,
                      DWORD* disposition = nullptr) {
  return RegCreateKeyExW(parent, path, 0, nullptr, 0, sam, nullptr, key.put(), disposition);
}

// Stores text with its terminator, as product code does: (length + 1) * 2.
inline LSTATUS SetSz(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * 2));
}

inline LSTATUS SetDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Reads a string value; empty on failure (the code in *err when given).
inline std::wstring GetSz(HKEY key, const wchar_t* name, LSTATUS* err = nullptr) {
  wchar_t buf[512] = {};
  DWORD cb = 1024, type = 0;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
  if (err) *err = rc;
  return rc == ERROR_SUCCESS ? std::wstring(buf) : std::wstring();
}

// The size a value reports (stored bytes).
inline DWORD StoredSize(HKEY key, const wchar_t* name) {
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  return cb;
}

// Names by index until ERROR_NO_MORE_ITEMS, through RegEnumKeyExW or RegEnumValueW.
template <class Enum>
std::vector<std::wstring> EnumNames(Enum&& at) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD cch = 256;
    LSTATUS rc = at(i, name, &cch);
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
      return names;
    }
    names.emplace_back(name, cch);
  }
}

inline std::vector<std::wstring> SubKeys(HKEY key) {
  return EnumNames([&](DWORD i, wchar_t* name, DWORD* cch) {
    return RegEnumKeyExW(key, i, name, cch, nullptr, nullptr, nullptr, nullptr);
  });
}

inline std::vector<std::wstring> ValueNames(HKEY key) {
  return EnumNames([&](DWORD i, wchar_t* name, DWORD* cch) {
    return RegEnumValueW(key, i, name, cch, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace regtest
