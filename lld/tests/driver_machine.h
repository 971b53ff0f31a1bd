// The machine the tests of the built driver (FV2650LD.so) run on, inside a
// test's machine root: North America, so that an open sends no power-off
// time, and the device key the installer writes, its TWAIN data sources
// naming the driver beside the test (a file that carries a version).
#pragma once

#include <gtest/gtest.h>

#include "device_key.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/sysinfo.h"

namespace lldtest {

inline fvinstall::DeviceKeyOptions BuiltDriverKey() {
  fvinstall::DeviceKeyOptions key;
  key.twainDsPath = key.twain64Path = fvp::WideFromUtf8(fvtest::BinDir() + "/FV2650LD.so");
  return key;
}

inline ::testing::AssertionResult PrepareMachine() {
  if (!fvp::SetSystemSetting("GeoId", "244")) return ::testing::AssertionFailure() << "GeoId not set";
  if (const DWORD error = fvinstall::InstallDeviceKey(BuiltDriverKey()))
    return ::testing::AssertionFailure() << "InstallDeviceKey failed with " << error;
  return ::testing::AssertionSuccess();
}

}  // namespace lldtest
