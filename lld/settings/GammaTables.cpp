/*
 * Reads the 8-bit tone tables of every stream in the supported-settings store and fills four
 * GammaBlocks. ParseGammaTables walks document sources, then their image sources, then their
 * streams. The document source picks the pair and the image source's side picks the block.
 * ConvertStream fills that block's slots from the stream's tables, bent through ToneCurve and
 * clamped at the stream's black and white levels. After all streams of an image source,
 * MirrorGammaBlock turns the whole block. A CStoreCursorGuard at each level puts back the outer
 * match list, so each SeekNext goes on with its own level.
 */
#include "settings/GammaTables.h"

#include <cmath>
#include <cstddef>
#include <iterator>

#include "platform/atl.h"
#include "settings/CQRNScannerSettingsBase.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace {

// The brightness and contrast at which ToneCurve's b and c are both 0, so only gamma bends the
// curve.
constexpr LONG kNeutral = 128;

// One 8-bit table of a stream: where it lies in the document, which slot
// it fills and what the log says when it is missing or broken.
struct TableSource {
  const wchar_t* path;
  // Pointer to one array member of GammaBlock; `block.*(slot)` gives that array inside a given
  // block, so one table describes where a stream's text lands.
  BYTE (GammaBlock::*slot)[GammaBlock::kSlotSize];
  const wchar_t* missing;
  const wchar_t* broken;
};

// Index 0..4 gives red, green, blue, gray, mono in that order; there is no range check, so callers
// must stay below 5.
BYTE* Slot(GammaBlock& block, size_t index) {
  BYTE* const slots[] = {block.abyRed, block.abyGreen, block.abyBlue, block.abyGray, block.abyMono};
  return slots[index];
}

