// The LCD: the splash picture, colours and images from the caller.
#include "core/LCD.h"

#include <array>
#include <cstring>

#include "core/CQRNFolvanixLLD.h"
#include "core/SupportedItems.h"
#include "log/FuncTrace.h"

namespace {

using Image = std::array<BYTE, kLcdImageSize>;

// 5 x 7 glyphs, one row per byte, bit 4 leftmost.
struct Glyph {
  // The character a glyph is found by; a character of the text with no entry here leaves its cell
  // blank, though DrawText still moves past it.
  char c;
  BYTE rows[7];
};
// DrawText searches this whole table for each character of the text, so only these twelve
// characters can be drawn.
constexpr Glyph kGlyphs[] = {
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}}, {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
};

// Pixels outside the 128 x 160 screen are dropped, so a frame or scaled glyph that runs past an
// edge is clipped rather than written beyond the image. The byte is the row's offset plus x / 8,
// and bits count from the most significant: x = 10, y = 2 sets bit 0x20 of byte 33.
void SetPixel(Image& image, DWORD x, DWORD y) {
  if (x < lld::kLcdWidth && y < lld::kLcdHeight) image[y * lld::kLcdRowBytes + x / 8] |= 0x80 >> (x % 8);
}

// `text` centred on the row `top`, each glyph pixel a square of `scale`.
void DrawText(Image& image, const char* text, DWORD top, DWORD scale) {
  // A glyph cell is five columns plus one blank column, each column `scale` pixels wide.
  const DWORD advance = 6 * scale;
  // The blank column after the last glyph is not counted: "2650" at scale 4 has advance 24 and
  // width 4 * 24 - 4 = 92.
  const DWORD width = static_cast<DWORD>(std::strlen(text)) * advance - scale;
  // Centres the text: (128 - 92) / 2 = 18 for "2650", and "FOLVANIX" at scale 2, width 94, starts
  // at 17.
  DWORD left = (lld::kLcdWidth - width) / 2;
  for (const char* c = text; *c; ++c, left += advance) {
    for (const Glyph& g : kGlyphs) {
      if (g.c != *c) continue;
      // Each bit set in a glyph row, tested from 0x10 for the leftmost column, becomes a square of
      // scale x scale pixels.
      for (DWORD row = 0; row < 7; ++row)
        for (DWORD col = 0; col < 5; ++col)
          if (g.rows[row] & (0x10 >> col))
            for (DWORD dy = 0; dy < scale; ++dy)
              for (DWORD dx = 0; dx < scale; ++dx)
                SetPixel(image, left + col * scale + dx, top + row * scale + dy);
    }
  }
}

Image MakeSplash() {
  // Zero bits show the background colour, so the picture starts blank.
  Image image = {};
  // A frame two pixels wide, four pixels in from the edges.
  for (DWORD t = 4; t < 6; ++t) {
    // Rows 4 and 5 at the top mirror to rows 155 and 154 at the bottom, over columns 4 to 123; the
    // loop below draws the sides the same way.
    for (DWORD x = 4; x < lld::kLcdWidth - 4; ++x)
      SetPixel(image, x, t), SetPixel(image, x, lld::kLcdHeight - 1 - t);
    for (DWORD y = 4; y < lld::kLcdHeight - 4; ++y)
      SetPixel(image, t, y), SetPixel(image, lld::kLcdWidth - 1 - t, y);
  }
  // Seven glyph rows at scale 2 cover rows 44 to 57, and the number below, at scale 4, covers rows
  // 84 to 111, all inside the frame.
  DrawText(image, "FOLVANIX", 44, 2);
  DrawText(image, "2650", 84, 4);
  return image;
}

}  // namespace

namespace lld {

const BYTE* SplashImage() {
  // Built once, on the first call, and the language makes concurrent first calls wait for that one
  // initialisation; the pointer stays valid for the rest of the program.
  static const Image splash = MakeSplash();
  return splash.data();
}

}  // namespace lld

LLDError CQRNFolvanixLLD::ShowLCDSplash() {
  lld::Call call(this, L"ShowLCDSplash");
  // The splash is drawn only while this driver holds the scanner locked; any other status returns
  // RequireStatus's answer.
  if (!call.RequireStatus(m_ulStatus == statusLocked, m_ulStatus, L"WriteToLCD")) return call.Result();
  // Blue text on white.
  if (!m_FolvanixScanner.SetColor(0, 0, 255, 255, 255, 255)) return call.Return(FailedCommandError());
  // The colour is set before the picture, so a failure there returns before any image is sent. The
  // picture is copied into a local buffer, and the device call gets that buffer rather than the
  // shared static one.
  Image copy;
  std::memcpy(copy.data(), lld::SplashImage(), copy.size());
  if (!m_FolvanixScanner.SetLCDImage(copy.data())) return call.Return(FailedCommandError());
  return errOK;
}

// The parameter check comes before the status check, so a null or short buffer answers
// errInvalidParameter in any status; bytes past the sixth are ignored.
LLDError CQRNFolvanixLLD::SetLCDColors(PVOID pIn, SIZE_T stSizeIn) {
  lld::Call call(this, L"SetLCDColors");
  if (!pIn || stSizeIn < lld::kLcdColorBytes) return call.Return(errInvalidParameter);
  if (!call.RequireStatus(m_ulStatus == statusLocked, m_ulStatus, L"WriteToLCD")) return call.Result();
  const BYTE* c = static_cast<const BYTE*>(pIn);
  if (!m_FolvanixScanner.SetColor(c[0], c[1], c[2], c[3], c[4], c[5]))
    return call.Return(FailedCommandError());
  return errOK;
}

LLDError CQRNFolvanixLLD::WriteToLCD(PVOID pIn, SIZE_T stSizeIn) {
  lld::Call call(this, L"WriteToLCD");
  if (!pIn || stSizeIn < kLcdImageSize) return call.Return(errInvalidParameter);
  if (!call.RequireStatus(m_ulStatus == statusLocked, m_ulStatus)) return call.Result();
  Image copy;
  // The device call works on a local buffer of exactly kLcdImageSize bytes instead of the caller's
  // memory.
  std::memcpy(copy.data(), pIn, copy.size());
  if (!m_FolvanixScanner.SetLCDImage(copy.data())) return call.Return(FailedCommandError());
  return errOK;
}
