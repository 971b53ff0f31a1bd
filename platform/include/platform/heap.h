// Global memory blocks, kernel32's GlobalAlloc family: the blocks two
// components hand each other by handle (TWAIN containers are such blocks).
//
// Contract:
// - GMEM_FIXED: the handle is the block's address. GMEM_MOVEABLE: the handle
//   names the block and GlobalLock gives its address; blocks never move
//   here, so the address stays the same for the block's life. The lock
//   count is kept all the same: GlobalUnlock answers TRUE while the block is
//   still locked, else FALSE (NO_ERROR when the count reached 0,
//   ERROR_NOT_LOCKED when it was 0 already).
// - GMEM_ZEROINIT fills the block with zeroes. A block of 0 bytes is a
//   valid block (its lock gives a unique non-null address). Other flag
//   bits are accepted and ignored.
// - GlobalFree answers null when it freed the block (locked or not, as on
//   Windows) and the handle itself when it names no live block.
// - A handle that names no live block: GlobalLock gives null, GlobalSize 0,
//   GlobalUnlock FALSE, each with ERROR_INVALID_HANDLE; a second
//   GlobalFree of a handle is refused so, never a double free (unless a
//   newer block has been given the same address in between).
// - Thread-safe; one table per process, shared by every module.
#pragma once

#include "platform/types.h"

using HGLOBAL = HANDLE;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);
HGLOBAL GlobalFree(HGLOBAL hMem);
SIZE_T GlobalSize(HGLOBAL hMem);
