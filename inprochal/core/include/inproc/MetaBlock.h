// Reading the metadata block the HAL service leaves in a metadata buffer.
//
// Contract: ReadMetaBlock trusts nothing it finds in the mapping (another
// process writes it). S_OK: `out` holds the document (up to its null
// character, which lies inside the buffer) and the background data (a
// pointer into the mapping, bounded by it) with its sides as written.
// S_FALSE: the header is all zero, so no block was written since it was
// cleared. HRESULT_FROM_WIN32(ERROR_INVALID_DATA): an offset or size that
// leaves the buffer, an XML offset below the header's end, or no null
// character before the end.
#pragma once

#include <string>

#include "hal/MetaBlock.h"
#include "platform/errors.h"
#include "platform/types.h"

struct MetaBlockView {
  std::wstring document;       // the <Operation> document
  const BYTE* data = nullptr;  // background data, in the mapping
  ULONGLONG dataSize = 0;
  ULONGLONG dataSides = 0;  // 2 front then back halves, 0 all front, 1 all back; others: hand on nothing
};

HRESULT ReadMetaBlock(const void* view, ULONGLONG size, MetaBlockView* out);
