// The device key the installer writes, when the registry refuses a write.
#include <gtest/gtest.h>

#include "device_key.h"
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
