// The pictures of the device that GetPresentation hands out: 0 the
// scanner, 1 the scanner with a green ring (36 x 36, from BITMAP 201), 2
// its icon at 48 x 48 (icon group 202), each as an IPicture the caller
// releases.
#pragma once

#include "platform/picture.h"
#include "platform/types.h"

constexpr WORD IDB_SCANNER = 201;
constexpr WORD IDI_SCANNER = 202;

// `index` 0 to 2, `picon` not null (the caller checks both).
HRESULT LoadPresentation(ULONG index, IPicture** picon);
