// The firmware descriptor's parts and where they may lie in the image
// buffer of a firmware write.
//
// Include as "core/Firmware.h" (link `lld_core`).
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace lld {

// Pieces a firmware image is sent in, and the pause after each.
constexpr DWORD kFirmwareBlockSize = 8192;
constexpr DWORD kFirmwareBlockPause = 15;  // ms

struct FirmwarePart {
  std::int64_t size = 0;
  std::int64_t offset = 0;
};

// Whether the parts fill the buffer exactly: their sizes add up to it,
// each lies inside it, they do not overlap (a part of size 0 overlaps
// nothing) and one of them starts at 0. Computed in 64 bits, so no
// descriptor value can wrap past the checks.
bool FirmwareLocationOK(std::uint64_t bufferSize, const FirmwarePart& master, const FirmwarePart& slave);

}  // namespace lld
