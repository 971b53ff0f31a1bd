// Per-image metadata: the description of one block, built from the
// embedded template (resource "XML" 120) and the settings the session was
// prepared with.
#include <string>

#include "core/CQRNFolvanixLLD.h"
#include "log/FuncTrace.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace {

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
  auto fail = [&](const std::wstring& why) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"GenerateMetaData failed because %s", why.c_str());
    return false;
  };
  *pstrMetaData = nullptr;
  const int side = bBack ? 1 : 0;
  const WindowDescriptor& window = SideWindow(side);
  const DWORD bytesPerLine = m_dwSideBytesPerLine[side];
  const DWORD lines = bytesPerLine ? dwBytes / bytesPerLine : 0;
  const DWORD image = bEndOfImage ? m_dwImageCount - 1 : m_dwImageCount;
  const DWORD sideLines = side ? m_dwLinesBack : m_dwLinesFront;
  const DWORD sideTotal = side ? m_dwTotalBack : m_dwTotalFront;

  MSXML6StoreBSTR meta;
  {
    BSTR text = nullptr;
    if (!GetXMLfromResources(LLDModule(), &text, m_uMetaDataResource))
      return fail(L"GetXMLfromResources() failed");
    const bool parsed = meta.ParseXML(text);
    ::SysFreeString(text);
    if (!parsed || !meta.SeekRootNode()) return fail(L"ParseXML(strMetaData) failed");
  }
  if (!m_strSessionSettings) return fail(L"GetCurrent() failed");
  if (!m_pSessionSettingsStore) {
    auto parsed = std::make_unique<MSXML6StoreBSTR>();
    if (!parsed->ParseXML(m_strSessionSettings)) return fail(L"SeekRootNode() failed");
    m_pSessionSettingsStore = std::move(parsed);
  }
  MSXML6StoreBSTR& settings = *m_pSessionSettingsStore;  // read only; its context is ours
  if (!settings.SeekRootNode()) return fail(L"SeekRootNode() failed");

  const std::wstring sourcePath =
      std::wstring(L"//Item[@Name=\"DocumentSource\"][@ID=\"") + (strSourceId ? strSourceId : L"") + L"\"]";
  if (!settings.SetContext(sourcePath.c_str())) return fail(L"SetContext(" + sourcePath + L") failed");
  const std::wstring imagePath = std::wstring(L".//Item[@Name=\"ImageSource\"][@Type=\"") +
                                 (bBack ? L"Back" : L"Front") + L"\"][@IsSet=\"true\"]";
  if (!settings.SetContext(imagePath.c_str())) return fail(L"SetContext(" + imagePath + L") failed");
  const wchar_t* streamPath = L".//Item[@Name=\"Stream\"][@IsSet=\"true\"]";
  if (!settings.SetContext(streamPath)) return fail(std::wstring(L"SetContext(") + streamPath + L") failed");
  std::wstring nodePath;
  {
    BSTR path = m_Settings.BuildNodePath(settings);
    if (path) nodePath = path;
    ::SysFreeString(path);
  }
  if (!settings.SetContext(L"Format")) return fail(L"SetContext(Format) failed");

  CComBSTR value;
  const bool jpeg = settings.GetString(L"JPEGTransfer/Enum/Value[@IsCurrent=\"true\"]", value) &&
                    value.m_str && std::wstring(value.m_str) == L"On";

  const LONG estimateLength = static_cast<LONG>(DWORD{window.wYRes} * window.dwLength / 1200);
  const DWORD byteOffset = sideTotal - dwBytes;
  struct IntValue {
    const wchar_t* xpath;
    LONG value;
    const wchar_t* name;
  };
  const IntValue firstValues[] = {
      {L"/Result/EstimateLength", estimateLength, L"SetInt(EstimateLength) failed"},
      {L"/Result/EstimateImageSize", static_cast<LONG>(static_cast<DWORD>(estimateLength) * bytesPerLine),
       L"SetInt(EstimateImageSize) failed"},
  };
  for (const auto& v : firstValues)
    if (!meta.SetInt(v.xpath, v.value)) return fail(v.name);
  if (!meta.SetInt(L"/Result/Address/Page", static_cast<LONG>(m_dwPageNumber)) && LogOn(LOG_ERROR))
    _LogFmtError(L"GenerateMetaData failed because SetInt(Page) failed");
  if (!meta.SetInt(L"/Result/Address/Image", static_cast<LONG>(image))) return fail(L"SetInt(Image) failed");
  if (!meta.SetString(L"/Result/Address/Side", bBack ? L"Back" : L"Front"))
    return fail(L"SetString(Side) failed");
  const IntValue addressValues[] = {
      {L"/Result/Address/LineOffset", static_cast<LONG>(jpeg ? byteOffset : sideLines - lines),
       L"SetInt(LineOffset) failed"},
      {L"/Result/Address/NumberOfLines", static_cast<LONG>(lines), L"SetInt(NumberOfLines) failed"},
      {L"/Result/Address/ByteOffset", static_cast<LONG>(byteOffset), L"SetInt(ByteOffset) failed"},
      {L"/Result/Address/NumberOfBytes", static_cast<LONG>(dwBytes), L"SetInt(NumberOfBytes) failed"},
  };
  for (const auto& v : addressValues)
    if (!meta.SetInt(v.xpath, v.value)) return fail(v.name);
  if (!meta.SetString(L"/Result/Address/ScanMode", ScanSides() == 2 ? L"Duplex" : L"Simplex"))
    return fail(L"SetString(ScanMode) failed");
  const IntValue formatValues[] = {
      {L"/Result/Format/BytesPerLine", static_cast<LONG>(bytesPerLine), L"SetInt(BytesPerLine) failed"},
      {L"/Result/ImageDimensions/Length", static_cast<LONG>(bEndOfImage ? sideLines : 0),
       L"SetInt(Length) failed"},
      {L"/Result/ImageSize", static_cast<LONG>(bEndOfImage ? sideTotal : 0), L"SetInt(ImageSize) failed"},
      {L"/Result/Resolutions/X", window.wXRes, L"SetInt(Resolutions/X) failed"},
      {L"/Result/Resolutions/Y", window.wYRes, L"SetInt(Resolutions/Y) failed"},
  };
  for (const auto& v : formatValues)
    if (!meta.SetInt(v.xpath, v.value)) return fail(v.name);

  struct IdValue {
    const wchar_t* marker;
    const wchar_t* xpath;
    const wchar_t* name;
  };
  const IdValue ids[] = {
      {L"DocumentSources/List/Item[@ID=\"", L"/Result/Address/DocumentSource", L"DocumentSources"},
      {L"ImageSources/List/Item[@ID=\"", L"/Result/Address/ImageSource", L"ImageSources"},
      {L"Streams/List/Item[@ID=\"", L"/Result/Address/Stream", L"Streams"},
  };
  for (const auto& id : ids) {
    std::wstring text;
    if (nodePath.find(id.marker) == std::wstring::npos)
      return fail(std::wstring(L"strTemp.find(") + id.name + L") failed");
    if (!IdAfter(nodePath, id.marker, &text))
      return fail(std::wstring(L"strTemp.find(") + id.name + L" ID) failed");
    if (!meta.SetString(id.xpath, text.c_str()))
      return fail(std::wstring(L"SetString(") + (id.xpath + std::wstring(L"/Result/Address/").size()) +
                  L") failed");
  }
  if (!meta.SetInt(L"/Result/Address/ImageFromTheStream", static_cast<LONG>(m_dwPageNumber)))
    return fail(L"SetInt(ImageInTheStream) failed");
  if (!meta.SetString(L"/Result/Format/Compression", jpeg ? L"JPG" : L"None"))
    return fail(L"SetString(Compression) failed");

  // Format values of the stream.
  auto current = [&](const wchar_t* xpath, CComBSTR& out) {
    out.Empty();
    return settings.GetString(xpath, out) && out.m_str;
  };
  CComBSTR pixels;
  bool havePixels = false;
  if (jpeg) {
    havePixels = current(L"PixelsJPG/Enum/Value[@IsCurrent=\"true\"]", pixels);
    if (!havePixels && LogOn(LOG_ERROR))
      _LogFmtError(
          L"GenerateMetaData failed because GetString(PixelsJPG/Enum/Value[@IsCurrent=\"true\"]) failed");
  }
  if (!havePixels && !current(L"Pixels/Enum/Value[@IsCurrent=\"true\"]", pixels))
    return fail(L"GetString(Pixels/Enum/Value[@IsCurrent=\"true\"]) failed");
  if (!meta.SetString(L"/Result/Format/Pixels", pixels.m_str)) return fail(L"SetString(Pixels) failed");
  if (std::wstring(pixels.m_str) != L"SingleChannel") {
    if (!current(L"Interleaves/Enum/Value[@IsCurrent=\"true\"]", value))
      return fail(L"GetString(Interleaves/Enum/Value[@IsCurrent=\"true\"]) failed");
    if (!meta.SetString(L"/Result/Format/Interleave", value.m_str))
      return fail(L"SetString(Interleave) failed");
  }
  const LONG alignment = settings.GetInt(L"Alignments/Range/Value", -1);
  if (alignment < 1) return fail(L"GetInt(Alignments/Range/Value) failed");
  if (!meta.SetInt(L"/Result/Format/Alignment", alignment)) return fail(L"SetInt(Alignment) failed");
  struct EnumValue {
    const wchar_t* from;
    const wchar_t* to;
    const wchar_t* name;
  };
  const EnumValue enums[] = {
      {L"LineOrders/Enum/Value[@IsCurrent=\"true\"]", L"/Result/Format/LineOrder", L"LineOrder"},
      {L"PixelOrders/Enum/Value[@IsCurrent=\"true\"]", L"/Result/Format/PixelOrder", L"PixelOrder"},
      {L"PixelGenders/Enum/Value[@IsCurrent=\"true\"]", L"/Result/Format/PixelGender", L"PixelGender"},
      {L"BitOrders/Enum/Value[@IsCurrent=\"true\"]", L"/Result/Format/BitOrder", L"BitOrder"},
  };
  for (const auto& e : enums) {
    if (!current(e.from, value)) return fail(std::wstring(L"GetString(") + e.from + L") failed");
    if (!meta.SetString(e.to, value.m_str)) return fail(std::wstring(L"SetString(") + e.name + L") failed");
  }

  if (!settings.SeekParent()) return fail(L"SeekParent() failed");
  const IntValue geometry[] = {
      {L"/Result/Format/BitsPerPixel", window.byBitsPerPixel, L"SetInt(BitsPerPixel) failed"},
      {L"/Result/ImageDimensions/Width", static_cast<LONG>(m_dwSidePixelsPerLine[side]),
       L"SetInt(Width) failed"},
      {L"/Result/ImageDimensions/Left", static_cast<LONG>(DWORD{window.wXRes} * window.dwUpperLeftX / 1200),
       L"SetInt(Left) failed"},
      {L"/Result/ImageDimensions/Top", static_cast<LONG>(DWORD{window.wYRes} * window.dwUpperLeftY / 1200),
       L"SetInt(Top) failed"},
  };
  for (const auto& v : geometry)
    if (!meta.SetInt(v.xpath, v.value)) return fail(v.name);

  if (bEndOfImage) {
    auto append = [&](const wchar_t* name, const wchar_t* text, const wchar_t* createFailure,
                      const wchar_t* textFailure) {
      if (!meta.SeekRootNode()) return fail(L"SeekRootNode() failed");
      if (!meta.CreateNode(name)) return fail(createFailure);
      if (text && !meta.SetString(text)) return fail(textFailure);
      return true;
    };
    const DWORD ownCode = side ? m_dwControlSheetBack : m_dwControlSheetFront;
    const DWORD sheetCode = m_dwControlSheetFront ? m_dwControlSheetFront : m_dwControlSheetBack;
    if (sheetCode) {
      std::wstring name = ControlSheetName(sheetCode);
      if (ownCode == 0) name += bBack ? L"_Back" : L"_Front";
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
  }

  for (const wchar_t* removed : {L"/Result/Address/NumberOfLines", L"/Result/Format/BytesPerLine"}) {
    if (!jpeg) break;
    meta.SeekRootNode();
    if (meta.SetContext(removed)) meta.DeleteNode();
  }
  if (window.byGammaCorrection != 0x80) {
    meta.SeekRootNode();
    if (!meta.SetContext(L"/Result/GammaApplied") || !meta.SetString(L"1"))
      return fail(L"SetContext GammaApplied failed  ");
  }
  CComBSTR document;
  if (!meta.GetXML(document)) return fail(L"GetXML() failed");
  *pstrMetaData = document.Detach();
  return ok = true;
}
