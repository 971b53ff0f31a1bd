// The XML store with text in std::wstring: the store of the HAL service,
// the in-process HAL and the configuration plug-in.
//
// Include as "xmlstore/MSXML6StoreSTL.h" (link `support_xmlstore`).
#pragma once

#include <string>

#include "xmlstore/MSXML6StoreBase.h"
#include "xmlstore/MSXML6StoreTmpl.h"

class MSXML6StoreSTL : public MSXML6StoreTmpl<std::wstring, wchar_t>, public MSXML6StoreBase {
 public:
  MSXML6StoreSTL();
  ~MSXML6StoreSTL() override;

  // Both halves name SetInt and GetInt.
  bool SetInt(LONG lValue) override { return MSXML6StoreBase::SetInt(lValue); }
  bool SetInt(const wchar_t* pszXPath, LONG lValue) override {
    return MSXML6StoreTmpl::SetInt(pszXPath, lValue);
  }
  LONG GetInt(LONG lDefault) override { return MSXML6StoreBase::GetInt(lDefault); }
  LONG GetInt(const wchar_t* pszXPath, LONG lDefault) override {
    return MSXML6StoreTmpl::GetInt(pszXPath, lDefault);
  }

  void IntToString(wchar_t** ppBuffer, LONG lValue) override;
  void BSTRToString(std::wstring& strResult, const _bstr_t& bstr) override;
  void StringToBSTR(_bstr_t& bstr, const std::wstring& str) override;
  void CharsToBSTR(_bstr_t& bstr, const wchar_t* psz) override;
  void FreeBuffer(wchar_t** ppBuffer) override;
  const wchar_t* StringToChars(const std::wstring& str, bool* pbMustFree) override;
};
