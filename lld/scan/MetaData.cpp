// Per-image metadata: the description of one block, built from the
// embedded template (resource "XML" 120) and the settings the session was
// prepared with.
//
// Divisions: the values of a block (from the session's state and the set
// stream's settings); the table of the template's fields (where the values
// go); GenerateMetaData; the elements an image's end appends.
#include <optional>
#include <string>
#include <variant>

#include "core/CQRNFolvanixLLD.h"
#include "log/FuncTrace.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace lld {

// ---- The values of a block ---------------------------------------------------------

struct MetaValues {
  LONG estimateLength, estimateImageSize, page, image;
  std::wstring side;
  LONG lineOffset, lines, byteOffset, bytes;
  std::wstring scanMode;
  LONG bytesPerLine, length, imageSize, xRes, yRes;
  std::wstring documentSource, imageSource, stream;
  LONG imageFromTheStream;
  std::wstring compression, pixels;
  std::optional<std::wstring> interleave;  // not for single-channel pixels
  LONG alignment;
  std::wstring lineOrder, pixelOrder, pixelGender, bitOrder;
  LONG bitsPerPixel, width, left, top;
};

}  // namespace lld

namespace {

using lld::MetaValues;

// ---- The table of the template's fields ------------------------------------------

struct MetaField {
  const wchar_t* xpath;
  std::variant<LONG MetaValues::*, std::wstring MetaValues::*, std::optional<std::wstring> MetaValues::*>
      value;
  const wchar_t* failure;  // the line's reason; null: the failure is logged and the rest goes on
};

// In the order they are written.
const MetaField kMetaFields[] = {
    {L"/Result/EstimateLength", &MetaValues::estimateLength, L"SetInt(EstimateLength) failed"},
    {L"/Result/EstimateImageSize", &MetaValues::estimateImageSize, L"SetInt(EstimateImageSize) failed"},
    {L"/Result/Address/Page", &MetaValues::page, nullptr},
    {L"/Result/Address/Image", &MetaValues::image, L"SetInt(Image) failed"},
    {L"/Result/Address/Side", &MetaValues::side, L"SetString(Side) failed"},
    {L"/Result/Address/LineOffset", &MetaValues::lineOffset, L"SetInt(LineOffset) failed"},
    {L"/Result/Address/NumberOfLines", &MetaValues::lines, L"SetInt(NumberOfLines) failed"},
    {L"/Result/Address/ByteOffset", &MetaValues::byteOffset, L"SetInt(ByteOffset) failed"},
    {L"/Result/Address/NumberOfBytes", &MetaValues::bytes, L"SetInt(NumberOfBytes) failed"},
    {L"/Result/Address/ScanMode", &MetaValues::scanMode, L"SetString(ScanMode) failed"},
    {L"/Result/Format/BytesPerLine", &MetaValues::bytesPerLine, L"SetInt(BytesPerLine) failed"},
    {L"/Result/ImageDimensions/Length", &MetaValues::length, L"SetInt(Length) failed"},
    {L"/Result/ImageSize", &MetaValues::imageSize, L"SetInt(ImageSize) failed"},
    {L"/Result/Resolutions/X", &MetaValues::xRes, L"SetInt(Resolutions/X) failed"},
    {L"/Result/Resolutions/Y", &MetaValues::yRes, L"SetInt(Resolutions/Y) failed"},
    {L"/Result/Address/DocumentSource", &MetaValues::documentSource, L"SetString(DocumentSource) failed"},
    {L"/Result/Address/ImageSource", &MetaValues::imageSource, L"SetString(ImageSource) failed"},
    {L"/Result/Address/Stream", &MetaValues::stream, L"SetString(Stream) failed"},
    {L"/Result/Address/ImageFromTheStream", &MetaValues::imageFromTheStream,
     L"SetInt(ImageInTheStream) failed"},
    {L"/Result/Format/Compression", &MetaValues::compression, L"SetString(Compression) failed"},
    {L"/Result/Format/Pixels", &MetaValues::pixels, L"SetString(Pixels) failed"},
    {L"/Result/Format/Interleave", &MetaValues::interleave, L"SetString(Interleave) failed"},
    {L"/Result/Format/Alignment", &MetaValues::alignment, L"SetInt(Alignment) failed"},
    {L"/Result/Format/LineOrder", &MetaValues::lineOrder, L"SetString(LineOrder) failed"},
    {L"/Result/Format/PixelOrder", &MetaValues::pixelOrder, L"SetString(PixelOrder) failed"},
    {L"/Result/Format/PixelGender", &MetaValues::pixelGender, L"SetString(PixelGender) failed"},
    {L"/Result/Format/BitOrder", &MetaValues::bitOrder, L"SetString(BitOrder) failed"},
    {L"/Result/Format/BitsPerPixel", &MetaValues::bitsPerPixel, L"SetInt(BitsPerPixel) failed"},
    {L"/Result/ImageDimensions/Width", &MetaValues::width, L"SetInt(Width) failed"},
    {L"/Result/ImageDimensions/Left", &MetaValues::left, L"SetInt(Left) failed"},
    {L"/Result/ImageDimensions/Top", &MetaValues::top, L"SetInt(Top) failed"},
};

// Writes one field; false when the store refused it.
bool WriteField(MSXML6StoreBSTR& meta, const MetaField& field, const MetaValues& values) {
  struct Writer {
    MSXML6StoreBSTR& meta;
    const MetaField& field;
    const MetaValues& values;
    bool operator()(LONG MetaValues::*member) const { return meta.SetInt(field.xpath, values.*member); }
    bool operator()(std::wstring MetaValues::*member) const {
      return meta.SetString(field.xpath, (values.*member).c_str());
    }
    bool operator()(std::optional<std::wstring> MetaValues::*member) const {
      const auto& text = values.*member;
      return !text || meta.SetString(field.xpath, text->c_str());
    }
  };
  return std::visit(Writer{meta, field, values}, field.value);
}

// The ID that follows `marker` in a node path, up to its closing quote.
bool IdAfter(const std::wstring& path, const wchar_t* marker, std::wstring* id) {
  const size_t at = path.find(marker);
  if (at == std::wstring::npos) return false;
  const size_t begin = at + std::wstring(marker).size();
  const size_t end = path.find(L'"', begin);
  if (end == std::wstring::npos || end == begin) return false;
  *id = path.substr(begin, end - begin);
  return true;
}

}  // namespace

