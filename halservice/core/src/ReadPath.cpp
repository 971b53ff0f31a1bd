// raw_Read: driver reads straight into the mapped raster blocks of the
// client's buffer, one descriptor per call kept up to date and copied into
// the manager's list after every driver read, and the metadata block.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ClientImpersonation.h"
#include "api/LLDTypes.h"
#include "hal/QRNHAL.h"
#include "halcore/CQRNHALScanner.h"
#include "log/FuncTrace.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "sharedbuffers/SharedBuffers.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

struct TextCode {
  const wchar_t* text;
  LONG value;
};

LONG Encode(const std::wstring& text, std::initializer_list<TextCode> codes, LONG other) {
  for (const TextCode& c : codes)
    if (text == c.text) return c.value;
  return other;
}

using DescriptorSetter = HRESULT (STDMETHODCALLTYPE IRasterBlockDescriptor::*)(LONG);

// The eight texts a first metadata document must carry, with their codes.
struct RequiredText {
  const wchar_t* name;
  const wchar_t* path;
  DescriptorSetter set;
  std::initializer_list<TextCode> codes;
  LONG other;
};

const RequiredText kRequiredTexts[] = {
    {L"Compression", L"/Result/Format/Compression", &IRasterBlockDescriptor::SetCompression,
     {{L"None", 0}, {L"JPG", 1}, {L"Group4", 2}}, -1},
    {L"Pixels", L"/Result/Format/Pixels", &IRasterBlockDescriptor::SetPixels,
     {{L"RGB", 0}, {L"BGR", 1}, {L"SingleChannel", 2}}, -1},
    {L"Interleave", L"/Result/Format/Interleave", &IRasterBlockDescriptor::SetInterleave,
     {{L"Pixel", 0}, {L"Line", 1}}, 2},
    {L"LineOrder", L"/Result/Format/LineOrder", &IRasterBlockDescriptor::SetLineOrder,
     {{L"TopDown", 0}, {L"BottomUp", 1}}, -1},
    {L"PixelOrder", L"/Result/Format/PixelOrder", &IRasterBlockDescriptor::SetPixelOrder,
     {{L"LeftRight", 0}, {L"RightLeft", 1}}, -1},
    {L"PixelGender", L"/Result/Format/PixelGender", &IRasterBlockDescriptor::SetPixelGender,
     {{L"BlackIsZero", 0}, {L"WhiteIsZero", 1}}, -1},
    {L"BitOrder", L"/Result/Format/BitOrder", &IRasterBlockDescriptor::SetBitOrder,
     {{L"MSBFirst", 0}, {L"LSBFirst", 1}}, -1},
    {L"Side", L"/Result/Address/Side", &IRasterBlockDescriptor::SetSide,
     {{L"Front", 0}, {L"Back", 1}, {L"Both", 2}}, -1},
};

LONG EncodeSide(const std::wstring& text) { return Encode(text, {{L"Front", 0}, {L"Back", 1}, {L"Both", 2}}, -1); }

// The integers, in the order they are set, with their defaults.
struct IntegerValue {
  const wchar_t* path;
  DescriptorSetter set;
  LONG fallback;
};

const IntegerValue kIntegerValues[] = {
    {L"/Result/Address/LinesPerSide", &IRasterBlockDescriptor::SetLinesPerSide, 0},
    {L"/Result/Address/SideOrder", &IRasterBlockDescriptor::SetSideOrder, 0},
    {L"/Result/Format/Alignment", &IRasterBlockDescriptor::SetAlignment, -1},
    {L"/Result/Format/BytesPerLine", &IRasterBlockDescriptor::SetBytesPerLine, -1},
    {L"/Result/Address/Page", &IRasterBlockDescriptor::SetPage, -1},
    {L"/Result/Address/Image", &IRasterBlockDescriptor::SetImage, -1},
    {L"/Result/Address/LineOffset", &IRasterBlockDescriptor::SetLineOffset, -1},
    {L"/Result/Address/NumberOfLines", &IRasterBlockDescriptor::SetNumberOfLines, -1},
    {L"/Result/ImageDimensions/Left", &IRasterBlockDescriptor::SetLeft, 0},
    {L"/Result/ImageDimensions/Top", &IRasterBlockDescriptor::SetTop, 0},
    {L"/Result/ImageDimensions/Width", &IRasterBlockDescriptor::SetWidth, 0},
    {L"/Result/ImageDimensions/Length", &IRasterBlockDescriptor::SetLength, 0},
    {L"/Result/Resolutions/X", &IRasterBlockDescriptor::SetXResolution, 0},
    {L"/Result/Resolutions/Y", &IRasterBlockDescriptor::SetYResolution, 0},
    {L"/Result/Format/BitsPerPixel", &IRasterBlockDescriptor::SetBitsPerPixel, -1},
};

