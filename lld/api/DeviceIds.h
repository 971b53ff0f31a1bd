// The USB identifiers of the model family this driver serves: our own
// values (not a registered vendor). The supported-device table lists the
// sibling models in its order around this one: entry 0, then this model
// (entry 1), then entries 2 to 4.
#pragma once

#include "platform/types.h"

namespace lld {

constexpr DWORD kVendorId = 0x2F3A;
constexpr DWORD kProductId = 0x0502;  // this model
constexpr DWORD kSupportedProductIds[5] = {0x0501, kProductId, 0x0503, 0x0504, 0x0505};

}  // namespace lld
