// Per-image metadata: the description of one block, from the embedded
// template (resource "XML" 120) and the settings the session was prepared
// with.
//
// The template and the set streams' values are prepared once per session
// (scan/MetaForm.h); a block fills in its numbers and the text is written
// straight from the prepared pieces, as the XML store would write the
// template with the values set.
//
// Divisions: the table of the template's fields; text as markup; the
// template's form; a side's stream; GenerateMetaData; the elements an
// image's end appends.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "core/CQRNFolvanixLLD.h"
#include "log/FuncTrace.h"
#include "scan/MetaForm.h"
#include "xmlstore/MSXML6StoreBSTR.h"
#include "xmlstore/XmlText.h"

namespace {

using lld::MetaElement;
using lld::MetaEnd;
using lld::MetaField;
using lld::MetaStream;
using lld::MetaTemplate;

// ---- The table of the template's fields ------------------------------------------

struct FieldPath {
  const wchar_t* xpath;
  const wchar_t* failure;  // the line's reason when it cannot be written
};

// Indexed by MetaField.
const FieldPath kFields[lld::kMetaFieldCount] = {
    {L"/Result/EstimateLength", L"SetInt(EstimateLength) failed"},
    {L"/Result/EstimateImageSize", L"SetInt(EstimateImageSize) failed"},
    {L"/Result/Address/Page", L"SetInt(Page) failed"},  // logged, and the rest goes on
    {L"/Result/Address/Image", L"SetInt(Image) failed"},
    {L"/Result/Address/Side", L"SetString(Side) failed"},
    {L"/Result/Address/LineOffset", L"SetInt(LineOffset) failed"},
    {L"/Result/Address/NumberOfLines", L"SetInt(NumberOfLines) failed"},
    {L"/Result/Address/ByteOffset", L"SetInt(ByteOffset) failed"},
    {L"/Result/Address/NumberOfBytes", L"SetInt(NumberOfBytes) failed"},
    {L"/Result/Address/ScanMode", L"SetString(ScanMode) failed"},
    {L"/Result/Format/BytesPerLine", L"SetInt(BytesPerLine) failed"},
    {L"/Result/ImageDimensions/Length", L"SetInt(Length) failed"},
    {L"/Result/ImageSize", L"SetInt(ImageSize) failed"},
    {L"/Result/Resolutions/X", L"SetInt(Resolutions/X) failed"},
    {L"/Result/Resolutions/Y", L"SetInt(Resolutions/Y) failed"},
    {L"/Result/Address/DocumentSource", L"SetString(DocumentSource) failed"},
    {L"/Result/Address/ImageSource", L"SetString(ImageSource) failed"},
    {L"/Result/Address/Stream", L"SetString(Stream) failed"},
    {L"/Result/Address/ImageFromTheStream", L"SetInt(ImageInTheStream) failed"},
    {L"/Result/Format/Compression", L"SetString(Compression) failed"},
    {L"/Result/Format/Pixels", L"SetString(Pixels) failed"},
    {L"/Result/Format/Interleave", L"SetString(Interleave) failed"},
    {L"/Result/Format/Alignment", L"SetInt(Alignment) failed"},
    {L"/Result/Format/LineOrder", L"SetString(LineOrder) failed"},
    {L"/Result/Format/PixelOrder", L"SetString(PixelOrder) failed"},
    {L"/Result/Format/PixelGender", L"SetString(PixelGender) failed"},
    {L"/Result/Format/BitOrder", L"SetString(BitOrder) failed"},
    {L"/Result/Format/BitsPerPixel", L"SetInt(BitsPerPixel) failed"},
    {L"/Result/ImageDimensions/Width", L"SetInt(Width) failed"},
    {L"/Result/ImageDimensions/Left", L"SetInt(Left) failed"},
    {L"/Result/ImageDimensions/Top", L"SetInt(Top) failed"},
    {L"/Result/GammaApplied", L"SetContext GammaApplied failed  "},
};

const wchar_t* const kEndNames[lld::kMetaEndCount] = {L"ControlSheet", L"PatchCode", L"ErrorCode",
                                                      L"Description", L"PageWasBlank"};

// ---- Text as markup -------------------------------------------------------------------

std::wstring Escaped(std::wstring_view text) {
  std::wstring out;
  fvxml::AppendEscaped(out, text);
  return out;
}

// An element with `markup` as its content; empty content makes "<Name/>".
void AppendElement(std::wstring& out, const MetaElement& element, std::wstring_view markup) {
  if (markup.empty()) {
    out.append(element.open, 0, element.open.size() - 1);
    out += L"/>";
    return;
  }
  out += element.open;
  out += markup;
  out += element.close;
}

// A number's decimal text, as "%d" gives it.
class Decimal {
 public:
  explicit Decimal(LONG value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (const char* p = digits; p != end; ++p) m_text[m_size++] = static_cast<wchar_t>(*p);
  }
  std::wstring_view View() const { return {m_text, m_size}; }

