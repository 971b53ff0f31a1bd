// The identity of the model family this driver serves: our own USB
// identifiers (not a registered vendor) and the device node's texts the
// installer writes. The supported-device table lists the sibling models in
// its order around this one: entry 0, then this model (entry 1), then
// entries 2 to 4.
//
// The simulator keeps its own copy (fvsim/device_ids.h) on purpose: a test
// that finds the simulated device checks the two against each other.
#pragma once

#include "platform/types.h"

namespace lld {

constexpr DWORD kVendorId = 0x2F3A;
constexpr DWORD kProductId = 0x0502;  // this model
constexpr DWORD kSupportedProductIds[5] = {0x0501, kProductId, 0x0503, 0x0504, 0x0505};

// The device node: its description ("DriverDesc") and the image device
// interface class that ends its symbolic name.
constexpr const wchar_t* kDeviceDescription = L"Folvanix 2650";
constexpr const wchar_t* kImageInterfaceClassText = L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

}  // namespace lld
