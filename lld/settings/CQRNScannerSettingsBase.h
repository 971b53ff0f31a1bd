// The engine-independent half of the driver's settings model: the
// supported-settings document (every setting with its allowed values and
// current choice) and the current-settings document derived from it, both
// rebuilt from the embedded template, plus the parsers and tree helpers the
// merge and the engine half use.
//
// Include as "settings/CQRNScannerSettingsBase.h" (link `lld_settings`).
//
// Contract:
// - One object per driver object; the driver serialises calls on it. It
//   has no lock; process-wide values live in DeviceStoredValues.h.
// - Reset loads the template (resource "XML" 110 of the module that holds
//   this code, unless SetTemplateResource names another), lets the engine
//   fill in device data (ApplyNvData) and derives the current document
//   (UpdateCurrent). A failed Reset keeps the previous current text.
// - UpdateCurrent commits nothing unless ConvertXmlToSettings accepts the
//   new current document: on failure the current text stays that of the
//   last successful conversion.
// - CommitSupported is the merge's write-back: it replaces the supported
//   document and rebuilds the current one, or, when either step fails,
//   leaves both documents exactly as they were.
// - Texts from outside (matrix and gamma tokens, numbers) are read by
//   strict tokenisers that never look past the text's terminator.
// - Documents are handed out as BSTRs: GetSupported and BuildNodePath give
//   new ones the caller frees; GetCurrent gives the member itself.
#pragma once

#include <memory>
#include <string>

#include "log/LogClient.h"
#include "platform/bstr.h"
#include "platform/types.h"
#include "settings/SettingsRecords.h"

class MSXML6StoreBSTR;
struct XmlStoreContext;

constexpr UINT IDR_XML_SUPPORTED_SETTINGS = 110;

// Saves a store's cursor for a scope; leaving the scope, on any path, puts
// the cursor back and frees the record.
class CStoreCursorGuard {
 public:
  explicit CStoreCursorGuard(MSXML6StoreBSTR& store);
  ~CStoreCursorGuard();
  CStoreCursorGuard(const CStoreCursorGuard&) = delete;
  CStoreCursorGuard& operator=(const CStoreCursorGuard&) = delete;

  // Puts the saved cursor back now; the record stays for the scope's end.
  void Restore();

 private:
  MSXML6StoreBSTR& m_store;
  XmlStoreContext* m_pContext;  // null when the store had no cursor
};

class CQRNScannerSettingsBase : public CLogClient {
 public:
  CQRNScannerSettingsBase();
  ~CQRNScannerSettingsBase() override;
  CQRNScannerSettingsBase(const CQRNScannerSettingsBase&) = delete;
  CQRNScannerSettingsBase& operator=(const CQRNScannerSettingsBase&) = delete;

  // ---- Operations of the engine half ----------------------------------
  // Whether the model may be read and converted.
  virtual bool IsSettingsReady() = 0;
  // Turns a current-settings document into device parameters; false leaves
  // every parameter as it was.
  virtual bool ConvertXmlToSettings(BSTR strCurrentSettings) = 0;
  // Record the process-wide sleep and power-off times (minutes).
  virtual void SetSleepTimeout(DWORD dwMinutes) = 0;
  virtual void SetOffTimeout(DWORD dwMinutes) = 0;
  // Writes the device-stored values into the supported document.
  virtual bool ApplyNvData() = 0;
  virtual bool IsGamma16Bit() { return false; }

  // ---- Documents ---------------------------------------------------------
  // Rebuilds both documents from the template.
  bool Reset();
  // The supported document's root element as a new BSTR, or null when the
  // model is not ready.
  BSTR GetSupported();
  // The current-settings text (the member; null before the first success).
  BSTR GetCurrent() const { return m_bstrCurrent; }
  // Derives the current document from the supported one and converts it.
  bool UpdateCurrent();
  // Makes `strSupported` the supported document and rebuilds the current one
  // from it; when the text does not parse or the rebuild fails, both
  // documents stay as they were.
  enum class CommitResult { ok, parseFailed, updateFailed };
  CommitResult CommitSupported(const wchar_t* strSupported);
  // Merges a settings request (an LLDError value); defined with the merge.
  DWORD SetCurrent(BSTR strSettings);

  // Where Reset finds its template (for other deliverables and tests).
  void SetTemplateResource(HMODULE hModule, UINT uResourceId);

  // The supported document, for the engine half and the driver's lookups.
  MSXML6StoreBSTR& SupportedStore() { return *m_pSupported; }

  // ---- Parsers of document texts --------------------------------------
  // Nine tokens "0x" + up to three hexadecimal digits, six characters apart
  // after line breaks became blanks and runs of blanks one blank.
  bool ParseMatrix(const wchar_t* strMatrix, WORD* pMatrix);
  // 256 tokens "0x" + two hexadecimal digits, five characters apart (same
  // blank rules) into a 512-byte area: 8-bit entries in the first half
  // (second half zero), or big-endian 16-bit ones when IsGamma16Bit.
  // The output is written only on success.
  bool ParseGamma(const wchar_t* strGamma, BYTE* pbyData);
  // A decimal number in the "C" locale: leading blanks skipped, reading stops
  // at the first character that does not continue the number; 0 when none.
  static double ParseDoubleC(const wchar_t* str);

  // Red, green and blue tables of one side for an image composition.
  void GetGammaTable(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue, WORD* pwSize, BOOL bFront,
                     BYTE byImgComposition);

  // ---- Tree helpers -------------------------------------------------------
  // Keeps, below the store's current node, only the current choices (see
  // the .cpp for the rules); `pbRemovedAll` (may be null) tells whether the
  // node lost every child.
  bool RemoveNonCurrentItems(MSXML6StoreBSTR& store, bool* pbRemovedAll);
  // "/Scanner/DocumentSources/List/Item[@ID="ADF"]/..." for the store's
  // current node, as a new BSTR. The cursor is left where it was.
  BSTR BuildNodePath(MSXML6StoreBSTR& store);
  // Deletes every element that carries ModuleID.
  bool RemoveModuleNodes(MSXML6StoreBSTR& store);
  // The ID of the active document source item.
  std::wstring GetActiveSourceId() const;

  // ---- Model identity and conversion results ------------------------------
  std::wstring m_strProductName;  // set by the driver object
  std::wstring m_strVendorName;
  std::wstring m_strModelName;
  DWORD m_dwUsbProductId = 0;
  DWORD m_dwUsbVendorId = 0;
  LONG m_lOverscan = 500;            // 1/1000 inch added per side with overscan
  GammaBlock m_GammaBlocks[4] = {};  // first source front, back; second front, back
  std::wstring m_strFirstSourceId;   // IDs of the selected DocumentSource items
  std::wstring m_strSecondSourceId;
  std::wstring m_strDriverVersion = L"X, X, X, X";
  std::wstring m_strTwainDsVersion = L"X, X, X, X";
  bool m_bTwoSources = false;          // two document sources are selected
  bool m_bSecondSourceActive = false;  // the second one is scanned

 private:
  bool LoadTemplate(BSTR* pbstrTemplate);
  bool ReadTokens(const wchar_t* text, size_t count, size_t pitch, size_t maxDigits, WORD* values,
                  const wchar_t* operation);

  std::unique_ptr<MSXML6StoreBSTR> m_pSupported;  // the supported-settings document
  BSTR m_bstrCurrent = nullptr;                   // owned; the current-settings text
  HMODULE m_hTemplateModule;                      // where the template resource lives
  UINT m_uTemplateId = IDR_XML_SUPPORTED_SETTINGS;
};
