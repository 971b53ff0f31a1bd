// The engine's command set beyond the basic commands: each method builds
// its command block, runs it through DoSCSICommand and converts the
// answer into host order.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>

#include "api/LLDError.h"
#include "device/ByteOrder.h"
#include "device/FolvanixInterface.h"
#include "platform/sysinfo.h"
#include "platform/time.h"

namespace {

using lld::LoadBe16;
using lld::LoadBe24;
using lld::LoadBe32;
using lld::StoreBe16;
using lld::StoreBe24;
using lld::StoreBe32;

// -1 not asked yet, then 1 or 0; shared by every object of the process.
std::atomic<LONG> g_powerOffSupport{-1};

constexpr BYTE kVendorRead = 0xE0;
constexpr BYTE kVendorWrite = 0xE1;
constexpr BYTE kRead10 = 0x28;
constexpr BYTE kBackWindow = 0x80;

BYTE Window(bool bBackSide) { return bBackSide ? kBackWindow : 0x00; }

// Entries of the supported-device table with model-specific commands.
bool IsLongFormModel(int entry) { return entry == 3 || entry == 4; }
bool HasNoDuplexLed(int entry) { return entry >= 0 && entry <= 2; }

// How one field of a record is shown in a dump.
enum class Show { kHex, kBytes, kText };
struct Field {
  const wchar_t* name;
  std::size_t offset;
  std::size_t size;
  Show show = Show::kHex;
};

// One line per field: "name = value", numbers read in host order.
std::wstring DumpFields(const void* record, std::initializer_list<Field> fields) {
  const auto* base = static_cast<const BYTE*>(record);
  std::wstring text;
  wchar_t number[16];
  for (const Field& f : fields) {
    if (!text.empty()) text += L"\n";
    text += f.name;
    text += L" = ";
    const BYTE* p = base + f.offset;
    if (f.show == Show::kBytes) {
      text += lld::FormatHexBytes(p, f.size);
      continue;
    }
    if (f.show == Show::kText) {
      for (std::size_t i = 0; i < f.size && p[i]; ++i) text += static_cast<wchar_t>(p[i]);
      continue;
    }
    DWORD v = p[0];
    if (f.size == 2) {
      WORD w;
      std::memcpy(&w, p, 2);
      v = w;
    } else if (f.size == 4) {
      std::memcpy(&v, p, 4);
    }
    std::swprintf(number, 16, L"%0*X", static_cast<int>(f.size * 2), v);
    text += number;
  }
  return text;
}

// Multi-byte fields of a record, by offset and size. Records are packed,
// so fields are reached as bytes, never through typed references.
struct Wide {
  std::size_t offset;
  std::size_t size;  // 2 or 4
};

void WireToHost(void* record, std::initializer_list<Wide> fields) {
  auto* base = static_cast<BYTE*>(record);
  for (const Wide& f : fields) {
    BYTE* p = base + f.offset;
    if (f.size == 2) {
      const WORD v = LoadBe16(p);
      std::memcpy(p, &v, 2);
    } else {
      const DWORD v = LoadBe32(p);
      std::memcpy(p, &v, 4);
    }
  }
}

void HostToWire(void* record, std::initializer_list<Wide> fields) {
  auto* base = static_cast<BYTE*>(record);
  for (const Wide& f : fields) {
    BYTE* p = base + f.offset;
    if (f.size == 2) {
      WORD v;
      std::memcpy(&v, p, 2);
      StoreBe16(p, v);
    } else {
      DWORD v;
      std::memcpy(&v, p, 4);
      StoreBe32(p, v);
    }
  }
}

WORD Rgb565(DWORD red, DWORD green, DWORD blue) {
  return static_cast<WORD>((std::min<DWORD>(red, 31) << 11) | (std::min<DWORD>(green, 63) << 5) |
                           std::min<DWORD>(blue, 31));
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------

void CFolvanixInterface::TraceEntry(const wchar_t* name) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"%s Entered", name);
}

bool CFolvanixInterface::TraceExit(const wchar_t* name, bool result) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"%s Exit. [%s]", name, result ? L"TRUE" : L"FALSE");
  return result;
}

bool CFolvanixInterface::Command6(BYTE opcode, BYTE* pBuffer, DWORD dwLength, int direction) {
  const BYTE cdb[6] = {opcode, 0, 0, 0, static_cast<BYTE>(dwLength), 0};
  return DoSCSICommand(cdb, sizeof cdb, pBuffer, dwLength, direction, true);
}

