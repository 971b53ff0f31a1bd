/*
 * Checks resource lookup on loaded modules: the program and each library carry their own tables,
 * XML sources are stored as UTF-16LE with a byte order mark, names and types match by number, by
 * "#n" text or by name regardless of case, and failed lookups set distinct error codes. Load wraps
 * the find, load, lock and size sequence and copies the bytes out, returning an empty vector when
 * the lookup fails. Utf16LeWithBom builds the expected encoding to compare against.
 */
#include "platform/resource.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures.h"
#include "fvtest/temp_root.h"
#include "platform/errors.h"
#include "platform/loader.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Load(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC info = FindResourceW(module, name, type);
  if (!info) return {};
  HGLOBAL data = LoadResource(module, info);
  auto* p = static_cast<const unsigned char*>(LockResource(data));
  // The bytes are copied out before FreeResource, so the result does not point into the module's
  // data.
  Bytes out(p, p + SizeofResource(module, info));
  FreeResource(data);
  return out;
}

Bytes Utf16LeWithBom(const std::wstring& text) {
  // FF FE is the UTF-16LE byte order mark that the embedded XML starts with.
  Bytes out{0xFF, 0xFE};
  Bytes body = fvp::Utf16LeFromWide(text, false);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class ResourceTest : public fvtest::RootTest {};

TEST_F(ResourceTest, Utf8XmlIsEmbeddedAsUtf16LeWithByteOrderMark) {
  HMODULE lib = LoadLibraryW(systest::Wide(systest::ModulePath()).c_str());
  ASSERT_NE(lib, nullptr);
  // "é" is one unit, U+1D11E a surrogate pair: D834 DD1E.
  Bytes got = Load(lib, MAKEINTRESOURCEW(110), L"XML");
  EXPECT_EQ(got, Utf16LeWithBom(L"<Doc name=\"module\">\u00e9\U0001D11E</Doc>\r\n"));
  ASSERT_GE(got.size(), 4u);
  // The text ends in "</Doc>\r\n", eight units or 16 bytes, so the four bytes from end-20 to
  // end-16 are the surrogate pair, each unit written low byte first.
  EXPECT_EQ(Bytes(got.end() - 20, got.end() - 16), (Bytes{0x34, 0xD8, 0x1E, 0xDD}));
  FreeLibrary(lib);
}

TEST_F(ResourceTest, EveryModuleHasItsOwnTable) {
  HMODULE lib = LoadLibraryW(systest::Wide(systest::ModulePath()).c_str());
  ASSERT_NE(lib, nullptr);
  // A null module means the program itself, whose table differs from the library's.
  EXPECT_EQ(Load(nullptr, MAKEINTRESOURCEW(110), L"XML"), Utf16LeWithBom(L"<Doc name=\"program\"/>\r\n"));
  EXPECT_EQ(Load(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(110), L"XML"),
            Load(nullptr, MAKEINTRESOURCEW(110), L"XML"));
  EXPECT_NE(Load(lib, MAKEINTRESOURCEW(110), L"XML"), Load(nullptr, MAKEINTRESOURCEW(110), L"XML"));
  // The module has BINARY 7, the program has not.
  EXPECT_EQ(Load(lib, MAKEINTRESOURCEW(7), L"BINARY"), (Bytes{0x00, 0x01, 0x02, 0xFF, 0xFE}));
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(7), L"BINARY"), nullptr);
  // Given to a static library the module links, although nothing uses it.
  EXPECT_EQ(Load(lib, MAKEINTRESOURCEW(120), L"XML"), Utf16LeWithBom(L"<Static/>"));
  FreeLibrary(lib);
}

TEST_F(ResourceTest, NamesAndTypesMatchAsOnWindows) {
  // Text types without regard to case, "#n" for numbers, numeric types,
  // raw files unchanged, a UTF-8 mark replaced by the UTF-16 one.
  const Bytes raw{0x00, 0x01, 0x02, 0xFF, 0xFE};
  EXPECT_EQ(Load(nullptr, MAKEINTRESOURCEW(110), L"xml"), Load(nullptr, MAKEINTRESOURCEW(110), L"XML"));
  EXPECT_EQ(Load(nullptr, L"#110", L"Xml"), Load(nullptr, MAKEINTRESOURCEW(110), L"XML"));
  // Numeric type 2 is reached two ways: RT_BITMAP here and the text "#2" below must find the same
  // raw bytes.
  EXPECT_EQ(Load(nullptr, MAKEINTRESOURCEW(201), RT_BITMAP), raw);
  EXPECT_EQ(Load(nullptr, MAKEINTRESOURCEW(201), L"#2"), raw);
  // Source 111 starts with a UTF-8 mark, which must come out as FF FE rather than with the UTF-8
  // bytes kept.
  EXPECT_EQ(Load(nullptr, MAKEINTRESOURCEW(111), L"XML"), Utf16LeWithBom(L"<Doc bom=\"utf8\"/>"));
}

TEST_F(ResourceTest, MissingResourcesSayWhatIsMissing) {
  int local = 0;
  struct Case {
    HMODULE module;
    LPCWSTR name;
    LPCWSTR type;
    DWORD error;
  };
  // Each case fails at a different stage: the name, the type, a loaded module with no resource
  // data, or a handle that is no module at all, namely the address of a stack variable.
  const Case cases[] = {
      {nullptr, MAKEINTRESOURCEW(112), L"XML", ERROR_RESOURCE_NAME_NOT_FOUND},
      {nullptr, MAKEINTRESOURCEW(110), L"REGISTRY", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {nullptr, L"110", L"XML", ERROR_RESOURCE_NAME_NOT_FOUND},  // a name, not a number
      {GetModuleHandleW(L"libc.so.6"), MAKEINTRESOURCEW(110), L"XML", ERROR_RESOURCE_DATA_NOT_FOUND},
      {reinterpret_cast<HMODULE>(&local), MAKEINTRESOURCEW(110), L"XML", ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    // Streaming the expected code labels which case failed.
    EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr) << c.error;
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
