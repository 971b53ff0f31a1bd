// The test pattern and its JPEG form (see pattern.h).
#include "fvsim/pattern.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// After <cstdio>: it uses FILE without declaring it.
#include <jpeglib.h>

namespace fvsim {
namespace {

// 5x7 glyphs, one row per byte, bit 4 the leftmost column.
struct Glyph {
  char c;
  std::array<std::uint8_t, 7> rows;
};
// Only digits, 'F' and 'B' are drawn, the characters TextLayout puts in its text.
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
};

const Glyph& GlyphOf(char c) {
  for (const auto& g : kGlyphs)
    if (g.c == c) return g;
  // Any other character draws as '0'.
  return kGlyphs[0];
}

// Where the text lies: cells of `cell` pixels, one cell of margin and of
// spacing between glyphs.
struct TextLayout {
  std::string text;
  std::uint32_t cell;
  // The text is the sheet number and the side letter, so sheet 12's back gives "12B"; a cell is
  // 1/64 of the line width, at least one pixel, so 2560 pixels give cells of 40.
  TextLayout(const ImageGeometry& g, unsigned sheet, Side side)
      : text(std::to_string(sheet) + (side == Side::kFront ? "F" : "B")),
        cell(std::max<std::uint32_t>(1, g.pixelsPerLine / 64)) {}
  bool RowInText(std::uint64_t y) const { return y >= cell && y < cell * 8ull; }
};

// Bytes per pixel for marking: 1-bit data marks whole bytes (8 pixels).
void MarkText(const ImageGeometry& g, const TextLayout& t, std::uint64_t y, std::uint8_t* line, std::uint32_t from,
              std::uint32_t to) {
  // RowInText keeps y in [cell, 8*cell), so this is 0..6.
  const std::uint32_t glyphRow = static_cast<std::uint32_t>((y - t.cell) / t.cell);
  const std::uint32_t bytesPerLine = g.BytesPerLine();
  for (std::size_t k = 0; k < t.text.size(); ++k) {
    const std::uint8_t bits = GlyphOf(t.text[k]).rows[glyphRow];
    for (int col = 0; col < 5; ++col) {
      if (!(bits & (0x10 >> col))) continue;
      // Glyph k starts after one cell of margin and k glyphs of five columns plus one of spacing:
      // cell 40, k 1, column 2 starts at pixel 40*9 = 360.
      const std::uint64_t px0 = t.cell * (1 + 6 * k + col);
      const std::uint64_t px1 = px0 + t.cell;
      std::uint64_t b0, b1;
      if (g.bitsPerPixel == 1) {
        // For 1-bit data the range widens to whole bytes, so a mark can cover up to 7 pixels more
        // on each side.
        b0 = px0 / 8;
        b1 = (px1 + 7) / 8;
      } else {
        const std::uint32_t bpp = g.bitsPerPixel / 8;
        b0 = px0 * bpp;
        b1 = px1 * bpp;
      }
      // Clipped to the part of the line this buffer holds and to the line itself; line points at
      // byte from of the image line, hence the offset in the memset.
      b0 = std::max<std::uint64_t>(b0, from);
      b1 = std::min<std::uint64_t>({b1, to, bytesPerLine});
      if (b0 < b1) std::memset(line + (b0 - from), 0, b1 - b0);
    }
  }
}

// Periodic source: line y starts at phase (3y + seed) mod 256.
struct Ramp {
  std::vector<std::uint8_t> bytes;
  // Counts 0..255 over and over for bpl + 256 bytes, so a copy starting at any phase up to 255 and
  // running a whole line stays inside.
  explicit Ramp(std::uint32_t bytesPerLine) : bytes(bytesPerLine + 256) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  }
};

}  // namespace

std::uint32_t ImageGeometry::BytesPerLine() const {
  // 1-bit lines drop pixels past the last whole byte; any depth other than 1 or 8 counts as 3
  // bytes per pixel.
  if (bitsPerPixel == 1) return pixelsPerLine / 8;
  if (bitsPerPixel == 8) return pixelsPerLine;
  return pixelsPerLine * 3;
}

// Each byte depends only on its image offset, so an image produced in pieces at any offsets
// matches one produced in one go.
void PatternBytes(const ImageGeometry& g, unsigned sheet, Side side, std::uint64_t offset, std::uint8_t* out,
                  std::size_t count) {
  const std::uint32_t bpl = g.BytesPerLine();
  // A zero-length line would divide by zero below.
  if (bpl == 0) {
    std::memset(out, 0, count);
    return;
  }
  const Ramp ramp(bpl);
  const TextLayout text(g, sheet, side);
  const std::uint32_t seed = 37 * sheet + 101 * static_cast<std::uint32_t>(side);
  while (count > 0) {
    const std::uint64_t y = offset / bpl;
    const std::uint32_t from = static_cast<std::uint32_t>(offset % bpl);
    const std::uint32_t to = static_cast<std::uint32_t>(std::min<std::uint64_t>(bpl, from + count));
    const std::uint32_t phase = static_cast<std::uint32_t>((3 * y + seed) & 0xFF);
    std::memcpy(out, ramp.bytes.data() + phase + from, to - from);
    if (text.RowInText(y)) MarkText(g, text, y, out, from, to);
    out += to - from;
    offset += to - from;
    count -= to - from;
  }
}

std::vector<std::uint8_t> PatternImage(const ImageGeometry& g, unsigned sheet, Side side) {
  std::vector<std::uint8_t> image(g.ImageBytes());
  PatternBytes(g, sheet, side, 0, image.data(), image.size());
  return image;
}

std::vector<std::uint8_t> PatternJpeg(const ImageGeometry& g, unsigned sheet, Side side, int quality) {
  // Only gray or RGB input is encoded; other depths and empty images give an empty vector.
  if (g.bitsPerPixel != 8 && g.bitsPerPixel != 24) return {};
  if (g.pixelsPerLine == 0 || g.lines == 0) return {};
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates buffer and sets size as it writes; the buffer is freed after the copy below.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = g.pixelsPerLine;
  cinfo.image_height = g.lines;
  cinfo.input_components = g.bitsPerPixel == 24 ? 3 : 1;
  cinfo.in_color_space = g.bitsPerPixel == 24 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> line(g.BytesPerLine());
  for (std::uint32_t y = 0; y < g.lines; ++y) {
    // One line at a time at its image offset, so the raw image is never held whole.
    PatternBytes(g, sheet, side, std::uint64_t{y} * line.size(), line.data(), line.size());
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> stream(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return stream;
}

}  // namespace fvsim
