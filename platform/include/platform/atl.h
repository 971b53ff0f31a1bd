// The class library's small COM holders: CComBSTR, CComVariant, CComPtr,
// CComQIPtr, and the exception the library throws.
//
// Contract (the behaviour code written for the class library expects):
// - CComBSTR owns m_str (a BSTR, null when empty) and frees it. Constructors,
//   assignments and += throw CAtlException(E_OUTOFMEMORY) when memory runs
//   out; Append answers E_OUTOFMEMORY, Copy returns null and CopyTo answers
//   E_OUTOFMEMORY. Copies keep the exact byte length (embedded nulls
//   included).
// - `&bstr` hands out the address of m_str without freeing what it holds, as
//   the class library does: pass only an empty CComBSTR as an out-parameter.
// - Comparison is ordinal (code unit by code unit, length-aware) and a null
//   string equals an empty one. Narrow text is UTF-8.
// - CComVariant is a VARIANT that clears itself; CComPtr holds one reference
//   and releases it; CComQIPtr gets its reference by QueryInterface.
#pragma once

#include <cwchar>
#include <memory>
#include <utility>

#include "platform/bstr.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/unknown.h"
#include "platform/variant.h"

class CAtlException {
 public:
  explicit CAtlException(HRESULT hr = E_FAIL) : m_hr(hr) {}
  operator HRESULT() const { return m_hr; }
  HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

namespace fvp {
// Ordinal comparison of two BSTRs by their lengths (null is empty).
int CompareBstr(BSTR a, BSTR b);
// A new BSTR of UTF-8 text; null for null.
BSTR BstrFromUtf8(const char* text);
}  // namespace fvp

// ---- CComBSTR --------------------------------------------------------------
class CComBSTR {
 public:
  BSTR m_str = nullptr;

  CComBSTR() = default;
  explicit CComBSTR(int nSize);
  CComBSTR(int nSize, LPCOLESTR sz);
  CComBSTR(LPCOLESTR pSrc);
  CComBSTR(LPCSTR pSrc);
  CComBSTR(const CComBSTR& src);
  CComBSTR(CComBSTR&& src) noexcept : m_str(src.m_str) { src.m_str = nullptr; }
  ~CComBSTR() { ::SysFreeString(m_str); }

  CComBSTR& operator=(const CComBSTR& src);
  CComBSTR& operator=(CComBSTR&& src) noexcept;
  CComBSTR& operator=(LPCOLESTR pSrc);
  CComBSTR& operator=(LPCSTR pSrc);

  operator BSTR() const { return m_str; }
  BSTR* operator&() { return &m_str; }
  bool operator!() const { return m_str == nullptr; }

  UINT Length() const { return ::SysStringLen(m_str); }
  UINT ByteLength() const { return ::SysStringByteLen(m_str); }

  BSTR Copy() const;
  HRESULT CopyTo(BSTR* pbstr) const;
  HRESULT CopyTo(VARIANT* pvarDest) const;
  void Attach(BSTR src) {
    if (m_str != src) {
      ::SysFreeString(m_str);
      m_str = src;
    }
  }
  BSTR Detach() { return std::exchange(m_str, nullptr); }
  void Empty() {
    ::SysFreeString(m_str);
    m_str = nullptr;
  }

  HRESULT Append(const CComBSTR& bstrSrc) { return AppendBSTR(bstrSrc.m_str); }
  HRESULT Append(LPCOLESTR lpsz);
  HRESULT Append(LPCSTR lpsz);
  HRESULT Append(LPCOLESTR lpsz, int nLen);
  HRESULT Append(wchar_t ch) { return Append(&ch, 1); }
  HRESULT AppendBSTR(BSTR p) { return Append(p, static_cast<int>(::SysStringLen(p))); }
  HRESULT AppendBytes(const char* lpsz, int nLen);
  CComBSTR& operator+=(const CComBSTR& bstrSrc);
  CComBSTR& operator+=(LPCOLESTR pszSrc);

