// The metadata block: what a Read leaves in the client's metadata buffer,
// written by the HAL service and read by its clients.
//
// Contract: at offset 0 the header, then the <Operation> document as
// UTF-16LE ending in a null character, then the background data. All
// numbers are unsigned 64-bit little-endian. A reader bounds every offset
// and size by the buffer it maps before it uses them.
#pragma once

#include <cstddef>

#include "platform/types.h"

// The metadata block a Read leaves at offset 0 of the client's metadata
// buffer: this header, the <Operation> document as UTF-16LE ending in a
// null character, then the background data. All numbers little-endian.
struct MetaBlockHeader {
  ULONGLONG XmlOffset;   // 40
  ULONGLONG XmlSize;     // bytes of the document, terminator included
  ULONGLONG DataOffset;  // XmlOffset + XmlSize
  ULONGLONG DataSize;    // bytes of background data, 0 when none
  ULONGLONG DataSides;   // 2: front half then back half (readers accept 0 all front, 1 all back)
};
static_assert(sizeof(MetaBlockHeader) == 40 && offsetof(MetaBlockHeader, DataSides) == 32);