bool CFolvanixInterface::Command10(BYTE opcode, BYTE byModifier, BYTE byType, BYTE byQualifier, BYTE byWindow,
                                   DWORD dwCdbLength, BYTE* pBuffer, DWORD dwLength, int direction) {
  BYTE cdb[10] = {opcode, byModifier, byType, 0, byQualifier, byWindow};
  StoreBe24(cdb + 6, dwCdbLength);
  return DoSCSICommand(cdb, sizeof cdb, pBuffer, dwLength, direction, true);
}

bool CFolvanixInterface::VendorIn(BYTE byType, BYTE* pBuffer, DWORD dwLength, DWORD dwCdbLength) {
  const DWORD asked = dwCdbLength ? dwCdbLength : dwLength;
  return WholeAnswer(Command10(kVendorRead, 0, byType, 0, 0, asked, pBuffer, dwLength, kDirIn), asked);
}

bool CFolvanixInterface::VendorOut(BYTE byType, BYTE* pBuffer, DWORD dwLength) {
  return Command10(kVendorWrite, 0, byType, 0, 0, dwLength, pBuffer, dwLength, kDirOut);
}

void CFolvanixInterface::ResetProcessAnswers() { g_powerOffSupport = -1; }

// ---- Standard commands ---------------------------------------------------------

bool CFolvanixInterface::ReleaseUnit() {
  TraceEntry(L"ReleaseUnit");
  return TraceExit(L"ReleaseUnit", Command6(0x17, nullptr, 0, kDirNone));
}

bool CFolvanixInterface::Scan() {
  TraceEntry(L"Scan");
  return TraceExit(L"Scan", Command6(0x1B, nullptr, 0, kDirNone));
}

bool CFolvanixInterface::SendFirmware(const BYTE* pData, WORD wLength, DWORD dwOffset) {
  TraceEntry(L"SendFirmware");
  BYTE cdb[10] = {0x3B, 0x05};
  StoreBe32(cdb + 2, dwOffset);
  StoreBe16(cdb + 7, wLength);
  // A data-out phase only reads the buffer.
  const bool ok = DoSCSICommand(cdb, sizeof cdb, const_cast<BYTE*>(pData), wLength, kDirOut, true);
  return TraceExit(L"SendFirmware", ok);
}

