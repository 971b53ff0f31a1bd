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
#include "platform/errors.h"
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

// A registered buffer's object, which keeps its views, and the manager
// over it. Both go together: the manager holds ranges of the buffer's view.
struct CQRNHALScannerBase::KeptRaster {
  CComPtr<ISharedMemoryBuffer> buffer;
  CComPtr<IRasterBlockManager> blocks;
};

std::shared_ptr<CQRNHALScannerBase::KeptRaster> CQRNHALScannerBase::KeptRasterFor(BSTR name) {
  if (!name) return nullptr;
  const std::wstring key(name, ::SysStringLen(name));
  std::lock_guard lock(m_keptLock);
  if (!m_VBuffers.count(key)) return nullptr;
  if (auto found = m_keptRasters.find(key); found != m_keptRasters.end()) return found->second;
  // On any failure the Read maps afresh, and says why itself.
  auto kept = std::make_shared<KeptRaster>();
  if (FAILED(Create(CLSID_SharedMemoryBuffer, kept->buffer)) || FAILED(SetClientName(kept->buffer, name)))
    return nullptr;
  CComQIPtr<ISharedBufferViews> views(kept->buffer.p);
  if (!views || views->KeepViews() != S_OK || FAILED(Create(CLSID_RasterBlockManager, kept->blocks)))
    return nullptr;
  m_keptRasters.emplace(key, kept);
  return kept;
}

void CQRNHALScannerBase::DropKeptRasters(const std::wstring* name) {
  if (name)
    m_keptRasters.erase(*name);
  else
    m_keptRasters.clear();
}

// What one raw_Read works with, from its set-up to the metadata block.
struct CQRNHALScannerBase::ReadCall {
  explicit ReadCall(LONG boundary) : sessionBoundary(boundary) {}
  const LONG sessionBoundary;                        // the level that ends the call
  CComPtr<ISharedMemoryBuffer> raster;               // the client's raster buffer
  CComPtr<ISharedMemoryBuffer> metaBuffer;           // the client's metadata buffer
  bool writeMeta = false;                            // the client asked for a metadata block
  CComPtr<IRasterBlockManager> blocks;               // the raster blocks over `raster`
  CComPtr<IRasterBlockDescriptor> blocksDescriptor;  // the manager's own record
  CComPtr<IRasterBlockDescriptor> descriptor;        // kept up to date, appended after each read
  DWORD level = static_cast<DWORD>(-1);              // the boundary the driver last reported
  std::vector<BYTE> background;                      // the driver's background data
  bool backgroundFetched = false;                    // fetched once per call
};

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
  ReadCall call(lSessionBoundary);
  if ((hr = SetUpRead(strMMRasterName, strMMMetaData, call)) != S_OK) return hr;
  hr = ReadBlocks(call);
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_INVALID) && strMMRasterName) {
    // Cut short under its views: the next Read opens it afresh.
    const std::wstring name(strMMRasterName, ::SysStringLen(strMMRasterName));
    std::lock_guard lock(m_keptLock);
    DropKeptRasters(&name);
  }
  if (call.writeMeta) hr = WriteMetaBlock(call, hr);
  if (hr == S_FALSE) hr = S_OK;
  m_pMetaStore->Clear();
  m_pResultStore->Clear();
  return hr;
}

HRESULT CQRNHALScannerBase::SetUpRead(BSTR strMMRasterName, BSTR strMMMetaData, ReadCall& call) {
  HRESULT hr = S_OK;
  // A buffer the client registered keeps its views from Read to Read
  // (fresh views fault every page in again); it was opened as the client.
  if (std::shared_ptr<KeptRaster> kept = KeptRasterFor(strMMRasterName)) {
    call.raster = kept->buffer;
    call.blocks = kept->blocks;
  } else {
    if (FAILED(hr = Create(CLSID_SharedMemoryBuffer, call.raster))) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to create VBuffer");
      return hr;
    }
    // The client names both buffers: each opens only if it could open it.
    if (FAILED(hr = SetClientName(call.raster, strMMRasterName))) return hr;
  }
  if (FAILED(hr = Create(CLSID_SharedMemoryBuffer, call.metaBuffer))) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to create Meta VBuffer");
    return hr;
  }
  // A null name asks for no metadata block, as "None" does.
  call.writeMeta = strMMMetaData && std::wcscmp(strMMMetaData, L"None") != 0;
  if (call.writeMeta && FAILED(hr = SetClientName(call.metaBuffer, strMMMetaData))) return hr;
  if (!call.blocks && FAILED(hr = Create(CLSID_RasterBlockManager, call.blocks))) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to create RasterBlocks");
    return hr;
  }
  if (FAILED(hr = call.blocks->AttachBuffer(call.raster))) return hr;
  if (FAILED(hr = call.blocks.QueryInterface(&call.blocksDescriptor))) return hr;
  return call.blocks->FirstBlock();
}

