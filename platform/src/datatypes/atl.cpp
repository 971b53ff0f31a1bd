// CComBSTR and CComVariant.
#include "platform/atl.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <limits>

#include "platform/codec.h"

namespace fvp {

// Compares code unit by code unit up to the lengths in the prefixes, so embedded nulls count and a
// null BSTR equals an empty one. When one string is a prefix of the other, the shorter sorts
// first: ab against abc gives -1.
int CompareBstr(BSTR a, BSTR b) {
  UINT la = SysStringLen(a), lb = SysStringLen(b);
  UINT n = std::min(la, lb);
  for (UINT i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return la == lb ? 0 : la < lb ? -1 : 1;
}

// A null text gives null; the length comes from the converted text, not from a terminator search.
BSTR BstrFromUtf8(const char* text) {
  if (!text) return nullptr;
  std::wstring wide = WideFromUtf8(text);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

}  // namespace fvp

namespace {

// Copies by byte length, so odd byte lengths and embedded nulls survive; a null source stays null,
// and a failed allocation throws.
BSTR CopyOrThrow(BSTR s) {
  if (!s) return nullptr;
  BSTR copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s));
  if (!copy) AtlThrow(E_OUTOFMEMORY);
  return copy;
}

}  // namespace

// ---- CComBSTR --------------------------------------------------------------

CComBSTR::CComBSTR(int nSize) {
  // A negative size throws E_INVALIDARG and zero allocates nothing; otherwise nSize zeroed
  // characters are allocated.
  if (nSize < 0) AtlThrow(E_INVALIDARG);
  if (nSize == 0) return;
  m_str = SysAllocStringLen(nullptr, static_cast<UINT>(nSize));
  if (!m_str) AtlThrow(E_OUTOFMEMORY);
}

CComBSTR::CComBSTR(int nSize, LPCOLESTR sz) {
  if (nSize < 0) AtlThrow(E_INVALIDARG);
  // A zero length with a text gives an empty string; a null text with a positive length gives
  // zeroed characters.
  if (nSize == 0 && !sz) return;
  m_str = SysAllocStringLen(sz, static_cast<UINT>(nSize));
  if (!m_str) AtlThrow(E_OUTOFMEMORY);
}

CComBSTR::CComBSTR(LPCOLESTR pSrc) {
  if (!pSrc) return;
  m_str = SysAllocString(pSrc);
  if (!m_str) AtlThrow(E_OUTOFMEMORY);
}

CComBSTR::CComBSTR(LPCSTR pSrc) {
  if (!pSrc) return;
  m_str = fvp::BstrFromUtf8(pSrc);
  if (!m_str) AtlThrow(E_OUTOFMEMORY);
}

CComBSTR::CComBSTR(const CComBSTR& src) : m_str(CopyOrThrow(src.m_str)) {}

// The copy is made before the old string is freed, so a throwing allocation leaves this object
// unchanged.
CComBSTR& CComBSTR::operator=(const CComBSTR& src) {
  if (m_str != src.m_str) {
    BSTR copy = CopyOrThrow(src.m_str);
    SysFreeString(m_str);
    m_str = copy;
  }
  return *this;
}

CComBSTR& CComBSTR::operator=(CComBSTR&& src) noexcept {
  if (this != std::addressof(src)) {
    SysFreeString(m_str);
    m_str = std::exchange(src.m_str, nullptr);
  }
  return *this;
}

CComBSTR& CComBSTR::operator=(LPCOLESTR pSrc) {
  // Assigning our own pointer is skipped; otherwise the new string is built before the old one is
  // freed.
  if (pSrc != m_str) {
    BSTR fresh = nullptr;
    if (pSrc && !(fresh = SysAllocString(pSrc))) AtlThrow(E_OUTOFMEMORY);
    SysFreeString(m_str);
    m_str = fresh;
  }
  return *this;
}