bool CFolvanixInterface::SetWindow(const WindowDescriptor* pWindow) {
  TraceEntry(L"SetWindow");
  if (!pWindow) return TraceExit(L"SetWindow", Command10(0x24, 0, 0, 0, 0, 0, nullptr, 0, kDirNone));

  BYTE data[kWindowDataSize] = {};
  StoreBe16(data + 6, sizeof(WindowDescriptor));
  using W = WindowDescriptor;
  std::memcpy(data + 8, pWindow, sizeof(W));
  HostToWire(data + 8, {{offsetof(W, wXRes), 2},
                        {offsetof(W, wYRes), 2},
                        {offsetof(W, wHalfTonePattern), 2},
                        {offsetof(W, wBitOrdering), 2},
                        {offsetof(W, dwUpperLeftX), 4},
                        {offsetof(W, dwUpperLeftY), 4},
                        {offsetof(W, dwWidth), 4},
                        {offsetof(W, dwLength), 4},
                        {offsetof(W, dwDocumentWidth), 4},
                        {offsetof(W, dwDocumentLength), 4}});
  if (DataLogOn(LOG_INFO)) {
    const WORD blockLength = sizeof(WindowDescriptor);
    const std::wstring header = DumpFields(data, {{L"Header.byReserved_0x00", 0, 6, Show::kBytes}}) +
                                L"\nHeader.wBlockLengthInBytes = " + std::to_wstring(blockLength);
    const std::wstring descriptor =
        DumpFields(pWindow, {{L"byWindowIdentifier", offsetof(W, byWindowIdentifier), 1},
                             {L"byReserved_0x01", offsetof(W, byReserved_0x01), 1},
                             {L"wXRes", offsetof(W, wXRes), 2},
                             {L"wYRes", offsetof(W, wYRes), 2},
                             {L"dwUpperLeftX", offsetof(W, dwUpperLeftX), 4},
                             {L"dwUpperLeftY", offsetof(W, dwUpperLeftY), 4},
                             {L"dwWidth", offsetof(W, dwWidth), 4},
                             {L"dwLength", offsetof(W, dwLength), 4},
                             {L"byBrightness", offsetof(W, byBrightness), 1},
                             {L"byThreshold", offsetof(W, byThreshold), 1},
                             {L"byContrast", offsetof(W, byContrast), 1},
                             {L"byImgComposition", offsetof(W, byImgComposition), 1},
                             {L"byBitsPerPixel", offsetof(W, byBitsPerPixel), 1},
                             {L"wHalfTonePattern", offsetof(W, wHalfTonePattern), 2},
                             {L"byRIF_Padding", offsetof(W, byRIF_Padding), 1},
                             {L"wBitOrdering", offsetof(W, wBitOrdering), 2},
                             {L"byCompressionType", offsetof(W, byCompressionType), 1},
                             {L"byCompressionTypeArg", offsetof(W, byCompressionTypeArg), 1},
                             {L"byReserved_0x22", offsetof(W, byReserved_0x22), 6, Show::kBytes},
                             {L"byVendorID", offsetof(W, byVendorID), 1},
                             {L"bySupportedFeatures_0x29", offsetof(W, bySupportedFeatures_0x29), 1},
                             {L"byMirrorImage", offsetof(W, byMirrorImage), 1},
                             {L"byImageEmphasis", offsetof(W, byImageEmphasis), 1},
                             {L"byGammaCorrection", offsetof(W, byGammaCorrection), 1},
                             {L"bySupportedFeatures_0x2D", offsetof(W, bySupportedFeatures_0x2D), 1},
                             {L"bySupportedFeatures_0x2E", offsetof(W, bySupportedFeatures_0x2E), 1},
                             {L"byDocumentSize", offsetof(W, byDocumentSize), 1},
                             {L"dwDocumentWidth", offsetof(W, dwDocumentWidth), 4},
                             {L"dwDocumentLength", offsetof(W, dwDocumentLength), 4},
                             {L"bySupportedFeatures_0x38", offsetof(W, bySupportedFeatures_0x38), 1},
                             {L"byContinuScanningPage", offsetof(W, byContinuScanningPage), 1},
                             {L"byAutoThresholdMode", offsetof(W, byAutoThresholdMode), 1},
                             {L"byAutoSeparatonMode", offsetof(W, byAutoSeparatonMode), 1},
                             {L"byStdWhiteLevelMode", offsetof(W, byStdWhiteLevelMode), 1},
                             {L"byNoiseReduction", offsetof(W, byNoiseReduction), 1},
                             {L"bySupportedFeatures_0x3E", offsetof(W, bySupportedFeatures_0x3E), 1},
                             {L"byStopMode", offsetof(W, byStopMode), 1},
                             {L"byRedChoroma", offsetof(W, byRedChoroma), 1},
                             {L"byBlueChoroma", offsetof(W, byBlueChoroma), 1}});
    _LogDataFmtInfo(L"%s\n%s", header.c_str(), descriptor.c_str());
  }
  const bool ok = Command10(0x24, 0, 0, 0, 0, kWindowDataSize, data, kWindowDataSize, kDirOut);
  return TraceExit(L"SetWindow", ok);
}

bool CFolvanixInterface::ReadWindowInfo(WindowInfo* pInfo, bool bBackSide) {
  const bool ok = WholeAnswer(Command10(kRead10, 0, 0x80, 0, Window(bBackSide), sizeof *pInfo,
                                        reinterpret_cast<BYTE*>(pInfo), sizeof *pInfo, kDirIn),
                              sizeof *pInfo);
  WireToHost(pInfo, {{offsetof(WindowInfo, dwWidth), 4}, {offsetof(WindowInfo, dwLines), 4}});
  return ok;
}

bool CFolvanixInterface::ReadImageData(DWORD dwLength, BYTE* pBuffer, bool bBackSide, bool& bEndOfPage,
                                       DWORD& dwBytesRead, bool& bShortRead, BYTE byPage) {
  TraceEntry(L"ReadImageData");
  dwBytesRead = dwLength;
  bEndOfPage = false;
  bShortRead = false;
  if (DataLogOn(LOG_INFO))
    _LogDataFmtInfo(L"ReadImageData Params: Bytes to Read = %d, pBuff=0x%08X", dwLength,
                    static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pBuffer)));
  bool ok = Command10(kRead10, 0, 0x00, byPage, Window(bBackSide), dwLength, pBuffer, dwLength, kDirIn);
  if (!ok) {
    dwBytesRead = 0;
    const BYTE flags = m_bySenseCache[2];
    if (flags & (kSenseIncorrectLength | kSenseEndOfMedium)) {
      ok = true;
      DWORD residue;
      std::memcpy(&residue, m_bySenseCache + 3, 4);
      // The residue cannot exceed the request, nor count bytes that never came.
      dwBytesRead = std::min(dwLength - std::min(residue, dwLength), GetDataReceived());
      bEndOfPage = (flags & kSenseEndOfMedium) != 0;
      bShortRead = (flags & kSenseIncorrectLength) != 0;
    }
  }
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"ReadImageData Params: Bytes Read = %d", dwBytesRead);
  return TraceExit(L"ReadImageData", ok);
}