 private:
  wchar_t m_text[16];
  size_t m_size = 0;
};

// ---- The template's form ----------------------------------------------------------------

// Marks where each element's text goes: a character of the private-use
// area per element, which the template must not hold already.
wchar_t Mark(int index) { return static_cast<wchar_t>(0xE000 + index); }

// The template parsed, every field's text and every appended element's
// text set to its mark, then written once: the pieces are what lies
// between the marked elements. False when the text does not show each
// element once, in order, with the appended ones last.
bool CutTemplate(MSXML6StoreBSTR& meta, MetaTemplate* pForm) {
  struct Found {
    size_t begin, end;  // of the marked element in the text
    MetaElement element;
  };
  constexpr int kMarked = int{lld::kMetaFieldCount} + int{lld::kMetaEndCount};
  std::optional<Found> found[kMarked];
  auto markContext = [&](int index, std::wstring original) {
    CComBSTR marked;
    const wchar_t mark[2] = {Mark(index), 0};
    if (!meta.SetString(mark) || !meta.GetContextXML(marked) || !marked.m_str) return false;
    const std::wstring_view text(marked.m_str, marked.Length());
    const size_t at = text.find(mark[0]);
    if (at == std::wstring_view::npos || text.find(mark[0], at + 1) != std::wstring_view::npos) return false;
    found[index] = Found{
        0, 0, {std::wstring(text.substr(0, at)), std::wstring(text.substr(at + 1)), std::move(original)}};
    return !found[index]->element.open.empty() && found[index]->element.open.back() == L'>';
  };
  for (int f = 0; f < lld::kMetaFieldCount; ++f) {
    if (!meta.SeekRootNode()) return false;
    if (!meta.SetContext(kFields[f].xpath)) continue;  // not in the template: its write fails
    CComBSTR original;
    if (!meta.GetContextXML(original) || !original.m_str) return false;
    if (!markContext(f, std::wstring(original.m_str, original.Length()))) return false;
  }
  for (int e = 0; e < lld::kMetaEndCount; ++e) {
    if (!meta.SeekRootNode()) return false;
    if (!meta.CreateNode(kEndNames[e])) return false;
    if (!markContext(lld::kMetaFieldCount + e, std::wstring())) return false;
  }
  CComBSTR marked;
  if (!meta.SeekRootNode() || !meta.GetXML(marked) || !marked.m_str) return false;
  const std::wstring_view text(marked.m_str, marked.Length());

  // Where each marked element lies.
  std::vector<int> order;
  for (int index = 0; index < kMarked; ++index) {
    if (!found[index]) continue;
    Found& f = *found[index];
    const size_t at = text.find(Mark(index));
    if (at == std::wstring_view::npos || text.find(Mark(index), at + 1) != std::wstring_view::npos ||
        at < f.element.open.size())
      return false;
    f.begin = at - f.element.open.size();
    f.end = at + 1 + f.element.close.size();
    if (text.compare(f.begin, f.element.open.size(), f.element.open) != 0 ||
        text.compare(at + 1, f.element.close.size(), f.element.close) != 0)
      return false;
    order.push_back(index);
  }
  std::sort(order.begin(), order.end(), [&](int a, int b) { return found[a]->begin < found[b]->begin; });

  // The fields first, then the appended elements in their order, each
  // right after the one before.
  const size_t fieldCount = order.size() - lld::kMetaEndCount;
  for (size_t i = fieldCount; i < order.size(); ++i)
    if (order[i] != static_cast<int>(lld::kMetaFieldCount + (i - fieldCount))) return false;
  size_t cursor = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Found& f = *found[order[i]];
    if (f.begin < cursor) return false;  // one inside another
    const std::wstring_view before = text.substr(cursor, f.begin - cursor);
    if (i < fieldCount) {
      pForm->pieces.push_back({std::wstring(before), static_cast<MetaField>(order[i])});
      pForm->fields[order[i]] = f.element;
    } else if (i == fieldCount) {
      pForm->beforeEnd = before;
    } else if (!before.empty()) {
      return false;
    }
    if (i >= fieldCount) pForm->ends[i - fieldCount] = f.element;
    cursor = f.end;
  }
  pForm->tail = text.substr(cursor);
  return true;
}

}  // namespace

