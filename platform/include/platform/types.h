// Fixed-width Windows types and the calling-convention words the product
// code is written with.
//
// Contract: every width is checked below. Linux `long` is 64 bits, so a
// Windows LONG is never a `long` here. Wide text is `wchar_t` (32 bits);
// UTF-16 appears only where bytes leave the process (see codec.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Calling conventions and annotations have no meaning on this platform.
#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDAPICALLTYPE
#define STDMETHODCALLTYPE
#define __stdcall
#define __cdecl

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using INT = std::int32_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using HRESULT = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using INT64 = std::int64_t;
using UINT64 = std::uint64_t;
using DWORD64 = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;

using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using SSIZE_T = std::ptrdiff_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

using WCHAR = wchar_t;
using OLECHAR = wchar_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPOLESTR = wchar_t*;
using LPCOLESTR = const wchar_t*;
using PWSTR = wchar_t*;
using PCWSTR = const wchar_t*;
using LPTSTR = wchar_t*;
using LPCTSTR = const wchar_t*;
using TCHAR = wchar_t;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using PBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using PULONG = ULONG*;
using LPLONG = LONG*;
using PLONG = LONG*;
using LPBOOL = BOOL*;
using PBOOL = BOOL*;

using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
// HINSTANCE__ is declared but never defined, so HINSTANCE is a pointer type of its own: it cannot
// be mixed with HWND or a plain HANDLE without a cast. HMODULE is the same type as HINSTANCE.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
// HWND gets its own incomplete tag type in the same way, which keeps window handles apart from
// module handles and from void* handles.
struct HWND__;
using HWND = HWND__*;

using VARIANT_BOOL = SHORT;
// True is -1, with all 16 bits set, not 1. A VARIANT_BOOL holding VARIANT_TRUE therefore never
// compares equal to TRUE (1); test it against VARIANT_FALSE instead.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

#ifndef TRUE
// The #ifndef guard leaves TRUE alone if another header has already defined it.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The all-ones DWORD, 4294967295, used as the "no time limit" wait value.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// A buffer sized with MAX_PATH holds 260 wchar_t, which is 1040 bytes here because wchar_t is 4
// bytes.
constexpr DWORD MAX_PATH = 260;
// This is a macro rather than a constexpr because reinterpret_cast is not allowed in constant
// expressions. The -1 passes through LONG_PTR, so on a 64-bit build every bit of the pointer is
// set.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// TEXT and _T paste L onto the literal, so the result is always a wchar_t string of 4-byte
// characters, never UTF-16.
#define TEXT(s) L##s
#define _T(s) L##s

// LOWORD takes a DWORD_PTR so that a WPARAM or LPARAM needs no cast; bits above 31 are ignored.
// For example, LOWORD(0x12345678) is 0x5678 and HIWORD(0x12345678) is 0x1234.
constexpr WORD LOWORD(DWORD_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(DWORD_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// For example, LOBYTE(0x1234) is 0x34 and HIBYTE(0x1234) is 0x12.
constexpr BYTE LOBYTE(DWORD_PTR v) { return static_cast<BYTE>(v & 0xFF); }
constexpr BYTE HIBYTE(DWORD_PTR v) { return static_cast<BYTE>((v >> 8) & 0xFF); }
// hi is widened to DWORD before the shift. For example, MAKELONG(0x5678, 0x1234) is 0x12345678.
constexpr DWORD MAKELONG(WORD lo, WORD hi) { return static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16); }
// The shift and OR are done in int and then cut to 16 bits. For example, MAKEWORD(0x34, 0x12) is
// 0x1234.
constexpr WORD MAKEWORD(BYTE lo, BYTE hi) { return static_cast<WORD>(lo | (hi << 8)); }

#define UNREFERENCED_PARAMETER(p) ((void)(p))

// These asserts stop the build if any Windows name ends up with a width other than the Windows
// one.
static_assert(sizeof(BYTE) == 1);
static_assert(sizeof(WORD) == 2);
static_assert(sizeof(DWORD) == 4 && sizeof(ULONG) == 4 && sizeof(UINT) == 4);
static_assert(sizeof(LONG) == 4 && sizeof(INT) == 4 && sizeof(BOOL) == 4 && sizeof(HRESULT) == 4);
static_assert(sizeof(LONGLONG) == 8 && sizeof(ULONGLONG) == 8);
static_assert(sizeof(VARIANT_BOOL) == 2);
// The other files assume 4-byte wchar_t, so a 2-byte wchar_t platform fails here instead of
// corrupting text.
static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 in memory on this platform");

// 64-bit integer halves as Windows lays them out (little-endian).
union LARGE_INTEGER {
  // The low half comes first to match a little-endian QuadPart. For example, QuadPart
  // 0x0000000100000002 lies in memory as LowPart 2 and HighPart 1.
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
// This has the same layout as LARGE_INTEGER, except that HighPart is unsigned.
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(ULARGE_INTEGER) == 8);