// Block after block until the driver reports the session's boundary or a
// step fails; within a block of both sides, read after read while room is
// left.
HRESULT CQRNHALScannerBase::ReadBlocks(ReadCall& call) {
  HRESULT hr = S_OK;
  for (;;) {
    ULONGLONG blockSize = 0;
    if (FAILED(hr = call.blocks->GetBlockSize(&blockSize)) || FAILED(hr = call.blocks->SetBlockUsed(0)))
      return hr;
    ULONGLONG spaceLeft = blockSize;
    ReadStep step = ReadStep::kMoreInBlock;
    for (bool first = true; step == ReadStep::kMoreInBlock; first = false)
      step = ReadIntoBlock(call, spaceLeft, first, hr);
    if (step == ReadStep::kStop || hr != S_OK || static_cast<LONG>(call.level) >= call.sessionBoundary)
      return hr;
    if ((hr = call.blocks->NextBlock()) != S_OK) return hr;
  }
}

// One driver read into the rest of the current block, its metadata on the
// descriptor and under <Operation>, and the descriptor appended.
CQRNHALScannerBase::ReadStep CQRNHALScannerBase::ReadIntoBlock(ReadCall& call, ULONGLONG& spaceLeft,
                                                               bool firstOfBlock, HRESULT& hr) {
  IRasterBlockManager* blocks = call.blocks;
  ULONGLONG blockSize = 0;
  if (FAILED(hr = blocks->GetBlockSize(&blockSize))) return ReadStep::kStop;
  LPVOID address = nullptr;
  blocks->MapBlock(blockSize - spaceLeft, spaceLeft, &address);
  if (!address) {
    hr = E_OUTOFMEMORY;
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to map the current RasterBlock");
    return ReadStep::kStop;
  }
  SIZE_T written = static_cast<SIZE_T>(spaceLeft);
  CComBSTR meta;
  if (!ReadDriver(static_cast<PBYTE>(address), &written, &meta, &call.level)) {
    hr = E_FAIL;
    RecordRefusal(call, meta);
    call.blocksDescriptor->SetBoundary(static_cast<LONG>(call.level));
    blocks->SetBlockBoundary(static_cast<LONG>(call.level));
    blocks->UnmapBlock(address);
    return ReadStep::kStop;
  }
  // A block the client shrank under the driver's read lost its data:
  // this call fails, the service goes on.
  if (HRESULT unmapped = blocks->UnmapBlock(address); FAILED(unmapped)) {
    hr = unmapped;
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read lost the current RasterBlock: Result=0x%08X", unmapped);
    return ReadStep::kStop;
  }
  // The counts stay within the block whatever the driver answers.
  if (written > spaceLeft) written = static_cast<SIZE_T>(spaceLeft);
  ULONGLONG used = 0;
  blocks->GetBlockUsed(&used);
  blocks->SetBlockUsed(used + written);

  if (!meta.m_str || !m_pResultStore->ParseXML(meta) || !m_pResultStore->SeekRootNode()) {
    hr = E_FAIL;
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to parse LLD meta data");
    return ReadStep::kStop;
  }
  AppendToOperation();
  if (FAILED(hr = DescribeRead(call, firstOfBlock))) return ReadStep::kStop;

  spaceLeft -= written;
  LONG side = -1, bytesPerLine = -1;
  call.descriptor->GetSide(&side);
  call.descriptor->GetBytesPerLine(&bytesPerLine);
  // Both sides in one stream: a block too small for another band of
  // lines is given up as full.
  if (side == 2 && static_cast<LONGLONG>(spaceLeft) < 32LL * bytesPerLine) spaceLeft = 0;

  call.descriptor->SetBoundary(static_cast<LONG>(call.level));
  if ((hr = call.blocksDescriptor->AppendDescriptor(call.descriptor)) != S_OK) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to copy the RasterBlock Descriptor");
    return ReadStep::kStop;
  }
  blocks->SetBlockBoundary(static_cast<LONG>(call.level));

  LONG lineOffset = -1;
  call.descriptor->GetLineOffset(&lineOffset);
  if (m_pResultStore->GetInt(L"/Result/Address/ImageFromTheStream", 1) == 1 && lineOffset == 0 &&
      !call.backgroundFetched) {
    if (!FetchBackground(call)) {
      hr = E_FAIL;
      return ReadStep::kStop;
    }
  }
  if (static_cast<LONG>(call.level) < call.sessionBoundary && side == 2 && spaceLeft > 0)
    return ReadStep::kMoreInBlock;
  return ReadStep::kBlockDone;
}

