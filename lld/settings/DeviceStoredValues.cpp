#include "settings/DeviceStoredValues.h"

#include <mutex>

namespace {

// Shared by every driver object of the process and, in the service, by its
// message-loop and button-poll threads.
std::mutex g_valuesLock;
DeviceStoredValues g_values;

}  // namespace

DeviceStoredValues GetDeviceStoredValues() {
  std::lock_guard<std::mutex> lock(g_valuesLock);
  return g_values;
}

void UpdateDeviceStoredValues(const std::function<void(DeviceStoredValues&)>& edit) {
  std::lock_guard<std::mutex> lock(g_valuesLock);
  edit(g_values);
}

void ResetDeviceStoredValues() {
  std::lock_guard<std::mutex> lock(g_valuesLock);
  g_values = DeviceStoredValues();
}
