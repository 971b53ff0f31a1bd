// Lookups of items of the supported-settings document.
#include "core/SupportedItems.h"

#include "log/LogClient.h"
#include "log/Utils.h"
#include "settings/CQRNScannerSettingsBase.h"

namespace lld {

// GetSupported gives a new document on each call. It is freed here once parsed, and the store
// keeps the parsed copy with `xpath` as its context. The order of the steps picks the answer: no
// document first, then no parse, then a null or unmatched path.
ItemLookup SelectSupportedItem(CQRNScannerSettingsBase& settings, MSXML6StoreBSTR& store, LPCWSTR xpath) {
  BSTR document = settings.GetSupported();
  if (!document) return ItemLookup::noDocument;
  const bool parsed = store.ParseXML(document);
  ::SysFreeString(document);
  if (!parsed) return ItemLookup::notParsed;
  if (!xpath || !store.SetContext(xpath)) return ItemLookup::noMatch;
  return ItemLookup::found;
}

LLDError SelectItemFor(const wchar_t* operation, CLogClient& log, CQRNScannerSettingsBase& settings,
                       MSXML6StoreBSTR& store, LPCWSTR xpath) {
  const ItemLookup lookup = SelectSupportedItem(settings, store, xpath);
  if (lookup == ItemLookup::found) return errOK;
  if (log.LogOn(LOG_ERROR)) {
    std::wstring line = operation;
    if (lookup == ItemLookup::noDocument) line += L" failed because GetSupported failed";
    if (lookup == ItemLookup::notParsed) line += L" failed because ParseXML failed";
    if (lookup == ItemLookup::noMatch) line += StringPrintfC(L" failed because SetContext failed - %s", Shown(xpath));
    log._LogFmtError(L"%s", line.c_str());
  }
  // An unmatched path is reported as the caller's error, and a missing or unparsable document as
  // the driver's. For operation "PollButton" and path "/Scanner/X" the logged line is "PollButton
  // failed because SetContext failed - /Scanner/X".
  return lookup == ItemLookup::noMatch ? errInvalidXmlValue : errDriverCrashed;
}

bool Attribute(MSXML6StoreBSTR& store, const wchar_t* name, std::wstring* value) {
  CComBSTR text;
  // On false, `value` is left untouched; a null BSTR reads as an empty string.
  if (!store.GetAttribute(name, text)) return false;
  *value = text.m_str ? std::wstring(text.m_str, ::SysStringLen(text.m_str)) : std::wstring();
  return true;
}

}  // namespace lld
