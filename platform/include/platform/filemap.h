// Shared memory: file mappings backed by the paging file.
//
// Contract:
// - CreateFileMappingW(INVALID_HANDLE_VALUE, ...) makes a zero-filled
//   mapping of the 64-bit size given in two halves (0 is
//   ERROR_INVALID_PARAMETER). Only paging-file mappings exist: a file
//   handle gives ERROR_INVALID_HANDLE. Named mappings share the object
//   namespace and its rules (sync.h): a create of a name that exists opens
//   it with ERROR_ALREADY_EXISTS and keeps its size, whatever was asked; an
//   open of a name nobody holds gives ERROR_FILE_NOT_FOUND; the mapping
//   ends when its last holder goes.
// - A mapped view holds its mapping like a handle does: the data stay while
//   a view or a handle exists in any process.
// - MapViewOfFile: offset a multiple of 65536 (else ERROR_MAPPED_ALIGNMENT),
//   size 0 maps from the offset to the end, a view past the end gives
//   ERROR_ACCESS_DENIED (as Windows does). FILE_MAP_WRITE needs a handle
//   that grants it; FILE_MAP_READ alone gives a read-only view.
// - UnmapViewOfFile takes the base address MapViewOfFile returned; any
//   other address: FALSE, ERROR_INVALID_ADDRESS.
// - The data live in POSIX shared memory, with the mapping's mode (handle.h).
//   What an open joins is checked against the real objects, never taken
//   from the namespace file (which anyone who may write the object can
//   rewrite): the data must be a regular file of the namespace file's owner
//   made for that very file (else ERROR_FILE_INVALID), and the size is the
//   data's own. A thread acting for a client (handle.h) opens a mapping only
//   when that client could open it itself (else ERROR_ACCESS_DENIED).
// - Data shrunk under a view of a named mapping (by anyone who may write
//   them) never crash the process: from the fault on, the rest of that view
//   is private zero-filled memory (writes there reach no one), and its
//   UnmapViewOfFile unmaps it and returns FALSE with ERROR_FILE_INVALID, so
//   the work that used it can fail cleanly. A SIGBUS outside every view goes
//   to the handler installed before (or ends the process as usual).
#pragma once

#include <sys/types.h>

#include "platform/handle.h"
#include "platform/types.h"

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;

constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName);
HANDLE OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);

namespace fvp {
// The owner of a live named mapping: the user that owns its namespace file
// (who made it) and the id of the creating process. FALSE with ERROR_FILE_NOT_FOUND when nobody
// holds the name.
BOOL GetFileMappingOwner(LPCWSTR name, uid_t* ownerUid, DWORD* creatorPid);
// Size in bytes of the mapping behind a handle, as its data were when it
// was opened (0 with the last error set when the handle is not a mapping).
ULONGLONG FileMappingSize(HANDLE mapping);
}  // namespace fvp
