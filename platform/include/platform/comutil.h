// The compiler's COM support classes: `_bstr_t` (a shared, reference-counted
// BSTR with a lazily made narrow copy), `_com_error` (the exception that
// generated interface wrappers and `_bstr_t` throw) and `_com_ptr_t` (the
// interface holder behind `IFooPtr`, declared by _COM_SMARTPTR_TYPEDEF).
//
// Contract:
// - `_bstr_t` copies share one text; a copy is cheap and the text is freed
//   with the last holder. Running out of memory throws
//   _com_error(E_OUTOFMEMORY). A `_bstr_t` made from null holds a null BSTR;
//   null and empty compare equal. Comparison is ordinal. Narrow text (in and
//   out) is UTF-8.
// - `_com_error` keeps the HRESULT; Description() is the error object's
//   description, empty here since no error objects are kept.
// - `_com_ptr_t<I>` holds one reference. Made or assigned from another
//   interface it queries for I and stays null when that fails (no throw);
//   `->` and Release() on a null holder throw _com_error(E_POINTER).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "platform/bstr.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/unknown.h"

class _bstr_t;

class _com_error {
 public:
  explicit _com_error(HRESULT hr) noexcept : m_hr(hr) {}
  HRESULT Error() const noexcept { return m_hr; }
  _bstr_t Description() const;

 private:
  HRESULT m_hr;
};

[[noreturn]] void _com_issue_error(HRESULT hr);

class _bstr_t {
 public:
  _bstr_t() noexcept = default;
  _bstr_t(const _bstr_t& s) noexcept;
  _bstr_t(_bstr_t&& s) noexcept : m_data(s.m_data) { s.m_data = nullptr; }
  _bstr_t(const char* s);
  _bstr_t(const wchar_t* s);
  // fCopy false: takes ownership of `bstr`; true: copies it.
  _bstr_t(BSTR bstr, bool fCopy);
  ~_bstr_t() noexcept { Free(); }

  _bstr_t& operator=(const _bstr_t& s) noexcept;
  _bstr_t& operator=(_bstr_t&& s) noexcept;
  _bstr_t& operator=(const char* s);
  _bstr_t& operator=(const wchar_t* s);

  _bstr_t& operator+=(const _bstr_t& s);
  _bstr_t operator+(const _bstr_t& s) const;
  friend _bstr_t operator+(const wchar_t* s1, const _bstr_t& s2);
  friend _bstr_t operator+(const char* s1, const _bstr_t& s2);

  operator const wchar_t*() const noexcept { return m_data ? m_data->wide : nullptr; }
  operator wchar_t*() const noexcept { return m_data ? m_data->wide : nullptr; }
  operator const char*() const;
  operator char*() const;

  bool operator!() const noexcept { return (m_data ? m_data->wide : nullptr) == nullptr; }
  bool operator==(const _bstr_t& s) const noexcept { return Compare(s) == 0; }
  bool operator<(const _bstr_t& s) const noexcept { return Compare(s) < 0; }

  unsigned int length() const noexcept { return m_data ? ::SysStringLen(m_data->wide) : 0; }
  // A new BSTR (fCopy) or the held one (which stays owned by this).
  BSTR copy(bool fCopy = true) const;
  void Assign(BSTR s);
  // Takes ownership of `s`; the text is no longer shared with former copies.
  void Attach(BSTR s);
  // Hands out the BSTR; this becomes null. Other holders of a shared text
  // keep their own copy.
  BSTR Detach();
  // Frees the text and returns the address of a null BSTR for an
  // out-parameter.
  BSTR* GetAddress();
  BSTR& GetBSTR();

 private:
  struct Data {
    BSTR wide = nullptr;
    mutable char* narrow = nullptr;
    std::atomic<unsigned long> refs{1};
  };
  explicit _bstr_t(Data* d) noexcept : m_data(d) {}
  static Data* NewData(BSTR owned);
  void Free() noexcept;
  // Makes this the only holder of its text (for writers).
  void Unshare();
  int Compare(const _bstr_t& s) const noexcept;

  Data* m_data = nullptr;
};

template <class I>
class _com_ptr_t {
 public:
  _com_ptr_t() noexcept = default;
  _com_ptr_t(std::nullptr_t) noexcept {}
  _com_ptr_t(I* p) noexcept : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  // fAddRef false: takes over the caller's reference.
  _com_ptr_t(I* p, bool fAddRef) noexcept : m_p(p) {
    if (m_p && fAddRef) m_p->AddRef();
  }
  _com_ptr_t(const _com_ptr_t& other) noexcept : _com_ptr_t(other.m_p) {}
  _com_ptr_t(_com_ptr_t&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  // Queries another interface for I.
  template <class Other>
  explicit _com_ptr_t(Other* other) noexcept {
    Query(other);
  }
  template <class Other>
  _com_ptr_t(const _com_ptr_t<Other>& other) noexcept {
    Query(other.GetInterfacePtr());
  }
  ~_com_ptr_t() {
    if (m_p) m_p->Release();
  }

  _com_ptr_t& operator=(I* p) noexcept {
    if (p) p->AddRef();
    Reset(p);
    return *this;
  }
  _com_ptr_t& operator=(const _com_ptr_t& other) noexcept { return *this = other.m_p; }
  _com_ptr_t& operator=(_com_ptr_t&& other) noexcept {
    if (this != std::addressof(other)) Reset(std::exchange(other.m_p, nullptr));
    return *this;
  }
  _com_ptr_t& operator=(std::nullptr_t) noexcept {
    Reset(nullptr);
    return *this;
  }
  template <class Other>
  _com_ptr_t& operator=(Other* other) noexcept {
    _com_ptr_t queried(other);
    return *this = std::move(queried);
  }

  I* operator->() const {
    if (!m_p) _com_issue_error(E_POINTER);
    return m_p;
  }
  I& operator*() const {
    if (!m_p) _com_issue_error(E_POINTER);
    return *m_p;
  }
  operator I*() const noexcept { return m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }
  // Releases what is held and hands out the address for an out-parameter.
  I** operator&() noexcept {
    Reset(nullptr);
    return &m_p;
  }
  I* GetInterfacePtr() const noexcept { return m_p; }

  void Attach(I* p) noexcept { Reset(p); }
  I* Detach() noexcept { return std::exchange(m_p, nullptr); }
  void Release() {
    if (!m_p) _com_issue_error(E_POINTER);
    std::exchange(m_p, nullptr)->Release();
  }
  HRESULT QueryInterface(REFIID iid, void** pp) const {
    if (!m_p) return E_POINTER;
    return m_p->QueryInterface(iid, pp);
  }

 private:
  void Reset(I* p) noexcept {
    if (I* old = std::exchange(m_p, p)) old->Release();
  }
  template <class Other>
  void Query(Other* other) noexcept {
    if (!other || FAILED(other->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&m_p)))) m_p = nullptr;
  }

  I* m_p = nullptr;
};

// Declares InterfacePtr as the holder of Interface (the identifier comes from
// the interface's FV_DECLARE_UUID).
#define _COM_SMARTPTR_TYPEDEF(Interface, iid) using Interface##Ptr = _com_ptr_t<Interface>
