// What the operations on items of the supported-settings document share:
// buttons, sensors, indicators and controls are named by an XPath into it.
//
// Include as "core/SupportedItems.h" (link `lld_core`).
#pragma once

#include <string>

#include "api/LLDTypes.h"
#include "platform/types.h"
#include "xmlstore/MSXML6StoreBSTR.h"

class CLogClient;
class CQRNScannerSettingsBase;

namespace lld {

// Loads the supported-settings document into `store` and selects `xpath`
// (a null path selects nothing).
enum class ItemLookup { found, noDocument, notParsed, noMatch };
ItemLookup SelectSupportedItem(CQRNScannerSettingsBase& settings, MSXML6StoreBSTR& store, LPCWSTR xpath);

// SelectSupportedItem as the item operations answer it: errOK, or
// errDriverCrashed without a parsed document and errInvalidXmlValue when
// the path selects nothing, with the line "<operation> failed because ...".
LLDError SelectItemFor(const wchar_t* operation, CLogClient& log, CQRNScannerSettingsBase& settings,
                       MSXML6StoreBSTR& store, LPCWSTR xpath);

// An attribute's text; false when the context element lacks it.
bool Attribute(MSXML6StoreBSTR& store, const wchar_t* name, std::wstring* value);

// Text for a format argument that may be null.
inline const wchar_t* Shown(LPCWSTR text) { return text ? text : L""; }

}  // namespace lld
