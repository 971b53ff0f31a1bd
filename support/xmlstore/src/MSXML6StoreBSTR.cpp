/*
 * Implements the string adapters with CComBSTR results. The integer buffers are BSTRs, so
 * IntToString and FreeBuffer must be used as a pair.
 */
#include "xmlstore/MSXML6StoreBSTR.h"

#include "log/Utils.h"

MSXML6StoreBSTR::MSXML6StoreBSTR() { SetLogFeature(L"MSXML6StoreBSTR"); }

MSXML6StoreBSTR::~MSXML6StoreBSTR() = default;

void MSXML6StoreBSTR::IntToString(wchar_t** ppBuffer, LONG lValue) {
  if (!*ppBuffer) {
    *ppBuffer = ::SysAllocStringLen(nullptr, 32);
    if (!*ppBuffer) _com_issue_error(E_OUTOFMEMORY);
  }
  BufferPrintfC(*ppBuffer, 32, L"%d", lValue);
}

void MSXML6StoreBSTR::BSTRToString(CComBSTR& strResult, const _bstr_t& bstr) {
  // copy() makes a new BSTR, and Attach hands its ownership to the result.
  strResult.Attach(bstr.copy());
}

void MSXML6StoreBSTR::StringToBSTR(_bstr_t& bstr, const CComBSTR& str) {
  // The true argument makes the holder take its own copy of the text rather than share the
  // CComBSTR's buffer.
  bstr = _bstr_t(str.m_str, true);
}

void MSXML6StoreBSTR::CharsToBSTR(_bstr_t& bstr, const wchar_t* psz) {
  if (psz) {
    bstr = psz;
  } else {
    bstr = _bstr_t();
  }
}

void MSXML6StoreBSTR::FreeBuffer(wchar_t** ppBuffer) {
  ::SysFreeString(*ppBuffer);
  *ppBuffer = nullptr;
}

const wchar_t* MSXML6StoreBSTR::StringToChars(const CComBSTR& str, bool* pbMustFree) {
  *pbMustFree = false;
  return str.m_str;
}