lld::MetaTemplate CQRNFolvanixLLD::PrepareMetaTemplate() {
  MetaTemplate form;
  form.resource = m_uMetaDataResource;
  MSXML6StoreBSTR meta;
  BSTR text = nullptr;
  if (!GetXMLfromResources(LLDModule(), &text, m_uMetaDataResource)) {
    form.failure = L"GetXMLfromResources() failed";
    return form;
  }
  const bool parsed = meta.ParseXML(text);
  ::SysFreeString(text);
  // A template whose elements cannot be told apart counts as one that
  // does not parse.
  if (!parsed || !meta.SeekRootNode() || !CutTemplate(meta, &form)) {
    form = MetaTemplate{};
    form.resource = m_uMetaDataResource;
    form.failure = L"ParseXML(strMetaData) failed";
  }
  return form;
}

// ---- A side's stream ------------------------------------------------------------------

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

// Keeps a stream text as markup, noting whether the store would take it.
void KeepText(MetaStream& s, MetaField field, const std::wstring& text) {
  s.markup[field] = Escaped(text);
  s.unwritable[field] = !fvxml::IsXmlText(text);
}

// The current value under the store's context.
bool Current(MSXML6StoreBSTR& settings, const wchar_t* xpath, std::wstring* out) {
  CComBSTR text;
  if (!settings.GetString(xpath, text) || !text.m_str) return false;
  out->assign(text.m_str, text.Length());
  return true;
}

}  // namespace

