// The settings model's base: the supported-settings template, the current
// document and the helpers the merge and the conversion walk trees with.
//
// Divisions: cursor guard; construction; documents; parsers; tree helpers.
#include "settings/CQRNScannerSettingsBase.h"

#include <cstring>
#include <utility>

#include "log/FuncTrace.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/loader.h"
#include "platform/resource.h"
#include "settings/SettingsText.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace {

constexpr wchar_t kRootElement[] = L"/*";

// An address inside this module: the template is looked up in the
// deliverable this code was linked into.
const int kModuleAnchor = 0;

bool IsTrue(MSXML6StoreBSTR& store, const wchar_t* attribute, const wchar_t* expected) {
  CComBSTR value;
  return store.GetAttribute(attribute, value) && value == expected;
}

// The number of text characters of a BSTR, 0 for null.
std::wstring_view View(BSTR text) {
  return text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view();
}

}  // namespace

// ---- Cursor guard ----------------------------------------------------------

CStoreCursorGuard::CStoreCursorGuard(MSXML6StoreBSTR& store)
    : m_store(store), m_pContext(store.SaveContext()) {}

CStoreCursorGuard::~CStoreCursorGuard() {
  m_store.RestoreContext(m_pContext);
  m_store.FreeContext(m_pContext);
}

void CStoreCursorGuard::Restore() { m_store.RestoreContext(m_pContext); }

// ---- Construction ------------------------------------------------------------

CQRNScannerSettingsBase::CQRNScannerSettingsBase()
    : CLogClient(L"QRN ScannerSettingsBase"),
      m_pSupported(std::make_unique<MSXML6StoreBSTR>()),
      m_hTemplateModule(fvp::ThisModule(&kModuleAnchor)) {
  m_pSupported->Initialize();
}

CQRNScannerSettingsBase::~CQRNScannerSettingsBase() {
  m_pSupported->Clear();
  SysFreeString(m_bstrCurrent);
}

void CQRNScannerSettingsBase::SetTemplateResource(HMODULE hModule, UINT uResourceId) {
  m_hTemplateModule = hModule;
  m_uTemplateId = uResourceId;
}

// ---- Documents ---------------------------------------------------------------

bool CQRNScannerSettingsBase::LoadTemplate(BSTR* pbstrTemplate) {
  HRSRC hInfo = FindResourceW(m_hTemplateModule, MAKEINTRESOURCEW(m_uTemplateId), L"XML");
  if (hInfo == nullptr) return false;
  HGLOBAL hData = LoadResource(m_hTemplateModule, hInfo);
  const BYTE* pbyData = static_cast<const BYTE*>(LockResource(hData));
  DWORD dwSize = SizeofResource(m_hTemplateModule, hInfo);
  // UTF-16LE text after its byte-order mark.
  if (pbyData == nullptr || dwSize < 2 || pbyData[0] != 0xFF || pbyData[1] != 0xFE) return false;
  std::wstring text = fvp::WideFromUtf16Le(pbyData + 2, dwSize - 2, true);
  *pbstrTemplate = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *pbstrTemplate != nullptr;
}

bool CQRNScannerSettingsBase::Reset() {
  bool bResult = false;
  CFuncTraceHolder trace(BeginFuncTrace(this, L"CQRNScannerSettingsBase::Reset"));
  if (trace) trace->SetResultBool(&bResult);

  CComBSTR bstrTemplate;
  if (!LoadTemplate(&bstrTemplate)) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(
          L"Reset failed because CQRNBaseLLD::GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS) failed");
    return bResult;
  }

  // The new document is built beside the old one and only replaces it when
  // the device data and the current document were derived from it, so a
  // failed Reset leaves both documents as they were.
  auto pCandidate = std::make_unique<MSXML6StoreBSTR>();
  bool bParsed = pCandidate->Initialize() && pCandidate->ParseXML(bstrTemplate) &&
                 pCandidate->SetContext(L"//Item[@Name=\"DocumentSource\"]");
  if (bParsed) {
    CComBSTR bstrType;
    bParsed = pCandidate->GetAttribute(L"Type", bstrType);
    if (bParsed && pCandidate->SeekNext()) bParsed = pCandidate->GetAttribute(L"Type", bstrType);
  }
  if (!bParsed) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"Reset failed because cannot parse IDR_XML_SUPPORTED_SETTINGS - %s", bstrTemplate.m_str);
    return bResult;
  }
  pCandidate->SetContext(kRootElement);

  std::swap(m_pSupported, pCandidate);
  if (!ApplyNvData()) {
    std::swap(m_pSupported, pCandidate);
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Reset failed because ApplyNvData() failed");
    return bResult;
  }
  if (!UpdateCurrent()) {
    std::swap(m_pSupported, pCandidate);
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Reset failed because UpdateCurrent() failed");
    return bResult;
  }
  bResult = true;
  return bResult;
}

BSTR CQRNScannerSettingsBase::GetSupported() {
  if (!IsSettingsReady()) return nullptr;
  CComBSTR bstrXml;
  if (!m_pSupported->GetXML(bstrXml)) return nullptr;
  return bstrXml.Detach();
}

