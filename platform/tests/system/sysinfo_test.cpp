/*
 * Checks the environment, user and computer name, geographic region, processor architecture and
 * known-folder calls against their Windows buffer and error rules. Environment variables and
 * settings made through fvp::SetSystemSetting decide what the calls report, so each test sets
 * those first and then checks the return values, the sizes written back and the last error.
 * kUntouched is stored as the last error before a call, so a call that leaves it alone can be told
 * from one that sets it.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>

#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/shell.h"

namespace {

class SysInfoTest : public fvtest::RootTest {};

constexpr DWORD kUntouched = 0xDEAD;

TEST_F(SysInfoTest, EnvironmentFollowsWindowsBufferRules) {
  fvp::EnvSet("FV_TEST_VAR", "abc");
  fvp::EnvSet("FV_TEST_EMPTY", "");
  fvp::EnvSet("FV_TEST_MISSING", std::nullopt);
  struct Case {
    const wchar_t* name;
    DWORD size;
    DWORD result;
    DWORD error;  // kUntouched: last error unchanged
    const wchar_t* text;  // buffer content afterwards
  };
  // "abc" needs 4 characters with the terminator: sizes 0 and 3 get 4 back and the buffer keeps
  // "#", size 4 gets the length 3. An empty value returns 0, like a failure, so ERROR_SUCCESS is
  // set to tell the two apart, while size 0 still asks for 1 for the terminator.
  const Case cases[] = {
      {L"FV_TEST_VAR", 0, 4, kUntouched, L"#"},
      {L"FV_TEST_VAR", 3, 4, kUntouched, L"#"},  // too small: size needed, buffer untouched
      {L"FV_TEST_VAR", 4, 3, kUntouched, L"abc"},
      {L"fv_test_var", 4, 0, ERROR_ENVVAR_NOT_FOUND, L"#"},  // names are case-sensitive here
      {L"FV_TEST_MISSING", 4, 0, ERROR_ENVVAR_NOT_FOUND, L"#"},
      {L"FV_TEST_EMPTY", 0, 1, kUntouched, L"#"},
      {L"FV_TEST_EMPTY", 1, 0, ERROR_SUCCESS, L""},
  };
  for (const Case& c : cases) {
    // The "#" in the buffer shows whether the call wrote to it.
    wchar_t buf[8] = L"#";
    SetLastError(kUntouched);
    // With size 0 a null buffer is passed, as callers do when they only ask for the size needed.
    EXPECT_EQ(GetEnvironmentVariableW(c.name, c.size ? buf : nullptr, c.size), c.result) << c.size;
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST_F(SysInfoTest, SetEnvironmentVariableSetsAndRemoves) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"FV_TEST_SET", L"v\u00e9"));
  // The wide value is stored as UTF-8, so é becomes the two bytes C3 A9.
  EXPECT_EQ(fvp::EnvGet("FV_TEST_SET"), "v\xc3\xa9");
  ASSERT_TRUE(SetEnvironmentVariableW(L"FV_TEST_SET", nullptr));
  EXPECT_EQ(fvp::EnvGet("FV_TEST_SET"), std::nullopt);
  // An empty name is refused, and so is one with '=', which separates name from value in an
  // environment entry.
  for (const wchar_t* bad : {L"", L"A=B"}) {
    SetLastError(0);
    EXPECT_FALSE(SetEnvironmentVariableW(bad, L"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(SysInfoTest, NameCallsFollowTheirOwnBufferRules) {
  ASSERT_TRUE(fvp::SetSystemSetting("UserName", "alice"));
  ASSERT_TRUE(fvp::SetSystemSetting("ComputerName", "SCANHOST"));
  // User names count the terminator both ways; computer names report the
  // length without it on success and a different error code.
  struct Case {
    const char* call;
    DWORD size;
    BOOL ok;
    DWORD sizeAfter;
    DWORD error;
  };
  // "alice" is 5 characters and "SCANHOST" 8, giving the 6 and 9 needed with a terminator and the
  // 8 reported after a successful computer-name call.
  const Case cases[] = {
      {"user", 5, FALSE, 6, ERROR_INSUFFICIENT_BUFFER}, {"user", 6, TRUE, 6, kUntouched},
      {"user", 0, FALSE, 6, ERROR_INSUFFICIENT_BUFFER}, {"computer", 8, FALSE, 9, ERROR_BUFFER_OVERFLOW},
      {"computer", 9, TRUE, 8, kUntouched},             {"computer", 0, FALSE, 9, ERROR_BUFFER_OVERFLOW},
  };
  for (const Case& c : cases) {
    const bool user = std::string(c.call) == "user";
    const std::string expected = user ? "alice" : "SCANHOST";
    WCHAR wide[32] = L"";
    char narrow[32] = "";
    // Wide and narrow calls each get their own size variable because each call writes its count
    // back.
    DWORD wideSize = c.size, narrowSize = c.size;
    SetLastError(kUntouched);
    BOOL okW = user ? GetUserNameW(c.size ? wide : nullptr, &wideSize) : GetComputerNameW(c.size ? wide : nullptr, &wideSize);
    EXPECT_EQ(GetLastError(), c.error) << c.call << " " << c.size;
    SetLastError(kUntouched);
    BOOL okA = user ? GetUserNameA(c.size ? narrow : nullptr, &narrowSize)
                    : GetComputerNameA(c.size ? narrow : nullptr, &narrowSize);
    EXPECT_EQ(GetLastError(), c.error) << c.call << " " << c.size;
    EXPECT_EQ(okW, c.ok);
    EXPECT_EQ(okA, c.ok);
    EXPECT_EQ(wideSize, c.sizeAfter) << c.call << " " << c.size;
    EXPECT_EQ(narrowSize, c.sizeAfter) << c.call << " " << c.size;
    if (c.ok) {
      EXPECT_EQ(fvp::Utf8FromWide(wide), expected);
      EXPECT_EQ(std::string(narrow), expected);
    }
  }
}

TEST_F(SysInfoTest, ComputerNameDefaultsToTheShortHostNameInUpperCase) {
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  // On success size is the length without the terminator, so the string excludes it.
  std::wstring text(name, size);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(L'.'), std::wstring::npos);
  // The name must already be upper case: every character equals its own upper-case form.
  for (wchar_t c : text) EXPECT_EQ(c, static_cast<wchar_t>(std::towupper(c)));
}

TEST_F(SysInfoTest, GeographicalRegionFromSettingElseFromTheLocale) {
  struct Case {
    const char* setting;  // nullptr: none
    const char* lang;
    GEOID geo;
  };
  const Case cases[] = {
      {"39", "de_DE.UTF-8", 39}, {nullptr, "en_US.UTF-8", 244}, {nullptr, "en_GB", 242},
      {nullptr, "es_MX.UTF-8", 166}, {nullptr, "C.UTF-8", 39070}, {nullptr, "xx_ZZ", 39070},
  };
  // LC_ALL would override LANG, so it is cleared to let LANG pick the locale.
  fvp::EnvSet("LC_ALL", std::nullopt);
  for (const Case& c : cases) {
    // A GeoId setting wins over the locale; nullopt removes the setting so that the locale
    // decides.
    fvp::SetSystemSetting("GeoId", c.setting ? std::optional<std::string>(c.setting) : std::nullopt);
    fvp::EnvSet("LANG", c.lang);
    DWORD number = 0;
    // With LOCALE_RETURN_NUMBER the DWORD is written into the buffer, whose size is given in WCHAR
    // units, and the call returns that same count.
    EXPECT_EQ(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IGEOID | LOCALE_RETURN_NUMBER,
                             reinterpret_cast<LPWSTR>(&number), sizeof(number) / sizeof(WCHAR)),
              static_cast<int>(sizeof(number) / sizeof(WCHAR)))
        << c.lang;
    EXPECT_EQ(number, static_cast<DWORD>(c.geo)) << c.lang;
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), c.geo);
  }
  WCHAR text[8];
  // The loop ended on the xx_ZZ case, so the region here is its 39070; five digits plus the
  // terminator make 6.
  EXPECT_EQ(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IGEOID, text, 8), 6);  // "39070"
  EXPECT_STREQ(text, L"39070");
  // Three characters cannot hold the five digits and the terminator.
  EXPECT_EQ(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IGEOID, text, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, 0x0002 /* a language name */, text, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST_F(SysInfoTest, ArchitectureAndTheWow64FolderFollowTheSetting) {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
#if defined(__x86_64__) || defined(__i386__)  // the machine's, also in a 32-bit process on x86-64
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
#endif
  GetSystemInfo(&info);
  // GetSystemInfo answers for the process, not the machine: a 4-byte pointer means a 32-bit
  // process.
  EXPECT_EQ(info.wProcessorArchitecture,
            sizeof(void*) == 4 ? PROCESSOR_ARCHITECTURE_INTEL : PROCESSOR_ARCHITECTURE_AMD64);
  WCHAR dir[MAX_PATH];
  UINT n = GetSystemWow64DirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  // The WOW64 folder lies under the test root; n is its length without the terminator.
  EXPECT_EQ(fvp::Utf8FromWide(std::wstring_view(dir, n)), m_root.Path() + "/Windows/SysWOW64");

  // With this setting at 0 the machine reports itself as 32-bit Intel, which has no WOW64 folder,
  // so the next call fails.
  fvp::SetSystemSetting("ProcessorArchitecture", "0");
  GetNativeSystemInfo(&info);
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_EQ(GetSystemWow64DirectoryW(dir, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(SysInfoTest, KnownFoldersMapIntoTheRoot) {
  fvp::SetSystemSetting("UserName", "alice");
  struct Case {
    int csidl;
    const char* relative;
  };
  // Per-user folders follow the UserName setting made above; CSIDL_FLAG_CREATE combined with a
  // folder id must not change the path.
  const Case cases[] = {
      {CSIDL_COMMON_APPDATA, "ProgramData"},
      {CSIDL_PROGRAM_FILES, "Program Files"},
      {CSIDL_PROGRAM_FILESX86 | CSIDL_FLAG_CREATE, "Program Files (x86)"},
      {CSIDL_PROGRAM_FILES_COMMON, "Program Files/Common Files"},
      {CSIDL_PROGRAM_FILES_COMMONX86, "Program Files (x86)/Common Files"},
      {CSIDL_APPDATA, "Users/alice/AppData/Roaming"},
      {CSIDL_LOCAL_APPDATA, "Users/alice/AppData/Local"},
      {CSIDL_PERSONAL, "Users/alice/Documents"},
  };
  for (const Case& c : cases) {
    WCHAR path[MAX_PATH] = L"";
    ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << c.relative;
    const std::string got = fvp::Utf8FromWide(path);
    EXPECT_EQ(got, m_root.Path() + "/" + c.relative);  // no trailing separator
    // Each path must exist as a directory after the call.
    EXPECT_TRUE(std::filesystem::is_directory(got)) << got;
  }
  WCHAR path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0024 /* the Windows folder */, nullptr, 0, path), E_INVALIDARG);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, nullptr), E_POINTER);
}

}  // namespace
