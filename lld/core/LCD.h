// The scanner's LCD as the driver draws on it: 128 x 160 pixels at one bit
// per pixel, 16 bytes per row, rows from the top, the most significant
// bit of each byte leftmost; a set bit shows the text colour.
//
// Include as "core/LCD.h" (link `lld_core`).
#pragma once

#include "device/WireRecords.h"
#include "platform/types.h"

namespace lld {

constexpr DWORD kLcdWidth = 128;
constexpr DWORD kLcdHeight = 160;
constexpr DWORD kLcdRowBytes = kLcdWidth / 8;
static_assert(kLcdRowBytes * kLcdHeight == kLcdImageSize);

// Bytes of LCD colours: text red, green, blue, then background red, green, blue.
constexpr DWORD kLcdColorBytes = 6;

// The built-in splash picture (kLcdImageSize bytes): the model's name in
// a frame.
const BYTE* SplashImage();

}  // namespace lld