// Builds the tables of the stream at the store's context into `block`.
bool ConvertStream(CQRNScannerSettingsBase& settings, MSXML6StoreBSTR& store, GammaBlock& block) {
  // Logs at error level and yields false, so each failed lookup below ends ConvertStream in one
  // statement.
  auto fail = [&settings](const wchar_t* message) {
    if (settings.LogOn(LOG_ERROR)) settings._LogFmtError(L"%s", message);
    return false;
  };

  CComBSTR bstrType;
  if (!store.GetAttribute(L"Type", bstrType)) return fail(L"ParseGammaTables cannot find stream type");
  // The default -1 marks a missing value, because every negative brightness or contrast is
  // refused.
  LONG lBrightness = store.GetInt(L".//Brightness/Range/Value", -1);
  if (lBrightness < 0) return fail(L"ConvertXmlToSettings failed to find current Brightness value");
  LONG lContrast = store.GetInt(L".//Contrast/Range/Value", -1);
  if (lContrast < 0) return fail(L"ConvertXmlToSettings failed to find current Contrast value");
  CComBSTR bstrGamma;
  if (!store.GetString(L".//GammaCorrection/Range/Value", bstrGamma))
    return fail(L"ConvertXmlToSettings failed to find current Gamma value");
  double dGamma = CQRNScannerSettingsBase::ParseDoubleC(bstrGamma.m_str ? bstrGamma.m_str : L"");
  BYTE byWhite = static_cast<BYTE>(store.GetInt(L".//WhiteLevel/Range/Value", 255));
  BYTE byBlack = static_cast<BYTE>(store.GetInt(L".//BlackLevel/Range/Value", 0));

  static const TableSource kColour[] = {
      {L".//Gamma/EightBit/Red", &GammaBlock::abyRed, L"ParseGammaTables cannot find red gamma table",
       L"ParseGammaTables failed to parse red gamma table"},
      {L".//Gamma/EightBit/Green", &GammaBlock::abyGreen, L"ParseGammaTables cannot find green gamma table",
       L"ParseGammaTables failed to parse green gamma table"},
      {L".//Gamma/EightBit/Blue", &GammaBlock::abyBlue, L"ParseGammaTables cannot find blue gamma table",
       L"ParseGammaTables failed to parse blue gamma table"},
  };
  static const TableSource kGray[] = {{L".//Gamma/EightBit/Gray", &GammaBlock::abyGray,
                                       L"ParseGammaTables cannot find gray gamma table",
                                       L"ParseGammaTables failed to parse gray gamma table"}};
  static const TableSource kMono[] = {{L".//Gamma/EightBit/Gray", &GammaBlock::abyMono,
                                       L"ParseGammaTables cannot find gray gamma table",
                                       L"ParseGammaTables failed to parse gray gamma table"}};

  // "Color" fills three tables and "Gray" fills the gray slot. Any other type, "Mono" included,
  // fills the mono slot from the same Gray table path.
  const bool bColour = bstrType == L"Color";
  const bool bGray = bstrType == L"Gray";
  const TableSource* begin = bColour ? kColour : bGray ? kGray : kMono;
  // 3 slots for colour, otherwise 1; the loop and the transform below both use this count.
  const size_t count = bColour ? std::size(kColour) : 1;
  for (const TableSource* table = begin; table != begin + count; ++table) {
    CComBSTR bstrTable;
    if (!store.GetString(table->path, bstrTable)) return fail(table->missing);
    if (!settings.ParseGamma(bstrTable.m_str ? bstrTable.m_str : L"", block.*(table->slot)))
      return fail(table->broken);
  }

  // For "Mono" the current bit-depth reduction is required, and "Dynamic" resets brightness and
  // contrast to neutral, so only gamma and the levels apply.
  if (bstrType == L"Mono") {
    CComBSTR bstrReduction;
    if (!store.GetString(L".//BitDepthReductions/Enum/Value[@IsCurrent=\"true\"]", bstrReduction))
      return fail(L"ConvertXmlToSettings failed to find current Bitdepth reduction value");
    // The window record carries the dynamic threshold's own brightness.
    if (bstrReduction == L"Dynamic") lBrightness = lContrast = kNeutral;
  }

  const BYTE byBrightness = static_cast<BYTE>(lBrightness);
  const BYTE byContrast = static_cast<BYTE>(lContrast);
  // One pass covers count consecutive slots from the first one. For colour that is 3 × kSlotSize
  // bytes starting at abyRed, which the static_assert below makes hold.
  BYTE* first = block.*(begin->slot);
  BYTE* last = first + count * GammaBlock::kSlotSize;  // the colour slots lie side by side
  for (BYTE* p = first; p != last; ++p) {
    BYTE w = ToneCurve(*p, byBrightness, byContrast, dGamma);
    // Clamping after the curve: with black 10 and white 240, a curve output of 5 becomes 0 and one
    // of 250 becomes 255.
    if (w < byBlack) w = 0;
    if (w > byWhite) w = 255;
    *p = w;
  }
  return true;
}

}  // namespace

// Red, green and blue must lie back to back, because ConvertStream walks them as one byte range.
static_assert(offsetof(GammaBlock, abyGreen) == offsetof(GammaBlock, abyRed) + GammaBlock::kSlotSize &&
                  offsetof(GammaBlock, abyBlue) == offsetof(GammaBlock, abyGreen) + GammaBlock::kSlotSize,
              "the colour slots are transformed as one range");