bool CFolvanixInterface::ReadDocument(bool& bPresent, BYTE& bySize) {
  TraceEntry(L"ReadDocument");
  BYTE info[kDocumentInfoSize] = {};
  const bool ok =
      WholeAnswer(Command10(kRead10, 0, 0x81, 0, 0, sizeof info, info, sizeof info, kDirIn), sizeof info);
  if (LogOn(LOG_INFO))
    _LogFmtInfo(
        L"%s",
        DumpFields(info, {{L"byDocumentSize", 0, 1}, {L"byReserved_0x01", 1, 5, Show::kBytes}}).c_str());
  if (ok) {
    bPresent = (info[0] & 0x20) != 0;
    bySize = info[0] & 0x0F;
  }
  return TraceExit(L"ReadDocument", ok);
}

bool CFolvanixInterface::ReadSupportInfo(SupportInfo* pInfo) {
  TraceEntry(L"ReadSupportInfo");
  const bool ok = WholeAnswer(
      Command10(kRead10, 0, 0x93, 0, 0, sizeof *pInfo, reinterpret_cast<BYTE*>(pInfo), sizeof *pInfo, kDirIn),
      sizeof *pInfo);
  WireToHost(pInfo, {{offsetof(SupportInfo, wTotalMemorySize), 2},
                     {offsetof(SupportInfo, wMinXRes), 2},
                     {offsetof(SupportInfo, wMinYRes), 2},
                     {offsetof(SupportInfo, wMaxXRes), 2},
                     {offsetof(SupportInfo, wMaxYRes), 2},
                     {offsetof(SupportInfo, wStepXRes), 2},
                     {offsetof(SupportInfo, wStepYRes), 2}});
  if (LogOn(LOG_INFO)) {
    using S = SupportInfo;
    _LogFmtInfo(L"%s", DumpFields(pInfo, {{L"bySupportedFeatures", offsetof(S, bySupportedFeatures), 1},
                                          {L"byReserved_0x01", offsetof(S, byReserved_0x01), 1},
                                          {L"wTotalMemorySize", offsetof(S, wTotalMemorySize), 2},
                                          {L"wMinXRes", offsetof(S, wMinXRes), 2},
                                          {L"wMinYRes", offsetof(S, wMinYRes), 2},
                                          {L"wMaxXRes", offsetof(S, wMaxXRes), 2},
                                          {L"wMaxYRes", offsetof(S, wMaxYRes), 2},
                                          {L"wStepXRes", offsetof(S, wStepXRes), 2},
                                          {L"wStepYRes", offsetof(S, wStepYRes), 2},
                                          {L"byReserved_0x10", offsetof(S, byReserved_0x10), 1},
                                          {L"byBCode", offsetof(S, byBCode), 1},
                                          {L"byPCode", offsetof(S, byPCode), 1},
                                          {L"byDskw", offsetof(S, byDskw), 1},
                                          {L"byLamp", offsetof(S, byLamp), 1},
                                          {L"bySpeed", offsetof(S, bySpeed), 1},
                                          {L"byWarning", offsetof(S, byWarning), 1},
                                          {L"byDfAction", offsetof(S, byDfAction), 1},
                                          {L"byPOrient", offsetof(S, byPOrient), 1},
                                          {L"byPFont", offsetof(S, byPFont), 1},
                                          {L"byDisco", offsetof(S, byDisco), 1},
                                          {L"bysRGB", offsetof(S, bysRGB), 1},
                                          {L"byReserved_0x1F", offsetof(S, byReserved_0x1F), 1}})
                           .c_str());
  }
  return TraceExit(L"ReadSupportInfo", ok);
}

bool CFolvanixInterface::ReadPageInfo(BYTE byPage, bool bBackSide, BYTE* pRecord) {
  bool ok =
      Command10(kRead10, 0, 0x90, byPage, Window(bBackSide), kPageInfoSize, pRecord, kPageInfoSize, kDirIn);
  // A short answer counts only with its residue in the sense.
  if (ok) return WholeAnswer(ok, kPageInfoSize);
  if (m_bySenseCache[2] & (kSenseIncorrectLength | kSenseEndOfMedium)) {
    DWORD residue;
    std::memcpy(&residue, m_bySenseCache + 3, 4);
    // Never before the record, nor over bytes the device did send.
    const DWORD kept = std::min(kPageInfoSize - std::min(residue, kPageInfoSize), GetDataReceived());
    std::memset(pRecord + kept, 0, kPageInfoSize - kept);
    ok = true;
  }
  return ok;
}