// The read's metadata document (in the result store) on the descriptor: all
// of it on the call's first read, then what changes from read to read.
HRESULT CQRNHALScannerBase::DescribeRead(ReadCall& call, bool firstOfBlock) {
  MSXML6StoreSTL& doc = *m_pResultStore;
  if (!call.descriptor) {
    if (HRESULT hr = Create(CLSID_RasterBlockDescriptor, call.descriptor); FAILED(hr)) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to create RasterBlock Descriptor");
      return hr;
    }
    if (!CopyMetaToRasterBlock(&doc, call.descriptor)) {
      if (LogOn(LOG_ERROR))
        _LogFmtError(L"raw_Read failed to copy the meta data to a RasterBlock Descriptor");
      return E_FAIL;
    }
    return S_OK;
  }
  IRasterBlockDescriptor* descriptor = call.descriptor;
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
    if (LogOn(LOG_ERROR)) _LogFmtError(L"raw_Read failed to get the correct side information");
    return E_FAIL;
  }
  descriptor->SetSide(EncodeSide(side));
  descriptor->SetLinesPerSide(doc.GetInt(L"/Result/Address/LinesPerSide", 0));
  descriptor->SetSideOrder(doc.GetInt(L"/Result/Address/SideOrder", 0));
  return S_OK;
}

// The driver's background data, asked for its size first. A failed fetch
// ends the call: a later read's success must not stand in for the missing
// data.
bool CQRNHALScannerBase::FetchBackground(ReadCall& call) {
  CComBSTR out, result;
  SIZE_T size = 0;
  CallDriver(m_hDevice, ccGetBackgroundData, nullptr, &out, nullptr, 0, nullptr, &size, result);
  bool fetched = false;
  if (size != 0) {
    call.background.resize(size);
    SIZE_T capacity = size;
    out.Empty();
    fetched = CallDriver(m_hDevice, ccGetBackgroundData, nullptr, &out, nullptr, 0, call.background.data(),
                         &capacity, result) != FALSE;
    if (fetched && capacity < call.background.size()) call.background.resize(capacity);
  }
  if (!fetched) {
    call.background.clear();
    RecordRefusal(call, result);
    return false;
  }
  call.backgroundFetched = true;
  return true;
}

// The driver's result document in the result store: into <Operation>, its
// code on the manager's record, and the log.
void CQRNHALScannerBase::RecordRefusal(ReadCall& call, BSTR document) {
  if (!document || !m_pResultStore->ParseXML(document) || !m_pResultStore->SeekRootNode()) return;
  AppendToOperation();
  const LONG error = m_pResultStore->GetInt(L"/Result/ErrorCode", 1);
  call.blocksDescriptor->SetErrorCode(error);
  std::wstring description;
  m_pResultStore->GetString(L"/Result/Description", description);
  if (LogOn(LOG_ERROR))
    _LogFmtError(L"raw_Read failed to read from the LLD: Error=0x%08X Description=%s", error,
                 description.c_str());
}

// The metadata block: its header, the <Operation> document as UTF-16LE and
// the background data. Answers the call's result, or why the block could
// not be written when the reads succeeded.
HRESULT CQRNHALScannerBase::WriteMetaBlock(ReadCall& call, HRESULT hr) {
  std::wstring xml;
  m_pMetaStore->GetXML(xml);
  const std::vector<std::uint8_t> text = fvp::Utf16LeFromWide(xml, true);
  MetaBlockHeader header;
  header.XmlOffset = sizeof header;
  header.XmlSize = text.size();
  header.DataOffset = header.XmlOffset + header.XmlSize;
  header.DataSize = call.background.size();
  header.DataSides = 2;
  const ULONGLONG total = header.DataOffset + header.DataSize;
  LPVOID view = nullptr;
  fvp::SetLastLinuxCause(nullptr, 0);
  const HRESULT mapped = call.metaBuffer->MapView(0, total, &view);
  if (!view) {
    // A block that does not fit is not written; the client must not take
    // what an earlier Read left there for this one's.
    const char* cause = fvp::LastLinuxCause();
    if (LogOn(LOG_ERROR))
      _LogFmtError(
          L"raw_Read failed to write the %I64u-byte metadata block into the Meta VBuffer: Result=0x%08X, Linux cause: %hs",
          total, mapped, *cause ? cause : "none");
    ULONGLONG room = 0;
    const bool tooSmall = SUCCEEDED(call.metaBuffer->GetSize(&room)) && room < total;
    if (SUCCEEDED(hr))
      hr = tooSmall ? HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) : FAILED(mapped) ? mapped : E_OUTOFMEMORY;
    return hr;
  }
  BYTE* p = static_cast<BYTE*>(view);
  std::memcpy(p, &header, sizeof header);
  std::memcpy(p + header.XmlOffset, text.data(), text.size());
  if (!call.background.empty())
    std::memcpy(p + header.DataOffset, call.background.data(), call.background.size());
  // A metadata buffer the client shrank meanwhile holds no block.
  if (HRESULT unmapped = call.metaBuffer->UnmapView(view); FAILED(unmapped) && SUCCEEDED(hr)) hr = unmapped;
  return hr;
}
