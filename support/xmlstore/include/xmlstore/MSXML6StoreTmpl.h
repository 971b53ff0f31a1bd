// The value half of the store: XmlStoreTmpl's operations over a string
// type, and the string adapters each concrete store implements.
//
// Include as "xmlstore/MSXML6StoreTmpl.h" (link `support_xmlstore`).
//
// Built for <std::wstring, wchar_t> and <CComBSTR, wchar_t> only (explicit
// instantiations in the library).
#pragma once

#include <string>

#include "platform/atl.h"
#include "platform/comutil.h"
#include "xmlstore/MSXML6Root.h"
#include "xmlstore/XmlStoreTmpl.h"

template <class String, class Char>
class MSXML6StoreTmpl : public XmlStoreTmpl<String, Char>, public virtual MSXML6Root {
 public:
  MSXML6StoreTmpl();
  ~MSXML6StoreTmpl() override;

  bool ParseXML(const Char* pszXML) override;
  bool GetXML(String& strXML) override;
  bool GetContextXML(String& strXML) override;
  bool SetContext(const Char* pszXPath) override;
  bool GetNodeName(String& strName) override;
  bool CreateNode(const Char* pszName, const Char* pszNamespaceURI) override;
  bool CreateNode(const Char* pszName) override;
  bool SetAttribute(const Char* pszName, const Char* pszValue) override;
  bool GetAttribute(const Char* pszName, String& strValue) override;
  bool SetAttributeInt(const Char* pszName, LONG lValue) override;
  ULONG GetAttributeLength(const Char* pszName) override;
  LONG GetAttributeInt(const Char* pszName, LONG lDefault) override;
  bool RemoveAttribute(const Char* pszName) override;
  bool SetString(const Char* pszValue) override;
  bool SetString(const Char* pszXPath, const Char* pszValue) override;
  bool SetInt(const Char* pszXPath, LONG lValue) override;
  bool GetString(String& strValue) override;
  bool GetString(const Char* pszXPath, String& strValue) override;
  ULONG GetStringLength(const Char* pszXPath) override;
  LONG GetInt(const Char* pszXPath, LONG lDefault) override;
  bool SaveXMLFile(const Char* pszPath) override;
  bool LoadXMLFile(const Char* pszPath) override;
  bool AddSchema(const Char* pszNamespaceURI, const Char* pszSchema) override;
  bool RemoveSchemas() override;
  bool Validate() override;

  using XmlStoreRoot::GetInt;
  using XmlStoreRoot::SetInt;

  // String adapters.
  // "%d" of the value into *ppBuffer, which is allocated (32 characters)
  // when null and reused otherwise.
  virtual void IntToString(Char** ppBuffer, LONG lValue) = 0;
  // The holder's text into the result (an empty holder gives empty text).
  virtual void BSTRToString(String& strResult, const _bstr_t& bstr) = 0;
  virtual void StringToBSTR(_bstr_t& bstr, const String& str) = 0;
  // A null text gives an empty holder.
  virtual void CharsToBSTR(_bstr_t& bstr, const Char* psz) = 0;
  // Frees a buffer of IntToString; the pointer becomes null.
  virtual void FreeBuffer(Char** ppBuffer) = 0;
  // The string's own characters; *pbMustFree is set to false.
  virtual const Char* StringToChars(const String& str, bool* pbMustFree) = 0;

 private:
  // The result string from wide text (through BSTRToString).
  void Deliver(String& strResult, const std::wstring& text);
  bool LoadDocument(bool fromFile, const Char* psz);
  // Runs `write` with the value's decimal text from IntToString.
  template <class Write>
  bool WithDecimal(LONG lValue, Write write);
};

extern template class MSXML6StoreTmpl<std::wstring, wchar_t>;
extern template class MSXML6StoreTmpl<CComBSTR, wchar_t>;