bool CFolvanixInterface::ReadPageStatus(BYTE byPage, bool bBackSide, BYTE* pRecord) {
  return WholeAnswer(Command10(kRead10, 0, 0x92, byPage, Window(bBackSide), kPageStatusSize, pRecord,
                               kPageStatusSize, kDirIn),
                     kPageStatusSize);
}

bool CFolvanixInterface::SendGammaCorrData(const BYTE* pTable, BYTE byChannel, bool bBackSide) {
  TraceEntry(L"SendGammaCorrData");
  BYTE data[kGammaDataSize] = {};
  std::memcpy(data + 10, pTable, kGammaTableSize);
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"SendGammaCorrData Params: ");
  const bool ok =
      Command10(0x2A, 0, bBackSide ? 5 : 3, 0, byChannel, sizeof data, data, sizeof data, kDirOut);
  return TraceExit(L"SendGammaCorrData", ok);
}

bool CFolvanixInterface::ObjectPositionLoad() {
  TraceEntry(L"ObjectPositionLoad");
  return TraceExit(L"ObjectPositionLoad", Command10(0x31, 1, 0, 0, 0, 0, nullptr, 0, kDirNone));
}

bool CFolvanixInterface::ObjectPositionUnLoad() {
  TraceEntry(L"ObjectPositionUnLoad");
  return TraceExit(L"ObjectPositionUnLoad", Command10(0x31, 0, 0, 0, 0, 0, nullptr, 0, kDirNone));
}

bool CFolvanixInterface::GetDataBufferStatus(DWORD& dwFilled, BYTE& byWindow) {
  TraceEntry(L"GetDataBufferStatus");
  BYTE status[kBufferStatusSize] = {};
  const bool ok =
      WholeAnswer(Command10(0x34, 0, 0, 0, 0, sizeof status, status, sizeof status, kDirIn), sizeof status);
  if (LogOn(LOG_INFO))
    _LogFmtInfo(L"%s", DumpFields(status, {{L"byBufStatusLen", 0, 3, Show::kBytes},
                                           {L"byReserved_0x03", 3, 1},
                                           {L"byWindowId", 4, 1},
                                           {L"byReserved_0x05", 5, 4, Show::kBytes},
                                           {L"byFilledDataInByte", 9, 3, Show::kBytes}})
                           .c_str());
  if (ok) {
    dwFilled = LoadBe24(status + 9);
    byWindow = status[4];
  }
  return TraceExit(L"GetDataBufferStatus", ok);
}

// ---- Vendor commands -------------------------------------------------------------

bool CFolvanixInterface::GetVersion(BYTE* pRecord) {
  TraceEntry(L"GetVersion");
  return TraceExit(L"GetVersion", VendorIn(0x83, pRecord, kVersionSize,
                                           IsLongFormModel(GetDeviceEntry()) ? 24 : kVersionSize));
}

bool CFolvanixInterface::GetCounter(TotalCounter* pCounter) {
  TraceEntry(L"GetCounter");
  const bool ok = VendorIn(0x86, reinterpret_cast<BYTE*>(pCounter), sizeof *pCounter);
  WireToHost(pCounter, {{offsetof(TotalCounter, dwTotalCounter), 4}});
  if (LogOn(LOG_INFO))
    _LogFmtInfo(
        L"%s",
        DumpFields(pCounter, {{L"dwTotalCounter", 0, 4}, {L"byReserved_0x04", 4, 10, Show::kBytes}}).c_str());
  return TraceExit(L"GetCounter", ok);
}

bool CFolvanixInterface::ClearWarning(BYTE byCleanRoller) {
  TraceEntry(L"ClearWarning");
  BYTE data[4] = {byCleanRoller};
  if (LogOn(LOG_INFO))
    _LogFmtInfo(
        L"%s",
        DumpFields(data, {{L"byCleanRoller", 0, 1}, {L"byReserved_0x01", 1, 3, Show::kBytes}}).c_str());
  return TraceExit(L"ClearWarning", VendorOut(0x91, data, sizeof data));
}

bool CFolvanixInterface::SetWarningThresholds(DWORD dwClearRollerWarning, DWORD dwRollerWarning) {
  BYTE data[12] = {};  // the long form's last four bytes stay 0
  StoreBe32(data, dwClearRollerWarning);
  StoreBe32(data + 4, dwRollerWarning);
  return VendorOut(0x9D, data, IsLongFormModel(GetDeviceEntry()) ? 12 : 8);
}

