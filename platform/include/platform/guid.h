// GUIDs: class, interface and category identifiers, their text form, and
// the identifier each interface type carries.
//
// Contract:
// - GUID has the Windows layout (16 bytes: Data1 32-bit, Data2 and Data3
//   16-bit, Data4 8 bytes), so it can be copied into records as it stands.
// - Text form: braced, 38 characters, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
//   CLSIDFromString reads exactly that form, hex digits in either case; any
//   other text (no braces, a wrong length, a bad digit, trailing characters)
//   gives CO_E_CLASSSTRING and leaves the output alone. A null text gives
//   CLSID_NULL and S_OK, as on Windows. ProgIDs are not resolved here.
// - StringFromGUID2 writes the braced form with upper-case digits and
//   returns the characters written including the terminator (39), or 0 when
//   the buffer holds fewer than 39 characters (nothing is written then).
// - g++ has no __declspec(uuid): an interface gets its identifier with
//   FV_DECLARE_UUID(Type, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx") in the
//   namespace of the type (a bad literal does not compile), and
//   __uuidof(Type) / fvp::IidOf<Type>::value read it. A type without a
//   declaration of its own does not compile, even when its base has one.
#pragma once

#include <string>

#include "platform/errors.h"
#include "platform/hexdigit.h"
#include "platform/types.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;
using LPCLSID = CLSID*;
using LPIID = IID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};
inline constexpr CLSID CLSID_NULL{};

constexpr bool IsEqualGUID(REFGUID a, REFGUID b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
constexpr bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
// Ordering for maps keyed by identifiers (field by field, as stored).
bool operator<(REFGUID a, REFGUID b);

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);

namespace fvp {

// The braced upper-case text of a GUID (as StringFromGUID2 writes it).
std::wstring GuidToString(REFGUID guid);

// Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", braced or not, at compile
// time; a malformed literal is a compile error.
template <std::size_t N>
consteval GUID GuidLiteral(const char (&text)[N]) {
  static_assert(N == 37 || N == 39, "a GUID literal has 36 characters, or 38 with braces");
  const char* s = text;
  if constexpr (N == 39) {
    if (text[0] != '{' || text[37] != '}') throw "GUID literal: braces";
    ++s;
  }
  auto hex = [](char c) -> unsigned {
    const int v = fvp::HexDigitValue(c);
    if (v < 0) throw "GUID literal: not a hex digit";
    return static_cast<unsigned>(v);
  };
  auto field = [&](int at, int digits) -> unsigned long long {
    unsigned long long v = 0;
    for (int i = 0; i < digits; ++i) v = (v << 4) | hex(s[at + i]);
    return v;
  };
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "GUID literal: dashes";
  GUID g{};
  g.Data1 = static_cast<DWORD>(field(0, 8));
  g.Data2 = static_cast<WORD>(field(9, 4));
  g.Data3 = static_cast<WORD>(field(14, 4));
  g.Data4[0] = static_cast<BYTE>(field(19, 2));
  g.Data4[1] = static_cast<BYTE>(field(21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(field(24 + 2 * i, 2));
  return g;
}

// Tag through which an interface's identifier is found by argument-dependent
// lookup: FV_DECLARE_UUID defines FvUuidOf(UuidTag<Type>) beside the type.
template <class T>
struct UuidTag {};

template <class T>
struct IidOf {
  static constexpr GUID value = FvUuidOf(UuidTag<T>{});
};

}  // namespace fvp

#define FV_DECLARE_UUID(Type, text) \
  constexpr GUID FvUuidOf(::fvp::UuidTag<Type>) { return ::fvp::GuidLiteral(text); }

#define __uuidof(Type) (::fvp::IidOf<Type>::value)