  bool operator==(const CComBSTR& other) const { return fvp::CompareBstr(m_str, other.m_str) == 0; }
  bool operator==(LPCOLESTR psz) const;
  bool operator==(std::nullptr_t) const { return m_str == nullptr; }
  bool operator<(const CComBSTR& other) const { return fvp::CompareBstr(m_str, other.m_str) < 0; }
  bool operator<(LPCOLESTR psz) const;
};

// ---- CComVariant -----------------------------------------------------------
class CComVariant : public VARIANT {
 public:
  CComVariant() { ::VariantInit(this); }
  CComVariant(const VARIANT& src) {
    ::VariantInit(this);
    InternalCopy(&src);
  }
  CComVariant(const CComVariant& src) : CComVariant(static_cast<const VARIANT&>(src)) {}
  CComVariant(LPCOLESTR src);
  CComVariant(const CComBSTR& src) : CComVariant(static_cast<LPCOLESTR>(src.m_str)) {}
  CComVariant(bool src) {
    vt = VT_BOOL;
    boolVal = src ? VARIANT_TRUE : VARIANT_FALSE;
  }
  CComVariant(LONG src) {
    vt = VT_I4;
    lVal = src;
  }
  CComVariant(ULONG src) {
    vt = VT_UI4;
    ulVal = src;
  }
  CComVariant(LONGLONG src) {
    vt = VT_I8;
    llVal = src;
  }
  CComVariant(BYTE src) {
    vt = VT_UI1;
    bVal = src;
  }
  // A copy of the array, typed by the array's element type.
  CComVariant(const SAFEARRAY* src);
  ~CComVariant() { Clear(); }

  CComVariant& operator=(const CComVariant& src) {
    InternalCopy(&src);
    return *this;
  }
  CComVariant& operator=(const VARIANT& src) {
    InternalCopy(&src);
    return *this;
  }

  HRESULT Clear() { return ::VariantClear(this); }
  HRESULT Copy(const VARIANT* src) { return ::VariantCopy(this, src); }
  // Takes over what `src` holds and leaves it VT_EMPTY.
  HRESULT Attach(VARIANT* src);
  // Hands what this holds to `dest` (cleared first) and leaves this VT_EMPTY.
  HRESULT Detach(VARIANT* dest);

  // Same type and value (BSTRs ordinally, arrays and interfaces by identity).
  bool operator==(const VARIANT& other) const;

 private:
  void InternalCopy(const VARIANT* src);
};

// ---- CComPtr / CComQIPtr ---------------------------------------------------
template <class T>
class CComPtr {
 public:
  T* p = nullptr;

  CComPtr() = default;
  CComPtr(std::nullptr_t) {}
  CComPtr(T* lp) : p(lp) {
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr& lp) : CComPtr(lp.p) {}
  CComPtr(CComPtr&& lp) noexcept : p(lp.p) { lp.p = nullptr; }
  ~CComPtr() {
    if (p) p->Release();
  }

  CComPtr& operator=(T* lp) {
    if (p != lp) {
      if (lp) lp->AddRef();
      if (p) p->Release();
      p = lp;
    }
    return *this;
  }
  CComPtr& operator=(const CComPtr& lp) { return *this = lp.p; }
  CComPtr& operator=(CComPtr&& lp) noexcept {
    if (this != std::addressof(lp)) {
      if (p) p->Release();
      p = std::exchange(lp.p, nullptr);
    }
    return *this;
  }

  operator T*() const { return p; }
  T& operator*() const { return *p; }
  T* operator->() const { return p; }
  // The address of p for an out-parameter; p must be null (nothing is
  // released here).
  T** operator&() { return &p; }
  bool operator!() const { return p == nullptr; }
  bool operator==(T* other) const { return p == other; }

  void Release() {
    if (T* tmp = std::exchange(p, nullptr)) tmp->Release();
  }
  void Attach(T* p2) {
    if (p) p->Release();
    p = p2;
  }
  T* Detach() { return std::exchange(p, nullptr); }
  HRESULT CopyTo(T** ppT) const {
    if (!ppT) return E_POINTER;
    *ppT = p;
    if (p) p->AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) const {
    if (!pp) return E_POINTER;
    if (!p) return E_POINTER;
    return p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }
};

template <class T>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() = default;
  CComQIPtr(T* lp) : CComPtr<T>(lp) {}
  CComQIPtr(const CComQIPtr& lp) : CComPtr<T>(lp.p) {}
  // Queries `lp` for T; stays null when it has no such interface.
  CComQIPtr(IUnknown* lp) { Query(lp); }
  CComQIPtr& operator=(T* lp) {
    CComPtr<T>::operator=(lp);
    return *this;
  }
  CComQIPtr& operator=(const CComQIPtr& lp) {
    CComPtr<T>::operator=(lp.p);
    return *this;
  }
  CComQIPtr& operator=(IUnknown* lp) {
    T* old = std::exchange(this->p, nullptr);
    Query(lp);
    if (old) old->Release();
    return *this;
  }

 private:
  void Query(IUnknown* lp) {
    if (lp && FAILED(lp->QueryInterface(__uuidof(T), reinterpret_cast<void**>(&this->p)))) this->p = nullptr;
  }
};

// IUnknown itself needs no query.
template <>
class CComQIPtr<IUnknown> : public CComPtr<IUnknown> {
 public:
  CComQIPtr() = default;
  CComQIPtr(IUnknown* lp) : CComPtr<IUnknown>(lp) {}
};
