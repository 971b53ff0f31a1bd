// GUID text form: the braced 38-character form only.
#include "platform/guid.h"

#include <cstring>
#include <cwchar>
#include <tuple>

#include "platform/hexdigit.h"

namespace {

// Two braces, 32 hex digits and four hyphens: 2 + 32 + 4 = 38.
constexpr int kBracedLength = 38;

// Reads `digits` hex digits at s; false on a non-digit.
bool ReadHex(const wchar_t* s, int digits, unsigned long long& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = fvp::HexDigitValue(s[i]);
    if (v < 0) return false;
    // Digits accumulate most significant first, so "1a" gives 0x1A.
    value = (value << 4) | static_cast<unsigned>(v);
  }
  return true;
}

// Accepts exactly 38 characters followed by the terminator. Scanning for a null first keeps every
// later index, s[38] included, within a terminated text.
bool ParseBraced(const wchar_t* s, GUID& out) {
  // Stop at the first null so a short text is never read past its end.
  for (int i = 0; i < kBracedLength; ++i)
    if (s[i] == L'\0') return false;
  if (s[kBracedLength] != L'\0') return false;
  if (s[0] != L'{' || s[37] != L'}' || s[9] != L'-' || s[14] != L'-' || s[19] != L'-' || s[24] != L'-')
    return false;
  unsigned long long v;
  GUID g{};
  if (!ReadHex(s + 1, 8, v)) return false;
  g.Data1 = static_cast<DWORD>(v);
  if (!ReadHex(s + 10, 4, v)) return false;
  g.Data2 = static_cast<WORD>(v);
  if (!ReadHex(s + 15, 4, v)) return false;
  g.Data3 = static_cast<WORD>(v);
  // Start offsets of the eight two-digit Data4 bytes: two before the fourth hyphen and six after
  // it.
  static constexpr int kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(s + kByteAt[i], 2, v)) return false;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  // out is written only after every field has parsed.
  out = g;
  return true;
}

}  // namespace

// Orders by Data1, Data2 and Data3 numerically, then by Data4 bytewise.
bool operator<(REFGUID a, REFGUID b) {
  return std::tie(a.Data1, a.Data2, a.Data3) < std::tie(b.Data1, b.Data2, b.Data3) ||
         (std::tie(a.Data1, a.Data2, a.Data3) == std::tie(b.Data1, b.Data2, b.Data3) &&
          std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0);
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  // A null text gives CLSID_NULL and success.
  if (!lpsz) {
    *pclsid = CLSID_NULL;
    return S_OK;
  }
  return ParseBraced(lpsz, *pclsid) ? S_OK : CO_E_CLASSSTRING;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  // Needs room for 38 characters plus the terminator; otherwise it returns 0 and writes nothing.
  if (!lpsz || cchMax < kBracedLength + 1) return 0;
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  wchar_t* p = lpsz;
  auto put = [&p](unsigned long long v, int digits) {
    for (int i = digits - 1; i >= 0; --i) *p++ = kDigits[(v >> (4 * i)) & 0xF];
  };
  *p++ = L'{';
  put(rguid.Data1, 8);
  *p++ = L'-';
  put(rguid.Data2, 4);
  *p++ = L'-';
  put(rguid.Data3, 4);
  *p++ = L'-';
  put(rguid.Data4[0], 2);
  put(rguid.Data4[1], 2);
  *p++ = L'-';
  for (int i = 2; i < 8; ++i) put(rguid.Data4[i], 2);
  *p++ = L'}';
  *p = L'\0';
  // The returned count includes the terminator.
  return kBracedLength + 1;
}

namespace fvp {
std::wstring GuidToString(REFGUID guid) {
  wchar_t text[kBracedLength + 1];
  // The buffer has exactly the required 39 elements, so the call fills it.
  StringFromGUID2(guid, text, kBracedLength + 1);
  return text;
}
}  // namespace fvp
