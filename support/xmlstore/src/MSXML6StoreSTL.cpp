/*
 * Implements the string adapters with std::wstring results. Integer buffers come from new[] and go
 * back through delete[] in FreeBuffer.
 */
#include "xmlstore/MSXML6StoreSTL.h"

#include "log/Utils.h"

MSXML6StoreSTL::MSXML6StoreSTL() { SetLogFeature(L"MSXML6StoreSTL"); }

MSXML6StoreSTL::~MSXML6StoreSTL() = default;

void MSXML6StoreSTL::IntToString(wchar_t** ppBuffer, LONG lValue) {
  if (!*ppBuffer) *ppBuffer = new wchar_t[32];
  BufferPrintfC(*ppBuffer, 32, L"%d", lValue);
}

void MSXML6StoreSTL::BSTRToString(std::wstring& strResult, const _bstr_t& bstr) {
  const wchar_t* text = bstr;
  // An empty holder converts to a null pointer, hence the fallback to an empty literal. The length
  // comes from the holder, not from a search for the terminator.
  strResult.assign(text ? text : L"", bstr.length());
}

void MSXML6StoreSTL::StringToBSTR(_bstr_t& bstr, const std::wstring& str) { bstr = str.c_str(); }

void MSXML6StoreSTL::CharsToBSTR(_bstr_t& bstr, const wchar_t* psz) {
  if (psz) {
    bstr = psz;
  } else {
    bstr = _bstr_t();
  }
}

void MSXML6StoreSTL::FreeBuffer(wchar_t** ppBuffer) {
  // This matches the new[] in IntToString, so buffers from the BSTR store must not come here.
  delete[] *ppBuffer;
  *ppBuffer = nullptr;
}

const wchar_t* MSXML6StoreSTL::StringToChars(const std::wstring& str, bool* pbMustFree) {
  *pbMustFree = false;
  return str.c_str();
}
