// The compiler's COM support classes: `_bstr_t` (a shared, reference-counted
// BSTR with a lazily made narrow copy) and `_com_error` (the exception that
// generated interface wrappers and `_bstr_t` throw).
//
// Contract:
// - `_bstr_t` copies share one text; a copy is cheap and the text is freed
//   with the last holder. Running out of memory throws
//   _com_error(E_OUTOFMEMORY). A `_bstr_t` made from null holds a null BSTR;
//   null and empty compare equal. Comparison is ordinal. Narrow text (in and
//   out) is UTF-8.
// - `_com_error` keeps the HRESULT; Description() is the error object's
//   description, empty here since no error objects are kept.
#pragma once

#include <atomic>

#include "platform/bstr.h"
#include "platform/errors.h"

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