// The set stream of `side` for the document source: its IDs and format
// from the session's settings, in the steps and with the reasons of a
// block that reads them itself.
lld::MetaStream CQRNFolvanixLLD::PrepareMetaStream(LPCWSTR strSourceId, int side) {
  MetaStream s;
  s.sourceId = strSourceId ? strSourceId : L"";
  auto fail = [&](std::wstring why) {
    s.failure = std::move(why);
    return s;
  };
  if (!m_strSessionSettings) return fail(L"GetCurrent() failed");
  if (!m_pSessionSettingsStore) {
    auto parsed = std::make_unique<MSXML6StoreBSTR>();
    if (!parsed->ParseXML(m_strSessionSettings)) return fail(L"SeekRootNode() failed");
    m_pSessionSettingsStore = std::move(parsed);
  }
  MSXML6StoreBSTR& settings = *m_pSessionSettingsStore;  // read only; its context is ours
  if (!settings.SeekRootNode()) return fail(L"SeekRootNode() failed");
  const std::wstring sourcePath = L"//Item[@Name=\"DocumentSource\"][@ID=\"" + s.sourceId + L"\"]";
  if (!settings.SetContext(sourcePath.c_str())) return fail(L"SetContext(" + sourcePath + L") failed");
  const std::wstring imagePath = std::wstring(L".//Item[@Name=\"ImageSource\"][@Type=\"") +
                                 (side ? L"Back" : L"Front") + L"\"][@IsSet=\"true\"]";
  if (!settings.SetContext(imagePath.c_str())) return fail(L"SetContext(" + imagePath + L") failed");
  const wchar_t* streamPath = L".//Item[@Name=\"Stream\"][@IsSet=\"true\"]";
  if (!settings.SetContext(streamPath)) return fail(std::wstring(L"SetContext(") + streamPath + L") failed");
  std::wstring nodePath;
  {
    BSTR path = m_Settings.BuildNodePath(settings);
    if (path) nodePath.assign(path, ::SysStringLen(path));
    ::SysFreeString(path);
  }
  if (!settings.SetContext(L"Format")) return fail(L"SetContext(Format) failed");
  std::wstring transfer;
  s.jpeg = Current(settings, L"JPEGTransfer/Enum/Value[@IsCurrent=\"true\"]", &transfer) && transfer == L"On";

  // The IDs in the stream's node path.
  struct Id {
    const wchar_t* marker;
    MetaField field;
    const wchar_t* name;
  };
  const Id ids[] = {
      {L"DocumentSources/List/Item[@ID=\"", lld::kDocumentSource, L"DocumentSources"},
      {L"ImageSources/List/Item[@ID=\"", lld::kImageSource, L"ImageSources"},
      {L"Streams/List/Item[@ID=\"", lld::kStream, L"Streams"},
  };
  for (const Id& id : ids) {
    if (nodePath.find(id.marker) == std::wstring::npos)
      return fail(std::wstring(L"strTemp.find(") + id.name + L") failed");
    std::wstring text;
    if (!IdAfter(nodePath, id.marker, &text))
      return fail(std::wstring(L"strTemp.find(") + id.name + L" ID) failed");
    KeepText(s, id.field, text);
  }

  if (std::optional<std::wstring> why = ReadStreamFormat(settings, &s)) return fail(std::move(*why));
  if (!settings.SeekParent()) return fail(L"SeekParent() failed");
  return s;
}