bool CQRNScannerSettingsBase::UpdateCurrent() {
  bool bResult = false;
  CFuncTraceHolder trace(BeginFuncTrace(this, L"CQRNScannerSettingsBase::UpdateCurrent"));
  if (trace) trace->SetResultBool(&bResult);

  if (!IsSettingsReady()) return bResult;

  CComBSTR bstrSupported;
  if (!m_pSupported->SetContext(kRootElement) || !m_pSupported->GetContextXML(bstrSupported)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"UpdateCurrent failed because the supported settings have no root");
    return bResult;
  }

  MSXML6StoreBSTR current;
  if (!current.ParseXML(bstrSupported) || !current.SetContext(kRootElement)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"UpdateCurrent failed because the supported settings do not parse");
    return bResult;
  }
  if (!RemoveNonCurrentItems(current, nullptr)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"UpdateCurrent failed because RemoveNonCurrentItems failed");
    return bResult;
  }
  while (current.SetContext(L"//Limits")) {
    if (!current.DeleteNode()) break;
  }

  CComBSTR bstrCurrent;
  if (!current.GetXML(bstrCurrent) || !ConvertXmlToSettings(bstrCurrent)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"UpdateCurrent failed because ConvertXmlToSettings failed");
    return bResult;
  }

  SysFreeString(m_bstrCurrent);
  m_bstrCurrent = bstrCurrent.Detach();
  bResult = true;
  return bResult;
}

CQRNScannerSettingsBase::CommitResult CQRNScannerSettingsBase::CommitSupported(const wchar_t* strSupported) {
  auto pCandidate = std::make_unique<MSXML6StoreBSTR>();
  if (!pCandidate->ParseXML(strSupported) || !pCandidate->SetContext(kRootElement))
    return CommitResult::parseFailed;
  // The conversion reads the object's own supported document, so the
  // candidate takes its place for the rebuild and leaves again on failure.
  std::swap(m_pSupported, pCandidate);
  if (!UpdateCurrent()) {
    std::swap(m_pSupported, pCandidate);
    return CommitResult::updateFailed;
  }
  return CommitResult::ok;
}

// ---- Parsers -----------------------------------------------------------------

bool CQRNScannerSettingsBase::ParseMatrix(const wchar_t* strMatrix, WORD* pMatrix) {
  bool bResult = false;
  CFuncTraceHolder trace(BeginFuncTrace(this, L"CQRNScannerSettingsBase::ParseMatrix"));
  if (trace) {
    if (DataLogOn(LOG_INFO))
      trace->SetResultBool(&bResult, L"pMatrix = 0x%X",
                           static_cast<DWORD>(reinterpret_cast<UINT_PTR>(pMatrix)));
    else
      trace->SetResultBool(&bResult);
  }

  if (pMatrix == nullptr) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ParseMatrix failed because of invalid pMatrix");
    return bResult;
  }
  WORD values[9];
  if (!ReadTokens(strMatrix, 9, 6, 3, values, L"ParseMatrix")) return bResult;
  std::memcpy(pMatrix, values, sizeof values);
  if (trace && DataLogOn(LOG_INFO))
    trace->LogParams(L"*pMatrix = %d %d %d %d %d %d %d %d %d", values[0], values[1], values[2], values[3],
                     values[4], values[5], values[6], values[7], values[8]);
  bResult = true;
  return bResult;
}

bool CQRNScannerSettingsBase::ParseGamma(const wchar_t* strGamma, BYTE* pbyData) {
  if (pbyData == nullptr) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ParseGamma failed because of invalid pbyData");
    return false;
  }
  constexpr size_t kTokens = 256;
  WORD values[kTokens];
  if (!ReadTokens(strGamma, kTokens, 5, 2, values, L"ParseGamma")) return false;
  BYTE table[GammaBlock::kSlotSize] = {};
  bool b16Bit = IsGamma16Bit();
  for (size_t i = 0; i < kTokens; ++i) {
    if (b16Bit)
      table[2 * i + 1] = static_cast<BYTE>(values[i]);
    else
      table[i] = static_cast<BYTE>(values[i]);
  }
  std::memcpy(pbyData, table, sizeof table);
  return true;
}

// Reads a token text for ParseMatrix or ParseGamma and logs why it failed.
bool CQRNScannerSettingsBase::ReadTokens(const wchar_t* text, size_t count, size_t pitch, size_t maxDigits,
                                         WORD* values, const wchar_t* operation) {
  switch (settings_text::ReadHexTokens(text, count, pitch, maxDigits, values)) {
    case settings_text::TokenResult::ok:
      return true;
    case settings_text::TokenResult::wrongLength:
      if (LogOn(LOG_ERROR)) _LogFmtError(L"%s failed because of wrong string length", operation);
      return false;
    case settings_text::TokenResult::badValue:
      break;
  }
  if (LogOn(LOG_ERROR)) _LogFmtError(L"%s failed because of bad value", operation);
  return false;
}

