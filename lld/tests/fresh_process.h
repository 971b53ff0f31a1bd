// The driver objects' process-wide state as a fresh process has it, for the
// tests that run the driver in their own process: the device-stored values
// and the answers the command set keeps per process forgotten, on a North
// American machine (its power-off minimum is 0, so an open sends no time).
#pragma once

#include <gtest/gtest.h>

#include "device/FolvanixInterface.h"
#include "platform/sysinfo.h"
#include "settings/DeviceStoredValues.h"

namespace lldtest {

inline ::testing::AssertionResult FreshDriverProcess() {
  if (!fvp::SetSystemSetting("GeoId", "244")) return ::testing::AssertionFailure() << "GeoId not set";
  ResetDeviceStoredValues();
  CFolvanixInterface::ResetProcessAnswers();
  return ::testing::AssertionSuccess();
}

}  // namespace lldtest