// The set stream's format (the store's context is its Format element); the
// reason when a value is missing.
std::optional<std::wstring> CQRNFolvanixLLD::ReadStreamFormat(MSXML6StoreBSTR& settings,
                                                              lld::MetaStream* pStream) {
  MetaStream& s = *pStream;
  std::wstring pixels;
  bool havePixels = false;
  if (s.jpeg) {
    havePixels = Current(settings, L"PixelsJPG/Enum/Value[@IsCurrent=\"true\"]", &pixels);
    if (!havePixels) s.notes.emplace_back(L"GetString(PixelsJPG/Enum/Value[@IsCurrent=\"true\"]) failed");
  }
  if (!havePixels && !Current(settings, L"Pixels/Enum/Value[@IsCurrent=\"true\"]", &pixels))
    return L"GetString(Pixels/Enum/Value[@IsCurrent=\"true\"]) failed";
  KeepText(s, lld::kPixels, pixels);
  if (pixels != L"SingleChannel") {
    std::wstring interleave;
    if (!Current(settings, L"Interleaves/Enum/Value[@IsCurrent=\"true\"]", &interleave))
      return L"GetString(Interleaves/Enum/Value[@IsCurrent=\"true\"]) failed";
    KeepText(s, lld::kInterleave, interleave);
  }
  const LONG alignment = settings.GetInt(L"Alignments/Range/Value", -1);
  if (alignment < 1) return L"GetInt(Alignments/Range/Value) failed";
  s.markup[lld::kAlignment] = std::wstring(Decimal(alignment).View());
  struct Enum {
    const wchar_t* from;
    MetaField field;
  };
  const Enum enums[] = {
      {L"LineOrders/Enum/Value[@IsCurrent=\"true\"]", lld::kLineOrder},
      {L"PixelOrders/Enum/Value[@IsCurrent=\"true\"]", lld::kPixelOrder},
      {L"PixelGenders/Enum/Value[@IsCurrent=\"true\"]", lld::kPixelGender},
      {L"BitOrders/Enum/Value[@IsCurrent=\"true\"]", lld::kBitOrder},
  };
  for (const Enum& e : enums) {
    std::wstring text;
    if (!Current(settings, e.from, &text)) return std::wstring(L"GetString(") + e.from + L") failed";
    KeepText(s, e.field, text);
  }
  return std::nullopt;
}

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
  if (!m_pSessionMeta) m_pSessionMeta = std::make_unique<lld::SessionMeta>();
  lld::SessionMeta& session = *m_pSessionMeta;
  if (!session.form || session.form->resource != m_uMetaDataResource) session.form = PrepareMetaTemplate();
  const MetaTemplate& form = *session.form;
  if (form.failure) return MetaFailure(*form.failure);

  const int side = bBack ? 1 : 0;
  std::optional<MetaStream>& prepared = session.sides[side];
  if (!prepared || prepared->sourceId != (strSourceId ? strSourceId : L""))
    prepared = PrepareMetaStream(strSourceId, side);
  const MetaStream& stream = *prepared;
  for (const std::wstring& note : stream.notes) MetaFailure(note);
  if (stream.failure) return MetaFailure(*stream.failure);

  // The block's numbers: the session's counters and the side's geometry
  // (32-bit arithmetic, truncated).
  const WindowDescriptor& window = SideWindow(side);
  const DWORD bytesPerLine = m_dwSideBytesPerLine[side];
  const DWORD lines = bytesPerLine ? dwBytes / bytesPerLine : 0;
  const DWORD sideLines = side ? m_dwLinesBack : m_dwLinesFront;
  const DWORD sideTotal = side ? m_dwTotalBack : m_dwTotalFront;
  const DWORD estimateLength = DWORD{window.wYRes} * window.dwLength / 1200;
  const DWORD byteOffset = sideTotal - dwBytes;
  const bool jpeg = stream.jpeg;

  enum class Use : unsigned char { kTemplate, kWrite, kRemove };
  Use use[lld::kMetaFieldCount] = {};
  std::wstring_view text[lld::kMetaFieldCount];
  std::optional<Decimal> numbers[lld::kMetaFieldCount];
  auto number = [&](MetaField f, DWORD value) {
    numbers[f].emplace(static_cast<LONG>(value));
    text[f] = numbers[f]->View();
    use[f] = Use::kWrite;
  };
  auto string = [&](MetaField f, std::wstring_view value) {
    text[f] = value;
    use[f] = Use::kWrite;
  };
  number(lld::kEstimateLength, estimateLength);
  number(lld::kEstimateImageSize, estimateLength * bytesPerLine);
  number(lld::kPage, m_dwPageNumber);
  number(lld::kImage, bEndOfImage ? m_dwImageCount - 1 : m_dwImageCount);
  string(lld::kSide, side ? L"Back" : L"Front");
  number(lld::kLineOffset, jpeg ? byteOffset : sideLines - lines);
  number(lld::kNumberOfLines, lines);
  number(lld::kByteOffset, byteOffset);
  number(lld::kNumberOfBytes, dwBytes);
  string(lld::kScanMode, ScanSides() == 2 ? L"Duplex" : L"Simplex");
  number(lld::kBytesPerLine, bytesPerLine);
  number(lld::kLength, bEndOfImage ? sideLines : 0);
  number(lld::kImageSize, bEndOfImage ? sideTotal : 0);
  number(lld::kXRes, window.wXRes);
  number(lld::kYRes, window.wYRes);
  number(lld::kImageFromTheStream, m_dwPageNumber);
  string(lld::kCompression, jpeg ? L"JPG" : L"None");
  number(lld::kBitsPerPixel, window.byBitsPerPixel);
  number(lld::kWidth, m_dwSidePixelsPerLine[side]);
  number(lld::kLeft, DWORD{window.wXRes} * window.dwUpperLeftX / 1200);
  number(lld::kTop, DWORD{window.wYRes} * window.dwUpperLeftY / 1200);
  for (int f = 0; f < lld::kMetaFieldCount; ++f)
    if (stream.markup[f]) string(static_cast<MetaField>(f), *stream.markup[f]);

  // Each write as the store would take it, in the order they are written.
  for (int f = 0; f < lld::kGammaApplied; ++f) {
    if (use[f] != Use::kWrite || (form.fields[f] && !stream.unwritable[f])) continue;
    if (f != lld::kPage) return MetaFailure(kFields[f].failure);
    MetaFailure(kFields[f].failure);
    use[f] = Use::kTemplate;
  }
  std::wstring& end = session.imageEnd;
  end.clear();
  if (bEndOfImage && !AppendImageEnd(form, side, &end)) return false;
  if (jpeg) use[lld::kNumberOfLines] = use[lld::kBytesPerLine] = Use::kRemove;
  if (window.byGammaCorrection != kGammaSent) {
    if (!form.fields[lld::kGammaApplied]) return MetaFailure(kFields[lld::kGammaApplied].failure);
    string(lld::kGammaApplied, L"1");
  }

  std::wstring& document = session.document;
  document.clear();
  for (const MetaTemplate::Piece& piece : form.pieces) {
    document += piece.before;
    const MetaElement& element = *form.fields[piece.field];
    switch (use[piece.field]) {
      case Use::kTemplate:
        document += element.original;
        break;
      case Use::kWrite:
        AppendElement(document, element, text[piece.field]);
        break;
      case Use::kRemove:
        break;
    }
  }
  document += form.beforeEnd;
  document += end;
  document += form.tail;
  *pstrMetaData = ::SysAllocStringLen(document.data(), static_cast<UINT>(document.size()));
  if (!*pstrMetaData) return MetaFailure(L"GetXML() failed");
  return ok = true;
}

