// _bstr_t and _com_error.
#include "platform/comutil.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/atl.h"
#include "platform/codec.h"

// Always an empty _bstr_t.
_bstr_t _com_error::Description() const { return _bstr_t(); }

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

namespace {
BSTR CopyOrThrow(BSTR s) {
  if (!s) return nullptr;
  BSTR copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s));
  if (!copy) _com_issue_error(E_OUTOFMEMORY);
  return copy;
}
}  // namespace

// If the Data block can't be allocated, the string passed in is freed before throwing, so
// ownership is never lost.
_bstr_t::Data* _bstr_t::NewData(BSTR owned) {
  auto* d = new (std::nothrow) Data;
  if (!d) {
    SysFreeString(owned);
    _com_issue_error(E_OUTOFMEMORY);
  }
  d->wide = owned;
  return d;
}

void _bstr_t::Free() noexcept {
  // The last holder frees the string, the cached narrow copy and the block; every caller ends with
  // a null m_data.
  if (m_data && m_data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    SysFreeString(m_data->wide);
    delete[] m_data->narrow;
    delete m_data;
  }
  m_data = nullptr;
}

// Shares the block; a relaxed increment is enough, since the source already holds a reference.
_bstr_t::_bstr_t(const _bstr_t& s) noexcept : m_data(s.m_data) {
  if (m_data) m_data->refs.fetch_add(1, std::memory_order_relaxed);
}

_bstr_t::_bstr_t(const char* s) {
  BSTR wide = fvp::BstrFromUtf8(s);
  // A null text still gets a Data block, holding a null string.
  if (s && !wide) _com_issue_error(E_OUTOFMEMORY);
  m_data = NewData(wide);
}

_bstr_t::_bstr_t(const wchar_t* s) {
  BSTR wide = SysAllocString(s);
  if (s && !wide) _com_issue_error(E_OUTOFMEMORY);
  m_data = NewData(wide);
}

_bstr_t::_bstr_t(BSTR bstr, bool fCopy) { m_data = NewData(fCopy ? CopyOrThrow(bstr) : bstr); }

_bstr_t& _bstr_t::operator=(const _bstr_t& s) noexcept {
  if (m_data != s.m_data) {
    Free();
    m_data = s.m_data;
    if (m_data) m_data->refs.fetch_add(1, std::memory_order_relaxed);
  }
  return *this;
}

_bstr_t& _bstr_t::operator=(_bstr_t&& s) noexcept {
  if (this != &s) {
    Free();
    m_data = std::exchange(s.m_data, nullptr);
  }
  return *this;
}

_bstr_t& _bstr_t::operator=(const char* s) { return *this = _bstr_t(s); }
_bstr_t& _bstr_t::operator=(const wchar_t* s) {
  // `s` may be this object's own text: build the new one first.
  return *this = _bstr_t(s);
}

// Builds the joined string in a new block, so other holders of the old block keep seeing the old
// text.
_bstr_t& _bstr_t::operator+=(const _bstr_t& s) {
  UINT a = length(), b = s.length();
  BSTR joined = SysAllocStringLen(nullptr, a + b);
  if (!joined) _com_issue_error(E_OUTOFMEMORY);
  if (a) std::memcpy(joined, m_data->wide, a * sizeof(OLECHAR));
  if (b) std::memcpy(joined + a, s.m_data->wide, b * sizeof(OLECHAR));
  Data* d = NewData(joined);
  Free();
  m_data = d;
  return *this;
}

_bstr_t _bstr_t::operator+(const _bstr_t& s) const {
  _bstr_t r(*this);
  r += s;
  return r;
}

_bstr_t operator+(const wchar_t* s1, const _bstr_t& s2) {
  _bstr_t r(s1);
  r += s2;
  return r;
}

_bstr_t operator+(const char* s1, const _bstr_t& s2) {
  _bstr_t r(s1);
  r += s2;
  return r;
}

_bstr_t::operator const char*() const { return static_cast<char*>(*this); }

// The UTF-8 copy is made on first use and cached in the shared block, which frees it. The length
// comes from the prefix, so embedded nulls are converted too.
_bstr_t::operator char*() const {
  if (!m_data || !m_data->wide) return nullptr;
  if (!m_data->narrow) {
    std::string utf8 = fvp::Utf8FromWide(std::wstring_view(m_data->wide, SysStringLen(m_data->wide)));
    char* narrow = new (std::nothrow) char[utf8.size() + 1];
    if (!narrow) _com_issue_error(E_OUTOFMEMORY);
    std::memcpy(narrow, utf8.c_str(), utf8.size() + 1);
    m_data->narrow = narrow;
  }
  return m_data->narrow;
}

// Without fCopy, the held pointer is returned and stays owned by this object.
BSTR _bstr_t::copy(bool fCopy) const {
  BSTR held = m_data ? m_data->wide : nullptr;
  return fCopy ? CopyOrThrow(held) : held;
}

void _bstr_t::Assign(BSTR s) { *this = _bstr_t(s, true); }

void _bstr_t::Attach(BSTR s) {
  Data* d = NewData(s);
  Free();
  m_data = d;
}

// When the block is shared, this object switches to its own copy, so changes don't show through
// other holders.
void _bstr_t::Unshare() {
  if (m_data && m_data->refs.load(std::memory_order_acquire) > 1) {
    Data* d = NewData(CopyOrThrow(m_data->wide));
    Free();
    m_data = d;
  }
}

BSTR _bstr_t::Detach() {
  if (!m_data) return nullptr;
  Unshare();
  // The block stays, holding a null string; the caller owns the returned string.
  BSTR s = std::exchange(m_data->wide, nullptr);
  delete[] std::exchange(m_data->narrow, nullptr);
  return s;
}

// Drops the current text and returns the address of a null string in a new, unshared block, for
// use as an out parameter.
BSTR* _bstr_t::GetAddress() {
  Free();
  m_data = NewData(nullptr);
  return &m_data->wide;
}

BSTR& _bstr_t::GetBSTR() {
  if (!m_data) m_data = NewData(nullptr);
  Unshare();
  // A caller may write through the reference: the narrow copy would be stale.
  delete[] std::exchange(m_data->narrow, nullptr);
  return m_data->wide;
}

int _bstr_t::Compare(const _bstr_t& s) const noexcept {
  // The same block, including both being null, compares equal without looking at the text.
  if (m_data == s.m_data) return 0;
  return fvp::CompareBstr(m_data ? m_data->wide : nullptr, s.m_data ? s.m_data->wide : nullptr);
}