template <class T>
HRESULT Create(REFCLSID clsid, CComPtr<T>& out) {
  return ::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(T), reinterpret_cast<void**>(&out));
}

HRESULT SetClientName(ISharedMemoryBuffer* buffer, BSTR name) {
  CClientImpersonation asClient;
  return buffer->SetName(name);
}

}  // namespace

bool CQRNHALScannerBase::CopyMetaToRasterBlock(MSXML6StoreSTL* pStore, IRasterBlockDescriptor* pDescriptor) {
  for (const RequiredText& r : kRequiredTexts) {
    std::wstring text;
    if (!pStore->GetString(r.path, text)) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"CopyMetaToRasterBlock failed to read %s", r.name);
      return false;
    }
    (pDescriptor->*r.set)(Encode(text, r.codes, r.other));
  }
  for (const IntegerValue& v : kIntegerValues) (pDescriptor->*v.set)(pStore->GetInt(v.path, v.fallback));
  return true;
}

void CQRNHALScannerBase::AppendToOperation() {
  m_pMetaStore->AppendNode(m_pResultStore.get());
  m_pMetaStore->SeekRootNode();
}

HRESULT CQRNHALScannerBase::raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) {
  CFuncTraceHolder trace(BeginFuncTrace(this, L"raw_Read"));
  HRESULT hr = E_FAIL;
  if (trace) {
    trace->SetResultHRESULT(&hr, L"strMMRasterName = %s, strMMMetaData = %s, lSessionBoundary = 0x%08X",
                            strMMRasterName ? strMMRasterName : L"NULL", strMMMetaData ? strMMMetaData : L"NULL",
                            lSessionBoundary);
    trace->AddOutputParams(L"hr = 0x%08X", &hr, TRACE_HRESULT, nullptr);
  }
  m_pMetaStore->Initialize();
  m_pMetaStore->CreateNode(L"Operation");

  if (!m_bLocked) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read HAL is not locked");
    return hr = QRNHAL_E_NOT_LOCKED;
  }
  if (lSessionBoundary < 1 || lSessionBoundary > 6) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read Unknown session level 0x%08X", lSessionBoundary);
    return hr = QRNHAL_E_BAD_SESSION_LEVEL;
  }

  CComPtr<ISharedMemoryBuffer> raster;
  if (FAILED(hr = Create(CLSID_SharedMemoryBuffer, raster))) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to create VBuffer");
    return hr;
  }
  // The client names both buffers: each opens only if it could open it.
  if (FAILED(hr = SetClientName(raster, strMMRasterName))) return hr;
  CComPtr<ISharedMemoryBuffer> metaBuffer;
  if (FAILED(hr = Create(CLSID_SharedMemoryBuffer, metaBuffer))) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to create Meta VBuffer");
    return hr;
  }
  // A null name asks for no metadata block, as "None" does.
  const bool writeMeta = strMMMetaData && std::wcscmp(strMMMetaData, L"None") != 0;
  if (writeMeta && FAILED(hr = SetClientName(metaBuffer, strMMMetaData))) return hr;
  CComPtr<IRasterBlockManager> blocks;
  if (FAILED(hr = Create(CLSID_RasterBlockManager, blocks))) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to create RasterBlocks");
    return hr;
  }
  if (FAILED(hr = blocks->AttachBuffer(raster))) return hr;
  CComPtr<IRasterBlockDescriptor> blocksDescriptor;
  if (FAILED(hr = blocks.QueryInterface(&blocksDescriptor))) return hr;
  if ((hr = blocks->FirstBlock()) != S_OK) return hr;

  // The driver's result document in the result store: into <Operation>,
  // its code on the manager's record, and the log.
  auto recordRefusal = [&](BSTR document) {
    if (!document || !m_pResultStore->ParseXML(document) || !m_pResultStore->SeekRootNode()) return;
    AppendToOperation();
    const LONG error = m_pResultStore->GetInt(L"/Result/ErrorCode", 1);
    blocksDescriptor->SetErrorCode(error);
    std::wstring description;
    m_pResultStore->GetString(L"/Result/Description", description);
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"raw_Read failed to read from the LLD: Error=0x%08X Description=%s", error, description.c_str());
  };

  DWORD level = static_cast<DWORD>(-1);
  CComPtr<IRasterBlockDescriptor> descriptor;
  std::vector<BYTE> background;
  bool backgroundFetched = false;
  bool stop = false;
  while (!stop) {
    ULONGLONG blockSize = 0;
    if (FAILED(hr = blocks->GetBlockSize(&blockSize)) || FAILED(hr = blocks->SetBlockUsed(0))) break;
    ULONGLONG spaceLeft = blockSize;
    bool firstOfBlock = true;
    for (;;) {
      LPVOID address = nullptr;
      if (FAILED(hr = blocks->GetBlockSize(&blockSize))) {
        stop = true;
        break;
      }
      blocks->MapBlock(blockSize - spaceLeft, spaceLeft, &address);
      if (!address) {
        hr = E_OUTOFMEMORY;
        if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to map the current RasterBlock");
        stop = true;
        break;
      }
      SIZE_T written = static_cast<SIZE_T>(spaceLeft);
      CComBSTR meta;
      if (!ReadDriver(static_cast<PBYTE>(address), &written, &meta, &level)) {
        hr = E_FAIL;
        recordRefusal(meta);
        blocksDescriptor->SetBoundary(static_cast<LONG>(level));
        blocks->SetBlockBoundary(static_cast<LONG>(level));
        blocks->UnmapBlock(address);
        stop = true;
        break;
      }
      // A block the client shrank under the driver's read lost its data:
      // this call fails, the service goes on.
      if (HRESULT unmapped = blocks->UnmapBlock(address); FAILED(unmapped)) {
        hr = unmapped;
        if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read lost the current RasterBlock: Result=0x%08X", unmapped);
        stop = true;
        break;
      }
      // The counts stay within the block whatever the driver answers.
      if (written > spaceLeft) written = static_cast<SIZE_T>(spaceLeft);
      ULONGLONG used = 0;
      blocks->GetBlockUsed(&used);
      blocks->SetBlockUsed(used + written);

      if (!meta.m_str || !m_pResultStore->ParseXML(meta) || !m_pResultStore->SeekRootNode()) {
        hr = E_FAIL;
        if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to parse LLD meta data");
        stop = true;
        break;
      }
      AppendToOperation();
      MSXML6StoreSTL& doc = *m_pResultStore;
      if (!descriptor) {
        if (FAILED(hr = Create(CLSID_RasterBlockDescriptor, descriptor))) {
          if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to create RasterBlock Descriptor");
          stop = true;
          break;
        }
        if (!CopyMetaToRasterBlock(&doc, descriptor)) {
          hr = E_FAIL;
          if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to copy the meta data to a RasterBlock Descriptor");
          stop = true;
          break;
        }
      } else {
        descriptor->SetPage(doc.GetInt(L"/Result/Address/Page", -1));
        descriptor->SetImage(doc.GetInt(L"/Result/Address/Image", -1));
        const LONG lines = doc.GetInt(L"/Result/Address/NumberOfLines", -1);
        if (firstOfBlock) {
          descriptor->SetLineOffset(doc.GetInt(L"/Result/Address/LineOffset", -1));
          descriptor->SetNumberOfLines(lines);
        } else {
          LONG before = 0;
          descriptor->GetNumberOfLines(&before);
          descriptor->SetNumberOfLines(before + lines);
        }
        descriptor->SetLength(doc.GetInt(L"/Result/ImageDimensions/Length", 0));
        std::wstring side;
        if (!doc.GetString(L"/Result/Address/Side", side)) {
          hr = E_FAIL;
          if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to get the correct side information");
          stop = true;
          break;
        }
        descriptor->SetSide(EncodeSide(side));
        descriptor->SetLinesPerSide(doc.GetInt(L"/Result/Address/LinesPerSide", 0));
        descriptor->SetSideOrder(doc.GetInt(L"/Result/Address/SideOrder", 0));
      }
      firstOfBlock = false;

      spaceLeft -= written;
      LONG side = -1, bytesPerLine = -1;
      descriptor->GetSide(&side);
      descriptor->GetBytesPerLine(&bytesPerLine);
      // Both sides in one stream: a block too small for another band of
      // lines is given up as full.
      if (side == 2 && static_cast<LONGLONG>(spaceLeft) < 32LL * bytesPerLine) spaceLeft = 0;

      descriptor->SetBoundary(static_cast<LONG>(level));
      if ((hr = blocksDescriptor->AppendDescriptor(descriptor)) != S_OK) {
        if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to copy the RasterBlock Descriptor");
        stop = true;
        break;
      }
      blocks->SetBlockBoundary(static_cast<LONG>(level));

      LONG lineOffset = -1;
      descriptor->GetLineOffset(&lineOffset);
      if (doc.GetInt(L"/Result/Address/ImageFromTheStream", 1) == 1 && lineOffset == 0 && !backgroundFetched) {
        CComBSTR out, result;
        SIZE_T size = 0;
        CallDriver(m_hDevice, ccGetBackgroundData, nullptr, &out, nullptr, 0, nullptr, &size, result);
        bool fetched = false;
        if (size != 0) {
          background.resize(size);
          SIZE_T capacity = size;
          out.Empty();
          fetched = CallDriver(m_hDevice, ccGetBackgroundData, nullptr, &out, nullptr, 0, background.data(),
                               &capacity, result) != FALSE;
          if (fetched && capacity < background.size()) background.resize(capacity);
        }
        if (!fetched) {
          // A failed fetch ends the call: a later read's success must not
          // stand in for the missing background data.
          hr = E_FAIL;
          background.clear();
          recordRefusal(result);
          stop = true;
          break;
        }
        backgroundFetched = true;
      }
      if (static_cast<LONG>(level) < lSessionBoundary && side == 2 && spaceLeft > 0) continue;
      break;
    }
    if (stop || hr != S_OK || static_cast<LONG>(level) >= lSessionBoundary) break;
    if ((hr = blocks->NextBlock()) != S_OK) break;
  }

  if (writeMeta) {
    std::wstring xml;
    m_pMetaStore->GetXML(xml);
    const std::vector<std::uint8_t> text = fvp::Utf16LeFromWide(xml, true);
    MetaBlockHeader header;
    header.XmlOffset = sizeof header;
    header.XmlSize = text.size();
    header.DataOffset = header.XmlOffset + header.XmlSize;
    header.DataSize = background.size();
    header.DataSides = 2;
    LPVOID view = nullptr;
    const HRESULT mapped = metaBuffer->MapView(0, header.DataOffset + header.DataSize, &view);
    if (!view) {
      // A block that does not fit is not written; the client must not take
      // what an earlier Read left there for this one's.
      if (LogOn(LOG_ERROR))
        _LogFmtError(L"raw_Read failed to write the %I64u-byte metadata block into the Meta VBuffer",
                     header.DataOffset + header.DataSize);
      ULONGLONG room = 0;
      const bool tooSmall =
          SUCCEEDED(metaBuffer->GetSize(&room)) && room < header.DataOffset + header.DataSize;
      if (SUCCEEDED(hr))
        hr = tooSmall         ? HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)
             : FAILED(mapped) ? mapped
                              : E_OUTOFMEMORY;
    } else {
      BYTE* p = static_cast<BYTE*>(view);
      std::memcpy(p, &header, sizeof header);
      std::memcpy(p + header.XmlOffset, text.data(), text.size());
      if (!background.empty()) std::memcpy(p + header.DataOffset, background.data(), background.size());
      // A metadata buffer the client shrank meanwhile holds no block.
      if (HRESULT unmapped = metaBuffer->UnmapView(view); FAILED(unmapped) && SUCCEEDED(hr)) hr = unmapped;
    }
  }
  if (hr == S_FALSE) hr = S_OK;
  m_pMetaStore->Clear();
  m_pResultStore->Clear();
  return hr;
}
