// What the settings model keeps beside the device's wire records
// (device/WireRecords.h): the flags of a document source and the tone
// tables of a side.
#pragma once

#include <cstddef>

#include "device/WireRecords.h"
#include "platform/types.h"

// What one document source scans and drops (4 bytes).
struct DocumentSourceFlags {
  BYTE bySides;  // 0 front, 1 back, 2 both
  BYTE byExcludeSeparationSheet;
  BYTE byExcludeControlSheet;
  BYTE byExcludePatchSheet;
};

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

static_assert(sizeof(DocumentSourceFlags) == 4);
static_assert(sizeof(GammaBlock) == 2560);
static_assert(offsetof(GammaBlock, abyGray) == 1536);