// ---- GenerateMetaData ---------------------------------------------------------------

bool CQRNFolvanixLLD::GenerateMetaData(DWORD dwBytes, bool bEndOfImage, BSTR* pstrMetaData,
                                       LPCWSTR strSourceId, bool bBack) {
  CFuncTraceHolder trace(BeginFuncTrace(this, L"GenerateMetaData"));
  bool ok = false;
  if (trace) {
    trace->LogParams(L"dwBytes = %d, bEndOfImage = %d, pstrMetaData = 0x%X", dwBytes, bEndOfImage ? 1 : 0,
                     pstrMetaData);
    trace->SetResultBool(&ok);
    trace->AddOutputParams(L"*pstrMetaData = \r\n%s", pstrMetaData, TRACE_PTR, nullptr);
  }
  *pstrMetaData = nullptr;
  MSXML6StoreBSTR meta;
  {
    BSTR text = nullptr;
    if (!GetXMLfromResources(LLDModule(), &text, m_uMetaDataResource))
      return MetaFailure(L"GetXMLfromResources() failed");
    const bool parsed = meta.ParseXML(text);
    ::SysFreeString(text);
    if (!parsed || !meta.SeekRootNode()) return MetaFailure(L"ParseXML(strMetaData) failed");
  }
  const int side = bBack ? 1 : 0;
  lld::MetaValues values{};
  bool jpeg = false;
  if (!ReadMetaValues(dwBytes, bEndOfImage, strSourceId, side, &values, &jpeg)) return false;
  for (const MetaField& field : kMetaFields) {
    if (WriteField(meta, field, values)) continue;
    if (!field.failure) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"GenerateMetaData failed because SetInt(Page) failed");
      continue;
    }
    return MetaFailure(field.failure);
  }
  if (bEndOfImage && !AppendImageEnd(meta, side)) return false;

  for (const wchar_t* removed : {L"/Result/Address/NumberOfLines", L"/Result/Format/BytesPerLine"}) {
    if (!jpeg) break;
    meta.SeekRootNode();
    if (meta.SetContext(removed)) meta.DeleteNode();
  }
  if (SideWindow(side).byGammaCorrection != kGammaSent) {
    meta.SeekRootNode();
    if (!meta.SetContext(L"/Result/GammaApplied") || !meta.SetString(L"1"))
      return MetaFailure(L"SetContext GammaApplied failed  ");
  }
  CComBSTR document;
  if (!meta.GetXML(document)) return MetaFailure(L"GetXML() failed");
  *pstrMetaData = document.Detach();
  return ok = true;
}

