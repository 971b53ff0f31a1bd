// The XML store with text in CComBSTR: the low-level driver's store.
//
// Include as "xmlstore/MSXML6StoreBSTR.h" (link `support_xmlstore`).
//
// Results are written into the caller's CComBSTR, which receives a new
// BSTR (its old one is freed); an empty text gives a null BSTR.
#pragma once

#include "platform/atl.h"
#include "xmlstore/MSXML6StoreBase.h"
#include "xmlstore/MSXML6StoreTmpl.h"

class MSXML6StoreBSTR : public MSXML6StoreTmpl<CComBSTR, wchar_t>, public MSXML6StoreBase {
 public:
  MSXML6StoreBSTR();
  ~MSXML6StoreBSTR() override;

  // Both halves name SetInt and GetInt.
  bool SetInt(LONG lValue) override { return MSXML6StoreBase::SetInt(lValue); }
  bool SetInt(const wchar_t* pszXPath, LONG lValue) override {
    return MSXML6StoreTmpl::SetInt(pszXPath, lValue);
  }
  LONG GetInt(LONG lDefault) override { return MSXML6StoreBase::GetInt(lDefault); }
  LONG GetInt(const wchar_t* pszXPath, LONG lDefault) override {
    return MSXML6StoreTmpl::GetInt(pszXPath, lDefault);
  }

  // The buffer is a BSTR of 32 characters.
  void IntToString(wchar_t** ppBuffer, LONG lValue) override;
  void BSTRToString(CComBSTR& strResult, const _bstr_t& bstr) override;
  void StringToBSTR(_bstr_t& bstr, const CComBSTR& str) override;
  void CharsToBSTR(_bstr_t& bstr, const wchar_t* psz) override;
  void FreeBuffer(wchar_t** ppBuffer) override;
  const wchar_t* StringToChars(const CComBSTR& str, bool* pbMustFree) override;
};
