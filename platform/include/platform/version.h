// Version information: the FileVersion text every deliverable carries.
//
// Contract:
// - CMake's fv_set_version(<target> "<FileVersion text>" [LANGUAGE <hex>]
//   [CODEPAGE <hex>]) (cmake/FvVersion.cmake) stores the text in an ELF note
//   of the file (language 0x0409 and code page 0x04B0 unless given). The
//   reader takes it from the file by path without loading or running it.
// - GetFileVersionInfoSizeW(file): the size of the file's version block;
//   0 with ERROR_RESOURCE_TYPE_NOT_FOUND for a file without one (or that is
//   not an ELF file), ERROR_FILE_NOT_FOUND when the file cannot be found.
//   A name without a folder is found as LoadLibraryW would find it (Path
//   folders, then beside the executable; ".dll" mapped), never loaded.
// - GetFileVersionInfoW copies the block into the caller's buffer (at most
//   dwLen bytes; a short buffer gets a cut block that VerQueryValueW
//   refuses); the block is self-contained, position-independent data.
// - VerQueryValueW(block, sub-block): "\VarFileInfo\Translation" gives an
//   array of DWORDs, each the language in the low word and the code page in
//   the high word (*puLen in bytes); "\StringFileInfo\<llllcccc>\<name>"
//   (hex, any case) gives the text (*puLen in characters, terminator
//   included). The pointer points into the block. Unknown paths, a cut or
//   damaged block answer FALSE.
// - Version.dll, as the product loads it by name, is a system library of
//   the loader (loader.h) whose exports are these three functions.
#pragma once

#include "platform/types.h"

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);
