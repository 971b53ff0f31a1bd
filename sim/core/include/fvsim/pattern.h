// The simulated scanner's image content: a test pattern that any reader can
// recompute, so a test can check every byte it received, and tell the
// images of different sheets and sides apart by their bytes or by eye (the
// sheet number and "F" or "B" are drawn in black at the top left).
//
// The pattern is defined on the bytes of a line, whatever the pixel format:
// byte i of line y is (i + 3y + 37 sheet + 101 side) mod 256, except under
// the drawn text, where it is 0. Lines past the window's length (a device
// that overruns its image) continue the same rule.
//
// JPEG: colour (24 bits) and gray (8 bits) images can be had as a baseline
// JPEG stream of the same pattern; 1-bit images have no JPEG form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fvsim {

enum class Side { kFront = 0, kBack = 1 };

struct ImageGeometry {
  std::uint32_t pixelsPerLine = 0;
  std::uint32_t lines = 0;
  std::uint32_t bitsPerPixel = 24;  // 1, 8 or 24
  std::uint32_t BytesPerLine() const;
  std::uint64_t ImageBytes() const { return std::uint64_t{BytesPerLine()} * lines; }
};

// Writes `count` bytes of the raw image of `sheet` (from 1) and `side`,
// starting at byte `offset` of the image, into `out`.
void PatternBytes(const ImageGeometry& geometry, unsigned sheet, Side side, std::uint64_t offset, std::uint8_t* out,
                  std::size_t count);
// The whole raw image (ImageBytes() bytes).
std::vector<std::uint8_t> PatternImage(const ImageGeometry& geometry, unsigned sheet, Side side);
// The image as a JPEG stream at `quality` (1 to 100); empty for 1-bit images.
std::vector<std::uint8_t> PatternJpeg(const ImageGeometry& geometry, unsigned sheet, Side side, int quality);

}  // namespace fvsim
