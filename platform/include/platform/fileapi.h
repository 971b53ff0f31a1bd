// Files by path: attributes and copies, the few calls the product makes
// on files that are not devices.
//
// Contract:
// - Paths may use "\" separators (fvp::NativePath).
// - GetFileAttributesW answers FILE_ATTRIBUTE_DIRECTORY for a folder,
//   FILE_ATTRIBUTE_NORMAL for anything else that exists (FILE_ATTRIBUTE_READONLY
//   added when the caller may not write it), INVALID_FILE_ATTRIBUTES with
//   the last error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...) otherwise.
// - CopyFileW copies a regular file's data and mode. With bFailIfExists the
//   target is created exclusively: an existing target (a link included)
//   fails with ERROR_FILE_EXISTS and is left alone. Without it an existing
//   target is replaced whole (the copy is written beside it and renamed
//   over it), so a reader never sees half a file. A source that is not a
//   regular file fails with ERROR_ACCESS_DENIED; no partial target is left.
#pragma once

#include "platform/types.h"

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

DWORD GetFileAttributesW(LPCWSTR lpFileName);
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