CComBSTR& CComBSTR::operator=(LPCSTR pSrc) {
  BSTR fresh = nullptr;
  if (pSrc && !(fresh = fvp::BstrFromUtf8(pSrc))) AtlThrow(E_OUTOFMEMORY);
  SysFreeString(m_str);
  m_str = fresh;
  return *this;
}

BSTR CComBSTR::Copy() const {
  if (!m_str) return nullptr;
  return SysAllocStringByteLen(reinterpret_cast<LPCSTR>(m_str), SysStringByteLen(m_str));
}

HRESULT CComBSTR::CopyTo(BSTR* pbstr) const {
  if (!pbstr) return E_POINTER;
  *pbstr = Copy();
  // A null result counts as an error only when there was a string to copy.
  return (*pbstr == nullptr && m_str != nullptr) ? E_OUTOFMEMORY : S_OK;
}

HRESULT CComBSTR::CopyTo(VARIANT* pvarDest) const {
  if (!pvarDest) return E_POINTER;
  BSTR copy = Copy();
  if (!copy && m_str) return E_OUTOFMEMORY;
  pvarDest->vt = VT_BSTR;
  pvarDest->bstrVal = copy;
  return S_OK;
}

HRESULT CComBSTR::Append(LPCOLESTR lpsz) {
  // A null text appends nothing and, unlike an empty text, doesn't create an empty string.
  if (!lpsz) return S_OK;
  std::size_t n = std::wcslen(lpsz);
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) return E_OUTOFMEMORY;
  return Append(lpsz, static_cast<int>(n));
}

HRESULT CComBSTR::Append(LPCSTR lpsz) {
  if (!lpsz) return S_OK;
  std::wstring wide = fvp::WideFromUtf8(lpsz);
  return Append(wide.data(), static_cast<int>(wide.size()));
}

HRESULT CComBSTR::Append(LPCOLESTR lpsz, int nLen) {
  if (nLen < 0) return E_INVALIDARG;
  if (!lpsz && nLen != 0) return E_INVALIDARG;
  if (nLen == 0) {
    // Appending nothing to nothing still makes an (empty) string, as the
    // class library does.
    if (!m_str && !(m_str = SysAllocStringLen(nullptr, 0))) return E_OUTOFMEMORY;
    return S_OK;
  }
  UINT old = Length();
  // The new length in bytes must fit in UINT; larger totals are reported as E_OUTOFMEMORY.
  if (static_cast<std::uint64_t>(old) + static_cast<UINT>(nLen) >
      std::numeric_limits<UINT>::max() / sizeof(OLECHAR))
    return E_OUTOFMEMORY;
  // `lpsz` may point into m_str: copy from it before freeing the old block.
  BSTR fresh = SysAllocStringLen(nullptr, old + static_cast<UINT>(nLen));
  if (!fresh) return E_OUTOFMEMORY;
  if (old) std::memcpy(fresh, m_str, old * sizeof(OLECHAR));
  std::memcpy(fresh + old, lpsz, static_cast<std::size_t>(nLen) * sizeof(OLECHAR));
  SysFreeString(m_str);
  m_str = fresh;
  return S_OK;
}

// Appends raw bytes, so the byte length may end up odd: three bytes added to a four-byte string
// give a seven-byte length.
HRESULT CComBSTR::AppendBytes(const char* lpsz, int nLen) {
  if (nLen < 0) return E_INVALIDARG;
  if (!lpsz && nLen != 0) return E_INVALIDARG;
  UINT old = ByteLength();
  if (static_cast<std::uint64_t>(old) + static_cast<UINT>(nLen) > std::numeric_limits<UINT>::max())
    return E_OUTOFMEMORY;
  BSTR fresh = SysAllocStringByteLen(nullptr, old + static_cast<UINT>(nLen));
  if (!fresh) return E_OUTOFMEMORY;
  if (old) std::memcpy(fresh, m_str, old);
  if (nLen) std::memcpy(reinterpret_cast<char*>(fresh) + old, lpsz, static_cast<std::size_t>(nLen));
  SysFreeString(m_str);
  m_str = fresh;
  return S_OK;
}