bool CQRNFolvanixLLD::MetaFailure(const std::wstring& why) {
  if (LogOn(LOG_ERROR)) _LogFmtError(L"GenerateMetaData failed because %s", why.c_str());
  return false;
}

// The block's values: the session's counters and the side's geometry, and
// the set stream's IDs and format from the session's settings.
bool CQRNFolvanixLLD::ReadMetaValues(DWORD dwBytes, bool bEndOfImage, LPCWSTR strSourceId, int side,
                                     lld::MetaValues* pValues, bool* pJpeg) {
  MetaValues& v = *pValues;
  const WindowDescriptor& window = SideWindow(side);
  const DWORD bytesPerLine = m_dwSideBytesPerLine[side];
  const DWORD lines = bytesPerLine ? dwBytes / bytesPerLine : 0;
  const DWORD sideLines = side ? m_dwLinesBack : m_dwLinesFront;
  const DWORD sideTotal = side ? m_dwTotalBack : m_dwTotalFront;

  if (!m_strSessionSettings) return MetaFailure(L"GetCurrent() failed");
  if (!m_pSessionSettingsStore) {
    auto parsed = std::make_unique<MSXML6StoreBSTR>();
    if (!parsed->ParseXML(m_strSessionSettings)) return MetaFailure(L"SeekRootNode() failed");
    m_pSessionSettingsStore = std::move(parsed);
  }
  MSXML6StoreBSTR& settings = *m_pSessionSettingsStore;  // read only; its context is ours
  if (!settings.SeekRootNode()) return MetaFailure(L"SeekRootNode() failed");
  const std::wstring sourcePath =
      std::wstring(L"//Item[@Name=\"DocumentSource\"][@ID=\"") + (strSourceId ? strSourceId : L"") + L"\"]";
  if (!settings.SetContext(sourcePath.c_str())) return MetaFailure(L"SetContext(" + sourcePath + L") failed");
  const std::wstring imagePath = std::wstring(L".//Item[@Name=\"ImageSource\"][@Type=\"") +
                                 (side ? L"Back" : L"Front") + L"\"][@IsSet=\"true\"]";
  if (!settings.SetContext(imagePath.c_str())) return MetaFailure(L"SetContext(" + imagePath + L") failed");
  const wchar_t* streamPath = L".//Item[@Name=\"Stream\"][@IsSet=\"true\"]";
  if (!settings.SetContext(streamPath))
    return MetaFailure(std::wstring(L"SetContext(") + streamPath + L") failed");
  std::wstring nodePath;
  {
    BSTR path = m_Settings.BuildNodePath(settings);
    if (path) nodePath = path;
    ::SysFreeString(path);
  }
  if (!settings.SetContext(L"Format")) return MetaFailure(L"SetContext(Format) failed");
  auto current = [&](const wchar_t* xpath, std::wstring* out) {
    CComBSTR text;
    if (!settings.GetString(xpath, text) || !text.m_str) return false;
    *out = text.m_str;
    return true;
  };
  std::wstring transfer;
  *pJpeg = current(L"JPEGTransfer/Enum/Value[@IsCurrent=\"true\"]", &transfer) && transfer == L"On";

  // Session counters and the side's geometry (32-bit arithmetic, truncated).
  const DWORD estimateLength = DWORD{window.wYRes} * window.dwLength / 1200;
  const DWORD byteOffset = sideTotal - dwBytes;
  v.estimateLength = static_cast<LONG>(estimateLength);
  v.estimateImageSize = static_cast<LONG>(estimateLength * bytesPerLine);
  v.page = static_cast<LONG>(m_dwPageNumber);
  v.image = static_cast<LONG>(bEndOfImage ? m_dwImageCount - 1 : m_dwImageCount);
  v.side = side ? L"Back" : L"Front";
  v.lineOffset = static_cast<LONG>(*pJpeg ? byteOffset : sideLines - lines);
  v.lines = static_cast<LONG>(lines);
  v.byteOffset = static_cast<LONG>(byteOffset);
  v.bytes = static_cast<LONG>(dwBytes);
  v.scanMode = ScanSides() == 2 ? L"Duplex" : L"Simplex";
  v.bytesPerLine = static_cast<LONG>(bytesPerLine);
  v.length = static_cast<LONG>(bEndOfImage ? sideLines : 0);
  v.imageSize = static_cast<LONG>(bEndOfImage ? sideTotal : 0);
  v.xRes = window.wXRes;
  v.yRes = window.wYRes;
  v.imageFromTheStream = static_cast<LONG>(m_dwPageNumber);
  v.compression = *pJpeg ? L"JPG" : L"None";
  v.bitsPerPixel = window.byBitsPerPixel;
  v.width = static_cast<LONG>(m_dwSidePixelsPerLine[side]);
  v.left = static_cast<LONG>(DWORD{window.wXRes} * window.dwUpperLeftX / 1200);
  v.top = static_cast<LONG>(DWORD{window.wYRes} * window.dwUpperLeftY / 1200);

  // The IDs in the stream's node path.
  struct Id {
    const wchar_t* marker;
    std::wstring lld::MetaValues::*value;
    const wchar_t* name;
  };
  const Id ids[] = {
      {L"DocumentSources/List/Item[@ID=\"", &lld::MetaValues::documentSource, L"DocumentSources"},
      {L"ImageSources/List/Item[@ID=\"", &MetaValues::imageSource, L"ImageSources"},
      {L"Streams/List/Item[@ID=\"", &MetaValues::stream, L"Streams"},
  };
  for (const Id& id : ids) {
    if (nodePath.find(id.marker) == std::wstring::npos)
      return MetaFailure(std::wstring(L"strTemp.find(") + id.name + L") failed");
    if (!IdAfter(nodePath, id.marker, &(v.*id.value)))
      return MetaFailure(std::wstring(L"strTemp.find(") + id.name + L" ID) failed");
  }

  if (!ReadStreamFormat(settings, *pJpeg, &v)) return false;
  if (!settings.SeekParent()) return MetaFailure(L"SeekParent() failed");
  return true;
}