bool CFolvanixInterface::SetTime(const DeviceTime* pTime) {
  TraceEntry(L"SetTime");
  DeviceTime data = *pTime;
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"SetTime Params: ");
  if (LogOn(LOG_INFO))
    _LogFmtInfo(L"%s", DumpFields(&data, {{L"byYear", 0, 1},
                                          {L"byMonth", 1, 1},
                                          {L"byDay", 2, 1},
                                          {L"byHour", 3, 1},
                                          {L"byMinute", 4, 1},
                                          {L"bySecond", 5, 1},
                                          {L"byReserved_0x06", 6, 6, Show::kBytes}})
                           .c_str());
  return TraceExit(L"SetTime", VendorOut(0x85, reinterpret_cast<BYTE*>(&data), sizeof data));
}

bool CFolvanixInterface::SetManualFeedTimeout(WORD wTimeout) {
  TraceEntry(L"SetManualFeedTimeout");
  BYTE data[2];
  StoreBe16(data, wTimeout);
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"SetManualFeedTimeout Params: Timeout = %d ms", wTimeout);
  return TraceExit(L"SetManualFeedTimeout", VendorOut(0x8D, data, sizeof data));
}

bool CFolvanixInterface::SetImprinterParams(const ImprinterParams* pParams, BYTE byTextLength,
                                            bool bSelector) {
  TraceEntry(L"SetImprinterParams");
  if (byTextLength > kImprinterTextMax) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"SetImprinterParams failed because the text has %d bytes, more than %d", byTextLength,
                   kImprinterTextMax);
    std::memset(m_bySenseCache, 0, kSenseSize);
    m_bySenseCache[0] = 0x70;
    m_bySenseCache[2] = 0x05;
    m_bySenseCache[7] = 10;
    m_bySenseCache[12] = 0x26;  // invalid field in parameter list
    return TraceExit(L"SetImprinterParams", false);
  }
  ImprinterParams data = *pParams;
  data.byReserved_0x04[0] = 0;
  if (LogOn(LOG_INFO))
    _LogFmtInfo(L"%s", DumpFields(&data, {{L"byStartPosition", 0, 1},
                                          {L"byOrientation", 1, 1},
                                          {L"byCounterDigit", 2, 1},
                                          {L"byFontAtr", 3, 1},
                                          {L"byReserved_0x04", 4, 3, Show::kBytes},
                                          {L"byText", 7, kImprinterTextMax, Show::kText}})
                           .c_str());
  const DWORD length = kImprinterHeaderSize + byTextLength;
  const bool ok =
      Command10(0xE4, bSelector ? 1 : 0, 0, 0, 0, length, reinterpret_cast<BYTE*>(&data), length, kDirOut);
  return TraceExit(L"SetImprinterParams", ok);
}

bool CFolvanixInterface::SetBarcodeParams(const BarcodeParams* pParams) {
  TraceEntry(L"SetBarcodeParams");
  BarcodeParams data = *pParams;
  HostToWire(&data, {{offsetof(BarcodeParams, wLeft), 2},
                     {offsetof(BarcodeParams, wTop), 2},
                     {offsetof(BarcodeParams, wWidth), 2},
                     {offsetof(BarcodeParams, wLength), 2}});
  const bool ok =
      Command10(0xE6, 0, 0, 0, 0, sizeof data, reinterpret_cast<BYTE*>(&data), sizeof data, kDirOut);
  return TraceExit(L"SetBarcodeParams", ok);
}

bool CFolvanixInterface::Wakup_Sleep(bool bWake) {
  TraceEntry(L"Wakup_Sleep");
  BYTE data[2] = {static_cast<BYTE>(bWake ? 0x05 : 0x85), 0x00};
  return TraceExit(L"Wakup_Sleep", VendorOut(0x45, data, sizeof data));
}

bool CFolvanixInterface::GetKeyEvent(KeyEvent* pEvent) {
  TraceEntry(L"GetKeyEvent");
  pEvent->byReserved_0x00 = 0;
  const int entry = GetDeviceEntry();
  bool ok;
  if (entry == 1) {
    ok = KeyEventFromButton(pEvent);
  } else if (entry == 0 || entry == 2) {
    ok = VendorIn(0xB2, &pEvent->byRemainAndNumEvents, 2);
  } else {
    ok = KeyEventFromQueue(pEvent);
  }
  if (LogOn(LOG_INFO))
    _LogFmtInfo(
        L"%s",
        DumpFields(pEvent, {{L"Header.byRemainAndNumEvents", 1, 1}, {L"Data.byKeyData", 2, 1}}).c_str());
  return TraceExit(L"GetKeyEvent", ok);
}