CComBSTR& CComBSTR::operator+=(const CComBSTR& bstrSrc) {
  // Any failure of Append is thrown as E_OUTOFMEMORY.
  if (FAILED(Append(bstrSrc))) AtlThrow(E_OUTOFMEMORY);
  return *this;
}

CComBSTR& CComBSTR::operator+=(LPCOLESTR pszSrc) {
  if (FAILED(Append(pszSrc))) AtlThrow(E_OUTOFMEMORY);
  return *this;
}

namespace {
// A null-terminated text as the class library's comparison sees it: up to
// its first null, null pointer as empty.
int CompareText(BSTR a, LPCOLESTR b) {
  UINT la = SysStringLen(a);
  std::size_t lb = b ? std::wcslen(b) : 0;
  std::size_t n = std::min<std::size_t>(la, lb);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return la == lb ? 0 : la < lb ? -1 : 1;
}
}  // namespace

bool CComBSTR::operator==(LPCOLESTR psz) const { return CompareText(m_str, psz) == 0; }
bool CComBSTR::operator<(LPCOLESTR psz) const { return CompareText(m_str, psz) < 0; }

// ---- CComVariant -----------------------------------------------------------

CComVariant::CComVariant(LPCOLESTR src) {
  // A null source gives VT_BSTR holding a null string, without throwing.
  vt = VT_BSTR;
  bstrVal = SysAllocString(src);
  if (!bstrVal && src) AtlThrow(E_OUTOFMEMORY);
}

CComVariant::CComVariant(const SAFEARRAY* src) {
  ::VariantInit(this);
  VARTYPE elementType;
  SAFEARRAY* array = const_cast<SAFEARRAY*>(src);
  if (!src || FAILED(SafeArrayGetVartype(array, &elementType))) AtlThrow(E_INVALIDARG);
  SAFEARRAY* copy;
  HRESULT hr = SafeArrayCopy(array, &copy);
  if (FAILED(hr)) AtlThrow(hr);
  vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
  parray = copy;
}

void CComVariant::InternalCopy(const VARIANT* src) {
  HRESULT hr = Copy(src);
  if (FAILED(hr)) {
    // Nothing half-copied stays behind.
    ::VariantInit(this);
    AtlThrow(hr);
  }
}

HRESULT CComVariant::Attach(VARIANT* src) {
  if (!src) return E_INVALIDARG;
  if (src == this) return S_OK;
  HRESULT hr = Clear();
  if (FAILED(hr)) return hr;
  *static_cast<VARIANT*>(this) = *src;
  src->vt = VT_EMPTY;
  return S_OK;
}

HRESULT CComVariant::Detach(VARIANT* dest) {
  if (!dest) return E_POINTER;
  if (dest == this) return S_OK;
  // Whatever dest held is cleared first; this variant then hands its contents over and becomes
  // VT_EMPTY.
  HRESULT hr = ::VariantClear(dest);
  if (FAILED(hr)) return hr;
  *dest = *static_cast<VARIANT*>(this);
  vt = VT_EMPTY;
  return S_OK;
}

bool CComVariant::operator==(const VARIANT& other) const {
  // Different vt values are never equal; the listed scalar types compare by value, and strings by
  // content through CompareBstr.
  if (vt != other.vt) return false;
  switch (vt) {
    case VT_EMPTY:
      return true;
    case VT_I4:
      return lVal == other.lVal;
    case VT_UI4:
      return ulVal == other.ulVal;
    case VT_I8:
      return llVal == other.llVal;
    case VT_UI1:
      return bVal == other.bVal;
    case VT_BOOL:
      return boolVal == other.boolVal;
    case VT_BSTR:
      return fvp::CompareBstr(bstrVal, other.bstrVal) == 0;
    default:
      return byref == other.byref;  // arrays and interfaces by identity
  }
}
