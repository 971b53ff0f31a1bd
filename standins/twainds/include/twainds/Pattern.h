// The test pattern the stand-in TWAIN data source transfers, shared with
// the tests that check what arrived: every sample tells its page, side,
// channel and place, so a swapped channel or a wrong page shows.
#pragma once

#include <cstdint>

namespace fvtwainds {

// One 8-bit sample of channel `channel` (0 red or grey, 1 green, 2 blue) at
// column x, row y of side `side` (0 front, 1 back) of page `page` (from 1).
inline std::uint8_t PatternSample8(int page, int side, int channel, int x, int y) {
  return static_cast<std::uint8_t>(page * 40 + side * 20 + channel * 70 + (x + 3 * y) % 16);
}

// The 16-bit form: the 8-bit sample in the high byte, the channel in the low.
inline std::uint16_t PatternSample16(int page, int side, int channel, int x, int y) {
  return static_cast<std::uint16_t>(PatternSample8(page, side, channel, x, y) << 8 | (channel + 1));
}

// Black-and-white: one bit per pixel, set (black) on a checkerboard whose
// phase is the side and whose square is the page in pixels.
inline bool PatternBit(int page, int side, int x, int y) { return ((x / page + y / page + side) % 2) != 0; }

}  // namespace fvtwainds
