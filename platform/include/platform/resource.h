// Resources: data files compiled into a deliverable at build time.
//
// Contract:
// - CMake's fv_add_resources(<target> TYPE <type> ID <id> FILE <path>
//   [UTF16LE]) (cmake/FvResources.cmake) embeds a file into the target; the
//   type is a name ("XML", "REGISTRY", "BINARY") or a number (2 for a
//   bitmap); UTF16LE converts a UTF-8 text file (with or without its own
//   byte-order mark) into UTF-16LE with a byte-order mark. The data sits in
//   an allocated ELF note of the module, so each deliverable's table is its
//   own and is read through the module handle.
// - FindResourceW(module, name, type): module nullptr is the program. Names
//   and types are numbers (MAKEINTRESOURCEW) or text compared without
//   regard to case; a text "#110" means the number 110, as on Windows.
//   Missing: nullptr with ERROR_RESOURCE_TYPE_NOT_FOUND (no resource of that
//   type) or ERROR_RESOURCE_NAME_NOT_FOUND; a handle that is no module:
//   ERROR_INVALID_HANDLE (ERROR_RESOURCE_DATA_NOT_FOUND when the module has
//   no resources at all).
// - Strings: LoadStringW(module, id, ...) reads the resource of type
//   RT_STRING (6) named by the number `id`, one string each, stored as
//   UTF-8 text (fv_add_string in cmake/FvResources.cmake). It copies at
//   most cchBufferMax - 1 characters and a terminator and returns the
//   characters copied; 0 when the string is missing (last error
//   ERROR_RESOURCE_NAME_NOT_FOUND) or empty; a null buffer or cchBufferMax
//   below 1: 0 with ERROR_INVALID_PARAMETER.
// - LoadResource/LockResource give a pointer to the read-only data, valid
//   while the module stays loaded; SizeofResource is its size in bytes;
//   FreeResource does nothing (answers FALSE, as on Windows).
#pragma once

#include "platform/types.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = HANDLE;

// A number stands in for a resource name or type in the same pointer.
inline LPWSTR MAKEINTRESOURCEW(UINT_PTR id) { return reinterpret_cast<LPWSTR>(static_cast<UINT_PTR>(static_cast<WORD>(id))); }
inline bool IS_INTRESOURCE(LPCWSTR p) { return (reinterpret_cast<UINT_PTR>(p) >> 16) == 0; }

inline LPWSTR const RT_BITMAP = MAKEINTRESOURCEW(2);
inline LPWSTR const RT_STRING = MAKEINTRESOURCEW(6);
inline LPWSTR const RT_RCDATA = MAKEINTRESOURCEW(10);
inline LPWSTR const RT_GROUP_ICON = MAKEINTRESOURCEW(14);

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
BOOL FreeResource(HGLOBAL hResData);
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
