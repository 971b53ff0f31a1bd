// Identity of the simulated scanner: the USB identifiers it answers with,
// its inquiry answer and its device-node texts. The driver states its own
// (lld/api/DeviceIds.h); this copy is kept apart on purpose, so that the
// tests in which the driver finds the simulated device check one against
// the other.
#pragma once

#include <cstdint>

namespace fvsim {

// Our own identifiers for the model family (not a registered vendor).
constexpr std::uint32_t kVendorId = 0x2F3A;
// This model.
constexpr std::uint32_t kProductId = 0x0502;
// The sibling models the driver also accepts, in its table's order around
// this model: entry 0, then this model (entry 1), then entries 2 to 4.
constexpr std::uint32_t kSiblingProductIds[4] = {0x0501, 0x0503, 0x0504, 0x0505};

// Inquiry answer of the simulated engine.
constexpr const char* kInquiryVendor = "BRELT   ";            // 8 characters
constexpr const char* kInquiryProduct = "FOLVANIX 2650   ";    // 16 characters
constexpr const char* kFirmwareRevision = "1.11";             // 4 characters

// Device-node texts.
constexpr const wchar_t* kFriendlyName = L"Folvanix 2650";
constexpr const wchar_t* kImageInterfaceClass = L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr const wchar_t* kUsbInterfaceClass = L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

}  // namespace fvsim