double CQRNScannerSettingsBase::ParseDoubleC(const wchar_t* str) { return settings_text::ParseDoubleC(str); }

void CQRNScannerSettingsBase::GetGammaTable(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue, WORD* pwSize,
                                            BOOL bFront, BYTE byImgComposition) {
  *pwSize = IsGamma16Bit() ? 512 : 256;
  GammaBlock& block = m_GammaBlocks[(m_bSecondSourceActive ? 2 : 0) + (bFront ? 0 : 1)];
  if (byImgComposition == 0) {
    *ppbyRed = *ppbyGreen = *ppbyBlue = block.abyMono;
  } else if (byImgComposition <= 2) {
    *ppbyRed = *ppbyGreen = *ppbyBlue = block.abyGray;
  } else {
    *ppbyRed = block.abyRed;
    *ppbyGreen = block.abyGreen;
    *ppbyBlue = block.abyBlue;
  }
}

// ---- Tree helpers --------------------------------------------------------------

// Reduces the children of the current node N to the current choices:
// - of a List or Enum, only the children marked IsCurrent "true", Usage
//   "Setup" or IsSet "true" stay (each reduced in turn); text and comments
//   go; a List or Enum left empty goes;
// - every other child is reduced in turn and goes when that left it empty.
// An element that had no children to begin with stays, and so does a kept
// item that lost all its children. The cursor ends on N; `pbRemovedAll`
// tells whether N lost every child.
//
// After a deletion the walk goes on after the children already kept, which
// a second pass would keep unchanged.
bool CQRNScannerSettingsBase::RemoveNonCurrentItems(MSXML6StoreBSTR& store, bool* pbRemovedAll) {
  if (pbRemovedAll) *pbRemovedAll = false;
  if (!store.SeekFirstChild()) return true;

  // Moves to the child after the `kept` first ones of the current node;
  // false when there is none.
  auto seekAfterKept = [&store](size_t kept) {
    if (!store.SeekFirstChild()) return false;
    for (size_t i = 0; i < kept; ++i)
      if (!store.SeekNextSibling()) {
        store.SeekParent();
        return false;
      }
    return true;
  };

  size_t keptChildren = 0;  // children of N already reduced and kept
  for (;;) {
    CComBSTR bstrName;
    if (!store.GetNodeName(bstrName)) {
      if (LogOn(LOG_ERROR))
        _LogFmtError(L"RemoveNonCurrentItems failed because GetCurrentNodeName(%s)", bstrName.m_str);
      return false;
    }
    bool bRemoveChild = false;
    if (bstrName == L"List" || bstrName == L"Enum") {
      size_t keptItems = 0;
      bool bHasItem = store.SeekFirstChild();
      while (bHasItem) {
        if (IsTrue(store, L"IsCurrent", L"true") || IsTrue(store, L"Usage", L"Setup") ||
            IsTrue(store, L"IsSet", L"true")) {
          // A failure below fails the whole pass, so a half-pruned
          // document never becomes the current settings.
          if (!RemoveNonCurrentItems(store, nullptr)) return false;
          ++keptItems;
          bHasItem = store.SeekNextSibling();
          if (!bHasItem) store.SeekParent();
        } else {
          if (!store.DeleteNode()) return false;
          bHasItem = seekAfterKept(keptItems);
        }
      }
      bRemoveChild = keptItems == 0;
    } else {
      bool bEmptied = false;
      if (!RemoveNonCurrentItems(store, &bEmptied)) return false;
      bRemoveChild = bEmptied;
    }

    if (bRemoveChild) {
      if (!store.DeleteNode()) return false;
      if (!seekAfterKept(keptChildren)) {
        if (keptChildren == 0 && pbRemovedAll) *pbRemovedAll = true;
        return true;
      }
      continue;
    }
    ++keptChildren;
    if (!store.SeekNextSibling()) {
      store.SeekParent();
      return true;
    }
  }
}

BSTR CQRNScannerSettingsBase::BuildNodePath(MSXML6StoreBSTR& store) {
  CStoreCursorGuard guard(store);
  std::wstring path;
  for (;;) {
    CComBSTR bstrName;
    if (!store.GetNodeName(bstrName) || bstrName == L"#document") break;
    std::wstring segment = L"/" + std::wstring(View(bstrName));
    CComBSTR bstrId;
    if (store.GetAttribute(L"ID", bstrId)) segment += L"[@ID=\"" + std::wstring(View(bstrId)) + L"\"]";
    path.insert(0, segment);
    if (!store.SeekParent()) break;
  }
  return SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
}

bool CQRNScannerSettingsBase::RemoveModuleNodes(MSXML6StoreBSTR& store) {
  CStoreCursorGuard guard(store);
  if (!store.SetContext(L"/.//*[@ModuleID]")) return true;
  do {
    if (!store.DeleteNode()) return false;
  } while (store.SeekNext());
  return true;
}

std::wstring CQRNScannerSettingsBase::GetActiveSourceId() const {
  return m_bSecondSourceActive ? m_strSecondSourceId : m_strFirstSourceId;
}
