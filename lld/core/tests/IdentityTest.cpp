// The driver object's identity: the device key found through SymbolicName,
// the version texts, and the machine-wide power-off switch.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "core/CQRNFolvanixLLD.h"
#include "device_key.h"
#include "fvtest/temp_root.h"
#include "log/ConfigServices.h"
#include "platform/codec.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

namespace {

// Each test runs on the temporary root that RootTest provides.
class Identity : public fvtest::RootTest {
 protected:
  // A file that carries a version: the driver library itself.
  static std::wstring VersionedFile() { return fvp::WideFromUtf8(fvtest::BinDir() + "/FV2650LD.so"); }
};

// Two keys are installed, so the lookup must pick the one whose path matches, not the first it
// finds.
TEST_F(Identity, DeviceKeyIsFoundByItsExactSymbolicName) {
  fvinstall::DeviceKeyOptions other;
  other.serial = L"OTHER";
  other.twain64Path = L"other.ds";
  fvinstall::DeviceKeyOptions mine;
  mine.index = 1;
  mine.twain64Path = L"mine.ds";
  ASSERT_EQ(fvinstall::InstallDeviceKey(other), 0u);
  ASSERT_EQ(fvinstall::InstallDeviceKey(mine), 0u);
  const std::wstring path = fvinstall::DevicePath(mine);

  EXPECT_EQ(CQRNBaseLLD::GetDeviceKeyValue(L"TWAIN_64_PATH", path), L"mine.ds");
  // HAL_MODEL is not set in the options, yet the installed key reports FV2650.
  EXPECT_EQ(CQRNBaseLLD::GetDeviceKeyValue(L"HAL_MODEL", path), L"FV2650");
  // A value the key lacks comes back as an empty string, not as an error.
  EXPECT_EQ(CQRNBaseLLD::GetDeviceKeyValue(L"NoSuchValue", path), L"");
  std::wstring upper = path;
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  // Upper-casing the path makes the lookup fail, so the symbolic name is compared
  // case-sensitively.
  EXPECT_EQ(CQRNBaseLLD::GetDeviceKeyValue(L"TWAIN_64_PATH", upper), L"") << "letter case matters";
}

TEST_F(Identity, TwainVersionFollowsTheProcessorArchitecture) {
  fvinstall::DeviceKeyOptions key;
  key.twain64Path = VersionedFile();
  // Only TWAIN_64_PATH names a file that carries a version; the DS path names a file that does not
  // exist.
  key.twainDsPath = L"no-such-file.ds";
  ASSERT_EQ(fvinstall::InstallDeviceKey(key), 0u);
  const std::wstring path = fvinstall::DevicePath(key);
  struct Case {
    const char* architecture;
    const wchar_t* version;
  } cases[] = {{"9", L"1, 0, 0, 1"}, {"6", L"1, 0, 0, 1"}, {"0", L"X, X, X, X"}};
  // Settings "9" and "6" give the library's version, while "0" gives the placeholder that the
  // missing file would.
  for (const auto& c : cases) {
    ASSERT_TRUE(fvp::SetSystemSetting("ProcessorArchitecture", c.architecture));
    // A new object is built after each setting, so each case is read under the architecture just
    // set.
    CScannerLLD lld(path);
    EXPECT_EQ(lld.GetTwainDSVersion(), c.version) << c.architecture;
  }
  // No key was installed for this path, so the version falls back to the placeholder.
  CScannerLLD unknown(L"\\\\?\\usb#vid_2f3a&pid_0502#NONE#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  EXPECT_EQ(unknown.GetTwainDSVersion(), L"X, X, X, X");
}

TEST_F(Identity, FileVersionString) {
  EXPECT_EQ(GetFileVersionString(VersionedFile()), L"1, 0, 0, 1");
  EXPECT_EQ(GetFileVersionString(L"FV2650LD.so"), L"1, 0, 0, 1") << "a bare name by the library search";
  EXPECT_EQ(GetFileVersionString(L"/no/such/file"), L"X, X, X, X");
  // A directory has no version, and it gets the same placeholder as a missing file.
  EXPECT_EQ(GetFileVersionString(fvp::WideFromUtf8(m_root.Path())), L"X, X, X, X");
}

TEST_F(Identity, PowerOffDisabledSwitch) {
  EXPECT_FALSE(IsPowerOffDisabled()) << "no key";
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
            ERROR_SUCCESS);
  // Creating the key without any DisablePowerOff value still leaves power-off enabled.
  EXPECT_FALSE(IsPowerOffDisabled()) << "no value";
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    bool disabled;
  } cases[] = {
      {"zero", REG_DWORD, {0, 0, 0, 0}, false},
      {"one", REG_DWORD, {1, 0, 0, 0}, true},
      {"high byte", REG_DWORD, {0, 0, 0, 0x80}, true},
      {"eight bytes", REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::RegSetValueExW(key, L"DisablePowerOff", 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
    EXPECT_EQ(IsPowerOffDisabled(), c.disabled) << c.name;
  }
  ::RegCloseKey(key);
}

}  // namespace
