// Byte layouts the settings model builds for the device: window records,
// per-source flags, patch-code parameters, imprinter parameters and gamma
// blocks. Multi-byte fields are in host order here; the commands that send
// a record convert them to big-endian.
#pragma once

#include <cstddef>

#include "platform/types.h"

#pragma pack(push, 1)

// One window of the SET WINDOW command (66 bytes). Lengths and positions in
// 1/1200 inch, resolutions in dots per inch.
struct WindowDescriptor {
  BYTE byWindowIdentifier;  // 0x00 front, 0x80 back
  BYTE byReserved_0x01;
  WORD wXRes;
  WORD wYRes;
  DWORD dwUpperLeftX;
  DWORD dwUpperLeftY;
  DWORD dwWidth;
  DWORD dwLength;
  BYTE byBrightness;
  BYTE byThreshold;
  BYTE byContrast;
  BYTE byImgComposition;  // 0 line art, 1 halftone, 2 gray, 5 colour
  BYTE byBitsPerPixel;
  WORD wHalfTonePattern;
  BYTE byRIF_Padding;  // 0x80 inverted image
  WORD wBitOrdering;
  BYTE byCompressionType;     // 0x81 JPEG
  BYTE byCompressionTypeArg;  // JPEG quality
  BYTE byReserved_0x22[6];
  BYTE byVendorID;
  BYTE bySupportedFeatures_0x29;
  BYTE byMirrorImage;
  BYTE byImageEmphasis;
  BYTE byGammaCorrection;
  BYTE bySupportedFeatures_0x2D;
  BYTE bySupportedFeatures_0x2E;
  BYTE byDocumentSize;
  DWORD dwDocumentWidth;
  DWORD dwDocumentLength;
  BYTE bySupportedFeatures_0x38;
  BYTE byContinuScanningPage;  // 1 one sheet, 0xFF continuous
  BYTE byAutoThresholdMode;
  BYTE byAutoSeparatonMode;
  BYTE byStdWhiteLevelMode;
  BYTE byNoiseReduction;
  BYTE bySupportedFeatures_0x3E;
  BYTE byStopMode;
  BYTE byRedChoroma;
  BYTE byBlueChoroma;
};

// What one document source scans and drops (4 bytes).
struct DocumentSourceFlags {
  BYTE bySides;  // 0 front, 1 back, 2 both
  BYTE byExcludeSeparationSheet;
  BYTE byExcludeControlSheet;
  BYTE byExcludePatchSheet;
};

// Data of SetBarcodeParams (86 bytes).
struct BarcodeParams {
  BYTE byReserved0;
  BYTE byReserved1;
  WORD wLeft;  // search area in pixels
  WORD wTop;
  WORD wWidth;
  WORD wLength;
  BYTE byThreshold;
  BYTE byFixed_0x80;
  BYTE byDirection;  // bit 0 vertical, bit 1 reverse search
  BYTE byReserved_0x0D[73];
};

// Data of SetImprinterParams (79 bytes).
struct ImprinterParams {
  BYTE byStartPosition;
  BYTE byOrientation;
  BYTE byCounterDigit;
  BYTE byFontAtr;
  BYTE byReserved_0x04[3];  // byte 4: length of the expanded text
  BYTE byText[72];
};

#pragma pack(pop)

// Tone tables of one side: five slots of 512 bytes (2560 bytes). An 8-bit
// table uses the first 256 bytes of its slot.
struct GammaBlock {
  static constexpr size_t kSlotSize = 512;
  BYTE abyRed[kSlotSize];
  BYTE abyGreen[kSlotSize];
  BYTE abyBlue[kSlotSize];
  BYTE abyGray[kSlotSize];  // halftone and gray compositions
  BYTE abyMono[kSlotSize];  // line art
};

