// BSTR: the length-prefixed wide string of COM and OLE Automation.
//
// Contract:
// - A BSTR points at the text of a block laid out as Windows lays it out: a
//   32-bit byte length in the four bytes in front of the text, the text, and
//   a null character after it. A null BSTR is a valid empty string: every
//   call here accepts it (lengths 0, freeing does nothing).
// - Byte lengths count the bytes of the text as it lies in memory, so with our
//   32-bit wchar_t SysStringByteLen == 4 * SysStringLen for a string made of
//   characters. SysAllocStringByteLen keeps any byte count exactly (odd counts
//   included); SysStringLen is then the byte count divided by 4, rounded down.
//   A count of UTF-16 bytes (as a peer on the wire expects) is the codec's job
//   (fvp::Utf16Length), never this prefix.
// - Texts may hold embedded nulls; only the prefix says where a BSTR ends.
// - Every BSTR handed out is owned by the caller and freed with
//   SysFreeString, exactly once. Allocation failure returns null (or FALSE).
#pragma once

#include "platform/types.h"

using BSTR = OLECHAR*;
using LPBSTR = BSTR*;

// A new BSTR holding a copy of the null-terminated text, or null for null.
BSTR SysAllocString(const OLECHAR* psz);
// A new BSTR of `ui` characters copied from `strIn` (which may hold nulls);
// with a null `strIn` the characters are zero.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// A new BSTR of `len` bytes copied from `psz` (zero bytes when null), with a
// whole null character after them.
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
// Replaces *pbstr by a new copy of `psz` (which may point into *pbstr). TRUE
// on success; on failure *pbstr is unchanged.
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void SysFreeString(BSTR bstrString);
UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);
