// A device-table entry file as another process could leave it: parsing
// stays inside the text and refuses what is cut off or lacks its key
// fields, and an entry it takes is written back to a text that parses to
// the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/devtable.h"

namespace {

bool Same(const fvp::DeviceEntry& a, const fvp::DeviceEntry& b) {
  return a.instanceId == b.instanceId && a.interfacePath == b.interfacePath &&
         a.interfaceClass == b.interfaceClass && a.hardwareIds == b.hardwareIds &&
         a.driverKey == b.driverKey && a.friendlyName == b.friendlyName && a.symbolicName == b.symbolicName &&
         a.endpoint == b.endpoint;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entry = fvp::ParseDeviceEntry(text);
  if (!entry) return 0;
  if (entry->instanceId.empty() || entry->interfacePath.empty()) std::abort();
  const auto again = fvp::ParseDeviceEntry(fvp::FormatDeviceEntry(*entry));
  if (!again || !Same(*entry, *again)) std::abort();
  return 0;
}
