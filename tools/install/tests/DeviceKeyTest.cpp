// The device key the installer writes: the model's identity in it, and
// what is left when the registry refuses a write.
#include <gtest/gtest.h>

#include <cwchar>

#include "device_key.h"
#include "fvsim/device_ids.h"
#include "fvtest/temp_root.h"
#include "platform/faults.h"
#include "platform/registry.h"

namespace {

using DeviceKey = fvtest::RootTest;

bool KeyExists(const fvinstall::DeviceKeyOptions& options) {
  const std::wstring path =
      L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + fvinstall::DeviceKeyPath(options);
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

DWORD RefuseTheModel(const fvp::FaultCall& call) {
  return call.point == fvp::FaultPoint::kRegistrySetValue && call.valueName == L"HAL_MODEL"
             ? ERROR_REGISTRY_IO_FAILED
             : 0;
}

std::wstring ReadText(const fvinstall::DeviceKeyOptions& options, const wchar_t* name) {
  const std::wstring path =
      L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + fvinstall::DeviceKeyPath(options);
  wchar_t text[256] = {};
  DWORD bytes = (256 - 1) * 2;  // sizes count UTF-16 bytes
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &bytes) !=
      ERROR_SUCCESS)
    return L"<none>";
  return text;
}

// The installer takes the identity from the driver's statement of it; the
// simulator's own copy is the oracle, so a change to one alone shows here.
TEST_F(DeviceKey, TheKeyNamesTheModelTheSimulatorIsOf) {
  const fvinstall::DeviceKeyOptions options;
  ASSERT_EQ(fvinstall::InstallDeviceKey(options), 0u);
  wchar_t ids[32];
  std::swprintf(ids, 32, L"vid_%04x&pid_%04x", fvsim::kVendorId, fvsim::kProductId);
  const std::wstring expected =
      L"\\\\?\\usb#" + std::wstring(ids) + L"#" + options.serial + L"#" + fvsim::kImageInterfaceClass;
  EXPECT_EQ(fvinstall::DevicePath(options), expected);
  EXPECT_EQ(ReadText(options, L"SymbolicName"), expected);
  EXPECT_EQ(ReadText(options, L"DriverDesc"), fvsim::kFriendlyName);
}

TEST_F(DeviceKey, AWriteThatFailsLeavesNoHalfInstalledDevice) {
  const fvinstall::DeviceKeyOptions options;
  {
    fvp::ScopedFaultHook fault(RefuseTheModel);
    EXPECT_EQ(fvinstall::InstallDeviceKey(options), static_cast<DWORD>(ERROR_REGISTRY_IO_FAILED));
  }
  EXPECT_FALSE(KeyExists(options)) << "the key it made is gone again";
  EXPECT_FALSE(fvinstall::AnyDeviceKeyOfTheModel());

  ASSERT_EQ(fvinstall::InstallDeviceKey(options), 0u);
  {
    fvp::ScopedFaultHook fault(RefuseTheModel);
    EXPECT_EQ(fvinstall::InstallDeviceKey(options), static_cast<DWORD>(ERROR_REGISTRY_IO_FAILED));
  }
  EXPECT_TRUE(fvinstall::AnyDeviceKeyOfTheModel()) << "a key that was there before stays";
  EXPECT_EQ(fvinstall::RemoveDeviceKey(options), 0u);
}

}  // namespace