// This product tells only whether its button is down; the events come from
// the hold time.
bool CFolvanixInterface::KeyEventFromButton(KeyEvent* pEvent) {
  BYTE answer[6] = {};
  if (!VendorIn(0x32, answer, sizeof answer)) return false;
  const bool down = (answer[1] & 0x01) != 0;
  auto report = [&](BYTE header, BYTE key) {
    pEvent->byRemainAndNumEvents = header;
    pEvent->byKeyData = key;
  };
  if (!m_bKeyPressed) {
    if (m_bLongPress) {
      report(0x01, kKeyRelease);
      m_bLongPress = false;
    } else if (down) {
      report(0x01, kKeyPress);
      m_bKeyPressed = true;
      m_ullKeyPressTime = GetTickCount64();
    }
    return true;
  }
  if (down) return true;
  const ULONGLONG now = GetTickCount64();
  const ULONGLONG held = now - m_ullKeyPressTime;
  m_bKeyPressed = false;
  if (held <= 1000) {
    report(0x01, kKeyRelease);
  } else if (held <= 4000) {
    report(0x81, kKeyLongPress);
    m_bLongPress = true;
  } else {
    m_bLongPress = false;
    m_ullKeyPressTime = now;
  }
  return true;
}

bool CFolvanixInterface::KeyEventFromQueue(KeyEvent* pEvent) {
  BYTE state[12] = {};
  if (!VendorIn(0x01, state, sizeof state)) return false;
  DWORD word = LoadBe32(state + 4);
  if (word == 0x10000000 || word == 0x0A000000 || word == 0x0B000000) word = 0;
  BYTE* record = reinterpret_cast<BYTE*>(pEvent);
  std::memset(record, 0, sizeof *pEvent);
  bool ok = VendorIn(0xB2, record, sizeof *pEvent);
  if (word == 0) return ok;
  // Busy engine: the pending events are discarded. A device that never
  // runs out of events must not keep the caller here for ever.
  constexpr int kMaxDrain = 64;
  for (int i = 0; ok && pEvent->byRemainAndNumEvents != 0 && i < kMaxDrain; ++i) {
    std::memset(record, 0, sizeof *pEvent);
    ok = VendorIn(0xB2, record, sizeof *pEvent);
  }
  std::memset(record, 0, sizeof *pEvent);
  return ok;
}

bool CFolvanixInterface::GetDuplexLED(bool& bLedOn) {
  TraceEntry(L"GetDuplexLED");
  bLedOn = false;
  if (HasNoDuplexLed(GetDeviceEntry())) return TraceExit(L"GetDuplexLED", true);
  BYTE answer[2] = {};
  const bool ok = VendorIn(0xB2, answer, sizeof answer);
  bLedOn = ok && (answer[0] & 0x80) != 0;
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"%s", DumpFields(answer, {{L"byDuplexLED", 0, 1}}).c_str());
  return TraceExit(L"GetDuplexLED", ok);
}

bool CFolvanixInterface::SetIndicator(BYTE byValue) {
  TraceEntry(L"SetIndicator");
  if (HasNoDuplexLed(GetDeviceEntry()) || !m_pDevice) return TraceExit(L"SetIndicator", false);
  const DWORD saved = m_pDevice->GetTimeout();
  SetTimeout(10000);
  bool led = false;
  const bool ledOk = GetDuplexLED(led);
  SetTimeout(saved);
  if (!ledOk) return TraceExit(L"SetIndicator", false);
  BYTE data[2] = {static_cast<BYTE>((led ? 0x80 : 0x00) | (byValue & 0x0F)), 0x00};
  return TraceExit(L"SetIndicator", VendorOut(0xB6, data, sizeof data));
}

bool CFolvanixInterface::GetSensorFlags(BYTE* pRecord) { return VendorIn(0xAE, pRecord, kSensorFlagsSize); }

bool CFolvanixInterface::SetLCDImage(const BYTE* pImage) {
  TraceEntry(L"SetLCDImage");
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"SetLCDImage Params: ");
  return TraceExit(L"SetLCDImage", VendorOut(0xB5, const_cast<BYTE*>(pImage), kLcdImageSize));
}

bool CFolvanixInterface::SetColor(DWORD dwTextRed, DWORD dwTextGreen, DWORD dwTextBlue, DWORD dwBackRed,
                                  DWORD dwBackGreen, DWORD dwBackBlue) {
  TraceEntry(L"SetColor");
  const WORD background = Rgb565(dwBackRed, dwBackGreen, dwBackBlue);
  const WORD text = Rgb565(dwTextRed, dwTextGreen, dwTextBlue);
  BYTE data[4];
  StoreBe16(data, background);
  StoreBe16(data + 2, text);
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"wBackGround = %04X\nwText = %04X", background, text);
  return TraceExit(L"SetColor", VendorOut(0xB4, data, sizeof data));
}

