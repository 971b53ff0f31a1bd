// Conversion of the current-settings document into the device records.
//
// This first form only checks what every later step relies on (a document
// that parses, with a selected DocumentSource item that has an ID) and
// records that item's ID; the window records, gamma tables, imprinter and
// patch-code parameters keep their values.
#include "platform/atl.h"
#include "settings/CScannerSettings_Fvx.h"
#include "xmlstore/MSXML6StoreBSTR.h"

bool CScannerSettings_Fvx::ConvertXmlToSettings(BSTR strCurrentSettings) {
  m_bSecondSourceActive = false;
  MSXML6StoreBSTR current;
  if (!current.Initialize()) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"ConvertXmlToSettings failed because MSXML6StoreBSTR.Initialize() failed");
    return false;
  }
  if (!current.ParseXML(strCurrentSettings)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ConvertXmlToSettings failed to parse strCurrentSettings");
    return false;
  }
  if (!current.SetContext(L"//Item[@Name=\"DocumentSource\"][@IsSet=\"true\"]")) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ConvertXmlToSettings cannot find current DocumentSource");
    return false;
  }
  CComBSTR bstrId;
  if (!current.GetAttribute(L"ID", bstrId)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ConvertXmlToSettings cannot find DocumentSource ID");
    return false;
  }
  m_strFirstSourceId.assign(bstrId.m_str ? bstrId.m_str : L"", bstrId.Length());
  return true;
}