bool CQRNFolvanixLLD::MetaFailure(const std::wstring& why) {
  if (LogOn(LOG_ERROR)) _LogFmtError(L"GenerateMetaData failed because %s", why.c_str());
  return false;
}

// ---- The elements an image's end appends --------------------------------------------

// Control sheet, patch code, a condition the scan went on after, and the
// marks of sheets to drop, each the last child of the root.
bool CQRNFolvanixLLD::AppendImageEnd(const lld::MetaTemplate& form, int side, std::wstring* pOut) {
  auto append = [&](MetaEnd which, const std::wstring* text, const wchar_t* textFailure) {
    if (text && !fvxml::IsXmlText(*text)) return MetaFailure(textFailure);
    AppendElement(*pOut, form.ends[which], text ? Escaped(*text) : std::wstring());
    return true;
  };
  const DWORD ownCode = side ? m_dwControlSheetBack : m_dwControlSheetFront;
  const DWORD sheetCode = m_dwControlSheetFront ? m_dwControlSheetFront : m_dwControlSheetBack;
  if (sheetCode) {
    std::wstring name = ControlSheetName(sheetCode);
    if (ownCode == 0) name += side ? L"_Back" : L"_Front";
    if (!append(lld::kControlSheet, &name, L"SetString() failed")) return false;
  }
  const DWORD patch = side ? m_dwPatchCodeBack : m_dwPatchCodeFront;
  if (patch) {
    const wchar_t* kind = patch == 50 ? L"2" : patch == 51 ? L"3" : patch == 84 ? L"T" : nullptr;
    const std::wstring text = kind ? kind : L"";
    if (!append(lld::kPatchCode, kind ? &text : nullptr, L"SetString() failed")) return false;
  }
  if (m_errDFDErrWait != errOK) {
    const std::wstring code = std::to_wstring(m_errDFDErrWait);
    const std::wstring description = GetLastErrorString(m_errDFDErrWait);
    if (!append(lld::kErrorCode, &code, L"SetInt(m_errDFDErrWait) failed") ||
        !append(lld::kDescription, &description, L"SetString(Description) failed"))
      return false;
  }
  const bool separation =
      m_dwControlSheetFront == kControlSeparation || m_dwControlSheetBack == kControlSeparation;
  const bool otherControl = m_dwControlSheetFront > 1 || m_dwControlSheetBack > 1;
  if (sheetCode && ((separation && m_SessionSource.byExcludeSeparationSheet) ||
                    (otherControl && m_SessionSource.byExcludeControlSheet))) {
    append(lld::kPageWasBlank, nullptr, nullptr);
  }
  if ((m_dwPatchCodeFront || m_dwPatchCodeBack) && m_SessionSource.byExcludePatchSheet) {
    append(lld::kPageWasBlank, nullptr, nullptr);
  }
  return true;
}