bool CFolvanixInterface::GetSN(std::wstring& strSerial) {
  TraceEntry(L"GetSN");
  BYTE answer[kSerialSize] = {};
  // The serial number may be shorter than its field: what came counts.
  const bool ok = Command10(kVendorRead, 0, 0x92, 0, 0, sizeof answer, answer, sizeof answer, kDirIn);
  if (ok) {
    strSerial.clear();
    for (DWORD i = 0; i < GetDataReceived() && answer[i]; ++i) strSerial += static_cast<wchar_t>(answer[i]);
  }
  return TraceExit(L"GetSN", ok);
}

DWORD CFolvanixInterface::SleepTimeLength() {
  const int entry = GetDeviceEntry();
  if (IsLongFormModel(entry)) return 4;
  if (entry == 1 || entry == 2) return GetPowerOffSupport() ? 4 : 2;
  return 2;
}

bool CFolvanixInterface::GetSleepTime(WORD& wSleepTime, WORD& wPowerOffTime) {
  TraceEntry(L"GetSleepTime");
  wSleepTime = 0;
  wPowerOffTime = 0;
  BYTE answer[4] = {};
  const DWORD length = SleepTimeLength();
  const bool ok = VendorIn(0x9E, answer, length);
  if (ok) {
    wSleepTime = LoadBe16(answer);
    if (length == 4) wPowerOffTime = LoadBe16(answer + 2);
  }
  if (GetPowerOffSupport()) {
    // The device stores one more than the user chose from 30 to 59 (see
    // SetSleepTime); its factory 30 means "never" or 240 by region and
    // firmware.
    if (wPowerOffTime == 30) {
      WORD chosen = 30;
      if (IsNorthAmericanRegion()) {
        chosen = 0;
      } else if (HasNewerFirmware()) {
        chosen = 240;
      }
      if (chosen != wPowerOffTime) {
        wPowerOffTime = chosen;
        SetSleepTime(wSleepTime, wPowerOffTime);
      }
    } else if (wPowerOffTime >= 31 && wPowerOffTime <= 59) {
      --wPowerOffTime;
    }
  }
  return TraceExit(L"GetSleepTime", ok);
}

bool CFolvanixInterface::SetSleepTime(WORD wSleepTime, WORD wPowerOffTime) {
  TraceEntry(L"SetSleepTime");
  if (GetPowerOffSupport() && wPowerOffTime >= 30 && wPowerOffTime <= 59) ++wPowerOffTime;
  BYTE data[4];
  StoreBe16(data, wSleepTime);
  StoreBe16(data + 2, wPowerOffTime);
  return TraceExit(L"SetSleepTime", VendorOut(0x9F, data, SleepTimeLength()));
}

bool CFolvanixInterface::GetAllCounters(AllCounters* pCounters) {
  TraceEntry(L"GetAllCounters");
  const DWORD length = IsLongFormModel(GetDeviceEntry()) ? 24 : 16;
  const bool ok = VendorIn(0x9C, reinterpret_cast<BYTE*>(pCounters), length);
  if (!ok) {
    std::memset(pCounters, 0, sizeof *pCounters);
  } else {
    WireToHost(pCounters, {{0, 4}, {4, 4}, {8, 4}, {12, 4}});  // the four counters
  }
  return TraceExit(L"GetAllCounters", ok);
}

bool CFolvanixInterface::GetPowerOffSupport() {
  TraceEntry(L"GetPowerOffSupport");
  if (g_powerOffSupport.load() == -1) {
    BYTE answer[4] = {};
    g_powerOffSupport = VendorIn(0x9E, answer, sizeof answer) ? 1 : 0;
    TraceExit(L"GetPowerOffSupport", g_powerOffSupport.load() == 1);
  }
  return g_powerOffSupport.load() == 1;
}

bool CFolvanixInterface::HasNewerFirmware() {
  const std::string revision = m_strFirmwareRevision.substr(0, 4);
  const int entry = GetDeviceEntry();
  // char_traits<char> compares as unsigned bytes.
  if (IsLongFormModel(entry)) return revision > "1.02";
  if (entry == 1 || entry == 2) return revision > "1.10";
  return false;
}

bool IsNorthAmericanRegion() {
  DWORD geo = 244;
  GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IGEOID | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&geo),
                 sizeof(DWORD) / sizeof(WCHAR));
  return geo == 39 || geo == 166 || geo == 244;
}
