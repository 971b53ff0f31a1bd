// BSTR blocks: [32-bit byte length][text bytes][one null wchar_t], the text
// pointer four bytes into the block (malloc's alignment keeps it aligned
// for wchar_t).
#include "platform/bstr.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// The largest byte length the 32-bit prefix can hold, with room left for the
// terminator and the rounding to whole characters.
constexpr std::size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max() - 2 * sizeof(OLECHAR);

// A block for `bytes` bytes of text; the text and terminator are zeroed.
BSTR AllocBlock(std::size_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  // Whole characters, so the terminator is one aligned null wchar_t.
  std::size_t textBytes = (bytes + sizeof(OLECHAR) - 1) / sizeof(OLECHAR) * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::calloc(1, kPrefix + textBytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  auto len = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &len, kPrefix);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

std::uint32_t PrefixOf(BSTR s) {
  std::uint32_t len;
  std::memcpy(&len, reinterpret_cast<unsigned char*>(s) - kPrefix, kPrefix);
  return len;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(std::min<std::size_t>(std::wcslen(psz), UINT32_MAX)));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  if (ui > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  BSTR s = AllocBlock(static_cast<std::size_t>(ui) * sizeof(OLECHAR));
  if (s && strIn) std::memcpy(s, strIn, static_cast<std::size_t>(ui) * sizeof(OLECHAR));
  return s;
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
  BSTR s = AllocBlock(len);
  if (s && psz) std::memcpy(s, psz, len);
  return s;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  // A fresh block first: `psz` may point into the old one.
  BSTR fresh = SysAllocStringLen(psz, len);
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  if (!psz) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(std::wcslen(psz)));
}

void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(reinterpret_cast<unsigned char*>(bstrString) - kPrefix);
}

UINT SysStringLen(BSTR pbstr) { return pbstr ? PrefixOf(pbstr) / sizeof(OLECHAR) : 0; }

UINT SysStringByteLen(BSTR bstr) { return bstr ? PrefixOf(bstr) : 0; }