// The set stream's format (the store's context is its Format element).
bool CQRNFolvanixLLD::ReadStreamFormat(MSXML6StoreBSTR& settings, bool bJpeg, lld::MetaValues* pValues) {
  MetaValues& v = *pValues;
  auto current = [&](const wchar_t* xpath, std::wstring* out) {
    CComBSTR text;
    if (!settings.GetString(xpath, text) || !text.m_str) return false;
    *out = text.m_str;
    return true;
  };
  bool havePixels = false;
  if (bJpeg) {
    havePixels = current(L"PixelsJPG/Enum/Value[@IsCurrent=\"true\"]", &v.pixels);
    if (!havePixels && LogOn(LOG_ERROR))
      _LogFmtError(
          L"GenerateMetaData failed because GetString(PixelsJPG/Enum/Value[@IsCurrent=\"true\"]) failed");
  }
  if (!havePixels && !current(L"Pixels/Enum/Value[@IsCurrent=\"true\"]", &v.pixels))
    return MetaFailure(L"GetString(Pixels/Enum/Value[@IsCurrent=\"true\"]) failed");
  if (v.pixels != L"SingleChannel") {
    v.interleave.emplace();
    if (!current(L"Interleaves/Enum/Value[@IsCurrent=\"true\"]", &*v.interleave))
      return MetaFailure(L"GetString(Interleaves/Enum/Value[@IsCurrent=\"true\"]) failed");
  }
  v.alignment = settings.GetInt(L"Alignments/Range/Value", -1);
  if (v.alignment < 1) return MetaFailure(L"GetInt(Alignments/Range/Value) failed");
  struct Enum {
    const wchar_t* from;
    std::wstring MetaValues::*value;
  };
  const Enum enums[] = {
      {L"LineOrders/Enum/Value[@IsCurrent=\"true\"]", &MetaValues::lineOrder},
      {L"PixelOrders/Enum/Value[@IsCurrent=\"true\"]", &MetaValues::pixelOrder},
      {L"PixelGenders/Enum/Value[@IsCurrent=\"true\"]", &MetaValues::pixelGender},
      {L"BitOrders/Enum/Value[@IsCurrent=\"true\"]", &MetaValues::bitOrder},
  };
  for (const Enum& e : enums)
    if (!current(e.from, &(v.*e.value)))
      return MetaFailure(std::wstring(L"GetString(") + e.from + L") failed");
  return true;
}

