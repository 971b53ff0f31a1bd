// The identity a copy of the service reads from its own file name.
#include <gtest/gtest.h>

#include "InstanceIdentity.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/registry.h"

namespace {

// Each row holds a path, whether it parses, the digit, and the expected key number and HAL name.
TEST(InstanceIdentity, FileNamesGiveDigitKeyAndName) {
  struct Case {
    const wchar_t* path;
    bool identified;
    int instance;
    const wchar_t* key;
    const wchar_t* halName;
  };
  // FV2650HS_12_7 is identified with an empty key, since 12 is not four characters.
  // FV2650HS_00123_7 keeps only the first four, 0012.
  const Case cases[] = {
      {L"C:\\Drivers\\FV2650HS_0003_1.exe", true, 1, L"0003", L"FV2650HS_0003_1"},
      {L"C:\\Drivers\\FV2650HS_0012_7.exe", true, 7, L"0012", L"FV2650HS_0012_7"},
      {L"C:\\Drivers\\FV2650HS_0012_x.exe", false, -1, L"0012", L"FV2650HS_0012_x"},
      {L"C:\\Drivers\\FV2650HS_7.exe", false, -1, L"", L"FV2650HS_7"},
      {L"C:\\Drivers\\FV2650HS_12_7.exe", true, 7, L"", L"FV2650HS_12_7"},
      {L"C:\\Drivers\\FV2650HS_00123_7.exe", true, 7, L"0012", L"FV2650HS_00123_7"},
      // Folders never count: an underscore there is no separator of the name.
      {L"C:\\a_b\\FV2650HS_7.exe", false, -1, L"", L"FV2650HS_7"},
      {L"/opt/a_b/FV2650HS_0004_2", true, 2, L"0004", L"FV2650HS_0004_2"},
      {L"/opt/x_y_z/FV2650HS_0004_2.exe", true, 2, L"0004", L"FV2650HS_0004_2"},
      // No extension: the whole file name, so every copy has its own service.
      {L"/opt/fv/FV2650HS_0005_9", true, 9, L"0005", L"FV2650HS_0005_9"},
      {L"/opt/with blank/FV2650HS_0006_0", true, 0, L"0006", L"FV2650HS_0006_0"},
      {L"/opt/v1.2/FV2650HS_0007_3", true, 3, L"0007", L"FV2650HS_0007_3"},
      {L"/opt/fv/FV2650HS", false, -1, L"", L"FV2650HS"},
      {L"/opt/fv/_0001_", false, -1, L"0001", L"_0001_"},
  };
  // Key and HAL name are checked even for names that fail. FV2650HS_0012_x, for example, returns
  // false yet still yields key 0012 and its whole name.
  for (const Case& c : cases) {
    InstanceFileName name;
    EXPECT_EQ(ParseInstanceFileName(c.path, &name), c.identified) << fvp::Utf8FromWide(c.path);
    if (c.identified) {
      EXPECT_EQ(name.instance, c.instance) << fvp::Utf8FromWide(c.path);
    }
    EXPECT_EQ(name.deviceKeyNumber, c.key) << fvp::Utf8FromWide(c.path);
    EXPECT_EQ(name.halName, c.halName) << fvp::Utf8FromWide(c.path);
  }
}

}  // namespace

namespace {

class DeviceKeyValue : public fvtest::RootTest {
 protected:
  // Writes raw bytes under kKey in the test's machine root. Sizes are registry bytes, two per
  // character.
  void Set(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static constexpr const wchar_t* kKey =
      L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0001";
};

TEST_F(DeviceKeyValue, LimitsAndTypes) {
  // 520 bytes are 260 characters, 259 letters and the null, the largest value accepted. TooLong's
  // 522 bytes go one character over.
  const std::wstring longest(259, L'a'), tooLong(260, L'b');
  Set(L"Longest", REG_SZ, longest.c_str(), 520);
  Set(L"TooLong", REG_SZ, tooLong.c_str(), 522);
  // 18 bytes hold eight characters and the null; %TEMP% must come back unexpanded.
  Set(L"Expand", REG_EXPAND_SZ, L"%TEMP%\\x", 18);
  // Odd holds 5 bytes, an odd count. Unterminated holds abc in 6 bytes with no null.
  Set(L"Odd", REG_SZ, L"abc", 5);
  Set(L"Unterminated", REG_SZ, L"abc", 6);
  Set(L"Empty", REG_SZ, L"", 0);
  const DWORD number = 7;
  Set(L"Number", REG_DWORD, &number, 4);

  std::wstring out = L"old";
  EXPECT_EQ(ReadDeviceKeyValue(kKey, L"Longest", out), S_OK);
  EXPECT_EQ(out, longest);
  EXPECT_EQ(ReadDeviceKeyValue(kKey, L"Expand", out), S_OK);
  EXPECT_EQ(out, L"%TEMP%\\x");
  EXPECT_EQ(ReadDeviceKeyValue(kKey, L"Empty", out), S_OK);
  EXPECT_EQ(out, L"");
  // Reset so that each refusal below can show out left untouched.
  out = L"old";
  for (const wchar_t* refused : {L"TooLong", L"Odd", L"Unterminated", L"Number", L"Missing"}) {
    EXPECT_EQ(ReadDeviceKeyValue(kKey, refused, out), E_FAIL) << fvp::Utf8FromWide(refused);
    EXPECT_EQ(out, L"old");
  }
  // An empty key path is refused as well.
  EXPECT_EQ(ReadDeviceKeyValue(L"", L"Longest", out), E_FAIL);
}

}  // namespace