static_assert(sizeof(WindowDescriptor) == 66);
static_assert(offsetof(WindowDescriptor, byWindowIdentifier) == 0);
static_assert(offsetof(WindowDescriptor, byReserved_0x01) == 1);
static_assert(offsetof(WindowDescriptor, wXRes) == 2);
static_assert(offsetof(WindowDescriptor, wYRes) == 4);
static_assert(offsetof(WindowDescriptor, dwUpperLeftX) == 6);
static_assert(offsetof(WindowDescriptor, dwUpperLeftY) == 10);
static_assert(offsetof(WindowDescriptor, dwWidth) == 14);
static_assert(offsetof(WindowDescriptor, dwLength) == 18);
static_assert(offsetof(WindowDescriptor, byBrightness) == 22);
static_assert(offsetof(WindowDescriptor, byThreshold) == 23);
static_assert(offsetof(WindowDescriptor, byContrast) == 24);
static_assert(offsetof(WindowDescriptor, byImgComposition) == 25);
static_assert(offsetof(WindowDescriptor, byBitsPerPixel) == 26);
static_assert(offsetof(WindowDescriptor, wHalfTonePattern) == 27);
static_assert(offsetof(WindowDescriptor, byRIF_Padding) == 29);
static_assert(offsetof(WindowDescriptor, wBitOrdering) == 30);
static_assert(offsetof(WindowDescriptor, byCompressionType) == 32);
static_assert(offsetof(WindowDescriptor, byCompressionTypeArg) == 33);
static_assert(offsetof(WindowDescriptor, byReserved_0x22) == 34);
static_assert(offsetof(WindowDescriptor, byVendorID) == 40);
static_assert(offsetof(WindowDescriptor, bySupportedFeatures_0x29) == 41);
static_assert(offsetof(WindowDescriptor, byMirrorImage) == 42);
static_assert(offsetof(WindowDescriptor, byImageEmphasis) == 43);
static_assert(offsetof(WindowDescriptor, byGammaCorrection) == 44);
static_assert(offsetof(WindowDescriptor, bySupportedFeatures_0x2D) == 45);
static_assert(offsetof(WindowDescriptor, bySupportedFeatures_0x2E) == 46);
static_assert(offsetof(WindowDescriptor, byDocumentSize) == 47);
static_assert(offsetof(WindowDescriptor, dwDocumentWidth) == 48);
static_assert(offsetof(WindowDescriptor, dwDocumentLength) == 52);
static_assert(offsetof(WindowDescriptor, bySupportedFeatures_0x38) == 56);
static_assert(offsetof(WindowDescriptor, byContinuScanningPage) == 57);
static_assert(offsetof(WindowDescriptor, byAutoThresholdMode) == 58);
static_assert(offsetof(WindowDescriptor, byAutoSeparatonMode) == 59);
static_assert(offsetof(WindowDescriptor, byStdWhiteLevelMode) == 60);
static_assert(offsetof(WindowDescriptor, byNoiseReduction) == 61);
static_assert(offsetof(WindowDescriptor, bySupportedFeatures_0x3E) == 62);
static_assert(offsetof(WindowDescriptor, byStopMode) == 63);
static_assert(offsetof(WindowDescriptor, byRedChoroma) == 64);
static_assert(offsetof(WindowDescriptor, byBlueChoroma) == 65);
static_assert(sizeof(DocumentSourceFlags) == 4);
static_assert(offsetof(DocumentSourceFlags, byExcludeSeparationSheet) == 1);
static_assert(offsetof(DocumentSourceFlags, byExcludeControlSheet) == 2);
static_assert(offsetof(DocumentSourceFlags, byExcludePatchSheet) == 3);
static_assert(sizeof(BarcodeParams) == 86);
static_assert(offsetof(BarcodeParams, byReserved1) == 1);
static_assert(offsetof(BarcodeParams, wLeft) == 2);
static_assert(offsetof(BarcodeParams, wTop) == 4);
static_assert(offsetof(BarcodeParams, wWidth) == 6);
static_assert(offsetof(BarcodeParams, wLength) == 8);
static_assert(offsetof(BarcodeParams, byThreshold) == 10);
static_assert(offsetof(BarcodeParams, byFixed_0x80) == 11);
static_assert(offsetof(BarcodeParams, byDirection) == 12);
static_assert(offsetof(BarcodeParams, byReserved_0x0D) == 13);
static_assert(sizeof(ImprinterParams) == 79);
static_assert(offsetof(ImprinterParams, byOrientation) == 1);
static_assert(offsetof(ImprinterParams, byCounterDigit) == 2);
static_assert(offsetof(ImprinterParams, byFontAtr) == 3);
static_assert(offsetof(ImprinterParams, byReserved_0x04) == 4);
static_assert(offsetof(ImprinterParams, byText) == 7);
static_assert(sizeof(GammaBlock) == 2560);
static_assert(offsetof(GammaBlock, abyGreen) == 512);
static_assert(offsetof(GammaBlock, abyBlue) == 1024);
static_assert(offsetof(GammaBlock, abyGray) == 1536);
static_assert(offsetof(GammaBlock, abyMono) == 2048);