// ---- The elements an image's end appends --------------------------------------------

// Control sheet, patch code, a condition the scan went on after, and the
// marks of sheets to drop, each the last child of the root.
bool CQRNFolvanixLLD::AppendImageEnd(MSXML6StoreBSTR& meta, int side) {
  auto append = [&](const wchar_t* name, const wchar_t* text, const wchar_t* createFailure,
                    const wchar_t* textFailure) {
    if (!meta.SeekRootNode()) return MetaFailure(L"SeekRootNode() failed");
    if (!meta.CreateNode(name)) return MetaFailure(createFailure);
    if (text && !meta.SetString(text)) return MetaFailure(textFailure);
    return true;
  };
  const DWORD ownCode = side ? m_dwControlSheetBack : m_dwControlSheetFront;
  const DWORD sheetCode = m_dwControlSheetFront ? m_dwControlSheetFront : m_dwControlSheetBack;
  if (sheetCode) {
    std::wstring name = ControlSheetName(sheetCode);
    if (ownCode == 0) name += side ? L"_Back" : L"_Front";
    if (!append(L"ControlSheet", name.c_str(), L"CreateNode(ControlSheet) failed", L"SetString() failed"))
      return false;
  }
  const DWORD patch = side ? m_dwPatchCodeBack : m_dwPatchCodeFront;
  if (patch) {
    const wchar_t* text = patch == 50 ? L"2" : patch == 51 ? L"3" : patch == 84 ? L"T" : nullptr;
    if (!append(L"PatchCode", text, L"CreateNode failed", L"SetString() failed")) return false;
  }
  if (m_errDFDErrWait != errOK) {
    if (!append(L"ErrorCode", std::to_wstring(m_errDFDErrWait).c_str(), L"CreateNode failed",
                L"SetInt(m_errDFDErrWait) failed") ||
        !append(L"Description", GetLastErrorString(m_errDFDErrWait).c_str(), L"CreateNode failed",
                L"SetString(Description) failed"))
      return false;
  }
  const bool separation =
      m_dwControlSheetFront == kControlSeparation || m_dwControlSheetBack == kControlSeparation;
  const bool otherControl = m_dwControlSheetFront > 1 || m_dwControlSheetBack > 1;
  if (sheetCode && ((separation && m_SessionSource.byExcludeSeparationSheet) ||
                    (otherControl && m_SessionSource.byExcludeControlSheet))) {
    if (!append(L"PageWasBlank", nullptr, L"CreateNode PageWasBlank failed  ", nullptr)) return false;
  }
  if ((m_dwPatchCodeFront || m_dwPatchCodeBack) && m_SessionSource.byExcludePatchSheet) {
    if (!append(L"PageWasBlank", nullptr, L"CreateNode PageWasBlank failed  ", nullptr)) return false;
  }
  return true;
}