// b and c are (value − 128)/128, so a byte gives −1 ≤ b, c < 1. Brightness 64 gives b = −0.5 and
// halves f, so level 200 (f ≈ 0.784) becomes f ≈ 0.392. A positive b moves f toward 1 by that
// fraction of the distance left.
BYTE ToneCurve(BYTE byLevel, BYTE byBrightness, BYTE byContrast, double dGamma) {
  double f = byLevel / 255.0;
  const double b = (byBrightness - 128) * 0.0078125;
  const double c = (byContrast - 128) * 0.0078125;

  if (b < 0)
    f = f * (b + 1);
  else
    f = f + (1 - f) * b;

  // The contrast step folds f to its distance h from the nearer end (0..0.5). It raises 2h to c+1
  // (flatter) or to 1/(1−c) (steeper), halves the result and unfolds it back onto the same side.
  double h = f > 0.5 ? 1 - f : f;
  if (h < 0) h = 0;
  double l;
  if (c < 0)
    l = std::pow(2 * h, c + 1);
  else
    l = std::pow(2 * h, c == 1.0 ? 127.0 : 1 / (1 - c));
  l *= 0.5;
  const double v = f > 0.5 ? 1 - l : l;

  // Gamma is applied as v^(1/gamma): with gamma 2.2, v = 0.5 gives about 0.73, which is 186 after
  // scaling.
  const double result = std::pow(v, 1 / dGamma) * 255;
  // A gamma of 0 or below (text that is no number reads as 0) must still
  // give a level: the conversion to a byte is only defined inside 0..255.
  if (!(result > 0)) return 0;
  if (result >= 255) return 255;
  return static_cast<BYTE>(result);
}

// Swaps entries i and 255−i, each complemented, for all five slots, including those the stream
// type did not fill. Going only to 128 touches each pair once. Example: t(0)=10 and t(255)=250
// become t'(0)=5 and t'(255)=245.
void MirrorGammaBlock(GammaBlock& block) {
  for (size_t s = 0; s < 5; ++s) {
    BYTE* slot = Slot(block, s);
    for (size_t i = 0; i < 128; ++i) {
      BYTE low = slot[i];
      slot[i] = static_cast<BYTE>(255 - slot[255 - i]);
      slot[255 - i] = static_cast<BYTE>(255 - low);
    }
  }
}

bool ParseGammaTables(CQRNScannerSettingsBase& settings, MSXML6StoreBSTR& store, GammaBlock (&blocks)[4]) {
  store.SeekRootNode();
  // Without any document source the result is false and nothing is logged.
  if (!store.SetContext(L"//Item[@Name=\"DocumentSource\"]")) return false;

  size_t pair = 0;
  bool bResult = true;
  do {
    // The inner selections replace the store's match list; the guard puts
    // back this one, with its read position, before SeekNext.
    CStoreCursorGuard sourceCursor(store);
    LONG lPriority = store.GetAttributeInt(L"Priority", -1);
    // Priority 1 selects the second pair and any other non-negative value the first. A missing
    // Priority keeps the pair left by the toggle at the end of the previous source.
    if (lPriority >= 0) pair = lPriority == 1 ? 1 : 0;
    // Reset for each document source, so only the last source's image-source outcome decides the
    // final result.
    bResult = true;

    if (!store.SetContext(L".//Item[@Name=\"ImageSource\"]")) {
      if (settings.LogOn(LOG_ERROR)) settings._LogFmtError(L"ParseGammaTables cannot find image source");
      return false;
    }
    do {
      CStoreCursorGuard imageCursor(store);
      CComBSTR bstrType;
      if (!store.GetAttribute(L"Type", bstrType)) {
        if (settings.LogOn(LOG_ERROR))
          settings._LogFmtError(L"ParseGammaTables cannot find image source type");
        bResult = false;
        break;
      }
      // Block index is 2 × pair plus 1 for "Back": pair 1 with a Back source writes blocks[3], and
      // any other type is the front.
      GammaBlock& block = blocks[2 * pair + (bstrType == L"Back" ? 1 : 0)];
      if (!store.SetContext(L".//Item[@Name=\"Stream\"]")) {
        if (settings.LogOn(LOG_ERROR)) settings._LogFmtError(L"ParseGammaTables cannot find streams");
        bResult = false;
        break;
      }
      do {
        CStoreCursorGuard streamCursor(store);
        // A broken stream ends the whole parse at once; blocks filled earlier keep what was
        // written.
        if (!ConvertStream(settings, store, block)) return false;
      } while (store.SeekNext());
      // Mirroring runs once per image source, after all its streams have written their slots.
      MirrorGammaBlock(block);
    } while (store.SeekNext());

    // Alternates the pair for the next document source; a Priority there overrides it.
    pair ^= 1;
  } while (store.SeekNext());
  return bResult;
}
